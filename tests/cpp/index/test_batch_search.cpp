// Batch search and the split scan against the single-query, single-thread scan:
// the block kernels pair by pair against the plain loops, the store's block
// scoring against `score_at`, and whole searches hit for hit and bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/kernels/dot_float_block.h"
#include "core/kernels/dot_i8.h"
#include "core/index/exact_index.h"
#include "core/vector/encoded_vector_store.h"
#include "core/base/worker_pool.h"

namespace tessarin {
namespace {

std::vector<std::int8_t> random_codes(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(-128, 127);
    std::vector<std::int8_t> v(n);
    for (auto& x : v) x = static_cast<std::int8_t>(byte(rng));
    return v;
}

// Dimensions around the kernels' widths (4-byte words, 16 and 32 lanes, 64-byte
// tiles), row counts around their tiles (4 and 16 rows, pairs of tiles), and
// query counts around groups of 4 and 16.
const std::size_t awkward_dimensions[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 33, 63, 64, 65, 100, 128, 129, 384};
const std::size_t awkward_rows[] = {1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 70};
const std::size_t awkward_queries[] = {1, 3, 4, 5, 15, 16, 17, 33, 64};

TEST(DotI8Block, EveryVariantGivesThePlainLoopsIntegers) {
    ASSERT_FALSE(dot_i8_block_kernels().empty());
    EXPECT_EQ(dot_i8_block_kernels().back().name, "pairs");
    std::mt19937 rng(3);
    for (const DotI8BlockKernel& kernel : dot_i8_block_kernels()) {
        for (std::size_t n : awkward_dimensions) {
            for (std::size_t queries : awkward_queries) {
                const std::size_t count = awkward_rows[(n + queries) % std::size(awkward_rows)];
                // One byte of offset keeps the rows unaligned.
                std::vector<std::int8_t> rows = random_codes(count * n + 1, rng);
                std::vector<std::int8_t> codes = random_codes(queries * n, rng);
                // The extremes in some rows and queries: -128 * -128 is the largest product.
                if (n > 0) {
                    std::fill_n(rows.begin() + 1, n, std::int8_t{-128});
                    std::fill_n(codes.begin(), n, std::int8_t{-128});
                }
                std::vector<std::uint8_t> packed(kernel.packed_size(queries, n));
                kernel.pack(codes.data(), queries, n, packed.data());
                std::vector<std::uint8_t> scratch(kernel.scratch_size(n));
                std::vector<std::int32_t> out(count * queries, 12345);
                kernel.dots(packed.data(), queries, rows.data() + 1, count, n, out.data(), scratch.data());
                for (std::size_t i = 0; i < count; ++i) {
                    for (std::size_t q = 0; q < queries; ++q) {
                        ASSERT_EQ(out[i * queries + q],
                                  dot_i8_reference(codes.data() + q * n, rows.data() + 1 + i * n, n))
                            << kernel.name << " n=" << n << " rows=" << count << " queries=" << queries
                            << " at " << i << "," << q;
                    }
                }
            }
        }
    }
}

// The processor this runs on decides which block forms exist; each one present
// must equal SimSIMD's kernel pair by pair (checked again here through the store,
// beside the check the detection itself runs).
TEST(FloatBlock, KernelsInUseAreNamed) {
    const FloatBlockKernels& kernels = float_block_kernels();
    EXPECT_EQ(kernels.f32 == nullptr, kernels.f32_name.empty());
    EXPECT_EQ(kernels.f16 == nullptr, kernels.f16_name.empty());
    EXPECT_EQ(kernels.bf16 == nullptr, kernels.bf16_name.empty());
}

struct StoreCase {
    VectorEncoding encoding;
    std::size_t dimension;
};

// Rows and queries with values over many binary orders of magnitude, so that any
// other order of additions would show; some rows overflow (f32 to infinity, the
// 16-bit encodings past their range) to reach the non-finite paths.
std::vector<float> wide_values(std::size_t n, std::mt19937& rng, float spread) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-8, 8);
    std::vector<float> v(n);
    for (float& x : v) x = std::ldexp(mantissa(rng), static_cast<int>(static_cast<float>(exponent(rng)) * spread));
    return v;
}

TEST(EncodedVectorStore, ScoreBatchEqualsScoreAtForEveryPair) {
    std::mt19937 rng(5);
    for (VectorEncoding encoding :
         {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized}) {
        for (std::size_t dimension : awkward_dimensions) {
            const std::size_t row_count = awkward_rows[dimension % std::size(awkward_rows)] + 2;
            const std::size_t query_count = awkward_queries[dimension % std::size(awkward_queries)];
            EncodedVectorStore store = EncodedVectorStore::create(encoding).value();
            for (std::size_t r = 0; r < row_count; ++r) {
                std::vector<float> row = wide_values(dimension, rng, 1.0f);
                if (r == 1 && dimension > 0) row[0] = 3e38f;  // products past f32 and the 16-bit ranges
                store.push(row);
            }
            std::vector<EncodedQuery> queries;
            for (std::size_t q = 0; q < query_count; ++q) {
                std::vector<float> query = wide_values(dimension, rng, 1.0f);
                if (q == 0 && dimension > 0) query[0] = 3e38f;
                queries.push_back(encode_query_owned(encoding, query).value());
            }
            const EncodedQueryBatch batch(queries, dimension);
            std::vector<std::size_t> listed;
            for (std::size_t r = row_count; r-- > 0;) listed.push_back(r);  // descending: not consecutive
            std::vector<float> consecutive_out(row_count * query_count), listed_out(row_count * query_count);
            ASSERT_TRUE(store.score_batch(batch, 0, row_count, dimension, consecutive_out));
            ASSERT_TRUE(store.score_batch(batch, listed, dimension, listed_out));
            for (std::size_t i = 0; i < row_count; ++i) {
                for (std::size_t q = 0; q < query_count; ++q) {
                    const float expected = store.score_at(queries[q], i, dimension).value();
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(consecutive_out[i * query_count + q]),
                              std::bit_cast<std::uint32_t>(expected))
                        << int(encoding) << " d=" << dimension << " row " << i << " query " << q;
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(listed_out[(row_count - 1 - i) * query_count + q]),
                              std::bit_cast<std::uint32_t>(expected))
                        << int(encoding) << " d=" << dimension << " listed row " << i << " query " << q;
                }
            }
            // A row beyond the store (rows of no elements always exist), or an output
            // of the wrong size: refused, nothing scored.
            std::vector<float> out(query_count);
            if (dimension > 0) {
                EXPECT_FALSE(store.score_batch(batch, row_count, 1, dimension, out));
                EXPECT_FALSE(store.score_batch(batch, std::vector<std::size_t>{row_count}, dimension, out));
            }
            EXPECT_FALSE(store.score_batch(batch, 0, 2, dimension, out));
        }
    }
}

// ---- Whole searches ---------------------------------------------------------------

class BatchSearch : public ::testing::Test {
protected:
    void SetUp() override { saved_ = worker_thread_count(); }
    void TearDown() override { ASSERT_TRUE(set_worker_thread_count(saved_)); }
    std::size_t saved_ = 1;
};

using Hits = std::vector<std::tuple<std::uint64_t, std::uint32_t, std::string>>;

Hits bits_of(const std::vector<SearchHit>& hits) {
    Hits out;
    for (const SearchHit& hit : hits) out.emplace_back(hit.chunk_id, std::bit_cast<std::uint32_t>(hit.score), hit.document_id);
    return out;
}

// An index large enough to be split into several parts, with duplicate rows
// (ties broken by chunk id), tombstones and a metadata field to filter on.
ExactVectorIndex tied_index(VectorEncoding encoding, VectorMetric metric, std::size_t dimension, std::size_t rows) {
    ExactVectorIndex index = ExactVectorIndex::try_with_config({dimension, metric, encoding}).value();
    std::mt19937 rng(9);
    std::normal_distribution<float> normal;
    std::vector<float> repeated(dimension);
    for (float& x : repeated) x = normal(rng);
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<float> embedding(dimension);
        for (float& x : embedding) x = normal(rng);
        if (i % 97 == 0) embedding = repeated;  // equal scores for every query
        MetadataMap metadata{{"group", MetadataValue::integer(static_cast<std::int64_t>(i % 3))}};
        EXPECT_TRUE(index.upsert_document(Document{std::to_string(i), "", metadata},
                                          {ChunkInput{"t", embedding, {}}}));
    }
    // Replaced documents leave tombstones behind.
    for (std::size_t i = 0; i < rows; i += 11) {
        std::vector<float> embedding(dimension);
        for (float& x : embedding) x = normal(rng);
        MetadataMap metadata{{"group", MetadataValue::integer(1)}};
        EXPECT_TRUE(index.upsert_document(Document{std::to_string(i), "", metadata},
                                          {ChunkInput{"t", embedding, {}}}));
    }
    return index;
}

TEST_F(BatchSearch, EqualsSingleSearchesOnOneAndManyThreads) {
    // Rows enough for the scan of one query to be split in several parts (a part
    // reads at least 256 KiB of rows), queries enough for two groups of a batch.
    constexpr std::size_t dimension = 37, rows = 20000, queries = 66;
    std::mt19937 rng(13);
    std::normal_distribution<float> normal;
    std::vector<float> embeddings(queries * dimension);
    for (float& x : embeddings) x = normal(rng);
    const std::optional<Filter> filters[] = {std::nullopt, Filter{filters::Equals{"group", MetadataValue::integer(1)}}};
    for (VectorEncoding encoding :
         {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized}) {
        for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::DotProduct}) {
            const ExactVectorIndex index = tied_index(encoding, metric, dimension, rows);
            for (const auto& filter : filters) {
                for (std::size_t limit : {1, 10}) {
                    ASSERT_TRUE(set_worker_thread_count(1));
                    std::vector<Hits> expected;
                    for (std::size_t q = 0; q < queries; ++q) {
                        auto hits = index.search_vector_candidates(
                            std::span(embeddings).subspan(q * dimension, dimension), limit, filter);
                        expected.push_back(bits_of(hits.value()));
                    }
                    for (std::size_t threads : {1, 3}) {
                        ASSERT_TRUE(set_worker_thread_count(threads));
                        auto batch = index.search_batch(embeddings, queries, dimension, limit, filter);
                        ASSERT_TRUE(batch);
                        ASSERT_EQ(batch.value().size(), queries);
                        for (std::size_t q = 0; q < queries; ++q) {
                            EXPECT_EQ(bits_of(batch.value()[q]), expected[q])
                                << int(encoding) << " metric " << int(metric) << " limit " << limit
                                << " threads " << threads << " query " << q;
                            auto single = index.search_vector_candidates(
                                std::span(embeddings).subspan(q * dimension, dimension), limit, filter);
                            EXPECT_EQ(bits_of(single.value()), expected[q]) << "split scan, threads " << threads;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(BatchSearch, EdgeCases) {
    ExactVectorIndex index = tied_index(VectorEncoding::I8ScalarQuantized, VectorMetric::Cosine, 4, 50);
    const std::vector<float> two_queries = {1, 0, 0, 0, 0, 1, 0, 0};
    // No queries: no lists, whatever the dimension of the empty rows.
    EXPECT_TRUE(index.search_batch({}, 0, 4, 10, std::nullopt).value().empty());
    EXPECT_TRUE(index.search_batch({}, 0, 3, 10, std::nullopt).value().empty());
    // Limit 0: one empty list per query, even for a filter the index refuses.
    const std::optional<Filter> refused = Filter{filters::Range{"group", MetadataValue::string("a"), std::nullopt}};
    auto none = index.search_batch(two_queries, 2, 4, 0, refused);
    ASSERT_TRUE(none);
    ASSERT_EQ(none.value().size(), 2u);
    EXPECT_TRUE(none.value()[0].empty() && none.value()[1].empty());
    // Rows of another length: the mismatch, before the limit and the filter.
    auto mismatch = index.search_batch(std::vector<float>(6), 2, 3, 0, refused);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), ErrorKind::DimensionMismatch);
    // A shape that does not describe the values.
    EXPECT_EQ(index.search_batch(two_queries, 3, 4, 10, std::nullopt).error().kind(),
              ErrorKind::InvalidQueryParameter);
    // A limit beyond the live chunks: all of them, in the single search's order.
    for (std::size_t threads : {1, 3}) {
        ASSERT_TRUE(set_worker_thread_count(threads));
        auto all = index.search_batch(two_queries, 2, 4, 1000, std::nullopt);
        ASSERT_TRUE(all);
        for (std::size_t q = 0; q < 2; ++q) {
            auto single = index.search_vector_candidates(std::span(two_queries).subspan(q * 4, 4), 1000, std::nullopt);
            EXPECT_EQ(bits_of(all.value()[q]), bits_of(single.value()));
            EXPECT_EQ(all.value()[q].size(), index.active_chunk_count());
        }
    }
    // A filter error is the single search's error.
    auto single = index.search_vector_candidates(std::span(two_queries).first(4), 10, refused);
    auto batch = index.search_batch(two_queries, 2, 4, 10, refused);
    ASSERT_FALSE(single);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().display(), single.error().display());
}

}  // namespace
}  // namespace tessarin
