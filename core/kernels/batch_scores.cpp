/*
 * Implements the two batch-scan steps twice: a portable scalar loop, and, on x86-64 processors
 * with AVX-512F and BMI2, a version that handles sixteen queries per instruction and uses masked
 * loads for a last partial group. detect_kernels lists the AVX-512 variant ahead of the portable
 * one, which it lists on every processor, and both public accessors read that detected table. Both
 * variants use the same row-major layout, with one row's scores for all queries stored side by
 * side.
 */
#include "core/kernels/batch_scores.h"
#include "core/kernels/dispatch.h"

#include <array>  // std::array
#include <bit>    // std::bit_cast

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#define TESSARIN_BATCH_SCORES_X86 1
#endif

namespace tessarin {
namespace {

// Fetches the row's scale once per row, then scales each query's integer dot through i8_score, so
// this loop is the reference that the vector variant must match.
void i8_scores_plain(const std::int32_t* dots, const float* query_scales, std::size_t queries,
                     const float* row_scales, const std::size_t* rows, std::size_t first_row, std::size_t count,
                     float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const float row_scale = row_scales[rows ? rows[i] : first_row + i];
        for (std::size_t q = 0; q < queries; ++q) {
            out[i * queries + q] = i8_score(row_scale, static_cast<float>(dots[i * queries + q]), query_scales[q]);
        }
    }
}

// The key of core/base/numeric.h's `f32_total_order_key`, which the kernels cannot include.
inline std::int32_t total_order_key(float x) noexcept {
    // Positive patterns already order like their floats when read as signed integers, but negative
    // ones order backwards, so all but the sign bit are flipped. For example, -0.0f (0x80000000)
    // becomes -1, just below +0.0f at 0, and -2.0f now keys below -1.0f.
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

std::uint64_t screen_row_plain(const float* scores, const std::int32_t* entry_keys, std::size_t queries) noexcept {
    std::uint64_t passing = 0;
    for (std::size_t q = 0; q < queries; ++q) {
        // The compare gives 0 or 1, shifted to bit q; callers keep queries at 64 or fewer, so the
        // shift stays inside the mask.
        passing |= static_cast<std::uint64_t>(total_order_key(scores[q]) >= entry_keys[q]) << q;
    }
    return passing;
}

#if TESSARIN_BATCH_SCORES_X86

#define TESSARIN_AVX512 __attribute__((target("avx512f,bmi2")))

TESSARIN_AVX512 void i8_scores_avx512(const std::int32_t* dots, const float* query_scales, std::size_t queries,
                                      const float* row_scales, const std::size_t* rows, std::size_t first_row,
                                      std::size_t count, float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const __m512 row_scale = _mm512_set1_ps(row_scales[rows ? rows[i] : first_row + i]);
        for (std::size_t q = 0; q < queries; q += 16) {
            // Keeps the low min(queries - q, 16) bits: with 20 queries the second pass (q = 16)
            // gets mask 0xF, so the loads and the store touch only the four real entries.
            const auto mask = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, static_cast<unsigned>(queries - q)));
            // int32 to f32 rounds to nearest like the scalar conversion; then the
            // query scale, then the row scale, each product rounded on its own.
            const __m512 dot = _mm512_cvtepi32_ps(_mm512_maskz_loadu_epi32(mask, dots + i * queries + q));
            const __m512 scaled = _mm512_mul_ps(dot, _mm512_maskz_loadu_ps(mask, query_scales + q));
            _mm512_mask_storeu_ps(out + i * queries + q, mask, _mm512_mul_ps(row_scale, scaled));
        }
    }
}

TESSARIN_AVX512 std::uint64_t screen_row_avx512(const float* scores, const std::int32_t* entry_keys,
                                                std::size_t queries) noexcept {
    // Spreading each lane's sign across it and keeping these bits flips all but the sign bit only
    // in negative lanes, as total_order_key does.
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    std::uint64_t passing = 0;
    for (std::size_t q = 0; q < queries; q += 16) {
        const auto mask = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, static_cast<unsigned>(queries - q)));
        const __m512i bits = _mm512_maskz_loadu_epi32(mask, scores + q);
        // The total-order key: negative patterns with all but the sign flipped.
        const __m512i keys = _mm512_xor_si512(bits, _mm512_and_si512(_mm512_srai_epi32(bits, 31), magnitude));
        const __m512i entry = _mm512_maskz_loadu_epi32(mask, entry_keys + q);
        passing |= static_cast<std::uint64_t>(_mm512_mask_cmpge_epi32_mask(mask, keys, entry)) << q;
    }
    return passing;
}

#endif  // TESSARIN_BATCH_SCORES_X86

using KernelTable = KernelVariants<BatchScoreKernel, 2>;

KernelTable detect_kernels() noexcept {
    KernelTable table;
#if TESSARIN_BATCH_SCORES_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("bmi2")) {
        table.add({"avx512", &i8_scores_avx512, &screen_row_avx512});
    }
#endif
    table.add({"portable", &i8_scores_plain, &screen_row_plain});
    return table;
}

}  // namespace

const BatchScoreKernel& batch_score_kernel() noexcept {
    return detected_variants<KernelTable, detect_kernels>().best();
}

std::span<const BatchScoreKernel> batch_score_kernels() noexcept {
    return detected_variants<KernelTable, detect_kernels>().all();
}

}  // namespace tessarin
