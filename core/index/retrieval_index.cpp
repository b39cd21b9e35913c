/*
 * Assembles a RetrievalIndex in hybrid mode from a configuration: a BM25 index from the hybrid
 * settings, an encoded vector store for the chosen encoding, and an empty metadata filter index. A
 * failure to create the store is returned as the error. `require_bm25` hands out the keyword
 * index, or an unavailable-state error when there is none.
 */
#include "core/index/retrieval_index.h"

namespace tessarin {

// The configuration is taken by value, so the caller's copy stays unchanged.
RetrievalConfiguration RetrievalConfiguration::with_hybrid_configuration(RetrievalConfiguration configuration,
                                                                         Bm25Config hybrid) {
    configuration.hybrid = std::move(hybrid);
    return configuration;
}

Result<RetrievalIndex> RetrievalIndex::create(const RetrievalConfiguration& configuration) {
    Bm25Index bm25(configuration.hybrid);
    auto store = EncodedVectorStore::create(configuration.encoding);
    // Only the store can fail here; its error is passed on unchanged.
    if (!store) return std::move(store).error();
    return RetrievalIndex{std::move(store).value(), configuration.dimension, MetadataFilterIndex{}, std::move(bm25),
                          RetrievalMode::Hybrid,    configuration.metric,    configuration.encoding};
}

Result<const Bm25Index*> RetrievalIndex::require_bm25() const {
    // The returned pointer refers to the index's own BM25 and lives as long as the index.
    if (!bm25) return errors::RetrievalStateUnavailable{"hybrid"};
    return &*bm25;
}

}  // namespace tessarin
