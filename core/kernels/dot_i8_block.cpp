// Block variants of the exact int8 dot product: a block of rows against a group of
// queries. Each reads a row block once for the whole group, which is what makes a
// batch of queries cheaper than as many scans. All of them compute integer sums of
// int8 products (no saturation anywhere), so they return the same integers as the
// single-pair kernels of core/kernels/dot_i8.cpp.
#include <algorithm>  // std::min
#include <array>      // std::array
#include <cstring>    // std::memcpy, std::memset

#include "core/kernels/dot_i8.h"
#include "core/kernels/dispatch.h"

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#include <cpuid.h>  // __get_cpuid_count
#if defined(__linux__)
#include <sys/syscall.h>  // SYS_arch_prctl
#include <unistd.h>       // syscall
#endif
#define TESSARIN_DOT_I8_BLOCK_X86 1
#endif

namespace tessarin {
namespace {

// ---- By pairs: the single-pair kernel for every pair, rows in the outer loop so
// a row is read from memory once for the whole group. --------------------------

std::size_t packed_size_pairs(std::size_t queries, std::size_t n) noexcept { return queries * n; }

void pack_pairs(const std::int8_t* codes, std::size_t queries, std::size_t n, std::uint8_t* packed) noexcept {
    if (queries * n != 0) std::memcpy(packed, codes, queries * n);
}

std::size_t scratch_none(std::size_t) noexcept { return 0; }

void dots_pairs(const std::uint8_t* packed, std::size_t queries, const std::int8_t* rows, std::size_t count,
                std::size_t n, std::int32_t* out, std::uint8_t*) noexcept {
    const DotI8Kernel::Dot dot = dot_i8_kernel().dot;
    const auto* codes = reinterpret_cast<const std::int8_t*>(packed);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t q = 0; q < queries; ++q) out[i * queries + q] = dot(codes + q * n, rows + i * n, n);
    }
}

#if TESSARIN_DOT_I8_BLOCK_X86

// ---- AVX-512 VNNI: queries across the sixteen 32-bit lanes. -------------------
//
// vpdpbusd multiplies unsigned by signed bytes and adds groups of four products to
// each 32-bit lane. Packed queries hold, per group of 16 queries and per 4 codes,
// one 64-byte vector whose lane j is query j's 4 codes with the top bit flipped
// (q + 128 as an unsigned byte); a row's 4 codes are broadcast to every lane. So a
// lane accumulates sum((q + 128) * r) = dot + 128 * sum(r), and 128 * sum(r) is
// taken off once per row. Sums are taken modulo 2^32, like every other variant.
#define TESSARIN_BLOCK_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni,bmi2")))

constexpr std::size_t lanes = 16;

std::size_t packed_size_vnni(std::size_t queries, std::size_t n) noexcept {
    return (queries + lanes - 1) / lanes * ((n + 3) / 4) * 64;
}

void pack_vnni(const std::int8_t* codes, std::size_t queries, std::size_t n, std::uint8_t* packed) noexcept {
    const std::size_t words = (n + 3) / 4;
    const std::size_t groups = (queries + lanes - 1) / lanes;
    // Beyond the last query and the last code: 0, which adds nothing whatever the row holds.
    if (groups * words == 0) return;
    std::memset(packed, 0, groups * words * 64);
    for (std::size_t q = 0; q < queries; ++q) {
        std::uint8_t* group = packed + (q / lanes) * words * 64 + (q % lanes) * 4;
        for (std::size_t k = 0; k < n; ++k) {
            group[(k / 4) * 64 + k % 4] = static_cast<std::uint8_t>(codes[q * n + k]) ^ 0x80u;
        }
    }
}

// The row's codes k..k+3 as one 32-bit word, without reading past the row.
inline std::int32_t row_word(const std::int8_t* row, std::size_t k, std::size_t n) noexcept {
    std::int32_t word = 0;
    std::memcpy(&word, row + k, std::min<std::size_t>(4, n - k));
    return word;
}

TESSARIN_BLOCK_VNNI inline std::uint32_t row_bias(const std::int8_t* row, std::size_t n) noexcept {
    const __m512i ones = _mm512_set1_epi8(1);
    __m512i acc = _mm512_setzero_si512();
    std::size_t k = 0;
    for (; k + 64 <= n; k += 64) acc = _mm512_dpbusd_epi32(acc, ones, _mm512_loadu_si512(row + k));
    if (k < n) {
        const __mmask64 mask = _bzhi_u64(~0ull, static_cast<unsigned>(n - k));
        acc = _mm512_dpbusd_epi32(acc, ones, _mm512_maskz_loadu_epi8(mask, row + k));
    }
    return 128u * static_cast<std::uint32_t>(_mm512_reduce_add_epi32(acc));
}

// Rows `rows_here` (up to 4) against query groups `groups_here` (up to 4) from `first_group`.
template <std::size_t R, std::size_t G>
TESSARIN_BLOCK_VNNI void vnni_tile(const std::uint8_t* packed, std::size_t words, std::size_t first_group,
                                   const std::int8_t* const* rows, std::size_t n, __m512i (&acc)[R][G]) noexcept {
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_si512();
    }
    const std::size_t full_words = n / 4;
    for (std::size_t w = 0; w < words; ++w) {
        __m512i query[G];
        for (std::size_t g = 0; g < G; ++g) {
            query[g] = _mm512_loadu_si512(packed + ((first_group + g) * words + w) * 64);
        }
        for (std::size_t r = 0; r < R; ++r) {
            std::int32_t word;
            if (w < full_words) {
                std::memcpy(&word, rows[r] + w * 4, 4);
            } else {
                word = row_word(rows[r], w * 4, n);
            }
            const __m512i broadcast = _mm512_set1_epi32(word);
            for (std::size_t g = 0; g < G; ++g) acc[r][g] = _mm512_dpbusd_epi32(acc[r][g], query[g], broadcast);
        }
    }
}

template <std::size_t R, std::size_t G>
TESSARIN_BLOCK_VNNI void vnni_block(const std::uint8_t* packed, std::size_t queries, std::size_t words,
                                    std::size_t first_group, const std::int8_t* const* rows, std::size_t n,
                                    const std::uint32_t* bias, std::int32_t* out) noexcept {
    __m512i acc[R][G];
    vnni_tile<R, G>(packed, words, first_group, rows, n, acc);
    for (std::size_t r = 0; r < R; ++r) {
        const __m512i row_bias_vector = _mm512_set1_epi32(static_cast<std::int32_t>(bias[r]));
        for (std::size_t g = 0; g < G; ++g) {
            const std::size_t first = (first_group + g) * lanes;
            const std::size_t valid = std::min(lanes, queries - first);
            const __mmask16 mask = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, static_cast<unsigned>(valid)));
            _mm512_mask_storeu_epi32(out + r * queries + first, mask, _mm512_sub_epi32(acc[r][g], row_bias_vector));
        }
    }
}

TESSARIN_BLOCK_VNNI void dots_vnni(const std::uint8_t* packed, std::size_t queries, const std::int8_t* rows,
                                   std::size_t count, std::size_t n, std::int32_t* out, std::uint8_t*) noexcept {
    const std::size_t words = (n + 3) / 4;
    const std::size_t groups = (queries + lanes - 1) / lanes;
    std::size_t i = 0;
    for (; i < count; i += 4) {
        const std::size_t here = std::min<std::size_t>(4, count - i);
        const std::int8_t* row_pointers[4];
        std::uint32_t bias[4];
        for (std::size_t r = 0; r < here; ++r) {
            row_pointers[r] = rows + (i + r) * n;
            bias[r] = row_bias(row_pointers[r], n);
        }
        std::int32_t* block_out = out + i * queries;
        std::size_t g = 0;
        if (here == 4) {
            for (; g + 4 <= groups; g += 4) vnni_block<4, 4>(packed, queries, words, g, row_pointers, n, bias, block_out);
            for (; g < groups; ++g) vnni_block<4, 1>(packed, queries, words, g, row_pointers, n, bias, block_out);
        } else {
            for (std::size_t r = 0; r < here; ++r) {
                for (std::size_t h = 0; h < groups; ++h) {
                    vnni_block<1, 1>(packed, queries, words, h, row_pointers + r, n, bias + r, block_out + r * queries);
                }
            }
        }
    }
}

// ---- AMX: 16 x 16 blocks of exact int32 sums per instruction. -----------------
//
// tdpbssd multiplies signed by signed bytes: C[m][n] += sum over k of A[m][k] *
// B[k / 4][n * 4 + k % 4], in 32-bit lanes that wrap and never saturate. A tile
// holds 16 rows of 64 codes read straight from the store (stride n); B holds 16
// queries' 64 codes laid out four by four (`pack`); C receives 16 rows x 16
// queries. Codes past the end of a row multiply zeros of the packed queries, and
// rows or codes that a tile would read beyond the block are first copied into a
// zero-filled scratch tile, so no load leaves the rows it was given.
#define TESSARIN_BLOCK_AMX __attribute__((target("amx-tile,amx-int8,avx512f,avx512bw,bmi2")))

constexpr std::size_t tile_rows = 16;
constexpr std::size_t tile_bytes = 64;

struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t columns[16] = {};  // bytes per row
    std::uint8_t rows[16] = {};
};

std::size_t padded(std::size_t n) noexcept { return (n + tile_bytes - 1) / tile_bytes * tile_bytes; }

std::size_t packed_size_amx(std::size_t queries, std::size_t n) noexcept {
    return (queries + lanes - 1) / lanes * (padded(n) / tile_bytes) * tile_rows * tile_bytes;
}

void pack_amx(const std::int8_t* codes, std::size_t queries, std::size_t n, std::uint8_t* packed) noexcept {
    const std::size_t blocks = padded(n) / tile_bytes;
    const std::size_t groups = (queries + lanes - 1) / lanes;
    if (groups * blocks == 0) return;  // nothing to lay out (and no buffer to write)
    std::memset(packed, 0, groups * blocks * tile_rows * tile_bytes);
    for (std::size_t q = 0; q < queries; ++q) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t tile = (q / lanes) * blocks + k / tile_bytes;
            const std::size_t within = k % tile_bytes;
            packed[tile * tile_rows * tile_bytes + (within / 4) * tile_bytes + (q % lanes) * 4 + within % 4] =
                static_cast<std::uint8_t>(codes[q * n + k]);
        }
    }
}

// Two padded row tiles (A) and one 16 x 16 block of sums (C).
std::size_t scratch_size_amx(std::size_t n) noexcept {
    return 2 * tile_rows * padded(n) + tile_rows * lanes * sizeof(std::int32_t);
}

TESSARIN_BLOCK_AMX void amx_configure() noexcept {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.columns[t] = tile_bytes;
        config.rows[t] = tile_rows;
    }
    _tile_loadconfig(&config);
}

// A block of 16 rows as a tile source: straight from the rows when every load
// stays inside them, else a zero-padded copy in `scratch`.
struct TileRows {
    const std::int8_t* base;
    std::size_t stride;
    std::size_t valid;  // rows that hold data (the rest of a copy is zeros)
};

TileRows tile_rows_at(const std::int8_t* rows, std::size_t count, std::size_t n, std::size_t first,
                      std::int8_t* scratch) noexcept {
    const std::size_t valid = std::min(tile_rows, count - first);
    if (valid == tile_rows && n % tile_bytes == 0) return {rows + first * n, n, valid};
    const std::size_t stride = padded(n);
    std::memset(scratch, 0, tile_rows * stride);
    for (std::size_t r = 0; r < valid; ++r) {
        if (n != 0) std::memcpy(scratch + r * stride, rows + (first + r) * n, n);
    }
    return {scratch, stride, valid};
}

// The tile names an instruction operand, so it must be a literal.
TESSARIN_BLOCK_AMX inline void tile_store(int tile, void* to, int stride) noexcept {
    switch (tile) {
        case 0: _tile_stored(0, to, stride); break;
        case 1: _tile_stored(1, to, stride); break;
        case 2: _tile_stored(2, to, stride); break;
        default: _tile_stored(3, to, stride); break;
    }
}

// C tile `c` holds rows `a`'s sums for the queries of group g: written out, through
// the scratch block when the group or the rows do not fill it.
TESSARIN_BLOCK_AMX void amx_store(int c, const TileRows& a, std::size_t g, std::size_t queries, std::int32_t* out,
                                  std::int32_t* c_scratch) noexcept {
    const std::size_t first = g * lanes;
    const std::size_t valid = std::min(lanes, queries - first);
    if (a.valid == tile_rows && valid == lanes) {
        tile_store(c, out + first, static_cast<int>(queries * sizeof(std::int32_t)));
        return;
    }
    tile_store(c, c_scratch, static_cast<int>(lanes * sizeof(std::int32_t)));
    for (std::size_t r = 0; r < a.valid; ++r) {
        std::memcpy(out + r * queries + first, c_scratch + r * lanes, valid * sizeof(std::int32_t));
    }
}

// Rows a0 (and a1) against group g (and g + 1): C tiles 0 to 3, A tiles 4 and 5,
// B tiles 6 and 7.
template <bool TwoRowTiles, bool TwoGroups>
TESSARIN_BLOCK_AMX void amx_block(const std::uint8_t* packed, std::size_t blocks, std::size_t g, const TileRows& a0,
                                  const TileRows& a1, std::size_t queries, std::int32_t* out0, std::int32_t* out1,
                                  std::int32_t* c_scratch) noexcept {
    _tile_zero(0);
    if constexpr (TwoGroups) _tile_zero(1);
    if constexpr (TwoRowTiles) _tile_zero(2);
    if constexpr (TwoRowTiles && TwoGroups) _tile_zero(3);
    const std::size_t group_bytes = blocks * tile_rows * tile_bytes;
    for (std::size_t b = 0; b < blocks; ++b) {
        _tile_loadd(4, a0.base + b * tile_bytes, static_cast<int>(a0.stride));
        _tile_loadd(6, packed + g * group_bytes + b * tile_rows * tile_bytes, static_cast<int>(tile_bytes));
        if constexpr (TwoGroups) {
            _tile_loadd(7, packed + (g + 1) * group_bytes + b * tile_rows * tile_bytes, static_cast<int>(tile_bytes));
        }
        _tile_dpbssd(0, 4, 6);
        if constexpr (TwoGroups) _tile_dpbssd(1, 4, 7);
        if constexpr (TwoRowTiles) {
            _tile_loadd(5, a1.base + b * tile_bytes, static_cast<int>(a1.stride));
            _tile_dpbssd(2, 5, 6);
            if constexpr (TwoGroups) _tile_dpbssd(3, 5, 7);
        }
    }
    amx_store(0, a0, g, queries, out0, c_scratch);
    if constexpr (TwoGroups) amx_store(1, a0, g + 1, queries, out0, c_scratch);
    if constexpr (TwoRowTiles) amx_store(2, a1, g, queries, out1, c_scratch);
    if constexpr (TwoRowTiles && TwoGroups) amx_store(3, a1, g + 1, queries, out1, c_scratch);
}

TESSARIN_BLOCK_AMX void dots_amx(const std::uint8_t* packed, std::size_t queries, const std::int8_t* rows,
                                 std::size_t count, std::size_t n, std::int32_t* out, std::uint8_t* scratch) noexcept {
    if (count == 0 || queries == 0) return;
    if (n == 0) {
        std::memset(out, 0, count * queries * sizeof(std::int32_t));
        return;
    }
    const std::size_t blocks = padded(n) / tile_bytes;
    const std::size_t groups = (queries + lanes - 1) / lanes;
    auto* a_scratch = reinterpret_cast<std::int8_t*>(scratch);
    auto* c_scratch = reinterpret_cast<std::int32_t*>(scratch + 2 * tile_rows * padded(n));
    amx_configure();
    for (std::size_t i = 0; i < count; i += 2 * tile_rows) {
        const TileRows a0 = tile_rows_at(rows, count, n, i, a_scratch);
        const bool two = i + tile_rows < count;
        const TileRows a1 = two ? tile_rows_at(rows, count, n, i + tile_rows, a_scratch + tile_rows * padded(n)) : a0;
        std::int32_t* out0 = out + i * queries;
        std::int32_t* out1 = two ? out + (i + tile_rows) * queries : out0;
        std::size_t g = 0;
        if (two) {
            for (; g + 2 <= groups; g += 2) amx_block<true, true>(packed, blocks, g, a0, a1, queries, out0, out1, c_scratch);
            if (g < groups) amx_block<true, false>(packed, blocks, g, a0, a1, queries, out0, out1, c_scratch);
        } else {
            for (; g + 2 <= groups; g += 2) amx_block<false, true>(packed, blocks, g, a0, a0, queries, out0, out0, c_scratch);
            if (g < groups) amx_block<false, false>(packed, blocks, g, a0, a0, queries, out0, out0, c_scratch);
        }
    }
    // Tiles are large register state: given back so the kernel need not save them
    // at every context switch of this thread.
    _tile_release();
}

// The tile registers exist only when the processor has them and the kernel has
// granted this process their state (Linux asks for it once per process).
bool amx_usable() noexcept {
#if defined(__linux__) && defined(SYS_arch_prctl)
    // Read from CPUID (leaf 7: EDX bit 24 the tiles, bit 25 their int8 products):
    // not every compiler's feature test knows these names.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool tiles = (edx >> 24 & 1) != 0 && (edx >> 25 & 1) != 0;
    if (!tiles || !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("bmi2")) {
        return false;
    }
    constexpr long request_permission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr long tile_data = 18;               // XFEATURE_XTILEDATA
    return syscall(SYS_arch_prctl, request_permission, tile_data) == 0;
#else
    return false;
#endif
}

#endif  // TESSARIN_DOT_I8_BLOCK_X86

using BlockKernelTable = KernelVariants<DotI8BlockKernel, 3>;

BlockKernelTable detect_block_kernels() noexcept {
    BlockKernelTable table;
#if TESSARIN_DOT_I8_BLOCK_X86
    __builtin_cpu_init();
    if (amx_usable()) table.add({"amx", &packed_size_amx, &pack_amx, &scratch_size_amx, &dots_amx});
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("bmi2")) {
        table.add({"avx512-vnni", &packed_size_vnni, &pack_vnni, &scratch_none, &dots_vnni});
    }
#endif
    table.add({"pairs", &packed_size_pairs, &pack_pairs, &scratch_none, &dots_pairs});
    return table;
}

}  // namespace

const DotI8BlockKernel& dot_i8_block_kernel() noexcept {
    return detected_variants<BlockKernelTable, detect_block_kernels>().best();
}

std::span<const DotI8BlockKernel> dot_i8_block_kernels() noexcept {
    return detected_variants<BlockKernelTable, detect_block_kernels>().all();
}

}  // namespace tessarin
