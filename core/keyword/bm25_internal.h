// The machinery of the BM25 index: posting lists, the impact caches and the locks
// that build them, and the chunk states. Private to the index's sources and to the
// codecs that save and load it; everyone else goes through core/keyword/bm25.h.
#pragma once

#include <algorithm>      // std::sort
#include <array>          // std::array
#include <atomic>         // std::atomic
#include <cstddef>        // std::size_t
#include <cstdint>        // std::uint32_t, std::uint64_t, std::uintptr_t
#include <functional>     // std::equal_to, std::hash
#include <limits>         // std::numeric_limits
#include <memory>         // std::unique_ptr
#include <mutex>          // std::mutex
#include <optional>       // std::optional
#include <span>           // std::span
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move
#include <vector>         // std::vector

#include "core/keyword/bm25.h"

namespace tessarin {

/// @brief Everything a `Bm25Index` holds. Copies get caches that start stale and
/// locks of their own.
struct Bm25Index::State {
    struct Posting {
        std::uint64_t chunk_id;
        std::size_t term_frequency;
    };
    /// A term's postings, ascending by chunk id, in 8 bytes each for the ids the
    /// index hands out: ids up to 2^32 - 1 and their frequencies are two u32 arrays
    /// in one allocation (one per term, however short). Larger ids (only a caller
    /// or a persisted form names them) follow as full postings; a frequency that
    /// does not fit (a text of 4G words) is marked and kept in a map.
    class PostingList {
    public:
        static constexpr std::uint32_t large_frequency = std::numeric_limits<std::uint32_t>::max();

        PostingList() = default;
        PostingList(const PostingList& other);
        PostingList& operator=(const PostingList& other);
        PostingList(PostingList&&) noexcept = default;
        PostingList& operator=(PostingList&&) noexcept = default;

        std::size_t size() const noexcept { return narrow_size_ + (rare_ == nullptr ? 0 : rare_->wide.size()); }
        bool empty() const noexcept { return size() == 0; }
        /// The postings of ids up to 2^32 - 1, which come first.
        std::size_t narrow_size() const noexcept { return narrow_size_; }
        std::size_t narrow_capacity() const noexcept { return capacity_; }
        const std::uint32_t* ids() const noexcept { return data_.get(); }
        /// Beside `ids`; `large_frequency` marks one that `frequency_at` finds elsewhere.
        const std::uint32_t* frequencies() const noexcept { return data_.get() + capacity_; }
        std::size_t frequency_at(std::size_t k) const noexcept;  // k < narrow_size()
        Posting at(std::size_t k) const noexcept;                // k < size()
        bool contains(std::uint64_t chunk_id) const noexcept;
        /// Before any posting of the same id.
        void insert(std::uint64_t chunk_id, std::size_t frequency);
        /// `insert` of each (ids[k], frequencies[k]) in turn, with the same result and
        /// capacity; one copy at most when every id follows the last one held.
        void append(std::span<const std::uint64_t> ids, std::span<const std::size_t> frequencies);
        /// Asks for the lines an `append` reads and writes first (the ends of both
        /// arrays), to be in cache when it comes.
        void prefetch_end() const noexcept {
            if (data_ == nullptr) return;
            __builtin_prefetch(data_.get() + (narrow_size_ > 0 ? narrow_size_ - 1 : 0), 1);
            __builtin_prefetch(data_.get() + capacity_ + narrow_size_, 1);
        }
        /// The first posting of the id, if any.
        void erase(std::uint64_t chunk_id) noexcept;
        void reserve_narrow(std::size_t capacity);
        /// Replaces the list by `count` postings of ids up to 2^32 - 1 that the
        /// caller writes into the two arrays returned (ids, then frequencies):
        /// ascending ids, frequencies below `large_frequency`. Capacity is `count`.
        std::pair<std::uint32_t*, std::uint32_t*> assign_narrow(std::size_t count);

    private:
        struct Rare {
            std::vector<Posting> wide;  // ids above 2^32 - 1, ascending
            std::unordered_map<std::uint32_t, std::size_t> frequencies;  // the marked ones, by chunk id
        };
        std::size_t narrow_find(std::uint32_t chunk_id) const noexcept;  // lower bound
        void grow_narrow(std::size_t capacity);

        std::unique_ptr<std::uint32_t[]> data_;  // ids[capacity_], then frequencies[capacity_]
        std::size_t narrow_size_ = 0;
        std::size_t capacity_ = 0;
        std::unique_ptr<Rare> rare_;
    };
    /// A term's share of the score of each chunk it can score, computed on the
    /// first search that needs it after the statistics changed, so that searches
    /// add stored numbers instead of evaluating the formula per posting. Only
    /// scored chunks (active, with a length, known to the array of chunk states)
    /// are in it, ascending by id; ids fit 32 bits because that array is bounded.
    /// The ids are a copy of the postings' own: a walk of the cache's arrays by id,
    /// which the bounded top k is, measured a few percent faster at 1M chunks than
    /// one of impacts kept beside the postings, for 4 bytes a cached posting.
    /// A copy or move starts stale: the owner's epoch names what it was built for.
    /// The storage is kept for the term's life, never released when the postings
    /// change: a term searched once tends to be searched again, and it takes no
    /// more than the postings have room for.
    struct ImpactCache {
        static constexpr std::size_t block_size = 64;
        struct Block {
            std::uint32_t last_id;  // of the block's last entry
            float max_impact;
        };
        std::atomic<std::uint64_t> epoch{0};  // 0: never built
        // Rebuilt in place after every change: storage that is never zero-filled,
        // and only ever grows.
        std::unique_ptr<std::uint32_t[]> ids;
        std::unique_ptr<float[]> impacts;
        std::unique_ptr<Block[]> blocks;  // one per block_size entries, the last maybe partial
        std::size_t size = 0;
        std::size_t capacity = 0;
        float max_impact = 0.0f;  // of all entries
        // Every impact is +0 or more (never NaN): sums of them then grow with each
        // addend, which is what lets a search bound a chunk's score by the maxima.
        bool nonnegative = true;

        ImpactCache() = default;
        ImpactCache(const ImpactCache&) noexcept {}
        ImpactCache& operator=(const ImpactCache&) noexcept {
            epoch.store(0, std::memory_order_relaxed);
            return *this;
        }
    };
    /// A term's impacts under statistics a caller gave (a corpus this index is a
    /// part of), apart from `ImpactCache`: searches given other statistics must
    /// never rewrite what another search reads, so each is built whole, then
    /// published, and a search holds the one it reads. Valid while the index's
    /// epoch and the average length and idf it was built with stay the same.
    struct GivenImpacts {
        static constexpr std::size_t block_size = ImpactCache::block_size;
        using Block = ImpactCache::Block;
        std::uint64_t epoch = 0;
        std::uint32_t avgdl_bits = 0;
        std::uint32_t idf_bits = 0;
        std::unique_ptr<std::uint32_t[]> ids;
        std::unique_ptr<float[]> impacts;
        std::unique_ptr<Block[]> blocks;
        std::size_t size = 0;
        float max_impact = 0.0f;
        bool nonnegative = true;
    };
    /// Read and replaced under the term's cache lock; empty in a copy.
    struct GivenImpactsSlot {
        std::shared_ptr<const GivenImpacts> impacts;
        GivenImpactsSlot() = default;
        GivenImpactsSlot(const GivenImpactsSlot&) noexcept {}
        GivenImpactsSlot& operator=(const GivenImpactsSlot&) noexcept {
            impacts.reset();
            return *this;
        }
    };
    struct TermPostings {
        PostingList postings;
        std::size_t active_count = 0;
        mutable ImpactCache cache;
        mutable GivenImpactsSlot given;
    };
    /// Searches share the index: a cache is built under one of these locks (chosen
    /// by term) and published through its epoch. Copies get locks of their own.
    struct CacheLocks {
        std::array<std::mutex, 16> locks;
        CacheLocks() = default;
        CacheLocks(const CacheLocks&) noexcept {}
        CacheLocks& operator=(const CacheLocks&) noexcept { return *this; }
        static std::size_t index_of(const void* term) noexcept {
            return (reinterpret_cast<std::uintptr_t>(term) >> 6) % std::tuple_size_v<decltype(locks)>;
        }
        std::mutex& of(const void* term) noexcept { return locks[index_of(term)]; }
    };
    struct ChunkState {
        std::size_t length = 0;
        bool active = false;
        // False only for an active chunk a persisted form listed without a length:
        // it counts as active but is never scored and no length is invented for it.
        bool has_length = true;
    };
    /// Chunk id to state. Scoring looks a chunk up for every merged posting in
    /// ascending id order, so the ids the index hands out (a counter) live in an
    /// array read almost sequentially; ids far beyond the chunk count (only a
    /// persisted form can name them) go to a hash map so they cannot inflate it.
    /// The array takes 8 bytes a chunk: the state packed in 4 (a length too long
    /// for its 29 bits goes to a map) and the length as scoring reads it.
    class ChunkStates {
    public:
        std::optional<ChunkState> find(std::uint64_t chunk_id) const noexcept;
        /// Adds the chunk, or replaces its state.
        void set(std::uint64_t chunk_id, ChunkState state);
        /// Adds the chunk unless present.
        void add_if_absent(std::uint64_t chunk_id, ChunkState state);
        void erase(std::uint64_t chunk_id) noexcept;
        std::size_t size() const noexcept { return size_; }
        bool all_dense() const noexcept { return sparse_.empty(); }
        /// Visits every chunk, dense ids ascending first, then the others in no order.
        template <typename F>
        void for_each(F&& visit) const {
            for (std::size_t id = 0; id < dense_.size(); ++id) {
                if ((dense_[id] & present) != 0) visit(static_cast<std::uint64_t>(id), unpack(id));
            }
            for (const auto& [id, state] : sparse_) visit(id, state);
        }

        /// By chunk id, for the array part (with `all_dense`, every chunk): the length
        /// as the score uses it when the chunk is scored (active, with a length),
        /// else -1. Four bytes a chunk: scoring reads one per posting.
        std::span<const float> scored_lengths() const noexcept { return scored_lengths_; }

    private:
        static constexpr std::uint32_t present = 1, active = 2, has_length = 4;
        static constexpr int length_shift = 3;
        // A length field of this value: the length is in long_lengths_.
        static constexpr std::uint32_t long_length = std::numeric_limits<std::uint32_t>::max() >> length_shift;
        ChunkState unpack(std::size_t dense_id) const noexcept;
        void store(std::size_t dense_id, const ChunkState& state);

        std::vector<std::uint32_t> dense_;
        std::vector<float> scored_lengths_;  // beside dense_
        std::unordered_map<std::uint64_t, std::size_t> long_lengths_;  // of dense ids
        std::unordered_map<std::uint64_t, ChunkState> sparse_;
        std::size_t size_ = 0;
    };
    /// A term whose hash is already known (that of `TermHash`), looked up without hashing it again.
    struct HashedTerm {
        std::string_view text;
        std::size_t hash;
        friend bool operator==(const HashedTerm& a, const std::string& b) noexcept { return a.text == b; }
    };
    // Not noexcept on purpose: the standard library then keeps each node's hash beside
    // it, so a lookup compares hashes before strings and never hashes the keys it
    // passes on the way (a term lookup was a third of merging prepared chunks).
    struct TermHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
        std::size_t operator()(const HashedTerm& term) const { return term.hash; }
    };

    explicit State(Bm25Config config) : config_(std::move(config)) {}

    void add_chunk(std::uint64_t chunk_id, std::string_view text, bool active);
    /// `add_chunk` with the text already counted: each distinct term once, with its
    /// count, in any order; `length` is the token count.
    void add_counted(std::uint64_t chunk_id, std::span<const std::pair<std::string_view, std::size_t>> counted,
                     std::size_t length, bool active);
    /// `given`: statistics to score with instead of the index's own (null: its own).
    template <typename Allowed>
    std::vector<Bm25Hit> search_where(std::string_view query, bool apply_limit, std::size_t limit,
                                      const Bm25QueryStatistics* given, Allowed&& allowed) const;
    struct Statistics;
    bool impacts_fresh(const TermPostings& term) const noexcept;
    /// Builds the term's impacts for the current statistics unless they are fresh,
    /// handing each (chunk id, impact) to `visit` as it goes; false when fresh.
    template <typename Visit>
    bool refresh_impacts(const TermPostings& term, const Statistics& statistics, Visit&& visit) const;
    /// Hands each (chunk id, impact) of `postings` under `statistics` to `visit`
    /// without building a cache.
    template <typename Visit>
    void visit_impacts(const PostingList& postings, float idf, const Statistics& statistics, Visit&& visit) const;
    /// The term's impacts under given statistics (and `idf` from them), built unless
    /// the published ones fit.
    std::shared_ptr<const GivenImpacts> given_impacts(const TermPostings& term, float idf,
                                                      const Statistics& statistics) const;
    void deactivate_terms(std::uint64_t chunk_id, const std::vector<std::string>* tokens);
    void deactivate_many(std::span<const std::uint64_t> chunk_ids, std::span<const std::string_view> texts);
    void recover_after_fork() noexcept;
    void remove_postings(std::uint64_t chunk_id);

    Bm25Config config_;
    std::unordered_map<std::string, TermPostings, TermHash, std::equal_to<>> terms_;
    // Length and activity of every added chunk: one lookup per posting while scoring.
    ChunkStates chunks_;
    std::size_t active_count_ = 0;
    std::size_t total_length_ = 0;
    // Bumped by every change, so caches built before it are stale; starts above the
    // 0 of a cache never built.
    std::uint64_t epoch_ = 1;
    mutable CacheLocks cache_locks_;
};

// Read for every posting and chunk a search merges, and for every chunk a batch
// adds, from the index's other sources (bm25_search.cpp, bm25_ingest.cpp): inline.

inline std::size_t Bm25Index::State::PostingList::frequency_at(std::size_t k) const noexcept {
    const std::uint32_t frequency = frequencies()[k];
    if (frequency != large_frequency) return frequency;
    return rare_->frequencies.find(ids()[k])->second;
}

inline Bm25Index::State::Posting Bm25Index::State::PostingList::at(std::size_t k) const noexcept {
    if (k < narrow_size_) return Posting{ids()[k], frequency_at(k)};
    return rare_->wide[k - narrow_size_];
}

inline Bm25Index::State::ChunkState Bm25Index::State::ChunkStates::unpack(std::size_t dense_id) const noexcept {
    const std::uint32_t word = dense_[dense_id];
    const std::uint32_t length = word >> length_shift;
    return ChunkState{length == long_length ? long_lengths_.find(dense_id)->second : length, (word & active) != 0,
                      (word & has_length) != 0};
}

inline std::optional<Bm25Index::State::ChunkState> Bm25Index::State::ChunkStates::find(
    std::uint64_t chunk_id) const noexcept {
    if (chunk_id < dense_.size() && (dense_[chunk_id] & present) != 0) return unpack(chunk_id);
    // The array may have grown past an id the map took when it was far beyond it.
    if (sparse_.empty()) return std::nullopt;
    auto found = sparse_.find(chunk_id);
    if (found == sparse_.end()) return std::nullopt;
    return found->second;
}

/// Distinct tokens in ascending byte order with their counts.
inline std::vector<std::pair<std::string, std::size_t>> count_terms(std::vector<std::string> tokens) {
    std::sort(tokens.begin(), tokens.end());
    std::vector<std::pair<std::string, std::size_t>> counted;
    for (auto& token : tokens) {
        if (!counted.empty() && counted.back().first == token) {
            ++counted.back().second;
        } else {
            counted.emplace_back(std::move(token), 1);
        }
    }
    return counted;
}

}  // namespace tessarin
