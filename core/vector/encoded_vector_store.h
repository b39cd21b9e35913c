// Encoded vector rows and the similarity arithmetic. `EncodedVectorStore` keeps the
// embeddings of one index as one flat array per encoding (row r is elements r*d to
// r*d + d - 1; the store never records d), converts f32 input on `push`, scores
// rows against an `EncodedQuery`, and round-trips the exact bytes of the vectors
// payload. Scores are bit-for-bit those of the documented arithmetic: the 16-bit
// and f32 dot products come from SimSIMD's kernel for this processor, the int8
// dot product from the exact kernel of core/kernels/dot_i8.h. Nothing here throws except
// on memory exhaustion, prints or aborts; payload and row selection errors are
// `InvalidFormat` or `UnsupportedEncoding` values.
#pragma once

#include <array>     // std::array
#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint8_t, std::uint16_t, std::int8_t, std::uint64_t
#include <new>       // std::bad_alloc
#include <optional>  // std::optional
#include <span>      // std::span
#include <utility>   // std::forward
#include <variant>   // std::variant
#include <vector>    // std::vector

#include "core/base/error.h"
#include "core/base/row_vector.h"
#include "core/model/types.h"

namespace tessarin {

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

/// @brief One index's embeddings, encoded, as a flat row-major array.
class EncodedVectorStore {
public:
    struct F32 {
        RowVector<float> values;
    };
    struct F16 {
        RowVector<std::uint16_t> bits;
    };
    struct BF16 {
        RowVector<std::uint16_t> bits;
    };
    struct I8ScalarQuantized {
        RowVector<std::int8_t> codes;  ///< d per row
        RowVector<float> scales;       ///< one per row
    };
    using Variant = std::variant<F32, F16, BF16, I8ScalarQuantized>;

    /// An empty store; `BinaryQuantized` has no store and fails with `UnsupportedEncoding`.
    static Result<EncodedVectorStore> create(VectorEncoding encoding);

    /// Decodes a vectors payload (no header: the caller supplies encoding, count and
    /// dimension). Fails on overflow, `BinaryQuantized`, or a size mismatch.
    static Result<EncodedVectorStore> from_payload_bytes(VectorEncoding encoding, std::size_t vector_count,
                                                         std::size_t dimension,
                                                         std::span<const std::uint8_t> bytes);

    explicit EncodedVectorStore(Variant value) : value_(std::move(value)) {}

    VectorEncoding encoding() const noexcept;
    const Variant& variant() const noexcept { return value_; }
    /// Stored elements (codes for `I8ScalarQuantized`).
    std::size_t element_count() const noexcept;

    /// Appends one row; the caller guarantees it has the index dimension.
    void push(std::span<const float> embedding);
    /// Room for `rows` more rows of `dimension` elements. Only a hint: an impossible
    /// request is ignored and left to fail, if ever, in `push`.
    void reserve_rows(std::size_t rows, std::size_t dimension);

    /// Appends `rows` rows of `dimension` elements whose contents `encode_row` writes
    /// afterwards (until then they hold garbage); returns the number of the first.
    std::size_t add_rows(std::size_t rows, std::size_t dimension);
    /// Writes `embedding` into row `row`, encoded exactly as `push` would append it.
    /// Touches that row only, so different rows may be written from different threads.
    void encode_row(std::size_t row, std::span<const float> embedding) noexcept;
    /// Keeps the first `rows` rows only.
    void truncate_rows(std::size_t rows, std::size_t dimension) noexcept;

    /// The similarity of one row, or nothing when the row or the query cannot be
    /// scored (out of range, overflowing offsets, or another encoding).
    std::optional<float> score_at(const EncodedQuery& query, std::size_t row,
                                  std::size_t dimension) const noexcept;

    /// Scores rows first_row .. first_row + out.size() - 1 into out, each exactly as
    /// `score_at` would. The range and the query are checked once; returns false,
    /// writing nothing, when any row in it would have no score.
    bool score_rows(const EncodedQuery& query, std::size_t first_row, std::size_t dimension,
                    std::span<float> out) const noexcept;
    /// The same for the listed rows (out.size() == rows.size(), else false).
    bool score_rows(const EncodedQuery& query, std::span<const std::size_t> rows, std::size_t dimension,
                    std::span<float> out) const noexcept;

    /// Scores `count` rows from `first_row` against every query of `batch` into
    /// out[i * batch.size() + q] (i the row's place in the run), each exactly as
    /// `score_at` would. Returns false, writing nothing, when a row would have no
    /// score or `out` is not count * batch.size() long. Throws only on memory
    /// exhaustion (block buffers).
    bool score_batch(const EncodedQueryBatch& batch, std::size_t first_row, std::size_t count,
                     std::size_t dimension, std::span<float> out) const;
    /// The same for the listed rows.
    bool score_batch(const EncodedQueryBatch& batch, std::span<const std::size_t> rows, std::size_t dimension,
                     std::span<float> out) const;

private:
    struct RowListView {
        const std::size_t* rows;  // null: consecutive from `first`
        std::size_t first;
    };
    // score_batch once the rows and the queries are checked.
    bool score_block(const EncodedQueryBatch& batch, RowListView rows, std::size_t count, std::size_t dimension,
                     std::span<float> out) const;

public:
    /// A new store of the same encoding with copies of the given rows, in that order.
    Result<EncodedVectorStore> select_rows(std::span<const std::size_t> rows, std::size_t dimension) const;

    /// The exact length of the payload of `vector_count` rows of `dimension`
    /// elements, computed without allocating; the errors of `from_payload_bytes`
    /// but the size check.
    static Result<std::size_t> payload_size(VectorEncoding encoding, std::size_t vector_count, std::size_t dimension);
    /// A store of `vector_count` rows whose bytes a reader then fills through
    /// `payload_parts`; the errors of `from_payload_bytes` but the size check. It
    /// allocates them all: callers first hold `payload_size` against the data present.
    static Result<EncodedVectorStore> with_payload_room(VectorEncoding encoding, std::size_t vector_count,
                                                        std::size_t dimension);
    /// The vectors payload as it lies in memory, in order, in one or two pieces
    /// (codes, then scales): written or read in place, without a copy. Only on
    /// little-endian hosts, where the stored bytes are the payload's.
    std::array<std::span<const std::uint8_t>, 2> payload_parts() const noexcept;
    std::array<std::span<std::uint8_t>, 2> mutable_payload_parts() noexcept;

    /// The exact length of `to_payload_bytes()` (saturating).
    std::uint64_t estimated_payload_bytes() const noexcept;
    std::vector<std::uint8_t> to_payload_bytes() const;

private:
    Variant value_;
};

}  // namespace tessarin
