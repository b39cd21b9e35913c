#include "core/kernels/float_dots.h"

#include <cstdint>  // std::uint16_t

namespace tessarin {
namespace {

static_assert(sizeof(simsimd_f16_t) == sizeof(std::uint16_t) &&
              sizeof(simsimd_bf16_t) == sizeof(std::uint16_t));

template <typename Kernel>
Kernel find_dot(simsimd_datatype_t datatype, Kernel fallback) noexcept {
    simsimd_capability_t used = simsimd_cap_serial_k;
    const simsimd_kernel_punned_t kernel = simsimd_dot_kernel(datatype, used);
    // The detour through a generic function pointer type is the sanctioned way to
    // convert between function pointer types; the kernel really has type Kernel.
    return kernel ? reinterpret_cast<Kernel>(reinterpret_cast<void (*)()>(kernel)) : fallback;
}

}  // namespace

simsimd_kernel_punned_t simsimd_dot_kernel(simsimd_datatype_t datatype, simsimd_capability_t& used) noexcept {
    simsimd_kernel_punned_t kernel = nullptr;
    used = simsimd_cap_serial_k;
    simsimd_find_kernel_punned(simsimd_metric_dot_k, datatype, simsimd_capabilities(), simsimd_cap_any_k, &kernel,
                               &used);
    return kernel;
}

const FloatDots& float_dots() noexcept {
    static const FloatDots dots{
        find_dot<FloatDots::F32>(simsimd_datatype_f32_k, &simsimd_dot_f32),
        find_dot<FloatDots::F16>(simsimd_datatype_f16_k, &simsimd_dot_f16),
        find_dot<FloatDots::BF16>(simsimd_datatype_bf16_k, &simsimd_dot_bf16),
    };
    return dots;
}

}  // namespace tessarin
