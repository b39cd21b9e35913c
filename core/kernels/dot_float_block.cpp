#include "core/kernels/dot_float_block.h"

// Which block forms this file compiles. The package is built for the baseline
// instruction set, so SimSIMD's own target macros are off here; each form is
// compiled for its instructions alone and used only where SimSIMD chose the
// kernel it repeats. A build that leaves SimSIMD's binary16 kernel out (an old
// compiler) leaves this one's out too.
#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define TESSARIN_BLOCK_SKYLAKE 1
#define TESSARIN_BLOCK_GENOA 1
#if !defined(SIMSIMD_TARGET_SAPPHIRE) || SIMSIMD_TARGET_SAPPHIRE
#define TESSARIN_BLOCK_SAPPHIRE 1
#endif
#endif

#include <simsimd/simsimd.h>

#include "core/kernels/float_dots.h"

#include <algorithm>  // std::min
#include <bit>        // std::bit_cast
#include <cmath>      // std::ldexp
#include <cstring>    // std::memcmp
#include <random>     // std::mt19937
#include <vector>     // std::vector

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#define TESSARIN_FLOAT_BLOCK_X86 1
#endif

namespace tessarin {
namespace {

// Rows and queries per register tile: 16 accumulators, each row chunk loaded
// once for 4 queries and each query chunk once for 4 rows.
constexpr std::size_t tile_rows = 4;
constexpr std::size_t tile_queries = 4;

// Tiles over the block: rows outer, so a few rows stay in the nearest cache while
// every query of the group passes over them. `Kernel::tile<R, Q>` scores R rows
// against Q queries.
template <typename Kernel, typename Element>
void block_dots(const Element* query_values, std::size_t queries, const Element* rows, std::size_t count,
                std::size_t n, float* out) noexcept {
    for (std::size_t i = 0; i < count; i += tile_rows) {
        const std::size_t rows_here = std::min(tile_rows, count - i);
        const Element* row[tile_rows];
        for (std::size_t r = 0; r < rows_here; ++r) row[r] = rows + (i + r) * n;
        for (std::size_t j = 0; j < queries; j += tile_queries) {
            const std::size_t queries_here = std::min(tile_queries, queries - j);
            const Element* query[tile_queries];
            for (std::size_t q = 0; q < queries_here; ++q) query[q] = query_values + (j + q) * n;
            float* o = out + i * queries + j;
            if (rows_here == tile_rows && queries_here == tile_queries) {
                Kernel::template tile<tile_rows, tile_queries>(query, row, n, o, queries);
            } else if (rows_here == tile_rows) {
                for (std::size_t q = 0; q < queries_here; ++q) {
                    Kernel::template tile<tile_rows, 1>(query + q, row, n, o + q, queries);
                }
            } else {
                for (std::size_t r = 0; r < rows_here; ++r) {
                    for (std::size_t q = 0; q < queries_here; ++q) {
                        Kernel::template tile<1, 1>(query + q, row + r, n, o + r * queries + q, queries);
                    }
                }
            }
        }
    }
}

#if TESSARIN_FLOAT_BLOCK_X86

#if TESSARIN_BLOCK_SKYLAKE || TESSARIN_BLOCK_GENOA
// SimSIMD's reduction of 16 f32 lanes, in its order: lane j plus lane j + 8, then
// plus the pair four lanes on, then the four sums added pairwise twice.
#define TESSARIN_REDUCE_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512bw,bmi2")))
TESSARIN_REDUCE_TARGET inline float reduce_f32x16(__m512 a) noexcept {
    const __m512 halves = _mm512_add_ps(a, _mm512_shuffle_f32x4(a, a, _MM_SHUFFLE(0, 0, 3, 2)));
    __m128 quarter =
        _mm512_castps512_ps128(_mm512_add_ps(halves, _mm512_shuffle_f32x4(halves, halves, _MM_SHUFFLE(0, 0, 0, 1))));
    quarter = _mm_hadd_ps(quarter, quarter);
    return _mm_cvtss_f32(_mm_hadd_ps(quarter, quarter));
}
#endif

#if TESSARIN_BLOCK_SKYLAKE
// SimSIMD's f32 kernel for AVX-512: one accumulator of 16 lanes, a fused
// multiply-add per 16 elements, the last (partial, or for n = 0 empty) chunk with
// masked loads, then the reduction above.
#define TESSARIN_SKYLAKE __attribute__((target("avx2,avx512f,avx512vl,avx512bw,bmi2")))
struct F32Skylake {
    template <std::size_t R, std::size_t Q>
    TESSARIN_SKYLAKE static void tile(const float* const* query, const float* const* row, std::size_t n, float* out,
                                      std::size_t stride) noexcept {
        __m512 acc[R][Q];
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_setzero_ps();
        }
        std::size_t k = 0;
        for (; k + 16 <= n; k += 16) {
            __m512 qv[Q];
            for (std::size_t q = 0; q < Q; ++q) qv[q] = _mm512_loadu_ps(query[q] + k);
            for (std::size_t r = 0; r < R; ++r) {
                const __m512 rv = _mm512_loadu_ps(row[r] + k);
                for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_fmadd_ps(qv[q], rv, acc[r][q]);
            }
        }
        if (k < n || n == 0) {
            const auto mask = static_cast<__mmask16>(_bzhi_u32(0xFFFFFFFFu, static_cast<unsigned>(n - k)));
            __m512 qv[Q];
            for (std::size_t q = 0; q < Q; ++q) qv[q] = _mm512_maskz_loadu_ps(mask, query[q] + k);
            for (std::size_t r = 0; r < R; ++r) {
                const __m512 rv = _mm512_maskz_loadu_ps(mask, row[r] + k);
                for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_fmadd_ps(qv[q], rv, acc[r][q]);
            }
        }
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) out[r * stride + q] = reduce_f32x16(acc[r][q]);
        }
    }
};
#endif

#if TESSARIN_BLOCK_GENOA
// SimSIMD's bf16 kernel for AVX-512 BF16: pairs of bf16 products added into 16 f32
// lanes by one instruction per 32 elements, the last chunk masked, then the
// reduction above.
#define TESSARIN_GENOA __attribute__((target("avx2,avx512f,avx512vl,bmi2,avx512bw,avx512bf16")))
struct BF16Genoa {
    template <std::size_t R, std::size_t Q>
    TESSARIN_GENOA static void tile(const std::uint16_t* const* query, const std::uint16_t* const* row, std::size_t n,
                                    float* out, std::size_t stride) noexcept {
        __m512 acc[R][Q];
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_setzero_ps();
        }
        std::size_t k = 0;
        for (; k + 32 <= n; k += 32) {
            __m512i qv[Q];
            for (std::size_t q = 0; q < Q; ++q) qv[q] = _mm512_loadu_epi16(query[q] + k);
            for (std::size_t r = 0; r < R; ++r) {
                const __m512i rv = _mm512_loadu_epi16(row[r] + k);
                for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_dpbf16_ps(acc[r][q], (__m512bh)qv[q], (__m512bh)rv);
            }
        }
        if (k < n || n == 0) {
            const auto mask = static_cast<__mmask32>(_bzhi_u32(0xFFFFFFFFu, static_cast<unsigned>(n - k)));
            __m512i qv[Q];
            for (std::size_t q = 0; q < Q; ++q) qv[q] = _mm512_maskz_loadu_epi16(mask, query[q] + k);
            for (std::size_t r = 0; r < R; ++r) {
                const __m512i rv = _mm512_maskz_loadu_epi16(mask, row[r] + k);
                for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_dpbf16_ps(acc[r][q], (__m512bh)qv[q], (__m512bh)rv);
            }
        }
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) out[r * stride + q] = reduce_f32x16(acc[r][q]);
        }
    }
};
#endif

#if TESSARIN_BLOCK_SAPPHIRE
// SimSIMD's f16 kernel for AVX-512 FP16: 32 binary16 lanes accumulated with fused
// multiply-adds in binary16, the last chunk masked, then the compiler's binary16
// reduction (the same header SimSIMD is built with; the first-use check confirms it).
#define TESSARIN_SAPPHIRE __attribute__((target("avx2,avx512f,avx512vl,bmi2,avx512bw,avx512fp16")))
struct F16Sapphire {
    template <std::size_t R, std::size_t Q>
    TESSARIN_SAPPHIRE static void tile(const std::uint16_t* const* query, const std::uint16_t* const* row,
                                       std::size_t n, float* out, std::size_t stride) noexcept {
        __m512h acc[R][Q];
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_setzero_ph();
        }
        std::size_t k = 0;
        for (; k + 32 <= n; k += 32) {
            __m512h qv[Q];
            for (std::size_t q = 0; q < Q; ++q) qv[q] = _mm512_castsi512_ph(_mm512_loadu_epi16(query[q] + k));
            for (std::size_t r = 0; r < R; ++r) {
                const __m512h rv = _mm512_castsi512_ph(_mm512_loadu_epi16(row[r] + k));
                for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_fmadd_ph(qv[q], rv, acc[r][q]);
            }
        }
        if (k < n || n == 0) {
            const auto mask = static_cast<__mmask32>(_bzhi_u32(0xFFFFFFFFu, static_cast<unsigned>(n - k)));
            __m512h qv[Q];
            for (std::size_t q = 0; q < Q; ++q) qv[q] = _mm512_castsi512_ph(_mm512_maskz_loadu_epi16(mask, query[q] + k));
            for (std::size_t r = 0; r < R; ++r) {
                const __m512h rv = _mm512_castsi512_ph(_mm512_maskz_loadu_epi16(mask, row[r] + k));
                for (std::size_t q = 0; q < Q; ++q) acc[r][q] = _mm512_fmadd_ph(qv[q], rv, acc[r][q]);
            }
        }
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) {
                out[r * stride + q] = static_cast<float>(static_cast<double>(_mm512_reduce_add_ph(acc[r][q])));
            }
        }
    }
};
#endif

#endif  // TESSARIN_FLOAT_BLOCK_X86

// ---- Choosing and checking -----------------------------------------------------

using SimsimdDot = void (*)(const void*, const void*, simsimd_size_t, simsimd_distance_t*);

// The kernel SimSIMD's dispatch uses for this type, found the way the scan finds it.
SimsimdDot simsimd_kernel(simsimd_datatype_t datatype, simsimd_capability_t& used) noexcept {
    const simsimd_kernel_punned_t kernel = simsimd_dot_kernel(datatype, used);
    return kernel ? reinterpret_cast<SimsimdDot>(reinterpret_cast<void (*)()>(kernel)) : nullptr;
}

// Values spread over many binary orders of magnitude with both signs: on such
// inputs a different order of additions (or a different rounding) changes the
// result almost surely, so agreement on all of them is strong evidence of the
// same arithmetic.
template <typename Element, typename Encode>
bool block_matches_simsimd(SimsimdDot dot, void (*block)(const Element*, std::size_t, const Element*, std::size_t,
                                                        std::size_t, float*) noexcept,
                           Encode&& encode, float spread) {
    if (dot == nullptr || block == nullptr) return false;
    std::mt19937 rng(20240515);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    const std::size_t lengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 384};
    constexpr std::size_t queries = 5, rows = 6;
    for (std::size_t n : lengths) {
        std::vector<Element> query_values(queries * n), row_values(rows * n);
        for (Element& x : query_values) x = encode(std::ldexp(mantissa(rng), static_cast<int>(static_cast<float>(exponent(rng)) * spread)));
        for (Element& x : row_values) x = encode(std::ldexp(mantissa(rng), static_cast<int>(static_cast<float>(exponent(rng)) * spread)));
        std::vector<float> out(queries * rows);
        block(query_values.data(), queries, row_values.data(), rows, n, out.data());
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t q = 0; q < queries; ++q) {
                simsimd_distance_t expected = 0;
                const Element zero{};
                dot(n ? query_values.data() + q * n : &zero, n ? row_values.data() + r * n : &zero, n, &expected);
                const float got = out[r * queries + q];
                const float want = static_cast<float>(expected);
                if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want)) return false;
            }
        }
    }
    return true;
}

#if TESSARIN_BLOCK_SAPPHIRE
std::uint16_t to_f16(float value) noexcept {
    simsimd_f16_t bits{};
    simsimd_f32_to_f16(value, &bits);
    return static_cast<std::uint16_t>(bits);
}
#endif

std::uint16_t to_bf16(float value) noexcept {
    simsimd_bf16_t bits{};
    simsimd_f32_to_bf16(value, &bits);
    return static_cast<std::uint16_t>(bits);
}

FloatBlockKernels detect_checked() {
    FloatBlockKernels kernels;
    simsimd_capability_t used = simsimd_cap_serial_k;
#if TESSARIN_FLOAT_BLOCK_X86 && TESSARIN_BLOCK_SKYLAKE
    {
        const SimsimdDot dot = simsimd_kernel(simsimd_datatype_f32_k, used);
        if (used == simsimd_cap_skylake_k &&
            block_matches_simsimd<float>(dot, &block_dots<F32Skylake, float>, [](float x) { return x; }, 1.0f)) {
            kernels.f32 = &block_dots<F32Skylake, float>;
            kernels.f32_name = "skylake";
        }
    }
#endif
#if TESSARIN_FLOAT_BLOCK_X86 && TESSARIN_BLOCK_GENOA
    {
        const SimsimdDot dot = simsimd_kernel(simsimd_datatype_bf16_k, used);
        if (used == simsimd_cap_genoa_k &&
            block_matches_simsimd<std::uint16_t>(dot, &block_dots<BF16Genoa, std::uint16_t>, to_bf16, 1.0f)) {
            kernels.bf16 = &block_dots<BF16Genoa, std::uint16_t>;
            kernels.bf16_name = "genoa";
        }
    }
#endif
#if TESSARIN_FLOAT_BLOCK_X86 && TESSARIN_BLOCK_SAPPHIRE
    {
        // Binary16 overflows above 65504: a narrower spread keeps the sums finite.
        const SimsimdDot dot = simsimd_kernel(simsimd_datatype_f16_k, used);
        if (used == simsimd_cap_sapphire_k &&
            block_matches_simsimd<std::uint16_t>(dot, &block_dots<F16Sapphire, std::uint16_t>, to_f16, 0.5f)) {
            kernels.f16 = &block_dots<F16Sapphire, std::uint16_t>;
            kernels.f16_name = "sapphire";
        }
    }
#endif
    (void)used;
    return kernels;
}

FloatBlockKernels detect() noexcept {
    try {
        return detect_checked();
    } catch (...) {
        return {};  // no memory for the check: pair by pair it is
    }
}

}  // namespace

const FloatBlockKernels& float_block_kernels() noexcept {
    static const FloatBlockKernels kernels = detect();
    return kernels;
}

}  // namespace tessarin
