// Searching the BM25 index: the query statistics, the impact caches a search
// builds and shares with later ones, and the ways of adding impacts up into the
// top hits, all in the one order of f32 operations that makes scores
// bit-identical whichever way a search takes.
#include "core/keyword/bm25.h"
#include "core/keyword/bm25_internal.h"
#include "core/base/numeric.h"

#include <algorithm>  // std::sort, std::lower_bound, std::push_heap
#include <array>      // std::array
#include <bit>        // std::bit_cast, std::countr_zero
#include <cmath>      // std::log, std::signbit
#include <limits>     // std::numeric_limits
#include <memory>     // std::make_unique_for_overwrite, std::make_shared
#include <new>        // placement new

namespace tessarin {

// ---------------------------------------------------------------------------------
// The score caches and their locks in a forked child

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

// ---------------------------------------------------------------------------------
// Searches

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
}  // namespace tessarin
