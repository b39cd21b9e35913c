// Search results and reports as Python objects, shared by every class that
// searches or saves, and the arguments of a hybrid search.
#include <charconv>  // std::to_chars
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include "core/index/exact_index.h"
#include "core/format/layout.h"  // IndexFileSizeReport
#include "python/binding.h"

namespace tessarin::python {
namespace {

nb::dict chunk_fields(const ChunkView& chunk, std::uint64_t chunk_id, const std::string& document_id) {
    nb::dict entry;
    entry["chunk_id"] = nb::int_(chunk_id);
    entry["document_id"] = nb::str(document_id.data(), document_id.size());
    entry["text"] = nb::str(chunk.text.data(), chunk.text.size());
    entry["metadata"] = metadata_to_py(chunk.metadata);
    return entry;
}

// The dicts of a search's hits: each chunk's fields and its score, then what
// `extra(hit, entry)` adds. A hit whose chunk is gone raises "{kind} hit referenced
// a missing chunk".
template <typename Hit, typename Extra>
nb::list hits_to_py(const ExactVectorIndex& index, const std::vector<Hit>& hits, const char* kind, Extra&& extra) {
    nb::list result;
    for (const Hit& hit : hits) {
        const std::optional<ChunkView> chunk = index.chunk(hit.chunk_id);
        if (!chunk) {
            raise(exception_class(exception_class_named("TessarinError")),
                  std::string(kind) + " hit referenced a missing chunk");
        }
        nb::dict entry = chunk_fields(*chunk, hit.chunk_id, hit.document_id);
        entry["score"] = nb::float_(static_cast<double>(hit.score));
        extra(hit, entry);
        result.append(std::move(entry));
    }
    return result;
}

nb::object optional_int(const std::optional<std::size_t>& value) {
    return value ? nb::object(nb::int_(*value)) : nb::none();
}

// The shortest text that reads back as `value`, as Python's repr writes it.
std::string shortest_repr(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, written.ptr);
}

}  // namespace

nb::list string_list(const std::vector<std::string>& values) {
    nb::list list;
    for (const std::string& value : values) list.append(nb::str(value.data(), value.size()));
    return list;
}

nb::object optional_float(const std::optional<float>& value) {
    return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

nb::dict hybrid_trace_to_py(const HybridTrace& trace, float alpha) {
    nb::dict entry;
    entry["alpha"] = nb::float_(static_cast<double>(alpha));
    entry["vector_rank"] = optional_int(trace.vector_rank);
    entry["keyword_rank"] = optional_int(trace.keyword_rank);
    entry["normalized_vector_score"] = optional_float(trace.normalized_vector_score);
    entry["normalized_keyword_score"] = optional_float(trace.normalized_keyword_score);
    entry["matched_terms"] = string_list(trace.matched_terms);
    return entry;
}

nb::list keyword_hits_to_py(const ExactVectorIndex& index, const std::vector<KeywordHit>& hits) {
    return hits_to_py(index, hits, "keyword", [](const KeywordHit& hit, nb::dict& entry) {
        entry["matched_terms"] = string_list(hit.matched_terms);
    });
}

nb::list search_hits_to_py(const ExactVectorIndex& index, const std::vector<SearchHit>& hits) {
    return hits_to_py(index, hits, "search", [](const SearchHit& hit, nb::dict& entry) {
        nb::dict trace;
        trace["vector_score"] = nb::float_(static_cast<double>(hit.vector_score));
        entry["trace"] = std::move(trace);
    });
}

nb::list batch_hits_to_py(const ExactVectorIndex& index, const std::vector<std::vector<SearchHit>>& hits) {
    nb::list result;
    for (const std::vector<SearchHit>& query_hits : hits) result.append(search_hits_to_py(index, query_hits));
    return result;
}

nb::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits, float alpha) {
    return hits_to_py(index, hits, "hybrid", [alpha](const HybridHit& hit, nb::dict& entry) {
        entry["vector_score"] = optional_float(hit.vector_score);
        entry["keyword_score"] = optional_float(hit.keyword_score);
        entry["matched_terms"] = string_list(hit.trace.matched_terms);
        entry["trace"] = hybrid_trace_to_py(hit.trace, alpha);
    });
}

HybridArguments to_hybrid_query(nb::handle text_arg, nb::handle embedding_arg, nb::handle limit_arg,
                                nb::handle where_arg, nb::handle vector_candidates_arg,
                                nb::handle keyword_candidates_arg, nb::handle alpha_arg) {
    constexpr std::uint64_t default_candidates = 50;
    HybridQuery query;
    query.text = std::string(to_text(text_arg, "text"));
    query.embedding = to_embedding(embedding_arg, "embedding");
    query.limit = static_cast<std::size_t>(to_count(limit_arg, "limit"));
    query.vector_candidates = static_cast<std::size_t>(
        vector_candidates_arg.is_none() ? default_candidates : to_count(vector_candidates_arg, "vector_candidates"));
    query.keyword_candidates = static_cast<std::size_t>(
        keyword_candidates_arg.is_none() ? default_candidates : to_count(keyword_candidates_arg, "keyword_candidates"));
    const float alpha = to_f32(alpha_arg, "alpha");
    std::optional<Filter> filter = parse_optional_filter(where_arg);
    if (filter) query = std::move(query).with_filter(std::move(filter));
    return HybridArguments{unwrap(std::move(query).try_with_alpha(alpha)), alpha};
}

const char* hybrid_search_signature() {
    // Static: the text outlives every use nanobind may make of it.
    static const std::string signature =
        "def hybrid_search(text, embedding, *, limit=10, where=None, vector_candidates=None, "
        "keyword_candidates=None, alpha=" + shortest_repr(default_alpha) + ")";
    return signature.c_str();
}

nb::dict file_size_report_to_py(const IndexFileSizeReport& report) {
    nb::dict entry;
    entry["manifest_bytes"] = nb::int_(report.manifest_bytes);
    entry["vectors_bytes"] = nb::int_(report.vectors_bytes);
    entry["chunks_bytes"] = nb::int_(report.chunks_bytes);
    entry["records_bytes"] = nb::int_(report.records_bytes);
    entry["bm25_bytes"] = nb::int_(report.bm25_bytes);
    entry["tombstones_bytes"] = nb::int_(report.tombstones_bytes);
    // Wrapping, as the sum of six u64 sizes is defined to.
    const std::uint64_t total = report.manifest_bytes + report.vectors_bytes + report.chunks_bytes +
                                report.records_bytes + report.bm25_bytes + report.tombstones_bytes;
    entry["total_bytes"] = nb::int_(total);
    return entry;
}

}  // namespace tessarin::python
