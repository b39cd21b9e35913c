#include "core/index/vector_search.h"

#include <algorithm>  // std::min, std::max, std::sort
#include <bit>        // std::countr_zero
#include <cstdint>    // std::int32_t, std::uint64_t
#include <utility>    // std::move

#include "core/base/chunk_selector.h"
#include "core/base/top_k.h"
#include "core/base/worker_pool.h"
#include "core/kernels/batch_scores.h"
#include "core/vector/encoded_vector_store.h"

namespace tessarin {
namespace {

// Rows per scoring call: the kernel is resolved and the rows checked once per run.
constexpr std::size_t run_rows = 1024;
// A part of a split scan reads at least this many bytes of rows (and a thousand
// rows): below that, handing it to another thread costs more than it saves.
constexpr std::size_t min_part_bytes = std::size_t{256} << 10;
constexpr std::size_t min_part_rows = 1024;
// Queries scored together: their scores for a block of rows stay in cache, and
// the rows are read once per group. At most 64: a row's screen is one 64-bit mask.
constexpr std::size_t batch_group = 64;
static_assert(batch_group <= 64);
// Rows per block of a batch scan: the block's rows stay in cache across the group.
constexpr std::size_t batch_block_rows = 256;

/// A run of rows to score: consecutive from `first`, or listed.
struct RowRun {
    const std::size_t* rows;  // null: consecutive
    std::size_t first;
    std::size_t count;
    std::size_t operator[](std::size_t i) const noexcept { return rows ? rows[i] : first + i; }
};

// Where a scan looks.
struct ScanScope {
    ChunkSelector selector;          // the rows considered
    const Filter* filter = nullptr;  // matched row by row, deleted rows skipped
    bool every_row = false;          // no filter, no tombstones: every row below the chunk count
    std::size_t chunk_count = 0;
};

Result<ScanScope> scan_scope(const CorpusState& corpus, const RetrievalIndex& retrieval,
                             const std::optional<Filter>& filter) {
    ScanScope scope;
    scope.selector = ChunkSelector::borrowing(corpus.active_offsets());
    scope.chunk_count = corpus.size();
    if (filter) {
        // The filter's candidates (each still matched below), else the live rows.
        auto candidates = retrieval.metadata_index.candidate_set(*filter);
        if (!candidates) return std::move(candidates).error();
        if (candidates.value()) scope.selector = ChunkSelector::sorted(std::move(*candidates.value()));
        scope.filter = &*filter;
    } else {
        scope.every_row = corpus.active_offsets().size() == scope.chunk_count;
    }
    return scope;
}

// Hands the rows of [begin, end) that the scan scores to `score(RowRun)`, in
// ascending runs of at most `run_rows`. Stops at the first row the filter fails
// on and returns that error.
template <typename Score>
std::optional<TessarinError> feed_rows(const CorpusState& corpus, const ScanScope& scope, std::size_t begin,
                                       std::size_t end, Score&& score) {
    if (scope.every_row) {
        for (std::size_t first = begin; first < end; first += run_rows) {
            score(RowRun{nullptr, first, std::min(run_rows, end - first)});
        }
        return std::nullopt;
    }
    std::size_t rows[run_rows];
    std::size_t pending = 0;
    auto flush = [&] {
        if (pending == 0) return;
        const bool consecutive = rows[pending - 1] - rows[0] == pending - 1;
        score(consecutive ? RowRun{nullptr, rows[0], pending} : RowRun{rows, 0, pending});
        pending = 0;
    };
    std::optional<TessarinError> failure;
    if (scope.filter == nullptr) {
        // Active offsets are live chunks by construction.
        scope.selector.for_each_in(begin, end, [&](std::uint64_t offset) {
            rows[pending++] = static_cast<std::size_t>(offset);
            if (pending == run_rows) flush();
        });
    } else {
        scope.selector.for_each_in(begin, end, [&](std::uint64_t key) {
            const auto offset = static_cast<std::size_t>(key);
            if (failure || corpus.deleted(offset)) return;
            auto matched = matches(*scope.filter, corpus.metadata(offset));
            if (!matched) {
                failure = std::move(matched).error();
                return;
            }
            if (!matched.value()) return;
            rows[pending++] = offset;
            if (pending == run_rows) flush();
        });
    }
    if (failure) return failure;
    flush();
    return std::nullopt;
}

// Into how many parts the scope is split, by the rows it may score and their size.
std::size_t part_count(const ScanScope& scope, std::size_t row_bytes) {
    const std::size_t threads = worker_thread_count();
    if (threads == 1) return 1;
    const std::size_t rows = scope.every_row ? scope.chunk_count
                                             : static_cast<std::size_t>(scope.selector.size_below(scope.chunk_count));
    const std::size_t min_rows = std::max(min_part_rows, row_bytes == 0 ? min_part_rows : min_part_bytes / row_bytes);
    // More parts than threads, so a thread slowed by other work takes fewer of them.
    return std::clamp<std::size_t>(rows / min_rows, 1, threads * 4);
}

std::size_t row_bytes_of(const RetrievalIndex& retrieval) {
    switch (retrieval.encoding) {
        case VectorEncoding::F32: return retrieval.dimension * 4;
        case VectorEncoding::F16:
        case VectorEncoding::BF16: return retrieval.dimension * 2;
        default: return retrieval.dimension;
    }
}

// Runs `scan_part(part, begin, end)` for every part of [0, chunk_count) on the
// pool; returns the error of the first part (in offset order) that failed.
template <typename ScanPart>
std::optional<TessarinError> run_parts(std::size_t parts, std::size_t chunk_count, ScanPart&& scan_part) {
    std::vector<std::optional<TessarinError>> failures(parts);
    run_tasks(parts, [&](std::size_t part) {
        const TaskRange range = task_range(chunk_count, parts, part);
        failures[part] = scan_part(part, range.begin, range.end);
    });
    for (auto& failure : failures) {
        if (failure) return std::move(failure);
    }
    return std::nullopt;
}

// The best `limit` of the parts' collectors (each the best `limit` of its rows), best first.
std::vector<SearchHit> merge_hits(const CorpusState& corpus, std::vector<TopK*> parts, std::size_t limit) {
    std::vector<ScoredChunk> merged;
    if (parts.size() == 1) {
        merged = parts[0]->take_sorted();
    } else {
        for (TopK* part : parts) {
            std::vector<ScoredChunk> held = part->take_sorted();
            merged.insert(merged.end(), held.begin(), held.end());
        }
        std::sort(merged.begin(), merged.end(), [](const ScoredChunk& a, const ScoredChunk& b) {
            return compare_scores(a.score, a.chunk_id, b.score, b.chunk_id);
        });
        if (merged.size() > limit) merged.resize(limit);
    }
    std::vector<SearchHit> hits;
    hits.reserve(merged.size());
    for (const ScoredChunk& candidate : merged) {
        if (candidate.offset >= corpus.size()) continue;
        hits.push_back(SearchHit{std::string(corpus.document_id(candidate.offset)), candidate.chunk_id,
                                 candidate.score, candidate.score});
    }
    return hits;
}

// One query's collector for one part. A chunk is only looked up for its id when
// its score could enter, so an unfiltered scan reads nothing but the rows.
struct QueryPart {
    const CorpusState* corpus;
    const EncodedVectorStore* store;
    const EncodedQuery* query;
    std::size_t dimension;
    TopK top;
    std::vector<float> scores;

    void offer(std::size_t row, float score) {
        if (top.could_enter(score)) top.offer({score, corpus->chunk_id(row), row});
    }

    void operator()(const RowRun& run) {
        const std::span<float> out(scores.data(), run.count);
        const bool scored = run.rows ? store->score_rows(*query, std::span(run.rows, run.count), dimension, out)
                                     : store->score_rows(*query, run.first, dimension, out);
        if (scored) {
            for (std::size_t i = 0; i < run.count; ++i) offer(run[i], scores[i]);
            return;
        }
        // Some row cannot be scored: take the rows one by one and skip it.
        for (std::size_t i = 0; i < run.count; ++i) {
            if (auto score = store->score_at(*query, run[i], dimension)) offer(run[i], *score);
        }
    }
};

// A group of queries' collectors for one part.
struct BatchPart {
    const CorpusState* corpus;
    const EncodedVectorStore* store;
    const EncodedQueryBatch* batch;
    std::size_t dimension;
    std::vector<TopK> tops;
    std::vector<float> scores;

    void operator()(const RowRun& run) {
        const std::size_t queries = batch->size();
        for (std::size_t done = 0; done < run.count; done += batch_block_rows) {
            const std::size_t count = std::min(batch_block_rows, run.count - done);
            const std::span<float> out(scores.data(), count * queries);
            const bool scored =
                run.rows ? store->score_batch(*batch, std::span(run.rows + done, count), dimension, out)
                         : store->score_batch(*batch, run.first + done, count, dimension, out);
            if (scored) {
                // A row's scores against the whole group screened at once, since nearly
                // all of them fall short once the collectors are full.
                const BatchScoreKernel::ScreenRow screen = batch_score_kernel().screen_row;
                std::int32_t entry_keys[batch_group];
                for (std::size_t q = 0; q < queries; ++q) entry_keys[q] = tops[q].entry_key();
                for (std::size_t i = 0; i < count; ++i) {
                    const float* row_scores = scores.data() + i * queries;
                    std::uint64_t passing = screen(row_scores, entry_keys, queries);
                    if (passing == 0) continue;
                    const std::size_t row = run[done + i];
                    const std::uint64_t chunk_id = corpus->chunk_id(row);
                    for (; passing != 0; passing &= passing - 1) {
                        const auto q = static_cast<std::size_t>(std::countr_zero(passing));
                        tops[q].offer({row_scores[q], chunk_id, row});
                        entry_keys[q] = tops[q].entry_key();
                    }
                }
                continue;
            }
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t row = run[done + i];
                for (std::size_t q = 0; q < queries; ++q) {
                    auto score = store->score_at((*batch)[q], row, dimension);
                    if (score && tops[q].could_enter(*score)) tops[q].offer({*score, corpus->chunk_id(row), row});
                }
            }
        }
    }
};

// The best `limit` live chunks for one encoded query (limit > 0), best first,
// restricted to chunks matching `filter` when one is given.
Result<std::vector<SearchHit>> scan_vector_candidates(const CorpusState& corpus, const RetrievalIndex& retrieval,
                                                      const EncodedQuery& query, std::size_t limit,
                                                      const std::optional<Filter>& filter) {
    auto scope = scan_scope(corpus, retrieval, filter);
    if (!scope) return std::move(scope).error();
    const std::size_t parts = part_count(scope.value(), row_bytes_of(retrieval));
    std::vector<QueryPart> collectors;
    collectors.reserve(parts);
    for (std::size_t part = 0; part < parts; ++part) {
        collectors.push_back(QueryPart{&corpus, &retrieval.store, &query, retrieval.dimension, TopK(limit),
                                       std::vector<float>(run_rows)});
    }
    auto failure = run_parts(parts, scope.value().chunk_count, [&](std::size_t part, std::size_t begin, std::size_t end) {
        return feed_rows(corpus, scope.value(), begin, end, collectors[part]);
    });
    if (failure) return std::move(*failure);
    std::vector<TopK*> tops;
    for (QueryPart& collector : collectors) tops.push_back(&collector.top);
    return merge_hits(corpus, std::move(tops), limit);
}

// The same for every query of a batch (each of the index dimension): one hit list
// per query, in query order. Rows are read once per group of queries.
Result<std::vector<std::vector<SearchHit>>> scan_vector_batch(const CorpusState& corpus,
                                                              const RetrievalIndex& retrieval,
                                                              std::span<const EncodedQuery> queries,
                                                              std::size_t limit, const std::optional<Filter>& filter) {
    std::vector<std::vector<SearchHit>> results;
    if (queries.empty()) return results;
    auto scope = scan_scope(corpus, retrieval, filter);
    if (!scope) return std::move(scope).error();
    results.reserve(queries.size());
    for (std::size_t group = 0; group < queries.size(); group += batch_group) {
        const std::size_t group_size = std::min(batch_group, queries.size() - group);
        const EncodedQueryBatch batch(queries.subspan(group, group_size), retrieval.dimension);
        // A part scores every query of the group, so it may be smaller than a single query's.
        const std::size_t parts = part_count(scope.value(), row_bytes_of(retrieval) * group_size);
        std::vector<BatchPart> collectors;
        collectors.reserve(parts);
        for (std::size_t part = 0; part < parts; ++part) {
            collectors.push_back(BatchPart{&corpus, &retrieval.store, &batch, retrieval.dimension,
                                           std::vector<TopK>(group_size, TopK(limit)),
                                           std::vector<float>(batch_block_rows * group_size)});
        }
        auto failure =
            run_parts(parts, scope.value().chunk_count, [&](std::size_t part, std::size_t begin, std::size_t end) {
                return feed_rows(corpus, scope.value(), begin, end, collectors[part]);
            });
        if (failure) return std::move(*failure);
        for (std::size_t q = 0; q < group_size; ++q) {
            std::vector<TopK*> tops;
            for (BatchPart& collector : collectors) tops.push_back(&collector.tops[q]);
            results.push_back(merge_hits(corpus, std::move(tops), limit));
        }
    }
    return results;
}

}  // namespace

Result<std::vector<SearchHit>> search_vectors(const CorpusState& corpus, const RetrievalIndex& retrieval,
                                              std::span<const float> embedding, std::size_t limit,
                                              const std::optional<Filter>& filter) {
    if (embedding.size() != retrieval.dimension) {
        return errors::DimensionMismatch{retrieval.dimension, embedding.size()};
    }
    if (limit == 0) return std::vector<SearchHit>{};
    auto query = encode_query_embedding(retrieval.metric, retrieval.encoding, embedding);
    if (!query) return std::move(query).error();

    return scan_vector_candidates(corpus, retrieval, query.value(), limit, filter);
}

Result<std::vector<std::vector<SearchHit>>> search_vector_batch(const CorpusState& corpus,
                                                                const RetrievalIndex& retrieval,
                                                                std::span<const float> embeddings,
                                                                std::size_t query_count, std::size_t query_length,
                                                                std::size_t limit,
                                                                const std::optional<Filter>& filter) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(query_count, query_length, &cells) || cells != embeddings.size()) {
        return errors::InvalidQueryParameter{"embeddings", "must hold query_count rows of query_length values"};
    }
    if (query_count > 0 && query_length != retrieval.dimension) {
        return errors::DimensionMismatch{retrieval.dimension, query_length};
    }
    if (limit == 0) return std::vector<std::vector<SearchHit>>(query_count);
    std::vector<EncodedQuery> queries;
    queries.reserve(query_count);
    for (std::size_t q = 0; q < query_count; ++q) {
        auto query = encode_query_embedding(retrieval.metric, retrieval.encoding,
                                            embeddings.subspan(q * query_length, query_length));
        if (!query) return std::move(query).error();
        queries.push_back(std::move(query).value());
    }
    return scan_vector_batch(corpus, retrieval, queries, limit, filter);
}

}  // namespace tessarin
