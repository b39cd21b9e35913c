/*
 * Checks the int8 dot-product kernels against a plain reference loop whose results are checked by
 * hand first. Every variant that dot_i8_kernels returns is compared with dot_i8_reference on
 * random bytes, on runs of the extreme values and on unaligned pointers. Each variant's dot_rows
 * is checked both over a contiguous run of rows and over a listed set of row indices that repeats
 * one row. A last test requires every variant to wrap the 32-bit sum the same way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/kernels/dot_i8.h"

namespace tessarin {
namespace {

// Draws over the whole int8 range, -128 included. The generator is taken by reference so that
// successive calls continue one seeded stream.
std::vector<std::int8_t> random_codes(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(-128, 127);
    std::vector<std::int8_t> v(n);
    for (auto& x : v) x = static_cast<std::int8_t>(byte(rng));
    return v;
}

TEST(DotI8, ReferenceKnownAnswers) {
    const std::int8_t a[] = {127, -64, 32};
    const std::int8_t b[] = {127, 0, 0};
    // Only b's first element is nonzero, so the sum is 127 * 127 = 16129; a with itself gives
    // 16129 + 4096 + 1024 = 21249.
    EXPECT_EQ(dot_i8_reference(a, b, 3), 127 * 127);
    EXPECT_EQ(dot_i8_reference(a, a, 3), 127 * 127 + 64 * 64 + 32 * 32);
    EXPECT_EQ(dot_i8_reference(a, b, 0), 0);
}

TEST(DotI8, PortableVariantIsAlwaysAvailableAndChosenLast) {
    const auto kernels = dot_i8_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back().name, "portable");
    // The kernel in use must be the first one listed.
    EXPECT_EQ(dot_i8_kernel().name, kernels.front().name);
}

// Every variant this processor runs, against the plain loop: random bytes, the
// extremes, and lengths on both sides of every block size, through both entries.
TEST(DotI8, EveryVariantMatchesThePlainLoop) {
    // Lengths sit at 0 and on both sides of 16, 32, 64 and 128. 131071 * 16384 = 2^31 - 16384
    // still fits in an int32, so the longest run of extremes reaches the limit without wrapping.
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 384, 131071};
    std::mt19937 rng(7);
    for (const DotI8Kernel& kernel : dot_i8_kernels()) {
        for (std::size_t n : lengths) {
            // One byte of offset keeps loads unaligned.
            std::vector<std::int8_t> a = random_codes(n + 1, rng);
            std::vector<std::int8_t> b = random_codes(n + 1, rng);
            EXPECT_EQ(kernel.dot(a.data() + 1, b.data() + 1, n),
                      dot_i8_reference(a.data() + 1, b.data() + 1, n))
                << kernel.name << " n=" << n;

            for (std::int8_t fill : {std::int8_t{-128}, std::int8_t{127}}) {
                // -128 * -128 = 16384 is the largest product and -128 * 127 = -16256 the most
                // negative.
                const std::vector<std::int8_t> lo(n, -128);
                const std::vector<std::int8_t> same(n, fill);
                EXPECT_EQ(kernel.dot(lo.data(), same.data(), n), dot_i8_reference(lo.data(), same.data(), n))
                    << kernel.name << " n=" << n << " fill=" << int(fill);
            }
        }
    }
}

TEST(DotI8, EveryVariantScoresRunsOfRowsLikeSingleCalls) {
    std::mt19937 rng(11);
    for (const DotI8Kernel& kernel : dot_i8_kernels()) {
        for (std::size_t n :
             {std::size_t{0}, std::size_t{17}, std::size_t{64}, std::size_t{384}, std::size_t{385}}) {
            // Nine rows of n bytes lie end to end in codes.
            const std::size_t row_count = 9;
            const std::vector<std::int8_t> query = random_codes(n, rng);
            const std::vector<std::int8_t> codes = random_codes(n * row_count, rng);

            std::vector<std::int32_t> expected(row_count);
            for (std::size_t r = 0; r < row_count; ++r) {
                expected[r] = dot_i8_reference(query.data(), codes.data() + r * n, n);
            }
            std::vector<std::int32_t> out(row_count - 2);
            // With a null row list, a first index of 2 and a count of 7, the test expects rows 2
            // to 8 in order.
            kernel.dot_rows(query.data(), codes.data(), n, nullptr, 2, out.size(), out.data());
            EXPECT_EQ(out, std::vector<std::int32_t>(expected.begin() + 2, expected.end()))
                << kernel.name << " n=" << n;

            // With a list, output follows the list's order, and repeats are included: row 8 is
            // scored twice.
            const std::vector<std::size_t> rows = {8, 0, 8, 3};
            std::vector<std::int32_t> listed(rows.size());
            kernel.dot_rows(query.data(), codes.data(), n, rows.data(), 0, rows.size(), listed.data());
            EXPECT_EQ(listed, (std::vector<std::int32_t>{expected[8], expected[0], expected[8], expected[3]}))
                << kernel.name << " n=" << n;
        }
    }
}

TEST(DotI8, SumsWrapModulo32BitsInEveryVariant) {
    // 131072 products of 16384 sum to 2^31, one past the largest int32.
    const std::vector<std::int8_t> lo(131072, -128);
    for (const DotI8Kernel& kernel : dot_i8_kernels()) {
        // The result must wrap to INT32_MIN in two's complement, not saturate at INT32_MAX.
        EXPECT_EQ(kernel.dot(lo.data(), lo.data(), lo.size()), INT32_MIN) << kernel.name;
    }
    // The exported function is also called directly, apart from the variant list.
    EXPECT_EQ(tessarin_dot_i8_aarch64_dotprod(lo.data(), lo.data(), lo.size()), INT32_MIN);
}

}  // namespace
}  // namespace tessarin
