// The Python `Index`: the object behind it, and the entries that python/index.cpp
// registers from the sources beside it: adding documents (python/add.cpp) and the
// underscored helpers of the sharded index (python/shards.cpp). Each entry
// converts its arguments, runs the core with the interpreter lock released, and
// converts the result back.
#pragma once

#include <memory>  // std::unique_ptr
#include <new>     // placement new
#include <string>  // std::string

#include "core/database/live_directory.h"
#include "core/index/exact_index.h"
#include "python/binding.h"

namespace tessarin::python {

/// @brief The Python `Index`: one exact vector index and the borrow flag guarding it.
struct PyIndex {
    // In a union so that the destructor can choose not to run it (below).
    union {
        ExactVectorIndex index;
    };
    BorrowFlag flag;
    /// The open live directory every change is logged to (`Index.open`); null for
    /// an index in memory only, and after `close`.
    std::unique_ptr<LiveDirectory> live;
    /// The directory an index opened live came from; empty for the others. Its
    /// changes are refused once `live` is gone.
    std::string live_path;

    explicit PyIndex(ExactVectorIndex value) : index(std::move(value)) {
        flag.on_fork_in_child([this] {
            index.recover_after_fork();
            // The child shares the parent's log and lock: it must neither write
            // the one nor release the other (an unlock here would unlock both).
            if (live) static_cast<void>(live.release());
        });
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

// python/add.cpp

nb::list index_add(PyIndex& self, nb::handle documents);
nb::list index_add_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                          nb::handle metadata_arg, nb::handle progress_arg);
/// Where `add(documents)` would stop, without changing the index.
nb::tuple index_check_documents(PyIndex& self, nb::handle documents);
/// Where `add_arrays(...)` would stop, without changing the index.
nb::tuple index_check_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                             nb::handle metadata_arg, nb::handle progress_arg);

// python/index.cpp

/// The settings by the names the constructor takes.
const char* metric_name_of(const PyIndex& self);
const char* encoding_name_of(const PyIndex& self);

// python/live.cpp

/// Raises ValueError when the index was opened live and is closed now.
void check_open(const PyIndex& self);
// The changes of an index, through its change log when it is open live; called
// without the interpreter lock, after `check_open`.
Result<std::vector<std::vector<std::uint64_t>>> upsert_documents(PyIndex& self,
                                                                 std::span<const DocumentSource> documents);
Result<std::size_t> delete_document(PyIndex& self, const std::string& id);
Result<std::size_t> delete_documents(PyIndex& self, std::span<const std::string_view> ids);
Result<std::size_t> delete_documents_where(PyIndex& self, const Filter& filter);
Result<bool> update_document_metadata(PyIndex& self, std::string_view id, const MetadataMap& metadata);
Result<CompactionReport> compact(PyIndex& self);
/// Registers `open`, `checkpoint`, `close`, `__enter__` and `__exit__`.
void register_live(nb::class_<PyIndex>& index_class);
/// After a load: a UserWarning when the directory holds logged changes it skipped.
void warn_of_pending_changes(const std::string& path);

// python/shards.cpp

nb::dict index_keyword_statistics(PyIndex& self, nb::handle text_arg);
nb::list index_keyword_search_with_statistics(PyIndex& self, nb::handle text_arg, nb::handle statistics_arg,
                                              nb::handle limit_arg, nb::handle where_arg);
nb::dict index_hybrid_candidates(PyIndex& self, nb::handle text_arg, nb::handle embedding_arg,
                                 nb::handle statistics_arg, nb::handle limit_arg, nb::handle where_arg,
                                 nb::handle vector_candidates_arg, nb::handle keyword_candidates_arg,
                                 nb::handle alpha_arg);
nb::list index_fuse_hybrid(nb::handle vector_hits_arg, nb::handle keyword_hits_arg, nb::handle limit_arg,
                           nb::handle alpha_arg);

}  // namespace tessarin::python
