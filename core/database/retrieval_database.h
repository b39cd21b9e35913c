// A retrieval database: an exact vector index whose corpus holds canonical
// records, each projected into searchable chunks. It answers semantic and hybrid
// searches, looks records and chunks up by id, and is saved and loaded in the
// index directory format (always with the keyword file). Only the builder of
// core/database/database_builder.h changes it; once handed out it is only read.
#pragma once

#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint64_t
#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::string
#include <string_view>  // std::string_view
#include <utility>   // std::move
#include <vector>    // std::vector

#include "core/base/error.h"
#include "core/index/exact_index.h"
#include "core/format/layout.h"
#include "core/model/types.h"

namespace tessarin {

/// @brief One exact vector index, nothing else.
class RetrievalDatabase {
public:
    explicit RetrievalDatabase(ExactVectorIndex index) : index_(std::move(index)) {}

    /// Any saved index directory, loaded and checked completely.
    static Result<RetrievalDatabase> load_from_dir(const std::string& directory);

    /// The best live chunks by vector similarity, filtered when the query says so.
    Result<std::vector<SearchHit>> semantic_search(const SearchQuery& query) const;
    /// One hit list per query of a batch, each what `semantic_search` gives it alone
    /// (see `ExactVectorIndex::search_batch`).
    Result<std::vector<std::vector<SearchHit>>> semantic_search_batch(std::span<const float> embeddings,
                                                                      std::size_t query_count,
                                                                      std::size_t query_length, std::size_t limit,
                                                                      const std::optional<Filter>& filter) const {
        return index_.search_batch(embeddings, query_count, query_length, limit, filter);
    }
    /// Vector and keyword candidates fused into one ranking.
    Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;
    /// The canonical record with this id, as stored.
    std::optional<Record> record(std::string_view id) const { return index_.record(id); }
    /// The chunk with this id, live or tombstoned; valid while the database is unchanged.
    std::optional<ChunkView> chunk(std::uint64_t chunk_id) const noexcept { return index_.chunk(chunk_id); }
    /// Saves into `directory` with the keyword file; returns the published sizes.
    Result<IndexFileSizeReport> save_to_dir(const std::string& directory) const;

    std::size_t dimension() const noexcept { return index_.dimension(); }
    const ExactVectorIndex& index() const noexcept { return index_; }
    /// In a process forked while searches were in flight: see `ExactVectorIndex::recover_after_fork`.
    void recover_after_fork() noexcept { index_.recover_after_fork(); }

private:
    friend class RetrievalDatabaseBuilder;
    ExactVectorIndex index_;
};

}  // namespace tessarin
