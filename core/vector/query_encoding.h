// Queries brought into the encoding of the rows they are scored against, and the
// arithmetic rows and queries share on the way in: scaling to unit length and the
// 16-bit conversions (the int8 quantisation is vector/row_encoding.h's). A query
// is encoded exactly as `EncodedVectorStore::push` encodes a row, so the scores
// are those of the documented arithmetic. Nothing here throws except on memory
// exhaustion; the one error is `UnsupportedEncoding` for `BinaryQuantized`.
#pragma once

#include <array>    // std::array
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t, std::uint16_t, std::int8_t
#include <span>     // std::span
#include <utility>  // std::move
#include <variant>  // std::variant
#include <vector>   // std::vector

#include "core/base/error.h"
#include "core/model/types.h"

namespace tessarin {

class EncodedVectorStore;

/// @brief A query brought into the encoding of the rows it is compared with.
class EncodedQuery {
public:
    struct F32 {
        std::vector<float> values;
    };
    struct F16 {
        std::vector<std::uint16_t> bits;  ///< binary16 patterns
    };
    struct BF16 {
        std::vector<std::uint16_t> bits;  ///< bfloat16 patterns
    };
    struct I8ScalarQuantized {
        std::vector<std::int8_t> codes;
        float scale = 0.0f;
    };
    using Variant = std::variant<F32, F16, BF16, I8ScalarQuantized>;

    EncodedQuery(Variant value) : value_(std::move(value)) {}  // NOLINT: tagged choice

    VectorEncoding encoding() const noexcept;
    const Variant& variant() const noexcept { return value_; }

private:
    Variant value_;
};

/// Scales v to unit L2 length in place: the sum of squares in element order in f32
/// from -0.0, then every element times 1 / sqrt(sum), unless the sum is 0. A finite
/// vector whose sum overflows is first scaled by a power of two so that it still
/// comes out a unit vector.
void scale_to_unit_length(std::span<float> v) noexcept;

/// Scales four vectors of equal length to unit length in place, each exactly as
/// `scale_to_unit_length` alone would: their sums of squares run side by side, one
/// vector a lane, each still in its own element order.
void scale_four_to_unit_length(const std::array<std::span<float>, 4>& vectors) noexcept;

/// Whether any value is NaN or infinite. Here rather than beside the binding's
/// checks so that it is compiled for speed: one pass of integer compares on the
/// bits, several values at a time.
bool any_non_finite(std::span<const float> values) noexcept;

/// Copies the embedding, scales it to unit length for `Cosine`, then encodes it.
Result<EncodedQuery> encode_query_embedding(VectorMetric metric, VectorEncoding encoding,
                                            std::span<const float> embedding);

/// Encodes exactly as `EncodedVectorStore::push` encodes a row; fails only for
/// `BinaryQuantized`.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> vector);

/// The two encodings with a fixed conversion, one element at a time.
std::uint16_t encode_f16(float value) noexcept;
std::uint16_t encode_bf16(float value) noexcept;
/// Their f32 values (exact: every 16-bit value is one).
float decode_f16(std::uint16_t bits) noexcept;
float decode_bf16(std::uint16_t bits) noexcept;

/// @brief The queries of one batch search, each encoded like a single query, plus
/// what the block kernels want of them (prepared once per batch). Scoring a block
/// of rows against the batch gives every (row, query) pair bit for bit the score
/// `EncodedVectorStore::score_at` gives it.
class EncodedQueryBatch {
public:
    /// Queries of the store's encoding, each of `dimension` elements; the caller
    /// checked both. The queries must outlive the batch.
    EncodedQueryBatch(std::span<const EncodedQuery> queries, std::size_t dimension);

    std::size_t size() const noexcept { return queries_.size(); }
    const EncodedQuery& operator[](std::size_t i) const noexcept { return queries_[i]; }

private:
    friend class EncodedVectorStore;
    std::span<const EncodedQuery> queries_;
    std::size_t dimension_;
    // For the block kernels: the queries' elements row after row (f32 values, or
    // 16-bit patterns), or the int8 codes packed by the block kernel with the
    // queries' scales beside them. Empty when the batch is scored pair by pair.
    std::vector<float> f32_values_;
    std::vector<std::uint16_t> half_values_;
    std::vector<std::uint8_t> packed_codes_;
    std::vector<float> scales_;
    bool blocked_ = false;
};

}  // namespace tessarin
