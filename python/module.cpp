// The extension module `tessarin._native`: registration of its items in their
// fixed order, and the module-level functions (`chunk_text`, the worker pool's
// thread count).
#include <string>  // std::string
#include <vector>  // std::vector

#include "core/base/worker_pool.h"
#include "ingest/chunker.h"
#include "python/binding.h"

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

    // The lock the Python faces wait on, after everything above.
    register_readers_writer_lock(module);
}
