// How every kernel of this folder is chosen: the variants this processor runs are
// listed once per process, best first, by a detection function; callers use the
// first, fetched once per scan and never per row, and tests and benchmarks hold
// the others against it.
#pragma once

#include <array>    // std::array
#include <cstddef>  // std::size_t
#include <span>     // std::span

namespace tessarin {

/// @brief The variants of one kernel that this processor runs, best first.
template <typename Kernel, std::size_t Capacity>
struct KernelVariants {
    std::array<Kernel, Capacity> kernels{};
    std::size_t count = 0;

    void add(const Kernel& kernel) noexcept { kernels[count++] = kernel; }
    const Kernel& best() const noexcept { return kernels[0]; }
    std::span<const Kernel> all() const noexcept { return {kernels.data(), count}; }
};

/// The variants `detect` lists, found on first use and kept for the process.
template <typename Variants, Variants (*detect)() noexcept>
const Variants& detected_variants() noexcept {
    static const Variants variants = detect();
    return variants;
}

}  // namespace tessarin
