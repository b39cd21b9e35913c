// The row scorers behind `EncodedVectorStore`'s scoring, private to vector/: one per
// encoding, everything (kernel, query, rows) resolved before the first row, so a
// run of rows pays no dispatch per row. The per-row pieces are inline here because
// `score_at` and the batch path call them row by row; whole runs go through
// `score_checked`, which scores each run exactly as `score_at` scores its rows.
#pragma once

#include <algorithm>  // std::min, std::copy_n
#include <cmath>      // std::isfinite
#include <cstddef>    // std::size_t
#include <cstdint>    // std::int8_t, std::uint16_t
#include <optional>   // std::optional
#include <span>       // std::span
#include <variant>    // std::visit
#include <vector>     // std::vector

#include <simsimd/simsimd.h>

#include "core/base/overloaded.h"
#include "core/base/row_vector.h"
#include "core/kernels/batch_scores.h"
#include "core/kernels/dot_i8.h"
#include "core/kernels/float_dots.h"
#include "core/vector/encoded_vector_store.h"

namespace tessarin {

// SimSIMD's entry points are declared non-null; an empty row or query (dimension 0)
// is passed as this instead of a null data pointer.
template <typename T>
const T* non_null(const T* p) noexcept {
    static const T zero{};
    return p ? p : &zero;
}

// ---- Arithmetic ------------------------------------------------------------------

// Products and sums are separate statements so no compiler fuses them into an FMA:
// the documented score is the f32 product rounded, then the f32 sum rounded.
inline float plain_dot_f32(const float* q, const float* r, std::size_t n) noexcept {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float product = q[i] * r[i];
        sum = sum + product;
    }
    return sum;
}

inline float plain_dot_i8(const std::int8_t* q, const std::int8_t* r, std::size_t n) noexcept {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float product = static_cast<float>(q[i]) * static_cast<float>(r[i]);
        sum = sum + product;
    }
    return sum;
}

// ---- Row scorers: one per encoding, everything resolved before the first row ----

struct F32Scorer {
    const float* query;
    std::size_t query_len;
    const float* rows;
    std::size_t dimension;
    FloatDots::F32 dot;

    const void* row_data(std::size_t row) const noexcept { return rows + row * dimension; }
    std::size_t row_bytes() const noexcept { return dimension * sizeof(float); }

    float operator()(std::size_t row) const noexcept {
        const float* r = rows + row * dimension;
        if (query_len == dimension) {
            simsimd_distance_t result = 0;
            dot(non_null(query), non_null(r), dimension, &result);
            const float score = static_cast<float>(result);
            if (std::isfinite(score)) return score;
        }
        return plain_dot_f32(query, r, std::min(dimension, query_len));
    }
};

template <typename Element, typename Kernel>
struct HalfScorer {
    const Element* query;
    std::size_t query_len;
    const Element* rows;
    std::size_t dimension;
    Kernel dot;

    const void* row_data(std::size_t row) const noexcept { return rows + row * dimension; }
    std::size_t row_bytes() const noexcept { return dimension * sizeof(Element); }

    float operator()(std::size_t row) const noexcept {
        if (query_len != dimension) return 0.0f;
        simsimd_distance_t result = 0;
        dot(non_null(query), non_null(rows + row * dimension), dimension, &result);
        const float score = static_cast<float>(result);
        return std::isfinite(score) ? score : 0.0f;
    }
};
using F16Scorer = HalfScorer<simsimd_f16_t, FloatDots::F16>;
using BF16Scorer = HalfScorer<simsimd_bf16_t, FloatDots::BF16>;

// The per-row path of the int8 arithmetic; whole runs go through `score_i8_rows`.
struct I8Scorer {
    const EncodedQuery::I8ScalarQuantized& query;
    const EncodedVectorStore::I8ScalarQuantized& store;
    std::size_t dimension;

    const void* row_data(std::size_t row) const noexcept { return store.codes.data() + row * dimension; }
    std::size_t row_bytes() const noexcept { return dimension; }

    float operator()(std::size_t row) const noexcept {
        const std::int8_t* r = store.codes.data() + row * dimension;
        float dot;
        if (query.codes.size() == dimension) {
            dot = static_cast<float>(tessarin_dot_i8_aarch64_dotprod(query.codes.data(), r, dimension));
        } else {
            dot = plain_dot_i8(query.codes.data(), r, std::min(dimension, query.codes.size()));
        }
        return i8_score(store.scales[row], dot, query.scale);
    }
};

inline const simsimd_f16_t* as_simsimd_f16(const std::uint16_t* p) noexcept {
    return reinterpret_cast<const simsimd_f16_t*>(p);
}
inline const simsimd_bf16_t* as_simsimd_bf16(const std::uint16_t* p) noexcept {
    return reinterpret_cast<const simsimd_bf16_t*>(p);
}

// Rows of a run: either consecutive from `first` or listed.
struct RowList {
    const std::size_t* rows;  // null: consecutive
    std::size_t first;
    std::size_t operator[](std::size_t i) const noexcept { return rows ? rows[i] : first + i; }
};

// The end of row `row` (its last element + 1) if computing it does not overflow.
inline std::optional<std::size_t> row_end(std::size_t row, std::size_t dimension) noexcept {
    std::size_t start = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(row, dimension, &start) || __builtin_add_overflow(start, dimension, &end)) {
        return std::nullopt;
    }
    return end;
}

inline bool row_available(const EncodedVectorStore::Variant& store, std::size_t row,
                          std::size_t dimension) noexcept {
    const auto end = row_end(row, dimension);
    if (!end) return false;
    return std::visit(Overloaded{
                          [&](const EncodedVectorStore::F32& s) { return *end <= s.values.size(); },
                          [&](const EncodedVectorStore::F16& s) { return *end <= s.bits.size(); },
                          [&](const EncodedVectorStore::BF16& s) { return *end <= s.bits.size(); },
                          [&](const EncodedVectorStore::I8ScalarQuantized& s) {
                              return *end <= s.codes.size() && row < s.scales.size();
                          },
                      },
                      store);
}

// Runs the scorer of the store's encoding over the rows; false when the query is of
// another encoding. Rows have been checked.
bool score_checked(const EncodedVectorStore::Variant& store, const EncodedQuery::Variant& query,
                   std::size_t dimension, RowList rows, std::span<float> out) noexcept;

// Every query in turn over the run, each through the single-query path, then
// transposed into row-major order.
bool score_batch_by_query(const EncodedVectorStore::Variant& store, const EncodedQueryBatch& batch,
                          std::size_t dimension, RowList rows, std::size_t count, std::span<float> out);

// Working memory of the block kernels, per thread and reused: a scan calls them
// for every block of rows, and buffers of this size would otherwise come from and
// go back to the system each time.
template <typename T>
T* block_buffer(std::size_t count) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

// The rows of the run, consecutive in memory: in place when they already are,
// else gathered.
template <typename T>
const T* contiguous_rows(const RowVector<T>& elements, std::size_t dimension, RowList rows, std::size_t count) {
    if (rows.rows == nullptr) return elements.data() + rows.first * dimension;
    T* gathered = block_buffer<T>(count * dimension);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(elements.data() + rows[i] * dimension, dimension, gathered + i * dimension);
    }
    return gathered;
}

}  // namespace tessarin
