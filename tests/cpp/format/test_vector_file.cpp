// The vectors file: the payload's byte layout, the round trip through the copying
// and the in-place paths, and the decoder's refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/format/vector_file.h"
#include "tests/cpp/vector/store_fixtures.h"

namespace tessarin {
namespace {

using namespace tessarin::testing;

// Each payload's size is the row count times the dimension times the element width, plus a 4-byte
// scale per row for the scalar-quantized form; estimated_payload_bytes must agree with the encoded
// length.
TEST(VectorPayload, ByteLayout) {
    const EncodedVectorStore f32 = store_of(VectorEncoding::F32, {{1.0f, -2.0f, 0.5f}, {0, 0, 0}});
    const auto bytes = encode_vectors(f32);
    // Two rows of three 4-byte floats give 2 × 3 × 4 = 24 bytes.
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(f32.estimated_payload_bytes(), 24u);
    // The first 8 bytes hold the first row's first two elements, which pins down the byte order of
    // the f32 form.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));

    const EncodedVectorStore i8 =
        store_of(VectorEncoding::I8ScalarQuantized, {{1.0f, -0.5f, 0.25f}, {0, 0, -2.0f}});
    const auto i8_bytes = encode_vectors(i8);
    // Six one-byte codes for two rows of three, then two 4-byte scales: 6 + 2 × 4 = 14.
    ASSERT_EQ(i8_bytes.size(), 14u);
    EXPECT_EQ(i8.estimated_payload_bytes(), 14u);
    // Codes first, row by row, then the scales.
    EXPECT_EQ(std::vector<std::uint8_t>(i8_bytes.begin(), i8_bytes.begin() + 6),
              (std::vector<std::uint8_t>{0x7F, 0xC0, 0x20, 0x00, 0x00, 0x81}));
    // The second row's scale starts at byte 6 + 4 = 10. The loop puts byte b at bit 8 × b, so the
    // bytes are read least significant first.
    std::uint32_t second_scale = 0;
    for (int b = 0; b < 4; ++b) second_scale |= std::uint32_t{i8_bytes[10 + b]} << (8 * b);
    // The row {0, 0, -2} has largest magnitude 2, and its scale is expected to be that magnitude
    // over 127.
    EXPECT_EQ(second_scale, bits_of(2.0f / 127.0f));

    const EncodedVectorStore f16 = store_of(VectorEncoding::F16, {{1.0f, -2.0f}});
    // One row of two 16-bit values gives exactly four bytes.
    EXPECT_EQ(encode_vectors(f16), (std::vector<std::uint8_t>{0x00, 0x3C, 0x00, 0xC0}));
}

// Infinity, NaN, both zeros, a tiny value and one beyond the 16-bit ranges go through every
// encoding. Encoding the decoded store again must give the same bytes, which compares NaN bit
// patterns where float == would not.
TEST(VectorPayload, RoundTripsEveryEncoding) {
    const std::vector<std::vector<float>> rows = {
        {1.5f, -2.25f, kInf}, {kNaN, 0.0f, -0.0f}, {3e-9f, 7.0f, -1e30f}};
    for (VectorEncoding encoding : kStoreEncodings) {
        const EncodedVectorStore store = store_of(encoding, rows);
        const auto bytes = encode_vectors(store);
        EXPECT_EQ(store.estimated_payload_bytes(), bytes.size());
        auto decoded = decode_vectors(encoding, 3, 3, bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
        EXPECT_EQ(decoded.value().encoding(), encoding);
        EXPECT_EQ(encode_vectors(decoded.value()), bytes);  // bit for bit, NaN included
    }
    // Zero vectors decode from an empty span to a store with no elements, not to an error.
    const auto empty = decode_vectors(VectorEncoding::F16, 0, 3, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty.value().element_count(), 0u);
}

TEST(VectorPayload, RejectsWrongSizesOverflowAndBinaryQuantized) {
    // The buffer holds 23 zero bytes, and each case passes only a prefix of its own size, so the
    // buffer must cover the largest size a case asks for.
    const std::vector<std::uint8_t> bytes(23);
    // With 2^62 rows, multiplying by a dimension of 8, or by 4 bytes per f32 element, passes 2^64.
    const std::size_t huge = std::size_t{1} << 62;
    struct Case {
        VectorEncoding encoding;
        std::size_t count, dimension, size;
        std::string message;
    };
    // The expected sizes are f32 2 × 3 × 4 = 24, bf16 2 × 3 × 2 = 12 and scalar-quantized 6 codes
    // plus 2 × 4 scale bytes = 14. The last case has no codes, but its 2^62 scales of 4 bytes come
    // to 2^64, which wraps to 0 and would match the empty span.
    const Case cases[] = {
        {VectorEncoding::F32, 2, 3, 23,
         "invalid index format: vector payload size mismatch: expected 24 bytes, got 23"},
        {VectorEncoding::BF16, 2, 3, 13,
         "invalid index format: vector payload size mismatch: expected 12 bytes, got 13"},
        {VectorEncoding::I8ScalarQuantized, 2, 3, 6,
         "invalid index format: vector payload size mismatch: expected 14 bytes, got 6"},
        {VectorEncoding::F32, huge, 8, 0, "invalid index format: vector count and dimension overflow"},
        // Overflow is checked before the encoding.
        {VectorEncoding::BinaryQuantized, huge, 8, 0,
         "invalid index format: vector count and dimension overflow"},
        {VectorEncoding::BinaryQuantized, 2, 3, 23, "unsupported vector encoding 'BinaryQuantized'"},
        {VectorEncoding::BinaryQuantized, 0, 0, 0, "unsupported vector encoding 'BinaryQuantized'"},
        // The byte length itself overflowing would otherwise wrap to a small number.
        {VectorEncoding::F32, huge, 1, 0, "invalid index format: vector count and dimension overflow"},
        {VectorEncoding::I8ScalarQuantized, huge, 0, 0,
         "invalid index format: vector count and dimension overflow"},
    };
    for (const auto& c : cases) {
        // std::span(pointer, size) views a prefix of the zero bytes, and a size of zero gives an
        // empty span.
        const auto result = decode_vectors(c.encoding, c.count, c.dimension, std::span(bytes.data(), c.size));
        ASSERT_FALSE(result.has_value()) << c.message;
        EXPECT_EQ(result.error().display(), c.message);
    }
}

// Saves write the parts where they lie and loads read into the parts of a store
// made with room: both must be the payload's bytes, in order.
TEST(VectorPayload, InPlacePartsAreThePayload) {
    const std::vector<std::vector<float>> rows = {{1.5f, -2.25f, kNaN}, {0.0f, 7.0f, -1e30f}};
    for (VectorEncoding encoding : kStoreEncodings) {
        const EncodedVectorStore store = store_of(encoding, rows);
        const std::vector<std::uint8_t> bytes = encode_vectors(store);
        std::vector<std::uint8_t> joined;
        // Joined in the order they are listed, the read-only parts must reproduce encode_vectors
        // byte for byte.
        for (const auto part : vector_payload_parts(store)) joined.insert(joined.end(), part.begin(), part.end());
        EXPECT_EQ(joined, bytes) << static_cast<int>(encoding);

        // The size computed from the shape alone, 2 rows of 3, must match the encoded length.
        ASSERT_EQ(vector_payload_size(encoding, 2, 3).value(), bytes.size());
        // A store shaped for 2 × 3 whose parts are then overwritten, in their listed order, with
        // the encoded bytes.
        EncodedVectorStore filled = vectors_with_payload_room(encoding, 2, 3).value();
        std::size_t at = 0;
        for (const auto part : mutable_vector_payload_parts(filled)) {
            // A part that reached past the payload would mean the parts describe more bytes than
            // the encoding has.
            ASSERT_LE(at + part.size(), bytes.size());
            // Empty parts are skipped because memcpy needs valid pointers even for zero bytes, and
            // an empty part's data() may be null.
            if (!part.empty()) std::memcpy(part.data(), bytes.data() + at, part.size());
            at += part.size();
        }
        // Every byte must be consumed, so the parts cover the payload exactly.
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(encode_vectors(filled), bytes) << static_cast<int>(encoding);
    }
    // Making room refuses the binary-quantized encoding with the same message the decoder gives.
    EXPECT_EQ(vectors_with_payload_room(VectorEncoding::BinaryQuantized, 1, 1).error().display(),
              "unsupported vector encoding 'BinaryQuantized'");
}

}  // namespace
}  // namespace tessarin
