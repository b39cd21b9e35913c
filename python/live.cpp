// `Index.open` and what makes an index live: every change goes through the change
// log of its directory (core/database/live_directory.h) before the call returns,
// `checkpoint` saves a snapshot there, and `close` (or leaving a `with` block)
// lets the directory go. An index from the constructor or `Index.load` changes
// in memory only, as before.
#include <cmath>     // std::isfinite
#include <memory>   // std::make_unique
#include <optional>  // std::optional
#include <string>    // std::string

#include "python/index.h"

namespace tessarin::python {
namespace {

using namespace nb::literals;

// Only the three exact names are taken; any other text is refused with a ValueError that quotes
// it, before the directory is touched.
Durability parse_durability(nb::handle value) {
    const std::string_view name = to_text(value, "durability");
    if (name == "sync") return Durability::Sync;
    if (name == "flush") return Durability::Flush;
    if (name == "off") return Durability::Off;
    raise(PyExc_ValueError, "argument 'durability': expected \"sync\", \"flush\" or \"off\", got \"" +
                                std::string(name) + "\"");
}

// Accepts a Python float or int (so `True` passes as 1.0), refusing other types by their type name
// before any conversion.
double to_fraction(nb::handle value) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
        raise(PyExc_TypeError, "argument 'checkpoint_fraction': expected a number, got " + std::string(Py_TYPE(value.ptr())->tp_name));
    }
    const double fraction = PyFloat_AsDouble(value.ptr());
    // An int too large for a double makes `PyFloat_AsDouble` return -1.0 with an error set, which
    // is passed on as the Python error.
    if (fraction == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // NaN, infinities, zero and negatives are refused; nothing here caps the value from above, so
    // 0.5 and 3.0 both pass.
    if (!std::isfinite(fraction) || fraction <= 0.0) {
        raise(PyExc_ValueError, "argument 'checkpoint_fraction': expected a finite number above 0");
    }
    return fraction;
}

// A setting the caller gave that differs from the one the directory holds.
void check_setting(const std::string& path, const char* name, const std::string& given, const std::string& held) {
    // The comparison is of text, so the given value and the saved one must read the same to pass.
    if (given == held) return;
    raise(PyExc_ValueError, "Index.open: the index in '" + path + "' has " + name + " " + held + ", not " + given +
                                "; leave the argument out to take the saved one");
}

// Every argument is converted and checked before the directory is opened, so a bad argument never
// touches the files.
PyIndex* index_open(nb::handle path_arg, nb::handle dimension_arg, nb::handle metric_arg, nb::handle encoding_arg,
                    nb::handle durability_arg, nb::handle fraction_arg, nb::handle min_bytes_arg) {
    const std::string path = to_path(path_arg, "path");
    std::optional<std::uint64_t> dimension;
    if (!dimension_arg.is_none()) dimension = to_count(dimension_arg, "dimension");
    std::optional<std::string> metric_name, encoding_name;
    if (!metric_arg.is_none()) metric_name = std::string(to_text(metric_arg, "metric"));
    if (!encoding_arg.is_none()) encoding_name = std::string(to_text(encoding_arg, "encoding"));
    // The defaults are parsed even when the caller gave no name, and they only shape a new index,
    // because `config` exists only with a dimension.
    const VectorMetric metric = parse_metric(metric_name.value_or("cosine"));
    const VectorEncoding encoding = parse_encoding(encoding_name.value_or("i8"));
    LiveOptions options;
    options.durability = parse_durability(durability_arg);
    options.checkpoint_fraction = to_fraction(fraction_arg);
    options.checkpoint_min_bytes = to_count(min_bytes_arg, "checkpoint_min_bytes");

    std::optional<IndexConfig> config;
    // Without a dimension, `config` stays empty and only an existing index can be opened; with
    // one, the directory may create the index.
    if (dimension) config = IndexConfig{static_cast<std::size_t>(*dimension), metric, encoding};
    auto opened = without_gil([&] { return LiveDirectory::open(path, config, options); });
    if (!opened) {
        const TessarinError& error = opened.error();
        // A core error naming the parameter "dimension" means the directory is empty and no
        // dimension was given; it is worded here as a ValueError.
        const auto* missing = error.get_if<errors::InvalidQueryParameter>();
        if (missing != nullptr && missing->name == "dimension") {
            raise(PyExc_ValueError, "Index.open: '" + path + "' holds no index yet; give its dimension to create one");
        }
        const auto* failed = error.get_if<errors::Persistence>();
        // A failed exclusive lock means another open index or a save holds the directory; the core
        // error keeps its own text behind this prefix.
        if (failed != nullptr && failed->operation.starts_with("acquire exclusive save lock")) {
            raise_core_error(error, "Index.open: '" + path + "' is open elsewhere (or being saved); close it there first: ");
        }
        raise_core_error(error);
    }
    auto self = std::make_unique<PyIndex>(std::move(opened.value().index));
    // Setting `live_path` beside `live` is what lets `check_open` tell a closed index apart from
    // one that was never opened from a directory.
    self->live = std::make_unique<LiveDirectory>(std::move(opened.value().live));
    self->live_path = path;
    // An existing index keeps its settings: one given that differs is refused.
    if (dimension) check_setting(path, "dimension", std::to_string(*dimension), std::to_string(self->index.dimension()));
    if (metric_name) check_setting(path, "metric", *metric_name, metric_name_of(*self));
    if (encoding_name) check_setting(path, "encoding", *encoding_name, encoding_name_of(*self));
    // Ownership passes to Python through the `take_ownership` policy given at registration.
    return self.release();
}

nb::dict index_checkpoint(PyIndex& self) {
    // The exclusive borrow keeps every other use of this index out while the snapshot is written.
    ExclusiveBorrow borrow(self.flag);
    check_open(self);
    // A closed index is reported first by `check_open`; only an index that was never opened from a
    // directory reaches this message.
    if (!self.live) raise(PyExc_ValueError, "checkpoint: the index was not opened from a directory (Index.open)");
    const SavedSnapshot saved = unwrap(without_gil([&] { return self.live->checkpoint(self.index); }));
    return file_size_report_to_py(saved.report);
}

void index_close(PyIndex& self) {
    ExclusiveBorrow borrow(self.flag);
    // A second close, or a close of an in-memory index, does nothing.
    if (!self.live) return;
    const Status closed = without_gil([&] { return self.live->close(self.index); });
    // The directory is dropped even when closing fails, so the index counts as closed and later
    // changes are refused before the error is raised.
    self.live.reset();
    if (!closed) raise_core_error(closed.error());
}

}  // namespace

// There are three states: never opened from a directory (both empty), open (`live` set) and closed
// (`live` empty, path kept); only the last is refused.
void check_open(const PyIndex& self) {
    if (!self.live && !self.live_path.empty()) {
        raise(PyExc_ValueError, "the index opened from '" + self.live_path +
                                    "' is closed: changes are refused (reopen it with Index.open)");
    }
}

// With a live directory the change is logged there before the call returns; otherwise it changes
// memory only. After `close`, `live` is empty and these fall to the in-memory path, so
// `check_open` is the guard for that state.
Result<std::vector<std::vector<std::uint64_t>>> upsert_documents(PyIndex& self,
                                                                 std::span<const DocumentSource> documents) {
    if (self.live) return self.live->upsert_documents(self.index, documents);
    return self.index.upsert_documents(documents);
}

Result<std::size_t> delete_document(PyIndex& self, const std::string& id) {
    if (self.live) {
        const std::string_view view = id;
        // A single id goes to the live directory as a span of one view into `id`.
        return self.live->delete_documents(self.index, std::span(&view, 1));
    }
    return self.index.delete_document(id);
}

Result<std::size_t> delete_documents(PyIndex& self, std::span<const std::string_view> ids) {
    if (self.live) return self.live->delete_documents(self.index, ids);
    return self.index.delete_documents(ids);
}

Result<std::size_t> delete_documents_where(PyIndex& self, const Filter& filter) {
    if (self.live) return self.live->delete_documents_where(self.index, filter);
    return self.index.delete_documents_where(filter);
}

Result<bool> update_document_metadata(PyIndex& self, std::string_view id, const MetadataMap& metadata) {
    if (self.live) return self.live->update_document_metadata(self.index, id, metadata);
    return self.index.update_document_metadata(id, metadata);
}

Result<CompactionReport> compact(PyIndex& self) {
    if (self.live) return self.live->compact(self.index);
    return self.index.compact();
}

void warn_of_pending_changes(const std::string& path) {
    const bool pending = without_gil([&] {
        // A failure to inspect the directory counts as no pending changes, so it never stops the
        // load.
        auto found = has_pending_changes(path);
        return found && found.value();
    });
    if (!pending) return;
    const std::string message = "'" + path +
                                "' holds changes logged after its last checkpoint, which Index.load leaves out; "
                                "open it with Index.open to apply them";
    // Stack level 2 points the warning at the caller's line; when warnings are turned into errors,
    // the warning becomes the raised Python error.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) != 0) throw nb::python_error();
}

void register_live(nb::class_<PyIndex>& index_class) {
    // The default of 64 << 20 is 67108864 bytes, the number written in the signature; `__exit__`
    // returns None, so an exception from the `with` body still propagates after the close.
    index_class
        .def_static("open", &index_open, "path"_a.none(), "dimension"_a.none() = nb::none(),
                    "metric"_a.none() = nb::none(), "encoding"_a.none() = nb::none(), nb::kw_only(),
                    "durability"_a.none() = "sync", "checkpoint_fraction"_a.none() = 0.5,
                    "checkpoint_min_bytes"_a.none() = std::uint64_t{64} << 20, nb::rv_policy::take_ownership,
                    nb::sig("def open(path, dimension=None, metric=None, encoding=None, *, durability=\"sync\", "
                            "checkpoint_fraction=0.5, checkpoint_min_bytes=67108864)"))
        .def("checkpoint", &index_checkpoint, nb::sig("def checkpoint()"))
        .def("close", &index_close, nb::sig("def close()"))
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](PyIndex& self, nb::handle, nb::handle, nb::handle) { index_close(self); },
             "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none());
}

}  // namespace tessarin::python
