// Where the time of a retrieval database build goes once its record batches are
// parsed: the shape bench/bench_database.py feeds `add` (N records of two chunks,
// d = 384 unit-length embeddings, 30 Zipf-distributed words per chunk, three
// fields and two projected metadata values per record), upserted through
// `RetrievalDatabaseBuilder::upsert_record` (cosine, int8), then the parts alone
// on the same data: BM25 indexing of the chunk texts, scaling and encoding the
// rows into the vector store, and freeing the parsed batches. What remains of the
// upserts is the corpus state, the metadata pool and index and the records.
// Medians of five runs.
//
//     ./build/bench/bench_database [records=10000]
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "core/keyword/bm25.h"
#include "core/database/database_builder.h"
#include "core/vector/encoded_vector_store.h"

using namespace tessarin;

namespace {

constexpr std::size_t dimension = 384;
constexpr std::size_t words_per_chunk = 30;

struct Batch {
    Record record;
    MetadataMap projected_metadata;
    std::vector<RecordChunkInput> chunks;
};

// (Appending rather than `operator+` keeps GCC 12's -Wrestrict false positive away.)
std::string numbered(const char* prefix, std::size_t n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

std::vector<Batch> make_batches(std::size_t count) {
    std::mt19937_64 rng(11);
    std::vector<double> weights(20'000);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
    std::normal_distribution<float> normal;
    const char* languages[] = {"en", "de", "fr"};
    std::vector<Batch> batches;
    batches.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        Batch batch;
        batch.record.id = RecordId::from_trusted(numbered("doc-", r));
        batch.record.record_type = RecordType::from_trusted("Article");
        const auto year = static_cast<std::int64_t>(1990 + r % 35);
        batch.record.fields.emplace(FieldName::from_trusted("title"),
                                    RecordValue::string(numbered("Article number ", r)));
        batch.record.fields.emplace(FieldName::from_trusted("year"), RecordValue::i64(year));
        batch.record.fields.emplace(
            FieldName::from_trusted("tags"),
            RecordValue::list({RecordValue::string("news"), RecordValue::string(r % 2 ? "science" : "sport")}));
        batch.projected_metadata.emplace("lang", MetadataValue::string(languages[r % 3]));
        batch.projected_metadata.emplace("year", MetadataValue::integer(year));
        for (int c = 0; c < 2; ++c) {
            RecordChunkInput chunk;
            chunk.key = ChunkKey::from_trusted(numbered("c", static_cast<std::size_t>(c)));
            for (std::size_t w = 0; w < words_per_chunk; ++w) {
                if (w) chunk.text += ' ';
                chunk.text += 'w';
                chunk.text += std::to_string(word(rng));
            }
            chunk.embedding.resize(dimension);
            float norm = 0;
            for (float& x : chunk.embedding) {
                x = normal(rng);
                norm += x * x;
            }
            for (float& x : chunk.embedding) x /= std::sqrt(norm);
            batch.chunks.push_back(std::move(chunk));
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10'000;
    const std::vector<Batch> source = make_batches(count);
    std::printf("%zu records, %zu chunks, d = %zu, cosine, int8; medians of 5 runs\n", count, 2 * count, dimension);

    std::vector<double> upserts, frees;
    for (int run = 0; run < 5; ++run) {
        std::vector<Batch> batches = source;  // the parsed batches `add` holds
        RetrievalDatabaseBuilder builder =
            RetrievalDatabaseBuilder::create("bench", VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized)
                .value();
        upserts.push_back(bench::time_ms([&] {
            for (Batch& batch : batches) {
                auto ids = builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata),
                                                 batch.chunks);
                if (!ids) std::abort();
            }
        }));
        frees.push_back(bench::time_ms([&] { std::vector<Batch>().swap(batches); }));
    }

    const double bm25 = bench::median_ms(5, [&] {
        Bm25Index index;
        std::uint64_t id = 0;
        for (const Batch& batch : source) {
            for (const RecordChunkInput& chunk : batch.chunks) index.add_chunk(id++, chunk.text, true);
        }
    });
    const double vectors = bench::median_ms(5, [&] {
        EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized).value();
        std::vector<float> scaled;
        for (const Batch& batch : source) {
            store.reserve_rows(batch.chunks.size(), dimension);
            for (const RecordChunkInput& chunk : batch.chunks) {
                scaled.assign(chunk.embedding.begin(), chunk.embedding.end());
                scale_to_unit_length(scaled);
                store.push(scaled);
            }
        }
    });

    const double upsert = bench::percentile(upserts, 0.5);
    const double freeing = bench::percentile(frees, 0.5);
    std::printf("upsert_record of every batch   %8.1f ms  %9.0f records/s\n", upsert, static_cast<double>(count) / upsert * 1e3);
    std::printf("  BM25 indexing alone          %8.1f ms\n", bm25);
    std::printf("  scaling + int8 rows alone    %8.1f ms\n", vectors);
    std::printf("  the remainder (corpus state, metadata, records) %8.1f ms\n", upsert - bm25 - vectors);
    std::printf("freeing the parsed batches     %8.1f ms\n", freeing);
    return 0;
}
