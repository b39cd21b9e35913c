#include "core/keyword/bm25.h"
#include "core/keyword/bm25_internal.h"
#include "core/base/numeric.h"
#include "core/base/worker_pool.h"

#include <algorithm>  // std::sort, std::lower_bound, std::push_heap
#include <array>      // std::array
#include <bit>        // std::countr_zero
#include <cmath>      // std::log, std::signbit
#include <cstdint>    // std::uintptr_t
#include <functional> // std::hash
#include <iterator>   // std::distance
#include <limits>     // std::numeric_limits
#include <memory>     // std::make_unique_for_overwrite
#include <new>        // placement new

namespace tessarin {

// ---------------------------------------------------------------------------------
// BM25 index

namespace {

// Distinct tokens in ascending byte order with their counts.
std::vector<std::pair<std::string, std::size_t>> count_terms(std::vector<std::string> tokens) {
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

}  // namespace

// ---------------------------------------------------------------------------------
// Posting lists

Bm25Index::State::PostingList::PostingList(const PostingList& other)
    : narrow_size_(other.narrow_size_),
      rare_(other.rare_ == nullptr ? nullptr : std::make_unique<Rare>(*other.rare_)) {
    if (narrow_size_ == 0) return;
    data_.reset(new std::uint32_t[2 * narrow_size_]);
    capacity_ = narrow_size_;
    std::copy_n(other.ids(), narrow_size_, data_.get());
    std::copy_n(other.frequencies(), narrow_size_, data_.get() + capacity_);
}

Bm25Index::State::PostingList& Bm25Index::State::PostingList::operator=(const PostingList& other) {
    if (this != &other) *this = PostingList(other);
    return *this;
}

std::size_t Bm25Index::State::PostingList::frequency_at(std::size_t k) const noexcept {
    const std::uint32_t frequency = frequencies()[k];
    if (frequency != large_frequency) return frequency;
    return rare_->frequencies.find(ids()[k])->second;
}

Bm25Index::State::Posting Bm25Index::State::PostingList::at(std::size_t k) const noexcept {
    if (k < narrow_size_) return Posting{ids()[k], frequency_at(k)};
    return rare_->wide[k - narrow_size_];
}

std::size_t Bm25Index::State::PostingList::narrow_find(std::uint32_t chunk_id) const noexcept {
    return static_cast<std::size_t>(std::lower_bound(ids(), ids() + narrow_size_, chunk_id) - ids());
}

namespace {

constexpr std::uint64_t max_narrow_id = std::numeric_limits<std::uint32_t>::max();

bool wide_before(const auto& posting, std::uint64_t chunk_id) { return posting.chunk_id < chunk_id; }

}  // namespace

bool Bm25Index::State::PostingList::contains(std::uint64_t chunk_id) const noexcept {
    if (chunk_id <= max_narrow_id) {
        const std::size_t at = narrow_find(static_cast<std::uint32_t>(chunk_id));
        return at < narrow_size_ && ids()[at] == chunk_id;
    }
    if (rare_ == nullptr) return false;
    auto at = std::lower_bound(rare_->wide.begin(), rare_->wide.end(), chunk_id, wide_before<Posting>);
    return at != rare_->wide.end() && at->chunk_id == chunk_id;
}

void Bm25Index::State::PostingList::grow_narrow(std::size_t capacity) {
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
    rare_.reset();
    data_ = std::make_unique_for_overwrite<std::uint32_t[]>(2 * count);
    capacity_ = count;
    narrow_size_ = count;
    return {data_.get(), data_.get() + count};
}

void Bm25Index::State::PostingList::insert(std::uint64_t chunk_id, std::size_t frequency) {
    if (chunk_id > max_narrow_id) {
        if (rare_ == nullptr) rare_ = std::make_unique<Rare>();
        auto& wide = rare_->wide;
        wide.insert(std::lower_bound(wide.begin(), wide.end(), chunk_id, wide_before<Posting>),
                    Posting{chunk_id, frequency});
        return;
    }
    const auto id = static_cast<std::uint32_t>(chunk_id);
    const bool large = frequency >= large_frequency;
    if (large) {
        if (rare_ == nullptr) rare_ = std::make_unique<Rare>();
        rare_->frequencies[id] = frequency;
    }
    // By half again: less room left over than doubling, for few more copies.
    if (narrow_size_ == capacity_) grow_narrow(std::max<std::size_t>(3, capacity_ + capacity_ / 2));
    std::uint32_t* const id_of = data_.get();
    std::uint32_t* const frequency_of = id_of + capacity_;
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
    if (capacity != capacity_) grow_narrow(capacity);
    std::uint32_t* const id_of = data_.get() + narrow_size_;
    std::uint32_t* const frequency_of = data_.get() + capacity_ + narrow_size_;
    for (std::size_t k = 0; k < count; ++k) {
        id_of[k] = static_cast<std::uint32_t>(ids[k]);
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
    if (frequency_of[at] == large_frequency) rare_->frequencies.erase(id);
    std::copy(id_of + at + 1, id_of + narrow_size_, id_of + at);
    std::copy(frequency_of + at + 1, frequency_of + narrow_size_, frequency_of + at);
    --narrow_size_;
}

// ---------------------------------------------------------------------------------
// Chunk states

Bm25Index::State::ChunkState Bm25Index::State::ChunkStates::unpack(std::size_t dense_id) const noexcept {
    const std::uint32_t word = dense_[dense_id];
    const std::uint32_t length = word >> length_shift;
    return ChunkState{length == long_length ? long_lengths_.find(dense_id)->second : length, (word & active) != 0,
                      (word & has_length) != 0};
}

void Bm25Index::State::ChunkStates::store(std::size_t dense_id, const ChunkState& state) {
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
    scored_lengths_[dense_id] = scored ? static_cast<float>(state.length) : -1.0f;
}

std::optional<Bm25Index::State::ChunkState> Bm25Index::State::ChunkStates::find(std::uint64_t chunk_id) const noexcept {
    if (chunk_id < dense_.size() && (dense_[chunk_id] & present) != 0) return unpack(chunk_id);
    // The array may have grown past an id the map took when it was far beyond it.
    if (sparse_.empty()) return std::nullopt;
    auto found = sparse_.find(chunk_id);
    if (found == sparse_.end()) return std::nullopt;
    return found->second;
}

void Bm25Index::State::ChunkStates::set(std::uint64_t chunk_id, ChunkState state) {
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
    if (chunk_id < dense_limit) {
        if (chunk_id >= dense_.size()) {
            const std::size_t wanted = static_cast<std::size_t>(chunk_id) + 1;
            if (wanted > dense_.capacity()) {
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
Bm25Index::Bm25Index(const Bm25Index& other) : state_(std::make_unique<State>(*other.state_)) {}
Bm25Index& Bm25Index::operator=(const Bm25Index& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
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
    std::vector<std::pair<std::string_view, std::size_t>> views(counted.begin(), counted.end());
    add_counted(chunk_id, views, length, active);
}

void Bm25Index::State::add_counted(std::uint64_t chunk_id,
                                   std::span<const std::pair<std::string_view, std::size_t>> counted,
                                   std::size_t length, bool active) {
    ++epoch_;
    if (chunks_.find(chunk_id).has_value()) {
        // Re-adding replaces everything the chunk had; this path is rare.
        deactivate_terms(chunk_id, nullptr);
        chunks_.erase(chunk_id);
        remove_postings(chunk_id);
    }
    for (const auto& [term, count] : counted) {
        auto found = terms_.find(term);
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

// ---------------------------------------------------------------------------------
// Prepared chunks: tokenized and counted on the worker pool, merged in afterwards

// The texts are split into contiguous parts, one per task. Each part keeps its own
// distinct terms (a copy of each, once) and, per text, its (term, count) pairs, so
// that merging looks each distinct term of a part up once instead of every token.
struct Bm25PreparedChunks::Data {
    struct Term {
        std::size_t offset;  // into the part's chars
        std::size_t length;
        std::uint64_t hash;
    };
    struct Count {
        std::uint32_t term;  // into the part's terms
        std::size_t count;
    };
    // One task fills each part, growing its containers token by token: parts on
    // cache lines of their own keep the tasks from writing to each other's lines.
    struct alignas(128) Part {
        std::string chars;
        std::vector<Term> terms;
        std::vector<Count> counts;
        std::string_view term(std::uint32_t t) const noexcept {
            return std::string_view(chars).substr(terms[t].offset, terms[t].length);
        }
    };
    struct Text {
        std::uint32_t part;
        std::size_t first;  // into the part's counts
        std::size_t count;
        std::size_t length;  // tokens
    };
    std::vector<Part> parts;
    std::vector<Text> texts;
};

Bm25PreparedChunks::Bm25PreparedChunks() : data_(std::make_unique<Data>()) {}
Bm25PreparedChunks::~Bm25PreparedChunks() = default;
Bm25PreparedChunks::Bm25PreparedChunks(Bm25PreparedChunks&&) noexcept = default;
Bm25PreparedChunks& Bm25PreparedChunks::operator=(Bm25PreparedChunks&&) noexcept = default;
std::size_t Bm25PreparedChunks::size() const noexcept { return data_->texts.size(); }
std::size_t Bm25PreparedChunks::length(std::size_t index) const noexcept { return data_->texts[index].length; }
std::size_t Bm25PreparedChunks::part_count() const noexcept { return data_->parts.size(); }

namespace {

// Texts per task below which splitting does not pay for a second term table.
constexpr std::size_t min_texts_per_task = 32;
// Chunks per thread below which their postings are appended on one.
constexpr std::size_t min_entries_per_append_task = 64;

// A part's distinct terms while its texts are counted: open addressing over term
// numbers, with the hash kept beside each term.
class PartTerms {
public:
    explicit PartTerms(Bm25PreparedChunks::Data::Part& part) : part_(part), slots_(1024, 0) {}

    std::uint32_t intern(std::string_view token) {
        const std::uint64_t hash = std::hash<std::string_view>{}(token);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) break;
            const auto& term = part_.terms[slot - 1];
            if (term.hash == hash && part_.term(slot - 1) == token) return slot - 1;
        }
        const auto number = static_cast<std::uint32_t>(part_.terms.size());
        part_.terms.push_back({part_.chars.size(), token.size(), hash});
        part_.chars.append(token);
        if ((part_.terms.size()) * 2 > slots_.size()) {
            grow();
        } else {
            place(number, hash);
        }
        return number;
    }

private:
    void place(std::uint32_t number, std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = number + 1;
    }
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        for (std::uint32_t t = 0; t < part_.terms.size(); ++t) place(t, part_.terms[t].hash);
    }

    Bm25PreparedChunks::Data::Part& part_;
    std::vector<std::uint32_t> slots_;  // term number + 1; 0 empty
};

}  // namespace

Bm25PreparedChunks Bm25Index::prepare(std::span<const std::string_view> texts) const {
    Bm25PreparedChunks prepared = prepare_layout(texts);
    run_tasks(prepared.part_count(), [&](std::size_t part) { prepare_part(prepared, texts, part); });
    return prepared;
}

Bm25PreparedChunks Bm25Index::prepare_layout(std::span<const std::string_view> texts) const {
    Bm25PreparedChunks prepared;
    Bm25PreparedChunks::Data& data = *prepared.data_;
    data.parts.resize(task_count_for(texts.size(), min_texts_per_task));
    data.texts.resize(texts.size());
    // Known before any part is filled, so that an append can be planned meanwhile.
    for (std::size_t p = 0; p < data.parts.size(); ++p) {
        const TaskRange range = task_range(texts.size(), data.parts.size(), p);
        for (std::size_t i = range.begin; i < range.end; ++i) data.texts[i].part = static_cast<std::uint32_t>(p);
    }
    return prepared;
}

void Bm25Index::prepare_part(Bm25PreparedChunks& prepared, std::span<const std::string_view> texts,
                             std::size_t task) const {
    Bm25PreparedChunks::Data& data = *prepared.data_;
    const StopWords& stop_words = state_->config_.stop_words;
    const TaskRange range = task_range(texts.size(), data.parts.size(), task);
    Bm25PreparedChunks::Data::Part& part = data.parts[task];
    PartTerms terms(part);
    // Where each term last occurred: its count of the current text is updated in place.
    std::vector<std::size_t> last_text, at;
    TokenVisitor visitor;
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const std::size_t first = part.counts.size();
        std::size_t length = 0;
        visitor.visit(texts[i], stop_words, [&](std::string_view token) {
            ++length;
            const std::uint32_t term = terms.intern(token);
            if (term >= last_text.size()) {
                last_text.push_back(static_cast<std::size_t>(-1));
                at.push_back(0);
            }
            if (last_text[term] == i) {
                ++part.counts[at[term]].count;
                return;
            }
            last_text[term] = i;
            at[term] = part.counts.size();
            part.counts.push_back({term, 1});
        });
        data.texts[i] = {static_cast<std::uint32_t>(task), first, part.counts.size() - first, length};
    }
}

void Bm25Index::add_prepared(const Bm25PreparedChunks& prepared, std::span<const Bm25PreparedEntry> entries) {
    if (entries.empty()) return;
    if (std::optional<Bm25Append> steps = begin_append(prepared, entries)) {
        run_tasks(prepared.part_count(), [&](std::size_t part) { gather(*steps, part); });
        add_missing_terms(*steps);
        run_tasks(steps->task_count(), [&](std::size_t task) { append(*steps, task); });
        finish(*steps);
        return;
    }
    // Chunks already known, or ids or texts out of order, go one by one as `add_chunk` would.
    State& state = *state_;
    const Bm25PreparedChunks::Data& data = *prepared.data_;
    std::vector<std::pair<std::string_view, std::size_t>> counted;
    for (const Bm25PreparedEntry& entry : entries) {
        const auto& text = data.texts[entry.index];
        const auto& part = data.parts[text.part];
        counted.clear();
        for (std::size_t c = text.first; c < text.first + text.count; ++c) {
            counted.emplace_back(part.term(part.counts[c].term), part.counts[c].count);
        }
        state.add_counted(entry.chunk_id, counted, text.length, entry.active);
    }
}

// Each part's postings gathered per term (its chunks in order), and the terms its
// entries use looked up in the index (nothing changes it meanwhile), noting the
// missing ones in the order of their first use. The missing terms are then made
// one at a time, part after part: in the order of their first use by the entries,
// as one thread makes them. Then the postings are appended term by term: a
// frequent term's postings of a whole batch in one step; a term belongs to one
// task (chosen by its address), and parts are visited in order, so every list
// grows exactly as one thread would grow it.
struct Bm25Append::Data {
    // Filled by a task each, on lines of their own (see `Part`).
    struct alignas(128) Gathered {
        std::vector<std::size_t> starts;  // per local term, into the two below; one more at the end
        std::vector<std::uint64_t> ids;
        std::vector<std::size_t> frequencies;
        std::vector<std::uint32_t> active;                   // per local term
        std::vector<Bm25Index::State::TermPostings*> found;  // per local term: null when missing or unused
        std::vector<std::uint32_t> missing;  // used, not in the index: in the order of first use
    };
    const Bm25PreparedChunks::Data* prepared = nullptr;
    std::span<const Bm25PreparedEntry> entries;
    std::vector<std::size_t> part_entries;  // per part, into `entries`; one more at the end
    std::vector<Gathered> gathered;         // per part
    std::size_t task_count = 1;
};

Bm25Append::Bm25Append() : data_(std::make_unique<Data>()) {}
Bm25Append::~Bm25Append() = default;
Bm25Append::Bm25Append(Bm25Append&&) noexcept = default;
Bm25Append& Bm25Append::operator=(Bm25Append&&) noexcept = default;
std::size_t Bm25Append::task_count() const noexcept { return data_->task_count; }

std::optional<Bm25Append> Bm25Index::begin_append(const Bm25PreparedChunks& prepared,
                                                  std::span<const Bm25PreparedEntry> entries) const {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if ((k > 0 && (entries[k - 1].chunk_id >= entries[k].chunk_id || entries[k - 1].index >= entries[k].index)) ||
            state_->chunks_.find(entries[k].chunk_id).has_value()) {
            return std::nullopt;
        }
    }
    Bm25Append steps;
    Bm25Append::Data& out = *steps.data_;
    const Bm25PreparedChunks::Data& data = *prepared.data_;
    out.prepared = &data;
    out.entries = entries;
    out.gathered.resize(data.parts.size());
    // Entries are in ascending text order: each part's entries are one run.
    out.part_entries.assign(data.parts.size() + 1, 0);
    for (const Bm25PreparedEntry& entry : entries) ++out.part_entries[data.texts[entry.index].part + 1];
    for (std::size_t p = 0; p < data.parts.size(); ++p) out.part_entries[p + 1] += out.part_entries[p];
    // Twice as many tasks as threads: a worker that starts late holds the others up less.
    const std::size_t threads = task_count_for(entries.size(), min_entries_per_append_task);
    out.task_count = threads > 1 ? 2 * threads : 1;
    return steps;
}

void Bm25Index::gather(Bm25Append& append, std::size_t p) const {
    Bm25Append::Data& steps = *append.data_;
    const Bm25PreparedChunks::Data::Part& part = steps.prepared->parts[p];
    const auto& texts = steps.prepared->texts;
    Bm25Append::Data::Gathered& out = steps.gathered[p];
    const std::span<const Bm25PreparedEntry> own =
        steps.entries.subspan(steps.part_entries[p], steps.part_entries[p + 1] - steps.part_entries[p]);
    out.starts.assign(part.terms.size() + 1, 0);
    out.active.assign(part.terms.size(), 0);
    out.found.assign(part.terms.size(), nullptr);
    std::vector<std::uint32_t> used;  // in the order of first use
    for (const Bm25PreparedEntry& entry : own) {
        const auto& text = texts[entry.index];
        for (std::size_t c = text.first; c < text.first + text.count; ++c) {
            const std::uint32_t term = part.counts[c].term;
            if (out.starts[term + 1]++ == 0) used.push_back(term);
        }
    }
    for (const std::uint32_t t : used) {
        auto at = state_->terms_.find(State::HashedTerm{part.term(t), part.terms[t].hash});
        if (at != state_->terms_.end()) {
            out.found[t] = &at->second;
        } else {
            out.missing.push_back(t);
        }
    }
    for (std::size_t t = 0; t < part.terms.size(); ++t) out.starts[t + 1] += out.starts[t];
    std::vector<std::size_t> next(out.starts.begin(), out.starts.end() - 1);
    out.ids.resize(out.starts.back());
    out.frequencies.resize(out.starts.back());
    for (const Bm25PreparedEntry& entry : own) {
        const auto& text = texts[entry.index];
        for (std::size_t c = text.first; c < text.first + text.count; ++c) {
            const std::uint32_t term = part.counts[c].term;
            out.ids[next[term]] = entry.chunk_id;
            out.frequencies[next[term]++] = part.counts[c].count;
            if (entry.active) ++out.active[term];
        }
    }
}

void Bm25Index::add_missing_terms(Bm25Append& append) {
    Bm25Append::Data& steps = *append.data_;
    State& state = *state_;
    ++state.epoch_;
    for (std::size_t p = 0; p < steps.gathered.size(); ++p) {
        const Bm25PreparedChunks::Data::Part& part = steps.prepared->parts[p];
        for (const std::uint32_t t : steps.gathered[p].missing) {
            const std::string_view name = part.term(t);
            auto at = state.terms_.find(State::HashedTerm{name, part.terms[t].hash});
            if (at == state.terms_.end()) at = state.terms_.emplace(std::string(name), State::TermPostings{}).first;
            steps.gathered[p].found[t] = &at->second;  // nodes stay put when the table grows
        }
    }
}

void Bm25Index::append(Bm25Append& append, std::size_t task) {
    const Bm25Append::Data& steps = *append.data_;
    // This task's terms first, in the order they are appended to.
    struct Own {
        const Bm25Append::Data::Gathered* part;
        std::uint32_t term;
    };
    std::vector<Own> own;
    for (const Bm25Append::Data::Gathered& part : steps.gathered) {
        for (std::size_t t = 0; t + 1 < part.starts.size(); ++t) {
            if (part.starts[t] == part.starts[t + 1]) continue;
            if ((reinterpret_cast<std::uintptr_t>(part.found[t]) >> 8) % steps.task_count != task) continue;
            own.push_back({&part, static_cast<std::uint32_t>(t)});
        }
    }
    // Each term and each list's end is a cache miss of its own: terms are asked for
    // 16 appends ahead and list ends (read through the term, in cache by then) 8
    // ahead, so that the misses overlap instead of each waiting in turn.
    constexpr std::size_t term_distance = 16, end_distance = 8;
    auto term_of = [&](std::size_t k) { return own[k].part->found[own[k].term]; };
    for (std::size_t k = 0; k < own.size(); ++k) {
        if (k + term_distance < own.size()) __builtin_prefetch(term_of(k + term_distance), 1);
        if (k + end_distance < own.size()) term_of(k + end_distance)->postings.prefetch_end();
        const Bm25Append::Data::Gathered& part = *own[k].part;
        const std::size_t t = own[k].term, begin = part.starts[t], end = part.starts[t + 1];
        State::TermPostings* term = part.found[t];
        term->postings.append(std::span(part.ids).subspan(begin, end - begin),
                              std::span(part.frequencies).subspan(begin, end - begin));
        term->active_count += part.active[t];
    }
}

void Bm25Index::finish(Bm25Append& append) {
    const Bm25Append::Data& steps = *append.data_;
    State& state = *state_;
    for (const Bm25PreparedEntry& entry : steps.entries) {
        const std::size_t length = steps.prepared->texts[entry.index].length;
        state.chunks_.set(entry.chunk_id, State::ChunkState{length, entry.active});
        if (entry.active) {
            ++state.active_count_;
            state.total_length_ += length;
        }
    }
}

void Bm25Index::State::deactivate_terms(std::uint64_t chunk_id, const std::vector<std::string>* tokens) {
    const std::optional<ChunkState> found = chunks_.find(chunk_id);
    if (!found.has_value() || !found->active) return;
    ++epoch_;
    ChunkState state = *found;
    state.active = false;
    chunks_.set(chunk_id, state);
    --active_count_;
    if (state.has_length) total_length_ -= std::min(total_length_, state.length);
    auto drop = [&](TermPostings& term) {
        if (term.active_count > 0 && term.postings.contains(chunk_id)) --term.active_count;
    };
    if (tokens == nullptr) {
        for (auto& [text, term] : terms_) drop(term);
        return;
    }
    for (const auto& [text, count] : count_terms(*tokens)) {
        if (auto term = terms_.find(std::string_view(text)); term != terms_.end()) drop(term->second);
    }
}

void Bm25Index::add_chunk(std::uint64_t chunk_id, std::string_view text, bool active) {
    state_->add_chunk(chunk_id, text, active);
}

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id) { state_->deactivate_terms(chunk_id, nullptr); }

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id, std::string_view text) {
    const std::vector<std::string> tokens = tokenize(text, state_->config_.stop_words);
    state_->deactivate_terms(chunk_id, &tokens);
}

void Bm25Index::recover_after_fork() noexcept { state_->recover_after_fork(); }

void Bm25Index::State::recover_after_fork() noexcept {
    std::array<bool, std::tuple_size_v<decltype(cache_locks_.locks)>> lost{};
    bool any_lost = false;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        std::mutex& lock = cache_locks_.locks[i];
        if (lock.try_lock()) {
            lock.unlock();
            continue;
        }
        // Its holder is gone: nobody will unlock it, so a fresh one takes its place.
        new (&lock) std::mutex();
        lost[i] = true;
        any_lost = true;
    }
    if (!any_lost) return;
    for (auto& [text, term] : terms_) {
        if (!lost[CacheLocks::index_of(&term)]) continue;
        // Perhaps caught half-way through being replaced: forgotten, never freed.
        new (&term.given.impacts) std::shared_ptr<const GivenImpacts>();
        ImpactCache& cache = term.cache;
        // Published whole before the fork: nobody was writing it.
        if (cache.epoch.load(std::memory_order_relaxed) == epoch_) continue;
        // Perhaps half-written, arrays included: rebuilt from nothing.
        cache.epoch.store(0, std::memory_order_relaxed);
        cache.size = 0;
        cache.capacity = 0;
    }
}

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query, bool apply_limit, std::size_t limit,
                                                  const ChunkSelector& only) const {
    if (!only.selects_all() && only.empty()) return {};
    return only.with_test(
        [&](auto allowed) { return state_->search_where(query, apply_limit, limit, nullptr, allowed); });
}

Bm25QueryStatistics Bm25Index::query_statistics(std::string_view query) const {
    const State& state = *state_;
    Bm25QueryStatistics statistics;
    statistics.chunk_count = state.active_count_;
    statistics.total_length = state.total_length_;
    for (auto& [term, count] : count_terms(tokenize(query, state.config_.stop_words))) {
        auto found = state.terms_.find(std::string_view(term));
        statistics.document_frequencies.emplace(std::move(term),
                                                found == state.terms_.end() ? 0 : found->second.active_count);
    }
    return statistics;
}

std::vector<Bm25Hit> Bm25Index::search_with_statistics(std::string_view query, const Bm25QueryStatistics& statistics,
                                                       bool apply_limit, std::size_t limit,
                                                       const ChunkSelector& only) const {
    if (!only.selects_all() && only.empty()) return {};
    return only.with_test(
        [&](auto allowed) { return state_->search_where(query, apply_limit, limit, &statistics, allowed); });
}

namespace {

// Term at a time into accumulators indexed by chunk id: a tight loop per impact
// list. The accumulators belong to the thread (searches run concurrently) and only
// the touched entries are cleared afterwards.
// `each_impact(c, visit)` hands term c's (chunk id, impact) pairs to `visit`.
template <typename EachImpact, typename Allowed, typename Keep, typename Scored>
void add_up(std::size_t term_count, EachImpact& each_impact, std::size_t chunk_slots, Allowed& allowed, Keep& keep,
            std::vector<Scored>& scored, bool apply_limit, std::size_t limit) {
    struct Sum {
        float score;
        std::uint32_t terms;  // bit c: term c matched
    };
    thread_local std::vector<Sum> thread_sums;
    thread_local std::vector<std::uint32_t> thread_touched;
    // Plain locals: through the thread-local vectors every iteration would look
    // the thread's storage up again and reload what the stores might alias.
    std::vector<Sum>& sums = thread_sums;
    std::vector<std::uint32_t>& touched = thread_touched;
    if (sums.size() < chunk_slots) sums.assign(chunk_slots, Sum{0.0f, 0});
    touched.clear();
    // The sums must be all zero when the next search on this thread starts, even
    // if this one ends by an exception (memory exhaustion while collecting).
    struct ClearOnUnwind {
        std::vector<Sum>& sums;
        std::vector<std::uint32_t>& touched;
        bool finished = false;
        ~ClearOnUnwind() {
            if (finished) return;
            for (std::uint32_t chunk_id : touched) sums[chunk_id] = Sum{0.0f, 0};
            touched.clear();
        }
    } clear_on_unwind{sums, touched};
    Sum* const sum_of = sums.data();
    for (std::size_t c = 0; c < term_count; ++c) {
        const std::uint32_t bit = std::uint32_t{1} << c;
        each_impact(c, [&](std::uint32_t chunk_id, float impact) {
            if (!allowed(chunk_id)) return;
            Sum& sum = sum_of[chunk_id];
            if (sum.terms == 0) touched.push_back(chunk_id);  // first, so a throw leaves no stray sum
            sum.score = impact + sum.score;
            sum.terms |= bit;
        });
    }
    // Once the heap is full, most sums fall below its worst entry: one key
    // comparison settles them (equal keys still go by chunk id in `keep`).
    std::int32_t entry_key = std::numeric_limits<std::int32_t>::min();
    for (std::uint32_t chunk_id : touched) {
        Sum& sum = sum_of[chunk_id];
        if (f32_total_order_key(sum.score) >= entry_key) {
            keep(Scored{chunk_id, sum.score, 0, 0, sum.terms});
            if (apply_limit && limit > 0 && scored.size() == limit) entry_key = f32_total_order_key(scored.front().score);
        }
        sum = Sum{0.0f, 0};
    }
    clear_on_unwind.finished = true;  // collecting cleared every sum it read
}

// Top `limit` (> 0) by walking the impact lists together in ascending chunk id,
// skipping what cannot enter: with every impact +0 or more, a chunk's f32 score is
// at most the sum of its terms' largest impacts (f32 addition never decreases when
// an addend grows), and a chunk reached later loses a tie to every hit held, which
// all have smaller ids. So once `limit` hits are held, a chunk whose bound is at
// most the worst of them is skipped: whole blocks of impacts by their maxima, the
// lists whose maxima together stay below that worst (they only complete scores
// found through the others), and single chunks as their partial sums grow.
template <typename Cache, typename Allowed, typename Keep, typename Scored>
void top_k_by_bounds(const std::vector<const Cache*>& caches, Allowed& allowed, Keep& keep,
                     std::vector<Scored>& scored, std::size_t limit) {
    constexpr std::size_t block_size = Cache::block_size;
    constexpr std::uint64_t end_id = std::numeric_limits<std::uint64_t>::max();
    struct Cursor {
        const std::uint32_t* ids;
        const float* impacts;
        const typename Cache::Block* blocks;
        std::size_t at;
        std::size_t size;
        float max_impact;
        std::uint32_t c;  // index into caches: the term's place in query-term order

        std::uint64_t id() const noexcept { return at < size ? ids[at] : end_id; }
        // To the first entry at or past `target`, over whole blocks first.
        void advance_to(std::uint64_t target) noexcept {
            if (at >= size || ids[at] >= target) return;
            std::size_t block = at / block_size;
            if (blocks[block].last_id < target) {
                const std::size_t block_count = (size + block_size - 1) / block_size;
                do {
                    ++block;
                } while (block < block_count && blocks[block].last_id < target);
                if (block == block_count) {
                    at = size;
                    return;
                }
                at = block * block_size;
            }
            const std::uint32_t* block_end = ids + std::min(size, (block + 1) * block_size);
            at = static_cast<std::size_t>(std::lower_bound(ids + at, block_end, target) - ids);
        }
    };
    std::vector<Cursor> cursors;  // by largest impact, ascending
    for (std::uint32_t c = 0; c < caches.size(); ++c) {
        const Cache& cache = *caches[c];
        if (cache.size == 0) continue;
        cursors.push_back(Cursor{cache.ids.get(), cache.impacts.get(), cache.blocks.get(), 0, cache.size,
                                 cache.max_impact, c});
    }
    std::sort(cursors.begin(), cursors.end(),
              [](const Cursor& x, const Cursor& y) { return x.max_impact < y.max_impact; });
    const std::size_t n = cursors.size();
    // Bounds add in double and are widened by far more than the rounding of up to
    // 32 f32 additions (and of the double sums themselves) could add.
    constexpr double widen = 1.0 + 1.0 / 65536.0;
    std::vector<double> below(n + 1, 0.0);  // below[i]: the largest impacts of cursors[0, i) summed
    for (std::size_t i = 0; i < n; ++i) below[i + 1] = below[i] + static_cast<double>(cursors[i].max_impact);
    bool full = false;
    double worst = 0.0;  // the worst score held, once `limit` are held
    auto cannot_enter = [&](double bound) { return full && bound * widen <= worst; };
    std::size_t essential = 0;  // cursors[0, essential) only complete scores
    std::array<float, 32> impact_of{};
    for (;;) {
        if (essential == n) break;
        std::uint64_t chunk_id = end_id;
        for (std::size_t i = essential; i < n; ++i) chunk_id = std::min(chunk_id, cursors[i].id());
        if (chunk_id == end_id) break;
        if (full) {
            // Up to the first end of a current block, no chunk can pass the sum of
            // the current blocks' maxima.
            double bound = below[essential];
            std::uint64_t range_end = end_id;
            for (std::size_t i = essential; i < n; ++i) {
                const Cursor& cursor = cursors[i];
                if (cursor.at >= cursor.size) continue;
                const auto& block = cursor.blocks[cursor.at / block_size];
                bound += static_cast<double>(block.max_impact);
                range_end = std::min<std::uint64_t>(range_end, block.last_id);
            }
            if (cannot_enter(bound)) {
                for (std::size_t i = essential; i < n; ++i) cursors[i].advance_to(range_end + 1);
                continue;
            }
        }
        std::uint32_t matched = 0;
        double partial = 0.0;
        for (std::size_t i = essential; i < n; ++i) {
            Cursor& cursor = cursors[i];
            if (cursor.id() != chunk_id) continue;
            const float impact = cursor.impacts[cursor.at];
            impact_of[cursor.c] = impact;
            matched |= std::uint32_t{1} << cursor.c;
            partial += static_cast<double>(impact);
            ++cursor.at;
        }
        if (cannot_enter(partial + below[essential]) || !allowed(chunk_id)) continue;
        bool out = false;
        for (std::size_t i = essential; i-- > 0;) {
            if (cannot_enter(partial + below[i + 1])) {
                out = true;
                break;
            }
            Cursor& cursor = cursors[i];
            cursor.advance_to(chunk_id);
            if (cursor.id() != chunk_id) continue;
            const float impact = cursor.impacts[cursor.at];
            impact_of[cursor.c] = impact;
            matched |= std::uint32_t{1} << cursor.c;
            partial += static_cast<double>(impact);
        }
        if (out) continue;
        float score = 0.0f;
        for (std::uint32_t bits = matched; bits != 0; bits &= bits - 1) {
            score = impact_of[static_cast<std::size_t>(std::countr_zero(bits))] + score;
        }
        if (!keep(Scored{chunk_id, score, 0, 0, matched})) continue;
        if (scored.size() == limit) {
            full = true;
            worst = static_cast<double>(scored.front().score);
            while (essential < n && cannot_enter(below[essential + 1])) ++essential;
        }
    }
}

}  // namespace

// The statistics a search scores with, and the formula in the one order of f32
// operations every way of scoring (and every cache) uses.
struct Bm25Index::State::Statistics {
    float n;
    float avgdl;
    float k1;
    float b;
    float one_minus_b;
    float k1_plus_one;

    float idf(std::size_t active_count) const noexcept {
        const float df = static_cast<float>(active_count);
        return std::log((((n - df) + 0.5f) / (df + 0.5f)) + 1.0f);
    }
    float contribution(float idf, float tf, float dl) const noexcept {
        float x = dl / avgdl;
        x = b * x;
        x = one_minus_b + x;
        x = k1 * x;
        x = x + tf;
        float y = k1_plus_one * tf;
        y = idf * y;
        return y / x;
    }
};

// The (chunk id, impact) of every scored chunk among `postings`, ascending by id,
// computed as a cache build computes them but kept nowhere.
template <typename Visit>
void Bm25Index::State::visit_impacts(const PostingList& postings, float idf, const Statistics& statistics,
                                     Visit&& visit) const {
    const Statistics local = statistics;
    const std::span<const float> lengths = chunks_.scored_lengths();
    const std::size_t known = lengths.size();
    const std::uint32_t* const posting_ids = postings.ids();
    const std::uint32_t* const frequencies = postings.frequencies();
    for (std::size_t k = 0, narrow = postings.narrow_size(); k < narrow; ++k) {
        const std::uint32_t chunk_id = posting_ids[k];
        if (chunk_id >= known) break;
        const float dl = lengths[chunk_id];
        if (dl < 0.0f) continue;
        const std::uint32_t frequency = frequencies[k];
        const float tf = frequency != PostingList::large_frequency ? static_cast<float>(frequency)
                                                                   : static_cast<float>(postings.frequency_at(k));
        visit(chunk_id, local.contribution(idf, tf, dl));
    }
}

std::shared_ptr<const Bm25Index::State::GivenImpacts> Bm25Index::State::given_impacts(
    const TermPostings& term, float idf, const Statistics& statistics) const {
    const std::uint32_t avgdl_bits = std::bit_cast<std::uint32_t>(statistics.avgdl);
    const std::uint32_t idf_bits = std::bit_cast<std::uint32_t>(idf);
    std::mutex& lock = cache_locks_.of(&term);
    {
        std::lock_guard guard(lock);
        const std::shared_ptr<const GivenImpacts>& held = term.given.impacts;
        if (held && held->epoch == epoch_ && held->avgdl_bits == avgdl_bits && held->idf_bits == idf_bits) {
            return held;
        }
    }
    // Built outside the lock: two searches may both build, and either result serves.
    auto built = std::make_shared<GivenImpacts>();
    const std::size_t block_size = GivenImpacts::block_size;
    const std::size_t capacity = term.postings.narrow_size();
    built->epoch = epoch_;
    built->avgdl_bits = avgdl_bits;
    built->idf_bits = idf_bits;
    built->ids = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    built->impacts = std::make_unique_for_overwrite<float[]>(capacity);
    built->blocks = std::make_unique_for_overwrite<GivenImpacts::Block[]>((capacity + block_size - 1) / block_size);
    std::uint32_t* const ids = built->ids.get();
    float* const impacts = built->impacts.get();
    GivenImpacts::Block* const blocks = built->blocks.get();
    constexpr float none = -std::numeric_limits<float>::infinity();
    std::size_t size = 0;
    float block_max = none, max_impact = none;
    bool nonnegative = true;
    visit_impacts(term.postings, idf, statistics, [&](std::uint32_t chunk_id, float impact) {
        nonnegative = nonnegative & (impact >= 0.0f) & !std::signbit(impact);
        block_max = std::max(block_max, impact);
        ids[size] = chunk_id;
        impacts[size] = impact;
        if (++size % block_size == 0) {
            blocks[size / block_size - 1] = GivenImpacts::Block{chunk_id, block_max};
            max_impact = std::max(max_impact, block_max);
            block_max = none;
        }
    });
    if (size % block_size != 0) {
        blocks[size / block_size] = GivenImpacts::Block{ids[size - 1], block_max};
        max_impact = std::max(max_impact, block_max);
    }
    built->size = size;
    built->max_impact = max_impact;
    built->nonnegative = nonnegative;
    std::shared_ptr<const GivenImpacts> published = std::move(built);
    {
        std::lock_guard guard(lock);
        term.given.impacts = published;
    }
    return published;
}

bool Bm25Index::State::impacts_fresh(const TermPostings& term) const noexcept {
    return term.cache.epoch.load(std::memory_order_acquire) == epoch_;
}

template <typename Visit>
bool Bm25Index::State::refresh_impacts(const TermPostings& term, const Statistics& statistics, Visit&& visit) const {
    ImpactCache& cache = term.cache;
    if (impacts_fresh(term)) return false;
    // Several searches may want the same stale term: one builds, the others wait.
    // Nobody reads a stale cache, since changes (which make caches stale) never
    // overlap searches.
    std::lock_guard lock(cache_locks_.of(&term));
    if (cache.epoch.load(std::memory_order_relaxed) == epoch_) return false;
    const std::size_t block_size = ImpactCache::block_size;
    const PostingList& postings = term.postings;
    const std::size_t narrow = postings.narrow_size();
    if (narrow > cache.capacity) {
        // Room for what the postings have room for, so the cache grows as seldom.
        const std::size_t capacity = postings.narrow_capacity();
        // Uninitialized: every entry read is written first.
        cache.ids = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
        cache.impacts = std::make_unique_for_overwrite<float[]>(capacity);
        cache.blocks = std::make_unique_for_overwrite<ImpactCache::Block[]>((capacity + block_size - 1) / block_size);
        cache.capacity = capacity;
    }
    // Locals, so that the stores below cannot make the compiler reload them.
    const Statistics local = statistics;
    const float idf = local.idf(term.active_count);
    const std::span<const float> lengths = chunks_.scored_lengths();
    const float* const length_of = lengths.data();
    const std::size_t known = lengths.size();
    const std::uint32_t* const posting_ids = postings.ids();
    const std::uint32_t* const frequencies = postings.frequencies();
    std::uint32_t* const ids = cache.ids.get();
    float* const impacts = cache.impacts.get();
    ImpactCache::Block* const blocks = cache.blocks.get();
    constexpr float none = -std::numeric_limits<float>::infinity();
    std::size_t size = 0;
    float block_max = none, max_impact = none;
    bool nonnegative = true;
    // Larger ids than the narrow ones name no chunk of the array.
    for (std::size_t k = 0; k < narrow; ++k) {
        const std::uint32_t chunk_id = posting_ids[k];
        if (chunk_id >= known) break;  // ascending: no known chunk follows
        const float dl = length_of[chunk_id];
        if (dl < 0.0f) continue;  // not scored
        const std::uint32_t frequency = frequencies[k];
        const float tf = frequency != PostingList::large_frequency ? static_cast<float>(frequency)
                                                                   : static_cast<float>(postings.frequency_at(k));
        const float impact = local.contribution(idf, tf, dl);
        visit(chunk_id, impact);
        nonnegative = nonnegative & (impact >= 0.0f) & !std::signbit(impact);
        block_max = std::max(block_max, impact);
        ids[size] = chunk_id;
        impacts[size] = impact;
        if (++size % block_size == 0) {
            blocks[size / block_size - 1] = ImpactCache::Block{chunk_id, block_max};
            max_impact = std::max(max_impact, block_max);
            block_max = none;
        }
    }
    if (size % block_size != 0) {
        blocks[size / block_size] = ImpactCache::Block{ids[size - 1], block_max};
        max_impact = std::max(max_impact, block_max);
    }
    cache.size = size;
    cache.max_impact = max_impact;
    cache.nonnegative = nonnegative;
    cache.epoch.store(epoch_, std::memory_order_release);
    return true;
}

template <typename Allowed>
std::vector<Bm25Hit> Bm25Index::State::search_where(std::string_view query, bool apply_limit, std::size_t limit,
                                             const Bm25QueryStatistics* given, Allowed&& allowed) const {
    std::vector<std::string> query_terms;
    for (auto& [term, count] : count_terms(tokenize(query, config_.stop_words))) query_terms.push_back(std::move(term));
    // No active chunk here: nothing to score, whoever's statistics.
    if (query_terms.empty() || active_count_ == 0) return {};
    if (given != nullptr && given->chunk_count == 0) return {};
    Statistics statistics{};
    statistics.n = static_cast<float>(given != nullptr ? given->chunk_count : active_count_);
    statistics.avgdl = static_cast<float>(given != nullptr ? given->total_length : total_length_) / statistics.n;
    if (statistics.avgdl == 0.0f) return {};
    statistics.k1 = config_.k1;
    statistics.b = config_.b;
    statistics.one_minus_b = 1.0f - config_.b;
    statistics.k1_plus_one = config_.k1 + 1.0f;

    // The query terms the index holds, in query-term order. Each chunk's score adds
    // its terms' contributions in this order, starting from 0; every way below keeps that.
    struct Term {
        const TermPostings* postings;
        float idf;
        std::uint32_t term;  // index into query_terms
    };
    std::vector<Term> terms;
    for (std::uint32_t t = 0; t < query_terms.size(); ++t) {
        auto found = terms_.find(std::string_view(query_terms[t]));
        // A term without an active posting here adds to no score here.
        if (found == terms_.end() || found->second.active_count == 0) continue;
        std::size_t document_frequency = found->second.active_count;
        if (given != nullptr) {
            auto listed = given->document_frequencies.find(query_terms[t]);
            if (listed == given->document_frequencies.end()) continue;
            document_frequency = listed->second;
        }
        terms.push_back(Term{&found->second, statistics.idf(document_frequency), t});
    }

    struct Scored {
        std::uint64_t chunk_id;
        float score;
        std::uint64_t first_match;  // index into `matches`
        std::uint32_t match_count;
        std::uint32_t terms;  // bit c: terms[c] matched (the cached ways)
    };
    std::vector<std::uint32_t> matches;  // matched term indices, grouped per scored chunk
    std::vector<Scored> scored;
    // "Better" as the heap's less-than puts the worst hit held on top.
    auto better = [](const Scored& x, const Scored& y) {
        return compare_scores(x.score, x.chunk_id, y.score, y.chunk_id);
    };

    auto keep = [&](const Scored& hit) {
        if (!apply_limit) {
            scored.push_back(hit);
            return true;
        }
        if (scored.size() < limit) {
            scored.push_back(hit);
            std::push_heap(scored.begin(), scored.end(), better);
            return true;
        }
        if (limit > 0 && better(hit, scored.front())) {
            std::pop_heap(scored.begin(), scored.end(), better);
            scored.back() = hit;
            std::push_heap(scored.begin(), scored.end(), better);
            return true;
        }
        return false;
    };

    const std::span<const float> lengths = chunks_.scored_lengths();
    const bool cached_ways = chunks_.all_dense() && terms.size() <= 32 && lengths.size() <= (std::uint64_t{1} << 32);
    if (cached_ways && given != nullptr) {
        // Impacts under the given statistics, never the index's own caches; the
        // same two ways of adding them up.
        if (apply_limit && limit == 0) return {};
        std::vector<std::shared_ptr<const GivenImpacts>> held;
        held.reserve(terms.size());
        bool prune = apply_limit && limit <= 1000;
        for (const Term& term : terms) {
            held.push_back(given_impacts(*term.postings, term.idf, statistics));
            prune = prune && held.back()->nonnegative;
        }
        if (prune) {
            std::vector<const GivenImpacts*> caches;
            caches.reserve(held.size());
            for (const auto& impacts : held) caches.push_back(impacts.get());
            top_k_by_bounds(caches, allowed, keep, scored, limit);
        } else {
            auto each_impact = [&](std::size_t c, auto&& visit) {
                const GivenImpacts& impacts = *held[c];
                const std::uint32_t* const ids = impacts.ids.get();
                const float* const values = impacts.impacts.get();
                for (std::size_t k = 0, size = impacts.size; k < size; ++k) visit(ids[k], values[k]);
            };
            add_up(terms.size(), each_impact, lengths.size(), allowed, keep, scored, apply_limit, limit);
        }
    } else if (cached_ways) {
        if (apply_limit && limit == 0) return {};
        std::size_t fresh_postings = 0, stale_postings = 0;
        for (const Term& term : terms) {
            (impacts_fresh(*term.postings) ? fresh_postings : stale_postings) += term.postings->postings.size();
        }
        // Pruning pays when few hits are wanted; for many, adding everything up is
        // cheaper. Stale terms are built first when they are the smaller part (rare
        // words beside cached common ones); when they are most of the work (the
        // first search after a change), they are scored while being built, which
        // costs little more than scoring without caches.
        bool prune = apply_limit && limit <= 1000 && stale_postings <= fresh_postings;
        if (prune) {
            for (const Term& term : terms) {
                refresh_impacts(*term.postings, statistics, [](std::uint32_t, float) {});
                prune = prune && term.postings->cache.nonnegative;
            }
        }
        if (prune) {
            std::vector<const ImpactCache*> caches;
            caches.reserve(terms.size());
            for (const Term& term : terms) caches.push_back(&term.postings->cache);
            top_k_by_bounds(caches, allowed, keep, scored, limit);
        } else {
            auto each_impact = [&](std::size_t c, auto&& visit) {
                const TermPostings& term = *terms[c].postings;
                if (refresh_impacts(term, statistics, visit)) return;
                const ImpactCache& cache = term.cache;
                const std::uint32_t* const ids = cache.ids.get();
                const float* const impacts = cache.impacts.get();
                for (std::size_t k = 0, size = cache.size; k < size; ++k) visit(ids[k], impacts[k]);
            };
            add_up(terms.size(), each_impact, lengths.size(), allowed, keep, scored, apply_limit, limit);
        }
    }
    if (cached_ways) {
        // Matched terms only for the hits kept, in query-term order.
        for (Scored& hit : scored) {
            hit.first_match = matches.size();
            for (std::uint32_t c = 0; c < terms.size(); ++c) {
                if ((hit.terms >> c & 1) != 0) matches.push_back(terms[c].term);
            }
            hit.match_count = static_cast<std::uint32_t>(matches.size() - hit.first_match);
        }
        terms.clear();  // the merge below has nothing left to do
    }

    // A merge of the posting lists, for ids far beyond the chunk count or more than
    // 32 terms, computing each contribution as it goes.
    struct Cursor {
        const PostingList* postings;
        std::size_t at;
        Posting posting;  // at `at`, when there is one
        float idf;
        std::uint32_t term;

        bool done() const noexcept { return at == postings->size(); }
        void next() noexcept {
            if (++at < postings->size()) posting = postings->at(at);
        }
    };
    std::vector<Cursor> cursors;
    for (const Term& term : terms) {
        const PostingList& postings = term.postings->postings;
        cursors.push_back(Cursor{&postings, 0, postings.empty() ? Posting{} : postings.at(0), term.idf, term.term});
    }
    for (;;) {
        std::uint64_t chunk_id = std::numeric_limits<std::uint64_t>::max();
        bool any = false;
        for (const Cursor& cursor : cursors) {
            if (!cursor.done() && (!any || cursor.posting.chunk_id < chunk_id)) {
                chunk_id = cursor.posting.chunk_id;
                any = true;
            }
        }
        if (!any) break;
        float score = 0.0f;
        std::uint32_t match_count = 0;
        const std::size_t first_match = matches.size();
        const std::optional<ChunkState> state = chunks_.find(chunk_id);
        const bool eligible = state.has_value() && state->active && state->has_length && allowed(chunk_id);
        const float dl = eligible ? static_cast<float>(state->length) : 0.0f;
        for (Cursor& cursor : cursors) {  // in query-term order
            if (cursor.done() || cursor.posting.chunk_id != chunk_id) continue;
            if (eligible) {
                score = statistics.contribution(cursor.idf, static_cast<float>(cursor.posting.term_frequency), dl) +
                        score;
                matches.push_back(cursor.term);
                ++match_count;
            }
            cursor.next();
        }
        if (match_count == 0) continue;
        if (!keep(Scored{chunk_id, score, first_match, match_count, 0})) matches.resize(first_match);  // forget its terms
    }
    std::sort(scored.begin(), scored.end(), better);
    std::vector<Bm25Hit> hits;
    hits.reserve(scored.size());
    for (const Scored& s : scored) {
        Bm25Hit hit{s.chunk_id, s.score, {}};
        hit.matched_terms.reserve(s.match_count);
        for (std::uint32_t k = 0; k < s.match_count; ++k) {
            hit.matched_terms.push_back(query_terms[matches[s.first_match + k]]);
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

PersistedBm25Index Bm25Index::to_persisted() const {
    PersistedBm25Index persisted;
    const State& state = *state_;
    for (const auto& [text, term] : state.terms_) {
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
        const bool active = persisted.active_chunks.contains(chunk_id);
        state.chunks_.set(chunk_id, State::ChunkState{length, active});
        if (active) state.total_length_ += length;
    }
    for (std::uint64_t chunk_id : persisted.active_chunks) {
        state.chunks_.add_if_absent(chunk_id, State::ChunkState{0, true, false});
    }
    state.active_count_ = persisted.active_chunks.size();
    for (const auto& [text, postings] : persisted.postings) {
        if (postings.empty()) continue;
        State::TermPostings term;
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
        total = saturating_add(total, saturating_add(text.size(), saturating_add(16 * term.postings.size(), 8)));
    }
    std::uint64_t lengths = 0;
    state.chunks_.for_each([&](std::uint64_t, const State::ChunkState& chunk) { lengths += chunk.has_length ? 1 : 0; });
    total = saturating_add(total, saturating_mul(lengths, 16));
    return saturating_add(total, 8 * state.active_count_);
}

}  // namespace tessarin
