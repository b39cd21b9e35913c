// Every CRC-32C variant against the published check values and against the
// bit-at-a-time definition, at every length and alignment the folding loops split.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/kernels/crc32c.h"

namespace tessarin {
namespace {

// Reference CRC computed one bit at a time, lowest bit first. The input crc is a finished result,
// so the inversion on entry and on exit lets an earlier result be passed back in to continue over
// more bytes.
std::uint32_t bitwise(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // Undoes the final inversion of an earlier result; a start of 0 makes the register all ones.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Each of the 8 steps shifts right once and XORs the constant only when the bit shifted
        // out was 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0x82F63B78u : 0u);
    }
    return ~crc;
}

// Views the characters as bytes without copying, so the span is valid only while the text's
// storage is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32c, EveryVariantGivesTheCheckValues) {
    std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF), ascending(32);
    for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<std::uint8_t>(i);
    for (const Crc32cKernel& kernel : crc32c_kernels()) {
        SCOPED_TRACE(kernel.name);
        const auto digits = bytes_of("123456789");
        EXPECT_EQ(kernel.run(0, digits.data(), digits.size()), 0xE3069283u);
        EXPECT_EQ(kernel.run(0, zeros.data(), zeros.size()), 0x8A9136AAu);
        EXPECT_EQ(kernel.run(0, ones.data(), ones.size()), 0x62A8AB43u);
        EXPECT_EQ(kernel.run(0, ascending.data(), ascending.size()), 0x46DD794Eu);
        // Empty input with a null pointer must return the start value unchanged: 0 is inverted and
        // inverted back to 0.
        EXPECT_EQ(kernel.run(0, nullptr, 0), 0u);
    }
}

TEST(Crc32c, EveryVariantMatchesTheDefinitionAtEveryLengthOffsetAndSplit) {
    std::vector<std::uint8_t> data(100);
    // A fixed seed with a linear congruential step, taking the top byte each time, gives the same
    // 100 bytes on every run.
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    for (const Crc32cKernel& kernel : crc32c_kernels()) {
        SCOPED_TRACE(kernel.name);
        // Offsets 0 to 7 move the start through every position within an 8-byte word.
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t size = 0; offset + size <= data.size(); ++size) {
                const std::uint32_t expected = bitwise(0, data.data() + offset, size);
                ASSERT_EQ(kernel.run(0, data.data() + offset, size), expected) << offset << " " << size;
                // Splits at a third; size 10 gives half 3, so the first call covers 3 bytes and
                // the continuation, started from that result, covers 7. Sizes 0 to 2 give half 0
                // and test an empty first part.
                const std::size_t half = size / 3;
                const std::uint32_t first = kernel.run(0, data.data() + offset, half);
                ASSERT_EQ(kernel.run(first, data.data() + offset + half, size - half), expected);
            }
        }
    }
}

}  // namespace
}  // namespace tessarin
