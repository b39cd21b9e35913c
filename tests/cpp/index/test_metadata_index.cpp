/*
 * Tests OffsetSet and MetadataFilterIndex by comparing them with plain references. OffsetSet is
 * driven through random edits, batch erases and set algebra, and checked against std::set. The
 * filter index is built from metadata maps and asked for candidate sets. A fixed table pins the
 * edge cases: integer against float, NaN, signed zero, infinities, crossed bounds and bad range
 * bounds. Random filters check that matching chunks are never missed and that sets flagged exact
 * hold nothing else. Bulk removal and replace must leave the index exactly as single removes and
 * inserts would.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/index/metadata_index.h"

namespace tessarin {
namespace {

using V = MetadataValue;
using Offsets = std::vector<std::size_t>;
// Shorthand for the special floating values used in metadata and filter bounds throughout the
// file.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(OffsetSet, AgreesWithStdSetUnderRandomEdits) {
    std::mt19937_64 rng(11);
    // Offsets cluster around block edges so blocks split, empty and merge.
    auto pick = [&] {
        // The base is one of 0, 65536, 131072 or 196608.
        std::size_t base = (rng() % 4) << 16;
        // Offsets land within 40 of either end of a 65536-wide range; for base 65536 that is 65536
        // to 65575 or 65496 to 65535 above it, 131032 to 131071.
        return base + (rng() % 2 ? rng() % 40 : 65536 - 1 - rng() % 40);
    };
    // `a` and `b` are edited at random alongside the reference sets `ra` and `rb`, and are used at
    // the end for union, intersection and difference.
    OffsetSet a, b;
    std::set<std::size_t> ra, rb;
    for (int step = 0; step < 20000; ++step) {
        std::size_t offset = pick();
        bool to_a = rng() % 2;
        // Every 400th step a sorted batch is erased from `a`. It may include offsets `a` lacks, so
        // the expected return counts only the members std::set really removed.
        if (step % 400 == 399) {
            // A sorted batch, with offsets the set lacks and whole blocks among them.
            std::set<std::size_t> batch;
            for (int k = 0; k < 60; ++k) batch.insert(pick());
            std::size_t expected = 0;
            for (std::size_t member : batch) expected += ra.erase(member);
            const Offsets sorted(batch.begin(), batch.end());
            ASSERT_EQ(a.erase_sorted(sorted), expected);
            ASSERT_EQ(a.to_vector(), Offsets(ra.begin(), ra.end()));
            ASSERT_EQ(a.size(), ra.size());
        } else if (rng() % 3 == 0) {
            EXPECT_EQ((to_a ? a : b).erase(offset), (to_a ? ra : rb).erase(offset) == 1);
        } else {
            EXPECT_EQ((to_a ? a : b).insert(offset), (to_a ? ra : rb).insert(offset).second);
        }
    }
    ASSERT_EQ(a.to_vector(), Offsets(ra.begin(), ra.end()));
    ASSERT_EQ(a.size(), ra.size());
    Offsets expected;
    std::set_union(ra.begin(), ra.end(), rb.begin(), rb.end(), std::back_inserter(expected));
    // Each set operation is checked for its members and its reported size against the matching
    // std:: algorithm on the reference sets.
    EXPECT_EQ(OffsetSet::set_union(a, b).to_vector(), expected);
    EXPECT_EQ(OffsetSet::set_union(a, b).size(), expected.size());
    expected.clear();
    std::set_intersection(ra.begin(), ra.end(), rb.begin(), rb.end(), std::back_inserter(expected));
    EXPECT_EQ(OffsetSet::set_intersection(a, b).to_vector(), expected);
    EXPECT_EQ(OffsetSet::set_intersection(a, b).size(), expected.size());
    expected.clear();
    std::set_difference(ra.begin(), ra.end(), rb.begin(), rb.end(), std::back_inserter(expected));
    EXPECT_EQ(OffsetSet::set_difference(a, b).to_vector(), expected);
    EXPECT_EQ(OffsetSet::set_difference(a, b).size(), expected.size());
    // A set built from a sorted vector must compare equal to one built by set algebra holding the
    // same offsets.
    EXPECT_EQ(OffsetSet::from_sorted(expected), OffsetSet::set_difference(a, b));
    // 65535 and 65536 sit on either side of a 65536 boundary; 0 is the lowest offset.
    for (std::size_t offset : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, pick()}) {
        EXPECT_EQ(a.contains(offset), ra.count(offset) == 1);
    }
}

// Many sets at once: overlapping blocks, one-element sets, empty and missing sets,
// and highs far apart (the sorted rather than counted grouping).
TEST(OffsetSet, UnionOfManyAgreesWithStdSet) {
    std::mt19937_64 rng(3);
    // With a spread of 4 << 16 the five ranges are close together; with 1 << 40 they are far
    // apart.
    for (const std::size_t spread : {std::size_t{4} << 16, std::size_t{1} << 40}) {
        std::vector<OffsetSet> sets(30);
        std::set<std::size_t> all;
        for (std::size_t s = 0; s < sets.size(); ++s) {
            // Sets 0, 7, 14, 21 and 28 stay empty; other multiples of 3 get one insert; the rest
            // get up to 499 inserts, duplicates included.
            const std::size_t count = s % 7 == 0 ? 0 : (s % 3 == 0 ? 1 : rng() % 500);
            for (std::size_t i = 0; i < count; ++i) {
                // Each offset goes into one of five ranges starting at multiples of spread / 4,
                // plus up to 69999, which crosses a 65536 boundary, so sets overlap and share
                // blocks.
                const std::size_t offset = (rng() % 5) * (spread / 4) + rng() % 70000;
                sets[s].insert(offset);
                all.insert(offset);
            }
        }
        // The list starts with a null pointer, and the union must come out the same as if that
        // entry were absent.
        std::vector<const OffsetSet*> pointers{nullptr};
        for (const OffsetSet& set : sets) pointers.push_back(&set);
        const OffsetSet united = OffsetSet::union_of(pointers);
        EXPECT_EQ(united.to_vector(), Offsets(all.begin(), all.end()));
        EXPECT_EQ(united.size(), all.size());
        EXPECT_EQ(united, OffsetSet::from_sorted(Offsets(all.begin(), all.end())));
    }
    // With no sets at all, union_of returns an empty set.
    EXPECT_TRUE(OffsetSet::union_of({}).empty());
}

// These helpers wrap each filter kind into a Filter node, so the case tables read as expressions.
Filter equals(const char* f, V v) { return Filter{filters::Equals{f, std::move(v)}}; }
Filter not_equals(const char* f, V v) { return Filter{filters::NotEquals{f, std::move(v)}}; }
Filter range(const char* f, std::optional<V> lo, std::optional<V> hi) {
    return Filter{filters::Range{f, std::move(lo), std::move(hi)}};
}
Filter exists(const char* f) { return Filter{filters::Exists{f}}; }
Filter all_of(std::vector<Filter> c) { return Filter{filters::And{std::move(c)}}; }
Filter any_of(std::vector<Filter> c) { return Filter{filters::Or{std::move(c)}}; }

// The candidate offsets, or "none" for no set, or the error text.
std::string candidates(const MetadataFilterIndex& index, const Filter& filter) {
    auto result = index.candidate_set(filter);
    if (!result) return result.error().display();
    if (!result.value()) return "none";
    std::string out = "{";
    for (std::size_t offset : result.value()->to_vector()) {
        if (out.size() > 1) out += ",";
        out += std::to_string(offset);
    }
    return out + "}";
}

// Six chunks at offsets 0 to 5 cover an integer, floats including −0.0, +∞ and NaN, strings, and a
// timestamp. The case table fixes the candidate set each kind of filter node gives on them.
TEST(MetadataFilterIndex, CandidateSetsByNodeKind) {
    MetadataFilterIndex index;
    index.insert(0, {{"a", V::integer(1)}});
    // A float 1.0 does not match Equals integer 1 (that case gives only {0}), yet it falls inside
    // Range from integer 1 (that case gives {0,1,3,4}).
    index.insert(1, {{"a", V::floating(1.0)}});
    index.insert(2, {{"a", V::floating(-0.0)}, {"b", V::string("x")}});
    index.insert(3, {{"a", V::floating(inf)}});
    index.insert(4, {{"a", V::floating(nan)}});
    index.insert(5, {{"b", V::string("y")}, {"t", V::timestamp_millis(7)}});

    struct Case {
        Filter filter;
        std::string expected;
    };
    // Some rules shown by these cases: NotEquals also includes chunks without the field, such as
    // 5. NaN at offset 4 passes every range on "a". An open range from −∞, or a NaN bound, gives
    // no set ("none"). A non-numeric bound is an error even for an unknown field. And skips a
    // child that gives no set, while Or with such a child gives no set. An empty And holds every
    // offset, an empty Or none, and errors pass up through And.
    Case cases[] = {
        {equals("a", V::integer(1)), "{0}"},
        {equals("a", V::floating(0.0)), "{2}"},
        {equals("a", V::floating(nan)), "{}"},
        {equals("a", V::floating(inf)), "{3}"},  // infinity equals itself
        {equals("zz", V::integer(1)), "{}"},
        {not_equals("a", V::integer(1)), "{1,2,3,4,5}"},
        {not_equals("a", V::floating(nan)), "{0,1,2,3,4,5}"},
        {Filter{filters::In{"b", {V::string("y"), V::string("x"), V::string("q")}}}, "{2,5}"},
        {Filter{filters::In{"b", {}}}, "{}"},
        {range("a", V::integer(1), std::nullopt), "{0,1,3,4}"},  // +inf and NaN pass
        {range("a", std::nullopt, V::integer(0)), "{2,4}"},
        {range("a", V::floating(0.0), V::floating(0.0)), "{2,4}"},  // -0.0 is 0.0
        {range("a", V::integer(5), V::integer(3)), "{4}"},  // crossed bounds: only NaN passes
        {range("a", V::floating(-inf), std::nullopt), "none"},
        {range("a", std::nullopt, V::floating(nan)), "none"},
        {range("t", V::integer(6), V::timestamp_millis(7)), "{5}"},
        {range("zz", V::integer(0), std::nullopt), "{}"},
        {range("zz", V::string("x"), std::nullopt), "invalid range filter for metadata field 'zz'"},
        {range("a", V::integer(0), V::boolean(true)), "invalid range filter for metadata field 'a'"},
        {exists("b"), "{2,5}"},
        {exists("zz"), "{}"},
        {all_of({}), "{0,1,2,3,4,5}"},
        {all_of({exists("a"), range("b", V::floating(nan), std::nullopt)}), "{0,1,2,3,4}"},
        {all_of({exists("a"), exists("b")}), "{2}"},
        {any_of({exists("a"), range("b", V::floating(nan), std::nullopt)}), "none"},
        {any_of({range("b", V::floating(nan), std::nullopt), range("b", V::string("x"), std::nullopt)}),
         "none"},
        {any_of({}), "{}"},
        {any_of({exists("t"), equals("a", V::integer(1))}), "{0,5}"},
        {all_of({exists("a"), range("b", V::string("x"), std::nullopt)}),
         "invalid range filter for metadata field 'b'"},
    };
    // Comparing printed forms shows expected and actual sets side by side on failure.
    for (const auto& c : cases) EXPECT_EQ(candidates(index, c.filter), c.expected);
}

TEST(MetadataFilterIndex, RemoveAndEstimates) {
    MetadataFilterIndex index;
    EXPECT_EQ(index.estimated_payload_bytes(), 0u);
    index.insert(0, {{"ab", V::boolean(true)}});
    EXPECT_EQ(index.estimated_payload_bytes(), 27u);
    index.remove(0, {{"ab", V::boolean(true)}});
    EXPECT_EQ(candidates(index, exists("ab")), "{}");
    EXPECT_EQ(index.estimated_payload_bytes(), 2u);  // the field's name stays
    // Removing what was never inserted changes nothing.
    index.insert(1, {{"n", V::integer(3)}});
    const auto before = index.estimated_payload_bytes();
    // Offset 9 was never inserted, and neither the value 4 nor the field "zz" exists, so the
    // estimate and the set for n = 3 stay as they were.
    index.remove(9, {{"n", V::integer(4)}, {"zz", V::string("q")}});
    EXPECT_EQ(index.estimated_payload_bytes(), before);
    EXPECT_EQ(candidates(index, equals("n", V::integer(3))), "{1}");
    index.remove(1, {{"n", V::integer(3)}});
    EXPECT_EQ(candidates(index, range("n", V::integer(0), std::nullopt)), "{}");
    // Once every offset is removed, an empty And yields nothing, so it covers only offsets
    // currently present, not every offset ever inserted.
    EXPECT_EQ(candidates(index, all_of({})), "{}");
}

// The small pools (three letters, five integers, nine floats including ±0, ±∞ and NaN) make equal
// values repeat across chunks and filters.
V random_value(std::mt19937_64& rng) {
    static const double floats[] = {0.0, -0.0, 1.0, 2.5, -3.0, inf, -inf, nan, 1e300};
    switch (rng() % 5) {
        case 0: return V::string(std::string(1, static_cast<char>('a' + rng() % 3)));
        case 1: return V::integer(static_cast<std::int64_t>(rng() % 5) - 2);
        case 2: return V::floating(floats[rng() % std::size(floats)]);
        case 3: return V::boolean(rng() % 2);
        default: return V::timestamp_millis(static_cast<std::int64_t>(rng() % 5) - 2);
    }
}

// Beyond depth 2 only leaf kinds (cases 0 to 4) are drawn, which bounds the recursion; And and Or
// nodes get zero to two children.
Filter random_filter(std::mt19937_64& rng, int depth) {
    static const char* fields[] = {"x", "y", "z"};
    const char* field = fields[rng() % 3];
    auto bound = [&]() -> std::optional<V> {
        if (rng() % 3 == 0) return std::nullopt;
        V v = random_value(rng);
        return v.numeric_view() ? std::optional<V>(v) : std::optional<V>(V::integer(0));
    };
    switch (rng() % (depth > 2 ? 5 : 7)) {
        case 0: return equals(field, random_value(rng));
        case 1: return not_equals(field, random_value(rng));
        case 2: return Filter{filters::In{field, {random_value(rng), random_value(rng)}}};
        case 3: return range(field, bound(), bound());
        case 4: return exists(field);
        default: {
            std::vector<Filter> children;
            for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) children.push_back(random_filter(rng, depth + 1));
            return rng() % 2 ? all_of(std::move(children)) : any_of(std::move(children));
        }
    }
}

// The contract searches rely on: a candidate set never misses a matching chunk,
// and one reported exact holds nothing else (keyword search lets BM25 cut at its
// limit among such a set).
TEST(MetadataFilterIndex, CandidatesAlwaysCoverMatchingChunks) {
    std::mt19937_64 rng(5);
    // 300 chunks, each of the fields x, y and z present with probability 3/4.
    std::vector<MetadataMap> chunks(300);
    MetadataFilterIndex index;
    for (std::size_t offset = 0; offset < chunks.size(); ++offset) {
        for (const char* field : {"x", "y", "z"}) {
            if (rng() % 4 != 0) chunks[offset].insert_or_assign(field, random_value(rng));
        }
        index.insert(offset, chunks[offset]);
    }
    for (std::size_t offset = 0; offset < chunks.size(); offset += 3) index.remove(offset, chunks[offset]);
    std::size_t exact_sets = 0, loose_sets = 0;
    for (int round = 0; round < 2000; ++round) {
        const Filter filter = random_filter(rng, 0);
        // candidates() reports the offsets and an exact flag; the set must equal what
        // candidate_set gives for the same filter.
        auto result = index.candidates(filter);
        ASSERT_TRUE(result);
        const auto& offsets = result.value().offsets;
        auto plain = index.candidate_set(filter);
        ASSERT_TRUE(plain);
        ASSERT_EQ(plain.value().has_value(), offsets.has_value());
        if (!offsets) continue;
        ASSERT_TRUE(*plain.value() == *offsets);
        (result.value().exact ? exact_sets : loose_sets) += 1;
        for (std::size_t offset = 0; offset < chunks.size(); ++offset) {
            if (offset % 3 == 0) {
                ASSERT_FALSE(offsets->contains(offset));
                continue;
            }
            auto matched = matches(filter, chunks[offset]);
            ASSERT_TRUE(matched);
            if (matched.value()) {
                ASSERT_TRUE(offsets->contains(offset)) << "round " << round << " offset " << offset;
            } else if (result.value().exact) {
                ASSERT_FALSE(offsets->contains(offset)) << "exact set, round " << round << " offset " << offset;
            }
        }
    }
    // Both kinds of set must have been met for the test to mean anything.
    EXPECT_GT(exact_sets, 100u);
    // At least one loose set must appear, so the non-exact branch is exercised too.
    EXPECT_GT(loose_sets, 0u);
}

TEST(MetadataFilterIndex, AnAndSkippingAChildGivesALooseSet) {
    MetadataFilterIndex index;
    index.insert(0, {{"k", V::integer(1)}});
    index.insert(1, {{"k", V::integer(1)}, {"n", V::integer(0)}});
    // A range open from −∞ gives no set, so an And containing it narrows only by its other
    // children. Offset 0 lacks "n" yet stays in the result, which makes the set loose.
    const Filter open_range = range("n", V::floating(-inf), std::nullopt);
    auto loose = index.candidates(all_of({equals("k", V::integer(1)), open_range}));
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose.value().exact);
    EXPECT_EQ(loose.value().offsets->to_vector(), (std::vector<std::size_t>{0, 1}));
    // Looseness carries up through the nodes built from the set ...
    auto in_or = index.candidates(any_of({all_of({equals("k", V::integer(1)), open_range}), exists("n")}));
    // An Or with a loose child is itself reported loose.
    EXPECT_FALSE(in_or.value().exact);
    // ... but not when the intersection is empty, or every child narrowed.
    EXPECT_TRUE(index.candidates(all_of({equals("k", V::integer(2)), open_range})).value().exact);
    EXPECT_TRUE(index.candidates(all_of({equals("k", V::integer(1)), exists("n")})).value().exact);
    // An And whose only child is skipped has nothing narrowing it and is loose.
    EXPECT_FALSE(index.candidates(all_of({open_range})).value().exact);
    EXPECT_TRUE(index.candidates(all_of({})).value().exact);
}

// Removing many offsets at once must leave the index as removing them one by one
// does (sets, emptied entries, the size estimate), whether the chunks share maps
// or not; and `replace` as remove-then-insert does.
TEST(MetadataFilterIndex, BulkRemovalAndReplaceEqualOneAtATime) {
    std::mt19937_64 rng(17);
    std::vector<MetadataMap> maps;
    for (int m = 0; m < 12; ++m) {
        // Twelve maps, all with "n" from 0 to 3. Some also carry "s", some "f" (NaN when m = 5),
        // and some "t".
        MetadataMap map{{"n", V::integer(static_cast<std::int64_t>(rng() % 4))}};
        if (m % 3 == 0) map.emplace("s", V::string(m % 2 ? "x" : "y"));
        if (m % 4 == 1) map.emplace("f", V::floating(m == 5 ? nan : 0.5 * static_cast<double>(m)));
        if (m % 5 == 2) map.emplace("t", V::timestamp_millis(m));
        maps.push_back(std::move(map));
    }
    // Runs of offsets sharing a map, spread over several blocks of the offset sets.
    std::vector<const MetadataMap*> of(150000);
    // Runs of about 37 offsets share a map, with a random step of 0 or 1 between runs. The 150000
    // offsets cover three 65536-wide ranges.
    for (std::size_t offset = 0; offset < of.size(); ++offset) of[offset] = &maps[(offset / 37 + rng() % 2) % maps.size()];
    MetadataFilterIndex bulk, single;
    for (std::size_t offset = 0; offset < of.size(); ++offset) {
        bulk.insert(offset, *of[offset]);
        single.insert(offset, *of[offset]);
    }
    const std::vector<Filter> filters = {
        equals("n", V::integer(1)), exists("s"), exists("f"), equals("s", V::string("x")),
        range("n", V::integer(1), V::integer(2)), range("f", V::floating(0.0), std::nullopt), exists("t"),
        not_equals("n", V::integer(0)),
    };
    // Both indexes must agree on the full offset set, the size estimate and the candidates for
    // each listed filter.
    auto agree = [&] {
        EXPECT_EQ(bulk.all(), single.all());
        EXPECT_EQ(bulk.estimated_payload_bytes(), single.estimated_payload_bytes());
        for (const Filter& filter : filters) EXPECT_EQ(candidates(bulk, filter), candidates(single, filter));
    };
    std::vector<std::size_t> leaving;
    std::vector<const MetadataMap*> leaving_maps;
    for (std::size_t offset = 0; offset < of.size(); ++offset) {
        // Whole stretches (a value's whole entry empties) and scattered offsets.
        if ((offset >= 60000 && offset < 100000) || rng() % 7 == 0) {
            leaving.push_back(offset);
            leaving_maps.push_back(of[offset]);
        }
    }
    // remove_all takes offsets in ascending order with their maps at matching positions; `single`
    // removes the same pairs one at a time.
    bulk.remove_all(leaving, leaving_maps);
    for (std::size_t offset : leaving) single.remove(offset, *of[offset]);
    agree();

    // replace must equal remove of the old map followed by insert of the new one, at offsets near
    // the start, in the middle and at the very last offset.
    for (std::size_t offset : {std::size_t{3}, std::size_t{120001}, std::size_t{149999}}) {
        const MetadataMap& before = *of[offset];
        const MetadataMap& after = maps[(offset + 5) % maps.size()];
        bulk.replace(offset, before, after);
        single.remove(offset, before);
        single.insert(offset, after);
    }
    agree();
}

}  // namespace
}  // namespace tessarin
