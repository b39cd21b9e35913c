// The Python `Index`: its registration, with every item in its fixed order, and
// the entries that search, count, save, load and compact, and those that read and
// change documents as stored (get, list, count, delete many, update metadata). Adding documents is in
// python/add.cpp, the helpers of the sharded index in python/shards.cpp.
#include <memory>    // std::make_unique
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "python/index.h"

namespace tessarin::python {
namespace {

using namespace nb::literals;

// The exclusive borrow and check_open run before the id is read. Only the core deletion runs with
// the GIL released, and its count is returned.
std::size_t index_delete_document(PyIndex& self, nb::handle document_id) {
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    const std::string id(to_text(document_id, "document_id"));
    return unwrap(without_gil([&] { return delete_document(self, id); }));
}

// Reads take a shared borrow, so searches can run together while changes are excluded. Arguments
// are converted before the GIL is released, since Python's C API needs it, and hits become dicts
// after it is held again.
nb::list index_search(PyIndex& self, nb::handle embedding_arg, nb::handle limit_arg, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    const std::vector<float> embedding = to_embedding(embedding_arg, "embedding");
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    auto hits = unwrap(without_gil([&] {
        return self.index.search_vector_candidates(embedding, static_cast<std::size_t>(limit), filter);
    }));
    return search_hits_to_py(self.index, hits);
}

nb::list index_search_batch(PyIndex& self, nb::handle embeddings_arg, nb::handle limit_arg, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    // dimension is read once and passed to to_query_matrix, which fills queries in place.
    const std::size_t dimension = self.index.dimension();
    QueryMatrix queries;
    to_query_matrix(embeddings_arg, "embeddings", dimension, queries);
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    // The width check runs after limit and where are parsed, so a bad limit is reported before a
    // matrix of the wrong width.
    check_query_dimension(queries, "embeddings", dimension);
    auto hits = unwrap(without_gil([&] {
        // The search receives flat values, count rows each of length floats: 3 queries of 128
        // floats give 384 values.
        return self.index.search_batch(queries.values(), queries.count(), queries.length(),
                                       static_cast<std::size_t>(limit), filter);
    }));
    return batch_hits_to_py(self.index, hits);
}

nb::list index_keyword_search(PyIndex& self, nb::handle text_arg, nb::handle limit_arg, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    // text is a view into the Python str argument. It stays valid for the whole call, including
    // while the GIL is released.
    const std::string_view text = to_text(text_arg, "text");
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    auto hits = unwrap(without_gil([&] {
        return self.index.keyword_search_candidates(text, static_cast<std::size_t>(limit), filter);
    }));
    return keyword_hits_to_py(self.index, hits);
}

nb::list index_hybrid_search(PyIndex& self, nb::handle text_arg, nb::handle embedding_arg, nb::handle limit_arg,
                             nb::handle where_arg, nb::handle vector_candidates_arg,
                             nb::handle keyword_candidates_arg, nb::handle alpha_arg) {
    SharedBorrow borrow(self.flag);
    // All parsing and the alpha check happen inside to_hybrid_query, before the GIL is released.
    const HybridArguments arguments = to_hybrid_query(text_arg, embedding_arg, limit_arg, where_arg,
                                                      vector_candidates_arg, keyword_candidates_arg, alpha_arg);
    auto hits = unwrap(without_gil([&] { return self.index.hybrid_search(arguments.query); }));
    // arguments.alpha is passed on so each hit's trace shows the weight that was used.
    return hybrid_hits_to_py(self.index, hits, arguments.alpha);
}

nb::dict index_save(PyIndex& self, nb::handle path_arg, nb::handle include_bm25_arg) {
    // Exclusive although it only reads: no change may land half-way through a save.
    ExclusiveBorrow borrow(self.flag);
    const std::string path = to_path(path_arg, "path");
    const bool include_bm25 = to_bool(include_bm25_arg, "include_bm25");
    const IndexFileSizeReport report = unwrap(without_gil([&] {
        // include_bm25 decides whether the BM25 part is written. The returned report gives the
        // byte size of each part.
        return save_to_dir_with_options(self.index, path, SaveOptions{include_bm25});
    }));
    return file_size_report_to_py(report);
}

PyIndex* index_load(nb::handle path_arg) {
    // A static method with no index yet, so no borrow is taken.
    const std::string path = to_path(path_arg, "path");
    ExactVectorIndex index = unwrap(without_gil([&] { return load_index(path); }));
    // The unique_ptr frees the loaded index if warn_of_pending_changes raises. release then hands
    // the raw pointer to nanobind, which takes ownership under the policy set at registration.
    auto loaded = std::make_unique<PyIndex>(std::move(index));
    warn_of_pending_changes(path);
    return loaded.release();
}

void index_validate(nb::handle path_arg) {
    const std::string path = to_path(path_arg, "path");
    // The error is carried out as a value instead of raised inside, because raising a Python
    // exception needs the GIL. On success the loaded index is simply dropped.
    std::optional<TessarinError> failure = without_gil([&]() -> std::optional<TessarinError> {
        auto loaded = load_index(path);
        if (!loaded) return std::move(loaded).error();
        return std::nullopt;
    });
    // Returns None when the saved index loads. The files are only read.
    if (failure) raise_core_error(*failure);
}

nb::dict index_compact(PyIndex& self) {
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    // compact runs with the GIL released, and the six counts in its report become the dict's keys.
    const CompactionReport report = unwrap(without_gil([&] { return compact(self); }));
    nb::dict entry;
    entry["chunks_before"] = nb::int_(report.chunks_before);
    entry["chunks_after"] = nb::int_(report.chunks_after);
    entry["chunks_removed"] = nb::int_(report.chunks_removed);
    entry["estimated_bytes_before"] = nb::int_(report.estimated_bytes_before);
    entry["estimated_bytes_after"] = nb::int_(report.estimated_bytes_after);
    entry["estimated_bytes_reclaimed"] = nb::int_(report.estimated_bytes_reclaimed);
    return entry;
}

nb::list index_get(PyIndex& self, nb::handle ids_arg, nb::handle include_arg) {
    SharedBorrow borrow(self.flag);
    // Each id must be a str; the views below borrow from ids, which outlives the lookup.
    const std::vector<std::string> ids = to_id_list(ids_arg, "document_ids");
    const bool include_embeddings = to_bool(include_arg, "include_embeddings");
    const std::vector<std::string_view> views(ids.begin(), ids.end());
    // The lookup returns views with no error to unwrap. They are turned into dicts while the
    // shared borrow still holds, so the index cannot change under them.
    const std::vector<DocumentView> documents = without_gil([&] { return self.index.documents(views); });
    return documents_to_py(self.index, documents, include_embeddings);
}

nb::list index_chunks(PyIndex& self, nb::handle where_arg, nb::handle limit_arg, nb::handle offset_arg,
                      nb::handle include_arg) {
    SharedBorrow borrow(self.flag);
    // skip and limit are passed on to live_chunks: offset=100, limit=50 gives at most 50 chunks
    // after the first 100 are skipped.
    const ChunkListing listing = to_chunk_listing(where_arg, limit_arg, offset_arg, include_arg);
    const std::vector<ChunkView> chunks =
        unwrap(without_gil([&] { return self.index.live_chunks(listing.filter, listing.skip, listing.limit); }));
    return chunk_views_to_py(self.index, chunks, listing.include_embeddings);
}

std::size_t index_count_matching(PyIndex& self, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    // Counts live chunks, not documents, unlike len().
    return unwrap(without_gil([&] { return self.index.count_live_chunks(filter); }));
}

std::size_t index_delete_documents(PyIndex& self, nb::handle ids_arg, nb::handle where_arg) {
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    // Raises TypeError when both are None or both are given: delete_documents() and
    // delete_documents(["a"], where={...}) both fail, while delete_documents(["a"]) passes.
    if (ids_arg.is_none() == where_arg.is_none()) {
        raise(PyExc_TypeError, "delete_documents takes exactly one of document_ids and where");
    }
    if (!ids_arg.is_none()) {
        // Ids are converted before the GIL is released, and the core's count is returned.
        const std::vector<std::string> ids = to_id_list(ids_arg, "document_ids");
        const std::vector<std::string_view> views(ids.begin(), ids.end());
        return unwrap(without_gil([&] { return delete_documents(self, views); }));
    }
    // where is known not to be None here, so the non-optional parse is used.
    const Filter filter = parse_filter(where_arg);
    return unwrap(without_gil([&] { return delete_documents_where(self, filter); }));
}

void index_update_metadata(PyIndex& self, nb::handle id_arg, nb::handle metadata_arg) {
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    // id is a view into the str argument. The metadata is parsed in full before the GIL is
    // released, so a bad map changes nothing.
    const std::string_view id = to_text(id_arg, "document_id");
    const MetadataMap metadata = parse_metadata(metadata_arg);
    const bool found = unwrap(without_gil([&] { return update_document_metadata(self, id, metadata); }));
    // An unknown id raises KeyError, as a missing dict key would.
    if (!found) raise(PyExc_KeyError, "no document '" + std::string(id) + "' in the index");
}

std::size_t index_len(PyIndex& self) {
    SharedBorrow borrow(self.flag);
    // len() counts live documents, not chunks.
    return self.index.live_document_count();
}

bool index_contains(PyIndex& self, nb::handle id_arg) {
    SharedBorrow borrow(self.flag);
    // As a dict answers for a key of another type: it cannot be there.
    if (!PyUnicode_Check(id_arg.ptr())) return false;
    // The text is read only after the type check has confirmed a str.
    return self.index.has_live_document(text_value(id_arg));
}

}  // namespace

// The names the constructor takes. Settings never change, so they are read
// without the borrow flag.
const char* metric_name_of(const PyIndex& self) {
    // Every metric other than Cosine is named "dot_product".
    return self.index.retrieval().metric == VectorMetric::Cosine ? "cosine" : "dot_product";
}

const char* encoding_name_of(const PyIndex& self) {
    switch (self.index.retrieval().encoding) {
        case VectorEncoding::F32: return "f32";
        case VectorEncoding::F16: return "f16";
        case VectorEncoding::BF16: return "bf16";
        case VectorEncoding::I8ScalarQuantized: return "i8";
        case VectorEncoding::BinaryQuantized: return "binary";
    }
    // Reached only for an encoding value outside the cases above.
    return "i8";
}

namespace {

// Both properties return a fresh str made from the names above, with no borrow taken.
nb::str index_metric(PyIndex& self) { return nb::str(metric_name_of(self)); }
nb::str index_encoding(PyIndex& self) { return nb::str(encoding_name_of(self)); }

nb::str index_repr(PyIndex& self) {
    const char* metric = metric_name_of(self);
    const char* encoding = encoding_name_of(self);
    // dimension is read without the borrow, like the other settings.
    std::string text = "<tessarin.Index dimension=" + std::to_string(self.index.dimension()) + " metric='" + metric +
                       "' encoding='" + encoding + "'";
    // A repr must not raise: while a change holds the index its counts are left out.
    if (self.flag.try_acquire_shared()) {
        // The counts are read only while the shared hold is taken, and it is released by hand
        // because no SharedBorrow is used here. A busy index shows "... encoding='i8' (busy)>".
        text += " live_chunks=" + std::to_string(self.index.active_chunk_count()) +
                " documents=" + std::to_string(self.index.live_document_count());
        self.flag.release_shared();
    } else {
        text += " (busy)";
    }
    text += ">";
    return nb::str(text.data(), text.size());
}

// The getter is a template argument, so each count property gets its own plain function that takes
// a shared borrow.
template <std::size_t (ExactVectorIndex::*Count)() const noexcept>
std::size_t index_count(PyIndex& self) {
    SharedBorrow borrow(self.flag);
    return (self.index.*Count)();
}

}  // namespace

// The order of the calls below fixes the order of the class's items, so new items go at the end.
void register_index(nb::module_& module) {
    // The docstring gives the constructor's call form and its defaults.
    auto index_class = nb::class_<PyIndex>(module, "Index", "Index(dimension, metric=\"cosine\", encoding=\"i8\")");
    // Every argument is declared with .none(), so nanobind passes None and any other type through
    // as a handle. The to_* helpers then do the checking and produce the error messages.
    index_class
        .def(
            "__init__",
            [](PyIndex* self, nb::handle dimension_arg, nb::handle metric_arg, nb::handle encoding_arg) {
                // dimension, metric and encoding are checked in that order, and try_with_config
                // checks the whole config before an index exists.
                const std::uint64_t dimension = to_count(dimension_arg, "dimension");
                const VectorMetric metric = parse_metric(to_text(metric_arg, "metric"));
                const VectorEncoding encoding = parse_encoding(to_text(encoding_arg, "encoding"));
                auto index = unwrap(ExactVectorIndex::try_with_config(
                    IndexConfig{static_cast<std::size_t>(dimension), metric, encoding}));
                // Placement new builds the PyIndex in the storage nanobind gives for self. It runs
                // only after every check has passed, so a failed constructor leaves no half-built
                // object.
                new (self) PyIndex(std::move(index));
            },
            "dimension"_a.none(), "metric"_a.none() = "cosine", "encoding"_a.none() = "i8",
            nb::sig("def __init__(self, dimension, metric=\"cosine\", encoding=\"i8\")"))
        .def_static("load", &index_load, "path"_a.none(), nb::rv_policy::take_ownership, nb::sig("def load(path)"))
        .def_static("validate", &index_validate, "path"_a.none(), nb::sig("def validate(path)"),
                    "Verifies a saved index without changing it.")
        .def_prop_ro("dimension", &index_count<&ExactVectorIndex::dimension>, "dimension")
        .def_prop_ro("active_chunk_count", &index_count<&ExactVectorIndex::active_chunk_count>,
                     "active_chunk_count")
        .def_prop_ro("total_chunk_count", &index_count<&ExactVectorIndex::total_chunk_count>, "total_chunk_count")
        .def_prop_ro("tombstoned_chunk_count", &index_count<&ExactVectorIndex::tombstoned_chunk_count>,
                     "tombstoned_chunk_count")
        .def("add", &index_add, "documents"_a.none(), nb::sig("def add(documents)"))
        .def("delete_document", &index_delete_document, "document_id"_a.none(),
             nb::sig("def delete_document(document_id)"))
        .def("compact", &index_compact, nb::sig("def compact()"))
        .def("search", &index_search, "embedding"_a.none(), nb::kw_only(), "limit"_a.none() = 10,
             "where"_a.none() = nb::none(), nb::sig("def search(embedding, *, limit=10, where=None)"))
        .def("keyword_search", &index_keyword_search, "text"_a.none(), nb::kw_only(), "limit"_a.none() = 10,
             "where"_a.none() = nb::none(), nb::sig("def keyword_search(text, *, limit=10, where=None)"))
        .def("hybrid_search", &index_hybrid_search, "text"_a.none(), "embedding"_a.none(), nb::kw_only(),
             "limit"_a.none() = 10, "where"_a.none() = nb::none(), "vector_candidates"_a.none() = nb::none(),
             "keyword_candidates"_a.none() = nb::none(), "alpha"_a.none() = default_alpha,
             nb::sig(hybrid_search_signature()))
        .def("save", &index_save, "path"_a.none(), nb::kw_only(), "include_bm25"_a.none() = true,
             nb::sig("def save(path, *, include_bm25=True)"))
        // Beyond the class's original items, so they keep their order.
        .def("add_arrays", &index_add_arrays, "ids"_a.none(), "texts"_a.none(), "embeddings"_a.none(),
             "metadata"_a.none() = nb::none(), nb::kw_only(), "progress"_a.none() = false,
             nb::sig("def add_arrays(ids, texts, embeddings, metadata=None, *, progress=False)"))
        .def("search_batch", &index_search_batch, "embeddings"_a.none(), nb::kw_only(), "limit"_a.none() = 10,
             "where"_a.none() = nb::none(), nb::sig("def search_batch(embeddings, *, limit=10, where=None)"))
        .def("_keyword_statistics", &index_keyword_statistics, "text"_a.none(),
             nb::sig("def _keyword_statistics(text)"))
        .def("_keyword_search_with_statistics", &index_keyword_search_with_statistics, "text"_a.none(),
             "statistics"_a.none(), nb::kw_only(), "limit"_a.none() = 10, "where"_a.none() = nb::none(),
             nb::sig("def _keyword_search_with_statistics(text, statistics, *, limit=10, where=None)"))
        .def("_hybrid_candidates", &index_hybrid_candidates, "text"_a.none(), "embedding"_a.none(),
             "statistics"_a.none(), nb::kw_only(), "limit"_a.none() = 10, "where"_a.none() = nb::none(),
             "vector_candidates"_a.none() = nb::none(), "keyword_candidates"_a.none() = nb::none(),
             "alpha"_a.none() = default_alpha,
             nb::sig("def _hybrid_candidates(text, embedding, statistics, *, limit=10, where=None, "
                     "vector_candidates=None, keyword_candidates=None, alpha=0.6)"))
        .def_static("_fuse_hybrid", &index_fuse_hybrid, "vector_hits"_a.none(), "keyword_hits"_a.none(),
                    nb::kw_only(), "limit"_a.none() = 10, "alpha"_a.none() = default_alpha,
                    nb::sig("def _fuse_hybrid(vector_hits, keyword_hits, *, limit=10, alpha=0.6)"))
        .def("_check_documents", &index_check_documents, "documents"_a.none(),
             nb::sig("def _check_documents(documents)"))
        .def("_check_arrays", &index_check_arrays, "ids"_a.none(), "texts"_a.none(), "embeddings"_a.none(),
             "metadata"_a.none() = nb::none(), nb::kw_only(), "progress"_a.none() = false,
             nb::sig("def _check_arrays(ids, texts, embeddings, metadata=None, *, progress=False)"))
        .def("get", &index_get, "document_ids"_a.none(), nb::kw_only(), "include_embeddings"_a.none() = false,
             nb::sig("def get(document_ids, *, include_embeddings=False)"))
        .def("chunks", &index_chunks, "where"_a.none() = nb::none(), nb::kw_only(), "limit"_a.none() = nb::none(),
             "offset"_a.none() = 0, "include_embeddings"_a.none() = false,
             nb::sig("def chunks(where=None, *, limit=None, offset=0, include_embeddings=False)"))
        .def("count", &index_count_matching, "where"_a.none() = nb::none(), nb::sig("def count(where=None)"))
        .def("delete_documents", &index_delete_documents, "document_ids"_a.none() = nb::none(), nb::kw_only(),
             "where"_a.none() = nb::none(), nb::sig("def delete_documents(document_ids=None, *, where=None)"))
        .def("update_metadata", &index_update_metadata, "document_id"_a.none(), "metadata"_a.none(),
             nb::sig("def update_metadata(document_id, metadata)"))
        .def("__len__", &index_len)
        .def("__contains__", &index_contains, "document_id"_a.none())
        .def("__repr__", &index_repr)
        .def_prop_ro("metric", &index_metric, "metric")
        .def_prop_ro("encoding", &index_encoding, "encoding");
    register_live(index_class);
}

}  // namespace tessarin::python
