// Every kernel family is chosen the same way: its variants for this processor,
// best first, with the portable one always there and last, and the first used.
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "core/kernels/batch_scores.h"
#include "core/kernels/crc32c.h"
#include "core/kernels/dot_i8.h"

namespace tessarin {
namespace {

template <typename Kernel>
void expect_chosen_first_with_portable_last(std::span<const Kernel> variants, const Kernel& chosen,
                                            std::string_view portable) {
    ASSERT_FALSE(variants.empty());
    EXPECT_EQ(variants.back().name, portable);
    EXPECT_EQ(&chosen, &variants.front());
}

TEST(KernelDispatch, EveryFamilyUsesItsFirstVariantAndEndsWithThePortableOne) {
    expect_chosen_first_with_portable_last(dot_i8_kernels(), dot_i8_kernel(), "portable");
    expect_chosen_first_with_portable_last(dot_i8_block_kernels(), dot_i8_block_kernel(), "pairs");
    expect_chosen_first_with_portable_last(batch_score_kernels(), batch_score_kernel(), "portable");
    expect_chosen_first_with_portable_last(crc32c_kernels(), crc32c_kernel(), "table");
}

}  // namespace
}  // namespace tessarin
