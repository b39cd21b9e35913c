// The int8 codes of a row or query: every element times the inverse of the scale,
// rounded half away from zero, clamped to [-128, 127], NaN to 0. Several elements
// at a time where the baseline instruction set allows it, each code exactly the
// one the scalar rule gives.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::int8_t

namespace tessarin {

/// codes[i] = the code of values[i] * inv, for i below n.
void quantize_i8(const float* values, std::size_t n, float inv, std::int8_t* codes) noexcept;

}  // namespace tessarin
