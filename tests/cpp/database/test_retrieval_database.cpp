/*
 * Tests RetrievalDatabaseBuilder and RetrievalDatabase. The builder holds records as pending until
 * the first upsert with chunks fixes the embedding dimension. It then creates the database and
 * replays the pending records into it, and later upserts go straight in. Failed calls must leave
 * pending records and the database as they were, and build consumes the builder whatever the
 * outcome. Searches through a built database are compared, result by result, with a plain
 * ExactVectorIndex fed the same records, both before and after a save and load.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "core/database/database_builder.h"
#include "core/database/retrieval_database.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::uint64_t>;
using V = MetadataValue;

// Uses corpus id "papers" and defaults to F32 with dot product. value() assumes creation succeeds
// with these settings.
RetrievalDatabaseBuilder make_builder(VectorEncoding encoding = VectorEncoding::F32,
                                      VectorMetric metric = VectorMetric::DotProduct) {
    return RetrievalDatabaseBuilder::create("papers", metric, encoding).value();
}

// Record type defaults to "Article". Ids and types are built with from_trusted.
Record record(std::string id, std::map<FieldName, RecordValue> fields = {}, std::string type = "Article") {
    Record out;
    out.id = RecordId::from_trusted(std::move(id));
    out.record_type = RecordType::from_trusted(std::move(type));
    out.fields = std::move(fields);
    return out;
}

RecordChunkInput chunk(std::string key, std::vector<float> embedding, std::string text = "some words",
                       MetadataMap metadata = {}) {
    return RecordChunkInput{ChunkKey::from_trusted(std::move(key)), std::move(text), std::move(embedding),
                            std::move(metadata)};
}

FieldName field(const char* name) { return FieldName::from_trusted(name); }

TEST(RetrievalDatabaseBuilder, CorpusIdHoldsOneTo128Bytes) {
    // The empty id and a 129-byte id are refused with a message giving the 1–128 byte rule.
    for (const std::string& bad : {std::string(), std::string(129, 'c')}) {
        auto created = RetrievalDatabaseBuilder::create(bad, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().display(), "invalid CorpusId '" + bad + "': must contain 1-128 UTF-8 bytes");
    }
    // Spaces and punctuation are fine: only the length is a rule.
    const std::string longest = "my corpus, v2.0 / " + std::string(110, '!');
    ASSERT_EQ(longest.size(), 128u);
    auto created = RetrievalDatabaseBuilder::create(longest, VectorMetric::Cosine, VectorEncoding::F32);
    ASSERT_TRUE(created);
    EXPECT_EQ(created.value().corpus_id(), longest);
    // A fresh builder has nothing pending and no database.
    EXPECT_TRUE(created.value().pending().empty());
    EXPECT_FALSE(created.value().database());
}

TEST(RetrievalDatabaseBuilder, PendingRecordsReplayIntoTheDatabaseTheFirstChunksCreate) {
    RetrievalDatabaseBuilder builder = make_builder();
    MetadataMap projected{{"lang", V::string("en")}};
    // Before any chunks arrive, upserts return no chunk ids and only wait.
    EXPECT_EQ(builder.upsert_record(record("a", {{field("n"), RecordValue::i64(1)}}), projected, {}).value(), Ids{});
    EXPECT_EQ(builder.upsert_record(record("b"), {}, {}).value(), Ids{});
    // The same id twice: both wait, the later one wins on replay.
    EXPECT_EQ(builder.upsert_record(record("a", {{field("n"), RecordValue::i64(2)}}), {}, {}).value(), Ids{});
    EXPECT_EQ(builder.pending().size(), 3u);
    EXPECT_EQ(builder.dimension(), std::nullopt);

    std::vector<float> embedding(384, 0.5f);
    // The first chunks, 384 values each, fix the dimension and get ids 0 and 1. The replay yields
    // three records: a (with n = 2, from the later upsert), b and c.
    EXPECT_EQ(builder.upsert_record(record("c"), projected, {chunk("k0", embedding), chunk("k1", embedding)}).value(),
              (Ids{0, 1}));
    EXPECT_TRUE(builder.pending().empty());
    EXPECT_EQ(builder.dimension(), 384u);
    const ExactVectorIndex& index = builder.database()->index();
    EXPECT_EQ(index.corpus().corpus_id().str(), "papers");
    EXPECT_EQ(index.corpus().record_count(), 3u);
    EXPECT_EQ(index.corpus().record("a")->fields.at(field("n")), RecordValue::i64(2));
    EXPECT_TRUE(index.corpus().record("b"));
    EXPECT_EQ(index.active_chunk_count(), 2u);
    // The projected metadata lies under every chunk's own.
    EXPECT_EQ(index.chunk(1)->metadata, projected);
    EXPECT_TRUE(index.validate_record_state());

    // With a database, a record without chunks goes straight in and replaces the
    // record, tombstoning its chunks.
    EXPECT_EQ(builder.upsert_record(record("c"), {}, {}).value(), Ids{});
    EXPECT_TRUE(builder.pending().empty());
    EXPECT_EQ(index.active_chunk_count(), 0u);
    EXPECT_TRUE(index.chunk(0)->deleted);
}

TEST(RetrievalDatabaseBuilder, FailedCallsLeaveTheBuilderAsItWas) {
    RetrievalDatabaseBuilder builder = make_builder();
    ASSERT_TRUE(builder.upsert_record(record("early"), {}, {}));

    // A record value that is not canonical is refused before anything else, even pending.
    auto nan = builder.upsert_record(
        record("bad", {{field("scores"), RecordValue::list({RecordValue::f64(1), RecordValue::f64(NAN)})}}), {}, {});
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().display(),
              "invalid canonical record value at 'scores[1]': non-finite floating-point values are not canonical");

    // One upsert with chunks that must fail, and the exact message it must produce.
    struct Case {
        const char* name;
        std::vector<RecordChunkInput> chunks;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty first embedding", {chunk("k", {}), chunk("l", {1, 2})},
         "missing embedding: embedding must contain at least one value; pass the vector produced by your "
         "embedding model"},
        // The first chunk fixes the dimension; the index refuses the second.
        {"second chunk differs", {chunk("k", {1, 2}), chunk("l", {1, 2, 3})},
         "invalid vector dimension: expected 2, got 3; use the same embedding model for indexing and queries"},
        {"repeated key", {chunk("k", {1, 2}), chunk("k", {3, 4})},
         "invalid ChunkKey 'k': must be unique within one record generation"},
    };
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.name);
        auto result = builder.upsert_record(record("r"), {}, failing.chunks);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), failing.error);
        // The half-built index is gone and the pending record still waits.
        EXPECT_FALSE(builder.database());
        ASSERT_EQ(builder.pending().size(), 1u);
        EXPECT_EQ(builder.pending()[0].record.id.str(), "early");
    }

    // A 4-value chunk creates the database and replays "early" into it.
    ASSERT_TRUE(builder.upsert_record(record("r"), {}, {chunk("k", {1, 0, 0, 0})}));
    EXPECT_TRUE(builder.database()->index().corpus().record("early"));
    auto shorter = builder.upsert_record(record("s"), {}, {chunk("k", {1, 0, 0})});
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().display(),
              "invalid vector dimension: expected 4, got 3; use the same embedding model for indexing and queries");
    // An empty first embedding is a missing embedding, database or not.
    EXPECT_EQ(builder.upsert_record(record("s"), {}, {chunk("k", {})}).error().kind(), ErrorKind::MissingEmbedding);
    // The refused calls added nothing: two records (early and r) and the one chunk of r.
    EXPECT_EQ(builder.database()->index().corpus().record_count(), 2u);
    EXPECT_EQ(builder.database()->index().total_chunk_count(), 1u);
}

TEST(RetrievalDatabaseBuilder, AnEncodingWithoutStoreFailsOnlyWhenTheFirstChunksArrive) {
    // BinaryQuantized has no store, so creating the builder and chunkless upserts succeed.
    RetrievalDatabaseBuilder builder = make_builder(VectorEncoding::BinaryQuantized);
    EXPECT_EQ(builder.upsert_record(record("a"), {}, {}).value(), Ids{});
    auto failed = builder.upsert_record(record("b"), {}, {chunk("k", {1, 2})});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "unsupported vector encoding 'BinaryQuantized'");
    // Only a is pending: the failed upsert of b did not queue b.
    EXPECT_EQ(builder.pending().size(), 1u);
    // Without a database, build fails with MissingEmbedding.
    auto built = std::move(builder).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ErrorKind::MissingEmbedding);
}

TEST(RetrievalDatabaseBuilder, UpsertDocumentStoresADocumentRecordWithOneChunk) {
    RetrievalDatabaseBuilder builder = make_builder();
    // upsert_document stores a record of type "Document" whose content is the text, with no
    // fields. It has one chunk keyed by the document id, carrying the given metadata.
    const Ids ids =
        builder.upsert_document("doc-1", "hello", MetadataMap{{"lang", V::string("en")}}, {1, 0}).value();
    ASSERT_EQ(ids, Ids{0});
    const ExactVectorIndex& index = builder.database()->index();
    const Record stored = index.corpus().record("doc-1").value();
    EXPECT_EQ(stored.record_type.str(), "Document");
    EXPECT_EQ(stored.content, "hello");
    EXPECT_TRUE(stored.fields.empty());
    const ChunkView view = index.chunk(0).value();
    EXPECT_EQ(view.text, "hello");
    EXPECT_EQ(view.document_id, "doc-1");
    EXPECT_EQ(view.metadata, (MetadataMap{{"lang", V::string("en")}}));
    const auto identities = index.corpus().chunk_identities();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].first.chunk_key.str(), "doc-1");

    // Identifiers made here follow their rules; the record id is checked first.
    EXPECT_EQ(builder.upsert_document("", "x", {}, {1, 0}).error().display(),
              "invalid RecordId '': must contain 1-512 UTF-8 bytes");
    const std::string long_id(513, 'd');
    EXPECT_EQ(builder.upsert_document(long_id, "x", {}, {1, 0}).error().display(),
              "invalid RecordId '" + long_id + "': must contain 1-512 UTF-8 bytes");
    // An empty embedding is missing, and 3 values against the fixed 2 is a mismatch. Neither adds
    // a record.
    EXPECT_EQ(builder.upsert_document("doc-2", "x", {}, {}).error().kind(), ErrorKind::MissingEmbedding);
    EXPECT_EQ(builder.upsert_document("doc-2", "x", {}, {1, 0, 0}).error().kind(), ErrorKind::DimensionMismatch);
    EXPECT_EQ(index.corpus().record_count(), 1u);
}

TEST(RetrievalDatabaseBuilder, BuildConsumesTheBuilderWhateverTheOutcome) {
    RetrievalDatabaseBuilder collecting = make_builder();
    ASSERT_TRUE(collecting.upsert_record(record("a"), {}, {}));
    // A failed build empties the builder's pending records.
    auto failed = std::move(collecting).build();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "missing embedding: at least one searchable document is required before building a retrieval "
              "database");
    EXPECT_TRUE(collecting.pending().empty());  // NOLINT(bugprone-use-after-move): consumed is observable

    RetrievalDatabaseBuilder ready = make_builder();
    ASSERT_TRUE(ready.upsert_document("d", "text", {}, {1, 2, 3}));
    // After a successful build the builder has no database, and a second build fails.
    auto built = std::move(ready).build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built.value().dimension(), 3u);
    EXPECT_FALSE(ready.database());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(std::move(ready).build());
}

// Records of a few chunks with random embeddings and texts, the same through a
// builder and a plain index.
struct Corpus {
    // Parallel vectors: the entry at r of each belongs to record r.
    std::vector<Record> records;
    std::vector<MetadataMap> projected;
    std::vector<std::vector<RecordChunkInput>> chunks;
};

// Deterministic, since mt19937 is seeded with 7. Record r has 1 + r % 3 chunks, so 20 records give
// 7·1 + 7·2 + 6·3 = 39 chunks. Odd r gets lang "en". Each text is two of the eight words, and each
// chunk also carries its position as part.
Corpus make_corpus(std::size_t count, std::size_t dimension) {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    Corpus corpus;
    for (std::size_t r = 0; r < count; ++r) {
        std::string id = "r";
        id.append(std::to_string(r));
        corpus.records.push_back(record(std::move(id), {{field("n"), RecordValue::i64(int(r))}}));
        corpus.projected.push_back({{"lang", V::string(r % 2 ? "en" : "de")}});
        std::vector<RecordChunkInput> chunks;
        for (std::size_t c = 0; c < 1 + r % 3; ++c) {
            std::vector<float> embedding(dimension);
            for (float& x : embedding) x = normal(rng);
            std::string text = words[(r + c) % 8];
            text.append(1, ' ').append(words[(r * 3 + c) % 8]);
            std::string key = "c";
            key.append(std::to_string(c));
            chunks.push_back(chunk(std::move(key), std::move(embedding), std::move(text),
                                   {{"part", V::integer(std::int64_t(c))}}));
        }
        corpus.chunks.push_back(std::move(chunks));
    }
    return corpus;
}

TEST(RetrievalDatabase, SearchesAnswerAsTheIndexItHoldsAndSurviveSaveAndLoad) {
    constexpr std::size_t dimension = 8;
    const Corpus corpus = make_corpus(20, dimension);
    RetrievalDatabaseBuilder builder =
        RetrievalDatabaseBuilder::create("default", VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized).value();
    ExactVectorIndex plain = ExactVectorIndex::try_with_config({dimension}).value();
    for (std::size_t r = 0; r < corpus.records.size(); ++r) {
        // Builder and plain index must hand out the same chunk ids for every upsert.
        EXPECT_EQ(builder.upsert_record(corpus.records[r], corpus.projected[r], corpus.chunks[r]).value(),
                  plain.upsert_record(corpus.records[r], corpus.projected[r], corpus.chunks[r]).value());
    }
    const RetrievalDatabase database = std::move(builder).build().value();

    // Semantic search for the top 7, with and without the "en" filter, must match the plain index
    // in ids, scores and texts. The hybrid search must match in ids and scores. Chunk 1000 lies
    // past the 39 ids given out, so it must be absent.
    const auto same_answers = [&](const RetrievalDatabase& db) {
        std::vector<float> query(dimension, 0.25f);
        query[2] = -1.0f;
        const Filter english{filters::Equals{"lang", V::string("en")}};
        for (const std::optional<Filter>& filter : {std::optional<Filter>(), std::optional<Filter>(english)}) {
            const auto hits = db.semantic_search(SearchQuery{query, filter, 7}).value();
            const auto expected = plain.search_vector_candidates(query, 7, filter).value();
            ASSERT_EQ(hits.size(), expected.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].chunk_id, expected[i].chunk_id);
                EXPECT_EQ(hits[i].score, expected[i].score);
                EXPECT_EQ(db.chunk(hits[i].chunk_id)->text, plain.chunk(hits[i].chunk_id)->text);
            }
            HybridQuery hybrid{"gamma delta", query, filter, 6, 20, 20, fusions::Weighted{0.6f, 0.4f}};
            const auto fused = db.hybrid_search(hybrid).value();
            const auto fused_expected = plain.hybrid_search(hybrid).value();
            ASSERT_EQ(fused.size(), fused_expected.size());
            for (std::size_t i = 0; i < fused.size(); ++i) {
                EXPECT_EQ(fused[i].chunk_id, fused_expected[i].chunk_id);
                EXPECT_EQ(fused[i].score, fused_expected[i].score);
            }
        }
        EXPECT_FALSE(db.chunk(1000));
    };
    same_answers(database);
    // A two-value query against dimension 8 is refused.
    EXPECT_EQ(database.semantic_search(SearchQuery{{1, 2}, std::nullopt, 3}).error().kind(),
              ErrorKind::DimensionMismatch);

    // The process id in the directory name keeps concurrent runs from sharing a directory.
    const fs::path dir = fs::temp_directory_path() / ("tessarin-database-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const IndexFileSizeReport report = database.save_to_dir(dir.string()).value();
    EXPECT_GT(report.bm25_bytes, 0u);
    EXPECT_GT(report.records_bytes, 0u);
    const RetrievalDatabase loaded = RetrievalDatabase::load_from_dir(dir.string()).value();
    // The loaded record store must equal the saved one, and the loaded database must give the same
    // answers.
    EXPECT_EQ(loaded.index().corpus().record_store(), database.index().corpus().record_store());
    same_answers(loaded);
    fs::remove_all(dir);
    // Once the directory is removed, loading fails with Persistence.
    EXPECT_EQ(RetrievalDatabase::load_from_dir(dir.string()).error().kind(), ErrorKind::Persistence);
}

}  // namespace
}  // namespace tessarin
