/*
 * Fills sums with each vector's sum of squares: under SSE2, four elements of every vector are
 * transposed so that each lane adds up one vector; the lanes are then stored to sums, and a scalar
 * loop adds the last n % 4 elements.
 */
#include "core/kernels/sum_squares.h"

#if defined(__SSE2__)
#include "core/kernels/intrinsics.h"
#endif

namespace tessarin {

void sum_squares_four(const std::array<const float*, 4>& vectors, std::size_t n, std::array<float, 4>& sums) noexcept {
#if defined(__SSE2__)
    // Adding to -0.0 changes no value, so an n of 0 leaves -0.0 in each sum, as the scalar path
    // does.
    __m128 sum = _mm_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 a = _mm_loadu_ps(vectors[0] + i), b = _mm_loadu_ps(vectors[1] + i);
        __m128 c = _mm_loadu_ps(vectors[2] + i), d = _mm_loadu_ps(vectors[3] + i);
        _MM_TRANSPOSE4_PS(a, b, c, d);  // a: element i of each vector, b: i + 1, ...
        sum = _mm_add_ps(sum, _mm_mul_ps(a, a));
        sum = _mm_add_ps(sum, _mm_mul_ps(b, b));
        sum = _mm_add_ps(sum, _mm_mul_ps(c, c));
        sum = _mm_add_ps(sum, _mm_mul_ps(d, d));
    }
    _mm_storeu_ps(sums.data(), sum);
    for (; i < n; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            const float square = vectors[k][i] * vectors[k][i];
            sums[k] = sums[k] + square;
        }
    }
#else
    for (std::size_t k = 0; k < 4; ++k) {
        sums[k] = -0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float square = vectors[k][i] * vectors[k][i];
            sums[k] = sums[k] + square;
        }
    }
#endif
}

}  // namespace tessarin
