// What the store and query encoding share, private to vector/: the one int8
// quantisation (a query is quantised exactly as a row, which is what lets it be
// compared with one) and the error of the encoding that has neither.
#pragma once

#include <cstdint>  // std::int8_t
#include <span>     // std::span

#include "core/base/error.h"

namespace tessarin {

/// Writes the int8 codes of v (v.size() of them) and returns its scale: the largest
/// magnitude, NaN never counting, over 127; with none above 0, scale and codes are 0.
float quantize_into(std::span<const float> v, std::int8_t* codes) noexcept;

inline TessarinError binary_quantized_unsupported() {
    return errors::UnsupportedEncoding{"BinaryQuantized"};
}

}  // namespace tessarin
