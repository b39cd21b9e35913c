/*
 * Wraps a single ExactVectorIndex. Loading builds the index from a directory, searches go straight
 * to it, and saving writes it back with fixed options.
 */
#include "core/database/retrieval_database.h"

#include "core/snapshot/load.h"
#include "core/snapshot/save.h"

namespace tessarin {

Result<RetrievalDatabase> RetrievalDatabase::load_from_dir(const std::string& directory) {
    auto loaded = load_index(directory);
    // A failed load returns its error unchanged, so a database only ever exists around an index
    // that loaded.
    if (!loaded) return std::move(loaded).error();
    return RetrievalDatabase(std::move(loaded).value());
}

Result<std::vector<SearchHit>> RetrievalDatabase::semantic_search(const SearchQuery& query) const {
    return index_.search_vector_candidates(query.embedding, query.limit, query.filter);
}

Result<std::vector<HybridHit>> RetrievalDatabase::hybrid_search(const HybridQuery& query) const {
    return index_.hybrid_search(query);
}

Result<IndexFileSizeReport> RetrievalDatabase::save_to_dir(const std::string& directory) const {
    return save_to_dir_with_options(index_, directory, SaveOptions{true});
}

}  // namespace tessarin
