// The live corpus state: chunks whose ids lie on either side of the offset table's
// dense bound, and document records written over general ones.
#include <gtest/gtest.h>

#include "core/index.h"
#include "index_test_access.h"

namespace tessarin {
namespace {

using V = MetadataValue;
using Ids = std::vector<std::uint64_t>;

ExactVectorIndex make_index() {
    return ExactVectorIndex::try_with_config({1, VectorMetric::DotProduct, VectorEncoding::F32}).value();
}

ChunkInput chunk(std::string text, float x, MetadataMap metadata = {}) {
    return ChunkInput{std::move(text), {x}, std::move(metadata)};
}

Document doc(std::string id, std::string content = "", MetadataMap metadata = {}) {
    return Document{std::move(id), std::move(content), std::move(metadata)};
}

TEST(ChunkOffsetTable, IdsTheDensePartGrewOver) {
    ChunkOffsetTable table;
    table.set(100, 0, 10);  // beyond the bound: kept in the map
    table.set(3, 1, 10);
    table.set(200, 2, 1000);  // the dense part now reaches past 100
    EXPECT_EQ(table.get(100), 0u);
    EXPECT_EQ(table.get(3), 1u);
    EXPECT_EQ(table.get(200), 2u);
    for (std::uint64_t absent : {5u, 150u, 201u, 1000u}) EXPECT_FALSE(table.get(absent)) << absent;
    EXPECT_EQ(table.length(), 201u);
    // A later chunk with the same id wins (a file may repeat one).
    table.set(100, 7, 1000);
    EXPECT_EQ(table.get(100), 7u);
}

// The steps that first showed the fault, on the corpus state as upsert, deletion
// and compaction drive it: a compaction leaves one chunk far beyond the dense
// bound, and later appends grow the dense part over its id.
TEST(CorpusState, ChunkLeftBeyondTheDenseBoundByCompactionStaysFound) {
    CorpusState state(CorpusId::from_trusted("default"));
    const MetadataPool::Id none = state.metadata_pool().acquire({});
    std::vector<ChunkKey> keys;
    for (int i = 0; i < 20000; ++i) keys.push_back(ChunkKey::from_trusted("ordinal-" + std::to_string(i)));
    auto upsert = [&](std::string_view id, std::string_view text, std::size_t count) {
        const CorpusState::Slot slot = state.intern_record(id);
        const std::uint64_t generation = state.record_generation(id).value_or(0) + 1;
        state.tombstone_record(slot, [](std::size_t) {});
        for (std::size_t i = 0; i < count; ++i) state.append_chunk(slot, text, none, generation, keys[i]);
        state.set_record_generation(slot, generation);
        state.set_document_record(slot, none, "");
    };
    for (int i = 0; i < 1080; ++i) upsert("bulk", "bulk", 1024);
    EXPECT_EQ(state.next_chunk_id(), 1105920u);
    state.tombstone_record(*state.find_record("bulk"), [](std::size_t) {});
    state.erase_record(*state.find_record("bulk"));
    upsert("b", "needle", 1);
    state.keep_rows(state.active_offsets().to_vector());
    ASSERT_EQ(state.size(), 1u);
    upsert("c", "hay", 20000);

    const auto needle = state.chunk(1105920);
    ASSERT_TRUE(needle);
    EXPECT_EQ(needle->text, "needle");
    EXPECT_EQ(needle->document_id, "b");
    EXPECT_FALSE(needle->deleted);
    EXPECT_EQ(state.chunk_identities().front().second, 1105920u);
    EXPECT_TRUE(state.validate());
    state.metadata_pool().release(none);
}

// The same at the index, where the fault showed in every way of reaching the chunk.
TEST(CorpusState, IndexFindsAChunkTheDensePartGrewOver) {
    ExactVectorIndex index = make_index();
    index.upsert_document(doc("a"), {chunk("hay", 0.5f)}).value();
    ExactVectorIndexTestAccess::advance_chunk_counter(index, 1105920);
    EXPECT_EQ(index.upsert_document(doc("b"), {chunk("needle", 2.0f)}).value(), Ids{1105920});
    EXPECT_EQ(index.delete_document("a"), 1u);
    EXPECT_EQ(index.compact().value().chunks_after, 1u);
    index.upsert_document(doc("c"), std::vector<ChunkInput>(20000, chunk("hay", 0.5f))).value();

    ASSERT_TRUE(index.chunk(1105920));
    EXPECT_EQ(index.chunk(1105920)->text, "needle");
    const auto keyword = index.keyword_search(KeywordQuery{"needle", std::nullopt, 5}).value();
    ASSERT_EQ(keyword.size(), 1u);
    EXPECT_EQ(keyword[0].chunk_id, 1105920u);
    const auto vector = index.search(SearchQuery{{1.0f}, std::nullopt, 1}).value();
    ASSERT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector[0].chunk_id, 1105920u);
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
    for (const std::string last : {"Y", ""}) {
        ExactVectorIndex index = make_index();
        index.upsert_document(doc("a", "X"), {chunk("t", 1.0f)}).value();
        const Record note{RecordId::from_trusted("a"), RecordType::from_trusted("Note"), {}, "N"};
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

}  // namespace
}  // namespace tessarin
