// The Python `Index`: the object behind it, and the entries that python/index.cpp
// registers from the sources beside it: adding documents (python/add.cpp) and the
// underscored helpers of the sharded index (python/shards.cpp). Each entry
// converts its arguments, runs the core with the interpreter lock released, and
// converts the result back.
#pragma once

#include <new>  // placement new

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

// python/add.cpp

nb::list index_add(PyIndex& self, nb::handle documents);
nb::list index_add_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                          nb::handle metadata_arg, nb::handle progress_arg);
/// Where `add(documents)` would stop, without changing the index.
nb::tuple index_check_documents(PyIndex& self, nb::handle documents);
/// Where `add_arrays(...)` would stop, without changing the index.
nb::tuple index_check_arrays(PyIndex& self, nb::handle ids_arg, nb::handle texts_arg, nb::handle embeddings_arg,
                             nb::handle metadata_arg, nb::handle progress_arg);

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
