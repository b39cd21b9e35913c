// The retrieval database classes: `_RetrievalDatabaseBuilder`, which reads record
// batch JSON (and plain documents) into a `RetrievalDatabaseBuilder`, and
// `_RetrievalDatabase`, which searches, saves, loads and validates, and gives its
// records by id and its chunks by filter. A builder is consumed by its first
// `build`; a database can be closed. A malformed batch text applies nothing: the
// whole text is read before the first record reaches the builder, with the
// interpreter lock held.
#include <cstdint>   // std::uint64_t
#include <optional>  // std::optional
#include <string>    // std::string
#include <utility>   // std::move
#include <vector>    // std::vector

#include "core/database/database_builder.h"
#include "core/model/record_store.h"
#include "core/database/retrieval_database.h"
#include "python/binding.h"
#include "python/record_batches.h"

namespace tessarin::python {
namespace {

using namespace nb::literals;

// Raised as RuntimeError by every builder method that runs after `build` has taken the builder.
constexpr const char* consumed_message = "retrieval builder has already been consumed";
// Raised as RuntimeError by `open_database` once `close` has dropped the database.
constexpr const char* closed_message = "retrieval database has been closed";

/// @brief `_RetrievalDatabaseBuilder`: the builder until `build` takes it.
struct PyRetrievalDatabaseBuilder {
    // In a union so that the destructor can choose not to run it: see `PyIndex`.
    union {
        // A union member is never destroyed automatically, so only the destructor below decides
        // whether the optional is destroyed.
        std::optional<RetrievalDatabaseBuilder> builder;
    };
    BorrowFlag flag;

    // Built in place by `builder_init` inside the storage the binding gives `__init__`.
    explicit PyRetrievalDatabaseBuilder(RetrievalDatabaseBuilder value) : builder(std::move(value)) {}
    ~PyRetrievalDatabaseBuilder() {
        // When the borrow flag reports that a fork caught this object mid-change, the builder is
        // leaked rather than destroyed.
        if (!flag.changed_at_fork()) builder.~optional();
    }
    PyRetrievalDatabaseBuilder(const PyRetrievalDatabaseBuilder&) = delete;
    PyRetrievalDatabaseBuilder& operator=(const PyRetrievalDatabaseBuilder&) = delete;
};

/// @brief `_RetrievalDatabase`: the database until `close` drops it.
struct PyRetrievalDatabase {
    // In a union so that the destructor can choose not to run it: an object a
    // thread the fork left behind was changing (closing) is leaked, not destroyed.
    union {
        std::optional<RetrievalDatabase> database;
    };
    BorrowFlag flag;

    explicit PyRetrievalDatabase(RetrievalDatabase value) : database(std::move(value)) {
        // In a fork child the database is recovered only if it has not been closed.
        flag.on_fork_in_child([this] {
            if (database) database->recover_after_fork();
        });
    }
    ~PyRetrievalDatabase() {
        // The same rule as the builder: an object caught mid-change at a fork is leaked.
        if (!flag.changed_at_fork()) database.~optional();
    }
    PyRetrievalDatabase(const PyRetrievalDatabase&) = delete;
    PyRetrievalDatabase& operator=(const PyRetrievalDatabase&) = delete;
};

// The whole text is parsed and every embedding checked before anything is returned, so a bad batch
// anywhere applies none of them.
std::vector<RecordBatch> parse_record_batches(std::string_view text) {
    auto parsed = read_record_batches(text);
    if (!parsed) raise(PyExc_ValueError, "invalid retrieval records: " + parsed.error().describe());
    // JSON holds no NaN or infinity, but a number beyond the f32 range becomes one
    // when it is rounded: refused like any other embedding, naming its record.
    for (const RecordBatch& batch : parsed.value()) {
        // Each chunk is checked with its record id and its position in the chunk list, so the
        // error names exactly which embedding failed. For example, a value of 1e39 exceeds the f32
        // maximum of about 3.4e38 and rounds to infinity.
        for (std::size_t i = 0; i < batch.chunks.size(); ++i) {
            check_finite_embedding(batch.chunks[i].embedding,
                                   EmbeddingOrigin{"records_json", batch.record.id.str(), i});
        }
    }
    return std::move(parsed).value();
}

nb::list chunk_ids_to_py(const std::vector<std::uint64_t>& ids) {
    nb::list list;
    for (std::uint64_t id : ids) list.append(nb::int_(id));
    return list;
}

// ---------------------------------------------------------------- builder

void builder_init(PyRetrievalDatabaseBuilder* self, nb::handle corpus_id_arg, nb::handle metric_arg,
                  nb::handle encoding_arg) {
    // All three arguments are converted as text first, so a non-string is refused before any value
    // is checked.
    const std::string_view corpus_id = to_text(corpus_id_arg, "corpus_id");
    const std::string_view metric_name = to_text(metric_arg, "metric");
    const std::string_view encoding_name = to_text(encoding_arg, "encoding");
    // The corpus id is refused before the metric and encoding are looked at.
    if (auto checked = CorpusId::create(std::string(corpus_id)); !checked) raise_core_error(checked.error());
    const VectorMetric metric = parse_metric(metric_name);
    const VectorEncoding encoding = parse_encoding(encoding_name);
    // Placement new constructs the object in the storage that the binding allocated for
    // `__init__`.
    new (self) PyRetrievalDatabaseBuilder(
        unwrap(RetrievalDatabaseBuilder::create(std::string(corpus_id), metric, encoding)));
}

nb::list builder_add(PyRetrievalDatabaseBuilder& self, nb::handle records_json) {
    ExclusiveBorrow borrow(self.flag);
    const std::string_view text = to_text(records_json, "records_json");
    // The text is parsed and checked before the consumed check, so a malformed text on a consumed
    // builder reports the parse error.
    std::vector<RecordBatch> batches = parse_record_batches(text);
    if (!self.builder) raise(PyExc_RuntimeError, consumed_message);

    std::vector<std::vector<std::uint64_t>> added;
    std::optional<TessarinError> failure;
    // With the lock released, no Python object is touched: the result and any failure are moved
    // into locals and raised only after the lock is back.
    without_gil([&] {
        auto ids = self.builder->upsert_records(batches);
        if (ids) {
            added = std::move(ids).value();
        } else {
            failure = std::move(ids).error();
        }
        // The batches can be large: free them before taking the lock back.
        std::vector<RecordBatch>().swap(batches);
    });
    if (failure) raise_core_error(*failure);
    nb::list result;
    // One list of chunk ids per batch, in the order of the batches.
    for (const std::vector<std::uint64_t>& ids : added) result.append(chunk_ids_to_py(ids));
    return result;
}

// Every embedding given to `upsert_document` is converted here and nowhere else.
std::vector<float> document_embedding(nb::handle value, std::string_view document_id) {
    // The origin has no chunk index: a document has exactly one embedding.
    const EmbeddingOrigin origin{"embedding", document_id, std::nullopt};
    return to_embedding(value, "embedding", &origin);
}

nb::list builder_upsert_document(PyRetrievalDatabaseBuilder& self, nb::handle document_id_arg, nb::handle text_arg,
                                 nb::handle metadata_arg, nb::handle embedding_arg) {
    ExclusiveBorrow borrow(self.flag);
    std::string document_id(to_text(document_id_arg, "document_id"));
    std::string text(to_text(text_arg, "text"));
    // Every argument is converted before the consumed check, so conversion errors come first.
    std::vector<float> embedding = document_embedding(embedding_arg, document_id);
    MetadataMap metadata = parse_metadata(metadata_arg);
    if (!self.builder) raise(PyExc_RuntimeError, consumed_message);
    auto ids = unwrap(without_gil([&] {
        return self.builder->upsert_document(std::move(document_id), std::move(text), std::move(metadata),
                                             std::move(embedding));
    }));
    return chunk_ids_to_py(ids);
}

PyRetrievalDatabase* builder_build(PyRetrievalDatabaseBuilder& self) {
    ExclusiveBorrow borrow(self.flag);
    if (!self.builder) raise(PyExc_RuntimeError, consumed_message);
    // Consumed before anything can fail.
    RetrievalDatabaseBuilder builder = std::move(*self.builder);
    self.builder.reset();
    RetrievalDatabase database = unwrap(without_gil([&] { return std::move(builder).build(); }));
    // A raw pointer that Python owns through `take_ownership`.
    return new PyRetrievalDatabase(std::move(database));
}

nb::object builder_dimension(PyRetrievalDatabaseBuilder& self) {
    SharedBorrow borrow(self.flag);
    // None both after consumption and while the builder has no dimension yet.
    if (!self.builder) return nb::none();
    const std::optional<std::size_t> dimension = self.builder->dimension();
    return dimension ? nb::object(nb::int_(*dimension)) : nb::none();
}

// ---------------------------------------------------------------- database

const RetrievalDatabase& open_database(const PyRetrievalDatabase& self) {
    if (!self.database) raise(PyExc_RuntimeError, closed_message);
    return *self.database;
}

PyRetrievalDatabase* database_load(nb::handle path_arg) {
    const std::string path = to_path(path_arg, "path");
    RetrievalDatabase database = unwrap(without_gil([&] { return RetrievalDatabase::load_from_dir(path); }));
    return new PyRetrievalDatabase(std::move(database));
}

void database_validate(nb::handle path_arg) {
    const std::string path = to_path(path_arg, "path");
    std::optional<TessarinError> failure = without_gil([&]() -> std::optional<TessarinError> {
        // The database is loaded in full and then discarded; only the failure, if any, is kept and
        // raised once the lock is back.
        auto loaded = RetrievalDatabase::load_from_dir(path);
        if (!loaded) return std::move(loaded).error();
        return std::nullopt;
    });
    if (failure) raise_core_error(*failure);
}

nb::dict database_save(PyRetrievalDatabase& self, nb::handle path_arg) {
    SharedBorrow borrow(self.flag);
    // The path is converted before the closed check, so a bad path is reported even on a closed
    // database.
    const std::string path = to_path(path_arg, "path");
    const RetrievalDatabase& database = open_database(self);
    const IndexFileSizeReport report = unwrap(without_gil([&] { return database.save_to_dir(path); }));
    return file_size_report_to_py(report);
}

nb::list database_semantic_search(PyRetrievalDatabase& self, nb::handle embedding_arg, nb::handle limit_arg,
                                  nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    SearchQuery query;
    // The query is fully converted before the closed check.
    query.embedding = to_embedding(embedding_arg, "embedding");
    query.limit = static_cast<std::size_t>(to_count(limit_arg, "limit"));
    query.filter = parse_optional_filter(where_arg);
    const RetrievalDatabase& database = open_database(self);
    auto hits = unwrap(without_gil([&] { return database.semantic_search(query); }));
    return search_hits_to_py(database.index(), hits);
}

nb::list database_semantic_search_batch(PyRetrievalDatabase& self, nb::handle embeddings_arg, nb::handle limit_arg,
                                        nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    // Unlike the single search, the closed check comes first here, because the dimension is needed
    // to convert the query matrix.
    const RetrievalDatabase& database = open_database(self);
    const std::size_t dimension = database.dimension();
    QueryMatrix queries;
    to_query_matrix(embeddings_arg, "embeddings", dimension, queries);
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    // The dimension is checked after the limit and filter are converted, so conversion errors take
    // precedence.
    check_query_dimension(queries, "embeddings", dimension);
    auto hits = unwrap(without_gil([&] {
        return database.semantic_search_batch(queries.values(), queries.count(), queries.length(),
                                              static_cast<std::size_t>(limit), filter);
    }));
    return batch_hits_to_py(database.index(), hits);
}

nb::list database_hybrid_search(PyRetrievalDatabase& self, nb::handle text_arg, nb::handle embedding_arg,
                                nb::handle limit_arg, nb::handle where_arg, nb::handle vector_candidates_arg,
                                nb::handle keyword_candidates_arg, nb::handle alpha_arg) {
    SharedBorrow borrow(self.flag);
    const HybridArguments arguments = to_hybrid_query(text_arg, embedding_arg, limit_arg, where_arg,
                                                      vector_candidates_arg, keyword_candidates_arg, alpha_arg);
    const RetrievalDatabase& database = open_database(self);
    auto hits = unwrap(without_gil([&] { return database.hybrid_search(arguments.query); }));
    return hybrid_hits_to_py(database.index(), hits, arguments.alpha);
}

nb::list database_get(PyRetrievalDatabase& self, nb::handle ids_arg) {
    SharedBorrow borrow(self.flag);
    const std::vector<std::string> ids = to_id_list(ids_arg, "record_ids");
    const RetrievalDatabase& database = open_database(self);
    // Ids with no record are skipped, so the result can be shorter than the request; repeated ids
    // give repeated records, in request order.
    const std::vector<Record> records = without_gil([&] {
        std::vector<Record> found;
        for (const std::string& id : ids) {
            if (auto record = database.record(id)) found.push_back(std::move(*record));
        }
        return found;
    });
    nb::list result;
    for (const Record& record : records) result.append(record_to_py(record));
    return result;
}

nb::list database_chunks(PyRetrievalDatabase& self, nb::handle where_arg, nb::handle limit_arg,
                         nb::handle offset_arg, nb::handle include_arg) {
    SharedBorrow borrow(self.flag);
    const ChunkListing listing = to_chunk_listing(where_arg, limit_arg, offset_arg, include_arg);
    const RetrievalDatabase& database = open_database(self);
    const std::vector<ChunkView> chunks = unwrap(
        without_gil([&] { return database.index().live_chunks(listing.filter, listing.skip, listing.limit); }));
    return chunk_views_to_py(database.index(), chunks, listing.include_embeddings);
}

std::size_t database_count(PyRetrievalDatabase& self, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    const RetrievalDatabase& database = open_database(self);
    return unwrap(without_gil([&] { return database.index().count_live_chunks(filter); }));
}

void database_close(PyRetrievalDatabase& self) {
    ExclusiveBorrow borrow(self.flag);
    // Closing again does nothing; every later call through `open_database` raises the closed
    // message.
    self.database.reset();
}

bool database_closed(PyRetrievalDatabase& self) {
    SharedBorrow borrow(self.flag);
    return !self.database;
}

}  // namespace

void register_retrieval_database_builder(nb::module_& module) {
    nb::class_<PyRetrievalDatabaseBuilder>(module, "_RetrievalDatabaseBuilder",
                                           "_RetrievalDatabaseBuilder(corpus_id, metric=\"cosine\", encoding=\"i8\")")
        .def("__init__", &builder_init, "corpus_id"_a.none(), "metric"_a.none() = "cosine",
             "encoding"_a.none() = "i8",
             nb::sig("def __init__(self, corpus_id, metric=\"cosine\", encoding=\"i8\")"))
        .def("upsert_document", &builder_upsert_document, "document_id"_a.none(), "text"_a.none(),
             "metadata"_a.none(), "embedding"_a.none(),
             nb::sig("def upsert_document(document_id, text, metadata, embedding)"))
        .def("add", &builder_add, "records_json"_a.none(), nb::sig("def add(records_json)"))
        .def("build", &builder_build, nb::rv_policy::take_ownership, nb::sig("def build()"))
        .def_prop_ro("dimension", &builder_dimension, "dimension");
}

void register_retrieval_database(nb::module_& module) {
    // Order matters here: later methods are appended after the original ones so the existing order
    // is kept.
    nb::class_<PyRetrievalDatabase>(module, "_RetrievalDatabase")
        .def_static("load", &database_load, "path"_a.none(), nb::rv_policy::take_ownership,
                    nb::sig("def load(path)"))
        .def_static("validate", &database_validate, "path"_a.none(), nb::sig("def validate(path)"))
        .def("save", &database_save, "path"_a.none(), nb::sig("def save(path)"))
        .def("semantic_search", &database_semantic_search, "embedding"_a.none(), nb::kw_only(),
             "limit"_a.none() = 10, "where"_a.none() = nb::none(),
             nb::sig("def semantic_search(embedding, *, limit=10, where=None)"))
        .def("hybrid_search", &database_hybrid_search, "text"_a.none(), "embedding"_a.none(), nb::kw_only(),
             "limit"_a.none() = 10, "where"_a.none() = nb::none(), "vector_candidates"_a.none() = nb::none(),
             "keyword_candidates"_a.none() = nb::none(), "alpha"_a.none() = default_alpha,
             nb::sig(hybrid_search_signature()))
        .def("close", &database_close, nb::sig("def close()"))
        .def_prop_ro("closed", &database_closed, "closed")
        // Beyond the class's original items, so they keep their order.
        .def("semantic_search_batch", &database_semantic_search_batch, "embeddings"_a.none(), nb::kw_only(),
             "limit"_a.none() = 10, "where"_a.none() = nb::none(),
             nb::sig("def semantic_search_batch(embeddings, *, limit=10, where=None)"))
        .def("get", &database_get, "record_ids"_a.none(), nb::sig("def get(record_ids)"))
        .def("chunks", &database_chunks, "where"_a.none() = nb::none(), nb::kw_only(), "limit"_a.none() = nb::none(),
             "offset"_a.none() = 0, "include_embeddings"_a.none() = false,
             nb::sig("def chunks(where=None, *, limit=None, offset=0, include_embeddings=False)"))
        .def("count", &database_count, "where"_a.none() = nb::none(), nb::sig("def count(where=None)"));
}

}  // namespace tessarin::python
