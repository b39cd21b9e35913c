#include "core/kernels/quantize_i8.h"

#if defined(__SSE2__)
#include "core/kernels/intrinsics.h"
#endif

namespace tessarin {
namespace {

// Round half away from zero, clamp, NaN to 0. Written without branches (selects
// the compiler turns into vector blends), so that a row is quantised several
// elements at a time; the results are those of the plain rule for every input.
// Without a rounding instruction in the baseline ISA, std::round is a library call
// per element; this is the same rounding for the range that is not clamped anyway.
inline std::int8_t quantize(float value, float inv) noexcept {
    float product = value * inv;
    product = product == product ? product : 0.0f;         // NaN gives 0
    product = product >= 126.5f ? 127.0f : product;        // rounds to 127 or more
    product = product <= -127.5f ? -128.0f : product;      // rounds to -128 or less
    const int truncated = static_cast<int>(product);
    const float fraction = product - static_cast<float>(truncated);  // exact
    return static_cast<std::int8_t>(truncated + static_cast<int>(fraction >= 0.5f) -
                                    static_cast<int>(fraction <= -0.5f));
}

}  // namespace

void quantize_i8(const float* values, std::size_t n, float inv, std::int8_t* codes) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen codes at a time, each step the scalar rule's own single-precision
    // operation, so every code is the one `quantize` gives: GCC leaves that loop
    // scalar (the float-to-int8 narrowing defeats it), and it was a fifth of ingest.
    const __m128 inv4 = _mm_set1_ps(inv);
    const __m128 high = _mm_set1_ps(126.5f), top = _mm_set1_ps(127.0f);
    const __m128 low = _mm_set1_ps(-127.5f), bottom = _mm_set1_ps(-128.0f);
    const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f);
    auto four = [&](const float* at) {
        __m128 product = _mm_mul_ps(_mm_loadu_ps(at), inv4);
        product = _mm_and_ps(product, _mm_cmpord_ps(product, product));
        const __m128 above = _mm_cmpge_ps(product, high);
        product = _mm_or_ps(_mm_and_ps(above, top), _mm_andnot_ps(above, product));
        const __m128 below = _mm_cmple_ps(product, low);
        product = _mm_or_ps(_mm_and_ps(below, bottom), _mm_andnot_ps(below, product));
        const __m128i truncated = _mm_cvttps_epi32(product);
        const __m128 fraction = _mm_sub_ps(product, _mm_cvtepi32_ps(truncated));
        // A true comparison is all ones, -1 as an integer.
        const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, half));
        const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, minus_half));
        return _mm_add_epi32(_mm_sub_epi32(truncated, up), down);
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i first = _mm_packs_epi32(four(values + i), four(values + i + 4));
        const __m128i second = _mm_packs_epi32(four(values + i + 8), four(values + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(first, second));
    }
#endif
    for (; i < n; ++i) codes[i] = quantize(values[i], inv);
}

}  // namespace tessarin
