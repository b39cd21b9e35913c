// Batch ingest into the BM25 index: texts tokenized and counted on the worker
// pool ahead of time, then merged into the posting lists, in parallel term by
// term for new chunk ids in ascending order, with the lists every path builds
// equal to those one thread adding chunk after chunk builds.
#include "core/keyword/bm25.h"
#include "core/keyword/bm25_internal.h"
#include "core/base/worker_pool.h"

#include <cstdint>     // std::uintptr_t
#include <functional>  // std::hash

namespace tessarin {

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
}  // namespace tessarin
