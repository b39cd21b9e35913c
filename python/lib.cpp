// The extension module `tessarin._native`: registration of its items in their
// fixed order, and the module-level function `chunk_text`.
#include <algorithm>  // std::min, std::min_element
#include <bit>        // std::bit_cast
#include <charconv>   // std::to_chars
#include <deque>      // std::deque
#include <optional>   // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <type_traits>  // std::is_same_v
#include <vector>       // std::vector

#include "core/index/fusion.h"
#include "core/index/exact_index.h"
#include "core/vector/encoded_vector_store.h"
#include "core/snapshot/save.h"
#include "core/base/worker_pool.h"
#include "ingest/chunker.h"
#include "python/lib.h"

namespace tessarin::python {
namespace {

using namespace nb::literals;

nb::list chunk_text(nb::handle text_arg, nb::handle max_arg, nb::handle overlap_arg,
                    nb::handle strategy_arg) {
    const std::string_view text = to_text(text_arg, "text");
    const std::uint64_t max_characters = to_count(max_arg, "max_characters");
    const std::uint64_t overlap_characters = to_count(overlap_arg, "overlap_characters");
    const std::string_view strategy = to_text(strategy_arg, "strategy");

    const std::string folded = ascii_lower(strategy);
    ingest::ChunkingOptions options;
    if (folded == "sentence") {
        options.strategy = ingest::ChunkingStrategy::Sentence;
    } else if (folded == "fixed") {
        options.strategy = ingest::ChunkingStrategy::Fixed;
    } else {
        raise(PyExc_ValueError, "unsupported chunking strategy '" + std::string(strategy) +
                                    "'; expected 'fixed' or 'sentence'");
    }
    options.max_characters = static_cast<std::size_t>(max_characters);
    options.overlap_characters = static_cast<std::size_t>(overlap_characters);
    if (auto invalid = ingest::validate_chunking_options(options)) {
        raise(PyExc_ValueError, invalid->message());
    }

    // Chunking is cheap next to building the result, so the lock stays held.
    const std::vector<ingest::TextChunk> chunks = ingest::chunk_text(text, options);
    nb::list result;
    for (const ingest::TextChunk& chunk : chunks) {
        nb::dict entry;
        entry["text"] = nb::str(chunk.text.data(), chunk.text.size());
        entry["start_byte"] = nb::int_(chunk.start_byte);
        entry["end_byte"] = nb::int_(chunk.end_byte);
        result.append(std::move(entry));
    }
    return result;
}

/// @brief The Python `Index`: one exact vector index and the borrow flag guarding it.
struct PyIndex {
    // In a union so that the destructor can choose not to run it (below).
    union {
        ExactVectorIndex index;
    };
    BorrowFlag flag;

    explicit PyIndex(ExactVectorIndex value) : index(std::move(value)) {
        flag.on_fork_in_child([this] { index.recover_after_fork(); });
    }
    ~PyIndex() {
        // Changed by a thread the fork left behind: the index may be caught
        // half-way (a vector between freeing its old storage and taking its new
        // one), so destroying it could free memory twice. This process leaks it.
        if (!flag.changed_at_fork()) index.~ExactVectorIndex();
    }
    PyIndex(const PyIndex&) = delete;
    PyIndex& operator=(const PyIndex&) = delete;
};

// Dictionary keys made once: interned, so a lookup finds them by identity with
// their hash already known.
struct DocumentKeys {
    PyObject* id = PyUnicode_InternFromString("id");
    PyObject* chunks = PyUnicode_InternFromString("chunks");
    PyObject* text = PyUnicode_InternFromString("text");
    PyObject* embedding = PyUnicode_InternFromString("embedding");
    PyObject* metadata = PyUnicode_InternFromString("metadata");
    PyObject* chunk_ids = PyUnicode_InternFromString("chunk_ids");
};

const DocumentKeys& document_keys() {
    static const DocumentKeys* const keys = [] {
        auto* made = new DocumentKeys;  // kept for the life of the process
        for (PyObject* key : {made->id, made->chunks, made->text, made->embedding, made->metadata, made->chunk_ids}) {
            if (key == nullptr) throw nb::python_error();
        }
        return made;
    }();
    return *keys;
}

PyObject* required_key(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise(PyExc_KeyError, "missing required key '" + std::string(PyUnicode_AsUTF8(key)) + "'");
    }
    return found;
}

MetadataMap optional_metadata_of(PyObject* dict) {
    PyObject* found = PyDict_GetItemWithError(dict, document_keys().metadata);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return {};
    }
    return parse_metadata(nb::borrow(found));
}

/// @brief The documents of one `add` call, converted where a conversion is needed
/// and otherwise read in place: texts and ids as the UTF-8 their str objects hold,
/// one-dimensional float32 embeddings in their own buffers. Every object read in
/// place is held until the call ends, so another thread changing the dictionaries
/// while the index works without the interpreter lock cannot free what it reads.
class HeldDocuments {
public:
    struct Chunk {
        std::string_view text;
        std::span<const float> embedding;
        MetadataMap metadata;
        std::string_view document;  // for the message of a non-finite embedding
        std::size_t position = 0;   // within its document
    };
    struct Item {
        PyObject* id_object;  // held in `held_`
        std::string_view id;
        MetadataMap metadata;
        std::size_t first_chunk = 0;
        std::size_t chunk_count = 0;
    };

    HeldDocuments() = default;
    HeldDocuments(const HeldDocuments&) = delete;
    HeldDocuments& operator=(const HeldDocuments&) = delete;
    ~HeldDocuments() {
        for (Py_buffer& view : buffers_) PyBuffer_Release(&view);
        for (PyObject* object : held_) Py_DECREF(object);
    }

    /// Adds every document of `items` in order; raises the first error one thread
    /// converting and checking them in order would raise.
    void add_all(nb::handle items) {
        try {
            for (nb::handle item : nb::borrow<nb::list>(items)) add(item);
        } catch (...) {
            // An embedding before the failure that is not finite was the first error.
            check_finite();
            throw;
        }
        check_finite();
    }

    const std::vector<Item>& documents() const noexcept { return documents_; }
    const std::vector<Chunk>& chunks() const noexcept { return chunks_; }

private:
    // Whether each embedding is finite is looked at here, for every chunk converted
    // so far at once, on the worker pool: a serial pass was the first to read each
    // embedding from memory. The first chunk in order with a value that is not
    // finite raises, as if each had been checked as it was converted. A batch of a
    // few thousand stays on this thread: waking a worker for it costs more than the
    // scan, which reads no more than a few megabytes.
    void check_finite() {
        const std::size_t count = chunks_.size();
        const std::size_t task_count = task_count_for(count, 2048);
        std::vector<std::size_t> first(task_count, count);
        without_gil([&] {
            run_tasks(task_count, [&](std::size_t task) {
                const TaskRange range = task_range(count, task_count, task);
                for (std::size_t c = range.begin; c < range.end; ++c) {
                    if (any_non_finite(chunks_[c].embedding)) {
                        first[task] = c;
                        return;
                    }
                }
            });
        });
        const std::size_t bad = *std::min_element(first.begin(), first.end());
        if (bad == count) return;
        const Chunk& chunk = chunks_[bad];
        check_finite_embedding(chunk.embedding, EmbeddingOrigin{"documents", chunk.document, chunk.position});
    }

    void add(nb::handle item) {
        if (!PyDict_Check(item.ptr())) raise(PyExc_TypeError, "each document must be a dictionary");
        const DocumentKeys& keys = document_keys();
        Item document;
        document.id_object = hold(required_key(item.ptr(), keys.id));
        document.id = text_value(document.id_object);
        document.metadata = optional_metadata_of(item.ptr());
        PyObject* chunks = required_key(item.ptr(), keys.chunks);
        if (!PyList_Check(chunks)) raise(PyExc_TypeError, "'chunks' must be a list");
        nb::object snapshot = nb::steal(PyList_GetSlice(chunks, 0, PyList_GET_SIZE(chunks)));
        if (!snapshot.is_valid()) throw nb::python_error();
        document.first_chunk = chunks_.size();
        std::size_t position = 0;
        for (nb::handle chunk : nb::borrow<nb::list>(snapshot)) {
            if (!PyDict_Check(chunk.ptr())) raise(PyExc_TypeError, "each chunk must be a dictionary");
            Chunk held;
            held.text = text_value(hold(required_key(chunk.ptr(), keys.text)));
            held.embedding = embedding(required_key(chunk.ptr(), keys.embedding));
            held.document = document.id;
            held.position = position++;
            // In the list before its metadata is read: its embedding's check comes first.
            chunks_.push_back(std::move(held));
            chunks_.back().metadata = optional_metadata_of(chunk.ptr());
        }
        document.chunk_count = chunks_.size() - document.first_chunk;
        documents_.push_back(std::move(document));
    }

    PyObject* hold(PyObject* object) {
        held_.push_back(object);  // room first: a failed push leaves nothing to leak
        Py_INCREF(object);
        return object;
    }

    std::span<const float> embedding(PyObject* value) {
        std::span<const float> values;
        buffers_.emplace_back();
        if (borrow_f32_embedding(value, buffers_.back(), values)) return values;
        buffers_.pop_back();
        try {
            return converted_.emplace_back(to_embedding_unchecked(value, "embedding"));
        } catch (nb::python_error& error) {
            // A value that does not convert gets one message about the key, with
            // the conversion's own error as its cause; anything else (the caller's
            // own exception from `__float__`, say) passes unchanged.
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
            raise_chained(error, PyExc_TypeError, "'embedding' must be a sequence of floats");
        }
    }

    std::vector<Item> documents_;
    std::vector<Chunk> chunks_;
    std::vector<PyObject*> held_;
    std::deque<Py_buffer> buffers_;  // stable: a view may point into itself
    std::deque<std::vector<float>> converted_;  // embeddings that needed a conversion
};

// The `documents` argument of `add`, converted in full (every conversion error
// comes before any core check), with the core's views of it, which point into the
// held documents and live as long as they do.
struct ConvertedBatch {
    HeldDocuments held;
    std::vector<ChunkSource> chunk_sources;
    std::vector<DocumentSource> sources;

    explicit ConvertedBatch(nb::handle documents) {
        if (!PyList_Check(documents.ptr())) {
            raise(PyExc_TypeError, "documents must be a list of document dictionaries");
        }
        nb::object snapshot = nb::steal(PyList_GetSlice(documents.ptr(), 0, PyList_GET_SIZE(documents.ptr())));
        if (!snapshot.is_valid()) throw nb::python_error();
        held.add_all(snapshot);
        chunk_sources.reserve(held.chunks().size());  // the spans below point into it
        for (const HeldDocuments::Chunk& chunk : held.chunks()) {
            chunk_sources.push_back({chunk.text, chunk.embedding, &chunk.metadata});
        }
        sources.reserve(held.documents().size());
        for (const HeldDocuments::Item& item : held.documents()) {
            sources.push_back({item.id, {}, &item.metadata,
                               std::span<const ChunkSource>(chunk_sources.data() + item.first_chunk, item.chunk_count)});
        }
    }
    ConvertedBatch(const ConvertedBatch&) = delete;
    ConvertedBatch& operator=(const ConvertedBatch&) = delete;
};

nb::list index_add(PyIndex& self, nb::handle documents) {
    ExclusiveBorrow borrow(self.flag);
    const ConvertedBatch batch(documents);
    auto added = unwrap(without_gil([&] { return self.index.upsert_documents(batch.sources); }));

    const DocumentKeys& keys = document_keys();
    nb::list result = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(added.size())));
    if (!result.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < added.size(); ++i) {
        const HeldDocuments::Item& item = batch.held.documents()[i];
        // The document's own id when it is a plain str (equal to a copy, and free).
        nb::object id = PyUnicode_CheckExact(item.id_object) ? nb::borrow(item.id_object)
                                                             : nb::str(item.id.data(), item.id.size());
        nb::object ids = nb::steal(PyList_New(static_cast<Py_ssize_t>(added[i].size())));
        if (!ids.is_valid()) throw nb::python_error();
        for (std::size_t c = 0; c < added[i].size(); ++c) {
            PyObject* chunk_id = PyLong_FromUnsignedLongLong(added[i][c]);
            if (chunk_id == nullptr) throw nb::python_error();
            PyList_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(c), chunk_id);
        }
        nb::object entry = nb::steal(PyDict_New());
        if (!entry.is_valid() || PyDict_SetItem(entry.ptr(), keys.id, id.ptr()) != 0 ||
            PyDict_SetItem(entry.ptr(), keys.chunk_ids, ids.ptr()) != 0) {
            throw nb::python_error();
        }
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
    }
    return result;
}

// ---------------------------------------------------------------- add_arrays

// The items of a sequence argument that is not a text, held for the whole call: a
// list is copied (another thread may change it while the lock is released), a tuple
// is kept as it is.
nb::object sequence_items(nb::handle value, const char* name) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
        !PySequence_Check(value.ptr())) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected a sequence, got " +
                                   Py_TYPE(value.ptr())->tp_name);
    }
    if (PyList_Check(value.ptr())) {
        nb::object copy = nb::steal(PyList_GetSlice(value.ptr(), 0, PyList_GET_SIZE(value.ptr())));
        if (!copy.is_valid()) throw nb::python_error();
        return copy;
    }
    nb::object items = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
    if (!items.is_valid()) throw nb::python_error();
    return items;
}

std::span<PyObject* const> fast_items(const nb::object& items) {
    return {PySequence_Fast_ITEMS(items.ptr()), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr()))};
}

// Every item as UTF-8, borrowed from the str objects `items` holds.
std::vector<std::string_view> text_items(const nb::object& items, const char* name) {
    std::vector<std::string_view> out;
    const std::span<PyObject* const> all = fast_items(items);
    out.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!PyUnicode_Check(all[i])) {
            raise(PyExc_TypeError, std::string("argument '") + name + "': item " + std::to_string(i) +
                                       " is not a str but " + Py_TYPE(all[i])->tp_name);
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(all[i], &size);
        if (utf8 == nullptr) throw nb::python_error();
        out.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return out;
}

/// @brief The rows of a 2-D float32 array, read where they lie: the buffer of a
/// C-contiguous float32 array, or of a float32 copy of a float64 or float16 one.
class EmbeddingRows {
public:
    explicit EmbeddingRows(nb::handle value) {
        constexpr const char* expected =
            "argument 'embeddings': expected a 2-D array of float32 (float64 and float16 are converted), "
            "one row per chunk";
        if (!PyObject_CheckBuffer(value.ptr())) raise(PyExc_TypeError, expected);
        nb::object source = nb::borrow(value);
        if (!take(source)) {
            // Not float32 in rows: a copy, which NumPy rounds to the nearest float32
            // as `add` does each value.
            if (ndim_ != 2 || !(format_ == 'f' || format_ == 'd' || format_ == 'e')) raise(PyExc_TypeError, expected);
            nb::object numpy = nb::module_::import_("numpy");
            source = numpy.attr("ascontiguousarray")(value, "dtype"_a = numpy.attr("float32"));
            if (!take(source)) raise(PyExc_TypeError, expected);
        }
        owner_ = std::move(source);
    }
    ~EmbeddingRows() {
        if (held_) PyBuffer_Release(&view_);
    }
    EmbeddingRows(const EmbeddingRows&) = delete;
    EmbeddingRows& operator=(const EmbeddingRows&) = delete;

    std::size_t rows() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }
    std::size_t columns() const noexcept { return static_cast<std::size_t>(view_.shape[1]); }
    std::span<const float> row(std::size_t r) const noexcept {
        return {static_cast<const float*>(view_.buf) + r * columns(), columns()};
    }

private:
    // Holds the buffer when it is 2-D, C-contiguous native float32; notes its
    // element type and dimensions either way.
    bool take(const nb::object& object) {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
        held_ = true;
        std::string_view format = view_.format != nullptr ? view_.format : "B";
        // Byte order: native and little-endian are what this little-endian engine reads.
        bool native = true;
        if (!format.empty() && std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
            native = std::endian::native == std::endian::little ? format[0] != '>' && format[0] != '!'
                                                                : format[0] != '<';
            format.remove_prefix(1);
        }
        format_ = format.size() == 1 ? format[0] : '?';
        ndim_ = view_.ndim;
        return ndim_ == 2 && format_ == 'f' && native && view_.itemsize == 4 && PyBuffer_IsContiguous(&view_, 'C');
    }

    Py_buffer view_{};
    bool held_ = false;
    char format_ = '?';
    int ndim_ = 0;
    nb::object owner_;
};

// The first row holding a value that is not finite, looked for on the worker pool,
// a block of rows at a time.
std::optional<std::size_t> first_non_finite_row(const EmbeddingRows& rows) {
    const std::size_t count = rows.rows();
    const std::size_t task_count = task_count_for(count, 256);
    std::vector<std::size_t> first(task_count, count);
    run_tasks(task_count, [&](std::size_t task) {
        const TaskRange range = task_range(count, task_count, task);
        constexpr std::size_t block = 64;
        for (std::size_t r = range.begin; r < range.end; r += block) {
            const std::size_t end = std::min(range.end, r + block);
            if (!any_non_finite({rows.row(r).data(), (end - r) * rows.columns()})) continue;
            for (std::size_t bad = r; bad < end; ++bad) {
                if (any_non_finite(rows.row(bad))) {
                    first[task] = bad;
                    return;
                }
            }
        }
    });
    const std::size_t found = *std::min_element(first.begin(), first.end());
    if (found == count) return std::nullopt;
    return found;
}

// A tqdm bar, or nothing; ImportError naming the optional dependency when it is missing.
nb::object progress_bar(bool wanted, std::size_t total) {
    if (!wanted) return nb::none();
    nb::object tqdm;
    try {
        tqdm = nb::module_::import_("tqdm");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        raise_chained(error, PyExc_ImportError,
                      "progress=True needs the optional dependency tqdm, which is not installed: "
                      "pip install 'tessarin[progress]' (or pip install tqdm)");
    }
    return tqdm.attr("tqdm")("total"_a = total, "unit"_a = "chunk", "desc"_a = "add_arrays");
}

// Documents handed to the core per call: bounds what a call prepares aside (terms,
// counts, checks) to a few megabytes, and paces the progress bar.
constexpr std::size_t add_arrays_slice = 8192;

nb::list index_add_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                          nb::handle metadata_arg, nb::handle progress_arg) {
    ExclusiveBorrow borrow(self.flag);
    const nb::object id_items = sequence_items(ids_arg, "ids");
    const nb::object text_items_held = sequence_items(texts_arg, "texts");
    const EmbeddingRows embeddings(embeddings_arg);
    const nb::object metadata_items = metadata_arg.is_none() ? nb::object() : sequence_items(metadata_arg, "metadata");
    const bool progress = to_bool(progress_arg, "progress");
    const std::size_t rows = fast_items(id_items).size();
    const std::size_t texts_count = fast_items(text_items_held).size();
    if (texts_count != rows || embeddings.rows() != rows ||
        (metadata_items.is_valid() && fast_items(metadata_items).size() != rows)) {
        std::string message = "ids, texts" + std::string(metadata_items.is_valid() ? ", metadata" : "") +
                              " and embeddings must have one entry per chunk; got " + std::to_string(rows) +
                              " ids, " + std::to_string(texts_count) + " texts, ";
        if (metadata_items.is_valid()) message += std::to_string(fast_items(metadata_items).size()) + " metadata, ";
        message += std::to_string(embeddings.rows()) + " embedding rows";
        raise(PyExc_ValueError, message);
    }
    const std::vector<std::string_view> ids = text_items(id_items, "ids");
    const std::vector<std::string_view> texts = text_items(text_items_held, "texts");
    std::vector<MetadataMap> metadata;
    if (metadata_items.is_valid()) {
        metadata.reserve(rows);
        for (PyObject* item : fast_items(metadata_items)) {
            metadata.push_back(item == Py_None ? MetadataMap{} : parse_metadata(item));
        }
    }
    const std::optional<std::size_t> bad_row = without_gil([&] { return first_non_finite_row(embeddings); });
    if (bad_row) check_finite_embedding(embeddings.row(*bad_row), EmbeddingOrigin{"embeddings", ids[*bad_row], 0});
    nb::object bar = progress_bar(progress, rows);

    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(rows);
    std::optional<TessarinError> failure;
    std::vector<ChunkSource> chunks;
    std::vector<DocumentSource> documents;
    for (std::size_t first = 0; first < rows && !failure; first += add_arrays_slice) {
        const std::size_t count = std::min(add_arrays_slice, rows - first);
        without_gil([&] {
            chunks.resize(count);
            documents.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                chunks[i] = {texts[first + i], embeddings.row(first + i), nullptr};
                documents[i] = {ids[first + i], {}, metadata.empty() ? nullptr : &metadata[first + i],
                                std::span<const ChunkSource>(&chunks[i], 1)};
            }
            auto added = self.index.upsert_documents(documents);
            if (!added) {
                failure = std::move(added).error();
                return;
            }
            for (const std::vector<std::uint64_t>& one : added.value()) chunk_ids.push_back(one.front());
        });
        if (bar.is_valid() && !bar.is_none()) bar.attr("update")(count);
    }
    if (bar.is_valid() && !bar.is_none()) bar.attr("close")();
    if (failure) raise_core_error(*failure);
    nb::list result = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(chunk_ids.size())));
    if (!result.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
        PyObject* id = PyLong_FromUnsignedLongLong(chunk_ids[i]);
        if (id == nullptr) throw nb::python_error();
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), id);
    }
    return result;
}

std::size_t index_delete_document(PyIndex& self, nb::handle document_id) {
    ExclusiveBorrow borrow(self.flag);
    const std::string id(to_text(document_id, "document_id"));
    return without_gil([&] { return self.index.delete_document(id); });
}

nb::dict chunk_fields(const ChunkView& chunk, std::uint64_t chunk_id, const std::string& document_id) {
    nb::dict entry;
    entry["chunk_id"] = nb::int_(chunk_id);
    entry["document_id"] = nb::str(document_id.data(), document_id.size());
    entry["text"] = nb::str(chunk.text.data(), chunk.text.size());
    entry["metadata"] = metadata_to_py(chunk.metadata);
    return entry;
}

nb::list string_list(const std::vector<std::string>& values) {
    nb::list list;
    for (const std::string& value : values) list.append(nb::str(value.data(), value.size()));
    return list;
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

nb::list keyword_hits_to_py(const ExactVectorIndex& index, const std::vector<KeywordHit>& hits) {
    return hits_to_py(index, hits, "keyword", [](const KeywordHit& hit, nb::dict& entry) {
        entry["matched_terms"] = string_list(hit.matched_terms);
    });
}

nb::list index_search_batch(PyIndex& self, nb::handle embeddings_arg, nb::handle limit_arg, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    const std::size_t dimension = self.index.dimension();
    QueryMatrix queries;
    to_query_matrix(embeddings_arg, "embeddings", dimension, queries);
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    check_query_dimension(queries, "embeddings", dimension);
    auto hits = unwrap(without_gil([&] {
        return self.index.search_batch(queries.values(), queries.count(), queries.length(),
                                       static_cast<std::size_t>(limit), filter);
    }));
    return batch_hits_to_py(self.index, hits);
}

nb::list index_keyword_search(PyIndex& self, nb::handle text_arg, nb::handle limit_arg, nb::handle where_arg) {
    SharedBorrow borrow(self.flag);
    const std::string_view text = to_text(text_arg, "text");
    const std::uint64_t limit = to_count(limit_arg, "limit");
    const std::optional<Filter> filter = parse_optional_filter(where_arg);
    auto hits = unwrap(without_gil([&] {
        return self.index.keyword_search_candidates(text, static_cast<std::size_t>(limit), filter);
    }));
    return keyword_hits_to_py(self.index, hits);
}

nb::object optional_float(const std::optional<float>& value) {
    return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

nb::object optional_int(const std::optional<std::size_t>& value) {
    return value ? nb::object(nb::int_(*value)) : nb::none();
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

nb::list index_hybrid_search(PyIndex& self, nb::handle text_arg, nb::handle embedding_arg, nb::handle limit_arg,
                             nb::handle where_arg, nb::handle vector_candidates_arg,
                             nb::handle keyword_candidates_arg, nb::handle alpha_arg) {
    SharedBorrow borrow(self.flag);
    const HybridArguments arguments = to_hybrid_query(text_arg, embedding_arg, limit_arg, where_arg,
                                                      vector_candidates_arg, keyword_candidates_arg, alpha_arg);
    auto hits = unwrap(without_gil([&] { return self.index.hybrid_search(arguments.query); }));
    return hybrid_hits_to_py(self.index, hits, arguments.alpha);
}

// The shortest text that reads back as `value`, as Python's repr writes it.
std::string shortest_repr(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, written.ptr);
}

nb::dict index_save(PyIndex& self, nb::handle path_arg, nb::handle include_bm25_arg) {
    // Exclusive although it only reads: no change may land half-way through a save.
    ExclusiveBorrow borrow(self.flag);
    const std::string path = to_path(path_arg, "path");
    const bool include_bm25 = to_bool(include_bm25_arg, "include_bm25");
    const IndexFileSizeReport report = unwrap(without_gil([&] {
        return save_to_dir_with_options(self.index, path, SaveOptions{include_bm25});
    }));
    return file_size_report_to_py(report);
}

PyIndex* index_load(nb::handle path_arg) {
    const std::string path = to_path(path_arg, "path");
    ExactVectorIndex index = unwrap(without_gil([&] { return ExactVectorIndex::load_from_dir(path); }));
    return new PyIndex(std::move(index));
}

void index_validate(nb::handle path_arg) {
    const std::string path = to_path(path_arg, "path");
    std::optional<TessarinError> failure = without_gil([&]() -> std::optional<TessarinError> {
        auto loaded = ExactVectorIndex::load_from_dir(path);
        if (!loaded) return std::move(loaded).error();
        return std::nullopt;
    });
    if (failure) raise_core_error(*failure);
}

nb::dict index_compact(PyIndex& self) {
    ExclusiveBorrow borrow(self.flag);
    const CompactionReport report = unwrap(without_gil([&] { return self.index.compact(); }));
    nb::dict entry;
    entry["chunks_before"] = nb::int_(report.chunks_before);
    entry["chunks_after"] = nb::int_(report.chunks_after);
    entry["chunks_removed"] = nb::int_(report.chunks_removed);
    entry["estimated_bytes_before"] = nb::int_(report.estimated_bytes_before);
    entry["estimated_bytes_after"] = nb::int_(report.estimated_bytes_after);
    entry["estimated_bytes_reclaimed"] = nb::int_(report.estimated_bytes_reclaimed);
    return entry;
}

// ---------------------------------------------------------------------------------
// For a corpus split over several indexes (tessarin.distributed), registered after
// the class's own items and named with a leading underscore: each part's keyword
// statistics, its searches scored with the whole corpus's statistics, and the
// fusion of lists merged from every part.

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
    if (!PyDict_Check(value.ptr())) raise(PyExc_TypeError, "argument 'statistics': expected dict");
    Bm25QueryStatistics statistics;
    statistics.chunk_count = to_count(required_item(value, "chunk_count"), "statistics");
    statistics.total_length = to_count(required_item(value, "total_length"), "statistics");
    nb::object frequencies = required_item(value, "document_frequencies");
    if (!PyDict_Check(frequencies.ptr())) {
        raise(PyExc_TypeError, "argument 'statistics': 'document_frequencies' must be a dict");
    }
    for (auto [term, count] : nb::borrow<nb::dict>(frequencies)) {
        statistics.document_frequencies.insert_or_assign(std::string(text_value(term)),
                                                         to_count(count, "statistics"));
    }
    return statistics;
}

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
    const Bm25QueryStatistics statistics = keyword_statistics_from_py(statistics_arg);
    auto hits = unwrap(without_gil([&] {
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
    if (!statistics_arg.is_none()) statistics = keyword_statistics_from_py(statistics_arg);
    auto lists = unwrap(without_gil([&] {
        return self.index.hybrid_candidate_lists(arguments.query, statistics ? &*statistics : nullptr);
    }));
    nb::dict entry;
    entry["vector"] = search_hits_to_py(self.index, lists.vector_hits);
    entry["keyword"] = keyword_hits_to_py(self.index, lists.keyword_hits);
    return entry;
}

// A list of hit dicts with at least "chunk_id", "document_id", "score" (and, for
// keyword hits, "matched_terms"), in its order.
template <typename Hit>
std::vector<Hit> hits_from_py(nb::handle value, const char* name) {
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

// The core's fusion of two ranked lists, as `hybrid_search` fuses its own: the
// first `limit` fused candidates as hybrid-hit dicts without "text" and "metadata".
nb::list index_fuse_hybrid(nb::handle vector_hits_arg, nb::handle keyword_hits_arg, nb::handle limit_arg,
                           nb::handle alpha_arg) {
    std::vector<SearchHit> vector_hits = hits_from_py<SearchHit>(vector_hits_arg, "vector_hits");
    std::vector<KeywordHit> keyword_hits = hits_from_py<KeywordHit>(keyword_hits_arg, "keyword_hits");
    const std::size_t limit = static_cast<std::size_t>(to_count(limit_arg, "limit"));
    const float alpha = to_f32(alpha_arg, "alpha");
    const HybridQuery query = unwrap(HybridQuery{}.try_with_alpha(alpha));
    const CheckedFusion fusion = unwrap(CheckedFusion::check(query.fusion));
    std::vector<HybridCandidate> candidates = without_gil(
        [&] { return fuse_hybrid_lists(std::move(vector_hits), std::move(keyword_hits), fusion); });
    nb::list result;
    for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) {
        const HybridCandidate& candidate = candidates[i];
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

// Where `add(documents)` would stop, without changing the index: (the number of
// documents before the first failing one, that document's exception or None). A
// document that does not convert raises here as `add` raises it, before any check.
nb::tuple index_check_documents(PyIndex& self, nb::handle documents) {
    SharedBorrow borrow(self.flag);
    const ConvertedBatch batch(documents);
    ExactVectorIndex::DocumentCheck check = without_gil([&] { return self.index.check_documents(batch.sources); });
    nb::object error = nb::none();
    if (check.error) {
        try {
            raise_core_error(*check.error);
        } catch (nb::python_error& raised) {
            error = nb::borrow(raised.value());
        }
    }
    return nb::make_tuple(nb::int_(check.passed), error);
}

template <std::size_t (ExactVectorIndex::*Count)() const noexcept>
std::size_t index_count(PyIndex& self) {
    SharedBorrow borrow(self.flag);
    return (self.index.*Count)();
}

void register_index(nb::module_& module) {
    nb::class_<PyIndex>(module, "Index", "Index(dimension, metric=\"cosine\", encoding=\"i8\")")
        .def(
            "__init__",
            [](PyIndex* self, nb::handle dimension_arg, nb::handle metric_arg, nb::handle encoding_arg) {
                const std::uint64_t dimension = to_count(dimension_arg, "dimension");
                const VectorMetric metric = parse_metric(to_text(metric_arg, "metric"));
                const VectorEncoding encoding = parse_encoding(to_text(encoding_arg, "encoding"));
                auto index = unwrap(ExactVectorIndex::try_with_config(
                    IndexConfig{static_cast<std::size_t>(dimension), metric, encoding}));
                new (self) PyIndex(std::move(index));
            },
            "dimension"_a.none(), "metric"_a.none() = "cosine", "encoding"_a.none() = "i8",
            nb::sig("def __init__(self, dimension, metric=\"cosine\", encoding=\"i8\")"))
        .def_prop_ro("dimension", &index_count<&ExactVectorIndex::dimension>, "dimension")
        .def_prop_ro("active_chunk_count", &index_count<&ExactVectorIndex::active_chunk_count>,
                     "active_chunk_count")
        .def_prop_ro("total_chunk_count", &index_count<&ExactVectorIndex::total_chunk_count>, "total_chunk_count")
        .def_prop_ro("tombstoned_chunk_count", &index_count<&ExactVectorIndex::tombstoned_chunk_count>,
                     "tombstoned_chunk_count")
        .def("add", &index_add, "documents"_a.none(), nb::sig("def add(documents)"))
        .def("delete_document", &index_delete_document, "document_id"_a.none(),
             nb::sig("def delete_document(document_id)"))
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
        .def_static("load", &index_load, "path"_a.none(), nb::rv_policy::take_ownership, nb::sig("def load(path)"))
        .def_static("validate", &index_validate, "path"_a.none(), nb::sig("def validate(path)"),
                    "Verifies a saved index without changing it.")
        .def("compact", &index_compact, nb::sig("def compact()"))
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
             nb::sig("def _check_documents(documents)"));
}

// The first interpreter to initialise the module owns it: the exception classes
// and every core object are process-wide, so a second interpreter is refused.
PyInterpreterState* owning_interpreter = nullptr;

void refuse_other_interpreters() {
    PyInterpreterState* current = PyInterpreterState_Get();
    if (owning_interpreter == nullptr) owning_interpreter = current;
    if (owning_interpreter != current) {
        raise(PyExc_ImportError,
              "tessarin._native cannot be loaded in a sub-interpreter; import it in the main "
              "interpreter only");
    }
}

void add_exception_class(nb::module_& module, ExceptionClass which) {
    if (PyModule_AddObjectRef(module.ptr(), exception_classes[which.row].name, exception_class(which)) < 0) {
        throw nb::python_error();
    }
}

}  // namespace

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

NB_MODULE(_native, module) {
    using namespace tessarin::python;
    refuse_other_interpreters();
    module.attr("__doc__") = "";
    // A child of os.fork() must not inherit the borrows and locks of threads it does not have.
    register_fork_handlers();

    // Registration order is fixed: the classes first (as they arrive), then
    // `chunk_text`, then the exception classes.
    register_index(module);
    register_retrieval_database_builder(module);
    register_retrieval_database(module);
    // `.none()` lets every object reach the conversions, which word the errors.
    module.def("chunk_text", &chunk_text, "text"_a.none(), nb::kw_only(), "max_characters"_a.none(),
               "overlap_characters"_a.none() = 0, "strategy"_a.none() = "sentence",
               nb::sig("def chunk_text(text, *, max_characters, overlap_characters=0, "
                       "strategy=\"sentence\")"),
               "Split text into windows of at most max_characters characters, cut at sentence "
               "ends or whitespace (strategy \"sentence\") or at fixed sizes (\"fixed\"), each "
               "trimmed, as dicts with \"text\", \"start_byte\" and \"end_byte\" (UTF-8 byte "
               "offsets).");

    for (std::size_t row = 0; row < exception_classes.size(); ++row) {
        add_exception_class(module, ExceptionClass{static_cast<std::uint8_t>(row)});
    }

    // The worker pool shared by every parallel search and ingest of the process.
    module.def(
        "set_num_threads",
        [](nb::handle count) {
            const long long value = to_saturated_int(count, "num_threads");
            // Out-of-range values reach the core's range check, which words the error.
            const std::size_t threads = value < 1 ? 0 : static_cast<std::size_t>(value);
            tessarin::Status status;
            {
                // Shrinking joins workers that may be finishing another thread's task.
                nb::gil_scoped_release release;
                status = tessarin::set_worker_thread_count(threads);
            }
            unwrap(std::move(status));
        },
        "num_threads"_a.none(), nb::sig("def set_num_threads(num_threads: int) -> None"),
        "Set how many threads one search or ingest call may use, the calling thread included "
        "(at least 1; 1 runs everything on the calling thread). Shared by the whole process.");
    module.def("get_num_threads", [] { return tessarin::worker_thread_count(); },
               nb::sig("def get_num_threads() -> int"),
               "How many threads one search or ingest call may use; by default the number of CPUs "
               "this process may run on.");
}
