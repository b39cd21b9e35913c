/*
 * Implements the ordered offset set. Each offset is split into a high part (offset >> 16) and a
 * 16-bit low. Blocks are kept ascending by high, each holds its lows sorted and none is empty, and
 * `size_` equals the total number of lows. Updates find a block by binary search, with a fast path
 * for ascending input. The set operations walk the blocks of both sides in high order and merge
 * lows block by block, and `union_of` groups the blocks of many sets by high before merging each
 * group.
 */
#include "core/base/offset_set.h"

#include <algorithm>  // std::copy, std::lower_bound, std::remove_if, std::set_union, std::set_intersection, std::set_difference
#include <bit>        // std::countr_zero
#include <iterator>   // std::back_inserter

namespace tessarin {

namespace {
// Example: offset 70000 = 0x11170 gives high 1 and low 0x1170 (4464), and 1 << 16 | 4464 rebuilds
// 70000.
constexpr std::uint64_t high_of(std::size_t offset) { return static_cast<std::uint64_t>(offset) >> 16; }
constexpr std::uint16_t low_of(std::size_t offset) { return static_cast<std::uint16_t>(offset & 0xFFFFu); }
}  // namespace

// Returns the first block whose high is not below `high`, or end. Callers must still compare
// `high` to tell a match from an insertion point.
std::vector<OffsetSet::Block>::iterator OffsetSet::find_block(std::uint64_t high) {
    return std::lower_bound(blocks_.begin(), blocks_.end(), high,
                            [](const Block& block, std::uint64_t h) { return block.high < h; });
}

std::vector<OffsetSet::Block>::const_iterator OffsetSet::find_block(std::uint64_t high) const {
    return std::lower_bound(blocks_.begin(), blocks_.end(), high,
                            [](const Block& block, std::uint64_t h) { return block.high < h; });
}

// Requires ascending input, so equal highs are adjacent and a new block starts only when the high
// changes. `size_` is taken as the input count, and an empty vector gives an empty set.
OffsetSet OffsetSet::from_sorted(const std::vector<std::size_t>& offsets) {
    OffsetSet set;
    for (std::size_t offset : offsets) {
        if (set.blocks_.empty() || set.blocks_.back().high != high_of(offset)) {
            set.blocks_.push_back(Block{high_of(offset), {}});
        }
        set.blocks_.back().lows.push_back(low_of(offset));
    }
    set.size_ = offsets.size();
    return set;
}

bool OffsetSet::insert(std::size_t offset) {
    const std::uint64_t high = high_of(offset);
    const std::uint16_t low = low_of(offset);
    // Chunks arrive in offset order, so appending is the common case.
    if (blocks_.empty() || blocks_.back().high < high) {
        blocks_.push_back(Block{high, {low}});
        ++size_;
        return true;
    }
    // Here `high` is at most the last block's high, so `find_block` cannot return end.
    auto block = blocks_.back().high == high ? blocks_.end() - 1 : find_block(high);
    if (block->high != high) {
        // The new block is never left empty, because a low is added below. `block` is reassigned
        // from `insert`, since inserting may move the vector.
        block = blocks_.insert(block, Block{high, {}});
    }
    auto& lows = block->lows;
    if (lows.empty() || lows.back() < low) {
        lows.push_back(low);
    } else {
        auto at = std::lower_bound(lows.begin(), lows.end(), low);
        // `at` cannot be end, because `lows.back()` is not below `low`. A duplicate leaves the set
        // and `size_` unchanged.
        if (*at == low) return false;
        lows.insert(at, low);
    }
    ++size_;
    return true;
}

bool OffsetSet::erase(std::size_t offset) {
    const std::uint64_t high = high_of(offset);
    auto block = find_block(high);
    if (block == blocks_.end() || block->high != high) return false;
    auto& lows = block->lows;
    auto at = std::lower_bound(lows.begin(), lows.end(), low_of(offset));
    if (at == lows.end() || *at != low_of(offset)) return false;
    lows.erase(at);
    // Removing the last low removes its block, which keeps every block non-empty.
    if (lows.empty()) blocks_.erase(block);
    --size_;
    return true;
}

// Offsets are taken in groups of equal high, and each group compacts its block in place. `in`
// reads the lows and `out` writes the ones that stay. Example: lows {1,3,5,7} and offsets with
// lows {3,7} leave {1,5}, so removed is 2.
std::size_t OffsetSet::erase_sorted(std::span<const std::size_t> offsets) {
    std::size_t removed = 0;
    bool emptied = false;
    auto block = blocks_.begin();
    for (std::size_t i = 0; i < offsets.size();) {
        const std::uint64_t high = high_of(offsets[i]);
        std::size_t end = i + 1;
        while (end < offsets.size() && high_of(offsets[end]) == high) ++end;
        // The search starts at the previous block, since highs only grow across groups.
        block = std::lower_bound(block, blocks_.end(), high,
                                 [](const Block& b, std::uint64_t h) { return b.high < h; });
        // No remaining block has a high this large, so none of the remaining offsets can be
        // present.
        if (block == blocks_.end()) break;
        if (block->high == high) {
            auto& lows = block->lows;
            auto in = std::lower_bound(lows.begin(), lows.end(), low_of(offsets[i]));
            auto out = in;
            std::size_t next = i;
            for (; in != lows.end() && next < end; ++in) {
                while (next < end && low_of(offsets[next]) < *in) ++next;
                if (next < end && low_of(offsets[next]) == *in) {
                    ++next;
                    continue;
                }
                *out++ = *in;
            }
            // Lows after the last matched one are kept as they are.
            out = std::copy(in, lows.end(), out);
            // The gap between the new and the old end is the number erased.
            removed += static_cast<std::size_t>(lows.end() - out);
            lows.erase(out, lows.end());
            emptied = emptied || lows.empty();
        }
        i = end;
    }
    // Emptied blocks are dropped once at the end, because erasing them inside the loop would
    // invalidate `block`.
    if (emptied) {
        blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.lows.empty(); }),
                      blocks_.end());
    }
    size_ -= removed;
    return removed;
}

bool OffsetSet::contains(std::size_t offset) const noexcept {
    auto block = find_block(high_of(offset));
    if (block == blocks_.end() || block->high != high_of(offset)) return false;
    return std::binary_search(block->lows.begin(), block->lows.end(), low_of(offset));
}

std::vector<std::size_t> OffsetSet::to_vector() const {
    std::vector<std::size_t> out;
    out.reserve(size_);
    for_each([&](std::size_t offset) { out.push_back(offset); });
    return out;
}

bool operator==(const OffsetSet& a, const OffsetSet& b) noexcept {
    // Comparing sizes first ends early before blocks are compared element by element.
    return a.size_ == b.size_ && a.blocks_ == b.blocks_;
}

// Merges the two block lists by high. A block found on one side only is copied whole, and equal
// highs merge their sorted lows. `size_` grows by each block pushed.
OffsetSet OffsetSet::set_union(const OffsetSet& a, const OffsetSet& b) {
    OffsetSet out;
    auto x = a.blocks_.begin(), y = b.blocks_.begin();
    while (x != a.blocks_.end() || y != b.blocks_.end()) {
        if (y == b.blocks_.end() || (x != a.blocks_.end() && x->high < y->high)) {
            out.blocks_.push_back(*x++);
        } else if (x == a.blocks_.end() || y->high < x->high) {
            out.blocks_.push_back(*y++);
        } else {
            Block merged{x->high, {}};
            merged.lows.reserve(std::max(x->lows.size(), y->lows.size()));
            std::set_union(x->lows.begin(), x->lows.end(), y->lows.begin(), y->lows.end(),
                           std::back_inserter(merged.lows));
            out.blocks_.push_back(std::move(merged));
            ++x;
            ++y;
        }
        out.size_ += out.blocks_.back().lows.size();
    }
    return out;
}

OffsetSet OffsetSet::union_of(std::span<const OffsetSet* const> sets) {
    // Blocks grouped by their high part; each group is merged through a bitmap of
    // the 2^16 lows, which costs one pass over the members and no sort.
    std::vector<const Block*> blocks;
    std::uint64_t max_high = 0;
    for (const OffsetSet* set : sets) {
        if (set == nullptr) continue;
        for (const Block& block : set->blocks_) {
            blocks.push_back(&block);
            max_high = std::max(max_high, block.high);
        }
    }
    // A counting sort is used when highs are dense compared with the number of blocks, and a
    // stable sort otherwise. Example: highs 0, 2, 0 give counts starts[1]=2 and starts[3]=1,
    // prefix sums [0,2,2,3], and order 0, 0, 2.
    if (max_high < blocks.size() + 4096) {
        // Counting sort by high: highs are dense for offsets of real chunks.
        std::vector<std::size_t> starts(static_cast<std::size_t>(max_high) + 2, 0);
        // `starts[h + 1]` counts blocks of high h. After the prefix sum, `starts[h]` is the first
        // slot for high h.
        for (const Block* block : blocks) ++starts[block->high + 1];
        for (std::size_t h = 1; h < starts.size(); ++h) starts[h] += starts[h - 1];
        std::vector<const Block*> sorted(blocks.size());
        for (const Block* block : blocks) sorted[starts[block->high]++] = block;
        blocks = std::move(sorted);
    } else {
        std::stable_sort(blocks.begin(), blocks.end(), [](const Block* a, const Block* b) { return a->high < b->high; });
    }
    OffsetSet out;
    std::vector<std::uint64_t> bits;
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        while (j < blocks.size() && blocks[j]->high == blocks[i]->high) ++j;
        if (j - i == 1) {
            // A high found in only one block needs no merge and is copied.
            out.blocks_.push_back(*blocks[i]);
        } else {
            // 1024 words of 64 bits give one bit for each of the 65536 possible lows, cleared for
            // every group.
            bits.assign(std::size_t{1} << 10, 0);
            for (std::size_t k = i; k < j; ++k) {
                for (std::uint16_t low : blocks[k]->lows) bits[low >> 6] |= std::uint64_t{1} << (low & 63);
            }
            Block merged{blocks[i]->high, {}};
            for (std::size_t w = 0; w < bits.size(); ++w) {
                // `word &= word - 1` clears the lowest set bit, and `countr_zero` gives its
                // position. Scanning words in order yields sorted lows, with duplicates collapsed.
                for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
                    merged.lows.push_back(static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
                }
            }
            out.blocks_.push_back(std::move(merged));
        }
        out.size_ += out.blocks_.back().lows.size();
        i = j;
    }
    return out;
}

// Only blocks with equal highs can share offsets, and an empty intersection adds no block.
OffsetSet OffsetSet::set_intersection(const OffsetSet& a, const OffsetSet& b) {
    OffsetSet out;
    auto x = a.blocks_.begin(), y = b.blocks_.begin();
    while (x != a.blocks_.end() && y != b.blocks_.end()) {
        if (x->high < y->high) {
            ++x;
        } else if (y->high < x->high) {
            ++y;
        } else {
            Block common{x->high, {}};
            std::set_intersection(x->lows.begin(), x->lows.end(), y->lows.begin(), y->lows.end(),
                                  std::back_inserter(common.lows));
            if (!common.lows.empty()) {
                out.size_ += common.lows.size();
                out.blocks_.push_back(std::move(common));
            }
            ++x;
            ++y;
        }
    }
    return out;
}

// `y` only moves forward, because both sides are ascending. A block of `a` with no counterpart in
// `b` is copied whole.
OffsetSet OffsetSet::set_difference(const OffsetSet& a, const OffsetSet& b) {
    OffsetSet out;
    auto y = b.blocks_.begin();
    for (const Block& x : a.blocks_) {
        while (y != b.blocks_.end() && y->high < x.high) ++y;
        if (y == b.blocks_.end() || y->high != x.high) {
            out.blocks_.push_back(x);
        } else {
            Block rest{x.high, {}};
            std::set_difference(x.lows.begin(), x.lows.end(), y->lows.begin(), y->lows.end(),
                                std::back_inserter(rest.lows));
            // `continue` skips the `size_` update, which would otherwise count the previous block
            // again.
            if (rest.lows.empty()) continue;
            out.blocks_.push_back(std::move(rest));
        }
        out.size_ += out.blocks_.back().lows.size();
    }
    return out;
}

}  // namespace tessarin
