// The record batch JSON reader on arbitrary text, and the builder on whatever it
// read: batches or an error with its position, never a crash; every batch the
// builder takes or refuses leaves its index passing the record check; and the
// database built from them answers every kind of search.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/database/database_builder.h"
#include "fuzz_support.h"
#include "python/record_batches.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = python::read_record_batches(text);
    if (!parsed) {
        const json::Error& error = parsed.error();
        FUZZ_CHECK(!error.message.empty() && error.line >= 1 && error.column >= 1, "error %s",
                   error.describe().c_str());
        return 0;
    }
    std::vector<python::RecordBatch> batches = std::move(parsed).value();
    // The binding refuses the whole text when a number rounds to an infinite f32.
    for (const python::RecordBatch& batch : batches) {
        for (const RecordChunkInput& chunk : batch.chunks) {
            for (float value : chunk.embedding) {
                if (!std::isfinite(value)) return 0;
            }
        }
    }
    auto builder = RetrievalDatabaseBuilder::create("fuzz", VectorMetric::Cosine,
                                                    VectorEncoding::I8ScalarQuantized).value();
    for (python::RecordBatch& batch : batches) {
        auto ids = builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata), batch.chunks);
        if (const auto& database = builder.database()) {
            auto checked = database->index().validate_record_state();
            FUZZ_CHECK(checked.has_value(), "the record check fails: %s", checked.error().display().c_str());
        }
        if (!ids) break;  // as the binding: the first error stops the array
    }
    auto database = std::move(builder).build();
    if (!database) return 0;
    const std::size_t dimension = database.value().dimension();
    SearchQuery query;
    query.embedding.assign(dimension, 0.5f);
    query.limit = 8;
    auto hits = database.value().semantic_search(query);
    FUZZ_CHECK(hits.has_value(), "semantic search fails: %s", hits.error().display().c_str());
    for (const SearchHit& hit : hits.value()) {
        FUZZ_CHECK(database.value().chunk(hit.chunk_id).has_value(), "hit %llu has no chunk",
                   static_cast<unsigned long long>(hit.chunk_id));
    }
    HybridQuery hybrid;
    hybrid.text = "a b alpha";
    hybrid.embedding = query.embedding;
    hybrid.limit = 8;
    hybrid.vector_candidates = 8;
    hybrid.keyword_candidates = 8;
    auto fused = database.value().hybrid_search(std::move(hybrid).try_with_alpha(0.5f).value());
    FUZZ_CHECK(fused.has_value(), "hybrid search fails: %s", fused.error().display().c_str());
    return 0;
}
