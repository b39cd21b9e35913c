// Every vector search (plain, filtered, the vector half of hybrid search, and
// batches of queries): the raw embeddings checked against the index, encoded like
// its rows, and scanned exactly. The rows in scope are split by offset range into
// parts that the process's worker pool scores at the same time; each part keeps
// its own best `limit` per query, and the parts are merged by the one ranking
// order (higher score by the IEEE total order, then the smaller chunk id). That
// order is strict, so the best `limit` of the union is the best `limit` of all
// rows whatever the split: results are identical with one thread or many, and a
// batch gives every query exactly the hits a scan of that query alone gives. A
// filter that fails on a row fails the scan with the error of the first such row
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
#include "core/model/types.h"

namespace tessarin {

/// The best `limit` live chunks for `embedding`, best first, restricted to chunks
/// matching `filter` when one is given. A length other than the dimension fails
/// with `DimensionMismatch` before anything else; limit 0 then gives no hits
/// without encoding the query or looking at the filter.
Result<std::vector<SearchHit>> search_vectors(const CorpusState& corpus, const RetrievalIndex& retrieval,
                                              std::span<const float> embedding, std::size_t limit,
                                              const std::optional<Filter>& filter);

/// One hit list per query, each exactly what `search_vectors` gives that query
/// alone. `embeddings` holds `query_count` rows of `query_length` values, row after
/// row, else `InvalidQueryParameter`; rows of a length other than the dimension
/// fail with `DimensionMismatch` (before anything else, as for one query); limit 0
/// gives empty lists. Rows are read once per group of queries.
Result<std::vector<std::vector<SearchHit>>> search_vector_batch(const CorpusState& corpus,
                                                                const RetrievalIndex& retrieval,
                                                                std::span<const float> embeddings,
                                                                std::size_t query_count, std::size_t query_length,
                                                                std::size_t limit,
                                                                const std::optional<Filter>& filter);

}  // namespace tessarin
