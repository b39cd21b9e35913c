/*
 * Converts encoded vector stores to and from their flat little-endian payload. encode_vectors
 * appends each variant's arrays in order (codes then scales for the int8 form); decode_vectors
 * first asks vector_payload_size for the exact length and rejects any other size before reading.
 * vectors_with_payload_room and mutable_vector_payload_parts let a caller allocate a store of the
 * right shape and fill its raw bytes in place, one span per array. BinaryQuantized is refused by
 * every function here except check_dimension_fits, which lets it pass.
 */
#include "core/format/vector_file.h"

#include "core/base/coding.h"
#include "core/base/overloaded.h"

#include <bit>          // std::endian
#include <string>       // std::to_string
#include <utility>      // std::move

namespace tessarin {

namespace {

using Store = EncodedVectorStore;

// The single error every function in this file returns for BinaryQuantized.
TessarinError binary_quantized_unsupported() {
    return errors::UnsupportedEncoding{"BinaryQuantized"};
}

template <typename T>
void append_le(std::vector<std::uint8_t>& out, const RowVector<T>& values) {
    coding::append_array(out, values.data(), values.size());
}

template <typename T>
RowVector<T> read_le(const std::uint8_t* p, std::size_t count) {
    RowVector<T> values(count);
    coding::load_array(p, values.data(), count);
    return values;
}

// Views a row array's storage as raw bytes: three floats give a 12-byte span.
template <typename T>
std::span<std::uint8_t> bytes_of(RowVector<T>& values) noexcept {
    return {reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(T)};
}

}  // namespace

std::vector<std::uint8_t> encode_vectors(const EncodedVectorStore& store) {
    std::vector<std::uint8_t> out;
    // The reservation only sizes the buffer; the bytes written come from the variant alone.
    out.reserve(static_cast<std::size_t>(store.estimated_payload_bytes()));
    std::visit(Overloaded{
                   [&](const Store::F32& s) { append_le(out, s.values); },
                   [&](const Store::F16& s) { append_le(out, s.bits); },
                   [&](const Store::BF16& s) { append_le(out, s.bits); },
                   [&](const Store::I8ScalarQuantized& s) {
                       // Codes are written before scales, the order decode_vectors and
                       // mutable_vector_payload_parts expect.
                       append_le(out, s.codes);
                       append_le(out, s.scales);
                   },
               },
               store.variant());
    return out;
}

Result<EncodedVectorStore> decode_vectors(VectorEncoding encoding, std::size_t vector_count, std::size_t dimension,
                                          std::span<const std::uint8_t> bytes) {
    auto size = vector_payload_size(encoding, vector_count, dimension);
    if (!size) return std::move(size).error();
    const std::size_t expected = size.value();
    const std::size_t elements = vector_count * dimension;  // cannot overflow: checked above
    // Only the exact length is accepted: F32 with 2 vectors of dimension 3 needs 24 bytes, so 23
    // or 25 are refused.
    if (bytes.size() != expected) {
        return errors::InvalidFormat{"vector payload size mismatch: expected " + std::to_string(expected) +
                                     " bytes, got " + std::to_string(bytes.size())};
    }

    switch (encoding) {
        case VectorEncoding::F32:
            return EncodedVectorStore{Store::F32{read_le<float>(bytes.data(), elements)}};
        case VectorEncoding::F16:
            return EncodedVectorStore{Store::F16{read_le<std::uint16_t>(bytes.data(), elements)}};
        case VectorEncoding::BF16:
            return EncodedVectorStore{Store::BF16{read_le<std::uint16_t>(bytes.data(), elements)}};
        // The payload holds `elements` one-byte codes followed by one float scale per vector: for
        // 2 vectors of dimension 3, that is 6 code bytes and then 8 scale bytes, 14 in all.
        case VectorEncoding::I8ScalarQuantized:
            return EncodedVectorStore{
                Store::I8ScalarQuantized{read_le<std::int8_t>(bytes.data(), elements),
                                         read_le<float>(bytes.data() + elements, vector_count)}};
        case VectorEncoding::BinaryQuantized:
            break;
    }
    return binary_quantized_unsupported();
}

Result<std::size_t> vector_payload_size(VectorEncoding encoding, std::size_t vector_count, std::size_t dimension) {
    std::size_t elements = 0;
    // The compiler builtin stores the wrapped product and returns true when the multiplication
    // overflowed.
    if (__builtin_mul_overflow(vector_count, dimension, &elements)) {
        return errors::InvalidFormat{"vector count and dimension overflow"};
    }
    // Checked after the element count, so an overflowing count reports overflow even for
    // BinaryQuantized.
    if (encoding == VectorEncoding::BinaryQuantized) return binary_quantized_unsupported();

    // The expected length can overflow even when the element count does not; a
    // wrapped length could then match a short payload, so that is an overflow too.
    std::size_t expected = 0;
    bool overflow = false;
    switch (encoding) {
        case VectorEncoding::F32:
            overflow = __builtin_mul_overflow(elements, std::size_t{4}, &expected);
            break;
        case VectorEncoding::F16:
        case VectorEncoding::BF16:
            overflow = __builtin_mul_overflow(elements, std::size_t{2}, &expected);
            break;
        case VectorEncoding::I8ScalarQuantized: {
            std::size_t scale_bytes = 0;
            // The int8 payload is `elements` code bytes plus 4 bytes of scale per vector; both the
            // multiplication and the addition are checked.
            overflow = __builtin_mul_overflow(vector_count, std::size_t{4}, &scale_bytes) ||
                       __builtin_add_overflow(elements, scale_bytes, &expected);
            break;
        }
        case VectorEncoding::BinaryQuantized:
            break;
    }
    if (overflow) return errors::InvalidFormat{"vector count and dimension overflow"};
    return expected;
}

// Checks that a single row fits under max_vectors_file_bytes: dimension×4 for F32, dimension×2 for
// F16 and BF16, and dimension+4 for int8 (its codes plus one float scale), so dimension 768 needs
// 772 bytes. BinaryQuantized always passes here.
Status check_dimension_fits(VectorEncoding encoding, std::uint64_t dimension) {
    std::uint64_t row_bytes = 0;
    bool overflow = false;
    switch (encoding) {
        case VectorEncoding::F32: overflow = __builtin_mul_overflow(dimension, std::uint64_t{4}, &row_bytes); break;
        case VectorEncoding::F16:
        case VectorEncoding::BF16: overflow = __builtin_mul_overflow(dimension, std::uint64_t{2}, &row_bytes); break;
        case VectorEncoding::I8ScalarQuantized: overflow = __builtin_add_overflow(dimension, std::uint64_t{4}, &row_bytes); break;
        case VectorEncoding::BinaryQuantized: return {};
    }
    if (overflow || row_bytes > max_vectors_file_bytes) {
        return errors::InvalidFormat{"vector dimension " + std::to_string(dimension) +
                                     " is too large for a vectors file to hold one row"};
    }
    return {};
}

// Builds a store whose arrays already have their final sizes, so mutable_vector_payload_parts can
// hand out spans for the payload bytes to be written into.
Result<EncodedVectorStore> vectors_with_payload_room(VectorEncoding encoding, std::size_t vector_count,
                                                     std::size_t dimension) {
    std::size_t elements = 0;
    if (__builtin_mul_overflow(vector_count, dimension, &elements)) {
        return errors::InvalidFormat{"vector count and dimension overflow"};
    }
    switch (encoding) {
        case VectorEncoding::F32: return EncodedVectorStore{Store::F32{RowVector<float>(elements)}};
        case VectorEncoding::F16: return EncodedVectorStore{Store::F16{RowVector<std::uint16_t>(elements)}};
        case VectorEncoding::BF16: return EncodedVectorStore{Store::BF16{RowVector<std::uint16_t>(elements)}};
        case VectorEncoding::I8ScalarQuantized:
            return EncodedVectorStore{
                Store::I8ScalarQuantized{RowVector<std::int8_t>(elements), RowVector<float>(vector_count)}};
        case VectorEncoding::BinaryQuantized: break;
    }
    return binary_quantized_unsupported();
}

std::array<std::span<std::uint8_t>, 2> mutable_vector_payload_parts(EncodedVectorStore& store) noexcept {
    // The spans expose the arrays' in-memory bytes unchanged, so they match the little-endian
    // payload only on little-endian hosts; on any other host this does not compile.
    static_assert(std::endian::native == std::endian::little, "the payload is the little-endian row bytes");
    return std::visit(Overloaded{
                          [](Store::F32& s) { return std::array{bytes_of(s.values), std::span<std::uint8_t>()}; },
                          [](Store::F16& s) { return std::array{bytes_of(s.bits), std::span<std::uint8_t>()}; },
                          [](Store::BF16& s) { return std::array{bytes_of(s.bits), std::span<std::uint8_t>()}; },
                          [](Store::I8ScalarQuantized& s) {
                              return std::array{bytes_of(s.codes), bytes_of(s.scales)};
                          },
                      },
                      store.mutable_variant());
}

std::array<std::span<const std::uint8_t>, 2> vector_payload_parts(const EncodedVectorStore& store) noexcept {
    // Reuses the mutable version through const_cast; the spans returned are read-only.
    auto parts = mutable_vector_payload_parts(const_cast<EncodedVectorStore&>(store));
    return {std::span<const std::uint8_t>(parts[0]), std::span<const std::uint8_t>(parts[1])};
}

}  // namespace tessarin
