/*
 * Keeps the chunks of records searchable by exact vector scan and by BM25 keywords, with one
 * metadata filter over both. An upsert checks everything first, then tombstones the record's old
 * chunks and appends the new ones to the corpus, the vector store, the BM25 index and the metadata
 * index, so that one offset names the same chunk in the corpus, the store and the metadata index.
 * Deletion only tombstones; compaction rebuilds the store and indexes over the live rows and swaps
 * them in. Searches check dimension and limit, then scan vectors or rank with BM25 over the chunk
 * ids the metadata index narrows to, and hybrid search fuses both lists. Changes bump the corpus
 * generation.
 */
#include "core/index.h"

#include <algorithm>  // std::min, std::sort
#include <set>        // std::set

#include "core/chunk_selector.h"
#include "core/fusion.h"
#include "core/text.h"
#include "core/top_k.h"
#include "core/vector_scan.h"

namespace tessarin {
namespace {

// The live chunks among `offsets`, by chunk id, for BM25; with `refine`, only those
// whose metadata matches it. The ids an index hands out come from a counter, so a
// bitmap over them costs about a bit a chunk; ids far beyond the chunk count (only
// a loaded file names them) are kept sorted instead.
Result<ChunkSelector> live_chunk_ids(const CorpusState& corpus, const OffsetSet& offsets, const Filter* refine) {
    const std::size_t chunk_count = corpus.size();
    // Work in the number of candidates, not of chunks: a tombstone can only be
    // among them when the index holds any.
    const bool has_tombstones = corpus.active_offsets().size() != chunk_count;
    // The first filter error is kept here. Once it is set, keep rejects every later offset, so
    // for_each runs out without more matching, and the error is returned in place of a selector.
    std::optional<TessarinError> failure;
    auto keep = [&](std::size_t offset) {
        // Offsets at or past the chunk count are dropped, and corpus.deleted is only asked when
        // some chunk is tombstoned.
        if (offset >= chunk_count || (has_tombstones && corpus.deleted(offset)) || failure) return false;
        if (refine == nullptr) return true;
        auto matched = matches(*refine, corpus.metadata(offset));
        if (!matched) {
            failure = std::move(matched).error();
            return false;
        }
        return matched.value();
    };
    // chunk_offsets maps chunk id to offset, so its length bounds the ids. Within dense_id_limit a
    // bitmap of (id_bound + 63) / 64 words is used: id_bound 130 gives 3 words, and id 129 sets
    // bit 1 of word 2.
    const std::uint64_t id_bound = corpus.chunk_offsets().length();
    if (id_bound <= CorpusIndex::dense_id_limit(chunk_count)) {
        std::vector<std::uint64_t> words(static_cast<std::size_t>((id_bound + 63) / 64), 0);
        offsets.for_each([&](std::size_t offset) {
            if (!keep(offset)) return;
            const std::uint64_t id = corpus.chunk_id(offset);
            // Grows the bitmap should an id still lie past the words sized from the bound.
            if (id / 64 >= words.size()) words.resize(static_cast<std::size_t>(id / 64 + 1), 0);
            words[id / 64] |= std::uint64_t{1} << (id % 64);
        });
        if (failure) return std::move(*failure);
        return ChunkSelector::bitmap(std::move(words));
    }
    // Otherwise the kept ids are collected and sorted before from_sorted takes them.
    std::vector<std::size_t> ids;
    offsets.for_each([&](std::size_t offset) {
        if (keep(offset)) ids.push_back(static_cast<std::size_t>(corpus.chunk_id(offset)));
    });
    if (failure) return std::move(*failure);
    std::sort(ids.begin(), ids.end());
    return ChunkSelector::sorted(OffsetSet::from_sorted(ids));
}

}  // namespace

// Adds the parts with saturating_add instead of plain addition, so a sum too large for uint64 does
// not wrap.
std::uint64_t IndexSizeEstimate::total() const noexcept {
    std::uint64_t sum = 0;
    for (std::uint64_t part : {vectors, chunk_ids, document_ids, texts, metadata, tombstone_flags, generations, offsets,
                               bm25, metadata_index, records, chunk_identities}) {
        sum = saturating_add(sum, part);
    }
    return sum;
}

// The vector settings come from config, while BM25 gets a default Bm25Config.
Result<ExactVectorIndex> ExactVectorIndex::try_with_config(const IndexConfig& config) {
    return from_parts(config.dimension, config.metric, config.encoding, Bm25Config{});
}

Result<ExactVectorIndex> ExactVectorIndex::from_parts(std::size_t dimension, VectorMetric metric,
                                                      VectorEncoding encoding, Bm25Config bm25) {
    // The base configuration carries default BM25 settings; with_hybrid_configuration then
    // combines it with bm25, and the index lives in the corpus named "default".
    RetrievalConfiguration configuration{Bm25Config{}, dimension, metric, encoding};
    return try_with_retrieval_configuration_in_corpus(
        RetrievalConfiguration::with_hybrid_configuration(std::move(configuration), std::move(bm25)), "default");
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_retrieval_configuration_in_corpus(
    const RetrievalConfiguration& configuration, std::string corpus_id) {
    CorpusState corpus(CorpusId::from_trusted(std::move(corpus_id)));
    auto retrieval = RetrievalIndex::create(configuration);
    // A failed RetrievalIndex::create returns its error before any index exists.
    if (!retrieval) return std::move(retrieval).error();
    return ExactVectorIndex(std::move(corpus), std::move(retrieval).value());
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_document(const Document& document,
                                                                     const std::vector<ChunkInput>& chunks) {
    // Maps a document onto a Record of type Document. Its id and each metadata name must pass
    // RecordId and FieldName creation, or the first error returns.
    auto id = RecordId::create(document.id);
    if (!id) return std::move(id).error();
    Record record;
    record.id = std::move(id).value();
    for (const auto& [name, value] : document.metadata) {
        auto field = FieldName::create(name);
        if (!field) return std::move(field).error();
        record.fields.emplace(std::move(field).value(), record_value_of(value));
    }
    record.record_type = RecordType::from_trusted("Document");
    record.content = document.content;
    std::vector<RecordChunkInput> inputs;
    inputs.reserve(chunks.size());
    // Chunk keys are ordinal-0, ordinal-1 and so on by position, so they cannot repeat within one
    // call and the uniqueness check in upsert always passes for them.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        inputs.push_back(RecordChunkInput{ChunkKey::from_trusted("ordinal-" + std::to_string(i)), chunks[i].text,
                                          chunks[i].embedding, chunks[i].metadata});
    }
    // The document's metadata doubles as the projected metadata, and true stores the record as a
    // document record rather than a general one.
    return upsert(std::move(record), document.metadata, inputs, true);
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_record(Record record,
                                                                   const MetadataMap& projected_metadata,
                                                                   const std::vector<RecordChunkInput>& chunks) {
    return upsert(std::move(record), projected_metadata, chunks, false);
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert(Record record, const MetadataMap& projected_metadata,
                                                            const std::vector<RecordChunkInput>& chunks,
                                                            bool document_record) {
    // The record, each embedding's length and key uniqueness are all checked before anything
    // changes, so a failing upsert leaves the index untouched.
    if (Status status = Record::validate(record); !status) return std::move(status).error();
    for (const RecordChunkInput& chunk : chunks) {
        if (chunk.embedding.size() != retrieval_.dimension) {
            return errors::DimensionMismatch{retrieval_.dimension, chunk.embedding.size()};
        }
    }
    // The views point into chunks, which outlive the set. Two chunks keyed alike, say both "a",
    // fail with InvalidIdentity.
    std::set<std::string_view> keys;
    for (const RecordChunkInput& chunk : chunks) {
        if (!keys.insert(chunk.key.str()).second) {
            return errors::InvalidIdentity{"ChunkKey", chunk.key.str(), "must be unique within one record generation"};
        }
    }
    // All checks passed: from here on the upsert completes.
    retrieval_.store.reserve_rows(chunks.size(), retrieval_.dimension);
    std::size_t text_bytes = 0;
    for (const RecordChunkInput& input : chunks) text_bytes += input.text.size();
    corpus_.reserve(chunks.size(), text_bytes);
    const CorpusState::Slot slot = corpus_.intern_record(record.id.str());
    const auto known = corpus_.record_generation(record.id.str());
    // A record's first generation is 1, and each later upsert of the same id adds one (1, then 2),
    // saturating rather than wrapping.
    const std::uint64_t generation = known ? saturating_add(*known, 1) : 1;
    // The record's previous chunks are tombstoned before the new ones are appended, so an upsert
    // replaces them instead of adding to them.
    tombstone_record(slot);

    MetadataPool& pool = corpus_.metadata_pool();
    // Chunks without metadata of their own share the projected map.
    std::optional<MetadataPool::Id> projected;
    // Acquires the projected map from the pool at most once, on first need; that one reference is
    // released after the loop.
    auto projected_id = [&] {
        if (!projected) projected = pool.acquire(projected_metadata);
        return *projected;
    };
    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(chunks.size());
    for (const RecordChunkInput& input : chunks) {
        // Each chunk takes a fresh id from the corpus counter. BM25 is keyed by that id, while the
        // store, corpus and metadata index gain their row in the same order, keeping offsets
        // aligned.
        const std::uint64_t chunk_id = corpus_.next_chunk_id();
        chunk_ids.push_back(chunk_id);
        if (retrieval_.bm25) retrieval_.bm25->add_chunk(chunk_id, input.text, true);
        push_embedding(input.embedding);
        // A chunk with metadata of its own gets the projected map overlaid with it.
        const MetadataPool::Id metadata = input.metadata.empty()
                                              ? projected_id()
                                              : pool.acquire(overlay_metadata(projected_metadata, input.metadata));
        const std::size_t offset = corpus_.append_chunk(slot, input.text, metadata, generation, input.key);
        if (!input.metadata.empty()) pool.release(metadata);  // the chunk holds its own reference
        // The metadata index is keyed by offset, the same number the vector scan and the corpus
        // use.
        retrieval_.metadata_index.insert(offset, corpus_.metadata(offset));
    }
    corpus_.set_record_generation(slot, generation);
    if (document_record) {
        // For a document record the projected map is acquired here if no chunk needed it, as when
        // chunks is empty; absent content is stored as an empty string.
        corpus_.set_document_record(slot, projected_id(), record.content.value_or(std::string()));
    } else {
        corpus_.set_general_record(slot, std::move(record));
    }
    if (projected) pool.release(*projected);
    corpus_.bump_generation();
    return chunk_ids;
}

void ExactVectorIndex::push_embedding(std::span<const float> embedding) {
    // Under Cosine each embedding is copied and scaled to unit length before storing; other
    // metrics store it as given.
    if (retrieval_.metric == VectorMetric::Cosine) {
        std::vector<float> scaled(embedding.begin(), embedding.end());
        scale_to_unit_length(scaled);
        retrieval_.store.push(scaled);
    } else {
        retrieval_.store.push(embedding);
    }
}

std::size_t ExactVectorIndex::tombstone_record(CorpusState::Slot slot) {
    // For each chunk the corpus tombstones, its metadata leaves the metadata index and its text is
    // deactivated in BM25 by chunk id. The result is the count the corpus reports.
    return corpus_.tombstone_record(slot, [&](std::size_t offset) {
        retrieval_.metadata_index.remove(offset, corpus_.metadata(offset));
        if (retrieval_.bm25) retrieval_.bm25->deactivate_chunk(corpus_.chunk_id(offset), corpus_.text(offset));
    });
}

Result<std::vector<SearchHit>> ExactVectorIndex::search(const SearchQuery& query) const {
    return search_vector_candidates(query.embedding, query.limit, query.filter);
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_candidates(std::span<const float> embedding,
                                                                          std::size_t limit,
                                                                          const std::optional<Filter>& filter) const {
    // Dimension is checked before the limit, so a query of the wrong length fails even with limit
    // 0.
    if (embedding.size() != retrieval_.dimension) {
        return errors::DimensionMismatch{retrieval_.dimension, embedding.size()};
    }
    if (limit == 0) return std::vector<SearchHit>{};
    // The query is encoded for the metric and encoding of the stored rows; an encoding failure
    // ends the search.
    auto query = encode_query_embedding(retrieval_.metric, retrieval_.encoding, embedding);
    if (!query) return std::move(query).error();

    return scan_vector_candidates(corpus_, retrieval_, query.value(), limit, filter);
}

Result<std::vector<std::vector<SearchHit>>> ExactVectorIndex::search_batch(std::span<const float> embeddings,
                                                                           std::size_t query_count,
                                                                           std::size_t query_length,
                                                                           std::size_t limit,
                                                                           const std::optional<Filter>& filter) const {
    std::size_t cells = 0;
    // query_count times query_length must neither overflow nor differ from embeddings.size(): 3
    // queries of 4 values need exactly 12 floats.
    if (__builtin_mul_overflow(query_count, query_length, &cells) || cells != embeddings.size()) {
        return errors::InvalidQueryParameter{"embeddings", "must hold query_count rows of query_length values"};
    }
    // With no queries any query_length passes, since embeddings must then be empty.
    if (query_count > 0 && query_length != retrieval_.dimension) {
        return errors::DimensionMismatch{retrieval_.dimension, query_length};
    }
    // Limit 0 gives one empty list per query, without encoding any of them.
    if (limit == 0) return std::vector<std::vector<SearchHit>>(query_count);
    std::vector<EncodedQuery> queries;
    queries.reserve(query_count);
    // Query q is the slice starting at q * query_length; the first encoding error ends the whole
    // batch.
    for (std::size_t q = 0; q < query_count; ++q) {
        auto query = encode_query_embedding(retrieval_.metric, retrieval_.encoding,
                                            embeddings.subspan(q * query_length, query_length));
        if (!query) return std::move(query).error();
        queries.push_back(std::move(query).value());
    }
    return scan_vector_batch(corpus_, retrieval_, queries, limit, filter);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search(const KeywordQuery& query) const {
    return keyword_search_candidates(query.text, query.limit, query.filter);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_candidates(std::string_view text, std::size_t limit,
                                                                            const std::optional<Filter>& filter) const {
    // keyword_hits handles filtering and liveness; this callback only ranks, limiting only when
    // told to.
    return keyword_hits(limit, filter, [&](const Bm25Index& bm25, bool apply_limit, const ChunkSelector& only) {
        return bm25.search_with_limit(text, apply_limit, limit, only);
    });
}

Bm25QueryStatistics ExactVectorIndex::keyword_statistics(std::string_view text) const {
    // Without a BM25 index the statistics are default-constructed.
    if (!retrieval_.bm25) return {};
    return retrieval_.bm25->query_statistics(text);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_candidates_with_statistics(
    std::string_view text, std::size_t limit, const std::optional<Filter>& filter,
    const Bm25QueryStatistics& statistics) const {
    return keyword_hits(limit, filter, [&](const Bm25Index& bm25, bool apply_limit, const ChunkSelector& only) {
        return bm25.search_with_statistics(text, statistics, apply_limit, limit, only);
    });
}

template <typename Rank>
Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_hits(std::size_t limit, const std::optional<Filter>& filter,
                                                               Rank&& rank) const {
    // Limit 0 returns no hits before the filter or the BM25 index is consulted.
    if (limit == 0) return std::vector<KeywordHit>{};
    const std::size_t chunk_count = corpus_.size();
    // The filter's candidates, when the metadata index narrows it, as the ids of
    // the live chunks among them; every hit is still matched below. BM25 cuts at
    // the limit among them, so they must all match: a loose set is matched here,
    // candidate by candidate, before BM25 sees it.
    ChunkSelector candidates;
    bool narrowed = false;
    if (filter) {
        auto narrowing = retrieval_.metadata_index.candidates(*filter);
        if (!narrowing) return std::move(narrowing).error();
        if (const auto& offsets = narrowing.value().offsets) {
            // An exact narrowing matches already, so no filter is passed; a loose one has each
            // candidate matched in live_chunk_ids. An empty set returns no hits before
            // require_bm25, so a missing BM25 index goes unreported then.
            auto live = live_chunk_ids(corpus_, *offsets, narrowing.value().exact ? nullptr : &*filter);
            if (!live) return std::move(live).error();
            candidates = std::move(live).value();
            if (candidates.empty()) return std::vector<KeywordHit>{};
            narrowed = true;
        }
    }
    auto bm25 = retrieval_.require_bm25();
    // Past this point a missing BM25 index is an error, even without a filter.
    if (!bm25) return std::move(bm25).error();

    // A filter the metadata index cannot narrow is applied below, hit by hit, so
    // BM25 must hand over every hit: limiting first could leave too few matches.
    const bool apply_limit = !filter || narrowed;
    std::vector<Bm25Hit> ranked = rank(*bm25.value(), apply_limit, candidates);
    std::vector<KeywordHit> hits;
    for (Bm25Hit& hit : ranked) {
        // Each BM25 hit is mapped back to an offset. Ids without one, offsets past the corpus and
        // tombstoned chunks are skipped, then the filter is rechecked, and the loop stops once
        // limit hits are kept.
        const auto offset = corpus_.chunk_offsets().get(hit.chunk_id);
        if (!offset || *offset >= chunk_count || corpus_.deleted(*offset)) continue;
        if (filter) {
            auto matched = matches(*filter, corpus_.metadata(*offset));
            if (!matched) return std::move(matched).error();
            if (!matched.value()) continue;
        }
        hits.push_back(KeywordHit{std::string(corpus_.document_id(*offset)), hit.chunk_id, hit.score,
                                  std::move(hit.matched_terms)});
        if (hits.size() == limit) break;
    }
    return hits;
}

Result<HybridCandidateLists> ExactVectorIndex::hybrid_candidate_lists(const HybridQuery& query,
                                                                      const Bm25QueryStatistics* statistics) const {
    // Under Weighted fusion a side with weight 0 or less is skipped, and its embedding length is
    // then not checked; any other fusion uses both sides.
    const auto* weighted = std::get_if<fusions::Weighted>(&query.fusion);
    const bool vector_side = !weighted || weighted->vector_weight > 0.0f;
    const bool keyword_side = !weighted || weighted->keyword_weight > 0.0f;
    if (vector_side && query.embedding.size() != retrieval_.dimension) {
        return errors::DimensionMismatch{retrieval_.dimension, query.embedding.size()};
    }
    // Limit 0 returns empty lists before the fusion is validated.
    if (query.limit == 0) return HybridCandidateLists{};
    if (Status valid = validate_hybrid_fusion(query.fusion); !valid) return std::move(valid).error();

    HybridCandidateLists lists;
    if (vector_side) {
        // Each side fetches its own candidate count rather than query.limit, giving the fusion
        // more to rank.
        auto found = search_vector_candidates(query.embedding, query.vector_candidates, query.filter);
        if (!found) return std::move(found).error();
        lists.vector_hits = std::move(found).value();
    }
    if (keyword_side) {
        // Given shared statistics, BM25 scores with them instead of with its own index's.
        auto found = statistics == nullptr
                         ? keyword_search_candidates(query.text, query.keyword_candidates, query.filter)
                         : keyword_search_candidates_with_statistics(query.text, query.keyword_candidates,
                                                                     query.filter, *statistics);
        if (!found) return std::move(found).error();
        lists.keyword_hits = std::move(found).value();
    }
    return lists;
}

Result<std::vector<HybridHit>> ExactVectorIndex::hybrid_search(const HybridQuery& query) const {
    auto lists = hybrid_candidate_lists(query, nullptr);
    if (!lists) return std::move(lists).error();
    if (query.limit == 0) return std::vector<HybridHit>{};
    // Checked by the lists already; this only carries the settings over.
    auto fusion = CheckedFusion::check(query.fusion);
    if (!fusion) return std::move(fusion).error();

    // fuse_hybrid_lists orders the candidates, and the loop below takes them from the front.
    std::vector<HybridCandidate> candidates = fuse_hybrid_lists(
        std::move(lists.value().vector_hits), std::move(lists.value().keyword_hits), fusion.value());
    std::vector<HybridHit> hits;
    // The loop bound counts candidates, not hits, so each stale chunk dropped leaves one hit fewer
    // than the limit.
    for (std::size_t i = 0; i < candidates.size() && i < query.limit; ++i) {
        HybridCandidate& candidate = candidates[i];
        // A chunk gone stale between the lists and here is dropped, not replaced.
        const auto offset = corpus_.chunk_offsets().get(candidate.chunk_id);
        if (!offset || *offset >= corpus_.size() || corpus_.deleted(*offset)) continue;
        hits.push_back(HybridHit{std::move(candidate.document_id), candidate.chunk_id, candidate.fused_score,
                                 candidate.vector_score, candidate.keyword_score,
                                 HybridTrace{candidate.vector_rank, candidate.keyword_rank,
                                             candidate.normalized_vector_score, candidate.normalized_keyword_score,
                                             std::move(candidate.matched_terms), query.fusion}});
    }
    return hits;
}

std::size_t ExactVectorIndex::delete_document(const std::string& document_id) {
    // An id RecordId rejects can still name a record in the corpus: its chunks are tombstoned, but
    // without a RecordId the record itself is not erased.
    auto record_id = RecordId::create(document_id);
    return delete_record_by_id(document_id,
                               record_id ? std::optional<RecordId>(std::move(record_id).value()) : std::nullopt);
}

std::size_t ExactVectorIndex::delete_record_by_id(const std::string& id, const std::optional<RecordId>& record_id) {
    const auto slot = corpus_.find_record(id);
    // An unknown id deletes nothing and leaves the generation as it is.
    if (!slot) return 0;
    // Tombstoning drops the chunks' identities with them: a live chunk is what an identity names.
    const std::size_t count = tombstone_record(*slot);
    const bool removed = record_id && corpus_.erase_record(*slot);
    // The generation only changes when chunks were tombstoned or the record was erased; the count
    // returned is of chunks alone.
    if (count > 0 || removed) corpus_.bump_generation();
    return count;
}

Result<CompactionReport> ExactVectorIndex::compact() {
    const std::size_t before_count = corpus_.size();
    const std::uint64_t before = size_estimate().total();
    // With nothing tombstoned the report shows no change, and nothing is rebuilt or bumped.
    if (tombstoned_chunk_count() == 0) {
        return CompactionReport{before_count, before_count, 0, static_cast<std::size_t>(before),
                                static_cast<std::size_t>(before), 0};
    }
    // An active offset at or past the corpus size means the corpus disagrees with itself;
    // compaction then stops with InvalidFormat before anything has changed.
    const std::vector<std::size_t> rows = corpus_.active_offsets().to_vector();
    for (std::size_t offset : rows) {
        if (offset >= corpus_.size()) {
            return errors::InvalidFormat{"active chunk offset " + std::to_string(offset) +
                                         " is unavailable during compaction; reload the index from its last saved "
                                         "snapshot before retrying"};
        }
    }
    // New row i is old offset rows[i], and the metadata index and BM25 are rebuilt with that
    // numbering: live rows {0, 2, 5} become 0, 1, 2.
    auto store = retrieval_.store.select_rows(rows, retrieval_.dimension);
    if (!store) return std::move(store).error();
    // Everything is built aside and swapped in at the end.
    MetadataFilterIndex metadata_index;
    std::optional<Bm25Index> bm25;
    if (retrieval_.bm25) bm25.emplace(retrieval_.bm25->config());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        metadata_index.insert(i, corpus_.metadata(rows[i]));
        if (bm25) bm25->add_chunk(corpus_.chunk_id(rows[i]), corpus_.text(rows[i]), true);
    }
    // The corpus keeps the same rows in the same order, and only then are the rebuilt store and
    // indexes swapped in.
    corpus_.keep_rows(rows);
    retrieval_.store = std::move(store).value();
    retrieval_.metadata_index = std::move(metadata_index);
    retrieval_.bm25 = std::move(bm25);
    corpus_.bump_generation();
    const std::uint64_t after = size_estimate().total();
    const std::size_t after_count = corpus_.size();
    // The removed count is the chunks before minus after; bytes saved stay at 0 if the estimate
    // grew.
    return CompactionReport{before_count, after_count, before_count - after_count, static_cast<std::size_t>(before),
                            static_cast<std::size_t>(after), static_cast<std::size_t>(before > after ? before - after : 0)};
}

IndexSizeEstimate ExactVectorIndex::size_estimate() const noexcept {
    IndexSizeEstimate estimate;
    // Fixed-width parts are counted per chunk: 8 bytes for each id and generation and 1 per
    // tombstone flag. Offsets take 16 bytes per id in chunk_offsets and 8 per active offset: 12
    // ids and 9 active give 12*16 + 9*8 = 264.
    const std::uint64_t n = corpus_.size();
    const CorpusState::PayloadBytes payload = corpus_.payload_bytes();
    estimate.vectors = retrieval_.store.estimated_payload_bytes();
    estimate.chunk_ids = saturating_mul(n, 8);
    estimate.document_ids = payload.document_ids;
    estimate.texts = payload.texts;
    estimate.metadata = payload.metadata;
    estimate.tombstone_flags = n;
    estimate.generations = saturating_mul(n, 8);
    estimate.offsets = saturating_add(saturating_mul(corpus_.chunk_offsets().length(), 16),
                                      saturating_mul(corpus_.active_offsets().size(), 8));
    estimate.bm25 = retrieval_.bm25 ? retrieval_.bm25->estimated_payload_bytes() : 0;
    estimate.metadata_index = retrieval_.metadata_index.estimated_payload_bytes();
    estimate.records = payload.records;
    estimate.chunk_identities = payload.chunk_identities;
    return estimate;
}

}  // namespace tessarin
