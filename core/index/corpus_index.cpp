/*
 * Rebuilds the lookups that the plain corpus form derives from its chunk vector, removes one
 * record's identities from the paired forward and reverse maps, and checks that identities,
 * records and chunks agree. rebuild_offsets_and_versions has to run after `chunks` changes,
 * because get and validate read the offsets it fills. validate stops at the first broken rule and
 * names it in an InvalidFormat error.
 */
#include "core/index/corpus_index.h"

#include <algorithm>  // std::max

#include "core/base/numeric.h"

namespace tessarin {

// Every derived field is reset first, so a rebuild never mixes old entries with new ones.
void CorpusIndex::rebuild_offsets_and_versions() {
    chunk_offsets.clear();
    active_offsets = OffsetSet{};
    record_generations.clear();
    next_chunk_id = 0;
    const std::uint64_t limit = dense_id_limit();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const StoredChunk& stored = chunks[i];
        // next_chunk_id ends one past the largest stored id. The saturating add leaves an id of
        // UINT64_MAX at UINT64_MAX instead of wrapping to 0.
        next_chunk_id = std::max(next_chunk_id, saturating_add(stored.chunk_id, 1));
        chunk_offsets.set(stored.chunk_id, i, limit);
        // A document's generation is the largest of its chunks' generations, deleted chunks
        // included. For chunks of one document with generations 3, 7 and 5, the result is 7.
        auto [entry, inserted] = record_generations.try_emplace(stored.document_id, stored.generation);
        if (!inserted) entry->second = std::max(entry->second, stored.generation);
        if (!stored.deleted) active_offsets.insert(i);
    }
}

void CorpusIndex::remove_chunk_identities_for_record(const RecordId& record_id) {
    // The record's identities are adjacent in the forward map; in a consistent index
    // the reverse map holds the same pairs, so their chunk ids find the reverse
    // entries without scanning the whole map on every upsert.
    auto first = identity_to_chunk.lower_bound(ChunkIdentity{record_id, ChunkKey::from_trusted("")});
    // Identities sort by record first, so the scan stops at the first identity of another record
    // or at the end of the map.
    while (first != identity_to_chunk.end() && first->first.record_id == record_id) {
        auto reverse = chunk_to_identity.find(first->second);
        // The reverse entry is erased only when it names this record. This leaves another record's
        // entry alone when a chunk id has been reused.
        if (reverse != chunk_to_identity.end() && reverse->second.record_id == record_id) {
            chunk_to_identity.erase(reverse);
        }
        first = identity_to_chunk.erase(first);
    }
}

Status CorpusIndex::validate() const {
    if (record_store.corpus_id != corpus_id) {
        return errors::InvalidFormat{"canonical record corpus does not match the index corpus"};
    }
    if (Status status = RecordStore::validate(record_store); !status) return status;
    // Records each chunk id as it is seen, so a second identity for the same id is reported.
    std::map<std::uint64_t, bool> named;
    for (const auto& [identity, chunk_id] : identity_to_chunk) {
        const std::string name = identity.record_id.str() + "/" + identity.chunk_key.str();
        if (!named.emplace(chunk_id, true).second) {
            return errors::InvalidFormat{"multiple external chunk identities resolve to internal chunk ID " +
                                         std::to_string(chunk_id)};
        }
        if (!record_store.records.contains(identity.record_id)) {
            return errors::InvalidFormat{"chunk identity " + name + " references a missing canonical record"};
        }
        const auto offset = chunk_offsets.get(chunk_id);
        if (!offset || *offset >= chunks.size()) {
            return errors::InvalidFormat{"chunk identity " + name + " references unavailable internal chunk ID " +
                                         std::to_string(chunk_id)};
        }
        const StoredChunk& stored = chunks[*offset];
        if (stored.deleted || stored.document_id != identity.record_id.str()) {
            return errors::InvalidFormat{"chunk identity " + name + " does not resolve to its active canonical record"};
        }
        auto reverse = chunk_to_identity.find(chunk_id);
        if (reverse == chunk_to_identity.end() || reverse->second != identity) {
            return errors::InvalidFormat{"reverse identity mapping is missing for internal chunk ID " +
                                         std::to_string(chunk_id)};
        }
    }
    // The per-identity checks only show that every forward pair has its reverse. Equal sizes rule
    // out extra reverse entries.
    if (identity_to_chunk.size() != chunk_to_identity.size()) {
        return errors::InvalidFormat{"forward and reverse chunk identity mapping sizes differ"};
    }
    return {};
}

}  // namespace tessarin
