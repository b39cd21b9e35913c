// The exact int8 dot product behind I8ScalarQuantized scoring. Every variant returns
// the sum of a_i * b_i in wrapping 32-bit integer arithmetic, so all of them give
// the same integer for the same input whatever the order of additions. Variants
// are chosen once per process by the processor's capabilities; scans fetch the
// chosen one once and call it for a whole run of rows.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int8_t, std::int32_t
#include <span>         // std::span
#include <string_view>  // std::string_view

/// The engine's int8 dot product: the signed dot-product instructions on 64-bit ARM,
/// the fastest exact variant of `tessarin::dot_i8_kernel()` elsewhere. Both inputs
/// hold at least n bytes.
extern "C" std::int32_t tessarin_dot_i8_aarch64_dotprod(const std::int8_t* a, const std::int8_t* b,
                                                        std::size_t n) noexcept;

namespace tessarin {

/// @brief One implementation of the exact int8 dot product.
struct DotI8Kernel {
    using Dot = std::int32_t (*)(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept;
    /// out[i] = dot(query, codes + row_i * n, n) for i below count, where row_i is
    /// rows[i], or first_row + i when rows is null. The caller has checked every row.
    using DotRows = void (*)(const std::int8_t* query, const std::int8_t* codes, std::size_t n,
                             const std::size_t* rows, std::size_t first_row, std::size_t count,
                             std::int32_t* out) noexcept;

    std::string_view name;
    Dot dot;
    DotRows dot_rows;
};

/// @brief One implementation of the dot products of a block of rows with a group of
/// queries. Every product is the exact integer `DotI8Kernel::dot` gives for that
/// pair (integer arithmetic: the order of additions cannot change it), so a batch
/// scores like one query at a time. Variants lay the queries out their own way
/// once per batch (`pack`), then score any number of row blocks against them.
struct DotI8BlockKernel {
    /// Bytes of the packed form of `queries` queries of n codes.
    using PackedSize = std::size_t (*)(std::size_t queries, std::size_t n) noexcept;
    /// Writes the packed form of the queries (query q's n codes at codes + q * n).
    using Pack = void (*)(const std::int8_t* codes, std::size_t queries, std::size_t n,
                          std::uint8_t* packed) noexcept;
    /// Bytes of working memory `dots` needs for rows of n codes.
    using ScratchSize = std::size_t (*)(std::size_t n) noexcept;
    /// out[i * queries + q] = dot(query q, row i) for the `count` rows of n codes at
    /// rows + i * n; `scratch` holds ScratchSize(n) bytes.
    using Dots = void (*)(const std::uint8_t* packed, std::size_t queries, const std::int8_t* rows,
                          std::size_t count, std::size_t n, std::int32_t* out, std::uint8_t* scratch) noexcept;

    std::string_view name;
    PackedSize packed_size;
    Pack pack;
    ScratchSize scratch_size;
    Dots dots;
};

/// The fastest block variant this processor runs; chosen on first use, then fixed.
const DotI8BlockKernel& dot_i8_block_kernel() noexcept;

/// Every block variant this processor can run, fastest first (tests and benchmarks).
std::span<const DotI8BlockKernel> dot_i8_block_kernels() noexcept;

/// The plain loop every variant must agree with.
std::int32_t dot_i8_reference(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept;

/// The fastest variant this processor runs; chosen on first use, then fixed.
const DotI8Kernel& dot_i8_kernel() noexcept;

/// Every compiled variant this processor can run, fastest first (tests and benchmarks).
std::span<const DotI8Kernel> dot_i8_kernels() noexcept;

}  // namespace tessarin
