// Sums of squares for scaling vectors to unit length: four vectors side by side,
// one a lane, each sum still taken in its own element order in f32 from -0.0, so
// each equals the sum of that vector alone. One sum is a chain of dependent
// additions bound by their latency; four chains in the lanes of one register cost
// about what one does alone.
#pragma once

#include <array>    // std::array
#include <cstddef>  // std::size_t

namespace tessarin {

/// sums[k] = the sum of vectors[k][i] * vectors[k][i] for i below n, in order.
void sum_squares_four(const std::array<const float*, 4>& vectors, std::size_t n, std::array<float, 4>& sums) noexcept;

}  // namespace tessarin
