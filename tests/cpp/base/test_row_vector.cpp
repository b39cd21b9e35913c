#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/base/row_vector.h"

namespace tessarin {
namespace {

// A value that differs at every position, so a block moved to the wrong place or
// dropped in a remap shows as a mismatch.
std::uint32_t pattern(std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u + 17u); }

template <typename Rows>
void expect_pattern(const Rows& v, std::size_t count) {
    ASSERT_EQ(v.size(), count);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) wrong += v[i] != pattern(i) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
}

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Two arrays grown in turn: each new mapping tends to land right after the other's,
// so growing in place is often impossible and the pages must move. Crosses from
// malloc'ed blocks into mappings and through several remaps, with and without
// huge pages.
TEST(RowVector, GrowthKeepsEveryElement) {
    RowVector<std::uint32_t> a;
    RowVector<std::uint32_t, false> b;
    const std::size_t total = 6 * huge_page;  // 24 MiB of elements each
    for (std::size_t i = 0; i < total; ++i) {
        a.push_back(pattern(i));
        b.push_back(pattern(i));
        if (i % (huge_page / 2) == 0) {
            // A reservation in between: the other growth path, by more than doubling.
            b.reserve(b.capacity() + huge_page / 4 + 1);
        }
    }
    expect_pattern(a, total);
    expect_pattern(b, total);
#if defined(__linux__)
    // Large arrays sit on huge page boundaries, where the scan's prefetching wants them.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % huge_page, 0u);
#endif
}

TEST(RowVector, ResizeInsertCopyAndMove) {
    RowVector<std::uint32_t> v;
    v.resize(3 * huge_page);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = pattern(i);
    v.resize(5 * huge_page);  // the first elements survive the growth
    for (std::size_t i = 3 * huge_page; i < v.size(); ++i) v[i] = pattern(i);
    expect_pattern(v, 5 * huge_page);

    // Copies are deep, in both directions across the mapped size.
    RowVector<std::uint32_t> copy(v);
    expect_pattern(copy, 5 * huge_page);
    copy[0] = 0;
    EXPECT_EQ(v[0], pattern(0));
    RowVector<std::uint32_t> small{7, 8, 9};
    copy = small;
    EXPECT_EQ(std::vector<std::uint32_t>(copy.begin(), copy.end()), (std::vector<std::uint32_t>{7, 8, 9}));
    small = v;
    expect_pattern(small, 5 * huge_page);

    // A move takes the block; the source is empty and usable.
    RowVector<std::uint32_t> moved(std::move(v));
    expect_pattern(moved, 5 * huge_page);
    EXPECT_TRUE(v.empty());  // NOLINT: moved-from state is specified here
    v.push_back(1);
    EXPECT_EQ(v.size(), 1u);
    moved = std::move(copy);
    EXPECT_EQ(moved.size(), 3u);

    // Insertion anywhere shifts the tail, also when it makes the array grow.
    RowVector<std::uint32_t> middle{1, 2, 5};
    const std::vector<std::uint32_t> more{3, 4};
    middle.insert(middle.begin() + 2, more.begin(), more.end());
    EXPECT_EQ(std::vector<std::uint32_t>(middle.begin(), middle.end()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    middle.insert(middle.end(), more.begin(), more.begin());
    EXPECT_EQ(middle.size(), 5u);
    const std::vector<std::uint32_t> big(3 * huge_page, 6);
    middle.insert(middle.begin() + 1, big.begin(), big.end());
    ASSERT_EQ(middle.size(), 5 + big.size());
    EXPECT_EQ(middle[0], 1u);
    EXPECT_EQ(middle[1], 6u);
    EXPECT_EQ(middle[big.size()], 6u);
    EXPECT_EQ(middle[big.size() + 1], 2u);
    EXPECT_EQ(middle[big.size() + 4], 5u);
}

}  // namespace
}  // namespace tessarin
