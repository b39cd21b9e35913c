// Metadata maps shared by the chunks (and document records) that carry equal
// ones: each distinct map is kept once, with a reference count, and freed with
// its last reference. Ids stay valid while referenced.
#pragma once

#include <cstdint>        // std::uint32_t, std::uint64_t
#include <unordered_map>  // std::unordered_multimap
#include <vector>         // std::vector

#include "core/model/metadata.h"

namespace tessarin {

/// @brief Distinct metadata maps, each kept once for every chunk (and document
/// record) carrying an equal one: the chunks of a document usually share their
/// document's map, and a map costs several times its payload.
class MetadataPool {
public:
    using Id = std::uint32_t;

    /// The id of a map identical to `metadata` (floats bit for bit), with one more reference.
    Id acquire(MetadataMap metadata);
    /// The same, copying `metadata` only when no identical map is held yet.
    Id acquire_copy(const MetadataMap& metadata);
    void retain(Id id) noexcept { ++entries_[id].references; }
    /// Drops one reference; the map is freed with its last.
    void release(Id id) noexcept;
    const MetadataMap& get(Id id) const noexcept { return entries_[id].metadata; }
    /// `estimated_metadata_payload_bytes` of the map, computed once.
    std::uint64_t payload_bytes(Id id) const noexcept { return entries_[id].payload_bytes; }

private:
    struct Entry {
        MetadataMap metadata;
        std::uint64_t hash = 0;
        std::uint64_t payload_bytes = 0;
        std::uint32_t references = 0;
    };
    std::vector<Entry> entries_;
    std::vector<Id> free_;
    std::unordered_multimap<std::uint64_t, Id> by_hash_;
};

}  // namespace tessarin
