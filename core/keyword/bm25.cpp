// The BM25 index itself: its posting lists and chunk states, the changes one
// chunk at a time, and the persisted form. Batch ingest is in bm25_ingest.cpp,
// searching in bm25_search.cpp.
#include "core/keyword/bm25.h"
#include "core/keyword/bm25_internal.h"
#include "core/base/numeric.h"

#include <algorithm>  // std::copy_n, std::copy_backward, std::lower_bound, std::max
#include <iterator>   // std::distance, std::next
#include <limits>     // std::numeric_limits
#include <memory>     // std::make_unique_for_overwrite
#include <unordered_set>  // std::unordered_set

namespace tessarin {

// ---------------------------------------------------------------------------------
// Posting lists

Bm25Index::State::PostingList::PostingList(const PostingList& other)
    : narrow_size_(other.narrow_size_),
      rare_(other.rare_ == nullptr ? nullptr : std::make_unique<Rare>(*other.rare_)) {
    // An empty list allocates nothing. Otherwise the copy gets exactly narrow_size_ slots, with
    // the ids in the first half of the block and the frequencies from offset capacity_.
    if (narrow_size_ == 0) return;
    data_.reset(new std::uint32_t[2 * narrow_size_]);
    capacity_ = narrow_size_;
    std::copy_n(other.ids(), narrow_size_, data_.get());
    std::copy_n(other.frequencies(), narrow_size_, data_.get() + capacity_);
}

Bm25Index::State::PostingList& Bm25Index::State::PostingList::operator=(const PostingList& other) {
    // The copy is built before anything is replaced, so a throwing allocation leaves this list as
    // it was.
    if (this != &other) *this = PostingList(other);
    return *this;
}



std::size_t Bm25Index::State::PostingList::narrow_find(std::uint32_t chunk_id) const noexcept {
    // This is a binary search over the ascending narrow ids. It gives the index of the first id
    // not below chunk_id, or narrow_size_ when every id is smaller.
    return static_cast<std::size_t>(std::lower_bound(ids(), ids() + narrow_size_, chunk_id) - ids());
}

namespace {

// Ids up to this value go into the narrow arrays as 32-bit values; larger ids go into the sorted
// wide vector of rare_.
constexpr std::uint64_t max_narrow_id = std::numeric_limits<std::uint32_t>::max();

bool wide_before(const auto& posting, std::uint64_t chunk_id) { return posting.chunk_id < chunk_id; }

}  // namespace

bool Bm25Index::State::PostingList::contains(std::uint64_t chunk_id) const noexcept {
    // Insert keeps narrow and wide ids apart, so only one of the two sorted stores is searched.
    if (chunk_id <= max_narrow_id) {
        const std::size_t at = narrow_find(static_cast<std::uint32_t>(chunk_id));
        return at < narrow_size_ && ids()[at] == chunk_id;
    }
    if (rare_ == nullptr) return false;
    auto at = std::lower_bound(rare_->wide.begin(), rare_->wide.end(), chunk_id, wide_before<Posting>);
    return at != rare_->wide.end() && at->chunk_id == chunk_id;
}

void Bm25Index::State::PostingList::grow_narrow(std::size_t capacity) {
    // Both halves move, because the frequency half starts at the new capacity, which must be at
    // least narrow_size_. Slots past narrow_size_ stay uninitialized.
    auto data = std::make_unique_for_overwrite<std::uint32_t[]>(2 * capacity);
    if (narrow_size_ > 0) {
        std::copy_n(ids(), narrow_size_, data.get());
        std::copy_n(frequencies(), narrow_size_, data.get() + capacity);
    }
    data_ = std::move(data);
    capacity_ = capacity;
}

void Bm25Index::State::PostingList::reserve_narrow(std::size_t capacity) {
    if (capacity > capacity_) grow_narrow(capacity);
}

std::pair<std::uint32_t*, std::uint32_t*> Bm25Index::State::PostingList::assign_narrow(std::size_t count) {
    // This replaces the whole list, wide postings and large frequencies included. The caller must
    // write count ids and count frequencies through the returned pointers.
    rare_.reset();
    data_ = std::make_unique_for_overwrite<std::uint32_t[]>(2 * count);
    capacity_ = count;
    narrow_size_ = count;
    return {data_.get(), data_.get() + count};
}

void Bm25Index::State::PostingList::insert(std::uint64_t chunk_id, std::size_t frequency) {
    // A wide id goes into rare_->wide at its sorted place.
    if (chunk_id > max_narrow_id) {
        if (rare_ == nullptr) rare_ = std::make_unique<Rare>();
        auto& wide = rare_->wide;
        wide.insert(std::lower_bound(wide.begin(), wide.end(), chunk_id, wide_before<Posting>),
                    Posting{chunk_id, frequency});
        return;
    }
    const auto id = static_cast<std::uint32_t>(chunk_id);
    // A frequency of large_frequency or more is kept in full in rare_->frequencies. The narrow
    // slot holds large_frequency as a marker, which erase looks for.
    const bool large = frequency >= large_frequency;
    if (large) {
        if (rare_ == nullptr) rare_ = std::make_unique<Rare>();
        rare_->frequencies[id] = frequency;
    }
    // By half again: less room left over than doubling, for few more copies.
    if (narrow_size_ == capacity_) grow_narrow(std::max<std::size_t>(3, capacity_ + capacity_ / 2));
    // These pointers are taken after any growth, since grow_narrow replaces the block and moves
    // the frequency half.
    std::uint32_t* const id_of = data_.get();
    std::uint32_t* const frequency_of = id_of + capacity_;
    // An id above the last one goes at the end with no search. Example: with ids 2, 5, 9, a new id
    // 7 gives at = 2, and 9 shifts up.
    const std::size_t at = narrow_size_ == 0 || id_of[narrow_size_ - 1] < id ? narrow_size_ : narrow_find(id);
    std::copy_backward(id_of + at, id_of + narrow_size_, id_of + narrow_size_ + 1);
    std::copy_backward(frequency_of + at, frequency_of + narrow_size_, frequency_of + narrow_size_ + 1);
    id_of[at] = id;
    frequency_of[at] = large ? large_frequency : static_cast<std::uint32_t>(frequency);
    ++narrow_size_;
}

void Bm25Index::State::PostingList::append(std::span<const std::uint64_t> ids,
                                           std::span<const std::size_t> frequencies) {
    const std::size_t count = ids.size();
    // The fast path needs every new id above the last narrow id and no wide postings. The loop
    // below also needs narrow ids, frequencies below large_frequency and strictly ascending ids.
    // An empty batch takes the insert loop, which does nothing.
    bool in_order = count > 0 && (narrow_size_ == 0 || this->ids()[narrow_size_ - 1] < ids[0]) &&
                    (rare_ == nullptr || rare_->wide.empty());
    for (std::size_t k = 0; k < count && in_order; ++k) {
        in_order = ids[k] <= max_narrow_id && frequencies[k] < large_frequency && (k == 0 || ids[k - 1] < ids[k]);
    }
    if (!in_order) {
        for (std::size_t k = 0; k < count; ++k) insert(ids[k], frequencies[k]);
        return;
    }
    // The capacity that inserting one at a time would reach.
    std::size_t capacity = capacity_;
    while (capacity < narrow_size_ + count) capacity = std::max<std::size_t>(3, capacity + capacity / 2);
    // Example: a capacity of 0 and five ids step through 3, 4 and 6, giving the 6 slots that five
    // single inserts would leave.
    if (capacity != capacity_) grow_narrow(capacity);
    std::uint32_t* const id_of = data_.get() + narrow_size_;
    std::uint32_t* const frequency_of = data_.get() + capacity_ + narrow_size_;
    for (std::size_t k = 0; k < count; ++k) {
        id_of[k] = static_cast<std::uint32_t>(ids[k]);
        // Every frequency here is below large_frequency, so it fits the narrow slot as is.
        frequency_of[k] = static_cast<std::uint32_t>(frequencies[k]);
    }
    narrow_size_ += count;
}

void Bm25Index::State::PostingList::erase(std::uint64_t chunk_id) noexcept {
    if (chunk_id > max_narrow_id) {
        if (rare_ == nullptr) return;
        auto& wide = rare_->wide;
        auto at = std::lower_bound(wide.begin(), wide.end(), chunk_id, wide_before<Posting>);
        if (at != wide.end() && at->chunk_id == chunk_id) wide.erase(at);
        return;
    }
    const auto id = static_cast<std::uint32_t>(chunk_id);
    const std::size_t at = narrow_find(id);
    if (at == narrow_size_ || ids()[at] != id) return;
    std::uint32_t* const id_of = data_.get();
    std::uint32_t* const frequency_of = id_of + capacity_;
    // The marker means insert put the full frequency in rare_, so that entry goes with the
    // posting.
    if (frequency_of[at] == large_frequency) rare_->frequencies.erase(id);
    // The tail shifts down one slot in both halves; capacity stays the same, so the block never
    // shrinks.
    std::copy(id_of + at + 1, id_of + narrow_size_, id_of + at);
    std::copy(frequency_of + at + 1, frequency_of + narrow_size_, frequency_of + at);
    --narrow_size_;
}

// ---------------------------------------------------------------------------------
// Chunk states


void Bm25Index::State::ChunkStates::store(std::size_t dense_id, const ChunkState& state) {
    // Each dense_ word packs the present, active and has_length flags with the length shifted up.
    // A length of long_length or more is stored as long_length, with its value in long_lengths_.
    const bool long_one = state.length >= long_length;
    if (long_one) {
        long_lengths_[dense_id] = state.length;
    } else if ((dense_[dense_id] >> length_shift) == long_length) {
        long_lengths_.erase(dense_id);
    }
    const auto length = long_one ? long_length : static_cast<std::uint32_t>(state.length);
    dense_[dense_id] = present | (state.active ? active : 0) | (state.has_length ? has_length : 0) |
                       (length << length_shift);
    const bool scored = state.active && state.has_length;
    // -1 marks a chunk that does not score, being inactive or without a length.
    scored_lengths_[dense_id] = scored ? static_cast<float>(state.length) : -1.0f;
}


void Bm25Index::State::ChunkStates::set(std::uint64_t chunk_id, ChunkState state) {
    // An id keeps the store it was first given: a present dense slot, or else its entry in
    // sparse_. Only a new id chooses between them.
    if (chunk_id < dense_.size() && (dense_[chunk_id] & present) != 0) {
        store(chunk_id, state);
        return;
    }
    if (auto found = sparse_.find(chunk_id); found != sparse_.end()) {
        found->second = state;
        return;
    }
    // Generous for counters, bounded for hostile ids.
    const std::uint64_t dense_limit = saturating_add(saturating_mul(size_, 4), std::uint64_t{1} << 20);
    // Example: with 10 chunks stored the limit is 40 + 1048576, so a new id of 1048615 goes dense
    // and 1048616 goes sparse.
    if (chunk_id < dense_limit) {
        if (chunk_id >= dense_.size()) {
            const std::size_t wanted = static_cast<std::size_t>(chunk_id) + 1;
            if (wanted > dense_.capacity()) {
                // Capacity at least doubles, so growing one id at a time costs amortized constant
                // time; scored_lengths_ is reserved to match.
                dense_.reserve(std::max(wanted, dense_.capacity() * 2));
                scored_lengths_.reserve(dense_.capacity());
            }
            dense_.resize(wanted, 0);
            scored_lengths_.resize(wanted, -1.0f);
        }
        store(chunk_id, state);
    } else {
        sparse_.emplace(chunk_id, state);
    }
    ++size_;
}

void Bm25Index::State::ChunkStates::add_if_absent(std::uint64_t chunk_id, ChunkState state) {
    if (!find(chunk_id).has_value()) set(chunk_id, state);
}

void Bm25Index::State::ChunkStates::erase(std::uint64_t chunk_id) noexcept {
    if (chunk_id < dense_.size() && (dense_[chunk_id] & present) != 0) {
        if ((dense_[chunk_id] >> length_shift) == long_length) long_lengths_.erase(chunk_id);
        // The slot stays, zeroed to not present, so dense_ never shrinks.
        dense_[chunk_id] = 0;
        scored_lengths_[chunk_id] = -1.0f;
        --size_;
    } else if (sparse_.erase(chunk_id) > 0) {
        --size_;
    }
}

// ---------------------------------------------------------------------------------
// The index

Bm25Index::Bm25Index(Bm25Config config) : state_(std::make_unique<State>(std::move(config))) {}
Bm25Index::~Bm25Index() = default;
// Copies are deep. Assignment builds the new State before it releases the old one, so a throwing
// copy leaves the target unchanged.
Bm25Index::Bm25Index(const Bm25Index& other) : state_(std::make_unique<State>(*other.state_)) {}
Bm25Index& Bm25Index::operator=(const Bm25Index& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
// Moving leaves state_ null in the source, which is why a moved-from index may only be assigned to
// or destroyed.
Bm25Index::Bm25Index(Bm25Index&&) noexcept = default;
Bm25Index& Bm25Index::operator=(Bm25Index&&) noexcept = default;

const Bm25Config& Bm25Index::config() const noexcept { return state_->config_; }
std::size_t Bm25Index::active_chunk_count() const noexcept { return state_->active_count_; }
std::size_t Bm25Index::total_length() const noexcept { return state_->total_length_; }
std::size_t Bm25Index::term_count() const noexcept { return state_->terms_.size(); }
std::size_t Bm25Index::chunk_length_count() const noexcept { return state_->chunks_.size(); }

// ---------------------------------------------------------------------------------
// Changes

void Bm25Index::State::remove_postings(std::uint64_t chunk_id) {
    // Every term is visited, so the cost grows with the term count. A term left with no postings
    // is removed, and erase returns the next iterator.
    for (auto term = terms_.begin(); term != terms_.end();) {
        auto& postings = term->second.postings;
        postings.erase(chunk_id);
        term = postings.empty() ? terms_.erase(term) : std::next(term);
    }
}

void Bm25Index::State::add_chunk(std::uint64_t chunk_id, std::string_view text, bool active) {
    std::vector<std::string> tokens = tokenize(text, config_.stop_words);
    const std::size_t length = tokens.size();
    const std::vector<std::pair<std::string, std::size_t>> counted = count_terms(std::move(tokens));
    // The views point into counted, which lives until add_counted returns.
    std::vector<std::pair<std::string_view, std::size_t>> views(counted.begin(), counted.end());
    add_counted(chunk_id, views, length, active);
}

void Bm25Index::State::add_counted(std::uint64_t chunk_id,
                                   std::span<const std::pair<std::string_view, std::size_t>> counted,
                                   std::size_t length, bool active) {
    ++epoch_;
    // deactivate_terms reads the chunk's state and postings to take it out of the counts and
    // total_length_, so it must run before either is erased.
    if (chunks_.find(chunk_id).has_value()) {
        // Re-adding replaces everything the chunk had; this path is rare.
        deactivate_terms(chunk_id, nullptr);
        chunks_.erase(chunk_id);
        remove_postings(chunk_id);
    }
    for (const auto& [term, count] : counted) {
        auto found = terms_.find(term);
        // The map key is a copy of the term, because the view points into the caller's storage.
        if (found == terms_.end()) found = terms_.emplace(std::string(term), TermPostings{}).first;
        found->second.postings.insert(chunk_id, count);
        if (active) ++found->second.active_count;
    }
    chunks_.set(chunk_id, ChunkState{length, active});
    if (active) {
        ++active_count_;
        total_length_ += length;
    }
}

void Bm25Index::State::deactivate_terms(std::uint64_t chunk_id, const std::vector<std::string>* tokens) {
    const std::optional<ChunkState> found = chunks_.find(chunk_id);
    // An unknown or already inactive chunk changes nothing, not even epoch_.
    if (!found.has_value() || !found->active) return;
    ++epoch_;
    ChunkState state = *found;
    state.active = false;
    chunks_.set(chunk_id, state);
    --active_count_;
    // The subtraction is clamped, so total_length_ cannot wrap below 0.
    if (state.has_length) total_length_ -= std::min(total_length_, state.length);
    auto drop = [&](TermPostings& term) {
        // Only terms whose postings hold the chunk lose one; the check on active_count > 0 keeps
        // the count from wrapping.
        if (term.active_count > 0 && term.postings.contains(chunk_id)) --term.active_count;
    };
    if (tokens == nullptr) {
        for (auto& [text, term] : terms_) drop(term);
        return;
    }
    // The tokens are grouped by count_terms, so a repeated token reaches its term once. Terms the
    // index lacks are skipped.
    for (const auto& [text, count] : count_terms(*tokens)) {
        if (auto term = terms_.find(std::string_view(text)); term != terms_.end()) drop(term->second);
    }
}

void Bm25Index::State::deactivate_many(std::span<const std::uint64_t> chunk_ids,
                                       std::span<const std::string_view> texts) {
    std::size_t leaving_length = 0;
    std::uint64_t largest = 0;
    // The first pass counts only active chunks. It gives the length that would leave and the
    // largest id, which sizes the bitmap.
    for (std::uint64_t chunk_id : chunk_ids) {
        const std::optional<ChunkState> found = chunks_.find(chunk_id);
        if (!found || !found->active) continue;
        if (found->has_length) leaving_length += found->length;
        largest = std::max(largest, chunk_id);
    }
    // Tokenizing a text costs far more per token than the walk costs per posting
    // (about one per token): one text at a time unless a good part of all is leaving.
    if (leaving_length * 8 < total_length_ + 4 * terms_.size()) {
        for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
            // texts[i] pairs with chunk_ids[i]. A repeated id finds its chunk already inactive and
            // is skipped, here and in the walk.
            const std::vector<std::string> tokens = tokenize(texts[i], config_.stop_words);
            deactivate_terms(chunk_ids[i], &tokens);
        }
        return;
    }
    ++epoch_;
    // The leaving active chunks: a bitmap over ids the index handed out (a counter),
    // a set for the far ids only a persisted form names.
    const bool dense = largest / 64 < 4 * (chunks_.size() + chunk_ids.size()) + 1024;
    std::vector<std::uint64_t> bits(dense ? static_cast<std::size_t>(largest / 64 + 1) : 0, 0);
    std::unordered_set<std::uint64_t> far;
    for (std::uint64_t chunk_id : chunk_ids) {
        std::optional<ChunkState> state = chunks_.find(chunk_id);
        if (!state || !state->active) continue;
        state->active = false;
        chunks_.set(chunk_id, *state);
        --active_count_;
        if (state->has_length) total_length_ -= std::min(total_length_, state->length);
        if (dense) {
            bits[static_cast<std::size_t>(chunk_id / 64)] |= std::uint64_t{1} << (chunk_id % 64);
        } else {
            far.insert(chunk_id);
        }
    }
    auto leaving = [&](std::uint64_t chunk_id) {
        if (!dense) return far.contains(chunk_id);
        // Ids past the end of the bitmap cannot be leaving, since the bitmap covers every id up to
        // largest.
        return chunk_id / 64 < bits.size() && (bits[static_cast<std::size_t>(chunk_id / 64)] >> (chunk_id % 64) & 1) != 0;
    };
    for (auto& [text, term] : terms_) {
        const PostingList& postings = term.postings;
        // Each chunk once, as a term of its text is dropped once.
        std::optional<std::uint64_t> previous;
        // The walk stops once the term has no active chunk left, as nothing more can be
        // decremented.
        for (std::size_t k = 0; k < postings.size() && term.active_count > 0; ++k) {
            const std::uint64_t chunk_id = k < postings.narrow_size() ? postings.ids()[k] : postings.at(k).chunk_id;
            if (chunk_id == previous) continue;
            previous = chunk_id;
            if (leaving(chunk_id)) --term.active_count;
        }
    }
}

void Bm25Index::deactivate_chunks(std::span<const std::uint64_t> chunk_ids, std::span<const std::string_view> texts) {
    // texts needs an entry for each chunk id on the per-text path; the walk path never reads them.
    state_->deactivate_many(chunk_ids, texts);
}

void Bm25Index::add_chunk(std::uint64_t chunk_id, std::string_view text, bool active) {
    state_->add_chunk(chunk_id, text, active);
}

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id) { state_->deactivate_terms(chunk_id, nullptr); }

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id, std::string_view text) {
    const std::vector<std::string> tokens = tokenize(text, state_->config_.stop_words);
    state_->deactivate_terms(chunk_id, &tokens);
}

// ---------------------------------------------------------------------------------
// The persisted form

PersistedBm25Index Bm25Index::to_persisted() const {
    PersistedBm25Index persisted;
    const State& state = *state_;
    for (const auto& [text, term] : state.terms_) {
        // Ordered maps make the result independent of hash order. A chunk id met twice in one list
        // keeps its first frequency.
        auto& postings = persisted.postings[text];
        for (std::size_t k = 0; k < term.postings.size(); ++k) {
            const State::Posting posting = term.postings.at(k);
            postings.emplace(posting.chunk_id, posting.term_frequency);
        }
    }
    state.chunks_.for_each([&](std::uint64_t chunk_id, const State::ChunkState& chunk) {
        if (chunk.has_length) persisted.chunk_lengths.emplace(chunk_id, chunk.length);
        if (chunk.active) persisted.active_chunks.insert(chunk_id);
    });
    return persisted;
}

Bm25Index Bm25Index::from_persisted(Bm25Config config, const PersistedBm25Index& persisted) {
    Bm25Index index(std::move(config));
    State& state = *index.state_;
    for (const auto& [chunk_id, length] : persisted.chunk_lengths) {
        // total_length_ sums only active chunks with a length, matching what deactivation
        // subtracts.
        const bool active = persisted.active_chunks.contains(chunk_id);
        state.chunks_.set(chunk_id, State::ChunkState{length, active});
        if (active) state.total_length_ += length;
    }
    for (std::uint64_t chunk_id : persisted.active_chunks) {
        // An active chunk without a length still gets a state, with length 0 and has_length false,
        // so active_count_ matches the size of the set.
        state.chunks_.add_if_absent(chunk_id, State::ChunkState{0, true, false});
    }
    state.active_count_ = persisted.active_chunks.size();
    for (const auto& [text, postings] : persisted.postings) {
        if (postings.empty()) continue;
        State::TermPostings term;
        // Map keys ascend, so the narrow ids come first. Reserving room for them avoids regrowth,
        // and each insert lands past the last id, with no search.
        const auto narrow_end = postings.upper_bound(max_narrow_id);
        term.postings.reserve_narrow(static_cast<std::size_t>(std::distance(postings.begin(), narrow_end)));
        for (const auto& [chunk_id, frequency] : postings) {
            term.postings.insert(chunk_id, frequency);
            if (persisted.active_chunks.contains(chunk_id)) ++term.active_count;
        }
        state.terms_.emplace(text, std::move(term));
    }
    return index;
}

std::uint64_t Bm25Index::estimated_payload_bytes() const noexcept {
    const State& state = *state_;
    std::uint64_t total = 0;
    for (const auto& [text, term] : state.terms_) {
        // Example: the term "cat" with 2 postings adds 3 + 32 + 8 = 43 bytes. The saturating adds
        // cap the total at the uint64 maximum.
        total = saturating_add(total, saturating_add(text.size(), saturating_add(16 * term.postings.size(), 8)));
    }
    std::uint64_t lengths = 0;
    state.chunks_.for_each([&](std::uint64_t, const State::ChunkState& chunk) { lengths += chunk.has_length ? 1 : 0; });
    total = saturating_add(total, saturating_mul(lengths, 16));
    return saturating_add(total, 8 * state.active_count_);
}

}  // namespace tessarin
