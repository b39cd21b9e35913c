// A general container of the engine: an ordered set of chunk offsets, compact and
// with set algebra, used for live chunks, metadata postings and filter candidates.
#pragma once

#include <algorithm>  // std::lower_bound
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint16_t, std::uint64_t
#include <span>     // std::span
#include <vector>   // std::vector

namespace tessarin {

/// @brief An ordered set of chunk offsets. Offsets are split into a high part and
/// a 16-bit low part; each block of equal high parts keeps its lows sorted, so sets
/// cost about two bytes per offset, updates move at most one block, and set algebra
/// runs as ordered merges block by block.
class OffsetSet {
public:
    OffsetSet() = default;
    /// From offsets already sorted ascending without duplicates.
    static OffsetSet from_sorted(const std::vector<std::size_t>& offsets);

    bool insert(std::size_t offset);
    bool erase(std::size_t offset);
    /// Erases every offset of `offsets` (ascending) that the set holds; returns how
    /// many. Each block is rewritten once however many leave it, so removing many
    /// offsets costs one pass over the blocks they are in, not a move per offset.
    std::size_t erase_sorted(std::span<const std::size_t> offsets);
    bool contains(std::size_t offset) const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    /// Calls `visit(offset)` in ascending order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const Block& block : blocks_) {
            const std::size_t base = static_cast<std::size_t>(block.high) << 16;
            for (std::uint16_t low : block.lows) visit(base | low);
        }
    }
    /// Calls `visit(offset)` in ascending order while it returns true.
    template <typename Visit>
    void for_each_while(Visit&& visit) const {
        for (const Block& block : blocks_) {
            const std::size_t base = static_cast<std::size_t>(block.high) << 16;
            for (std::uint16_t low : block.lows) {
                if (!visit(base | low)) return;
            }
        }
    }
    /// Calls `visit(offset)` for the offsets in [begin, end), ascending; finds the
    /// first by search, so a scan split into ranges reads each offset once.
    template <typename Visit>
    void for_each_in(std::size_t begin, std::size_t end, Visit&& visit) const {
        if (begin >= end) return;
        const std::uint64_t first_high = static_cast<std::uint64_t>(begin) >> 16;
        auto block = std::lower_bound(blocks_.begin(), blocks_.end(), first_high,
                                      [](const Block& b, std::uint64_t high) { return b.high < high; });
        for (; block != blocks_.end(); ++block) {
            const std::size_t base = static_cast<std::size_t>(block->high) << 16;
            if (base >= end) return;
            auto low = block->lows.begin();
            if (block->high == first_high) {
                low = std::lower_bound(low, block->lows.end(), static_cast<std::uint16_t>(begin & 0xFFFF));
            }
            for (; low != block->lows.end(); ++low) {
                const std::size_t offset = base | *low;
                if (offset >= end) return;
                visit(offset);
            }
        }
    }
    std::vector<std::size_t> to_vector() const;

    static OffsetSet set_union(const OffsetSet& a, const OffsetSet& b);
    /// The union of many sets at once (null entries are skipped).
    static OffsetSet union_of(std::span<const OffsetSet* const> sets);
    static OffsetSet set_intersection(const OffsetSet& a, const OffsetSet& b);
    static OffsetSet set_difference(const OffsetSet& a, const OffsetSet& b);

    friend bool operator==(const OffsetSet& a, const OffsetSet& b) noexcept;

private:
    struct Block {
        std::uint64_t high = 0;
        std::vector<std::uint16_t> lows;
        bool operator==(const Block&) const = default;
    };
    std::vector<Block>::iterator find_block(std::uint64_t high);
    std::vector<Block>::const_iterator find_block(std::uint64_t high) const;

    std::vector<Block> blocks_;  // ascending by high, none empty
    std::size_t size_ = 0;
};

}  // namespace tessarin
