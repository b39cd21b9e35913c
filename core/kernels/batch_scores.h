// The two steps of a batch scan between the block dot products and the collectors:
// int8 dot products scaled into scores, and a row's scores screened against the
// collectors' entry keys. Every variant gives bit for bit what the portable one
// gives (the same f32 products, rounded one at a time, in the same order; integer
// compares), so a batch still scores like one query at a time. The variant is
// chosen once per process by the processor's capabilities; scans fetch it once
// and call it for a whole block of rows.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int32_t, std::uint64_t
#include <span>         // std::span
#include <string_view>  // std::string_view

namespace tessarin {

/// The score of an int8 row: its integer dot product with the query, times the
/// query's scale, then times the row's scale, each product rounded to f32 on its own.
inline float i8_score(float row_scale, float dot, float query_scale) noexcept {
    const float scaled = dot * query_scale;
    return row_scale * scaled;
}

/// @brief One implementation of both steps.
struct BatchScoreKernel {
    /// out[i * queries + q] = i8_score(row scale of row i, dots[i * queries + q],
    /// query_scales[q]) for i below count, where row i is rows[i], or first_row + i
    /// when rows is null.
    using I8Scores = void (*)(const std::int32_t* dots, const float* query_scales, std::size_t queries,
                              const float* row_scales, const std::size_t* rows, std::size_t first_row,
                              std::size_t count, float* out) noexcept;
    /// Bit q set when score q could enter its query's collector: its total-order key
    /// (`f32_total_order_key`) at least entry key q. At most 64 queries.
    using ScreenRow = std::uint64_t (*)(const float* scores, const std::int32_t* entry_keys,
                                        std::size_t queries) noexcept;

    std::string_view name;
    I8Scores i8_scores;
    ScreenRow screen_row;
};

/// The fastest variant this processor runs; chosen on first use, then fixed.
const BatchScoreKernel& batch_score_kernel() noexcept;

/// Every variant this processor can run, fastest first (tests).
std::span<const BatchScoreKernel> batch_score_kernels() noexcept;

}  // namespace tessarin
