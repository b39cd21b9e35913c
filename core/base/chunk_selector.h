// "These chunks only": the one form in which a search is told which chunks it may
// return, whatever narrowed them (a metadata filter, the live chunks, a caller's
// ids), for the vector scan, BM25 and every search built on them. Membership and
// iteration are inline and chosen by representation once per search, never by a
// call per row.
#pragma once

#include <algorithm>      // std::sort
#include <bit>            // std::countr_zero, std::popcount
#include <cstddef>        // std::nullptr_t, std::size_t
#include <cstdint>        // std::uint8_t, std::uint64_t
#include <unordered_set>  // std::unordered_set
#include <utility>        // std::move
#include <vector>         // std::vector

#include "core/base/offset_set.h"

namespace tessarin {

/// @brief A set of keys a search may consider: chunk offsets for a scan of rows,
/// chunk ids for BM25. Every key, a bitmap (keys dense below a bound: one bit
/// each), or sorted keys with membership by search (an `OffsetSet`, owned or
/// borrowed from its owner, which must then outlive the selector).
class ChunkSelector {
public:
    /// Every key.
    ChunkSelector(std::nullptr_t = nullptr) noexcept {}  // NOLINT: "no selection" reads as null
    /// The keys of a hash set, or every key for null: for callers holding ids that way.
    ChunkSelector(const std::unordered_set<std::uint64_t>* keys)  // NOLINT: the same
    {
        if (keys == nullptr) return;
        std::vector<std::size_t> sorted(keys->begin(), keys->end());
        std::sort(sorted.begin(), sorted.end());
        *this = ChunkSelector::sorted(OffsetSet::from_sorted(sorted));
    }

    /// Key k is selected when bit k % 64 of `words[k / 64]` is set.
    static ChunkSelector bitmap(std::vector<std::uint64_t> words) {
        ChunkSelector selector;
        selector.kind_ = Kind::Bitmap;
        selector.words_ = std::move(words);
        return selector;
    }
    static ChunkSelector sorted(OffsetSet keys) {
        ChunkSelector selector;
        selector.kind_ = Kind::Sorted;
        selector.owned_ = std::move(keys);
        return selector;
    }
    /// `keys` must outlive the selector and stay unchanged while it is used.
    static ChunkSelector borrowing(const OffsetSet& keys) noexcept {
        ChunkSelector selector;
        selector.kind_ = Kind::Sorted;
        selector.borrowed_ = &keys;
        return selector;
    }

    bool selects_all() const noexcept { return kind_ == Kind::All; }
    /// True when no key is selected.
    bool empty() const noexcept {
        switch (kind_) {
            case Kind::All: return false;
            case Kind::Bitmap:
                for (std::uint64_t word : words_) {
                    if (word != 0) return false;
                }
                return true;
            case Kind::Sorted: return keys().empty();
        }
        return true;
    }

    bool contains(std::uint64_t key) const noexcept {
        switch (kind_) {
            case Kind::All: return true;
            case Kind::Bitmap: return BitmapTest{words_.data(), words_.size()}(key);
            case Kind::Sorted: return keys().contains(static_cast<std::size_t>(key));
        }
        return false;
    }

    /// Calls `visit(key)` for the selected keys below `end`, ascending.
    template <typename Visit>
    void for_each(std::uint64_t end, Visit&& visit) const {
        switch (kind_) {
            case Kind::All:
                for (std::uint64_t key = 0; key < end; ++key) visit(key);
                return;
            case Kind::Bitmap:
                for (std::size_t w = 0; w < words_.size() && w * 64 < end; ++w) {
                    for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                        const std::uint64_t key = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
                        if (key >= end) return;
                        visit(key);
                    }
                }
                return;
            case Kind::Sorted:
                keys().for_each([&](std::size_t key) {
                    if (key < end) visit(static_cast<std::uint64_t>(key));
                });
                return;
        }
    }

    /// Calls `visit(key)` for the selected keys in [begin, end), ascending: one part
    /// of a scan split by key range.
    template <typename Visit>
    void for_each_in(std::uint64_t begin, std::uint64_t end, Visit&& visit) const {
        if (begin >= end) return;
        switch (kind_) {
            case Kind::All:
                for (std::uint64_t key = begin; key < end; ++key) visit(key);
                return;
            case Kind::Bitmap:
                for (std::size_t w = static_cast<std::size_t>(begin / 64); w < words_.size() && w * 64 < end; ++w) {
                    std::uint64_t bits = words_[w];
                    if (w == begin / 64) bits &= ~std::uint64_t{0} << (begin % 64);
                    for (; bits != 0; bits &= bits - 1) {
                        const std::uint64_t key = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
                        if (key >= end) return;
                        visit(key);
                    }
                }
                return;
            case Kind::Sorted:
                keys().for_each_in(static_cast<std::size_t>(begin), static_cast<std::size_t>(end),
                                   [&](std::size_t key) { visit(static_cast<std::uint64_t>(key)); });
                return;
        }
    }
    /// How many keys a scan of keys below `end` visits at most (`end` for every key).
    std::uint64_t size_below(std::uint64_t end) const noexcept {
        switch (kind_) {
            case Kind::All: return end;
            case Kind::Bitmap: {
                std::uint64_t count = 0;
                for (std::uint64_t word : words_) count += static_cast<std::uint64_t>(std::popcount(word));
                return count < end ? count : end;
            }
            case Kind::Sorted: return keys().size() < end ? keys().size() : end;
        }
        return 0;
    }

    /// Calls `use(test)` with a membership test (`test(key)`) of this selector's own
    /// representation and returns what it returns: a loop asking once per row or
    /// posting is compiled for that representation, with the choice made once.
    template <typename Use>
    decltype(auto) with_test(Use&& use) const {
        switch (kind_) {
            case Kind::Bitmap: return use(BitmapTest{words_.data(), words_.size()});
            case Kind::Sorted: return use(SortedTest{&keys()});
            case Kind::All: break;
        }
        return use(AllTest{});
    }

private:
    enum class Kind : std::uint8_t { All, Bitmap, Sorted };
    struct AllTest {
        bool operator()(std::uint64_t) const noexcept { return true; }
    };
    struct BitmapTest {
        const std::uint64_t* words;
        std::size_t size;
        bool operator()(std::uint64_t key) const noexcept {
            return key / 64 < size && (words[key / 64] >> (key % 64) & 1) != 0;
        }
    };
    struct SortedTest {
        const OffsetSet* keys;
        bool operator()(std::uint64_t key) const noexcept { return keys->contains(static_cast<std::size_t>(key)); }
    };

    const OffsetSet& keys() const noexcept { return borrowed_ != nullptr ? *borrowed_ : owned_; }

    Kind kind_ = Kind::All;
    std::vector<std::uint64_t> words_;
    OffsetSet owned_;
    const OffsetSet* borrowed_ = nullptr;
};

}  // namespace tessarin
