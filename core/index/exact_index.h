// The exact vector index: every chunk given to it, one encoded row per chunk, an
// inverted metadata index and a BM25 index over the live chunks. Upserts replace
// documents by id (old chunks become tombstones), searches score every candidate
// exactly, and compaction drops the tombstones. Every change checks first and
// leaves the index unchanged on failure. No internal locking: owners give changes
// exclusive access and let searches share it.
#pragma once

#include <cstddef>        // std::size_t
#include <cstdint>        // std::uint64_t
#include <functional>     // std::function
#include <optional>       // std::optional
#include <span>           // std::span
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map
#include <vector>         // std::vector

#include "core/index/corpus_state.h"
#include "core/base/error.h"
#include "core/index/retrieval_index.h"
#include "core/base/top_k.h"
#include "core/model/types.h"

namespace tessarin {

struct IndexConfig {
    std::size_t dimension = 0;
    VectorMetric metric = VectorMetric::Cosine;
    VectorEncoding encoding = VectorEncoding::I8ScalarQuantized;
};

struct CompactionReport {
    std::size_t chunks_before = 0;
    std::size_t chunks_after = 0;
    std::size_t chunks_removed = 0;
    std::size_t estimated_bytes_before = 0;
    std::size_t estimated_bytes_after = 0;
    std::size_t estimated_bytes_reclaimed = 0;
};

/// Twelve components in their fixed order; the total is their (saturating) sum.
struct IndexSizeEstimate {
    std::uint64_t vectors = 0, chunk_ids = 0, document_ids = 0, texts = 0, metadata = 0, tombstone_flags = 0,
                  generations = 0, offsets = 0, bm25 = 0, metadata_index = 0, records = 0, chunk_identities = 0;
    std::uint64_t total() const noexcept;
};

/// The two ranked lists a hybrid search fuses, each best first.
struct HybridCandidateLists {
    std::vector<SearchHit> vector_hits;
    std::vector<KeywordHit> keyword_hits;
};

/// One chunk of a document in `upsert_documents`, by reference: what it names must
/// stay alive and unchanged during the call.
struct ChunkSource {
    std::string_view text;
    std::span<const float> embedding;
    const MetadataMap* metadata = nullptr;  ///< the chunk's own; null for none
};

/// One document of `upsert_documents`, by reference, like `ChunkSource`.
struct DocumentSource {
    std::string_view id;
    std::string_view content;
    const MetadataMap* metadata = nullptr;  ///< null for none
    std::span<const ChunkSource> chunks;
};

/// One record of `upsert_records`.
struct RecordUpsert {
    Record record;
    MetadataMap projected_metadata;
    std::vector<RecordChunkInput> chunks;
};

/// A stored document (or other record) and its live chunks, as views into the
/// index; valid until the next change.
struct DocumentView {
    std::string_view id;
    /// A document's metadata as it was given, kinds kept; null for other records.
    const MetadataMap* metadata = nullptr;
    /// A record other than a document (one a retrieval database stored); null for documents.
    const Record* record = nullptr;
    /// The live chunks, in stored order.
    std::vector<ChunkView> chunks;
};

/// @brief The central in-memory index.
class ExactVectorIndex {
public:
    static Result<ExactVectorIndex> try_with_config(const IndexConfig& config);
    static Result<ExactVectorIndex> from_parts(std::size_t dimension, VectorMetric metric, VectorEncoding encoding,
                                               Bm25Config bm25);
    static Result<ExactVectorIndex> try_with_retrieval_configuration_in_corpus(
        const RetrievalConfiguration& configuration, std::string corpus_id);
    /// An index around parts a load decoded from a saved directory. Only for the
    /// load (`load_index` in core/snapshot/load.h), which has checked that the
    /// parts agree: the chunks with the rows, the keyword state and the metadata
    /// index, the records and identities with the chunks. Nothing is checked here,
    /// so that the index layer never depends on the saved formats; only what the
    /// records file cannot hold (documents' timestamp kinds) is restored.
    static ExactVectorIndex from_loaded_parts(CorpusState corpus, RetrievalIndex retrieval) {
        corpus.restore_document_timestamps();
        return ExactVectorIndex(std::move(corpus), std::move(retrieval));
    }

    /// Adds or replaces a document; returns the new chunk ids in chunk order.
    Result<std::vector<std::uint64_t>> upsert_document(const Document& document,
                                                       const std::vector<ChunkInput>& chunks);
    /// Adds or replaces a canonical record with its chunks.
    Result<std::vector<std::uint64_t>> upsert_record(Record record, const MetadataMap& projected_metadata,
                                                     const std::vector<RecordChunkInput>& chunks);

    /// `upsert_document` of each document in order, with the same results, errors
    /// and final state whatever the worker thread count: everything that does not
    /// depend on the index (each document's checks, tokenizing and counting its
    /// texts, scaling and encoding its embeddings) runs first on the worker pool;
    /// the index is then changed one document at a time, in order. The first failing
    /// document stops the call with its error; the documents before it stay upserted.
    /// Returns each document's new chunk ids.
    Result<std::vector<std::vector<std::uint64_t>>> upsert_documents(std::span<const DocumentSource> documents);
    /// The rows `upsert_documents` would store for the chunks of `documents`, in
    /// order, encoded as this index encodes them (scaled to unit length first for
    /// cosine), on the worker pool. A change log records these, so that replaying
    /// an upsert gives the rows it gave bit for bit. The embeddings must have the
    /// index dimension (`check_documents` says so).
    /// `extra_tasks` tasks of `extra` run on the pool beside it.
    EncodedVectorStore encode_rows(std::span<const DocumentSource> documents, std::size_t extra_tasks,
                                   const std::function<void(std::size_t)>& extra) const;
    /// `upsert_documents` with each chunk's row copied from `rows` (row j for the
    /// j-th chunk of the call, as `encode_rows` gives them) instead of encoded from
    /// its embedding, which is not read. `InvalidFormat` when `rows` is of another
    /// encoding or holds another number of rows, before anything changes.
    Result<std::vector<std::vector<std::uint64_t>>> upsert_encoded_documents(std::span<const DocumentSource> documents,
                                                                             const EncodedVectorStore& rows);
    /// `upsert_documents` with steps between the checks and the change, given the
    /// documents that will be upserted (those before the first one the checks
    /// refuse): `begin`, then `prepare`'s tasks while their rows are encoded as
    /// `encode_rows` encodes them, then `finish` with the rows, whose failure ends
    /// the call with nothing changed. A change log builds and writes its record
    /// there. Nothing is called when no document passes.
    struct BeforeUpsert {
        /// First: how many tasks `prepare` runs for these documents (0 for none).
        std::function<std::size_t(std::span<const DocumentSource>)> begin;
        /// Task i of those, on the worker pool beside the rows' encoding.
        std::function<void(std::size_t)> prepare;
        /// Last, with the rows.
        std::function<Status(std::span<const DocumentSource>, const EncodedVectorStore&)> finish;
    };
    Result<std::vector<std::vector<std::uint64_t>>> upsert_documents(std::span<const DocumentSource> documents,
                                                                     const BeforeUpsert& before);
    /// Where `upsert_documents` would stop, without changing anything: the number of
    /// documents before the first failing one (all of them when none fails) and that
    /// document's error. The checks read only the documents and the dimension, so
    /// any index with the same settings gives the same answer.
    struct DocumentCheck {
        std::size_t passed = 0;
        std::optional<TessarinError> error;
    };
    DocumentCheck check_documents(std::span<const DocumentSource> documents) const;
    /// The same for `upsert_record` (records are consumed).
    Result<std::vector<std::vector<std::uint64_t>>> upsert_records(std::span<RecordUpsert> records);

    /// The chunk with this id, live or tombstoned; valid until the next change.
    std::optional<ChunkView> chunk(std::uint64_t chunk_id) const noexcept { return corpus_.chunk(chunk_id); }

    Result<std::vector<SearchHit>> search(const SearchQuery& query) const;
    Result<std::vector<SearchHit>> search_vector_candidates(std::span<const float> embedding, std::size_t limit,
                                                            const std::optional<Filter>& filter) const;
    /// One hit list per query, each exactly what `search_vector_candidates` gives
    /// that query alone. `embeddings` holds `query_count` rows of `query_length`
    /// values, row after row. Rows of a length other than the dimension fail with
    /// `DimensionMismatch` (before anything else, as for one query); limit 0 gives
    /// empty lists.
    Result<std::vector<std::vector<SearchHit>>> search_batch(std::span<const float> embeddings,
                                                             std::size_t query_count, std::size_t query_length,
                                                             std::size_t limit,
                                                             const std::optional<Filter>& filter) const;

    Result<std::vector<KeywordHit>> keyword_search(const KeywordQuery& query) const;
    /// BM25 hits over live chunks matching `filter`, best first, at most `limit`.
    Result<std::vector<KeywordHit>> keyword_search_candidates(std::string_view text, std::size_t limit,
                                                              const std::optional<Filter>& filter) const;
    /// A vector and a keyword candidate list fused into one ranking.
    Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;

    // Searching a corpus split over several indexes: each index ranks its own
    // chunks with the statistics of the whole corpus (the sum of every part's
    // `keyword_statistics`), so that merging the parts' lists by score gives what
    // one index holding the corpus would.

    /// The BM25 statistics of `text` over the live chunks; all zero without a BM25 index.
    Bm25QueryStatistics keyword_statistics(std::string_view text) const;
    /// `keyword_search_candidates`, scored with `statistics` instead of this index's own.
    Result<std::vector<KeywordHit>> keyword_search_candidates_with_statistics(
        std::string_view text, std::size_t limit, const std::optional<Filter>& filter,
        const Bm25QueryStatistics& statistics) const;
    /// The two lists `hybrid_search` fuses, with its checks and in its order (both
    /// empty for limit 0), the keyword side scored with `statistics` when given.
    Result<HybridCandidateLists> hybrid_candidate_lists(const HybridQuery& query,
                                                        const Bm25QueryStatistics* statistics) const;

    /// Tombstones the document's live chunks; returns how many.
    std::size_t delete_document(const std::string& document_id);
    std::size_t delete_record_by_id(const std::string& id, const std::optional<RecordId>& record_id);
    Result<CompactionReport> compact();
    IndexSizeEstimate size_estimate() const noexcept;

    // Documents as they are stored: looked up, listed, counted, deleted in bulk and
    // given new metadata (core/index/documents.cpp). A filter is narrowed by the
    // metadata index first, as in a search, and fails with the same errors.

    /// The stored documents among `ids`, in the order asked: unknown ids are left
    /// out, an id asked twice is given twice. A document counts from its upsert to
    /// its deletion, with or without chunks.
    std::vector<DocumentView> documents(std::span<const std::string_view> ids) const;
    /// The stored record with this id, as a retrieval database shows it.
    std::optional<Record> record(std::string_view id) const { return corpus_.record(id); }
    /// The live chunks matching `filter` (every live chunk without one), in the order
    /// they were added: at most `limit` of them, after the first `skip`.
    Result<std::vector<ChunkView>> live_chunks(const std::optional<Filter>& filter, std::size_t skip,
                                               std::size_t limit) const;
    /// How many live chunks match `filter`, without building any; the live count
    /// itself without one.
    Result<std::size_t> count_live_chunks(const std::optional<Filter>& filter) const;
    /// The stored row of chunk `chunk_id` as f32 values into `out` (`dimension()` of
    /// them): for cosine the unit-length vector that was stored, for int8 the codes
    /// times their scale. False when the chunk has no row.
    bool stored_embedding(std::uint64_t chunk_id, std::span<float> out) const noexcept;
    /// Deletes every named document: tombstones its live chunks and removes its
    /// record. The generation moves once, when anything changed; an unknown id is no
    /// error. Returns the number of chunks tombstoned.
    std::size_t delete_documents(std::span<const std::string_view> ids);
    /// The same for every document with a live chunk matching `filter`.
    Result<std::size_t> delete_documents_where(const Filter& filter);
    /// The ids of the documents `delete_documents_where` would delete, in its
    /// order; views valid until the next change.
    Result<std::vector<std::string_view>> document_ids_where(const Filter& filter) const;
    /// Replaces the metadata of a stored document, in place: its chunks keep their
    /// ids, texts, rows and their own metadata, laid over the new document metadata
    /// instead of the old. A chunk's own metadata is what its stored map holds beyond
    /// the old document metadata (a value equal to the document's is taken as the
    /// document's). The checks of an upsert's document metadata come first; the
    /// generation moves once. False, changing nothing, when no document has the id;
    /// `InvalidQueryParameter` for a record that is not a document.
    Result<bool> update_document_metadata(std::string_view id, const MetadataMap& metadata);
    /// What `update_document_metadata` would answer, without changing anything:
    /// false for an unknown document, its errors for a refused update.
    Result<bool> check_metadata_update(std::string_view id, const MetadataMap& metadata) const;
    /// The number of documents with a live chunk.
    std::size_t live_document_count() const noexcept { return corpus_.live_record_count(); }
    /// Whether a document with this id has a live chunk.
    bool has_live_document(std::string_view id) const noexcept {
        const auto slot = corpus_.find_record(id);
        return slot && corpus_.has_live_chunks(*slot);
    }

    std::size_t dimension() const noexcept { return retrieval_.dimension; }
    std::size_t total_chunk_count() const noexcept { return corpus_.size(); }
    std::size_t active_chunk_count() const noexcept { return corpus_.active_offsets().size(); }
    std::size_t tombstoned_chunk_count() const noexcept { return corpus_.tombstoned_count(); }
    std::uint64_t generation() const noexcept { return corpus_.corpus_generation(); }
    /// The id the next new chunk takes.
    std::uint64_t next_chunk_id() const noexcept { return corpus_.next_chunk_id(); }
    /// New chunks take ids from `next` up at least. A load sets the counter one
    /// above the largest stored id, which is lower than the one the index had when
    /// compaction had dropped the newest chunks; a change log restores it so that
    /// replayed upserts take the ids they took.
    void reserve_chunk_ids_below(std::uint64_t next) noexcept { corpus_.reserve_chunk_ids_below(next); }

    /// Only in a child process right after a fork, with no change to this index in
    /// flight (see `Bm25Index::recover_after_fork`): frees what searches running in
    /// the parent's other threads held.
    void recover_after_fork() noexcept {
        if (retrieval_.bm25) retrieval_.bm25->recover_after_fork();
    }

    const CorpusState& corpus() const noexcept { return corpus_; }
    /// The record and identity checks every save runs.
    Status validate_record_state() const { return corpus_.validate(); }
    const RetrievalIndex& retrieval() const noexcept { return retrieval_; }

private:
    // Lets unit tests reach states only a loaded file produces (an index without
    // keyword state, a chunk gone stale).
    friend struct ExactVectorIndexTestAccess;

    ExactVectorIndex(CorpusState corpus, RetrievalIndex retrieval)
        : corpus_(std::move(corpus)), retrieval_(std::move(retrieval)) {}

    struct Batch;
    /// Prepares the batch's chunks on the worker pool, then applies its upserts in
    /// order up to the first that failed its checks.
    Result<std::vector<std::vector<std::uint64_t>>> upsert_batch(Batch& batch);
    void plan_documents(std::span<const DocumentSource> documents, Batch& batch, bool rows_given = false) const;
    /// The keyword search, BM25 asked for its ranking by `rank(bm25, apply_limit, candidates)`.
    template <typename Rank>
    Result<std::vector<KeywordHit>> keyword_hits(std::size_t limit, const std::optional<Filter>& filter,
                                                 Rank&& rank) const;
    /// Tombstones the live chunks of the records in `slots` together, taking them out
    /// of the metadata and keyword indexes in bulk; returns their count.
    std::size_t tombstone_records(std::span<const CorpusState::Slot> slots);
    /// Deletes the records in `slots`: their chunks, and each record whose id is a
    /// valid record id; the generation moves once when anything changed.
    std::size_t delete_slots(std::span<const CorpusState::Slot> slots);
    Result<std::vector<CorpusState::Slot>> document_slots_where(const Filter& filter) const;
    /// Calls `visit(offset)` for each live chunk matching `filter`, ascending, while
    /// it returns true.
    template <typename Visit>
    Status visit_live(const std::optional<Filter>& filter, Visit&& visit) const;

    CorpusState corpus_;
    RetrievalIndex retrieval_;
};

}  // namespace tessarin
