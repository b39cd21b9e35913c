// The int8 codes: sixteen at a time where the baseline allows it, one at a time in
// the tail, and both must give every element the same code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/kernels/quantize_i8.h"

namespace tessarin {
namespace {

TEST(QuantizeI8, WholeRowsGiveEachElementItsOwnCode) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Halves, values beside them, both clamps and what lies just inside them, NaN,
    // the infinities and both zeros.
    std::vector<float> values = {0.5f,    -0.5f,    1.5f,   -1.5f,   2.5f, -2.5f, 126.5f, -127.5f,
                                 126.49f, -127.49f, 300.0f, -300.0f, nan,  inf,   -inf,   0.0f,
                                 -0.0f,   0.49999997f, -0.49999997f, 127.0f, -128.0f, 63.5f, -63.5f};
    for (float k = -130.0f; k <= 130.0f; k += 0.25f) values.push_back(k);
    for (float inv : {1.0f, 0.5f, 3.0f, 0.0f}) {
        std::vector<std::int8_t> whole(values.size());
        quantize_i8(values.data(), values.size(), inv, whole.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::int8_t alone = 0;
            quantize_i8(&values[i], 1, inv, &alone);
            ASSERT_EQ(whole[i], alone) << values[i] << " * " << inv;
            // The rule itself: round half away from zero, clamped, NaN to 0.
            const float product = values[i] * inv;
            const float expected =
                std::isnan(product) ? 0.0f : std::fmax(-128.0f, std::fmin(127.0f, std::round(product)));
            ASSERT_EQ(static_cast<float>(alone), expected) << values[i] << " * " << inv;
        }
    }
}

}  // namespace
}  // namespace tessarin
