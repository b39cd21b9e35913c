// Reaches index states that the public operations produce only through a saved
// file, or only after a million appends. One definition for every test source:
// the index names this struct as its friend.
#pragma once

#include <cstdint>  // std::uint64_t

#include "core/index/exact_index.h"

namespace tessarin {

struct ExactVectorIndexTestAccess {
    // An index without keyword state.
    static void drop_keyword_state(ExactVectorIndex& index) { index.retrieval_.bm25.reset(); }
    // A chunk tombstoned behind the keyword and metadata indexes' back.
    static void mark_deleted_only_in_corpus(ExactVectorIndex& index, std::uint64_t chunk_id) {
        index.corpus_.deleted_[*index.corpus_.chunk_offsets().get(chunk_id)] = 1;
    }
    // The chunk counter where a compaction leaves it after dropping a record whose
    // chunks took every id up to `next` - 1 (or a load, from a file whose largest id
    // is `next` - 1). `next` must not be below the counter.
    static void advance_chunk_counter(ExactVectorIndex& index, std::uint64_t next) {
        index.corpus_.next_chunk_id_ = next;
    }
};

}  // namespace tessarin
