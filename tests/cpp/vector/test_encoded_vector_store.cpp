/*
 * Tests the encoded vector store and query encoding: how int8 rows and queries are quantised, the
 * exact f16 and bf16 bit patterns, scaling to unit length, copying rows for compaction, and
 * scoring rows one at a time or in runs. Each test builds its own store with store_of, which
 * pushes rows one by one, and encodes queries with query_of. It then reads the codes, scales or
 * bits out of the store's variant, or compares score_at results with worked numbers or with
 * SimSIMD. No state is shared between tests.
 */
#include <gtest/gtest.h>
#include <simsimd/simsimd.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/format/vector_file.h"
#include "core/vector/encoded_vector_store.h"
#include "tests/cpp/vector/store_fixtures.h"

namespace tessarin {
namespace {

// The stores keep their rows in their own container; compare the elements.
template <typename Rows>
std::vector<typename Rows::value_type> plain(const Rows& v) {
    // Copies any container with begin and end into a std::vector of its value_type, so EXPECT_EQ
    // can compare it with a vector literal.
    return {v.begin(), v.end()};
}

using namespace tessarin::testing;

// The default metric is DotProduct, so the query is not scaled. value() assumes the encoding
// succeeds; BinaryQuantized, which has no query, is tested through the raw result instead.
EncodedQuery query_of(VectorEncoding encoding, std::vector<float> v,
                      VectorMetric metric = VectorMetric::DotProduct) {
    return encode_query_embedding(metric, encoding, v).value();
}

// ---- Encodings -----------------------------------------------------------------

// With 127 in the row the scale is exactly 1, so each other element is rounded as
// it stands: half away from zero, checked at and beside every half.
TEST(Encodings, Int8RoundingAgreesWithRoundHalfAwayFromZero) {
    // The leading 127 is the row's largest magnitude, so the scale is 127 / 127 = 1 and every code
    // is the rounded element itself.
    std::vector<float> row{127.0f};
    for (int k = -128; k <= 127; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        // Values above 127 in magnitude are dropped so 127 stays the maximum. For k = 127, 127.5
        // and both its neighbours are dropped; for k = -128, -127.5 and -128 are dropped too.
        for (float x : {half, std::nextafter(half, -kInf), std::nextafter(half, kInf), static_cast<float>(k)}) {
            if (std::fabs(x) <= 127.0f) row.push_back(x);
        }
    }
    // Both signed zeros, the float just below one half, and tiny values must all give code 0.
    for (float x : {0.0f, -0.0f, 0.49999997f, -0.49999997f, 1e-30f, -1e-30f}) row.push_back(x);
    const EncodedVectorStore store = store_of(VectorEncoding::I8ScalarQuantized, {row});
    const auto& rows = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
    ASSERT_EQ(rows.scales[0], 1.0f);
    for (std::size_t i = 0; i < row.size(); ++i) {
        // std::round rounds halves away from zero, so 2.5 gives 3, -2.5 gives -3 and the float
        // just below 2.5 gives 2; the clamp only keeps the cast in the int8 range.
        const float expected = std::clamp(std::round(row[i]), -128.0f, 127.0f);
        EXPECT_EQ(rows.codes[i], static_cast<std::int8_t>(expected)) << row[i];
    }
}

// One row's input with its expected codes and scale. The scale is compared by bit pattern so that
// 0, infinity and exact fractions must match exactly.
struct QuantizeCase {
    std::vector<float> input;
    std::vector<std::int8_t> codes;
    float scale;
};

// The store and the query quantise through the same rule; both are checked.
TEST(Int8Quantization, CodesAndScales) {
    const QuantizeCase cases[] = {
        {{0, 0, 0}, {0, 0, 0}, 0.0f},
        {{1.0f, -0.5f, 0.25f}, {127, -64, 32}, 1.0f / 127.0f},  // -63.5 and 31.75 round away from zero
        {{kNaN, 2.0f}, {0, 127}, 2.0f / 127.0f},                // NaN is never the maximum
        {{kNaN, -0.0f}, {0, 0}, 0.0f},                          // zero or NaN only: scale 0
        {{kInf, 1.0f}, {0, 0}, kInf},                           // inv is 0: inf*0 is NaN, code 0
        {{}, {}, 0.0f},
        {{-4.0f, 4.0f, 2.0f}, {-127, 127, 64}, 4.0f / 127.0f},  // 63.5 to 64
    };
    // Each input is stored as a single row and also encoded as a query. Both paths must give the
    // same codes and the same scale bits.
    for (const auto& c : cases) {
        EncodedVectorStore store = store_of(VectorEncoding::I8ScalarQuantized, {c.input});
        const auto& rows = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
        EXPECT_EQ(plain(rows.codes), c.codes);
        // Every pushed row gets exactly one scale, the empty row included.
        ASSERT_EQ(rows.scales.size(), 1u);
        EXPECT_EQ(bits_of(rows.scales[0]), bits_of(c.scale));

        const EncodedQuery query = query_of(VectorEncoding::I8ScalarQuantized, c.input);
        const auto& q = std::get<EncodedQuery::I8ScalarQuantized>(query.variant());
        EXPECT_EQ(q.codes, c.codes);
        EXPECT_EQ(bits_of(q.scale), bits_of(c.scale));
    }
}

TEST(Int8Quantization, TinyMaximumClampsInsteadOfWrapping) {
    // m / 127 underflows to 0, so inv is infinite and products clamp at the ends.
    const float tiny = std::numeric_limits<float>::denorm_min();
    EncodedVectorStore store = store_of(VectorEncoding::I8ScalarQuantized, {{tiny, -tiny, 0.0f}});
    const auto& rows = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
    // Multiplied by the infinite inverse, tiny goes to +inf and clamps to 127, and -tiny clamps to
    // -128, the lower end rather than -127. Zero times infinity is NaN, which gives code 0 as in
    // the kNaN cases above.
    EXPECT_EQ(plain(rows.codes), (std::vector<std::int8_t>{127, -128, 0}));
}

TEST(HalfEncodings, BitPatterns) {
    struct Case {
        float input;
        std::uint16_t f16;
        std::uint16_t bf16;
    };
    const Case cases[] = {
        {1.0f, 0x3C00, 0x3F80},
        {-2.0f, 0xC000, 0xC000},
        {0.1f, 0x2E66, 0x3DCD},
        {1.00390625f, 0x3C04, 0x3F81},  // bf16: exactly halfway, 0x8000 is added before truncating
        {65504.0f, 0x7BFF, 0x4780},
        {65520.0f, 0x7C00, 0x4780},       // rounds up to f16 infinity
        {5.9604645e-8f, 0x0001, 0x3380},  // smallest f16 subnormal
        {1e-8f, 0x0000, 0x322C},
        // Out of range and non-finite inputs keep whatever pattern the conversion gives;
        // stored bytes depend on it, so it is pinned here.
        {1e20f, 0x7FFF, 0x60AD},
        {kInf, 0x7FFF, 0x7F80},
        {-kInf, 0xFFFF, 0xFF80},
        {kNaN, 0x7FFF, 0x7FC0},
    };
    // Each input is checked against both conversions directly, with the input shown on failure.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_f16(c.input), c.f16) << c.input;
        EXPECT_EQ(encode_bf16(c.input), c.bf16) << c.input;
    }
    // The bfloat16 rounding add wraps in 32 bits: this negative NaN becomes +0.
    EXPECT_EQ(encode_bf16(std::bit_cast<float>(0xFFFF8000u)), 0x0000);

    // A stored F16 row and a BF16 query must carry the same patterns that the free functions gave
    // above.
    const EncodedVectorStore f16 = store_of(VectorEncoding::F16, {{1.0f, -2.0f}});
    EXPECT_EQ(plain(std::get<EncodedVectorStore::F16>(f16.variant()).bits),
              (std::vector<std::uint16_t>{0x3C00, 0xC000}));
    const EncodedQuery q = query_of(VectorEncoding::BF16, {1.00390625f});
    EXPECT_EQ(std::get<EncodedQuery::BF16>(q.variant()).bits, (std::vector<std::uint16_t>{0x3F81}));
}

TEST(QueryEncoding, CosineScalesToUnitLengthFirst) {
    // {3, 4} has length 5, so a cosine query becomes {0.6, 0.8}. The dot-product query further
    // down keeps {3, 4} unchanged.
    const EncodedQuery q = query_of(VectorEncoding::F32, {3, 4}, VectorMetric::Cosine);
    EXPECT_EQ(std::get<EncodedQuery::F32>(q.variant()).values, (std::vector<float>{0.6f, 0.8f}));
    const EncodedQuery zero = query_of(VectorEncoding::F32, {0, -0.0f}, VectorMetric::Cosine);
    const auto& z = std::get<EncodedQuery::F32>(zero.variant()).values;
    // Checking the sign bit of the second element shows the zero vector was not divided or
    // rewritten: -0.0 survives.
    EXPECT_EQ(bits_of(z[1]), bits_of(-0.0f));  // a zero vector is left as it is
    const EncodedQuery raw = query_of(VectorEncoding::F32, {3, 4});
    EXPECT_EQ(std::get<EncodedQuery::F32>(raw.variant()).values, (std::vector<float>{3, 4}));

    std::vector<float> with_nan = {kNaN, 1.0f};
    // A NaN element makes the sum NaN. The test requires the finite element to turn NaN as well.
    scale_to_unit_length(with_nan);
    EXPECT_TRUE(std::isnan(with_nan[1]));
}

// The arithmetic every stored cosine row had before overflowing sums were handled.
std::vector<float> plain_unit_length(std::vector<float> v) {
    float sum = -0.0f;
    for (float x : v) sum = sum + x * x;
    if (sum == 0.0f) return v;
    const float inv = 1.0f / std::sqrt(sum);
    for (float& x : v) x = x * inv;
    return v;
}

// Vectors whose float sum of squares stays finite, or that hold a non-finite element, must match
// the reference bit for bit. Finite vectors whose sum overflows only need a length near 1.
TEST(QueryEncoding, UnitLengthKeepsTheBitsOfEveryVectorWhoseSumFits) {
    const float max = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // {1e19f, 1e19f, 1e19f} and {1.8e19f} square to about 3e38 and 3.24e38, just under the float
    // maximum, so they stay on the bit-exact path.
    std::vector<std::vector<float>> table = {
        {3, 4}, {1}, {-1}, {0.1f, 0.2f, 0.3f}, {0, -0.0f}, {-0.0f}, {}, {1e-20f, 1e-20f},
        {tiny, 0}, {1e-30f, 1e-25f}, {1e19f, 1e19f, 1e19f}, {1.8e19f}, {1e-3f, -7e5f, 12.5f, 3e10f},
        {kNaN, 1}, {kInf, 1}, {-kInf, kInf}, {max}, {max, 0}, {-max, -0.0f}};
    // A fixed seed keeps the 24 random vectors (6 lengths times 4 magnitudes) the same on every
    // run. At magnitude 1e15 and length 384 the sum is about 4e32, still finite.
    std::mt19937 rng(11);
    for (int n : {2, 3, 7, 16, 33, 384}) {
        for (float magnitude : {1e-10f, 1.0f, 1e3f, 1e15f}) {
            std::normal_distribution<float> normal(0.0f, magnitude);
            std::vector<float> v(static_cast<std::size_t>(n));
            for (float& x : v) x = normal(rng);
            table.push_back(v);
        }
    }
    std::size_t overflowing = 0;
    for (const std::vector<float>& v : table) {
        float sum = 0.0f;
        for (float x : v) sum = sum + x * x;
        const bool finite = std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
        std::vector<float> scaled = v;
        scale_to_unit_length(scaled);
        // Vectors such as {kInf, 1} fail the finite check and go to the bit comparison, so only
        // finite vectors whose sum overflowed take this branch.
        if (std::isinf(sum) && finite) {
            ++overflowing;
            double length = 0.0;
            // The length is summed in double so that the check does not overflow or round much
            // itself.
            for (float x : scaled) length += static_cast<double>(x) * x;
            EXPECT_NEAR(length, 1.0, 1e-6) << v[0];
            continue;
        }
        const std::vector<float> expected = plain_unit_length(v);
        ASSERT_EQ(scaled.size(), expected.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(bits_of(scaled[i]), bits_of(expected[i])) << v[0];
    }
    EXPECT_EQ(overflowing, 3u);  // max, {max, 0} and {-max, -0.0}
}

TEST(QueryEncoding, AFiniteVectorWhoseSumOverflowsStillScalesToUnitLength) {
    // 3e19 and 4e19 square to 9e38 and 1.6e39, both beyond the float range, yet the result must
    // still be about {0.6, 0.8}.
    std::vector<float> v = {3e19f, 4e19f};
    scale_to_unit_length(v);
    EXPECT_NEAR(v[0], 0.6f, 1e-6f);
    EXPECT_NEAR(v[1], 0.8f, 1e-6f);
    // Stored and queried alike: such a row finds itself, with a score of about 1.
    const EncodedVectorStore store = store_of(VectorEncoding::F32, {v});
    // The query overflows in the same way. Once both are scaled, the dot product is about 0.36 +
    // 0.64 = 1.
    const auto score = store.score_at(query_of(VectorEncoding::F32, {6e25f, 8e25f}, VectorMetric::Cosine), 0, 2);
    EXPECT_NEAR(*score, 1.0f, 1e-6f);
    // The maximum float dominates, so it becomes about 1 and the others shrink toward zero. -1e30
    // must stay negative and the +0 must keep its sign.
    std::vector<float> mixed = {std::numeric_limits<float>::max(), -1e30f, 1.0f, 0.0f};
    scale_to_unit_length(mixed);
    EXPECT_NEAR(mixed[0], 1.0f, 1e-6f);
    EXPECT_EQ(bits_of(mixed[3]), bits_of(0.0f));
    EXPECT_LT(mixed[1], 0.0f);
}

// The store, the query and the owned query encoding must all refuse BinaryQuantized with the same
// display text; the kind is checked on the query only.
TEST(QueryEncoding, BinaryQuantizedHasNoStoreQueryOrPayload) {
    const std::string message = "unsupported vector encoding 'BinaryQuantized'";
    const auto store = EncodedVectorStore::create(VectorEncoding::BinaryQuantized);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().display(), message);
    const auto query = encode_query_embedding(VectorMetric::Cosine, VectorEncoding::BinaryQuantized, {});
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().kind(), ErrorKind::UnsupportedEncoding);
    EXPECT_EQ(query.error().display(), message);
    const auto owned = encode_query_owned(VectorEncoding::BinaryQuantized, {1.0f});
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error().display(), message);
}

// ---- Row selection -------------------------------------------------------------

TEST(SelectRows, CopiesRowsInOrderBitForBit) {
    // The NaN element shows that rows are copied as bytes rather than decoded and encoded again.
    const std::vector<std::vector<float>> rows = {{1, 2}, {kNaN, -3}, {0.1f, -0.7f}};
    for (VectorEncoding encoding : kStoreEncodings) {
        const EncodedVectorStore store = store_of(encoding, rows);
        // Row 2 is listed twice and ahead of row 0, so select_rows must accept repeats and keep
        // the listed order.
        const std::vector<std::size_t> picked = {2, 0, 2};
        const auto selected = store.select_rows(picked, 2);
        ASSERT_TRUE(selected.has_value());
        // The copies must equal the originals without re-encoding, scales included.
        const auto source = encode_vectors(store);
        const auto copy = encode_vectors(selected.value());
        // Bytes per element in the payload: 4 for f32, 1 for int8 codes and 2 for both 16-bit
        // encodings.
        const std::size_t element = encoding == VectorEncoding::F32                 ? 4
                                    : encoding == VectorEncoding::I8ScalarQuantized ? 1
                                                                                    : 2;
        // Each row is 2 elements wide. For f32, row 1 is bytes 8 to 16. The slices assume the rows
        // lie back to back from the start of the payload.
        auto row_bytes = [&](const std::vector<std::uint8_t>& payload, std::size_t row) {
            return std::vector<std::uint8_t>(payload.begin() + row * 2 * element,
                                             payload.begin() + (row + 1) * 2 * element);
        };
        EXPECT_EQ(row_bytes(copy, 0), row_bytes(source, 2));
        EXPECT_EQ(row_bytes(copy, 1), row_bytes(source, 0));
        EXPECT_EQ(row_bytes(copy, 2), row_bytes(source, 2));
        // The int8 scales are checked through the variant, because row_bytes covers only the
        // codes.
        if (encoding == VectorEncoding::I8ScalarQuantized) {
            const auto& from = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
            const auto& to = std::get<EncodedVectorStore::I8ScalarQuantized>(selected.value().variant());
            EXPECT_EQ(plain(to.scales), (std::vector<float>{from.scales[2], from.scales[0], from.scales[2]}));
        }
        // Selecting rows must leave the source store's payload unchanged.
        EXPECT_EQ(encode_vectors(store), source);
    }
}

TEST(SelectRows, UnavailableRowFailsWholeCall) {
    // Every failure message ends with this advice about reloading the index.
    const std::string tail = "; reload the index from its last saved snapshot before retrying compaction";
    const EncodedVectorStore store = store_of(VectorEncoding::F32, {{1, 2}, {3, 4}, {5, 6}});
    const std::vector<std::size_t> past_end = {0, 3, 1};
    auto result = store.select_rows(past_end, 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "invalid index format: vector row 3 is unavailable for compaction at dimension 2" + tail);

    // Multiplying this row by the dimension would wrap around, yet the row must still be reported
    // as unavailable, with its full value in the message.
    const std::vector<std::size_t> overflowing = {std::numeric_limits<std::size_t>::max()};
    result = store.select_rows(overflowing, 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "invalid index format: vector row 18446744073709551615 is unavailable "
              "for compaction at dimension 2" +
                  tail);

    // Codes present but the scale missing: the row is not there either.
    const EncodedVectorStore lopsided{EncodedVectorStore::I8ScalarQuantized{{1, 2, 3, 4}, {0.5f}}};
    // The store holds four codes, two rows at dimension 2, but only one scale, so row 1 has codes
    // and no scale and counts as unavailable.
    const std::vector<std::size_t> second = {1};
    result = lopsided.select_rows(second, 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "invalid index format: vector row 1 is unavailable for compaction at dimension 2" + tail);
}

// Huge row counts or dimensions given to reserve_rows must not fail. A later push still works and
// leaves 3 elements, the pushed row's length.
TEST(VectorStore, ReserveIsOnlyAHint) {
    EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized).value();
    store.reserve_rows(std::numeric_limits<std::size_t>::max(), 2);
    store.reserve_rows(4, std::numeric_limits<std::size_t>::max());
    store.reserve_rows(4, 3);
    store.push(std::vector<float>{1, 2, 3});
    EXPECT_EQ(store.element_count(), 3u);
}

// ---- Scores --------------------------------------------------------------------

TEST(Scores, DocumentedExamples) {
    // Cosine: the index stores unit vectors, the query is scaled on encoding.
    std::vector<float> stored = {3, 4};
    // Both {3, 4} stored and {6, 8} queried become {0.6, 0.8}, and their dot product must come out
    // at exactly 1.0f.
    scale_to_unit_length(stored);
    EXPECT_EQ(store_of(VectorEncoding::F32, {stored})
                  .score_at(query_of(VectorEncoding::F32, {6, 8}, VectorMetric::Cosine), 0, 2),
              1.0f);

    for (VectorEncoding encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16}) {
        // 1*3 + 2*4 = 11. These small integers are exact in all three encodings.
        EXPECT_EQ(store_of(encoding, {{1, 2}}).score_at(query_of(encoding, {3, 4}), 0, 2), 11.0f);
    }

    const EncodedVectorStore i8 =
        store_of(VectorEncoding::I8ScalarQuantized, {{1.0f, -0.5f, 0.25f}, {5, 5, 5}});
    // The row quantises to codes {127, -64, 32} with scale 1/127, and the query to {127, 0, 0}
    // with scale 1/127. The code dot product is 16129, and (1/127) * (16129 * 1/127) gives exactly
    // 1.
    EXPECT_EQ(i8.score_at(query_of(VectorEncoding::I8ScalarQuantized, {1, 0, 0}), 0, 3), 1.0f);
    // A zero query has scale 0, so every row scores 0, the {5, 5, 5} row included.
    const EncodedQuery zero = query_of(VectorEncoding::I8ScalarQuantized, {0, 0, 0});
    EXPECT_EQ(i8.score_at(zero, 0, 3), 0.0f);
    EXPECT_EQ(i8.score_at(zero, 1, 3), 0.0f);
}

TEST(Scores, OverflowGivesInfinityInF32AndZeroIn16Bit) {
    const std::vector<float> big = {1e30f, 1e30f};
    // 1e30 * 1e30 * 2 = 2e60, beyond the float range, so the f32 score is infinite. The 16-bit
    // scores are pinned at 0.
    EXPECT_EQ(store_of(VectorEncoding::F32, {big}).score_at(query_of(VectorEncoding::F32, big), 0, 2), kInf);
    for (VectorEncoding encoding : {VectorEncoding::F16, VectorEncoding::BF16}) {
        EXPECT_EQ(store_of(encoding, {big}).score_at(query_of(encoding, big), 0, 2), 0.0f);
    }
    // 65520 is already infinite in f16; the same data is finite in f32.
    const std::vector<float> edge = {65520.0f, 1.0f};
    // The table above shows 65520 encodes to f16 infinity, and the 16-bit score is 0. In f32 the
    // same row scores 65520 + 1 = 65521.
    EXPECT_EQ(store_of(VectorEncoding::F16, {edge}).score_at(query_of(VectorEncoding::F16, {1, 1}), 0, 2),
              0.0f);
    EXPECT_EQ(store_of(VectorEncoding::F32, {edge}).score_at(query_of(VectorEncoding::F32, {1, 1}), 0, 2),
              65521.0f);
}

TEST(Scores, NonFiniteF32FallsBackToThePlainLoop) {
    // The plain loop starts from -0.0 and keeps whatever it gets, NaN included.
    const EncodedVectorStore store = store_of(VectorEncoding::F32, {{kNaN, 1}, {kInf, -kInf}});
    const EncodedQuery q = query_of(VectorEncoding::F32, {1, 1});
    // Row 1 gives inf * 1 + -inf * 1, which is NaN, just as the NaN element does in row 0.
    EXPECT_TRUE(std::isnan(*store.score_at(q, 0, 2)));
    EXPECT_TRUE(std::isnan(*store.score_at(q, 1, 2)));
}

TEST(Scores, QueryLengthOtherThanTheDimension) {
    // f32 and int8 fall back to the plain loop over the common prefix; 16-bit gives 0.
    const std::vector<std::vector<float>> rows = {{1, 1, 1}};
    // The query {1, 2} against the row {1, 1, 1} scores 1 + 2 = 3 over the common prefix. An empty
    // query leaves the loop's -0.0 start value, checked by its bits.
    EXPECT_EQ(store_of(VectorEncoding::F32, rows).score_at(query_of(VectorEncoding::F32, {1, 2}), 0, 3),
              3.0f);
    EXPECT_EQ(bits_of(*store_of(VectorEncoding::F32, rows).score_at(query_of(VectorEncoding::F32, {}), 0, 3)),
              bits_of(-0.0f));
    EXPECT_EQ(store_of(VectorEncoding::F16, rows).score_at(query_of(VectorEncoding::F16, {1, 2}), 0, 3),
              0.0f);
    EXPECT_EQ(
        store_of(VectorEncoding::BF16, rows).score_at(query_of(VectorEncoding::BF16, {1, 2, 3, 4}), 0, 3),
        0.0f);

    const EncodedVectorStore i8 =
        store_of(VectorEncoding::I8ScalarQuantized, rows);  // codes 127, scale 1/127
    // The codes {2, -1} with scale 0.5 are set by hand, since no encoded int8 query is shorter
    // than its input. Over the first two codes, 254 - 127 = 127, so the score is (1/127) * (127 *
    // 0.5).
    const EncodedQuery short_query{EncodedQuery::I8ScalarQuantized{{2, -1}, 0.5f}};
    const float dot = 127.0f * 2.0f + 127.0f * -1.0f;
    EXPECT_EQ(i8.score_at(short_query, 0, 3), (1.0f / 127.0f) * (dot * 0.5f));
}

TEST(Scores, AbsentForMissingRowsAndOtherEncodings) {
    const EncodedVectorStore store = store_of(VectorEncoding::F32, {{1, 2}, {3, 4}});
    const EncodedQuery q = query_of(VectorEncoding::F32, {1, 1});
    EXPECT_TRUE(store.score_at(q, 1, 2).has_value());
    // Absent for a row past the end, for a dimension that makes row 1 run past the four stored
    // elements, for an overflowing row, and for a query in another encoding.
    EXPECT_FALSE(store.score_at(q, 2, 2).has_value());
    EXPECT_FALSE(store.score_at(q, 1, 3).has_value());
    EXPECT_FALSE(store.score_at(q, std::numeric_limits<std::size_t>::max(), 2).has_value());
    EXPECT_FALSE(store.score_at(query_of(VectorEncoding::BF16, {1, 1}), 0, 2).has_value());

    const EncodedVectorStore lopsided{EncodedVectorStore::I8ScalarQuantized{{1, 2, 3, 4}, {0.5f}}};
    const EncodedQuery i8q{EncodedQuery::I8ScalarQuantized{{1, 1}, 1.0f}};
    // Row 0 has codes {1, 2} and scale 0.5. With query codes {1, 1} and scale 1 the score is 0.5 *
    // (3 * 1.0) = 1.5. Row 1 has no scale, so it has no score.
    EXPECT_EQ(lopsided.score_at(i8q, 0, 2), 1.5f);
    EXPECT_FALSE(lopsided.score_at(i8q, 1, 2).has_value());
}

// The per-process kernel lookup must give exactly what SimSIMD's dispatching entry
// points give.
TEST(Scores, MatchSimsimdEntryPoints) {
    // A fixed seed and dimension 384 feed SimSIMD's dispatching dot products. Their double results
    // are narrowed to float and must equal score_at exactly.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    const std::size_t d = 384;
    std::vector<float> a(d), b(d);
    for (auto& x : a) x = normal(rng);
    for (auto& x : b) x = normal(rng);

    simsimd_distance_t expected = 0;
    simsimd_dot_f32(a.data(), b.data(), d, &expected);
    EXPECT_EQ(store_of(VectorEncoding::F32, {a}).score_at(query_of(VectorEncoding::F32, b), 0, d),
              static_cast<float>(expected));

    // The 16-bit inputs come from this library's own encode functions, so both sides score the
    // same bits.
    std::vector<simsimd_f16_t> a16(d), b16(d);
    std::vector<simsimd_bf16_t> a_bf(d), b_bf(d);
    for (std::size_t i = 0; i < d; ++i) {
        a16[i] = encode_f16(a[i]);
        b16[i] = encode_f16(b[i]);
        a_bf[i] = encode_bf16(a[i]);
        b_bf[i] = encode_bf16(b[i]);
    }
    simsimd_dot_f16(a16.data(), b16.data(), d, &expected);
    EXPECT_EQ(store_of(VectorEncoding::F16, {a}).score_at(query_of(VectorEncoding::F16, b), 0, d),
              static_cast<float>(expected));
    simsimd_dot_bf16(a_bf.data(), b_bf.data(), d, &expected);
    EXPECT_EQ(store_of(VectorEncoding::BF16, {a}).score_at(query_of(VectorEncoding::BF16, b), 0, d),
              static_cast<float>(expected));
}

// Scoring runs of rows must agree bit for bit with row-by-row scoring, on every
// path: SimSIMD, the f32 fallback, the int8 kernel and the int8 plain loop.
TEST(Scores, RunsOfRowsMatchScoreAt) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    for (std::size_t d : {std::size_t{1}, std::size_t{37}, std::size_t{384}}) {
        std::vector<std::vector<float>> rows(600, std::vector<float>(d));
        for (auto& row : rows) {
            for (auto& x : row) x = normal(rng);
        }
        // Rows 7 and 8 carry a non-finite element, so the f32 runs must take the fallback for them
        // and match it.
        rows[7][0] = kInf;  // exercises the f32 fallback
        rows[8][0] = kNaN;
        std::vector<float> query(d);
        for (auto& x : query) x = normal(rng);

        for (VectorEncoding encoding : kStoreEncodings) {
            const EncodedVectorStore store = store_of(encoding, rows);
            std::vector<EncodedQuery> queries = {query_of(encoding, query)};
            if (encoding == VectorEncoding::I8ScalarQuantized) {
                // The hand-built two-code query differs in length from every tested d, so the int8
                // plain loop is used too.
                queries.push_back(EncodedQuery{EncodedQuery::I8ScalarQuantized{{3, -7}, 0.25f}});
            }
            for (const EncodedQuery& q : queries) {
                // A run from row 1 through the last row; out[i] must equal score_at at row i + 1.
                std::vector<float> out(rows.size() - 1);
                ASSERT_TRUE(store.score_rows(q, 1, d, out));
                for (std::size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(bits_of(out[i]), bits_of(*store.score_at(q, i + 1, d)))
                        << vector_encoding_name(encoding) << " d=" << d << " row=" << i + 1;
                }
                // The listed rows are out of order, repeat row 0, and include the non-finite rows
                // 7 and 8 and the last row.
                const std::vector<std::size_t> listed = {599, 0, 8, 7, 0, 300};
                std::vector<float> picked(listed.size());
                ASSERT_TRUE(store.score_rows(q, listed, d, picked));
                for (std::size_t i = 0; i < listed.size(); ++i) {
                    ASSERT_EQ(bits_of(picked[i]), bits_of(*store.score_at(q, listed[i], d)))
                        << vector_encoding_name(encoding) << " d=" << d << " row=" << listed[i];
                }
            }
        }
    }
}

TEST(Scores, RunsRefuseRowsThatHaveNoScore) {
    const EncodedVectorStore store = store_of(VectorEncoding::I8ScalarQuantized, {{1, 2}, {3, 4}});
    const EncodedQuery q = query_of(VectorEncoding::I8ScalarQuantized, {1, 1});
    std::vector<float> out(2, 42.0f);
    EXPECT_TRUE(store.score_rows(q, 0, 2, out));
    std::vector<float> three(3, 42.0f);
    // Three outputs from row 0 would need a row 2 that does not exist, so the whole call is
    // refused.
    EXPECT_FALSE(store.score_rows(q, 0, 2, three));
    // A refused call must not have written any of the 42s.
    EXPECT_EQ(three, std::vector<float>(3, 42.0f));
    EXPECT_FALSE(store.score_rows(q, std::numeric_limits<std::size_t>::max(), 2, out));
    // An f32 query cannot score int8 rows, and in the listed form row 2 is past the end.
    EXPECT_FALSE(store.score_rows(query_of(VectorEncoding::F32, {1, 1}), 0, 2, out));
    const std::vector<std::size_t> rows = {1, 2};
    EXPECT_FALSE(store.score_rows(q, rows, 2, out));
    const std::vector<std::size_t> one = {1};
    EXPECT_FALSE(store.score_rows(q, one, 2, out));  // sizes differ
    // An empty output succeeds even from a start row past the end, because nothing is scored.
    EXPECT_TRUE(store.score_rows(q, 5, 2, std::span<float>()));
}

}  // namespace
}  // namespace tessarin
