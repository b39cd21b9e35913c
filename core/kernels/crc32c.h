// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the change
// log's records: the SSE4.2 instruction where the processor has it, else a
// slicing-by-8 table. Every variant gives the same value for the same bytes.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t, std::uint32_t
#include <span>     // std::span
#include <string_view>  // std::string_view

namespace tessarin {

struct Crc32cKernel {
    /// The CRC-32C continued over more bytes: `crc` is the value of the bytes
    /// before (0 for none), the result that of all of them.
    std::uint32_t (*run)(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept;
    std::string_view name;
};

/// The variant this processor runs best.
const Crc32cKernel& crc32c_kernel() noexcept;
/// Every variant this processor runs, best first; the table ("table") last.
std::span<const Crc32cKernel> crc32c_kernels() noexcept;

/// The CRC-32C of `bytes` continued from `crc`.
inline std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) noexcept {
    return crc32c_kernel().run(crc, bytes.data(), bytes.size());
}

}  // namespace tessarin
