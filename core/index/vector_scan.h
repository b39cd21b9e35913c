// The exact vector scan behind every vector search (plain, filtered, the vector
// half of hybrid search, and batches of queries). The rows in scope are split by
// offset range into parts that the process's worker pool scores at the same time;
// each part keeps its own best `limit` per query, and the parts are merged by the
// one ranking order (higher score by the IEEE total order, then the smaller chunk
// id). That order is strict, so the best `limit` of the union is the best `limit`
// of all rows whatever the split: results are identical with one thread or many,
// and a batch gives every query exactly the hits a scan of that query alone gives.
// A filter that fails on a row fails the scan with the error of the first such row
// in offset order, as a scan on one thread would.
#pragma once

#include <cstddef>   // std::size_t
#include <optional>  // std::optional
#include <span>      // std::span
#include <vector>    // std::vector

#include "core/index/corpus_state.h"
#include "core/base/error.h"
#include "core/model/filter.h"
#include "core/index/retrieval_index.h"
#include "core/vector/encoded_vector_store.h"
#include "core/model/types.h"

namespace tessarin {

/// The best `limit` live chunks for one encoded query (limit > 0), best first,
/// restricted to chunks matching `filter` when one is given.
Result<std::vector<SearchHit>> scan_vector_candidates(const CorpusState& corpus, const RetrievalIndex& retrieval,
                                                      const EncodedQuery& query, std::size_t limit,
                                                      const std::optional<Filter>& filter);

/// The same for every query of a batch (each of the index dimension): one hit list
/// per query, in query order. Rows are read once per group of queries.
Result<std::vector<std::vector<SearchHit>>> scan_vector_batch(const CorpusState& corpus,
                                                              const RetrievalIndex& retrieval,
                                                              std::span<const EncodedQuery> queries,
                                                              std::size_t limit, const std::optional<Filter>& filter);

}  // namespace tessarin
