// The plain form of a corpus: ordered maps and whole chunk records, able to hold
// whatever a file says so that the checks can name what is wrong. The live index
// keeps `CorpusState` (core/index/corpus_state.h) instead; this form serves the
// tests that compare the two and check the identity rules in their plainest terms.
#pragma once

#include <cstdint>     // std::uint64_t
#include <functional>  // std::less
#include <map>         // std::map
#include <string>      // std::string
#include <vector>      // std::vector

#include "core/base/error.h"
#include "core/base/offset_set.h"
#include "core/index/corpus_state.h"
#include "core/model/record_store.h"
#include "core/model/types.h"

namespace tessarin {

/// @brief Corpus-level state of one index.
struct CorpusIndex {
    CorpusId corpus_id = CorpusId::from_trusted("default");
    RecordStore record_store{CorpusId::from_trusted("default"), {}};
    std::vector<StoredChunk> chunks;
    ChunkOffsetTable chunk_offsets;
    /// Offsets of the live chunks. Offsets are handed out in increasing order and
    /// compaction renumbers in order, so "in the order added" is ascending order.
    OffsetSet active_offsets;
    std::uint64_t generation = 0;
    std::map<ChunkIdentity, std::uint64_t> identity_to_chunk;
    std::map<std::uint64_t, ChunkIdentity> chunk_to_identity;
    std::uint64_t next_chunk_id = 0;
    std::map<std::string, std::uint64_t, std::less<>> record_generations;

    /// Ids below this grow the dense offset table of `chunk_count` chunks.
    static std::uint64_t dense_id_limit(std::size_t chunk_count) noexcept {
        return ChunkOffsetTable::dense_id_limit(chunk_count);
    }
    std::uint64_t dense_id_limit() const noexcept { return dense_id_limit(chunks.size()); }

    /// Recomputes offsets, live offsets, the next chunk id and record generations from `chunks`.
    void rebuild_offsets_and_versions();
    /// Removes every identity of one record from both maps.
    void remove_chunk_identities_for_record(const RecordId& record_id);
    /// The identity and record checks every save and load run; `InvalidFormat` on the first failure.
    Status validate() const;
};

}  // namespace tessarin
