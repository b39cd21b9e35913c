// The one order of every ranked list the engine returns (higher score by the IEEE
// total order, then the smaller chunk id), so that equal inputs rank identically
// in every search, and the bounded collector of the best k.
#pragma once

#include <algorithm>  // std::push_heap, std::pop_heap, std::sort
#include <cstddef>    // std::size_t
#include <cstdint>    // std::int32_t, std::uint64_t
#include <limits>     // std::numeric_limits
#include <utility>    // std::move
#include <vector>     // std::vector

#include "core/base/numeric.h"

namespace tessarin {

/// Higher score first by the IEEE total order, then the smaller chunk id.
inline bool compare_scores(float score_a, std::uint64_t id_a, float score_b, std::uint64_t id_b) noexcept {
    const auto ka = f32_total_order_key(score_a), kb = f32_total_order_key(score_b);
    if (ka != kb) return ka > kb;
    return id_a < id_b;
}

/// A scored row of a scan: its chunk id for the order, its offset to find it again.
struct ScoredChunk {
    float score;
    std::uint64_t chunk_id;
    std::size_t offset;
};

/// @brief The best `limit` chunks offered, by `compare_scores`; never reserves
/// `limit` up front.
class TopK {
public:
    explicit TopK(std::size_t limit) : limit_(limit) {}
    void offer(const ScoredChunk& candidate) {
        if (heap_.size() < limit_) {
            heap_.push_back(candidate);
            std::push_heap(heap_.begin(), heap_.end(), better);
        } else if (limit_ > 0 && better(candidate, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), better);
            heap_.back() = candidate;
            std::push_heap(heap_.begin(), heap_.end(), better);
        } else {
            return;
        }
        if (heap_.size() == limit_) entry_key_ = f32_total_order_key(heap_.front().score);
    }
    /// False when a score cannot enter however its chunk id compares, so the
    /// caller need not look the chunk up. One comparison: this runs once per row.
    bool could_enter(float score) const noexcept { return f32_total_order_key(score) >= entry_key_; }
    /// The total-order key a score must reach to be offered at all (`could_enter`),
    /// for screens that test many scores at once.
    std::int32_t entry_key() const noexcept { return entry_key_; }
    /// The chunks held, best first; the collector is empty afterwards.
    std::vector<ScoredChunk> take_sorted() {
        std::sort(heap_.begin(), heap_.end(), better);
        return std::move(heap_);
    }

private:
    // "Better" as the heap's less-than keeps the worst chunk held on top.
    static bool better(const ScoredChunk& a, const ScoredChunk& b) noexcept {
        return compare_scores(a.score, a.chunk_id, b.score, b.chunk_id);
    }

    std::size_t limit_;
    std::vector<ScoredChunk> heap_;
    // The key a score needs to reach once the heap is full; below every key until then.
    std::int32_t entry_key_ = std::numeric_limits<std::int32_t>::min();
};

}  // namespace tessarin
