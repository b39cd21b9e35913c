// Arithmetic every ranking and size estimate shares: the f32 total order that
// rankings compare scores by, and counters that saturate instead of wrapping.
#pragma once

#include <bit>      // std::bit_cast
#include <cstdint>  // std::int32_t, std::uint64_t
#include <limits>   // std::numeric_limits

namespace tessarin {

/// A float's position in the IEEE-754 total order, as a signed integer
/// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline std::int32_t f32_total_order_key(float x) noexcept {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

}  // namespace tessarin
