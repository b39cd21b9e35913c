// Encoded vector rows and their scoring. `EncodedVectorStore` keeps the embeddings
// of one index as one flat array per encoding (row r is elements r*d to r*d + d - 1;
// the store never records d), converts f32 input on `push` (core/vector/query_encoding.h
// holds the conversions), and scores rows against an `EncodedQuery`. Scores are
// bit-for-bit those of the documented arithmetic: the 16-bit and f32 dot products
// come from SimSIMD's kernel for this processor (core/kernels/float_dots.h), the
// int8 dot product from the exact kernel of core/kernels/dot_i8.h. The bytes of the
// vectors file are core/format/vector_file.h's. Nothing here throws except on
// memory exhaustion, prints or aborts; row selection errors are `InvalidFormat` or
// `UnsupportedEncoding` values.
#pragma once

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
#include "core/vector/query_encoding.h"

namespace tessarin {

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

    explicit EncodedVectorStore(Variant value) : value_(std::move(value)) {}

    VectorEncoding encoding() const noexcept;
    const Variant& variant() const noexcept { return value_; }
    /// The rows themselves, for the vectors file's reader, which fills the rows of a
    /// store made with room for them in place.
    Variant& mutable_variant() noexcept { return value_; }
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
    /// Rows `first .. first + count` of `source`, a store of the same encoding,
    /// copied over rows `row ..` of this one (which exist); false, with nothing
    /// copied, when the encodings differ or `source` has fewer rows.
    bool copy_rows(std::size_t row, const EncodedVectorStore& source, std::size_t first, std::size_t count,
                   std::size_t dimension) noexcept;
    /// Keeps the first `rows` rows only.
    void truncate_rows(std::size_t rows, std::size_t dimension) noexcept;
    /// Row `row` as f32 values into `out` (`dimension` of them): f32 rows as stored,
    /// 16-bit rows widened exactly, int8 rows as each code times the row's scale.
    /// False, writing nothing, when the store has no such row.
    bool decode_row(std::size_t row, std::size_t dimension, std::span<float> out) const noexcept;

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

    /// The exact length of the store's vectors payload, `encode_vectors` in
    /// core/format/vector_file.h (saturating): the bytes its rows occupy, which the
    /// index's size estimate counts too.
    std::uint64_t estimated_payload_bytes() const noexcept;

private:
    Variant value_;
};

}  // namespace tessarin
