/*
 * Tests the exact vector index and the corpus bookkeeping beneath it by driving them through
 * public calls and checking the state they expose. The helpers build an index from a config, chunk
 * inputs and documents, and flatten search hits into (chunk id, score) pairs. ExactVectorIndex
 * tests follow a document from upsert through replacement, deletion and compaction, and check
 * index and record generations, chunk ids, tombstones and search results at each step. CorpusState
 * and CorpusIndex tests call lower-level calls directly: record interning, tombstoning, row
 * compaction, rebuilding offsets from stored chunks, and the order in which validate reports
 * broken identity maps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/index/corpus_index.h"
#include "core/index/exact_index.h"

namespace tessarin {
namespace {

// The stores keep their rows in their own container; compare the elements.
template <typename T>
std::vector<T> plain(const RowVector<T>& v) {
    // Copies the rows into a std::vector through begin and end, so EXPECT_EQ can compare them with
    // a vector literal whatever container the store uses.
    return {v.begin(), v.end()};
}


using V = MetadataValue;
using Ids = std::vector<std::uint64_t>;

// Calls value() on the try_with_config result, so a rejected config fails the test right here. The
// config is ordered dimension, metric, encoding, although the parameters take encoding before
// metric.
ExactVectorIndex make(std::size_t dimension, VectorEncoding encoding = VectorEncoding::F32,
                      VectorMetric metric = VectorMetric::DotProduct) {
    return ExactVectorIndex::try_with_config({dimension, metric, encoding}).value();
}

// By default the chunk has text "text" and no metadata of its own; ChunkInput takes text,
// embedding and metadata in that order.
ChunkInput chunk(std::vector<float> embedding, std::string text = "text", MetadataMap metadata = {}) {
    return ChunkInput{std::move(text), std::move(embedding), std::move(metadata)};
}

// Builds the document with an empty body, so only the id and metadata matter.
Document doc(std::string id, MetadataMap metadata = {}) { return Document{std::move(id), "", std::move(metadata)}; }

// Calls value() on the result, so an error result fails the test instead of reading as an empty
// list.
std::vector<std::pair<std::uint64_t, float>> results(const Result<std::vector<SearchHit>>& hits) {
    std::vector<std::pair<std::uint64_t, float>> out;
    for (const SearchHit& hit : hits.value()) {
        // Candidate search is expected to report a score bit-identical to its vector score.
        // Comparing bit patterns tells -0.0 from +0.0, which == would treat as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.score), std::bit_cast<std::uint32_t>(hit.vector_score));
        out.emplace_back(hit.chunk_id, hit.score);
    }
    return out;
}

// Chunk ids keep growing and are never reused. Each replaced chunk stays as a tombstone until
// compact removes it.
TEST(ExactVectorIndex, UpsertReplaceDeleteAndCompact) {
    ExactVectorIndex index = make(2);
    EXPECT_EQ(index.total_chunk_count() + index.active_chunk_count() + index.tombstoned_chunk_count(), 0u);
    EXPECT_EQ(index.generation(), 0u);
    // The first upsert assigns ids 0 and 1 and takes the index and record "a" to generation 1.
    EXPECT_EQ(index.upsert_document(doc("a"), {chunk({1, 0}), chunk({0, 1})}).value(), (Ids{0, 1}));
    EXPECT_EQ(index.generation(), 1u);
    EXPECT_EQ(index.corpus().record_generation("a").value(), 1u);
    // Replacing "a" tombstones ids 0 and 1 but still counts them in the total (3 = 1 active + 2
    // tombstoned). The new chunk gets id 2 at record generation 2.
    EXPECT_EQ(index.upsert_document(doc("a"), {chunk({1, 1})}).value(), (Ids{2}));
    EXPECT_EQ(index.total_chunk_count(), 3u);
    EXPECT_EQ(index.active_chunk_count(), 1u);
    EXPECT_EQ(index.tombstoned_chunk_count(), 2u);
    EXPECT_EQ(index.chunk(2)->generation, 2u);
    ASSERT_TRUE(index.chunk(0));
    EXPECT_TRUE(index.chunk(0)->deleted);
    // An id that was never assigned gives an empty result, not an error.
    EXPECT_FALSE(index.chunk(99));
    EXPECT_TRUE(index.validate_record_state());

    // A failing upsert changes nothing, and the previous chunks stay live.
    auto failed = index.upsert_document(doc("a"), {chunk({1, 0, 0})});
    // The three-value embedding does not match dimension 2, so the upsert is rejected as a whole
    // and the generation stays at 2.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "invalid vector dimension: expected 2, got 3; use the same embedding model for indexing and queries");
    EXPECT_EQ(index.active_chunk_count(), 1u);
    EXPECT_EQ(index.generation(), 2u);

    // Compaction drops the two tombstoned rows and reports a non-zero byte estimate for them.
    auto report = index.compact().value();
    EXPECT_EQ(report.chunks_before, 3u);
    EXPECT_EQ(report.chunks_after, 1u);
    EXPECT_EQ(report.chunks_removed, 2u);
    EXPECT_GT(report.estimated_bytes_reclaimed, 0u);
    // After compaction id 0 no longer resolves, while id 2 still resolves at its new position, so
    // ids do not depend on row offsets.
    EXPECT_FALSE(index.chunk(0));
    EXPECT_EQ(index.chunk(2)->chunk_id, 2u);
    // With dot product, {1,1}·{1,1} = 2, the only live chunk's score.
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{1, 1}, 5, std::nullopt)),
              (std::vector<std::pair<std::uint64_t, float>>{{2, 2.0f}}));
    const auto generation = index.generation();
    // A compaction that removes nothing leaves the generation unchanged.
    EXPECT_EQ(index.compact().value().chunks_removed, 0u);
    EXPECT_EQ(index.generation(), generation);

    // delete_document returns how many chunks it tombstoned. An unknown id gives 0 and does not
    // bump the generation.
    EXPECT_EQ(index.delete_document("missing"), 0u);
    EXPECT_EQ(index.generation(), generation);
    EXPECT_EQ(index.delete_document("a"), 1u);
    EXPECT_EQ(index.delete_document("a"), 0u);
    EXPECT_EQ(index.active_chunk_count(), 0u);
    // Deleting the last chunks also removes the record itself, not just its chunks.
    EXPECT_TRUE(index.corpus().record_count() == 0);
    EXPECT_TRUE(index.validate_record_state());
    // Upserting again after deletion continues the record generation and the ids.
    EXPECT_EQ(index.upsert_document(doc("a"), {chunk({0, 1})}).value(), (Ids{3}));
    // Record generation 3 is one past the replaced chunks' 2, because the deleted record's
    // generation is kept.
    EXPECT_EQ(index.chunk(3)->generation, 3u);
}

// Each upsert fails on a different check. The expected errors show which check is reached first
// when several could apply.
TEST(ExactVectorIndex, UpsertChecksInOrder) {
    ExactVectorIndex index = make(2);
    // The empty id is reported as InvalidIdentity before the one-value embedding's dimension
    // mismatch is looked at.
    EXPECT_EQ(index.upsert_document(doc(""), {chunk({1})}).error().kind(), ErrorKind::InvalidIdentity);
    // Document metadata keys must be valid field names, even when no chunks are given.
    EXPECT_EQ(index.upsert_document(doc("d", {{"1abc", V::integer(1)}}), {}).error().display(),
              "invalid FieldName '1abc': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
    // Chunk metadata keys are not field names and are accepted.
    EXPECT_TRUE(index.upsert_document(doc("d"), {chunk({1, 0}, "t", {{"1abc", V::integer(1)}})}));
    // A NaN floating value in document metadata is rejected as an invalid record value.
    EXPECT_EQ(index.upsert_document(doc("d", {{"x", V::floating(NAN)}}), {}).error().kind(),
              ErrorKind::InvalidRecordValue);
    Record record{RecordId::from_trusted("r"), RecordType::from_trusted("T"), {}, std::nullopt};
    std::vector<RecordChunkInput> twice = {{ChunkKey::from_trusted("k"), "a", {1, 0}, {}},
                                           {ChunkKey::from_trusted("k"), "b", {0, 1}, {}}};
    // Two chunks with key "k" in one record generation are rejected.
    EXPECT_EQ(index.upsert_record(record, {}, twice).error().display(),
              "invalid ChunkKey 'k': must be unique within one record generation");
    // The count is still the single chunk from the accepted upsert above, so none of the rejected
    // upserts appended anything.
    EXPECT_EQ(index.total_chunk_count(), 1u);
    // No chunks: the old ones are tombstoned and the record is stored.
    EXPECT_EQ(index.upsert_document(doc("d"), {}).value(), Ids{});
    // The empty upsert tombstoned the earlier chunk and left no live chunk for "d".
    EXPECT_EQ(index.active_chunk_count(), 0u);
    EXPECT_EQ(index.corpus().record_count(), 1u);
    EXPECT_TRUE(index.validate_record_state());
}

// Chunk metadata overrides document metadata for the same key. Under cosine, rows are stored
// normalized.
TEST(ExactVectorIndex, MetadataLayersAndCosineScaling) {
    ExactVectorIndex index = make(2, VectorEncoding::F32, VectorMetric::Cosine);
    index.upsert_document(doc("a", {{"a", V::integer(1)}, {"b", V::integer(2)}}),
                          {chunk({3, 4}, "t", {{"b", V::integer(3)}}), chunk({0, 0})})
        .value();
    // Chunk 0 keeps document key "a"=1, and its own "b"=3 replaces the document's "b"=2.
    EXPECT_EQ(index.chunk(0)->metadata, (MetadataMap{{"a", V::integer(1)}, {"b", V::integer(3)}}));
    // Reading the F32 alternative directly relies on the index being built with F32.
    const auto& rows = std::get<EncodedVectorStore::F32>(index.retrieval().store.variant()).values;
    // {3,4} has norm 5, giving {0.6,0.8}. The zero vector is stored as zeros instead of being
    // divided by 0.
    EXPECT_EQ(plain(rows), (std::vector<float>{0.6f, 0.8f, 0.0f, 0.0f}));
}

TEST(ExactVectorIndex, SearchOrderingLimitsAndFilters) {
    // With dimension 1 and query {1}, each score is the chunk's single value: id 0 → 1, id 1 → 2,
    // id 2 → 1, id 3 → 0.
    ExactVectorIndex index = make(1);
    // Equal scores come back by ascending chunk id whatever their offsets.
    index.upsert_document(doc("x"), {chunk({1}, "t", {{"k", V::string("a")}})}).value();  // id 0
    index.upsert_document(doc("y"), {chunk({2}, "t", {{"k", V::string("b")}})}).value();  // id 1
    index.upsert_document(doc("z"), {chunk({1}, "t", {{"k", V::string("a")}})}).value();  // id 2
    index.upsert_document(doc("w"), {chunk({0}, "t", {{"n", V::integer(4)}})}).value();   // id 3
    using R = std::vector<std::pair<std::uint64_t, float>>;
    // With limit 3, id 1 comes first with score 2. Ids 0 and 2 tie at 1 and come back in ascending
    // id order, and id 3 is cut off.
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{1}, 3, std::nullopt)),
              (R{{1, 2.0f}, {0, 1.0f}, {2, 1.0f}}));
    // A limit above the live count returns every live chunk; 0 returns nothing, and SIZE_MAX does
    // not overflow.
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{1}, 10, std::nullopt)).size(), 4u);
    EXPECT_TRUE(index.search_vector_candidates(std::vector<float>{1}, 0, std::nullopt).value().empty());
    EXPECT_EQ(index.search_vector_candidates(std::vector<float>{1}, SIZE_MAX, std::nullopt).value().size(), 4u);
    // +0.0 ranks above -0.0.
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{-1}, 4, std::nullopt)).front().first, 3u);

    // Only ids 0 and 2 carry k="a". An In filter with an empty list matches no chunk.
    Filter only_a{filters::Equals{"k", V::string("a")}};
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{1}, 5, only_a)), (R{{0, 1.0f}, {2, 1.0f}}));
    Filter nothing{filters::In{"k", {}}};
    EXPECT_TRUE(index.search_vector_candidates(std::vector<float>{1}, 5, nothing).value().empty());
    // A filter the index cannot narrow falls back to every live chunk and still matches.
    Filter unnarrowed{filters::Range{"n", V::floating(-INFINITY), std::nullopt}};
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{1}, 5, unnarrowed)), (R{{3, 0.0f}}));
    // A string bound on a range filter is rejected as InvalidRangeFilter.
    Filter bad{filters::Range{"n", V::string("a"), std::nullopt}};
    EXPECT_EQ(index.search_vector_candidates(std::vector<float>{1}, 5, bad).error().kind(),
              ErrorKind::InvalidRangeFilter);
    // With limit 0 the bad filter is never evaluated, so the call succeeds.
    EXPECT_TRUE(index.search_vector_candidates(std::vector<float>{1}, 0, bad));  // limit 0: nothing examined
    // The query's dimension is checked even with limit 0, so the dimension check comes before the
    // limit shortcut.
    EXPECT_EQ(index.search_vector_candidates(std::vector<float>{1, 2}, 0, std::nullopt).error().kind(),
              ErrorKind::DimensionMismatch);
    // Replaced chunks never appear.
    index.upsert_document(doc("y"), {chunk({-5})}).value();
    EXPECT_EQ(results(index.search_vector_candidates(std::vector<float>{1}, 1, std::nullopt)).front().first, 0u);
}

// Every encoding, filtered or not, gives exactly the ranking of scoring each live
// chunk one by one.
TEST(ExactVectorIndex, SearchEqualsOneByOneScoring) {
    // A fixed seed makes the generated corpus, and any failure, repeat exactly.
    std::mt19937_64 rng(9);
    std::normal_distribution<float> normal;
    for (auto encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                          VectorEncoding::I8ScalarQuantized}) {
        ExactVectorIndex index = make(17, encoding, VectorMetric::Cosine);
        // Document ids come from rng() % 250, so at most 250 are distinct and at least 50 of the
        // 300 upserts replace a document, leaving tombstones among the rows.
        for (int d = 0; d < 300; ++d) {
            std::vector<ChunkInput> chunks;
            for (int c = 0; c < 3; ++c) {
                std::vector<float> e(17);
                for (float& x : e) x = normal(rng);
                // Field g takes values 0 to 6, so the In filter on 1 and 4 keeps only part of the
                // chunks.
                chunks.push_back(chunk(e, "t", {{"g", V::integer(static_cast<std::int64_t>(rng() % 7))}}));
            }
            index.upsert_document(doc(std::string("d").append(std::to_string(rng() % 250))), chunks).value();
        }
        std::vector<float> q(17);
        for (float& x : q) x = normal(rng);
        // The query is encoded the way the index encodes it, so store.score_at gives the same
        // quantized score the search computes.
        auto encoded = encode_query_embedding(VectorMetric::Cosine, encoding, q).value();
        Filter filter{filters::In{"g", {V::integer(1), V::integer(4)}}};
        for (bool filtered : {false, true}) {
            std::vector<std::pair<std::uint64_t, float>> expected;
            // Walks every row offset, tombstones included, skipping deleted rows and rows that
            // fail the filter, as a brute-force reference.
            for (std::size_t o = 0; o < index.total_chunk_count(); ++o) {
                const ChunkView c = index.corpus().view(o);
                if (c.deleted || (filtered && !matches(filter, c.metadata).value())) continue;
                expected.emplace_back(c.chunk_id, *index.retrieval().store.score_at(encoded, o, 17));
            }
            // Sorts with the index's own compare_scores, then keeps the top 25, so ties must also
            // come back in the same order.
            std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
                return compare_scores(a.second, a.first, b.second, b.first);
            });
            expected.resize(std::min<std::size_t>(expected.size(), 25));
            auto got = results(index.search_vector_candidates(q, 25, filtered ? std::optional<Filter>(filter)
                                                                              : std::nullopt));
            // The message names the encoding and whether the filtered pass failed.
            ASSERT_EQ(got, expected) << vector_encoding_name(encoding) << (filtered ? " filtered" : "");
        }
        EXPECT_TRUE(index.validate_record_state());
    }
}

TEST(ExactVectorIndex, ConstructionAndEstimates) {
    // BinaryQuantized is refused when the index is built, not when vectors arrive.
    auto binary = ExactVectorIndex::try_with_config({4, VectorMetric::Cosine, VectorEncoding::BinaryQuantized});
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().display(), "unsupported vector encoding 'BinaryQuantized'");
    // Dimension 0 is accepted.
    ExactVectorIndex empty = make(0);
    const IndexSizeEstimate estimate = empty.size_estimate();
    // An empty index's estimate consists only of record bytes.
    EXPECT_EQ(estimate.total(), estimate.records);
    EXPECT_EQ(estimate.records, 7u);  // the corpus id "default"
    // require_bm25 succeeds even when the index holds no chunks.
    EXPECT_TRUE(empty.retrieval().require_bm25());
}

// What a save writes about records and identities, read back from the compact state.
TEST(CorpusState, RecordsIdentitiesAndEstimateFromTheirParts) {
    ExactVectorIndex index = make(1);
    const MetadataMap metadata{{"k", V::integer(5)}, {"t", V::timestamp_millis(-7)}, {"z", V::floating(-0.0)}};
    std::vector<ChunkInput> chunks;
    // Eleven chunks make the generated ordinal keys reach two digits, which shows up in the
    // identity order below.
    for (int i = 0; i < 11; ++i) chunks.push_back(chunk({1}, "xy"));
    index.upsert_document(Document{"ab", "body", metadata}, chunks).value();
    Record general{RecordId::from_trusted("r"), RecordType::from_trusted("Note"),
                   {{FieldName::from_trusted("n"), RecordValue::string("v")}}, std::nullopt};
    // Keys that only look like ordinals keep their exact text.
    std::vector<RecordChunkInput> keyed = {{ChunkKey::from_trusted("ordinal-01"), "a", {1}, {}},
                                           {ChunkKey::from_trusted("ordinal-2147483648"), "b", {1}, {}},
                                           {ChunkKey::from_trusted("ordinal-3"), "c", {1}, {{"m", V::boolean(true)}}}};
    index.upsert_record(general, {{"p", V::string("q")}}, keyed).value();

    // A document is stored as a record of type "Document" with its body as content and its three
    // metadata entries as fields.
    const Record document = index.corpus().record("ab").value();
    EXPECT_EQ(document.record_type.str(), "Document");
    EXPECT_EQ(document.content, std::optional<std::string>("body"));
    EXPECT_EQ(document.fields.size(), 3u);
    // The timestamp comes back as a plain i64 field, and -0.0 keeps its sign bit.
    EXPECT_EQ(document.fields.at(FieldName::from_trusted("t")), RecordValue::i64(-7));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(document.fields.at(FieldName::from_trusted("z")).as_f64()),
              std::bit_cast<std::uint64_t>(-0.0));
    // The general record comes back equal to what was upserted.
    EXPECT_EQ(index.corpus().record("r"), general);
    EXPECT_FALSE(index.corpus().record("missing"));
    EXPECT_EQ(index.corpus().record_store().records.size(), 2u);

    std::vector<std::string> names;
    // Document chunks get generated keys "ordinal-N". Identities are listed in text order of
    // record id then key, so "ordinal-10" sorts before "ordinal-2". Ids follow upsert order: 0–10
    // for "ab" and 11–13 for "r".
    for (const auto& [identity, chunk_id] : index.corpus().chunk_identities()) {
        names.push_back(identity.record_id.str() + "/" + identity.chunk_key.str() + "=" + std::to_string(chunk_id));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ab/ordinal-0=0", "ab/ordinal-1=1", "ab/ordinal-10=10", "ab/ordinal-2=2",
                                               "ab/ordinal-3=3", "ab/ordinal-4=4", "ab/ordinal-5=5", "ab/ordinal-6=6",
                                               "ab/ordinal-7=7", "ab/ordinal-8=8", "ab/ordinal-9=9",
                                               "r/ordinal-01=11", "r/ordinal-2147483648=12", "r/ordinal-3=13"}));
    // Record-level metadata "p" is added to each keyed chunk next to the chunk's own "m".
    EXPECT_EQ(index.chunk(13)->metadata, (MetadataMap{{"m", V::boolean(true)}, {"p", V::string("q")}}));
    EXPECT_EQ(index.chunk(12)->metadata, (MetadataMap{{"p", V::string("q")}}));

    const IndexSizeEstimate estimate = index.size_estimate();
    // Each identifier is counted once per chunk: 11 chunks × 2 bytes of "ab" plus 3 × 1 byte of
    // "r". Texts are 11 × "xy" plus one byte each for "a", "b" and "c".
    EXPECT_EQ(estimate.document_ids, 11u * 2 + 3 * 1);
    EXPECT_EQ(estimate.texts, 11u * 2 + 3);
    // k: 1 + 8, t: 1 + 8, z: 1 + 8 per document chunk; p: 1 + 1, and m: 1 + 1 once.
    EXPECT_EQ(estimate.metadata, 11u * 27 + 3 * 2 + 2);
    // After 7 bytes for the corpus id, "ab" adds 2 + 8 ("Document") + 4 ("body") + 27 (three
    // fields at 1 + 8), and "r" adds 1 + 4 ("Note") + 1 ("n") + 1 ("v").
    EXPECT_EQ(estimate.records, 7u + (2 + 8 + 4 + 27) + (1 + 4 + 1 + 1));
    std::uint64_t identities = 0;
    for (const auto& [identity, chunk_id] : index.corpus().chunk_identities()) {
        identities += identity.record_id.str().size() + identity.chunk_key.str().size() + 8;
    }
    // Identities are counted twice, matching a forward and a reverse map.
    EXPECT_EQ(estimate.chunk_identities, 2 * identities);
    EXPECT_TRUE(index.validate_record_state());

    // Replacing the general record with a document drops its identities and body.
    index.upsert_document(doc("r"), {chunk({1})}).value();
    EXPECT_EQ(index.corpus().record("r")->record_type.str(), "Document");
    EXPECT_EQ(index.corpus().chunk_identities().back().first.chunk_key.str(), "ordinal-0");
    EXPECT_EQ(index.corpus().chunk_identities().size(), 12u);
    // After deletion the record is gone but its generation 2 is kept.
    EXPECT_EQ(index.delete_document("r"), 1u);
    EXPECT_FALSE(index.corpus().record("r"));
    EXPECT_EQ(index.corpus().record_generation("r"), 2u);
    // Compaction leaves only the 11 chunks of "ab", and the deleted "r" identity is gone.
    EXPECT_EQ(index.compact().value().chunks_after, 11u);
    EXPECT_EQ(index.corpus().chunk_identities().size(), 11u);
    EXPECT_EQ(index.corpus().record("ab")->content, std::optional<std::string>("body"));
    EXPECT_TRUE(index.validate_record_state());
}

// Chunks share one metadata map only when the maps are identical bit for bit.
TEST(CorpusState, SharedMetadataKeepsEveryRepresentation) {
    ExactVectorIndex index = make(1);
    // Ids: a → 0 and 1, b → 2, c → 3, d → 4. 0.0, -0.0, timestamp 0 and integer 0 compare
    // numerically alike but must keep separate maps.
    index.upsert_document(doc("a", {{"x", V::floating(0.0)}}), {chunk({1}), chunk({1})}).value();
    index.upsert_document(doc("b", {{"x", V::floating(-0.0)}}), {chunk({1})}).value();
    index.upsert_document(doc("c", {{"x", V::timestamp_millis(0)}}), {chunk({1})}).value();
    index.upsert_document(doc("d", {{"x", V::integer(0)}}), {chunk({1})}).value();
    // The two chunks of "a" point to one map object.
    EXPECT_EQ(&index.chunk(0)->metadata, &index.chunk(1)->metadata);
    EXPECT_FALSE(std::signbit(index.chunk(0)->metadata.at("x").as_float()));
    EXPECT_TRUE(std::signbit(index.chunk(2)->metadata.at("x").as_float()));
    EXPECT_EQ(index.chunk(3)->metadata.at("x").kind(), MetadataKind::TimestampMillis);
    EXPECT_EQ(index.chunk(4)->metadata.at("x").kind(), MetadataKind::Integer);
    // A map whose last user is compacted away is freed and its place reused without
    // disturbing the others.
    index.delete_document("b");
    index.compact().value();
    index.upsert_document(doc("e", {{"x", V::string("s")}}), {chunk({1})}).value();
    // Compaction does not renumber, so the new chunk for "e" gets id 5.
    EXPECT_EQ(index.chunk(5)->metadata.at("x"), V::string("s"));
    EXPECT_EQ(index.chunk(0)->metadata.at("x"), V::floating(0.0));
    EXPECT_EQ(index.chunk(3)->metadata.at("x").kind(), MetadataKind::TimestampMillis);
}

// A record's live chunks are found without a scan, adjacent or not.
TEST(CorpusState, LiveChunksOfARecordAdjacentOrScattered) {
    // Calls CorpusState directly, outside an index, to control the row layout.
    CorpusState state(CorpusId::from_trusted("c"));
    const auto a = state.intern_record("a"), b = state.intern_record("b");
    // Interning an id again returns the same slot.
    EXPECT_EQ(state.intern_record("a"), a);
    // The empty map acquired here is released at the end, balancing the pool's count.
    const MetadataPool::Id none = state.metadata_pool().acquire({});
    // Rows land at offsets 0 to 4, with a at 0, 2 and 3 and b at 1 and 4, so the two records are
    // interleaved.
    for (auto [slot, key] : {std::pair{a, "k0"}, {b, "k1"}, {a, "k2"}, {a, "k3"}, {b, "k4"}}) {
        state.append_chunk(slot, "t", none, 1, ChunkKey::from_trusted(key));
    }
    std::vector<std::size_t> visited;
    // tombstone_record returns how many live chunks it marked and calls the visitor once per
    // offset, in ascending order.
    EXPECT_EQ(state.tombstone_record(a, [&](std::size_t offset) { visited.push_back(offset); }), 3u);
    EXPECT_EQ(visited, (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(state.active_offsets().to_vector(), (std::vector<std::size_t>{1, 4}));
    // A second tombstone of the same record finds no live chunk and returns 0.
    EXPECT_EQ(state.tombstone_record(a, [](std::size_t) {}), 0u);
    // A new chunk for a at generation 2 is appended at offset 5 and gets chunk id 5.
    state.append_chunk(a, "t", none, 2, ChunkKey::from_trusted("k5"));
    // Keeping rows 1, 4 and 5 renumbers them to offsets 0, 1 and 2, so offset 2 now belongs to
    // "a". Id 5 still resolves through the id lookup.
    state.keep_rows({1, 4, 5});
    EXPECT_EQ(state.document_id(2), "a");
    EXPECT_EQ(state.chunk(5)->text, "t");
    visited.clear();
    // b's chunks are found at their new offsets 0 and 1.
    EXPECT_EQ(state.tombstone_record(b, [&](std::size_t offset) { visited.push_back(offset); }), 2u);
    EXPECT_EQ(visited, (std::vector<std::size_t>{0, 1}));
    // Only a/k5 keeps an identity, because tombstoning drops the identities of the chunks it
    // marks.
    EXPECT_EQ(state.chunk_identities().size(), 1u);
    EXPECT_EQ(state.chunk_identities().front().second, 5u);
    state.metadata_pool().release(none);
}

TEST(CorpusIndex, RebuildAndChecks) {
    CorpusIndex corpus;
    auto stored = [](std::uint64_t id, const char* doc, std::uint64_t generation, bool deleted) {
        return StoredChunk{doc, "t", id, {}, generation, deleted};
    };
    corpus.chunks = {stored(0, "a", 1, false), stored(5, "a", 2, true), stored(2, "b", 1, false)};
    // Rebuilding derives offsets, the live set, the next id and per-record generations from the
    // stored chunks alone.
    corpus.rebuild_offsets_and_versions();
    // The offset table is indexed by chunk id, so its length is the highest id 5 plus 1. Id 3 was
    // never stored and resolves to nothing.
    EXPECT_EQ(corpus.chunk_offsets.length(), 6u);
    EXPECT_EQ(corpus.chunk_offsets.get(5), 1u);
    EXPECT_EQ(corpus.chunk_offsets.get(2), 2u);
    EXPECT_FALSE(corpus.chunk_offsets.get(3));
    // Offset 1 holds deleted id 5, so only offsets 0 and 2 are live.
    EXPECT_EQ(corpus.active_offsets.to_vector(), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(corpus.next_chunk_id, 6u);
    // Record "a" takes the highest generation among its chunks, 2, whether live or not.
    EXPECT_EQ(corpus.record_generations.at("a"), 2u);
    EXPECT_TRUE(corpus.validate());

    // Huge ids stay sparse yet answer the same.
    corpus.chunks.push_back(stored(std::numeric_limits<std::uint64_t>::max() - 1, "c", 1, false));
    corpus.rebuild_offsets_and_versions();
    EXPECT_EQ(corpus.chunk_offsets.get(std::numeric_limits<std::uint64_t>::max() - 1), 3u);
    EXPECT_EQ(corpus.next_chunk_id, std::numeric_limits<std::uint64_t>::max());

    auto id = [](const char* r, const char* k) { return ChunkIdentity{RecordId::from_trusted(r), ChunkKey::from_trusted(k)}; };
    // Each step breaks one rule, and the expected error shows the order validate checks in: map
    // sizes, then the record, then the chunk.
    corpus.chunk_to_identity.emplace(0, id("a", "k"));
    EXPECT_EQ(corpus.validate().error().display(),
              "invalid index format: forward and reverse chunk identity mapping sizes differ");
    corpus.identity_to_chunk.emplace(id("a", "k"), 0);
    EXPECT_EQ(corpus.validate().error().display(),
              "invalid index format: chunk identity a/k references a missing canonical record");
    corpus.record_store.records.emplace(RecordId::from_trusted("a"), Record{RecordId::from_trusted("a"),
                                                                            RecordType::from_trusted("T"), {}, {}});
    // Chunk 0 is a's live chunk and record "a" now exists, so the identity is valid.
    EXPECT_TRUE(corpus.validate());
    corpus.identity_to_chunk.clear();
    // Id 5 exists but is tombstoned, so it is not the record's active chunk.
    corpus.identity_to_chunk.emplace(id("a", "k"), 5);
    EXPECT_EQ(corpus.validate().error().display(),
              "invalid index format: chunk identity a/k does not resolve to its active canonical record");
    corpus.identity_to_chunk.clear();
    corpus.identity_to_chunk.emplace(id("a", "k"), 77);
    EXPECT_EQ(corpus.validate().error().display(),
              "invalid index format: chunk identity a/k references unavailable internal chunk ID 77");
    // Identity 77 is still broken, yet the corpus mismatch is reported, so validate checks the
    // corpus id before identities.
    corpus.record_store.corpus_id = CorpusId::from_trusted("other");
    EXPECT_EQ(corpus.validate().error().display(),
              "invalid index format: canonical record corpus does not match the index corpus");

    CorpusIndex maps;
    for (auto [r, k, c] : {std::tuple{"a", "k1", 1}, {"a", "k2", 2}, {"ab", "k1", 3}}) {
        maps.identity_to_chunk.emplace(id(r, k), c);
        maps.chunk_to_identity.emplace(c, id(r, k));
    }
    // Removal matches whole record ids: both "a" entries leave both maps, while "ab" stays despite
    // sharing the prefix.
    maps.remove_chunk_identities_for_record(RecordId::from_trusted("a"));
    EXPECT_EQ(maps.identity_to_chunk.size(), 1u);
    EXPECT_EQ(maps.chunk_to_identity.begin()->second, id("ab", "k1"));
}

}  // namespace
}  // namespace tessarin
