// The one order of every ranked list the engine returns (higher score by the IEEE
// total order, then the smaller chunk id), so that equal inputs rank identically
// in every search, and the bounded collector of the best k.
#pragma once

#include <cstdint>  // std::uint64_t

#include "core/text.h"

namespace tessarin {

/// Higher score first by the IEEE total order, then the smaller chunk id.
inline bool compare_scores(float score_a, std::uint64_t id_a, float score_b, std::uint64_t id_b) noexcept {
    const auto ka = f32_total_order_key(score_a), kb = f32_total_order_key(score_b);
    if (ka != kb) return ka > kb;
    return id_a < id_b;
}

}  // namespace tessarin
