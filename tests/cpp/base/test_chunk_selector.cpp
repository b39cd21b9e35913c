/*
 * Tests ChunkSelector by building one random key set in four forms: a bitmap of 64-bit words, a
 * sorted OffsetSet held by value, a borrowing view of that OffsetSet, and a pointer to a hash set.
 * The first test checks that all four forms agree on emptiness, membership, the per-key test and
 * in-order iteration below a bound, and that none of them selects every key. The second test
 * checks that a default selector, and one built from any null pointer, selects every key. It also
 * checks that an empty set or an all-zero bitmap selects nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/base/chunk_selector.h"

namespace tessarin {
namespace {

using Keys = std::vector<std::uint64_t>;

// Collects keys in the order for_each reports them below end, so comparing against an ascending
// vector also checks the order.
Keys visited(const ChunkSelector& selector, std::uint64_t end) {
    Keys keys;
    selector.for_each(end, [&](std::uint64_t key) { keys.push_back(key); });
    return keys;
}

// Every representation of the same keys answers membership, iteration below a
// bound, emptiness and the per-representation test alike.
TEST(ChunkSelector, RepresentationsOfTheSameKeysAgree) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 40; ++round) {
        // Even rounds use a span of at most 300 and odd rounds a span of at most 200000, so
        // bitmaps range from one word to about 3125 words.
        const std::uint64_t span = 1 + rng() % (round % 2 == 0 ? 300 : 200000);
        std::set<std::uint64_t> chosen;
        for (std::uint64_t i = 0, n = rng() % 50; i < n; ++i) chosen.insert(rng() % span);
        const std::unordered_set<std::uint64_t> hashed(chosen.begin(), chosen.end());
        // Rounds span up to whole words (a span of 130 gives 3 words), then adds 0 to 2 zero
        // words; trailing zero words must change neither emptiness nor membership.
        std::vector<std::uint64_t> words((span + 63) / 64 + rng() % 3, 0);  // maybe trailing zero words
        std::vector<std::size_t> sorted;
        for (std::uint64_t key : chosen) {
            // Key 70, for example, sets bit 6 of word 1.
            words[key / 64] |= std::uint64_t{1} << (key % 64);
            sorted.push_back(key);
        }
        const OffsetSet owner = OffsetSet::from_sorted(sorted);
        const ChunkSelector selectors[] = {ChunkSelector::bitmap(words), ChunkSelector::sorted(owner),
                                           ChunkSelector::borrowing(owner), ChunkSelector(&hashed)};
        // The bound may pass span by up to 9, which covers bounds beyond every stored key as well
        // as bounds inside the set.
        const std::uint64_t end = rng() % (span + 10);
        Keys expected;
        for (std::uint64_t key : chosen) {
            if (key < end) expected.push_back(key);
        }
        for (const ChunkSelector& selector : selectors) {
            EXPECT_FALSE(selector.selects_all());
            EXPECT_EQ(selector.empty(), chosen.empty());
            EXPECT_EQ(visited(selector, end), expected);
            for (std::uint64_t probe = 0; probe < 40; ++probe) {
                // Half the probes land up to 130 past span, which can reach past the bitmap's last
                // word; the rest are full 64-bit values, and all of these must answer false unless
                // chosen.
                const std::uint64_t key = probe < 20 ? rng() % (span + 130) : rng();
                const bool in = chosen.contains(key);
                EXPECT_EQ(selector.contains(key), in) << key;
                // with_test hands the callback a test callable, and that callable's answer must
                // match contains for the same key.
                EXPECT_EQ(selector.with_test([&](auto test) { return test(key); }), in) << key;
            }
        }
    }
}

// A selector with no set, whether default-built, built from nullptr or built from a null hash-set
// pointer, means every key. It accepts even UINT64_MAX, and iterating below 4 yields 0 to 3.
TEST(ChunkSelector, NullSelectsEveryKey) {
    for (const ChunkSelector& all : {ChunkSelector(), ChunkSelector(nullptr),
                                     ChunkSelector(static_cast<const std::unordered_set<std::uint64_t>*>(nullptr))}) {
        EXPECT_TRUE(all.selects_all());
        EXPECT_FALSE(all.empty());
        EXPECT_TRUE(all.contains(0));
        EXPECT_TRUE(all.contains(UINT64_MAX));
        EXPECT_TRUE(all.with_test([](auto test) { return test(123456789); }));
        EXPECT_EQ(visited(all, 4), (Keys{0, 1, 2, 3}));
    }
    // A non-null but empty set selects nothing, so a null pointer and an empty set behave as
    // opposites.
    const std::unordered_set<std::uint64_t> none;
    EXPECT_TRUE(ChunkSelector(&none).empty());
    EXPECT_TRUE(ChunkSelector::bitmap({0, 0}).empty());
}

}  // namespace
}  // namespace tessarin
