// The live corpus state: chunks whose ids lie on either side of the offset table's
// dense bound, document records written over general ones, and random sequences of
// changes checked against a plain index that follows the change rules step by step.
#include <gtest/gtest.h>

#include <algorithm>  // std::sort, std::shuffle, std::any_of
#include <bit>        // std::bit_cast
#include <cmath>      // NAN
#include <limits>     // std::numeric_limits
#include <map>        // std::map
#include <random>     // std::mt19937_64
#include <set>        // std::set
#include <sstream>    // std::ostringstream

#include "core/index/corpus_index.h"
#include "core/index/exact_index.h"
#include "tests/cpp/support/index_test_access.h"

namespace tessarin {
namespace {

using V = MetadataValue;
using Ids = std::vector<std::uint64_t>;

// Dimension 1 with dot product on f32, so each score is the query value times the chunk's single
// value, and rankings are easy to predict.
ExactVectorIndex make_index() {
    return ExactVectorIndex::try_with_config({1, VectorMetric::DotProduct, VectorEncoding::F32}).value();
}

// Builds a chunk input whose embedding is the one value x, matching make_index's dimension of 1.
ChunkInput chunk(std::string text, float x, MetadataMap metadata = {}) {
    return ChunkInput{std::move(text), {x}, std::move(metadata)};
}

Document doc(std::string id, std::string content = "", MetadataMap metadata = {}) {
    return Document{std::move(id), std::move(content), std::move(metadata)};
}

// Id 100 is set while the dense part is small, and the later set with 1000 extends the dense part
// over it; get(100) must still find offset 0.
TEST(ChunkOffsetTable, IdsTheDensePartGrewOver) {
    ChunkOffsetTable table;
    table.set(100, 0, 10);  // beyond the bound: kept in the map
    table.set(3, 1, 10);
    table.set(200, 2, 1000);  // the dense part now reaches past 100
    EXPECT_EQ(table.get(100), 0u);
    EXPECT_EQ(table.get(3), 1u);
    EXPECT_EQ(table.get(200), 2u);
    // Ids that were never set, both below and above the largest id, report absence rather than an
    // offset of zero.
    for (std::uint64_t absent : {5u, 150u, 201u, 1000u}) EXPECT_FALSE(table.get(absent)) << absent;
    // The length is one past the largest id set: 200 + 1.
    EXPECT_EQ(table.length(), 201u);
    // A later chunk with the same id wins (a file may repeat one).
    table.set(100, 7, 1000);
    // This overwrite comes after the dense part covers id 100, so the new offset must win over the
    // earlier entry.
    EXPECT_EQ(table.get(100), 7u);
}

// The steps that first showed the fault, on the corpus state as upsert, deletion
// and compaction drive it: a compaction leaves one chunk far beyond the dense
// bound, and later appends grow the dense part over its id.
TEST(CorpusState, ChunkLeftBeyondTheDenseBoundByCompactionStaysFound) {
    CorpusState state(CorpusId::from_trusted("default"));
    // One metadata pool entry with no fields is shared by every chunk and record, and it is
    // released at the end of the test.
    const MetadataPool::Id none = state.metadata_pool().acquire({});
    std::vector<ChunkKey> keys;
    // There are 20000 keys because the last upsert appends 20000 chunks, each keyed by its
    // position.
    for (int i = 0; i < 20000; ++i) keys.push_back(ChunkKey::from_trusted("ordinal-" + std::to_string(i)));
    // Follows the order of an upsert. The generation is read before tombstoning, the old chunks
    // are tombstoned with a callback that ignores their offsets, the new chunks are appended, and
    // then the generation and the document record are set.
    auto upsert = [&](std::string_view id, std::string_view text, std::size_t count) {
        const CorpusState::Slot slot = state.intern_record(id);
        const std::uint64_t generation = state.record_generation(id).value_or(0) + 1;
        state.tombstone_record(slot, [](std::size_t) {});
        for (std::size_t i = 0; i < count; ++i) state.append_chunk(slot, text, none, generation, keys[i]);
        state.set_record_generation(slot, generation);
        state.set_document_record(slot, none, "");
    };
    // 1080 upserts of 1024 chunks hand out 1080 × 1024 = 1105920 ids, and all but the last 1024
    // are tombstoned.
    for (int i = 0; i < 1080; ++i) upsert("bulk", "bulk", 1024);
    EXPECT_EQ(state.next_chunk_id(), 1105920u);
    state.tombstone_record(*state.find_record("bulk"), [](std::size_t) {});
    state.erase_record(*state.find_record("bulk"));
    // The single needle chunk takes the counter's current value, 1105920.
    upsert("b", "needle", 1);
    // Keeping only the active rows compacts the state down to the needle, which leaves its id far
    // beyond the bound one row gives.
    state.keep_rows(state.active_offsets().to_vector());
    ASSERT_EQ(state.size(), 1u);
    // These 20000 appended rows are what grow the dense part over id 1105920.
    upsert("c", "hay", 20000);

    const auto needle = state.chunk(1105920);
    ASSERT_TRUE(needle);
    EXPECT_EQ(needle->text, "needle");
    EXPECT_EQ(needle->document_id, "b");
    EXPECT_FALSE(needle->deleted);
    // Identities come out in order, so record "b" comes before "c" and its one chunk is listed
    // first.
    EXPECT_EQ(state.chunk_identities().front().second, 1105920u);
    EXPECT_TRUE(state.validate());
    // Balances the acquire at the start of the test.
    state.metadata_pool().release(none);
}

// The same at the index, where the fault showed in every way of reaching the chunk.
TEST(CorpusState, IndexFindsAChunkTheDensePartGrewOver) {
    ExactVectorIndex index = make_index();
    index.upsert_document(doc("a"), {chunk("hay", 0.5f)}).value();
    // Moves the counter so that the next chunk gets id 1105920 without 1105920 real appends.
    ExactVectorIndexTestAccess::advance_chunk_counter(index, 1105920);
    EXPECT_EQ(index.upsert_document(doc("b"), {chunk("needle", 2.0f)}).value(), Ids{1105920});
    EXPECT_EQ(index.delete_document("a"), 1u);
    // Deleting "a" and compacting leave only the needle, as in the state-level test above.
    EXPECT_EQ(index.compact().value().chunks_after, 1u);
    index.upsert_document(doc("c"), std::vector<ChunkInput>(20000, chunk("hay", 0.5f))).value();

    ASSERT_TRUE(index.chunk(1105920));
    EXPECT_EQ(index.chunk(1105920)->text, "needle");
    const auto keyword = index.keyword_search(KeywordQuery{"needle", std::nullopt, 5}).value();
    ASSERT_EQ(keyword.size(), 1u);
    EXPECT_EQ(keyword[0].chunk_id, 1105920u);
    // A query of 1.0 scores the needle 2.0 and every hay chunk 0.5, so with a limit of 1 the
    // needle is the only hit.
    const auto vector = index.search(SearchQuery{{1.0f}, std::nullopt, 1}).value();
    ASSERT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector[0].chunk_id, 1105920u);
    // Reciprocal-rank fusion with 60 fuses the keyword and vector lists, and the needle tops both
    // of them.
    const auto hybrid =
        index.hybrid_search(HybridQuery{"needle", {1.0f}, std::nullopt, 1, 5, 5, fusions::ReciprocalRank{60.0f}})
            .value();
    ASSERT_EQ(hybrid.size(), 1u);
    EXPECT_EQ(hybrid[0].chunk_id, 1105920u);
    EXPECT_TRUE(index.validate_record_state());
}

// A document written over a general record carries its own content, never what an
// earlier document body of the same id left behind.
TEST(CorpusState, DocumentRecordTakesItsOwnContentAfterAGeneralRecord) {
    // Runs with both a non-empty and an empty final content; the empty one must still replace the
    // note's "N".
    for (const std::string last : {"Y", ""}) {
        ExactVectorIndex index = make_index();
        index.upsert_document(doc("a", "X"), {chunk("t", 1.0f)}).value();
        const Record note{RecordId::from_trusted("a"), RecordType::from_trusted("Note"), {}, "N"};
        // Overwrites document "a" with a record of another type that has its own content.
        index.upsert_record(note, {}, {}).value();
        EXPECT_EQ(index.corpus().record("a"), note);
        index.upsert_document(doc("a", last), {}).value();
        EXPECT_EQ(index.corpus().record("a")->content, std::optional<std::string>(last)) << last;
        EXPECT_EQ(index.corpus().record_store().records.at(RecordId::from_trusted("a")).content,
                  std::optional<std::string>(last));
        // The corpus id "default", then the record's id, its type "Document" and its content.
        EXPECT_EQ(index.size_estimate().records, 7u + 1 + 8 + last.size()) << last;
    }
}

// ---------------------------------------------------------------------------------
// A plain index: the corpus state as whole chunk records and ordered maps, changed
// by following the upsert, deletion and compaction rules one step at a time, beside
// the same retrieval classes. A chunk is found by id by scanning the chunks.

MetadataMap overlaid(MetadataMap base, const MetadataMap& own) {
    // Chunk metadata overrides the projected record metadata key by key, and keys found only in
    // the base are kept.
    for (const auto& [name, value] : own) base.insert_or_assign(name, value);
    return base;
}

// Converts document metadata into record field values; timestamps are stored as 64-bit integer
// fields.
RecordValue field_value(const MetadataValue& value) {
    switch (value.kind()) {
        case MetadataKind::String: return RecordValue::string(value.as_string());
        case MetadataKind::Integer: return RecordValue::i64(value.as_integer());
        case MetadataKind::Float: return RecordValue::f64(value.as_float());
        case MetadataKind::Boolean: return RecordValue::boolean(value.as_boolean());
        case MetadataKind::TimestampMillis: return RecordValue::i64(value.as_timestamp_millis());
    }
    return RecordValue();
}

// Holds the state the way the rules read. Rows never move until compaction, a lookup by id scans
// the rows, and the offset table keeps every id in its map.
class PlainIndex {
public:
    // Turns a document into a "Document" record whose fields are its metadata and whose chunk keys
    // are "ordinal-" plus the chunk's position, then takes the record path. An invalid id or field
    // name returns before anything changes.
    Result<Ids> upsert_document(const Document& document, const std::vector<ChunkInput>& chunks) {
        auto id = RecordId::create(document.id);
        if (!id) return std::move(id).error();
        Record record{std::move(id).value(), RecordType::create("Document").value(), {}, document.content};
        for (const auto& [name, value] : document.metadata) {
            auto field = FieldName::create(name);
            if (!field) return std::move(field).error();
            record.fields.emplace(std::move(field).value(), field_value(value));
        }
        std::vector<RecordChunkInput> inputs;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            inputs.push_back(RecordChunkInput{ChunkKey::create("ordinal-" + std::to_string(i)).value(), chunks[i].text,
                                              chunks[i].embedding, chunks[i].metadata});
        }
        return upsert_record(std::move(record), document.metadata, inputs);
    }

    // Every check (record validity, dimension 1, keys unique within the call) runs before the
    // first change, so a refused upsert leaves the index as it was. For example, keys k1, k1 fail
    // with InvalidIdentity and no id is used.
    Result<Ids> upsert_record(Record record, const MetadataMap& projected,
                              const std::vector<RecordChunkInput>& chunks) {
        if (Status valid = Record::validate(record); !valid) return std::move(valid).error();
        for (const RecordChunkInput& input : chunks) {
            if (input.embedding.size() != 1) return errors::DimensionMismatch{1, input.embedding.size()};
        }
        std::set<std::string> keys;
        for (const RecordChunkInput& input : chunks) {
            if (!keys.insert(input.key.str()).second) {
                return errors::InvalidIdentity{"ChunkKey", input.key.str(),
                                               "must be unique within one record generation"};
            }
        }
        const std::string id = record.id.str();
        const auto known = corpus.record_generations.find(id);
        // The first upsert of an id gets generation 1 and later ones add 1, even after a deletion,
        // because deletion leaves record_generations alone.
        const std::uint64_t generation = known == corpus.record_generations.end() ? 1 : known->second + 1;
        // Old chunks are tombstoned and their identities removed before the appends, so a reused
        // key maps to the new chunk.
        tombstone(id);
        corpus.remove_chunk_identities_for_record(record.id);
        Ids ids;
        for (const RecordChunkInput& input : chunks) {
            // The new chunk's offset is the row count before its push, and every structure below
            // is keyed by that offset or by the new id.
            const std::size_t offset = corpus.chunks.size();
            // Ids come from a counter that only grows; compaction does not reset it.
            const std::uint64_t chunk_id = corpus.next_chunk_id++;
            ids.push_back(chunk_id);
            bm25.add_chunk(chunk_id, input.text, true);
            corpus.chunk_offsets.set(chunk_id, offset, 0);  // a bound of 0: every id in the map
            store.push(input.embedding);
            MetadataMap metadata = overlaid(projected, input.metadata);
            const ChunkIdentity identity{record.id, input.key};
            corpus.identity_to_chunk.insert_or_assign(identity, chunk_id);
            corpus.chunk_to_identity.insert_or_assign(chunk_id, identity);
            corpus.active_offsets.insert(offset);
            metadata_index.insert(offset, metadata);
            corpus.chunks.push_back(StoredChunk{id, input.text, chunk_id, std::move(metadata), generation, false});
        }
        // The change counter rises once per successful upsert, even for one with no chunks.
        corpus.record_generations[id] = generation;
        RecordStore::upsert(corpus.record_store, std::move(record)).value();
        ++corpus.generation;
        return ids;
    }

    // Chunks are tombstoned by the raw string even when it is not a valid record id, such as "",
    // while the record is removed only for a valid id. The return value is the tombstoned chunk
    // count, so a record with no live chunks returns 0 yet still raises the generation.
    std::size_t delete_document(const std::string& id) {
        auto record_id = RecordId::create(id);
        const std::size_t count = tombstone(id);
        bool removed = false;
        if (record_id) {
            removed = corpus.record_store.records.erase(record_id.value()) > 0;
            corpus.remove_chunk_identities_for_record(record_id.value());
        }
        if (count > 0 || removed) ++corpus.generation;
        return count;
    }

    // With nothing tombstoned, the report shows no change and the generation stays the same.
    // Otherwise every structure is rebuilt from the active rows in offset order, renumbering them
    // 0..n-1, while chunk ids, identities and record generations stay as they were.
    CompactionReport compact() {
        const std::size_t before_count = corpus.chunks.size();
        const std::uint64_t before = size_estimate().total();
        if (std::none_of(corpus.chunks.begin(), corpus.chunks.end(), [](const StoredChunk& c) { return c.deleted; })) {
            return CompactionReport{before_count, before_count, 0, before, before, 0};
        }
        const std::vector<std::size_t> rows = corpus.active_offsets.to_vector();
        EncodedVectorStore kept_store = store.select_rows(rows, 1).value();
        std::vector<StoredChunk> kept;
        ChunkOffsetTable offsets;
        MetadataFilterIndex kept_metadata;
        Bm25Index kept_bm25(bm25.config());
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            kept.push_back(corpus.chunks[rows[i]]);
            offsets.set(kept.back().chunk_id, i, 0);
            kept_metadata.insert(i, kept.back().metadata);
            kept_bm25.add_chunk(kept.back().chunk_id, kept.back().text, true);
            active.push_back(i);
        }
        store = std::move(kept_store);
        corpus.chunks = std::move(kept);
        corpus.chunk_offsets = std::move(offsets);
        corpus.active_offsets = OffsetSet::from_sorted(active);
        metadata_index = std::move(kept_metadata);
        bm25 = std::move(kept_bm25);
        ++corpus.generation;
        const std::uint64_t after = size_estimate().total();
        // Reclaimed bytes are clamped at zero when the estimate does not shrink.
        return CompactionReport{before_count, rows.size(), before_count - rows.size(), before, after,
                                before > after ? before - after : 0};
    }

    // Uses fixed widths per chunk: 8 bytes per id, 1 per tombstone flag, 8 per generation, and 16
    // per offset-table slot plus 8 per active offset.
    IndexSizeEstimate size_estimate() const {
        IndexSizeEstimate estimate;
        const std::uint64_t n = corpus.chunks.size();
        estimate.vectors = store.estimated_payload_bytes();
        estimate.chunk_ids = 8 * n;
        for (const StoredChunk& c : corpus.chunks) {
            estimate.document_ids += c.document_id.size();
            estimate.texts += c.text.size();
            estimate.metadata += estimated_metadata_payload_bytes(c.metadata);
        }
        estimate.tombstone_flags = n;
        estimate.generations = 8 * n;
        estimate.offsets = 16 * corpus.chunk_offsets.length() + 8 * corpus.active_offsets.size();
        estimate.bm25 = bm25.estimated_payload_bytes();
        estimate.metadata_index = metadata_index.estimated_payload_bytes();
        estimate.records = RecordStore::estimated_payload_bytes(corpus.record_store);
        for (const auto& [identity, chunk_id] : corpus.identity_to_chunk) {
            // Each identity is counted twice, once per direction of the map, with 8 bytes for the
            // chunk id. For example, ("a", "k1") costs 2 × (1 + 2 + 8) = 22.
            estimate.chunk_identities += 2 * (identity.record_id.str().size() + identity.chunk_key.str().size() + 8);
        }
        return estimate;
    }

    // A linear scan that returns the first chunk with this id, or null; the live index must give
    // the same answer without scanning.
    const StoredChunk* chunk(std::uint64_t chunk_id) const {
        for (const StoredChunk& c : corpus.chunks) {
            if (c.chunk_id == chunk_id) return &c;
        }
        return nullptr;
    }

    /// Every live chunk scored against the query, best first.
    std::vector<SearchHit> search(float query) const {
        const auto encoded = encode_query_embedding(VectorMetric::DotProduct, VectorEncoding::F32,
                                                    std::vector<float>{query}).value();
        std::vector<SearchHit> hits;
        // Only active offsets are scored, so tombstoned chunks never appear in the results.
        corpus.active_offsets.for_each([&](std::size_t offset) {
            const float score = *store.score_at(encoded, offset, 1);
            hits.push_back(SearchHit{corpus.chunks[offset].document_id, corpus.chunks[offset].chunk_id, score, score});
        });
        // compare_scores decides both the score order and, through the chunk ids, the order among
        // equal scores.
        std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
            return compare_scores(a.score, a.chunk_id, b.score, b.chunk_id);
        });
        return hits;
    }

    std::vector<KeywordHit> keyword_search(std::string_view text, std::size_t limit) const {
        std::vector<KeywordHit> hits;
        // BM25 applies the limit first; hits whose chunk is missing or tombstoned are then
        // dropped.
        for (Bm25Hit& hit : bm25.search_with_limit(text, true, limit, nullptr)) {
            const StoredChunk* c = chunk(hit.chunk_id);
            if (c == nullptr || c->deleted) continue;
            hits.push_back(KeywordHit{c->document_id, hit.chunk_id, hit.score, std::move(hit.matched_terms)});
        }
        return hits;
    }

    // These members are public so the checks and Changes can read the plain state and set it
    // directly, such as the chunk counter on jumps.
    CorpusIndex corpus;
    EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::F32).value();
    MetadataFilterIndex metadata_index;
    Bm25Index bm25;

private:
    // Tombstones every live chunk of the document and skips chunks already deleted, so the count
    // covers only this call. The metadata removal reads c.metadata, which stays stored after the
    // flag is set.
    std::size_t tombstone(std::string_view id) {
        std::size_t count = 0;
        for (std::size_t offset = 0; offset < corpus.chunks.size(); ++offset) {
            StoredChunk& c = corpus.chunks[offset];
            if (c.document_id != id || c.deleted) continue;
            metadata_index.remove(offset, c.metadata);
            c.deleted = true;
            bm25.deactivate_chunk(c.chunk_id);
            corpus.active_offsets.erase(offset);
            ++count;
        }
        return count;
    }
};

// These words serve both as chunk texts and as keyword queries.
const std::vector<std::string> kWords = {"needle", "hay", "alpha", "beta"};
// "ab" sorts right after "a": removing the identities of one must leave the other's.
const std::vector<std::string> kNames = {"a", "b", "ab", "c", "doc-1"};

// Compares every field of a chunk, including its generation and deleted flag.
bool same_chunk(const ChunkView& got, const StoredChunk& want) {
    return got.document_id == want.document_id && got.text == want.text && got.chunk_id == want.chunk_id &&
           got.metadata == want.metadata && got.generation == want.generation && got.deleted == want.deleted;
}

// Scores are compared as bit patterns, so 0 and -0 differ and equal NaNs match. The four-iterator
// std::equal also requires equal lengths.
bool same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SearchHit& x, const SearchHit& y) {
        return x.document_id == y.document_id && x.chunk_id == y.chunk_id &&
               std::bit_cast<std::uint32_t>(x.score) == std::bit_cast<std::uint32_t>(y.score);
    });
}

// Applies the same bitwise score rule, and also compares the matched terms in order.
bool same_hits(const std::vector<KeywordHit>& a, const std::vector<KeywordHit>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const KeywordHit& x, const KeywordHit& y) {
        return x.document_id == y.document_id && x.chunk_id == y.chunk_id &&
               std::bit_cast<std::uint32_t>(x.score) == std::bit_cast<std::uint32_t>(y.score) &&
               x.matched_terms == y.matched_terms;
    });
}

// The first observable in which the two differ, or "".
std::string first_difference(const ExactVectorIndex& index, const PlainIndex& plain, const Ids& probes,
                             const std::vector<std::string>& names) {
    // The checks run from cheap counts to full searches and stop at the first difference, so the
    // message names the earliest observable that differs.
    const CorpusIndex& want = plain.corpus;
    const CorpusState& got = index.corpus();
    std::ostringstream out;
    if (index.total_chunk_count() != want.chunks.size() || index.active_chunk_count() != want.active_offsets.size() ||
        index.tombstoned_chunk_count() !=
            static_cast<std::size_t>(std::count_if(want.chunks.begin(), want.chunks.end(),
                                                   [](const StoredChunk& c) { return c.deleted; }))) {
        out << "counts: total " << index.total_chunk_count() << " active " << index.active_chunk_count()
            << " tombstoned " << index.tombstoned_chunk_count() << ", expected total " << want.chunks.size()
            << " active " << want.active_offsets.size();
        return out.str();
    }
    if (index.generation() != want.generation || got.next_chunk_id() != want.next_chunk_id) {
        out << "generation " << index.generation() << " next id " << got.next_chunk_id() << ", expected "
            << want.generation << " and " << want.next_chunk_id;
        return out.str();
    }
    // Checks every offset, tombstoned ones included, since these stay until compaction.
    for (std::size_t offset = 0; offset < want.chunks.size(); ++offset) {
        if (!same_chunk(got.view(offset), want.chunks[offset])) {
            out << "chunk at offset " << offset;
            return out.str();
        }
    }
    if (got.active_offsets().to_vector() != want.active_offsets.to_vector()) return "active offsets";
    std::map<std::uint64_t, const StoredChunk*> by_id;  // `PlainIndex::chunk` for many ids at once
    for (const StoredChunk& c : want.chunks) by_id.emplace(c.chunk_id, &c);
    // The probes include ids never handed out and the largest 64-bit id, and both sides must
    // report those absent.
    for (std::uint64_t id : probes) {
        const auto found = index.chunk(id);
        const auto entry = by_id.find(id);
        const StoredChunk* expected = entry == by_id.end() ? nullptr : entry->second;
        if (found.has_value() != (expected != nullptr) || (found && !same_chunk(*found, *expected))) {
            out << "chunk(" << id << ") " << (found ? "found" : "absent") << ", expected "
                << (expected ? "found" : "absent");
            return out.str();
        }
    }
    if (!(got.record_store() == want.record_store) || got.record_count() != want.record_store.records.size()) {
        return "records";
    }
    // The names include "" and "zz", so lookups of ids that never exist are checked too, and
    // record_generation must be absent for any id never upserted.
    for (const std::string& name : names) {
        auto record_id = RecordId::create(name);
        const Record* expected = nullptr;
        if (record_id) {
            auto found = want.record_store.records.find(record_id.value());
            if (found != want.record_store.records.end()) expected = &found->second;
        }
        const auto record = got.record(name);
        if (record.has_value() != (expected != nullptr) || (record && !(*record == *expected))) {
            return "record(" + name + ")";
        }
        const auto generation = want.record_generations.find(name);
        const std::optional<std::uint64_t> expected_generation =
            generation == want.record_generations.end() ? std::nullopt : std::optional(generation->second);
        if (got.record_generation(name) != expected_generation) return "record_generation(" + name + ")";
    }
    // The plain map's iteration order is the order expected from the live list.
    const std::vector<std::pair<ChunkIdentity, std::uint64_t>> identities(want.identity_to_chunk.begin(),
                                                                          want.identity_to_chunk.end());
    if (got.chunk_identities() != identities) return "chunk identities";
    const IndexSizeEstimate a = index.size_estimate(), b = plain.size_estimate();
    // Each part of the estimate is compared on its own, so a failure names the part that differs.
    const std::pair<const char*, bool> parts[] = {
        {"vectors", a.vectors == b.vectors},
        {"chunk ids", a.chunk_ids == b.chunk_ids},
        {"document ids", a.document_ids == b.document_ids},
        {"texts", a.texts == b.texts},
        {"metadata", a.metadata == b.metadata},
        {"tombstone flags", a.tombstone_flags == b.tombstone_flags},
        {"generations", a.generations == b.generations},
        {"offsets", a.offsets == b.offsets},
        {"bm25", a.bm25 == b.bm25},
        {"metadata index", a.metadata_index == b.metadata_index},
        {"records", a.records == b.records},
        {"chunk identities", a.chunk_identities == b.chunk_identities}};
    for (const auto& [part, same] : parts) {
        if (!same) return std::string("size estimate: ") + part;
    }
    if (Status valid = want.validate(); !valid) return "the plain index fails its check: " + valid.error().display();
    if (Status valid = index.validate_record_state(); !valid) return "record state check: " + valid.error().display();
    // A limit one past the chunk count returns every live chunk.
    const auto searched = index.search(SearchQuery{{1.0f}, std::nullopt, want.chunks.size() + 1});
    if (!same_hits(searched.value(), plain.search(1.0f))) return "vector search";
    for (const std::string& word : kWords) {
        // A limit of 2 checks truncation, and 1000 returns every match.
        for (std::size_t limit : {std::size_t{2}, std::size_t{1000}}) {
            if (!same_hits(index.keyword_search(KeywordQuery{word, std::nullopt, limit}).value(),
                           plain.keyword_search(word, limit))) {
                return "keyword search for " + word;
            }
        }
    }
    return "";
}

// Random changes, each applied to both indexes with the same arguments.
class Changes {
public:
    explicit Changes(std::uint64_t seed) : rng_(seed) {}

    // Reduces a 64-bit draw modulo n, so n must be greater than 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    const std::string& record_name() { return kNames[below(kNames.size())]; }

    // Each key is present on its own chance; "f" takes 0 or -0, and upsert_document may later
    // replace it with NaN.
    MetadataMap metadata() {
        MetadataMap metadata;
        if (one_in(2)) metadata.emplace("k", V::string(one_in(2) ? "a" : "b"));
        if (one_in(3)) metadata.emplace("n", V::integer(static_cast<std::int64_t>(below(3))));
        if (one_in(3)) metadata.emplace("f", V::floating(one_in(2) ? 0.0 : -0.0));
        if (one_in(4)) metadata.emplace("t", V::timestamp_millis(5));
        return metadata;
    }
    // Joins zero to three words with spaces, so an empty text is possible.
    std::string text() {
        std::string text;
        for (std::size_t i = below(4); i > 0; --i) text += (text.empty() ? "" : " ") + kWords[below(kWords.size())];
        return text;
    }
    std::vector<float> embedding() {
        // Includes both zeros, negatives and repeated values, so ties and the ordering of scores
        // are exercised.
        static const float values[] = {-2.0f, -1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 3.0f};
        return {values[below(std::size(values))]};
    }
    MetadataMap chunk_metadata() {
        if (one_in(2)) return {};
        if (one_in(3)) return {{"x", V::floating(NAN)}};  // chunk metadata is not a record field
        return {{"k", V::string("c")}};
    }

    struct Applied {
        std::string change;      // what was done, for the failure message
        std::string difference;  // how the two results differ, or ""
    };

    // One change on both, with the same arguments; ids handed out join `handed_out`.
    Applied apply(ExactVectorIndex& index, PlainIndex& plain, Ids& handed_out, bool jumps) {
        // Out of 100, there are 34 document upserts, 30 record upserts, 18 deletions, 14
        // compactions and 4 counter jumps; the jumps become compactions when jumps is false.
        const std::size_t kind = below(100);
        if (kind < 34) return upsert_document(index, plain, handed_out);
        if (kind < 64) return upsert_record(index, plain, handed_out);
        if (kind < 82) {
            // One deletion in six uses "" or "zz", ids that never have a record.
            const std::string name = one_in(6) ? (one_in(2) ? "" : "zz") : record_name();
            const std::size_t got = index.delete_document(name), want = plain.delete_document(name);
            return {"delete '" + name + "'", got == want ? "" : "counts differ"};
        }
        if (kind < 96 || !jumps) {
            const CompactionReport got = index.compact().value(), want = plain.compact();
            const bool same = got.chunks_before == want.chunks_before && got.chunks_after == want.chunks_after &&
                              got.chunks_removed == want.chunks_removed &&
                              got.estimated_bytes_before == want.estimated_bytes_before &&
                              got.estimated_bytes_after == want.estimated_bytes_after &&
                              got.estimated_bytes_reclaimed == want.estimated_bytes_reclaimed;
            return {"compact", same ? "" : "reports differ"};
        }
        // The next ids land just beyond the dense bound, so appends reach the dense
        // part again after a few dozen chunks.
        const std::uint64_t next = std::max(plain.corpus.next_chunk_id,
                                            CorpusIndex::dense_id_limit(plain.corpus.chunks.size() + 1)) +
                                   1 + below(240);
        // next is at least one past both the counter and the bound for one more row, plus up to
        // 239 more.
        ExactVectorIndexTestAccess::advance_chunk_counter(index, next);
        plain.corpus.next_chunk_id = next;
        // next - 1 is at least the old counter, so no chunk has that id, and the counter now
        // starts past it.
        handed_out.push_back(next - 1);  // never handed out: absent on both sides
        return {"counter to " + std::to_string(next), ""};
    }

    // These counts come from the plain side after each successful upsert, and the test needs both
    // to be non-zero over all seeds.
    std::uint64_t sparse_appends = 0;            // ids appended at or past the dense bound of the moment
    std::uint64_t dense_appends_past_bound = 0;  // ids past 2^20 appended within it

private:
    // Success must match on both sides. On failure the error kind and message must match; on
    // success the ids must match, and they then join the probes.
    static std::string compare(const Result<Ids>& got, const Result<Ids>& want, Ids& handed_out) {
        if (got.has_value() != want.has_value()) return got ? "succeeded, expected an error" : "failed unexpectedly";
        if (!got) {
            const bool same =
                got.error().kind() == want.error().kind() && got.error().display() == want.error().display();
            return same ? "" : "errors differ: " + got.error().display() + " | " + want.error().display();
        }
        if (got.value() != want.value()) return "ids differ";
        handed_out.insert(handed_out.end(), got.value().begin(), got.value().end());
        return "";
    }

    void count_sides(const Result<Ids>& ids, const PlainIndex& plain) {
        if (!ids) return;
        // The plain index already holds the new rows, so the first new row's offset is the row
        // count minus the number of ids.
        const std::size_t first_offset = plain.corpus.chunks.size() - ids.value().size();
        for (std::size_t i = 0; i < ids.value().size(); ++i) {
            const std::uint64_t id = ids.value()[i];
            // The bound is taken with this row counted, offset + 1, as the append itself would see
            // it.
            if (id >= CorpusIndex::dense_id_limit(first_offset + i + 1)) {
                ++sparse_appends;
            } else if (id >= CorpusIndex::dense_id_limit(0)) {
                ++dense_appends_past_bound;
            }
        }
    }

    // Draws zero to four chunks. One call in six gets an empty id, the field name "1abc", a NaN
    // metadata value or an embedding of length 2, and both indexes must answer alike.
    Applied upsert_document(ExactVectorIndex& index, PlainIndex& plain, Ids& handed_out) {
        static const char* const contents[] = {"", "X", "Y", "some content"};
        Document document{record_name(), contents[below(std::size(contents))], metadata()};
        std::vector<ChunkInput> chunks;
        for (std::size_t i = below(5); i > 0; --i) chunks.push_back(ChunkInput{text(), embedding(), chunk_metadata()});
        if (one_in(6)) {
            switch (below(4)) {
                case 0: document.id = ""; break;
                case 1: document.metadata.emplace("1abc", V::integer(1)); break;
                case 2: document.metadata.insert_or_assign("f", V::floating(NAN)); break;
                default: chunks.push_back(ChunkInput{"x", {1.0f, 2.0f}, {}}); break;
            }
        }
        const auto got = index.upsert_document(document, chunks);
        const auto want = plain.upsert_document(document, chunks);
        count_sides(want, plain);
        return {"upsert_document '" + document.id + "' with " + std::to_string(chunks.size()) + " chunks",
                compare(got, want, handed_out)};
    }

    Applied upsert_record(ExactVectorIndex& index, PlainIndex& plain, Ids& handed_out) {
        // "ordinal-01" and "ordinal-2147483648" sit beside the "ordinal-" keys that document
        // upserts generate.
        static const char* const keys[] = {"ordinal-0", "ordinal-1",  "ordinal-2",         "ordinal-01",
                                           "k1",        "k2",         "ordinal-2147483648"};
        Record record{RecordId::from_trusted(record_name()), RecordType::from_trusted(one_in(2) ? "Note" : "Ticket"),
                      {}, std::nullopt};
        if (one_in(2)) record.fields.emplace(FieldName::from_trusted("title"), RecordValue::string(text()));
        if (one_in(2)) {
            record.fields.emplace(FieldName::from_trusted("tags"),
                                  RecordValue::list({RecordValue::i64(1), RecordValue::string("x"), RecordValue()}));
        }
        if (one_in(3)) record.content = one_in(2) ? "" : "N";
        std::vector<std::size_t> order(std::size(keys));
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Shuffling makes the keys distinct, since the loop takes order[i] for i from at most 3
        // down to 1.
        std::shuffle(order.begin(), order.end(), rng_);
        std::vector<RecordChunkInput> chunks;
        for (std::size_t i = below(4); i > 0; --i) {
            chunks.push_back(
                RecordChunkInput{ChunkKey::from_trusted(keys[order[i]]), text(), embedding(), chunk_metadata()});
        }
        // One call in six gets a NaN field, a chunk with no embedding or a repeated key. When
        // there are no chunks, a "k1" chunk is added first so there is one to repeat.
        if (one_in(6)) {
            switch (below(3)) {
                case 0: record.fields.insert_or_assign(FieldName::from_trusted("score"), RecordValue::f64(NAN)); break;
                case 1:  // no embedding
                    chunks.push_back(RecordChunkInput{ChunkKey::from_trusted("k9"), "x", {}, {}});
                    break;
                default:
                    // A key twice.
                    if (chunks.empty()) {
                        chunks.push_back(RecordChunkInput{ChunkKey::from_trusted("k1"), "x", {1.0f}, {}});
                    }
                    chunks.push_back(chunks[0]);
                    break;
            }
        }
        // Projected metadata is drawn after the chunks, so each seed's sequence of changes depends
        // on this order of draws.
        const MetadataMap projected = metadata();
        const auto got = index.upsert_record(record, projected, chunks);
        const auto want = plain.upsert_record(record, projected, chunks);
        count_sides(want, plain);
        return {"upsert_record '" + record.id.str() + "' with " + std::to_string(chunks.size()) + " chunks",
                compare(got, want, handed_out)};
    }

    std::mt19937_64 rng_;
};

// Random sequences of document and record upserts (some failing), deletions,
// compactions and jumps of the chunk counter past the dense bound: after every
// change the live index answers exactly as the plain one.
TEST(CorpusState, RandomChangesMatchThePlainIndex) {
    std::vector<std::string> names = kNames;
    names.insert(names.end(), {"", "zz"});  // not a record id; never used
    std::uint64_t sparse_appends = 0, dense_appends_past_bound = 0;
    // Runs twelve seeds, each with a fresh pair of indexes and 150 changes.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        Changes changes(seed);
        ExactVectorIndex index = make_index();
        PlainIndex plain;
        // Probes start with 0, 1 and the largest id; compare adds each handed-out id, and each
        // jump adds an id it skipped.
        Ids probes = {0, 1, std::numeric_limits<std::uint64_t>::max()};
        // The first seeds keep every id small.
        const bool jumps = seed > 3;
        for (int step = 0; step < 150; ++step) {
            const Changes::Applied applied = changes.apply(index, plain, probes, jumps);
            ASSERT_EQ(applied.difference, "") << "seed " << seed << " step " << step << ": " << applied.change;
            // The next id, not yet handed out, is probed for absence during this step only.
            probes.push_back(plain.corpus.next_chunk_id);
            ASSERT_EQ(first_difference(index, plain, probes, names), "")
                << "seed " << seed << " step " << step << ", after " << applied.change;
            probes.pop_back();
        }
        sparse_appends += changes.sparse_appends;
        dense_appends_past_bound += changes.dense_appends_past_bound;
    }
    // Both sides of the dense bound were reached.
    EXPECT_GT(sparse_appends, 0u);
    EXPECT_GT(dense_appends_past_bound, 0u);
}

}  // namespace
}  // namespace tessarin
