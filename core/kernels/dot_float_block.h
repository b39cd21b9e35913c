// Block forms of the f32, f16 and bf16 dot products a single-query scan gets from
// SimSIMD: a block of rows against a group of queries, each row read once for the
// whole group. Scores must not depend on whether a query came alone or in a batch,
// so each block form repeats, pair by pair, exactly the instruction sequence of the
// SimSIMD kernel this process uses (the same vector width, the same fused
// multiply-adds in the same order, the same final reduction), and is offered only
// when SimSIMD's dispatch chose that kernel and a check on first use found it equal,
// bit for bit, on inputs where any other order of additions would differ. Where no
// block form is offered, callers score pair by pair through SimSIMD itself.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint16_t
#include <string_view>  // std::string_view

namespace tessarin {

/// @brief The block forms available in this process; a null member has none.
struct FloatBlockKernels {
    /// out[i * queries + q] = the pair's dot product as SimSIMD's kernel returns it,
    /// rounded to f32, for the `count` rows of n elements at rows + i * n and the
    /// queries of n elements at query_values + q * n.
    using F32 = void (*)(const float* query_values, std::size_t queries, const float* rows, std::size_t count,
                         std::size_t n, float* out) noexcept;
    /// The same over binary16 or bfloat16 bit patterns.
    using Half = void (*)(const std::uint16_t* query_values, std::size_t queries, const std::uint16_t* rows,
                          std::size_t count, std::size_t n, float* out) noexcept;

    F32 f32 = nullptr;
    Half f16 = nullptr;
    Half bf16 = nullptr;
    std::string_view f32_name, f16_name, bf16_name;  ///< the SimSIMD kernel each repeats
};

/// Detected and checked on first use, then fixed.
const FloatBlockKernels& float_block_kernels() noexcept;

}  // namespace tessarin
