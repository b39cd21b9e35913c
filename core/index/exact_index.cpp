#include "core/index/exact_index.h"

#include <algorithm>  // std::min, std::sort
#include <array>      // std::array
#include <atomic>     // std::atomic
#include <limits>     // std::numeric_limits
#include <set>        // std::set
#include <thread>     // std::this_thread::yield

#include "core/base/chunk_selector.h"
#include "core/index/fusion.h"
#include "core/base/numeric.h"
#include "core/base/top_k.h"
#include "core/index/vector_search.h"
#include "core/base/worker_pool.h"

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
    std::optional<TessarinError> failure;
    auto keep = [&](std::size_t offset) {
        if (offset >= chunk_count || (has_tombstones && corpus.deleted(offset)) || failure) return false;
        if (refine == nullptr) return true;
        auto matched = matches(*refine, corpus.metadata(offset));
        if (!matched) {
            failure = std::move(matched).error();
            return false;
        }
        return matched.value();
    };
    const std::uint64_t id_bound = corpus.chunk_offsets().length();
    if (id_bound <= ChunkOffsetTable::dense_id_limit(chunk_count)) {
        std::vector<std::uint64_t> words(static_cast<std::size_t>((id_bound + 63) / 64), 0);
        offsets.for_each([&](std::size_t offset) {
            if (!keep(offset)) return;
            const std::uint64_t id = corpus.chunk_id(offset);
            if (id / 64 >= words.size()) words.resize(static_cast<std::size_t>(id / 64 + 1), 0);
            words[id / 64] |= std::uint64_t{1} << (id % 64);
        });
        if (failure) return std::move(*failure);
        return ChunkSelector::bitmap(std::move(words));
    }
    std::vector<std::size_t> ids;
    offsets.for_each([&](std::size_t offset) {
        if (keep(offset)) ids.push_back(static_cast<std::size_t>(corpus.chunk_id(offset)));
    });
    if (failure) return std::move(*failure);
    std::sort(ids.begin(), ids.end());
    return ChunkSelector::sorted(OffsetSet::from_sorted(ids));
}

}  // namespace

std::uint64_t IndexSizeEstimate::total() const noexcept {
    std::uint64_t sum = 0;
    for (std::uint64_t part : {vectors, chunk_ids, document_ids, texts, metadata, tombstone_flags, generations, offsets,
                               bm25, metadata_index, records, chunk_identities}) {
        sum = saturating_add(sum, part);
    }
    return sum;
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_config(const IndexConfig& config) {
    return from_parts(config.dimension, config.metric, config.encoding, Bm25Config{});
}

Result<ExactVectorIndex> ExactVectorIndex::from_parts(std::size_t dimension, VectorMetric metric,
                                                      VectorEncoding encoding, Bm25Config bm25) {
    RetrievalConfiguration configuration{Bm25Config{}, dimension, metric, encoding};
    return try_with_retrieval_configuration_in_corpus(
        RetrievalConfiguration::with_hybrid_configuration(std::move(configuration), std::move(bm25)), "default");
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_retrieval_configuration_in_corpus(
    const RetrievalConfiguration& configuration, std::string corpus_id) {
    CorpusState corpus(CorpusId::from_trusted(std::move(corpus_id)));
    auto retrieval = RetrievalIndex::create(configuration);
    if (!retrieval) return std::move(retrieval).error();
    return ExactVectorIndex(std::move(corpus), std::move(retrieval).value());
}

// ---------------------------------------------------------------------------------
// Upserts, one or a batch at a time. A batch is checked and its chunks prepared on
// the worker pool first: each upsert's checks read only its own input and the index
// configuration, tokenizing and encoding only the chunk. The index is then changed
// one upsert at a time, in order, as a single thread would, up to the first upsert
// whose checks failed, whose error the call returns.

namespace {

struct UpsertChunk {
    const ChunkKey* key = nullptr;  // null: the document key "ordinal-{ordinal}"
    std::size_t ordinal = 0;
    std::string_view text;
    std::span<const float> embedding;
    const MetadataMap* metadata = nullptr;  // the chunk's own; null for none
};

struct PlannedUpsert {
    std::optional<TessarinError> error;  // the first check that failed
    Record record;
    const MetadataMap* projected = nullptr;
    bool document_record = false;
    std::size_t first = 0;  // its chunks in the batch's list
    std::size_t count = 0;
};

const MetadataMap no_metadata;

// Upserts (or rows) per task below which a batch is not split.
constexpr std::size_t min_upserts_per_task = 16;
constexpr std::size_t min_rows_per_task = 64;

// The checks every upsert runs before it changes anything, in their order: the
// record, the embedding lengths, then (records only) the chunk keys.
// `dimension` empty: the rows come encoded, the embeddings are not read.
std::optional<TessarinError> check_upsert(const Record& record, std::span<const UpsertChunk> chunks,
                                          std::optional<std::size_t> dimension, bool keys_unique_by_construction) {
    if (Status status = Record::validate(record); !status) return std::move(status).error();
    for (const UpsertChunk& chunk : chunks) {
        if (dimension && chunk.embedding.size() != *dimension) {
            return errors::DimensionMismatch{*dimension, chunk.embedding.size()};
        }
    }
    if (keys_unique_by_construction) return std::nullopt;
    std::set<std::string_view> keys;
    for (const UpsertChunk& chunk : chunks) {
        if (!keys.insert(chunk.key->str()).second) {
            return errors::InvalidIdentity{"ChunkKey", chunk.key->str(), "must be unique within one record generation"};
        }
    }
    return std::nullopt;
}

// The record a document becomes: its id, its metadata as fields, type "Document".
std::optional<TessarinError> document_record(const DocumentSource& document, Record& record) {
    auto id = RecordId::create(std::string(document.id));
    if (!id) return std::move(id).error();
    record.id = std::move(id).value();
    if (document.metadata != nullptr) {
        for (const auto& [name, value] : *document.metadata) {
            auto field = FieldName::create(name);
            if (!field) return std::move(field).error();
            record.fields.emplace(std::move(field).value(), record_value_of(value));
        }
    }
    record.record_type = RecordType::from_trusted("Document");
    record.content = std::string(document.content);
    return std::nullopt;
}

}  // namespace

struct ExactVectorIndex::Batch {
    std::vector<PlannedUpsert> upserts;
    std::vector<UpsertChunk> chunks;
    const EncodedVectorStore* rows = nullptr;  // the chunks' rows, encoded already
};

namespace {

// Encodes the embeddings of `chunks[begin, end)` into rows `first_row + begin ..`
// of `store`: the one way an upsert and `encode_rows` turn embeddings into rows.
void encode_chunk_rows(EncodedVectorStore& store, std::size_t first_row, std::span<const UpsertChunk> chunks,
                       std::size_t begin, std::size_t end, std::size_t dimension, bool cosine) {
    std::size_t j = begin;
    if (cosine && end > begin) {
        // Four rows at a time: their norms are summed side by side. Room for as
        // many rows as the range has, up to four: never more than the embeddings
        // given, whatever the dimension.
        std::vector<float> scaled(std::min<std::size_t>(end - begin, 4) * dimension);
        const auto row = [&](std::size_t k) { return std::span<float>(scaled).subspan(k * dimension, dimension); };
        for (; j + 4 <= end; j += 4) {
            for (std::size_t k = 0; k < 4; ++k) {
                std::copy(chunks[j + k].embedding.begin(), chunks[j + k].embedding.end(), row(k).begin());
            }
            scale_four_to_unit_length({row(0), row(1), row(2), row(3)});
            for (std::size_t k = 0; k < 4; ++k) store.encode_row(first_row + j + k, row(k));
        }
        for (; j < end; ++j) {
            std::copy(chunks[j].embedding.begin(), chunks[j].embedding.end(), row(0).begin());
            scale_to_unit_length(row(0));
            store.encode_row(first_row + j, row(0));
        }
    }
    for (; j < end; ++j) store.encode_row(first_row + j, chunks[j].embedding);
}

}  // namespace

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_document(const Document& document,
                                                                     const std::vector<ChunkInput>& chunks) {
    std::vector<ChunkSource> sources;
    sources.reserve(chunks.size());
    for (const ChunkInput& chunk : chunks) sources.push_back({chunk.text, chunk.embedding, &chunk.metadata});
    const DocumentSource source{document.id, document.content, &document.metadata, sources};
    auto added = upsert_documents(std::span<const DocumentSource>(&source, 1));
    if (!added) return std::move(added).error();
    return std::move(added.value().front());
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_record(Record record,
                                                                   const MetadataMap& projected_metadata,
                                                                   const std::vector<RecordChunkInput>& chunks) {
    Batch batch;
    PlannedUpsert& upsert = batch.upserts.emplace_back();
    upsert.record = std::move(record);
    upsert.projected = &projected_metadata;
    upsert.count = chunks.size();
    for (const RecordChunkInput& chunk : chunks) {
        batch.chunks.push_back({&chunk.key, 0, chunk.text, chunk.embedding, &chunk.metadata});
    }
    upsert.error = check_upsert(upsert.record, batch.chunks, retrieval_.dimension, false);
    auto added = upsert_batch(batch);
    if (!added) return std::move(added).error();
    return std::move(added.value().front());
}

Result<std::vector<std::vector<std::uint64_t>>> ExactVectorIndex::upsert_documents(
    std::span<const DocumentSource> documents) {
    Batch batch;
    plan_documents(documents, batch);
    return upsert_batch(batch);
}

Result<std::vector<std::vector<std::uint64_t>>> ExactVectorIndex::upsert_documents(
    std::span<const DocumentSource> documents, const BeforeUpsert& before) {
    Batch batch;
    plan_documents(documents, batch);
    std::size_t passed = 0;
    while (passed < batch.upserts.size() && !batch.upserts[passed].error) ++passed;
    if (passed == 0) return upsert_batch(batch);
    const std::span<const DocumentSource> upserted = documents.first(passed);
    const std::size_t extra_tasks = before.begin(upserted);
    const EncodedVectorStore rows = encode_rows(upserted, extra_tasks, before.prepare);
    if (Status ready = before.finish(upserted, rows); !ready) return std::move(ready).error();
    batch.rows = &rows;
    return upsert_batch(batch);
}

EncodedVectorStore ExactVectorIndex::encode_rows(std::span<const DocumentSource> documents, std::size_t extra_tasks,
                                                 const std::function<void(std::size_t)>& extra) const {
    std::vector<UpsertChunk> chunks;
    for (const DocumentSource& document : documents) {
        for (const ChunkSource& chunk : document.chunks) chunks.push_back({nullptr, 0, {}, chunk.embedding, nullptr});
    }
    auto store = EncodedVectorStore::create(retrieval_.encoding);
    // The index's own store was made with the same encoding, so this cannot fail.
    EncodedVectorStore rows = std::move(store).value();
    const std::size_t dimension = retrieval_.dimension;
    rows.add_rows(chunks.size(), dimension);
    const bool cosine = retrieval_.metric == VectorMetric::Cosine;
    const std::size_t tasks = std::max<std::size_t>(
        1, std::min(chunks.size() / min_rows_per_task, 8 * worker_thread_count()));
    // The extra tasks first: they are the longer ones.
    run_tasks(extra_tasks + tasks, [&](std::size_t task) {
        if (task < extra_tasks) {
            extra(task);
            return;
        }
        const TaskRange range = task_range(chunks.size(), tasks, task - extra_tasks);
        encode_chunk_rows(rows, 0, chunks, range.begin, range.end, dimension, cosine);
    });
    return rows;
}

Result<std::vector<std::vector<std::uint64_t>>> ExactVectorIndex::upsert_encoded_documents(
    std::span<const DocumentSource> documents, const EncodedVectorStore& rows) {
    std::size_t chunk_count = 0;
    for (const DocumentSource& document : documents) chunk_count += document.chunks.size();
    if (rows.encoding() != retrieval_.encoding) {
        return errors::InvalidFormat{"encoded rows are not in the index's encoding"};
    }
    if (rows.element_count() != chunk_count * retrieval_.dimension) {
        return errors::InvalidFormat{"encoded rows do not match the chunks: " + std::to_string(chunk_count) +
                                     " chunks of dimension " + std::to_string(retrieval_.dimension) + " for " +
                                     std::to_string(rows.element_count()) + " stored elements"};
    }
    Batch batch;
    batch.rows = &rows;
    plan_documents(documents, batch, true);
    return upsert_batch(batch);
}

ExactVectorIndex::DocumentCheck ExactVectorIndex::check_documents(std::span<const DocumentSource> documents) const {
    Batch batch;
    plan_documents(documents, batch);
    DocumentCheck check;
    while (check.passed < batch.upserts.size() && !batch.upserts[check.passed].error) ++check.passed;
    if (check.passed < batch.upserts.size()) check.error = std::move(batch.upserts[check.passed].error);
    return check;
}

// Everything of a document batch that does not depend on the index's contents,
// every document's checks included, on the worker pool.
void ExactVectorIndex::plan_documents(std::span<const DocumentSource> documents, Batch& batch,
                                      bool rows_given) const {
    batch.upserts.resize(documents.size());
    std::size_t chunk_count = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        batch.upserts[i].first = chunk_count;
        batch.upserts[i].count = documents[i].chunks.size();
        chunk_count += documents[i].chunks.size();
    }
    batch.chunks.resize(chunk_count);
    const std::size_t task_count = task_count_for(documents.size(), min_upserts_per_task);
    run_tasks(task_count, [&](std::size_t task) {
        const TaskRange range = task_range(documents.size(), task_count, task);
        for (std::size_t i = range.begin; i < range.end; ++i) {
            const DocumentSource& document = documents[i];
            PlannedUpsert& upsert = batch.upserts[i];
            upsert.projected = document.metadata != nullptr ? document.metadata : &no_metadata;
            upsert.document_record = true;
            for (std::size_t c = 0; c < document.chunks.size(); ++c) {
                const ChunkSource& chunk = document.chunks[c];
                batch.chunks[upsert.first + c] = {nullptr, c, chunk.text, chunk.embedding, chunk.metadata};
            }
            upsert.error = document_record(document, upsert.record);
            if (!upsert.error) {
                upsert.error = check_upsert(upsert.record,
                                            std::span(batch.chunks).subspan(upsert.first, upsert.count),
                                            rows_given ? std::nullopt : std::optional(retrieval_.dimension), true);
            }
        }
    });
}

Result<std::vector<std::vector<std::uint64_t>>> ExactVectorIndex::upsert_records(std::span<RecordUpsert> records) {
    Batch batch;
    batch.upserts.resize(records.size());
    std::size_t chunk_count = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        batch.upserts[i].first = chunk_count;
        batch.upserts[i].count = records[i].chunks.size();
        chunk_count += records[i].chunks.size();
    }
    batch.chunks.resize(chunk_count);
    const std::size_t task_count = task_count_for(records.size(), min_upserts_per_task);
    run_tasks(task_count, [&](std::size_t task) {
        const TaskRange range = task_range(records.size(), task_count, task);
        for (std::size_t i = range.begin; i < range.end; ++i) {
            RecordUpsert& record = records[i];
            PlannedUpsert& upsert = batch.upserts[i];
            upsert.record = std::move(record.record);
            upsert.projected = &record.projected_metadata;
            for (std::size_t c = 0; c < record.chunks.size(); ++c) {
                const RecordChunkInput& chunk = record.chunks[c];
                batch.chunks[upsert.first + c] = {&chunk.key, 0, chunk.text, chunk.embedding, &chunk.metadata};
            }
            upsert.error = check_upsert(upsert.record, std::span(batch.chunks).subspan(upsert.first, upsert.count),
                                        retrieval_.dimension, false);
        }
    });
    return upsert_batch(batch);
}

Result<std::vector<std::vector<std::uint64_t>>> ExactVectorIndex::upsert_batch(Batch& batch) {
    // Only the upserts before the first failure change the index.
    std::size_t applied = 0;
    while (applied < batch.upserts.size() && !batch.upserts[applied].error) ++applied;
    const std::size_t chunk_count =
        applied < batch.upserts.size() ? batch.upserts[applied].first : batch.chunks.size();
    const std::span<const UpsertChunk> chunks(batch.chunks.data(), chunk_count);

    // One job on the pool does three independent things at once: the rows, scaled
    // and encoded in place (chunk j of the batch will sit at offset `first_row + j`,
    // since every chunk before it is appended first); the texts, tokenized and
    // counted, then their postings appended; and, as a task of its own, the corpus
    // changes, one upsert at a time in order, which would otherwise keep every other
    // thread waiting. Chunk j also takes the id `first_chunk_id + j`, so the new
    // chunks' postings need not wait for the corpus changes: the keyword index only
    // deactivates replaced chunks after the job, in their order, which leaves it as
    // taking each chunk in turn does (a deactivation only lowers counts the chunk
    // added, whatever was appended to the lists meanwhile). When the new chunks
    // cannot be appended in one go, the keyword index is changed after the job
    // instead, by replaying what the corpus changes asked of it, in their order.
    const std::size_t dimension = retrieval_.dimension;
    const std::size_t first_row = retrieval_.store.add_rows(chunk_count, dimension);
    const bool cosine = retrieval_.metric == VectorMetric::Cosine;
    // Rows in many small tasks, handed out last: they fill whatever time the threads
    // have left around the long ones, which a late worker would otherwise hold up.
    const std::size_t row_tasks = std::max<std::size_t>(
        1, std::min(chunk_count / min_rows_per_task, 8 * worker_thread_count()));
    Bm25Index* const bm25 = retrieval_.bm25 ? &*retrieval_.bm25 : nullptr;
    std::vector<std::string_view> texts;
    Bm25PreparedChunks prepared;
    std::vector<Bm25PreparedEntry> pending;  // the new chunks' keyword entries
    std::optional<Bm25Append> keyword_append;
    const std::uint64_t first_chunk_id = corpus_.next_chunk_id();
    if (bm25 != nullptr) {
        texts.resize(chunk_count);
        for (std::size_t j = 0; j < chunk_count; ++j) texts[j] = chunks[j].text;
        prepared = bm25->prepare_layout(texts);
        // Not when the ids would run out: the last one repeats then.
        if (chunk_count > 0 && first_chunk_id <= std::numeric_limits<std::uint64_t>::max() - chunk_count) {
            pending.resize(chunk_count);
            for (std::size_t j = 0; j < chunk_count; ++j) pending[j] = {j, first_chunk_id + j, true};
            keyword_append = bm25->begin_append(prepared, pending);
            if (!keyword_append) pending.clear();
        }
    }
    const std::size_t part_tasks = bm25 != nullptr ? prepared.part_count() : 0;
    const std::size_t append_tasks = keyword_append ? keyword_append->task_count() : 0;
    std::size_t text_bytes = 0;
    for (const UpsertChunk& chunk : chunks) text_bytes += chunk.text.size();
    corpus_.reserve(chunk_count, text_bytes);

    // What the keyword index is to do, in order: chunks taken in one go (at the end,
    // or as soon as one of them is replaced, so that it sees them in the order one
    // thread would), and replaced chunks deactivated.
    struct KeywordStep {
        bool deactivate;
        std::uint64_t chunk_id;  // deactivate: the chunk
        std::size_t offset;      // deactivate: its offset, for its text
        std::size_t end;         // add: the pending entries before this one
    };
    std::vector<KeywordStep> keyword_steps;
    std::vector<std::vector<std::uint64_t>> added;

    auto apply = [&] {
        std::size_t appended = 0;  // chunks of the batch appended so far
        std::size_t flushed = 0;
        auto flush = [&] {
            if (bm25 != nullptr && appended > flushed) keyword_steps.push_back({false, 0, 0, appended});
            flushed = appended;
        };
        added.reserve(applied);
        MetadataPool& pool = corpus_.metadata_pool();
        // Far enough ahead for the table's cache misses to overlap with the work of a
        // few upserts; near enough that the lines are still there when used.
        // Each id is hashed once, when its entry is prefetched.
        constexpr std::size_t prefetch_distance = 8;
        std::array<std::uint64_t, prefetch_distance> hashes{};
        auto prefetch = [&](std::size_t i) {
            const std::uint64_t hash = CorpusState::record_hash(batch.upserts[i].record.id.str());
            hashes[i % prefetch_distance] = hash;
            corpus_.prefetch_record(hash);
        };
        for (std::size_t i = 0; i < std::min(applied, prefetch_distance); ++i) prefetch(i);
        for (std::size_t i = 0; i < applied; ++i) {
            const std::uint64_t hash = hashes[i % prefetch_distance];
            if (i + prefetch_distance < applied) prefetch(i + prefetch_distance);
            PlannedUpsert& upsert = batch.upserts[i];
            const CorpusState::Slot slot = corpus_.intern_record(upsert.record.id.str(), hash);
            const auto known = corpus_.record_generation(slot);
            const std::uint64_t generation = known ? saturating_add(*known, 1) : 1;
            corpus_.tombstone_record(slot, [&](std::size_t offset) {
                retrieval_.metadata_index.remove(offset, corpus_.metadata(offset));
                if (bm25 == nullptr) return;
                const std::uint64_t chunk_id = corpus_.chunk_id(offset);
                if (appended > flushed && chunk_id >= pending[flushed].chunk_id) flush();
                keyword_steps.push_back({true, chunk_id, offset, 0});
            });

            // Chunks without metadata of their own share the projected map.
            std::optional<MetadataPool::Id> projected;
            auto projected_id = [&] {
                if (!projected) projected = pool.acquire_copy(*upsert.projected);
                return *projected;
            };
            std::vector<std::uint64_t>& chunk_ids = added.emplace_back();
            chunk_ids.reserve(upsert.count);
            for (std::size_t j = upsert.first; j < upsert.first + upsert.count; ++j) {
                const UpsertChunk& input = batch.chunks[j];
                const std::uint64_t chunk_id = corpus_.next_chunk_id();
                chunk_ids.push_back(chunk_id);
                if (bm25 != nullptr && !keyword_append) pending.push_back({j, chunk_id, true});
                ++appended;
                const bool own_metadata = input.metadata != nullptr && !input.metadata->empty();
                const MetadataPool::Id metadata =
                    own_metadata ? pool.acquire(overlay_metadata(*upsert.projected, *input.metadata)) : projected_id();
                std::size_t offset;
                if (input.key != nullptr) {
                    offset = corpus_.append_chunk(slot, input.text, metadata, generation, *input.key);
                } else if (input.ordinal < CorpusState::ordinal_key_limit) {
                    offset = corpus_.append_chunk(slot, input.text, metadata, generation,
                                                  static_cast<std::uint32_t>(input.ordinal));
                } else {
                    offset = corpus_.append_chunk(slot, input.text, metadata, generation,
                                                  ChunkKey::from_trusted("ordinal-" + std::to_string(input.ordinal)));
                }
                if (own_metadata) pool.release(metadata);  // the chunk holds its own reference
                retrieval_.metadata_index.insert(offset, corpus_.metadata(offset));
            }
            corpus_.set_record_generation(slot, generation);
            if (upsert.document_record) {
                corpus_.set_document_record(slot, projected_id(), upsert.record.content.value_or(std::string()));
            } else {
                corpus_.set_general_record(slot, std::move(upsert.record));
            }
            if (projected) pool.release(*projected);
            corpus_.bump_generation();
        }
        flush();
    };
    // The appends come last and wait for every part: tasks are handed out in order,
    // so each part is already running on another thread, or done. The last part to
    // finish makes the missing terms, on whichever thread that is.
    std::atomic<std::size_t> parts_left{part_tasks};
    std::atomic<bool> terms_ready{false};
    std::atomic<bool> keyword_failed{false};
    auto part_done = [&] {
        if (parts_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (keyword_append && !keyword_failed.load(std::memory_order_relaxed)) {
            try {
                bm25->add_missing_terms(*keyword_append);
            } catch (...) {
                keyword_failed.store(true, std::memory_order_relaxed);
                terms_ready.store(true, std::memory_order_release);
                throw;
            }
        }
        terms_ready.store(true, std::memory_order_release);
    };
    run_tasks(1 + part_tasks + row_tasks + append_tasks, [&](std::size_t task) {
        if (task == 0) {
            apply();
        } else if (task <= part_tasks) {
            try {
                bm25->prepare_part(prepared, texts, task - 1);
                if (keyword_append) bm25->gather(*keyword_append, task - 1);
            } catch (...) {
                keyword_failed.store(true, std::memory_order_relaxed);
                part_done();
                throw;
            }
            part_done();
        } else if (task > part_tasks + row_tasks) {
            while (!terms_ready.load(std::memory_order_acquire)) std::this_thread::yield();
            if (!keyword_failed.load(std::memory_order_relaxed)) {
                bm25->append(*keyword_append, task - 1 - part_tasks - row_tasks);
            }
        } else {
            const TaskRange range = task_range(chunk_count, row_tasks, task - 1 - part_tasks);
            if (batch.rows != nullptr) {
                retrieval_.store.copy_rows(first_row + range.begin, *batch.rows, range.begin,
                                           range.end - range.begin, dimension);
            } else {
                encode_chunk_rows(retrieval_.store, first_row, chunks, range.begin, range.end, dimension, cosine);
            }
        }
    });

    if (keyword_append) bm25->finish(*keyword_append);
    std::size_t begin = 0;
    for (const KeywordStep& step : keyword_steps) {
        if (step.deactivate) {
            bm25->deactivate_chunk(step.chunk_id, corpus_.text(step.offset));
        } else {
            if (!keyword_append) bm25->add_prepared(prepared, std::span(pending).subspan(begin, step.end - begin));
            begin = step.end;
        }
    }
    if (applied < batch.upserts.size()) return std::move(*batch.upserts[applied].error);
    return added;
}

Result<std::vector<SearchHit>> ExactVectorIndex::search(const SearchQuery& query) const {
    return search_vector_candidates(query.embedding, query.limit, query.filter);
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_candidates(std::span<const float> embedding,
                                                                          std::size_t limit,
                                                                          const std::optional<Filter>& filter) const {
    return search_vectors(corpus_, retrieval_, embedding, limit, filter);
}

Result<std::vector<std::vector<SearchHit>>> ExactVectorIndex::search_batch(std::span<const float> embeddings,
                                                                           std::size_t query_count,
                                                                           std::size_t query_length,
                                                                           std::size_t limit,
                                                                           const std::optional<Filter>& filter) const {
    return search_vector_batch(corpus_, retrieval_, embeddings, query_count, query_length, limit, filter);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search(const KeywordQuery& query) const {
    return keyword_search_candidates(query.text, query.limit, query.filter);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_candidates(std::string_view text, std::size_t limit,
                                                                            const std::optional<Filter>& filter) const {
    return keyword_hits(limit, filter, [&](const Bm25Index& bm25, bool apply_limit, const ChunkSelector& only) {
        return bm25.search_with_limit(text, apply_limit, limit, only);
    });
}

Bm25QueryStatistics ExactVectorIndex::keyword_statistics(std::string_view text) const {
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
            auto live = live_chunk_ids(corpus_, *offsets, narrowing.value().exact ? nullptr : &*filter);
            if (!live) return std::move(live).error();
            candidates = std::move(live).value();
            if (candidates.empty()) return std::vector<KeywordHit>{};
            narrowed = true;
        }
    }
    auto bm25 = retrieval_.require_bm25();
    if (!bm25) return std::move(bm25).error();

    // A filter the metadata index cannot narrow is applied below, hit by hit, so
    // BM25 must hand over every hit: limiting first could leave too few matches.
    const bool apply_limit = !filter || narrowed;
    std::vector<Bm25Hit> ranked = rank(*bm25.value(), apply_limit, candidates);
    std::vector<KeywordHit> hits;
    for (Bm25Hit& hit : ranked) {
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
    const auto* weighted = std::get_if<fusions::Weighted>(&query.fusion);
    const bool vector_side = !weighted || weighted->vector_weight > 0.0f;
    const bool keyword_side = !weighted || weighted->keyword_weight > 0.0f;
    if (vector_side && query.embedding.size() != retrieval_.dimension) {
        return errors::DimensionMismatch{retrieval_.dimension, query.embedding.size()};
    }
    if (query.limit == 0) return HybridCandidateLists{};
    if (Status valid = validate_hybrid_fusion(query.fusion); !valid) return std::move(valid).error();

    HybridCandidateLists lists;
    if (vector_side) {
        auto found = search_vector_candidates(query.embedding, query.vector_candidates, query.filter);
        if (!found) return std::move(found).error();
        lists.vector_hits = std::move(found).value();
    }
    if (keyword_side) {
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

    std::vector<HybridCandidate> candidates = fuse_hybrid_lists(
        std::move(lists.value().vector_hits), std::move(lists.value().keyword_hits), fusion.value());
    std::vector<HybridHit> hits;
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
    auto record_id = RecordId::create(document_id);
    return delete_record_by_id(document_id,
                               record_id ? std::optional<RecordId>(std::move(record_id).value()) : std::nullopt);
}

std::size_t ExactVectorIndex::delete_record_by_id(const std::string& id, const std::optional<RecordId>& record_id) {
    const auto slot = corpus_.find_record(id);
    if (!slot) return 0;
    // Tombstoning drops the chunks' identities with them: a live chunk is what an identity names.
    const std::size_t count = tombstone_records(std::span(&*slot, 1));
    const bool removed = record_id && corpus_.erase_record(*slot);
    if (count > 0 || removed) corpus_.bump_generation();
    return count;
}

Result<CompactionReport> ExactVectorIndex::compact() {
    const std::size_t before_count = corpus_.size();
    const std::uint64_t before = size_estimate().total();
    if (tombstoned_chunk_count() == 0) {
        return CompactionReport{before_count, before_count, 0, static_cast<std::size_t>(before),
                                static_cast<std::size_t>(before), 0};
    }
    const std::vector<std::size_t> rows = corpus_.active_offsets().to_vector();
    for (std::size_t offset : rows) {
        if (offset >= corpus_.size()) {
            return errors::InvalidFormat{"active chunk offset " + std::to_string(offset) +
                                         " is unavailable during compaction; reload the index from its last saved "
                                         "snapshot before retrying"};
        }
    }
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
    corpus_.keep_rows(rows);
    retrieval_.store = std::move(store).value();
    retrieval_.metadata_index = std::move(metadata_index);
    retrieval_.bm25 = std::move(bm25);
    corpus_.bump_generation();
    const std::uint64_t after = size_estimate().total();
    const std::size_t after_count = corpus_.size();
    return CompactionReport{before_count, after_count, before_count - after_count, static_cast<std::size_t>(before),
                            static_cast<std::size_t>(after), static_cast<std::size_t>(before > after ? before - after : 0)};
}

IndexSizeEstimate ExactVectorIndex::size_estimate() const noexcept {
    IndexSizeEstimate estimate;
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
