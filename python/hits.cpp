// Search results, stored documents, records and reports as Python objects, shared
// by every class that searches, lists or saves, and the arguments of a hybrid
// search and of a listing.
#include <charconv>  // std::to_chars
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include "core/index/exact_index.h"
#include "core/format/layout.h"  // IndexFileSizeReport
#include "core/model/record_store.h"
#include "python/binding.h"

namespace tessarin::python {
namespace {

// Builds the four fields every hit dict shares. The id comes from the hit, not from the chunk
// view, and the metadata map is converted afresh on each call.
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
    // Hits are converted in the order given, so the list keeps the search's ranking. An empty
    // vector gives an empty list.
    nb::list result;
    for (const Hit& hit : hits) {
        // The chunk is looked up by the hit's id. A hit naming a chunk the index no longer has
        // stops the whole conversion, so no partial list is returned.
        const std::optional<ChunkView> chunk = index.chunk(hit.chunk_id);
        if (!chunk) {
            raise(exception_class(exception_class_named("TessarinError")),
                  std::string(kind) + " hit referenced a missing chunk");
        }
        nb::dict entry = chunk_fields(*chunk, hit.chunk_id, hit.document_id);
        // Scores are f32 in the hit. Widening them to double for Python's float is exact.
        entry["score"] = nb::float_(static_cast<double>(hit.score));
        // extra runs after score is set, so it may add keys or overwrite any set above. Hybrid
        // hits, for example, add a trace dict here.
        extra(hit, entry);
        result.append(std::move(entry));
    }
    return result;
}

// An absent value becomes None rather than a number, so it stays distinct from every count,
// including 0.
nb::object optional_int(const std::optional<std::size_t>& value) {
    return value ? nb::object(nb::int_(*value)) : nb::none();
}

// The shortest text that reads back as `value`, as Python's repr writes it.
std::string shortest_repr(double value) {
    // std::to_chars with no format writes the shortest text that reads back as the same double.
    // That text fits well within 32 chars, and written.ptr marks its end.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    // Only the chars up to written.ptr are taken, because the array has no terminator.
    return std::string(text, written.ptr);
}

// The keys of the document and chunk dicts, made once: listing many documents
// would otherwise make each key's string again for every dict.
struct DocumentKeys {
    // Each pointer is an interned str whose reference is never released, so every dict made here
    // can use it as a key.
    PyObject* id;
    PyObject* metadata;
    PyObject* chunks;
    PyObject* chunk_id;
    PyObject* document_id;
    PyObject* text;
    PyObject* embedding;
};

const DocumentKeys& document_keys() {
    // The function-local static builds the keys once, on the first call, and C++ runs that
    // initialisation only once even if first calls race. If a key fails, the exception leaves the
    // static unset, and the next call tries again.
    static const DocumentKeys keys = [] {
        auto key = [](const char* text) {
            PyObject* made = PyUnicode_InternFromString(text);
            if (made == nullptr) throw nb::python_error();
            return made;  // kept for the process's life, like the classes
        };
        return DocumentKeys{key("id"),   key("metadata"), key("chunks"),   key("chunk_id"),
                            key("document_id"), key("text"), key("embedding")};
    }();
    return keys;
}

// Sets the item through PyDict_SetItem with the raw interned key, so no key string is made. The
// dict takes its own references to the key and value, and a failure is rethrown as the Python
// error it set.
void set_item(nb::dict& entry, PyObject* key, nb::handle value) {
    if (PyDict_SetItem(entry.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

// The stored row as a list of floats (each f32 widened exactly).
nb::object embedding_to_py(const ExactVectorIndex& index, std::uint64_t chunk_id, std::vector<float>& row) {
    // row is a buffer owned by the caller and reused across chunks. Resizing it to the index's
    // dimension first gives stored_embedding the length it fills.
    row.resize(index.dimension());
    // A false return means the chunk has no stored row. It is reported as an error rather than
    // returned as an empty list.
    if (!index.stored_embedding(chunk_id, row)) {
        raise(exception_class(exception_class_named("TessarinError")),
              "chunk " + std::to_string(chunk_id) + " has no stored embedding");
    }
    nb::list values;
    // One Python float per dimension, in stored order, so a 384-dimension index gives a list of
    // 384 floats.
    for (float value : row) values.append(nb::float_(static_cast<double>(value)));
    return values;
}

// Converts recursively: list items and map values go back through this same function, so the
// Python nesting follows the record's.
nb::object record_value_to_py(const RecordValue& value) {
    switch (value.kind()) {
        case RecordValueKind::Null: return nb::none();
        case RecordValueKind::Bool: return nb::bool_(value.as_bool());
        case RecordValueKind::I64: return nb::int_(value.as_i64());
        case RecordValueKind::F64: return nb::float_(value.as_f64());
        case RecordValueKind::String: return nb::str(value.as_string().data(), value.as_string().size());
        case RecordValueKind::List: {
            nb::list items;
            for (const RecordValue& item : value.as_list()) items.append(record_value_to_py(item));
            return items;
        }
        case RecordValueKind::Map: {
            nb::dict entries;
            // Map keys become Python str from their text, and entries are inserted in the order
            // as_map yields them.
            for (const auto& [key, item] : value.as_map()) {
                entries[nb::str(key.str().data(), key.str().size())] = record_value_to_py(item);
            }
            return entries;
        }
    }
    // Reached only for a kind outside the cases above, and gives None.
    return nb::none();
}

// Takes only the record's fields, not its id, type or content. It also stands in as a document's
// metadata when the document has no metadata map.
nb::dict record_fields_to_py(const Record& record) {
    nb::dict fields;
    for (const auto& [name, value] : record.fields) {
        fields[nb::str(name.str().data(), name.str().size())] = record_value_to_py(value);
    }
    return fields;
}

// The dicts of listed or stored chunks. Chunks without metadata of their own share
// their document's map: copying the dict made for it last is cheaper than
// converting the values again.
class ChunkDicts {
public:
    // keys_ binds the static keys once, so make does not call document_keys for every chunk.
    ChunkDicts(const ExactVectorIndex& index, bool include_embeddings)
        : index_(index), include_embeddings_(include_embeddings), keys_(document_keys()) {}

    /// A map already converted into `dict`, which the chunks holding it copy.
    void remember(const MetadataMap* map, nb::dict dict) {
        // Only one map is cached: a later remember, or a conversion in make, replaces it. Chunks
        // that alternate between two maps are therefore converted every time.
        converted_ = map;
        last_ = std::move(dict);
    }

    /// Listings name each chunk's document; a document's own chunks leave it out.
    nb::dict make(const ChunkView& chunk, bool with_document_id) {
        nb::dict entry;
        set_item(entry, keys_.chunk_id, nb::int_(chunk.chunk_id));
        if (with_document_id) {
            set_item(entry, keys_.document_id, nb::str(chunk.document_id.data(), chunk.document_id.size()));
        }
        set_item(entry, keys_.text, nb::str(chunk.text.data(), chunk.text.size()));
        // Matching is by address, not by content: two equal maps at different addresses are
        // converted separately. PyDict_Copy is shallow, so each chunk gets its own top-level dict,
        // but nested values are the same objects.
        if (&chunk.metadata == converted_) {
            PyObject* copy = PyDict_Copy(last_.ptr());
            if (copy == nullptr) throw nb::python_error();
            set_item(entry, keys_.metadata, nb::steal(copy));
        } else {
            // The newly converted dict goes into this entry itself and is kept as last_. Later
            // chunks that point at the same map receive copies of it.
            remember(&chunk.metadata, metadata_to_py(chunk.metadata));
            set_item(entry, keys_.metadata, last_);
        }
        // row_ is one buffer reused for every chunk, so embeddings are not each given a fresh
        // allocation.
        if (include_embeddings_) set_item(entry, keys_.embedding, embedding_to_py(index_, chunk.chunk_id, row_));
        return entry;
    }

private:
    // A reference only: the ChunkDicts must not outlive the index it reads embeddings from.
    const ExactVectorIndex& index_;
    bool include_embeddings_;
    const DocumentKeys& keys_;
    std::vector<float> row_;
    // The address of the map that last_ was made from. It is null at the start, so the first chunk
    // always converts.
    const MetadataMap* converted_ = nullptr;
    nb::dict last_;
};

}  // namespace

// Only a list or tuple is accepted, so a bare str such as "doc-1" raises TypeError instead of
// being split into characters.
std::vector<std::string> to_id_list(nb::handle value, const char* name) {
    const bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    if (!sequence) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected a list of str, got " +
                                   Py_TYPE(value.ptr())->tp_name);
    }
    // The PySequence_Fast macros read list and tuple storage directly, which is valid here because
    // of the check above.
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(value.ptr());
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(value.ptr(), i);
        // Each item must be a str, and the message names the first that is not: ["a", 3] fails at
        // item 1 as int. Duplicates and empty lists pass through as given.
        if (!PyUnicode_Check(item)) {
            raise(PyExc_TypeError, std::string("argument '") + name + "': item " + std::to_string(i) +
                                       " is " + Py_TYPE(item)->tp_name + ", not str");
        }
        ids.emplace_back(text_value(item));
    }
    return ids;
}

ChunkListing to_chunk_listing(nb::handle where, nb::handle limit, nb::handle offset, nb::handle include_embeddings) {
    ChunkListing listing;
    listing.filter = parse_optional_filter(where);
    // None means no limit and becomes the largest size_t, so the listing never stops on a count.
    // limit=0 stays 0.
    listing.limit = limit.is_none() ? static_cast<std::size_t>(-1)
                                    : static_cast<std::size_t>(to_count(limit, "limit"));
    // offset is the number of chunks skipped before the first one returned.
    listing.skip = static_cast<std::size_t>(to_count(offset, "offset"));
    listing.include_embeddings = to_bool(include_embeddings, "include_embeddings");
    return listing;
}

nb::list chunk_views_to_py(const ExactVectorIndex& index, const std::vector<ChunkView>& chunks,
                           bool include_embeddings) {
    ChunkDicts dicts(index, include_embeddings);
    nb::list result;
    // Each chunk dict carries its document_id, because a flat listing mixes chunks from many
    // documents.
    for (const ChunkView& chunk : chunks) result.append(dicts.make(chunk, true));
    return result;
}

nb::list documents_to_py(const ExactVectorIndex& index, const std::vector<DocumentView>& documents,
                         bool include_embeddings) {
    const DocumentKeys& keys = document_keys();
    ChunkDicts dicts(index, include_embeddings);
    nb::list result;
    for (const DocumentView& document : documents) {
        nb::dict entry;
        set_item(entry, keys.id, nb::str(document.id.data(), document.id.size()));
        nb::dict metadata;
        // A document either has a metadata map or, when that pointer is null, a record whose
        // fields serve as its metadata.
        if (document.metadata != nullptr) {
            metadata = metadata_to_py(*document.metadata);
            // Remembering the document's map lets its chunks that point at the same map copy this
            // dict instead of converting it again. The document keeps its own dict, separate from
            // those copies.
            dicts.remember(document.metadata, metadata);
        } else {
            metadata = record_fields_to_py(*document.record);
        }
        set_item(entry, keys.metadata, metadata);
        nb::list chunks;
        // These chunks leave out document_id, because the enclosing dict's id already names their
        // document.
        for (const ChunkView& chunk : document.chunks) chunks.append(dicts.make(chunk, false));
        set_item(entry, keys.chunks, chunks);
        result.append(std::move(entry));
    }
    return result;
}

nb::dict record_to_py(const Record& record) {
    nb::dict entry;
    entry["id"] = nb::str(record.id.str().data(), record.id.str().size());
    entry["record_type"] = nb::str(record.record_type.str().data(), record.record_type.str().size());
    entry["fields"] = record_fields_to_py(record);
    // content is optional: absent gives None, while an empty string stays "".
    entry["content"] = record.content ? nb::object(nb::str(record.content->data(), record.content->size())) : nb::none();
    return entry;
}

nb::list string_list(const std::vector<std::string>& values) {
    nb::list list;
    for (const std::string& value : values) list.append(nb::str(value.data(), value.size()));
    return list;
}

nb::object optional_float(const std::optional<float>& value) {
    return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

// alpha is passed in, not read from the trace, so the dict reports the weight the query used.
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
    // Keyword hits add the list of terms each hit matched.
    return hits_to_py(index, hits, "keyword", [](const KeywordHit& hit, nb::dict& entry) {
        entry["matched_terms"] = string_list(hit.matched_terms);
    });
}

nb::list search_hits_to_py(const ExactVectorIndex& index, const std::vector<SearchHit>& hits) {
    // The raw vector score is nested under trace, so vector and hybrid hits both expose a trace
    // dict.
    return hits_to_py(index, hits, "search", [](const SearchHit& hit, nb::dict& entry) {
        nb::dict trace;
        trace["vector_score"] = nb::float_(static_cast<double>(hit.vector_score));
        entry["trace"] = std::move(trace);
    });
}

nb::list batch_hits_to_py(const ExactVectorIndex& index, const std::vector<std::vector<SearchHit>>& hits) {
    nb::list result;
    // One inner list per query, in query order. A query with no hits gives an empty inner list.
    for (const std::vector<SearchHit>& query_hits : hits) result.append(search_hits_to_py(index, query_hits));
    return result;
}

nb::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits, float alpha) {
    return hits_to_py(index, hits, "hybrid", [alpha](const HybridHit& hit, nb::dict& entry) {
        // Either score becomes None when the hit carries no score of that kind.
        entry["vector_score"] = optional_float(hit.vector_score);
        entry["keyword_score"] = optional_float(hit.keyword_score);
        entry["matched_terms"] = string_list(hit.trace.matched_terms);
        entry["trace"] = hybrid_trace_to_py(hit.trace, alpha);
    });
}

HybridArguments to_hybrid_query(nb::handle text_arg, nb::handle embedding_arg, nb::handle limit_arg,
                                nb::handle where_arg, nb::handle vector_candidates_arg,
                                nb::handle keyword_candidates_arg, nb::handle alpha_arg) {
    // A candidate count left as None becomes 50, and the two counts are read independently.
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
    // The filter is attached only when where was given. with_filter and try_with_alpha take the
    // query by move, so query is reassigned rather than reused.
    if (filter) query = std::move(query).with_filter(std::move(filter));
    // unwrap turns a failure of try_with_alpha into a Python exception. alpha is also returned so
    // the hit traces can report it.
    return HybridArguments{unwrap(std::move(query).try_with_alpha(alpha)), alpha};
}

// The default shown for alpha is built from default_alpha, so the text follows that constant
// rather than a literal.
const char* hybrid_search_signature() {
    // Static: the text outlives every use nanobind may make of it.
    static const std::string signature =
        "def hybrid_search(text, embedding, *, limit=10, where=None, vector_candidates=None, "
        "keyword_candidates=None, alpha=" + shortest_repr(default_alpha) + ")";
    return signature.c_str();
}

// Each of the six part sizes becomes its own int key, and total_bytes is their sum computed here.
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
