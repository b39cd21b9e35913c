/*
 * Brings query embeddings into the encoding of the rows they are scored against: an f32 copy, f16
 * or bf16 bit patterns, or int8 codes with one scale, with cosine queries first scaled to unit
 * length. `encode_query_embedding` copies and normalises, then `encode_query_owned` chooses the
 * variant alternative. `EncodedQuery::encoding` turns the variant index into a `VectorEncoding`,
 * so the alternatives' order must match the enum's values. `EncodedQueryBatch` lays the queries'
 * elements out row after row, or packs their int8 codes through the block kernel. It sets
 * `blocked_` only when every query shares the first one's encoding and the dimension, and a kernel
 * exists.
 */
#include "core/vector/query_encoding.h"
#include "core/base/overloaded.h"

#include <simsimd/simsimd.h>

#include <algorithm>    // std::fill
#include <bit>          // std::bit_cast
#include <cmath>        // std::fabs, std::fmax, std::frexp, std::isfinite, std::isinf, std::ldexp, std::sqrt
#include <type_traits>  // std::is_same_v, std::remove_cvref_t

#include "core/kernels/dot_float_block.h"
#include "core/kernels/dot_i8.h"
#include "core/kernels/quantize_i8.h"
#include "core/kernels/sum_squares.h"
#include "core/vector/row_encoding.h"

namespace tessarin {

float quantize_into(std::span<const float> v, std::int8_t* codes) noexcept {
    // The largest magnitude, NaN never winning: kept per lane of 16, then the lanes
    // compared. No NaN reaches a lane, so any grouping gives the one maximum.
    constexpr std::size_t lanes = 16;
    std::array<float, lanes> lane{};
    // The largest multiple of 16 not above the size. For 37 elements `whole` is 32, and the tail
    // of 5 goes through the scalar loop below.
    const std::size_t whole = v.size() - v.size() % lanes;
    for (std::size_t i = 0; i < whole; i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) {
            const float magnitude = std::fabs(v[i + k]);
            // Lanes start at 0, and a comparison with NaN is false, so a NaN element never
            // replaces a lane's value.
            lane[k] = magnitude > lane[k] ? magnitude : lane[k];  // false for NaN
        }
    }
    float max_abs = 0.0f;
    for (std::size_t i = whole; i < v.size(); ++i) {
        const float magnitude = std::fabs(v[i]);
        max_abs = magnitude > max_abs ? magnitude : max_abs;
    }
    for (float m : lane) max_abs = m > max_abs ? m : max_abs;
    // Empty, all-zero or all-NaN input ends here, which also keeps the division below from
    // dividing by zero.
    if (max_abs == 0.0f) {
        std::fill(codes, codes + v.size(), std::int8_t{0});
        return 0.0f;
    }
    // The largest magnitude maps to 127. For a max_abs of 254 the scale is 2 and `inv` is 0.5, so
    // 254 becomes 127 before `quantize_i8` converts it.
    const float scale = max_abs / 127.0f;
    const float inv = 1.0f / scale;
    quantize_i8(v.data(), v.size(), inv, codes);
    return scale;
}

std::uint16_t encode_f16(float value) noexcept {
    simsimd_f16_t bits{};
    simsimd_f32_to_f16(value, &bits);
    return static_cast<std::uint16_t>(bits);
}

std::uint16_t encode_bf16(float value) noexcept {
    simsimd_bf16_t bits{};
    simsimd_f32_to_bf16(value, &bits);
    return static_cast<std::uint16_t>(bits);
}

float decode_f16(std::uint16_t bits) noexcept {
    // The bits, whatever type SimSIMD names them by.
    const auto value = std::bit_cast<simsimd_f16_t>(bits);
    return simsimd_f16_to_f32(&value);
}

float decode_bf16(std::uint16_t bits) noexcept {
    const auto value = std::bit_cast<simsimd_bf16_t>(bits);
    return simsimd_bf16_to_f32(&value);
}

VectorEncoding EncodedQuery::encoding() const noexcept {
    // Index 0 to 3 follows the declared order F32, F16, BF16, I8ScalarQuantized.
    return static_cast<VectorEncoding>(value_.index());
}

namespace {

// A finite vector whose f32 sum of squares overflows (an element above about
// 1.8e19) would become zeros: brought first by a power of two (exact) to a largest
// magnitude in [0.5, 1), then normalised. False, and v untouched, when an element
// is not finite: such a vector keeps the plain arithmetic.
bool scale_large_to_unit_length(std::span<float> v) noexcept {
    float largest = 0.0f;
    for (float x : v) largest = std::fmax(largest, std::fabs(x));
    // An infinite element makes `largest` infinite, and then `v` is returned unchanged.
    if (!std::isfinite(largest)) return false;
    int exponent = 0;
    // `largest` equals m·2^exponent with m in [0.5, 1). For 3e20 the exponent is 69, so the
    // largest element becomes about 0.508.
    std::frexp(largest, &exponent);
    float sum = -0.0f;
    for (float& x : v) {
        x = std::ldexp(x, -exponent);
        const float square = x * x;
        sum = sum + square;
    }
    // The largest element is at least 0.5 after scaling, so the sum is at least 0.25, and neither
    // the root nor the reciprocal can be zero or infinite.
    const float inv = 1.0f / std::sqrt(sum);
    for (float& x : v) x = x * inv;
    return true;
}

}  // namespace

bool any_non_finite(std::span<const float> values) noexcept {
    std::int32_t bad = 0;
    for (float value : values) {
        // Clearing the sign bit lets one unsigned-style compare cover both signs. Infinities
        // (0x7F800000) and every NaN have larger bits than the largest finite float.
        const std::int32_t magnitude = std::bit_cast<std::int32_t>(value) & 0x7FFFFFFF;
        // The 0-or-1 comparison is negated to 0 or all ones and OR-ed in, so the loop has no
        // branch.
        bad |= -static_cast<std::int32_t>(magnitude > 0x7F7FFFFF);  // above the largest finite float's bits
    }
    return bad != 0;
}

namespace {

// The second half of scaling to unit length, given the sum of squares.
void scale_by_sum(std::span<float> v, float sum) noexcept {
    // An empty or all-zero vector stays as it is. -0.0 compares equal here too.
    if (sum == 0.0f) return;
    // Only an overflowed sum leaves the plain arithmetic, so every other vector
    // keeps its exact bits.
    if (std::isinf(sum) && scale_large_to_unit_length(v)) return;
    const float inv = 1.0f / std::sqrt(sum);
    for (float& x : v) x = x * inv;
}

}  // namespace

void scale_to_unit_length(std::span<float> v) noexcept {
    // -0.0 is the additive identity, so the first square enters the sum unchanged.
    float sum = -0.0f;
    for (float x : v) {
        const float square = x * x;
        sum = sum + square;
    }
    scale_by_sum(v, sum);
}

void scale_four_to_unit_length(const std::array<std::span<float>, 4>& vectors) noexcept {
    std::array<float, 4> sums;
    // Every lane runs over `vectors[0].size()` elements, which is why all four spans must have
    // that length.
    sum_squares_four({vectors[0].data(), vectors[1].data(), vectors[2].data(), vectors[3].data()},
                     vectors[0].size(), sums);
    for (std::size_t k = 0; k < 4; ++k) scale_by_sum(vectors[k], sums[k]);
}

Result<EncodedQuery> encode_query_embedding(VectorMetric metric, VectorEncoding encoding,
                                            std::span<const float> embedding) {
    // Rejected before the embedding is copied.
    if (encoding == VectorEncoding::BinaryQuantized) return binary_quantized_unsupported();
    std::vector<float> vector(embedding.begin(), embedding.end());
    // Only cosine queries are normalised; every other metric encodes the embedding as given.
    if (metric == VectorMetric::Cosine) scale_to_unit_length(vector);
    // Moved, so the copy made above is the only one.
    return encode_query_owned(encoding, std::move(vector));
}

Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> vector) {
    switch (encoding) {
        case VectorEncoding::F32:
            return EncodedQuery{EncodedQuery::F32{std::move(vector)}};
        case VectorEncoding::F16: {
            std::vector<std::uint16_t> bits(vector.size());
            for (std::size_t i = 0; i < vector.size(); ++i) bits[i] = encode_f16(vector[i]);
            return EncodedQuery{EncodedQuery::F16{std::move(bits)}};
        }
        case VectorEncoding::BF16: {
            std::vector<std::uint16_t> bits(vector.size());
            for (std::size_t i = 0; i < vector.size(); ++i) bits[i] = encode_bf16(vector[i]);
            return EncodedQuery{EncodedQuery::BF16{std::move(bits)}};
        }
        case VectorEncoding::I8ScalarQuantized: {
            EncodedQuery::I8ScalarQuantized query;
            query.codes.resize(vector.size());
            // `codes` already holds `vector.size()` entries, as many as `quantize_into` writes.
            query.scale = quantize_into(vector, query.codes.data());
            return EncodedQuery{std::move(query)};
        }
        case VectorEncoding::BinaryQuantized:
            break;
    }
    // Reached by `BinaryQuantized` and by any value outside the enumerators.
    return binary_quantized_unsupported();
}

EncodedQueryBatch::EncodedQueryBatch(std::span<const EncodedQuery> queries, std::size_t dimension)
    : queries_(queries), dimension_(dimension) {
    // An empty batch keeps `blocked_` false and every buffer empty.
    if (queries.empty()) return;
    const VectorEncoding encoding = queries[0].encoding();
    for (const EncodedQuery& query : queries) {
        // A mixed batch leaves `blocked_` false, so none of the `std::get` calls below can meet
        // another alternative.
        if (query.encoding() != encoding) return;  // refused when scored
    }
    const FloatBlockKernels& floats = float_block_kernels();
    std::visit(Overloaded{
                   [&](const EncodedQuery::F32&) {
                       // Without a block kernel for this element type the batch stays unblocked
                       // and is scored pair by pair.
                       if (floats.f32 == nullptr) return;
                       f32_values_.reserve(queries.size() * dimension);
                       for (const EncodedQuery& query : queries) {
                           const auto& values = std::get<EncodedQuery::F32>(query.variant()).values;
                           // A query of another length stops the copy part way and leaves
                           // `blocked_` false.
                           if (values.size() != dimension) return;
                           f32_values_.insert(f32_values_.end(), values.begin(), values.end());
                       }
                       blocked_ = true;
                   },
                   [&](const auto& first) {
                       using Half = std::remove_cvref_t<decltype(first)>;
                       constexpr bool is_f16 = std::is_same_v<Half, EncodedQuery::F16>;
                       if ((is_f16 ? floats.f16 : floats.bf16) == nullptr) return;
                       half_values_.reserve(queries.size() * dimension);
                       for (const EncodedQuery& query : queries) {
                           const auto& bits = std::get<Half>(query.variant()).bits;
                           if (bits.size() != dimension) return;
                           half_values_.insert(half_values_.end(), bits.begin(), bits.end());
                       }
                       blocked_ = true;
                   },
                   [&](const EncodedQuery::I8ScalarQuantized&) {
                       // The codes are gathered into a temporary and then packed. `scales_`
                       // receives one scale per query, in query order.
                       std::vector<std::int8_t> codes;
                       codes.reserve(queries.size() * dimension);
                       for (const EncodedQuery& query : queries) {
                           const auto& q = std::get<EncodedQuery::I8ScalarQuantized>(query.variant());
                           if (q.codes.size() != dimension) return;
                           codes.insert(codes.end(), q.codes.begin(), q.codes.end());
                           scales_.push_back(q.scale);
                       }
                       const DotI8BlockKernel& kernel = dot_i8_block_kernel();
                       // The packed layout belongs to the kernel, which also gives its size.
                       packed_codes_.resize(kernel.packed_size(queries.size(), dimension));
                       kernel.pack(codes.data(), queries.size(), dimension, packed_codes_.data());
                       blocked_ = true;
                   },
               },
               queries[0].variant());
}

}  // namespace tessarin
