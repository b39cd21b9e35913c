// The f32, f16 and bf16 dot products of single-query scans: the kernels SimSIMD's
// dispatching entry points would call on this processor, looked up the same way
// (same capabilities, any allowed) once per process, so that a scan pays no
// dispatch per row and gets bit-identical results. The entry points themselves
// stand in should a lookup ever come back empty.
#pragma once

#include <simsimd/simsimd.h>

namespace tessarin {

/// @brief The dot product kernels this process uses, one per element type.
struct FloatDots {
    using F32 = void (*)(const simsimd_f32_t*, const simsimd_f32_t*, simsimd_size_t, simsimd_distance_t*);
    using F16 = void (*)(const simsimd_f16_t*, const simsimd_f16_t*, simsimd_size_t, simsimd_distance_t*);
    using BF16 = void (*)(const simsimd_bf16_t*, const simsimd_bf16_t*, simsimd_size_t, simsimd_distance_t*);

    F32 f32;
    F16 f16;
    BF16 bf16;
};

/// Looked up on first use, then fixed.
const FloatDots& float_dots() noexcept;

/// The kernel SimSIMD's dispatch uses for a dot product of `datatype`, and in
/// `used` the capability it was compiled for; null when there is none.
simsimd_kernel_punned_t simsimd_dot_kernel(simsimd_datatype_t datatype, simsimd_capability_t& used) noexcept;

}  // namespace tessarin
