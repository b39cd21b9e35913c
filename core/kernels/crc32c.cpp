/*
 * Computes the checksum two ways: a portable table loop that folds eight bytes per step, and, on
 * x86-64 processors with SSE4.2, the processor's CRC instruction. The tables are built at compile
 * time. detect_crc32c_variants lists the SSE4.2 variant first when it is supported and the table
 * variant on every processor, and the two public accessors read that list.
 */
#include "core/kernels/crc32c.h"

#include <array>    // std::array
#include <cstring>  // std::memcpy

#include "core/kernels/dispatch.h"

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

namespace tessarin {
namespace {

constexpr std::uint32_t polynomial = 0x82F63B78u;

// tables[k][b]: the CRC of byte b followed by k zero bytes, so eight bytes fold in
// with eight lookups and no dependency between them.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        // One reflected bit step: the low bit shifts out and, when it was set, the polynomial is
        // folded in; eight steps give the CRC of the single byte.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? polynomial : 0u);
        tables[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            const std::uint32_t previous = tables[k - 1][b];
            // Appends one zero byte to an entry: its low byte shifts out and is folded back in
            // through tables[0].
            tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr auto tables = make_tables();

std::uint32_t crc32c_table(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
    // The value is complemented on entry and again on return, so a result passed back in as crc
    // continues the checksum over the next piece of data.
    crc = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        // Little-endian assembly whatever the host, so the value never depends on it.
        const std::uint32_t low = crc ^ (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                         std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
        crc = tables[7][low & 0xFFu] ^ tables[6][(low >> 8) & 0xFFu] ^ tables[5][(low >> 16) & 0xFFu] ^
              tables[4][low >> 24] ^ tables[3][data[4]] ^ tables[2][data[5]] ^ tables[1][data[6]] ^
              tables[0][data[7]];
    }
    // Bytes left after the eight-byte blocks go one at a time: 13 bytes take one block, then five
    // single steps.
    for (; size > 0; --size, ++data) crc = (crc >> 8) ^ tables[0][(crc ^ *data) & 0xFFu];
    return ~crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc, const std::uint8_t* data,
                                                             std::size_t size) noexcept {
    std::uint64_t value = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        value = _mm_crc32_u64(value, word);
    }
    // The instruction leaves the upper 32 bits zero, so narrowing keeps the whole CRC for the byte
    // steps.
    auto narrow = static_cast<std::uint32_t>(value);
    for (; size > 0; --size, ++data) narrow = _mm_crc32_u8(narrow, *data);
    return ~narrow;
}
#endif

using Crc32cVariants = KernelVariants<Crc32cKernel, 2>;

Crc32cVariants detect_crc32c_variants() noexcept {
    Crc32cVariants variants;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("sse4.2")) variants.add({&crc32c_sse42, "sse4.2"});
#endif
    variants.add({&crc32c_table, "table"});
    return variants;
}

}  // namespace

const Crc32cKernel& crc32c_kernel() noexcept {
    return detected_variants<Crc32cVariants, detect_crc32c_variants>().best();
}

std::span<const Crc32cKernel> crc32c_kernels() noexcept {
    return detected_variants<Crc32cVariants, detect_crc32c_variants>().all();
}

}  // namespace tessarin
