// The Python `Index`'s helpers for a corpus split over several indexes
// (tessarin.distributed), registered after the class's own items and named with a
// leading underscore: each part's keyword statistics, its searches scored with the
// whole corpus's statistics, and the fusion of lists merged from every part.
#include <optional>     // std::optional
#include <string>       // std::string
#include <type_traits>  // std::is_same_v
#include <vector>       // std::vector

#include "core/index/fusion.h"
#include "python/index.h"

namespace tessarin::python {
namespace {

// Builds the dict shape that keyword_statistics_from_py reads back: "chunk_count", "total_length",
// and "document_frequencies" mapping each term to its count. A caller can therefore sum the dicts
// from several parts key by key and pass the sum to a search.
nb::dict keyword_statistics_to_py(const Bm25QueryStatistics& statistics) {
    nb::dict frequencies;
    for (const auto& [term, count] : statistics.document_frequencies) {
        frequencies[nb::str(term.data(), term.size())] = nb::int_(count);
    }
    nb::dict entry;
    entry["chunk_count"] = nb::int_(statistics.chunk_count);
    entry["total_length"] = nb::int_(statistics.total_length);
    entry["document_frequencies"] = std::move(frequencies);
    return entry;
}

// A dict as `_keyword_statistics` returns it (or the sum of several).
Bm25QueryStatistics keyword_statistics_from_py(nb::handle value) {
    // PyDict_Check also accepts dict subclasses. A missing key raises KeyError through
    // required_item, and a count that to_count rejects raises with "statistics" as the argument
    // name.
    if (!PyDict_Check(value.ptr())) raise(PyExc_TypeError, "argument 'statistics': expected dict");
    Bm25QueryStatistics statistics;
    statistics.chunk_count = to_count(required_item(value, "chunk_count"), "statistics");
    statistics.total_length = to_count(required_item(value, "total_length"), "statistics");
    nb::object frequencies = required_item(value, "document_frequencies");
    if (!PyDict_Check(frequencies.ptr())) {
        raise(PyExc_TypeError, "argument 'statistics': 'document_frequencies' must be a dict");
    }
    // insert_or_assign keeps the last count converted for a term rather than adding counts
    // together. Any summing across parts must be done before the dict reaches this function.
    for (auto [term, count] : nb::borrow<nb::dict>(frequencies)) {
        statistics.document_frequencies.insert_or_assign(std::string(text_value(term)),
                                                         to_count(count, "statistics"));
    }
    return statistics;
}

// A list of hit dicts with at least "chunk_id", "document_id", "score" (and, for
// keyword hits, "matched_terms"), in its order.
template <typename Hit>
std::vector<Hit> hits_from_py(nb::handle value, const char* name) {
    // The list is read in its own order, and keys beyond the ones named above are ignored. For a
    // SearchHit, "matched_terms" is not required even when it is present.
    if (!PyList_Check(value.ptr())) raise(PyExc_TypeError, std::string("argument '") + name + "': expected list");
    std::vector<Hit> hits;
    for (nb::handle item : nb::borrow<nb::list>(value)) {
        if (!PyDict_Check(item.ptr())) {
            raise(PyExc_TypeError, std::string("argument '") + name + "': each hit must be a dictionary");
        }
        Hit hit;
        hit.chunk_id = to_count(required_item(item, "chunk_id"), name);
        hit.document_id = std::string(text_value(required_item(item, "document_id")));
        hit.score = to_f32(required_item(item, "score"), name);
        // Only a KeywordHit carries matched terms. A SearchHit instead gets its vector_score
        // copied from "score", so the value passed in as "score" is the one fusion sees as the
        // vector score.
        if constexpr (std::is_same_v<Hit, KeywordHit>) {
            nb::object terms = required_item(item, "matched_terms");
            if (!PyList_Check(terms.ptr())) raise(PyExc_TypeError, "'matched_terms' must be a list");
            for (nb::handle term : nb::borrow<nb::list>(terms)) hit.matched_terms.emplace_back(text_value(term));
        } else {
            hit.vector_score = hit.score;
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

// SharedBorrow on self.flag is held for the whole call, including the part where the GIL is
// released. The core computes the statistics without the GIL, and the Python dict is built only
// afterwards, once the GIL is held again.
nb::dict index_keyword_statistics(PyIndex& self, nb::handle text_arg) {
    SharedBorrow borrow(self.flag);
    const std::string_view text = to_text(text_arg, "text");
    const Bm25QueryStatistics statistics = without_gil([&] { return self.index.keyword_statistics(text); });
    return keyword_statistics_to_py(statistics);
}

nb::list index_keyword_search_with_statistics(PyIndex& self, nb::handle text_arg, nb::handle statistics_arg,
                                              nb::handle limit_arg, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    // In the order `keyword_search` converts, so that both fail alike.
    const std::string_view text = to_text(text_arg, "text");
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    // The statistics come last so that a bad text, limit or filter raises the same error here as
    // in keyword_search. Only then is the statistics dict checked.
    const Bm25QueryStatistics statistics = keyword_statistics_from_py(statistics_arg);
    auto hits = unwrap(without_gil([&] {
        // The limit is checked as a 64-bit count and then cast to size_t for the core.
        return self.index.keyword_search_candidates_with_statistics(text, static_cast<std::size_t>(limit), filter,
                                                                    statistics);
    }));
    return keyword_hits_to_py(self.index, hits);
}

nb::dict index_hybrid_candidates(PyIndex& self, nb::handle text_arg, nb::handle embedding_arg,
                                 nb::handle statistics_arg, nb::handle limit_arg, nb::handle where_arg,
                                 nb::handle vector_candidates_arg, nb::handle keyword_candidates_arg,
                                 nb::handle alpha_arg) {
    SharedBorrow borrow(self.flag);
    const HybridArguments arguments = to_hybrid_query(text_arg, embedding_arg, limit_arg, where_arg,
                                                      vector_candidates_arg, keyword_candidates_arg, alpha_arg);
    std::optional<Bm25QueryStatistics> statistics;
    // None is the only value that skips the statistics and passes a null pointer. Any other value
    // must be a complete statistics dict, so an empty dict raises KeyError.
    if (!statistics_arg.is_none()) statistics = keyword_statistics_from_py(statistics_arg);
    auto lists = unwrap(without_gil([&] {
        // statistics lives in this frame, so the pointer stays valid through the call made without
        // the GIL.
        return self.index.hybrid_candidate_lists(arguments.query, statistics ? &*statistics : nullptr);
    }));
    // Both lists are returned unfused, under "vector" and "keyword", for a caller to merge with
    // the lists from other parts before calling _fuse_hybrid.
    nb::dict entry;
    entry["vector"] = search_hits_to_py(self.index, lists.vector_hits);
    entry["keyword"] = keyword_hits_to_py(self.index, lists.keyword_hits);
    return entry;
}

// The core's fusion of two ranked lists, as `hybrid_search` fuses its own: the
// first `limit` fused candidates as hybrid-hit dicts without "text" and "metadata".
nb::list index_fuse_hybrid(nb::handle vector_hits_arg, nb::handle keyword_hits_arg, nb::handle limit_arg,
                           nb::handle alpha_arg) {
    // This uses no index and takes no borrow. The arguments are converted in order (vector hits,
    // keyword hits, limit, alpha), so the first bad one is the one reported.
    std::vector<SearchHit> vector_hits = hits_from_py<SearchHit>(vector_hits_arg, "vector_hits");
    std::vector<KeywordHit> keyword_hits = hits_from_py<KeywordHit>(keyword_hits_arg, "keyword_hits");
    const std::size_t limit = static_cast<std::size_t>(to_count(limit_arg, "limit"));
    const float alpha = to_f32(alpha_arg, "alpha");
    // alpha is checked by setting it on a default HybridQuery, and the resulting fusion settings
    // are checked again before any fusing is done. An invalid alpha raises without any list being
    // fused.
    const HybridQuery query = unwrap(HybridQuery{}.try_with_alpha(alpha));
    const CheckedFusion fusion = unwrap(CheckedFusion::check(query.fusion));
    std::vector<HybridCandidate> candidates = without_gil(
        [&] { return fuse_hybrid_lists(std::move(vector_hits), std::move(keyword_hits), fusion); });
    nb::list result;
    // The limit is applied after fusion: every candidate is fused and only the first limit are
    // converted. For example, 3 vector hits and 2 keyword hits that share no chunk, with limit 2,
    // yield at most 2 dicts.
    for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) {
        const HybridCandidate& candidate = candidates[i];
        // The trace uses the default query's fusion settings with the checked alpha, the same
        // settings the fusion ran with.
        const HybridTrace trace{candidate.vector_rank, candidate.keyword_rank, candidate.normalized_vector_score,
                                candidate.normalized_keyword_score, candidate.matched_terms, query.fusion};
        nb::dict entry;
        entry["chunk_id"] = nb::int_(candidate.chunk_id);
        entry["document_id"] = nb::str(candidate.document_id.data(), candidate.document_id.size());
        entry["score"] = nb::float_(static_cast<double>(candidate.fused_score));
        entry["vector_score"] = optional_float(candidate.vector_score);
        entry["keyword_score"] = optional_float(candidate.keyword_score);
        entry["matched_terms"] = string_list(candidate.matched_terms);
        entry["trace"] = hybrid_trace_to_py(trace, alpha);
        result.append(std::move(entry));
    }
    return result;
}

}  // namespace tessarin::python
