// Documents into the Python `Index`: the arguments of `add` (a list of document
// dictionaries) and of `add_arrays` (ids, texts and a 2-D array of embeddings),
// converted in full, and checked, before the index changes, and read in place
// wherever no conversion is needed.
#include <algorithm>  // std::min, std::min_element
#include <cstdio>     // std::snprintf
#include <bit>        // std::endian
#include <deque>      // std::deque
#include <optional>   // std::optional
#include <span>       // std::span
#include <string>     // std::string
#include <vector>     // std::vector

#include "core/vector/encoded_vector_store.h"
#include "core/base/worker_pool.h"
#include "python/index.h"

namespace tessarin::python {
namespace {

using namespace nb::literals;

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

}  // namespace

nb::list index_add(PyIndex& self, nb::handle documents) {
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    const ConvertedBatch batch(documents);
    auto added = unwrap(without_gil([&] { return upsert_documents(self, batch.sources); }));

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

namespace {

// (the number of documents that pass, the first failing one's exception or None).
nb::tuple check_to_py(const ExactVectorIndex::DocumentCheck& check) {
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

}  // namespace

// Where `add(documents)` would stop, without changing the index: (the number of
// documents before the first failing one, that document's exception or None). A
// document that does not convert raises here as `add` raises it, before any check.
nb::tuple index_check_documents(PyIndex& self, nb::handle documents) {
    SharedBorrow borrow(self.flag);
    const ConvertedBatch batch(documents);
    return check_to_py(without_gil([&] { return self.index.check_documents(batch.sources); }));
}

// ---------------------------------------------------------------- add_arrays

namespace {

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
/// A list or tuple of rows (each a sequence of numbers, as `add` takes one
/// embedding) is converted into one block here, without a NumPy array between:
/// the frameworks hold their embeddings as lists, and building the array from
/// them would cost more than the whole upsert.
class EmbeddingRows {
public:
    explicit EmbeddingRows(nb::handle value) {
        constexpr const char* expected =
            "argument 'embeddings': expected a 2-D array of float32 (float64 and float16 are converted) "
            "or a list of rows, one row per chunk";
        if (!PyObject_CheckBuffer(value.ptr()) && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
            take_rows(value);
            return;
        }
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

    std::size_t rows() const noexcept { return held_ ? static_cast<std::size_t>(view_.shape[0]) : list_rows_; }
    std::size_t columns() const noexcept {
        return held_ ? static_cast<std::size_t>(view_.shape[1]) : list_columns_;
    }
    std::span<const float> row(std::size_t r) const noexcept {
        const float* base = held_ ? static_cast<const float*>(view_.buf) : values_.data();
        return {base + r * columns(), columns()};
    }

private:
    void take_rows(nb::handle value) {
        // A copy of a list: converting a row may run code that changes the list.
        const nb::object items = sequence_items(value, "embeddings");
        const std::span<PyObject* const> all = fast_items(items);
        list_rows_ = all.size();
        char name[48];
        for (std::size_t r = 0; r < all.size(); ++r) {
            std::snprintf(name, sizeof name, "embeddings[%zu]", r);
            const std::size_t got = append_embedding_unchecked(all[r], name, values_);
            if (r == 0) {
                list_columns_ = got;
                values_.reserve(all.size() * got);
            } else if (got != list_columns_) {
                raise(PyExc_ValueError, "argument 'embeddings': row " + std::to_string(r) + " has " +
                                            std::to_string(got) + " values where row 0 has " +
                                            std::to_string(list_columns_) + "; every row must have the same length");
            }
        }
    }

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
    // Rows given as a list, converted.
    std::vector<float> values_;
    std::size_t list_rows_ = 0;
    std::size_t list_columns_ = 0;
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

// The tqdm module; ImportError naming the optional dependency when it is missing.
nb::object import_tqdm() {
    try {
        return nb::module_::import_("tqdm");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        raise_chained(error, PyExc_ImportError,
                      "progress=True needs the optional dependency tqdm, which is not installed: "
                      "pip install 'tessarin[progress]' (or pip install tqdm)");
    }
}

/// @brief The arguments of `add_arrays`, converted and checked in full (every
/// argument error comes before any core check), with the UTF-8 of the ids and
/// texts borrowed from the str objects held here.
struct ConvertedArrays {
    const nb::object id_items;
    const nb::object text_items_held;
    const EmbeddingRows embeddings;
    const nb::object metadata_items;
    const bool progress;
    std::vector<std::string_view> ids;
    std::vector<std::string_view> texts;
    std::vector<MetadataMap> metadata;  // empty without the argument

    ConvertedArrays(nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg, nb::handle metadata_arg,
                    nb::handle progress_arg)
        : id_items(sequence_items(ids_arg, "ids")),
          text_items_held(sequence_items(texts_arg, "texts")),
          embeddings(embeddings_arg),
          metadata_items(metadata_arg.is_none() ? nb::object() : sequence_items(metadata_arg, "metadata")),
          progress(to_bool(progress_arg, "progress")) {
        const std::size_t count = fast_items(id_items).size();
        const std::size_t texts_count = fast_items(text_items_held).size();
        if (texts_count != count || embeddings.rows() != count ||
            (metadata_items.is_valid() && fast_items(metadata_items).size() != count)) {
            std::string message = "ids, texts" + std::string(metadata_items.is_valid() ? ", metadata" : "") +
                                  " and embeddings must have one entry per chunk; got " + std::to_string(count) +
                                  " ids, " + std::to_string(texts_count) + " texts, ";
            if (metadata_items.is_valid()) message += std::to_string(fast_items(metadata_items).size()) + " metadata, ";
            message += std::to_string(embeddings.rows()) + " embedding rows";
            raise(PyExc_ValueError, message);
        }
        ids = text_items(id_items, "ids");
        texts = text_items(text_items_held, "texts");
        if (metadata_items.is_valid()) {
            metadata.reserve(count);
            for (PyObject* item : fast_items(metadata_items)) {
                metadata.push_back(item == Py_None ? MetadataMap{} : parse_metadata(item));
            }
        }
        const std::optional<std::size_t> bad_row = without_gil([&] { return first_non_finite_row(embeddings); });
        if (bad_row) check_finite_embedding(embeddings.row(*bad_row), EmbeddingOrigin{"embeddings", ids[*bad_row], 0});
        if (progress) import_tqdm();
    }
    ConvertedArrays(const ConvertedArrays&) = delete;
    ConvertedArrays& operator=(const ConvertedArrays&) = delete;

    std::size_t rows() const noexcept { return ids.size(); }

    /// The core's views of rows [first, first + count): one one-chunk document each.
    void sources(std::size_t first, std::size_t count, std::vector<ChunkSource>& chunks,
                 std::vector<DocumentSource>& documents) const {
        chunks.resize(count);
        documents.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            chunks[i] = {texts[first + i], embeddings.row(first + i), nullptr};
            documents[i] = {ids[first + i], {}, metadata.empty() ? nullptr : &metadata[first + i],
                            std::span<const ChunkSource>(&chunks[i], 1)};
        }
    }
};

// A tqdm bar, or nothing.
nb::object progress_bar(bool wanted, std::size_t total) {
    if (!wanted) return nb::none();
    return import_tqdm().attr("tqdm")("total"_a = total, "unit"_a = "chunk", "desc"_a = "add_arrays");
}

// Documents handed to the core per call: bounds what a call prepares aside (terms,
// counts, checks) to a few megabytes, and paces the progress bar.
constexpr std::size_t add_arrays_slice = 8192;

}  // namespace

nb::list index_add_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                          nb::handle metadata_arg, nb::handle progress_arg) {
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    const ConvertedArrays arrays(ids_arg, texts_arg, embeddings_arg, metadata_arg, progress_arg);
    const std::size_t rows = arrays.rows();
    nb::object bar = progress_bar(arrays.progress, rows);

    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(rows);
    std::optional<TessarinError> failure;
    std::vector<ChunkSource> chunks;
    std::vector<DocumentSource> documents;
    for (std::size_t first = 0; first < rows && !failure; first += add_arrays_slice) {
        const std::size_t count = std::min(add_arrays_slice, rows - first);
        without_gil([&] {
            arrays.sources(first, count, chunks, documents);
            auto added = upsert_documents(self, documents);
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

// Where `add_arrays(...)` would stop, without changing the index, as
// `index_check_documents` tells it for `add`; argument errors raise as there.
nb::tuple index_check_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                             nb::handle metadata_arg, nb::handle progress_arg) {
    SharedBorrow borrow(self.flag);
    const ConvertedArrays arrays(ids_arg, texts_arg, embeddings_arg, metadata_arg, progress_arg);
    return check_to_py(without_gil([&] {
        std::vector<ChunkSource> chunks;
        std::vector<DocumentSource> documents;
        arrays.sources(0, arrays.rows(), chunks, documents);
        return self.index.check_documents(documents);
    }));
}

}  // namespace tessarin::python
