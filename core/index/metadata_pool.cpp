/*
 * Interns metadata maps. A map is hashed, and the `by_hash_` entries with that hash are compared
 * against it. A match gains a reference; otherwise the map fills a recycled id from `free_` or a
 * new slot at the end. `release` drops a reference, and at zero it removes the hash entry, clears
 * the map and queues the id for reuse. Ids index `entries_` directly, so `get`, `retain` and
 * `payload_bytes` need no lookup.
 */
#include "core/index/metadata_pool.h"

#include <bit>          // std::bit_cast
#include <functional>   // std::hash
#include <string_view>  // std::string_view

namespace tessarin {

namespace {

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) noexcept {
    // Shifts of the running hash enter each step, so the order in which fields are mixed changes
    // the result.
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash;
}

std::uint64_t hash_metadata(const MetadataMap& metadata) noexcept {
    // The kind is mixed in beside the value, so, for example, integer 1 and boolean true give
    // different inputs.
    std::uint64_t hash = metadata.size();
    for (const auto& [name, value] : metadata) {
        hash = mix(hash, std::hash<std::string_view>{}(name));
        hash = mix(hash, static_cast<std::uint64_t>(value.kind()));
        switch (value.kind()) {
            case MetadataKind::String: hash = mix(hash, std::hash<std::string_view>{}(value.as_string())); break;
            case MetadataKind::Integer: hash = mix(hash, static_cast<std::uint64_t>(value.as_integer())); break;
            // Floats are hashed by their raw bits, so -0.0 and 0.0 hash differently.
            case MetadataKind::Float: hash = mix(hash, std::bit_cast<std::uint64_t>(value.as_float())); break;
            case MetadataKind::Boolean: hash = mix(hash, value.as_boolean() ? 1 : 0); break;
            case MetadataKind::TimestampMillis:
                hash = mix(hash, static_cast<std::uint64_t>(value.as_timestamp_millis()));
                break;
        }
    }
    return hash;
}

}  // namespace

// Searches before copying, so a hit costs no copy. A miss hashes the map again inside `acquire`.
MetadataPool::Id MetadataPool::acquire_copy(const MetadataMap& metadata) {
    auto [first, last] = by_hash_.equal_range(hash_metadata(metadata));
    for (auto it = first; it != last; ++it) {
        Entry& entry = entries_[it->second];
        if (entry.metadata == metadata) {
            ++entry.references;
            return it->second;
        }
    }
    return acquire(metadata);
}

MetadataPool::Id MetadataPool::acquire(MetadataMap metadata) {
    const std::uint64_t hash = hash_metadata(metadata);
    auto [first, last] = by_hash_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        Entry& entry = entries_[it->second];
        if (entry.metadata == metadata) {
            ++entry.references;
            return it->second;
        }
    }
    Id id;
    if (!free_.empty()) {
        id = free_.back();
        // The hash entry is added before the id leaves `free_`. If the emplace throws, the id is
        // still on the free list.
        by_hash_.emplace(hash, id);
        free_.pop_back();
    } else {
        id = static_cast<Id>(entries_.size());
        entries_.emplace_back();
        try {
            by_hash_.emplace(hash, id);
        } catch (...) {
            // The new slot is dropped again, so a failed insertion leaves `entries_` as it was.
            entries_.pop_back();
            throw;
        }
    }
    Entry& entry = entries_[id];
    // Computed before the move below, while `metadata` still holds the map.
    entry.payload_bytes = estimated_metadata_payload_bytes(metadata);
    entry.metadata = std::move(metadata);
    entry.hash = hash;
    entry.references = 1;
    return id;
}

void MetadataPool::release(Id id) noexcept {
    Entry& entry = entries_[id];
    // Other holders remain, so the map stays.
    if (--entry.references > 0) return;
    auto [first, last] = by_hash_.equal_range(entry.hash);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            by_hash_.erase(it);
            break;
        }
    }
    entry.metadata.clear();
    // The free list never outgrows the entries, so its room is reserved up front.
    if (free_.capacity() < entries_.size()) {
        // `release` is noexcept, so a failed reserve is caught. The id is then never recycled, and
        // its slot stays with zero references.
        try {
            free_.reserve(entries_.capacity());
        } catch (...) {
            return;  // the entry stays empty and unused
        }
    }
    free_.push_back(id);
}

}  // namespace tessarin
