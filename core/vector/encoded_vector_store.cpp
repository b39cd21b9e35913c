/*
 * Keeps one index's embeddings in one of four encodings as flat row-major arrays inside a variant,
 * and each operation dispatches on that variant with std::visit. Rows arrive either through push,
 * which encodes and appends one at once, or through add_rows followed by encode_row, which sizes
 * the arrays first and fills each row in place. The dimension is never stored, so callers pass it
 * and row counts are derived from array lengths. Scoring checks the query encoding and the last or
 * largest row once, then hands whole runs to the row scorers and block kernels; select_rows,
 * copy_rows and truncate_rows reshape the store.
 */
#include "core/vector/encoded_vector_store.h"
#include "core/base/overloaded.h"

#include <algorithm>    // std::min, std::max, std::max_element
#include <cmath>        // std::isfinite
#include <cstring>      // std::memcpy
#include <string>       // std::to_string
#include <type_traits>  // std::remove_cvref_t
#include <utility>      // std::move

#include "core/base/numeric.h"
#include "core/kernels/batch_scores.h"
#include "core/kernels/dot_float_block.h"
#include "core/kernels/dot_i8.h"
#include "core/vector/row_encoding.h"
#include "core/vector/row_scorers.h"

namespace tessarin {

namespace {

// Whole rows of `dimension` elements among `elements`; a dimension of 0 has rows
// without elements, as many as asked for.
std::size_t rows_in(std::size_t elements, std::size_t dimension) noexcept {
    // The largest size_t for dimension 0 lets every row index pass the bounds checks in
    // decode_row; otherwise a trailing partial row does not count, e.g. 10 elements at dimension 4
    // give 2 rows.
    return dimension == 0 ? static_cast<std::size_t>(-1) : elements / dimension;
}

// Appends a copy of row `row` of `from`; nothing here bounds the row, so the caller must have
// checked it lies within `from`.
template <typename T>
void append_row(RowVector<T>& to, const RowVector<T>& from, std::size_t row, std::size_t dimension) {
    const auto first = from.begin() + static_cast<std::ptrdiff_t>(row * dimension);
    to.insert(to.end(), first, first + static_cast<std::ptrdiff_t>(dimension));
}

// Reserves only what a vector can hold; larger requests are hints that cannot be met.
template <typename T>
void reserve_more(RowVector<T>& v, std::size_t more) {
    std::size_t total = 0;
    // A sum that overflows or exceeds max_size returns without reserving, so any failure comes
    // later from the growth itself.
    if (__builtin_add_overflow(v.size(), more, &total) || total > v.max_size()) return;
    // Enough capacity means nothing to do; otherwise, e.g. size 100, capacity 128 and more 50 give
    // total 150, raised to max(150, min(max_size, 256)) = 256.
    if (total <= v.capacity()) return;
    // Grow geometrically: one upsert per document must not copy the whole store
    // every time (that made ingest quadratic).
    const std::size_t capacity = std::max(total, std::min(v.max_size(), v.capacity() * 2));
    // Large arrays grow by remapping their pages (core/base/row_vector.h): nothing is copied.
    v.reserve(capacity);
}

}  // namespace

// Each storable encoding starts with empty arrays; BinaryQuantized, like any value outside the
// enumeration, leaves the switch and returns the unsupported error.
Result<EncodedVectorStore> EncodedVectorStore::create(VectorEncoding encoding) {
    switch (encoding) {
        case VectorEncoding::F32:
            return EncodedVectorStore{F32{}};
        case VectorEncoding::F16:
            return EncodedVectorStore{F16{}};
        case VectorEncoding::BF16:
            return EncodedVectorStore{BF16{}};
        case VectorEncoding::I8ScalarQuantized:
            return EncodedVectorStore{I8ScalarQuantized{}};
        case VectorEncoding::BinaryQuantized:
            break;
    }
    return binary_quantized_unsupported();
}

VectorEncoding EncodedVectorStore::encoding() const noexcept {
    // The variant index becomes the encoding directly, which holds only while Variant lists its
    // alternatives in the order of the matching VectorEncoding values used by create.
    return static_cast<VectorEncoding>(value_.index());
}

std::size_t EncodedVectorStore::element_count() const noexcept {
    // For I8ScalarQuantized this counts codes, not scales, so in every encoding it is rows times
    // dimension.
    return std::visit(Overloaded{
                          [](const F32& s) { return s.values.size(); },
                          [](const F16& s) { return s.bits.size(); },
                          [](const BF16& s) { return s.bits.size(); },
                          [](const I8ScalarQuantized& s) { return s.codes.size(); },
                      },
                      value_);
}

void EncodedVectorStore::push(std::span<const float> embedding) {
    std::visit(Overloaded{
                   [&](F32& s) { s.values.insert(s.values.end(), embedding.begin(), embedding.end()); },
                   [&](F16& s) {
                       for (float x : embedding) s.bits.push_back(encode_f16(x));
                   },
                   [&](BF16& s) {
                       for (float x : embedding) s.bits.push_back(encode_bf16(x));
                   },
                   [&](I8ScalarQuantized& s) {
                       const std::size_t at = s.codes.size();
                       // Reserving the scale slot before the codes grow puts the only scale
                       // allocation that can throw before the store changes; the push_back below
                       // then cannot reallocate.
                       s.scales.reserve(s.scales.size() + 1);  // both grow, or neither
                       s.codes.resize(at + embedding.size());
                       // quantize_into writes the row's codes straight into the space just added
                       // and returns the scale that decode_row later multiplies them by.
                       s.scales.push_back(quantize_into(embedding, s.codes.data() + at));
                   },
               },
               value_);
}

std::size_t EncodedVectorStore::add_rows(std::size_t rows, std::size_t dimension) {
    // Reserving first grows each array geometrically through reserve_more, so repeated add_rows
    // calls do not copy the whole store each time.
    reserve_rows(rows, dimension);
    const std::size_t elements = rows * dimension;
    std::size_t first = 0;
    std::visit(Overloaded{
                   [&](F32& s) {
                       // New rows start after the whole rows already held; e.g. 12 floats at
                       // dimension 4 with rows 2 give first 3 and 20 floats. Dimension 0 reports
                       // row 0.
                       first = dimension == 0 ? 0 : s.values.size() / dimension;
                       s.values.resize(s.values.size() + elements);
                   },
                   [&](F16& s) {
                       first = dimension == 0 ? 0 : s.bits.size() / dimension;
                       s.bits.resize(s.bits.size() + elements);
                   },
                   [&](BF16& s) {
                       first = dimension == 0 ? 0 : s.bits.size() / dimension;
                       s.bits.resize(s.bits.size() + elements);
                   },
                   [&](I8ScalarQuantized& s) {
                       // Scales count rows directly, which stays correct even at dimension 0.
                       first = s.scales.size();
                       s.codes.resize(s.codes.size() + elements);
                       s.scales.resize(s.scales.size() + rows);
                   },
               },
               value_);
    return first;
}

// No bounds check: the row must already exist at this dimension, e.g. from add_rows, and the
// embedding must have that dimension.
void EncodedVectorStore::encode_row(std::size_t row, std::span<const float> embedding) noexcept {
    const std::size_t dimension = embedding.size();
    std::visit(Overloaded{
                   [&](F32& s) {
                       // memcpy with a null pointer is undefined even for zero bytes, and an empty
                       // array may have no data pointer.
                       if (dimension != 0) std::memcpy(s.values.data() + row * dimension, embedding.data(), dimension * sizeof(float));
                   },
                   [&](F16& s) {
                       std::uint16_t* out = s.bits.data() + row * dimension;
                       for (std::size_t i = 0; i < dimension; ++i) out[i] = encode_f16(embedding[i]);
                   },
                   [&](BF16& s) {
                       std::uint16_t* out = s.bits.data() + row * dimension;
                       for (std::size_t i = 0; i < dimension; ++i) out[i] = encode_bf16(embedding[i]);
                   },
                   [&](I8ScalarQuantized& s) {
                       // The scale goes into the slot add_rows made, pairing it with this row's
                       // codes.
                       s.scales[row] = quantize_into(embedding, s.codes.data() + row * dimension);
                   },
               },
               value_);
}

bool EncodedVectorStore::copy_rows(std::size_t row, const EncodedVectorStore& source, std::size_t first,
                                   std::size_t count, std::size_t dimension) noexcept {
    // A mismatch fails here, before the std::get calls below, which assume the same alternative.
    if (source.value_.index() != value_.index()) return false;
    // Width is elements per row: dimension for element arrays, 1 for scales. Only the source is
    // measured; the destination rows must already exist.
    auto copy = [&](auto& to, const auto& from, std::size_t width) {
        if (from.size() < (first + count) * width) return false;
        std::copy_n(from.data() + first * width, count * width, to.data() + row * width);
        return true;
    };
    return std::visit(Overloaded{
                          [&](F32& s) { return copy(s.values, std::get<F32>(source.value_).values, dimension); },
                          [&](F16& s) { return copy(s.bits, std::get<F16>(source.value_).bits, dimension); },
                          [&](BF16& s) { return copy(s.bits, std::get<BF16>(source.value_).bits, dimension); },
                          [&](I8ScalarQuantized& s) {
                              const auto& from = std::get<I8ScalarQuantized>(source.value_);
                              // Scales are measured up front so a short scale array fails before
                              // any codes are copied, keeping nothing copied on false.
                              if (from.scales.size() < first + count) return false;
                              return copy(s.codes, from.codes, dimension) && copy(s.scales, from.scales, 1);
                          },
                      },
                      value_);
}

bool EncodedVectorStore::decode_row(std::size_t row, std::size_t dimension, std::span<float> out) const noexcept {
    // The buffer must be exactly one row long, so a size mismatch writes nothing.
    if (out.size() != dimension) return false;
    return std::visit(Overloaded{
                          [&](const F32& s) {
                              if (row >= rows_in(s.values.size(), dimension)) return false;
                              std::copy_n(s.values.data() + row * dimension, dimension, out.data());
                              return true;
                          },
                          [&](const F16& s) {
                              if (row >= rows_in(s.bits.size(), dimension)) return false;
                              const std::uint16_t* bits = s.bits.data() + row * dimension;
                              for (std::size_t i = 0; i < dimension; ++i) out[i] = decode_f16(bits[i]);
                              return true;
                          },
                          [&](const BF16& s) {
                              if (row >= rows_in(s.bits.size(), dimension)) return false;
                              const std::uint16_t* bits = s.bits.data() + row * dimension;
                              for (std::size_t i = 0; i < dimension; ++i) out[i] = decode_bf16(bits[i]);
                              return true;
                          },
                          [&](const I8ScalarQuantized& s) {
                              // Codes and scales are bounded separately, so both must cover the
                              // row.
                              if (row >= s.scales.size() || row >= rows_in(s.codes.size(), dimension)) return false;
                              const std::int8_t* codes = s.codes.data() + row * dimension;
                              const float scale = s.scales[row];
                              // E.g. code -64 with scale 0.5 decodes to -32.0.
                              for (std::size_t i = 0; i < dimension; ++i) out[i] = static_cast<float>(codes[i]) * scale;
                              return true;
                          },
                      },
                      value_);
}

void EncodedVectorStore::truncate_rows(std::size_t rows, std::size_t dimension) noexcept {
    // Clamping with min means a larger count never grows the arrays; I8 trims scales by rows, not
    // elements.
    const std::size_t elements = rows * dimension;
    std::visit(Overloaded{
                   [&](F32& s) { s.values.resize(std::min(s.values.size(), elements)); },
                   [&](F16& s) { s.bits.resize(std::min(s.bits.size(), elements)); },
                   [&](BF16& s) { s.bits.resize(std::min(s.bits.size(), elements)); },
                   [&](I8ScalarQuantized& s) {
                       s.codes.resize(std::min(s.codes.size(), elements));
                       s.scales.resize(std::min(s.scales.size(), rows));
                   },
               },
               value_);
}

void EncodedVectorStore::reserve_rows(std::size_t rows, std::size_t dimension) {
    std::size_t elements = 0;
    // An overflowing product skips the element reservations, but the I8 scale array still
    // reserves, since it needs only `rows`.
    const bool overflow = __builtin_mul_overflow(rows, dimension, &elements);
    std::visit(Overloaded{
                   [&](F32& s) {
                       if (!overflow) reserve_more(s.values, elements);
                   },
                   [&](F16& s) {
                       if (!overflow) reserve_more(s.bits, elements);
                   },
                   [&](BF16& s) {
                       if (!overflow) reserve_more(s.bits, elements);
                   },
                   [&](I8ScalarQuantized& s) {
                       if (!overflow) reserve_more(s.codes, elements);
                       reserve_more(s.scales, rows);
                   },
               },
               value_);
}

std::optional<float> EncodedVectorStore::score_at(const EncodedQuery& query, std::size_t row,
                                                  std::size_t dimension) const noexcept {
    // A query of another encoding or an unavailable row yields nothing before any offset is
    // computed.
    if (query.encoding() != encoding() || !row_available(value_, row, dimension)) return std::nullopt;
    float score = 0.0f;
    // The dot kernels chosen for this processor, used by the three float encodings; int8 scoring
    // does not take them.
    const FloatDots& dots = float_dots();
    // std::visit over two variants needs every pairing handled; the catch-all covers mismatched
    // pairs, which the encoding check above already turns away.
    std::visit(Overloaded{
                   [&](const F32& s, const EncodedQuery::F32& q) {
                       score = F32Scorer{q.values.data(), q.values.size(), s.values.data(), dimension,
                                         dots.f32}(row);
                   },
                   [&](const F16& s, const EncodedQuery::F16& q) {
                       score = F16Scorer{as_simsimd_f16(q.bits.data()), q.bits.size(),
                                         as_simsimd_f16(s.bits.data()), dimension, dots.f16}(row);
                   },
                   [&](const BF16& s, const EncodedQuery::BF16& q) {
                       score = BF16Scorer{as_simsimd_bf16(q.bits.data()), q.bits.size(),
                                          as_simsimd_bf16(s.bits.data()), dimension, dots.bf16}(row);
                   },
                   [&](const I8ScalarQuantized& s, const EncodedQuery::I8ScalarQuantized& q) {
                       score = I8Scorer{q, s, dimension}(row);
                   },
                   [](const auto&, const auto&) {},
               },
               value_, query.variant());
    return score;
}

bool EncodedVectorStore::score_rows(const EncodedQuery& query, std::size_t first_row, std::size_t dimension,
                                    std::span<float> out) const noexcept {
    if (query.encoding() != encoding()) return false;
    // An empty output succeeds without writing, and returning here keeps out.size() - 1 below from
    // wrapping.
    if (out.empty()) return true;
    // Rows are consecutive, so the last one being available covers them all.
    std::size_t last = 0;
    // E.g. first_row 10 with 5 outputs checks row 14; a sum that overflows fails instead of
    // wrapping to a small row.
    if (__builtin_add_overflow(first_row, out.size() - 1, &last) || !row_available(value_, last, dimension)) {
        return false;
    }
    // A null row list means consecutive rows starting at first_row.
    return score_checked(value_, query.variant(), dimension, RowList{nullptr, first_row}, out);
}

bool EncodedVectorStore::score_rows(const EncodedQuery& query, std::span<const std::size_t> rows,
                                    std::size_t dimension, std::span<float> out) const noexcept {
    if (query.encoding() != encoding() || rows.size() != out.size()) return false;
    if (rows.empty()) return true;
    // Availability is monotone in the row, so checking the largest checks all.
    if (!row_available(value_, *std::max_element(rows.begin(), rows.end()), dimension)) return false;
    return score_checked(value_, query.variant(), dimension, RowList{rows.data(), 0}, out);
}

bool EncodedVectorStore::score_block(const EncodedQueryBatch& batch, RowListView rows, std::size_t count,
                                     std::size_t dimension, std::span<float> out) const {
    const RowList list{rows.rows, rows.first};
    // Batches that are not blocked score query by query; blocked ones go to kernels that take all
    // queries at once.
    if (!batch.blocked_) return score_batch_by_query(value_, batch, dimension, list, count, out);
    const std::size_t queries = batch.size();
    const FloatBlockKernels& floats = float_block_kernels();
    return std::visit(
        Overloaded{
            [&](const F32& s) {
                const float* block = contiguous_rows(s.values, dimension, list, count);
                // The kernel writes out[i * queries + q], one run of all queries per row, the
                // layout score_batch promises.
                floats.f32(batch.f32_values_.data(), queries, block, count, dimension, out.data());
                // What the single-query path does with a sum that left the finite range.
                for (std::size_t i = 0; i < count; ++i) {
                    for (std::size_t q = 0; q < queries; ++q) {
                        float& score = out[i * queries + q];
                        if (!std::isfinite(score)) {
                            score = plain_dot_f32(batch.f32_values_.data() + q * dimension, block + i * dimension,
                                                  dimension);
                        }
                    }
                }
                return true;
            },
            [&](const F16& s) {
                const std::uint16_t* block = contiguous_rows(s.bits, dimension, list, count);
                floats.f16(batch.half_values_.data(), queries, block, count, dimension, out.data());
                // For the 16-bit encodings a non-finite score becomes 0.0, across the whole
                // output.
                for (float& score : out) score = std::isfinite(score) ? score : 0.0f;
                return true;
            },
            [&](const BF16& s) {
                const std::uint16_t* block = contiguous_rows(s.bits, dimension, list, count);
                floats.bf16(batch.half_values_.data(), queries, block, count, dimension, out.data());
                for (float& score : out) score = std::isfinite(score) ? score : 0.0f;
                return true;
            },
            [&](const I8ScalarQuantized& s) {
                const DotI8BlockKernel& kernel = dot_i8_block_kernel();
                const std::int8_t* block = contiguous_rows(s.codes, dimension, list, count);
                // The int8 path first forms int32 dot products for every row and query, plus the
                // kernel's scratch sized for this dimension.
                std::int32_t* dots = block_buffer<std::int32_t>(count * queries);
                std::uint8_t* scratch = block_buffer<std::uint8_t>(kernel.scratch_size(dimension));
                kernel.dots(batch.packed_codes_.data(), queries, block, count, dimension, dots, scratch);
                // i8_scores combines each dot with its query's scale and its row's scale, finding
                // rows through the list or counting from list.first.
                batch_score_kernel().i8_scores(dots, batch.scales_.data(), queries, s.scales.data(), list.rows,
                                               list.first, count, out.data());
                return true;
            },
        },
        value_);
}

bool EncodedVectorStore::score_batch(const EncodedQueryBatch& batch, std::size_t first_row, std::size_t count,
                                     std::size_t dimension, std::span<float> out) const {
    std::size_t cells = 0;
    // E.g. 3 rows against 2 queries need an out of exactly 6; a product that overflows fails.
    if (__builtin_mul_overflow(count, batch.size(), &cells) || out.size() != cells) return false;
    for (std::size_t q = 0; q < batch.size(); ++q) {
        // Every query must match the store's encoding, checked before anything is written.
        if (batch[q].encoding() != encoding()) return false;
    }
    // Nothing to score succeeds, but only after the size and encodings were checked.
    if (count == 0 || batch.size() == 0) return true;
    std::size_t last = 0;
    // As in score_rows, the last row of the run bounds them all.
    if (__builtin_add_overflow(first_row, count - 1, &last) || !row_available(value_, last, dimension)) return false;
    return score_block(batch, RowListView{nullptr, first_row}, count, dimension, out);
}

bool EncodedVectorStore::score_batch(const EncodedQueryBatch& batch, std::span<const std::size_t> rows,
                                     std::size_t dimension, std::span<float> out) const {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(rows.size(), batch.size(), &cells) || out.size() != cells) return false;
    for (std::size_t q = 0; q < batch.size(); ++q) {
        if (batch[q].encoding() != encoding()) return false;
    }
    if (rows.empty() || batch.size() == 0) return true;
    // The largest listed row bounds them all, as in score_rows.
    if (!row_available(value_, *std::max_element(rows.begin(), rows.end()), dimension)) return false;
    return score_block(batch, RowListView{rows.data(), 0}, rows.size(), dimension, out);
}

Result<EncodedVectorStore> EncodedVectorStore::select_rows(std::span<const std::size_t> rows,
                                                           std::size_t dimension) const {
    // Every row is checked before anything is built, so an error returns no partial store.
    for (std::size_t row : rows) {
        if (!row_available(value_, row, dimension)) {
            return errors::InvalidFormat{"vector row " + std::to_string(row) +
                                         " is unavailable for compaction at dimension " +
                                         std::to_string(dimension) +
                                         "; reload the index from its last saved snapshot before "
                                         "retrying compaction"};
        }
    }
    // Every row is in range, so rows.size() * dimension cannot exceed what a
    // vector can address unless rows repeat absurdly; reserve_rows ignores that case.
    EncodedVectorStore selected{
        std::visit([](const auto& s) { return Variant{std::remove_cvref_t<decltype(s)>{}}; }, value_)};
    // The new store holds this store's alternative with empty arrays; reserving once keeps the
    // appends below from reallocating repeatedly.
    selected.reserve_rows(rows.size(), dimension);
    // Rows are appended in list order, so a repeated row is copied each time it appears; only
    // matching pairs occur, since selected was built from this store's alternative.
    std::visit(Overloaded{
                   [&](F32& to, const F32& from) {
                       for (std::size_t row : rows) append_row(to.values, from.values, row, dimension);
                   },
                   [&](F16& to, const F16& from) {
                       for (std::size_t row : rows) append_row(to.bits, from.bits, row, dimension);
                   },
                   [&](BF16& to, const BF16& from) {
                       for (std::size_t row : rows) append_row(to.bits, from.bits, row, dimension);
                   },
                   [&](I8ScalarQuantized& to, const I8ScalarQuantized& from) {
                       for (std::size_t row : rows) {
                           append_row(to.codes, from.codes, row, dimension);
                           // Each row's scale follows its codes, keeping one scale per row.
                           to.scales.push_back(from.scales[row]);
                       }
                   },
                   [](auto&, const auto&) {},
               },
               selected.value_, value_);
    return selected;
}

std::uint64_t EncodedVectorStore::estimated_payload_bytes() const noexcept {
    // Bytes per element are 4 for f32 and 2 for the 16-bit encodings; I8 counts one byte per code
    // plus 4 per scale, e.g. 3 rows at dimension 8 give 24 + 12 = 36. Saturating arithmetic caps
    // the result instead of wrapping.
    return std::visit(Overloaded{
                          [](const F32& s) { return saturating_mul(4, s.values.size()); },
                          [](const F16& s) { return saturating_mul(2, s.bits.size()); },
                          [](const BF16& s) { return saturating_mul(2, s.bits.size()); },
                          [](const I8ScalarQuantized& s) {
                              return saturating_add(s.codes.size(), saturating_mul(4, s.scales.size()));
                          },
                      },
                      value_);
}

}  // namespace tessarin
