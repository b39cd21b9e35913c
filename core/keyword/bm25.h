// Keyword search: the BM25 inverted index over chunk texts (tokenized by
// core/keyword/tokenizer.h). Scores are f32 computed in a fixed order, so equal inputs
// give bit-identical scores; no hash-map order is ever visible in a result or in
// the persisted form. The machinery behind the index (posting lists, the impact
// caches and their locks, chunk states) is in core/keyword/bm25_internal.h, for the
// index's own sources and the codecs that save it.
#pragma once

#include <cstddef>        // std::size_t
#include <cstdint>        // std::uint64_t
#include <map>            // std::map
#include <memory>         // std::unique_ptr
#include <optional>       // std::optional
#include <set>            // std::set
#include <span>           // std::span
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <vector>         // std::vector

#include "core/base/chunk_selector.h"
#include "core/base/error.h"
#include "core/keyword/tokenizer.h"
#include "core/base/top_k.h"

namespace tessarin {

struct Bm25Config {
    StopWords stop_words;
    float k1 = 1.2f;
    float b = 0.75f;
    bool operator==(const Bm25Config&) const = default;
};

struct Bm25Hit {
    std::uint64_t chunk_id = 0;
    float score = 0.0f;
    std::vector<std::string> matched_terms;  ///< distinct query terms, ascending bytes
};

/// The order of `compare_scores` on (score, chunk id).
inline bool compare_bm25_hits(const Bm25Hit& a, const Bm25Hit& b) noexcept {
    return compare_scores(a.score, a.chunk_id, b.score, b.chunk_id);
}

/// What BM25 scoring reads of a collection for one query: its active chunks, their
/// total length in tokens, and for every distinct query term the active chunks
/// holding it (0 for a term it lacks). Counts add: the statistics of several
/// indexes, summed field by field, are those of one index holding all their chunks,
/// which is how indexes that split a corpus score as the whole corpus would.
struct Bm25QueryStatistics {
    std::uint64_t chunk_count = 0;
    std::uint64_t total_length = 0;
    std::map<std::string, std::uint64_t> document_frequencies;
    bool operator==(const Bm25QueryStatistics&) const = default;
};

/// The ordered form every save writes; equal indexes give equal forms.
struct PersistedBm25Index {
    std::map<std::string, std::map<std::uint64_t, std::size_t>> postings;
    std::map<std::uint64_t, std::size_t> chunk_lengths;
    std::set<std::uint64_t> active_chunks;
    bool operator==(const PersistedBm25Index&) const = default;

    // The `bm25.bin` payload (core/format/keyword_file.cpp).
    /// Every active chunk has a length; no term is empty; every posting has a
    /// non-zero frequency and a chunk with a length.
    Status validate() const;
    /// Validates, then encodes.
    Result<std::vector<std::uint8_t>> to_payload_bytes() const;
    /// Decodes, then validates.
    static Result<PersistedBm25Index> from_payload_bytes(std::span<const std::uint8_t> bytes);
};

/// @brief Chunk texts tokenized and counted ahead of indexing by
/// `Bm25Index::prepare`, on the worker pool, so that adding them to an index only
/// merges counts into posting lists. Holds copies of the terms, nothing of the texts.
class Bm25PreparedChunks {
public:
    Bm25PreparedChunks();
    ~Bm25PreparedChunks();
    Bm25PreparedChunks(Bm25PreparedChunks&&) noexcept;
    Bm25PreparedChunks& operator=(Bm25PreparedChunks&&) noexcept;

    /// The number of texts prepared.
    std::size_t size() const noexcept;
    /// The token count of text `index` (duplicates counted), as its chunk length.
    std::size_t length(std::size_t index) const noexcept;
    /// The parts the texts are split into, each filled by one task.
    std::size_t part_count() const noexcept;

    struct Data;  // core/keyword/bm25_ingest.cpp

private:
    friend class Bm25Index;
    std::unique_ptr<Data> data_;
};

/// One chunk for `Bm25Index::add_prepared`: prepared text `index` under `chunk_id`.
struct Bm25PreparedEntry {
    std::size_t index = 0;
    std::uint64_t chunk_id = 0;
    bool active = true;
};

/// @brief One `Bm25Index::add_prepared` of new chunk ids in ascending order, taken
/// in steps so that a caller can run them among tasks of its own, before the
/// texts are even prepared: `gather` of every part (any order, any threads, each
/// once, after `prepare_part` of that part), then `add_missing_terms` once, then
/// `append` of every task below `task_count()` (any order, any threads), then
/// `finish`. Until `add_missing_terms`, the steps only read the index; from
/// `begin_append` to `finish` nothing else may change it.
class Bm25Append {
public:
    Bm25Append();
    ~Bm25Append();
    Bm25Append(Bm25Append&&) noexcept;
    Bm25Append& operator=(Bm25Append&&) noexcept;

    std::size_t task_count() const noexcept;

    struct Data;  // core/keyword/bm25_ingest.cpp

private:
    friend class Bm25Index;
    std::unique_ptr<Data> data_;
};

/// @brief Inverted index of chunk texts under chunk ids, scored with Okapi BM25.
/// Inactive chunks keep their postings until the owner rebuilds the index. A
/// moved-from index may only be assigned to or destroyed.
class Bm25Index {
public:
    explicit Bm25Index(Bm25Config config = {});
    ~Bm25Index();
    Bm25Index(const Bm25Index& other);
    Bm25Index& operator=(const Bm25Index& other);
    Bm25Index(Bm25Index&&) noexcept;
    Bm25Index& operator=(Bm25Index&&) noexcept;

    /// Indexes (or re-indexes) one chunk; `active` false stores it without letting it count.
    void add_chunk(std::uint64_t chunk_id, std::string_view text, bool active);
    /// `texts` tokenized with this index's stop words and counted, on the worker
    /// pool; reads nothing else of the index.
    Bm25PreparedChunks prepare(std::span<const std::string_view> texts) const;
    /// `prepare` in steps, for a caller that runs the parts among tasks of its own:
    /// the result of `prepare_layout`, once `prepare_part` has filled each of its
    /// `part_count()` parts (in any order, on any threads, each once, with the same
    /// `texts`), is what `prepare` gives.
    Bm25PreparedChunks prepare_layout(std::span<const std::string_view> texts) const;
    void prepare_part(Bm25PreparedChunks& prepared, std::span<const std::string_view> texts, std::size_t part) const;
    /// The same as `add_chunk(entry.chunk_id, texts[entry.index], entry.active)` for
    /// every entry, in order, where `texts` were prepared (by any index with the
    /// same stop words). New chunk ids in ascending order, the case of every upsert,
    /// have their postings appended on the worker pool, term by term, each in the
    /// order a single thread gives; anything else takes the single-threaded path.
    void add_prepared(const Bm25PreparedChunks& prepared, std::span<const Bm25PreparedEntry> entries);
    /// The parallel path of `add_prepared` in steps (see `Bm25Append`); nothing when
    /// the entries do not take it. `prepared` may still be unfilled (fresh from
    /// `prepare_layout`), and it and `entries` must outlive the append.
    std::optional<Bm25Append> begin_append(const Bm25PreparedChunks& prepared,
                                           std::span<const Bm25PreparedEntry> entries) const;
    void gather(Bm25Append& append, std::size_t part) const;
    void add_missing_terms(Bm25Append& append);
    void append(Bm25Append& append, std::size_t task);
    void finish(Bm25Append& append);
    /// The chunk stops counting and scoring; unknown or inactive ids are ignored.
    void deactivate_chunk(std::uint64_t chunk_id);
    /// The same, finding the chunk's terms by tokenizing `text`, which must be the
    /// text the chunk was added with: avoids visiting every term of the index.
    void deactivate_chunk(std::uint64_t chunk_id, std::string_view text);
    /// `deactivate_chunk(chunk_ids[i], texts[i])` of every chunk, with the same
    /// result. When the chunks hold a large part of the indexed text, one walk of
    /// every posting list replaces tokenizing each of them.
    void deactivate_chunks(std::span<const std::uint64_t> chunk_ids, std::span<const std::string_view> texts);

    /// Hits best first. With `apply_limit` at most `limit` hits; only the chunk ids
    /// `only` selects are scored (each asked about at most once per posting).
    std::vector<Bm25Hit> search_with_limit(std::string_view query, bool apply_limit, std::size_t limit,
                                           const ChunkSelector& only) const;

    /// This index's statistics for `query`.
    Bm25QueryStatistics query_statistics(std::string_view query) const;
    /// `search_with_limit` scoring with `statistics` (a collection this index is part
    /// of) instead of its own: the chunk count, average length and each term's
    /// document frequency come from there, each chunk's term frequencies and length
    /// from here, in the same order of f32 operations. A query term the statistics
    /// do not list scores nothing; a chunk count of 0 gives no hits.
    std::vector<Bm25Hit> search_with_statistics(std::string_view query, const Bm25QueryStatistics& statistics,
                                                bool apply_limit, std::size_t limit, const ChunkSelector& only) const;

    /// Only in a child process right after a fork, with no change to this index in
    /// flight: a score cache lock held by a thread of the parent (which the child
    /// does not have) would never be released, so it is made free again, and the
    /// cache that thread was building is discarded for the next search to rebuild.
    void recover_after_fork() noexcept;

    PersistedBm25Index to_persisted() const;
    static Bm25Index from_persisted(Bm25Config config, const PersistedBm25Index& persisted);

    const Bm25Config& config() const noexcept;
    std::size_t active_chunk_count() const noexcept;
    std::size_t total_length() const noexcept;
    std::size_t term_count() const noexcept;
    std::size_t chunk_length_count() const noexcept;
    /// Size estimate: per term its bytes + 16 per posting + 8, 16 per chunk length,
    /// 8 per active chunk.
    std::uint64_t estimated_payload_bytes() const noexcept;

    /// Everything the index holds, defined in core/keyword/bm25_internal.h.
    struct State;
    const State& state() const noexcept { return *state_; }
    State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

}  // namespace tessarin
