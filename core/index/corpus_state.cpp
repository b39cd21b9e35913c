/*
 * Holds a corpus in columns: each chunk offset has one entry in parallel vectors for chunk id,
 * owning record slot, generation, tombstone flag, text end, metadata id and encoded key, and all
 * chunk texts are packed into one buffer. Records are interned by name in an open-addressed table
 * whose entries carry hash bits and slot numbers. Chunk ids reach offsets through
 * ChunkOffsetTable. Live writes go through append_chunk. Loading instead pushes rows with
 * append_loaded_chunk, sets keys and records, and then calls finish_loading to rebuild offsets,
 * record generations and live spans. Each metadata id stored in a column or record holds one pool
 * reference.
 */
#include "core/index/corpus_state.h"

#include <algorithm>  // std::max, std::sort, std::adjacent_find, std::find
#include <bit>        // std::bit_cast
#include <charconv>   // std::to_chars
#include <cmath>      // std::isfinite
#include <cstring>    // std::memcpy

#include "core/base/numeric.h"

namespace tessarin {

// Checks the dense vector first and the sparse map second. An id is found if either part holds it.
std::optional<std::size_t> ChunkOffsetTable::get(std::uint64_t chunk_id) const noexcept {
    if (chunk_id < dense_.size()) {
        const std::size_t offset = dense_[static_cast<std::size_t>(chunk_id)];
        if (offset != empty) return offset;
    }
    // The dense part may have grown over an id the map took while it lay far beyond.
    if (sparse_.empty()) return std::nullopt;
    auto found = sparse_.find(chunk_id);
    if (found == sparse_.end()) return std::nullopt;
    return found->second;
}

// An id goes to the dense vector when it already fits there or is below the limit, and to the
// sparse map otherwise. For example, with a limit of 1048580, id 10 resizes the dense vector to 11
// entries, while id 5000000 goes into the map.
void ChunkOffsetTable::set(std::uint64_t chunk_id, std::size_t offset, std::uint64_t dense_limit) {
    if (chunk_id < dense_.size() || chunk_id < dense_limit) {
        if (chunk_id >= dense_.size()) dense_.resize(static_cast<std::size_t>(chunk_id) + 1, empty);
        dense_[static_cast<std::size_t>(chunk_id)] = offset;
    } else {
        sparse_[chunk_id] = offset;
    }
    // length_ is one past the largest id set. It stays at UINT64_MAX for that id, where adding 1
    // would wrap.
    length_ = std::max(length_, chunk_id == UINT64_MAX ? chunk_id : chunk_id + 1);
}

// The limit is four times the chunk count plus 2^20, saturating. For 1000 chunks that gives 4000 +
// 1048576 = 1052576.
std::uint64_t ChunkOffsetTable::dense_id_limit(std::size_t chunk_count) noexcept {
    // Generous for counters (ids near the chunk count), bounded for hostile ids.
    return saturating_add(saturating_mul(chunk_count, 4), std::uint64_t{1} << 20);
}

void ChunkOffsetTable::clear() noexcept {
    dense_.clear();
    sparse_.clear();
    length_ = 0;
}

// ---------------------------------------------------------------------------------
// Corpus state

RecordValue record_value_of(const MetadataValue& value) {
    // Timestamps become plain i64 values, so the record side loses the timestamp kind;
    // restore_document_timestamps recovers it on load.
    switch (value.kind()) {
        case MetadataKind::String: return RecordValue::string(value.as_string());
        case MetadataKind::Integer: return RecordValue::i64(value.as_integer());
        case MetadataKind::Float: return RecordValue::f64(value.as_float());
        case MetadataKind::Boolean: return RecordValue::boolean(value.as_boolean());
        case MetadataKind::TimestampMillis: return RecordValue::i64(value.as_timestamp_millis());
    }
    // Reached only for a kind value outside the listed cases.
    return RecordValue();
}

namespace {

constexpr std::string_view ordinal_prefix = CorpusState::ordinal_prefix;
constexpr std::string_view document_type = CorpusState::document_type;

// The number of a key spelled exactly "ordinal-{n}" (no sign, no leading zero), if small enough.
std::optional<std::uint32_t> ordinal_of(std::string_view key) noexcept {
    if (!key.starts_with(ordinal_prefix)) return std::nullopt;
    const std::string_view digits = key.substr(ordinal_prefix.size());
    // The rules allow at most 10 digits and reject leading zeros, so only one key spelling maps to
    // each number and "ordinal-07" stays a general key.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Only values below 2^31 count as ordinals, so the result fits in 31 bits.
    if (value >= 0x80000000u) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Counts the digits without formatting, so 0 gives 1 and 12345 gives 5. payload_bytes uses this to
// size ordinal keys.
std::size_t decimal_digits(std::uint32_t value) noexcept {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

CorpusState::CorpusState(CorpusId corpus_id) : corpus_id_(std::move(corpus_id)) {}

// offset must be below size(), since the columns are indexed without a check.
ChunkView CorpusState::view(std::size_t offset) const noexcept {
    return ChunkView{document_id(offset), text(offset), chunk_ids_[offset], metadata(offset), generations_[offset],
                     deleted(offset)};
}

std::optional<ChunkView> CorpusState::chunk(std::uint64_t chunk_id) const noexcept {
    const auto offset = chunk_offsets_.get(chunk_id);
    // An id that maps to an offset past the end is treated as absent.
    if (!offset || *offset >= size()) return std::nullopt;
    return view(*offset);
}

std::size_t CorpusState::tombstoned_count() const noexcept {
    std::size_t count = 0;
    // Each flag is 0 or 1, so the sum is the number of tombstoned chunks.
    for (std::uint8_t flag : deleted_) count += flag;
    return count;
}

namespace {

// Mask for the upper 32 bits. A table entry keeps the name hash there and slot + 1 in the lower 32
// bits, so 0 can mark an empty entry.
constexpr std::uint64_t name_hash_bits = ~std::uint64_t{0} << 32;

// Only the upper 32 bits of std::hash are kept, which makes the result combine with a slot number
// by OR.
std::uint64_t name_hash(std::string_view id) noexcept {
    return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id)) & name_hash_bits;
}

// An entry's first position: from the hash bits it keeps, so rehashing needs no name.
std::size_t name_position(std::uint64_t entry, std::size_t mask) noexcept {
    return static_cast<std::size_t>(entry >> 32) & mask;
}

// Undoes the + 1 stored by intern_record.
CorpusState::Slot entry_slot(std::uint64_t entry) noexcept {
    return static_cast<CorpusState::Slot>(entry & ~name_hash_bits) - 1;
}

}  // namespace

// Linear probing from the hash position. An empty entry ends the search, and intern_record's load
// limit keeps some entries empty.
std::optional<CorpusState::Slot> CorpusState::find_record(std::string_view id) const noexcept {
    if (name_table_.empty()) return std::nullopt;
    const std::size_t mask = name_table_.size() - 1;
    const std::uint64_t hash = name_hash(id);
    for (std::size_t i = name_position(hash, mask);; i = (i + 1) & mask) {
        const std::uint64_t entry = name_table_[i];
        if (entry == 0) return std::nullopt;
        // The hash bits are compared before the stored name, so most non-matching entries skip the
        // string compare.
        if ((entry & name_hash_bits) == hash && record_name(entry_slot(entry)) == id) return entry_slot(entry);
    }
}

std::optional<std::uint64_t> CorpusState::record_generation(std::string_view id) const noexcept {
    const auto slot = find_record(id);
    // A record that is known but has never had a generation set gives nullopt, not 0.
    if (!slot || !slots_[*slot].has_generation) return std::nullopt;
    return slots_[*slot].generation;
}

// Rebuilds the record from the slot's pooled metadata and its stored content.
Record CorpusState::document_record(const RecordSlot& slot, Slot index) const {
    Record record;
    record.id = RecordId::from_trusted(std::string(record_name(index)));
    record.record_type = RecordType::from_trusted(std::string(document_type));
    for (const auto& [name, value] : metadata_.get(slot.metadata)) {
        record.fields.emplace(FieldName::from_trusted(name), record_value_of(value));
    }
    // Content is always set, even to an empty view, because set_document_record stores only
    // non-empty content.
    record.content.emplace(content(index));
    return record;
}

std::string_view CorpusState::content(Slot slot) const noexcept {
    auto found = contents_.find(slot);
    return found == contents_.end() ? std::string_view() : std::string_view(found->second);
}

std::uint64_t CorpusState::content_bytes() const noexcept {
    std::uint64_t bytes = 0;
    for (const auto& [slot, text] : contents_) bytes += text.size();
    return bytes;
}

std::optional<Record> CorpusState::record(std::string_view id) const {
    const auto slot = find_record(id);
    if (!slot) return std::nullopt;
    const RecordSlot& record = slots_[*slot];
    switch (record.body) {
        // A name can be interned with no record body, for example after erase_record or when only
        // chunks refer to it.
        case Body::None: return std::nullopt;
        case Body::Document: return document_record(record, *slot);
        case Body::General: return general_records_.at(*slot);
    }
    return std::nullopt;
}

RecordStore CorpusState::record_store() const {
    RecordStore store{corpus_id_, {}};
    // Records are collected in slot order; the map orders them by id.
    for (Slot slot = 0; slot < slots_.size(); ++slot) {
        if (auto record = this->record(record_name(slot))) {
            RecordId key = record->id;
            store.records.emplace(std::move(key), std::move(*record));
        }
    }
    return store;
}

// An ordinal key is spelled back from its number, and a general key reads the stored string its
// index names.
std::string CorpusState::key_text(std::uint32_t key) const {
    if ((key & general_key_bit) != 0) return general_keys_[key & ~general_key_bit];
    return std::string(ordinal_prefix) + std::to_string(key);
}

std::vector<std::pair<ChunkIdentity, std::uint64_t>> CorpusState::chunk_identities() const {
    std::vector<std::pair<ChunkIdentity, std::uint64_t>> identities;
    for (std::size_t offset = 0; offset < size(); ++offset) {
        // Tombstoned chunks, and loaded chunks that never got a key, have no identity.
        if (keys_[offset] == no_key) continue;
        identities.emplace_back(ChunkIdentity{RecordId::from_trusted(std::string(document_id(offset))),
                                              ChunkKey::from_trusted(key_text(keys_[offset]))},
                                chunk_ids_[offset]);
    }
    // Sorted by identity, so validate reports faults in the same order CorpusIndex walks its
    // forward map.
    std::sort(identities.begin(), identities.end());
    return identities;
}

Status CorpusState::validate() const {
    // The record store's corpus is this state's by construction. Document records
    // are their metadata converted, so checking it is checking them.
    for (Slot slot = 0; slot < slots_.size(); ++slot) {
        const RecordSlot& record = slots_[slot];
        if (record.body == Body::General) {
            // General records are checked in full. For document records only non-finite floats are
            // passed to the value check.
            if (Status status = Record::validate(general_records_.at(slot)); !status) return status;
        } else if (record.body == Body::Document) {
            for (const auto& [name, value] : metadata_.get(record.metadata)) {
                if (value.kind() == MetadataKind::Float && !std::isfinite(value.as_float())) {
                    if (Status status = RecordValue::validate(record_value_of(value), name); !status) return status;
                }
            }
        }
    }
    // Every identity is a key stored with its chunk, so in a consistent state each
    // named chunk is live, its record has a body and its id leads back to it. That
    // is checked in one pass without building the identities; only a state that
    // fails it goes on to the walk in identity order that names the first fault.
    bool consistent = true;
    for (std::size_t offset = 0; offset < size() && consistent; ++offset) {
        if (keys_[offset] == no_key) continue;
        const auto found = chunk_offsets_.get(chunk_ids_[offset]);
        // The slow path is taken when any keyed chunk is tombstoned, lacks a record body, or has
        // an id that leads elsewhere. Two keyed chunks sharing an id cannot both satisfy *found ==
        // offset, so duplicate ids also end up there.
        consistent = deleted_[offset] == 0 && slots_[records_[offset]].body != Body::None && found && *found == offset;
    }
    if (consistent) return {};
    const auto identities = chunk_identities();
    std::vector<std::uint64_t> named;
    named.reserve(identities.size());
    for (const auto& [identity, chunk_id] : identities) named.push_back(chunk_id);
    std::sort(named.begin(), named.end());
    // A sorted copy shows at once whether any id repeats, so the per-identity search runs only
    // when one does.
    const bool repeated = std::adjacent_find(named.begin(), named.end()) != named.end();
    std::vector<std::uint64_t> seen;
    for (const auto& [identity, chunk_id] : identities) {
        const std::string name = identity.record_id.str() + "/" + identity.chunk_key.str();
        if (repeated) {
            // Rare enough (only ids past the counter's end repeat) to search linearly.
            if (std::find(seen.begin(), seen.end(), chunk_id) != seen.end()) {
                return errors::InvalidFormat{"multiple external chunk identities resolve to internal chunk ID " +
                                             std::to_string(chunk_id)};
            }
            seen.push_back(chunk_id);
        }
        const auto slot = find_record(identity.record_id.str());
        if (!slot || slots_[*slot].body == Body::None) {
            return errors::InvalidFormat{"chunk identity " + name + " references a missing canonical record"};
        }
        const auto offset = chunk_offsets_.get(chunk_id);
        if (!offset || *offset >= size()) {
            return errors::InvalidFormat{"chunk identity " + name + " references unavailable internal chunk ID " +
                                         std::to_string(chunk_id)};
        }
        if (deleted(*offset) || document_id(*offset) != identity.record_id.str()) {
            return errors::InvalidFormat{"chunk identity " + name + " does not resolve to its active canonical record"};
        }
        // The key stored at the resolved offset must spell this identity's chunk key.
        if (keys_[*offset] == no_key || key_text(keys_[*offset]) != identity.chunk_key.str()) {
            return errors::InvalidFormat{"reverse identity mapping is missing for internal chunk ID " +
                                         std::to_string(chunk_id)};
        }
    }
    return {};
}

// Estimates payload bytes from the stored sizes. All sums saturate, so a huge corpus reports
// UINT64_MAX rather than wrapping.
CorpusState::PayloadBytes CorpusState::payload_bytes() const noexcept {
    PayloadBytes bytes;
    // The last text end is the size of the packed text buffer.
    bytes.texts = text_ends_.empty() ? 0 : text_ends_.back();
    for (std::size_t offset = 0; offset < size(); ++offset) {
        const std::uint64_t name = document_id(offset).size();
        bytes.document_ids = saturating_add(bytes.document_ids, name);
        bytes.metadata = saturating_add(bytes.metadata, metadata_.payload_bytes(metadata_ids_[offset]));
        if (keys_[offset] != no_key) {
            const std::uint32_t key = keys_[offset];
            const std::uint64_t key_bytes = (key & general_key_bit) != 0
                                                ? general_keys_[key & ~general_key_bit].size()
                                                : ordinal_prefix.size() + decimal_digits(key);
            // Each identity counts its record name, its key text and 8 bytes for the chunk id.
            bytes.chunk_identities = saturating_add(bytes.chunk_identities, saturating_add(name + key_bytes, 8));
        }
    }
    // Doubled, since the identity is counted once for each direction of the mapping.
    bytes.chunk_identities = saturating_mul(bytes.chunk_identities, 2);
    bytes.records = corpus_id_.str().size();
    for (Slot slot = 0; slot < slots_.size(); ++slot) {
        const RecordSlot& record = slots_[slot];
        if (record.body == Body::Document) {
            const std::uint64_t parts = record_name(slot).size() + document_type.size() + content(slot).size();
            bytes.records = saturating_add(bytes.records, saturating_add(parts, metadata_.payload_bytes(record.metadata)));
        } else if (record.body == Body::General) {
            const Record& general = general_records_.at(slot);
            std::uint64_t parts = general.id.str().size() + general.record_type.str().size() +
                                  (general.content ? general.content->size() : 0);
            for (const auto& [name, value] : general.fields) {
                parts = saturating_add(parts, saturating_add(name.str().size(), RecordValue::estimated_payload_bytes(value)));
            }
            bytes.records = saturating_add(bytes.records, parts);
        }
    }
    return bytes;
}

// Callers can hash once, pass the value to prefetch_record, and then pass it again to
// intern_record.
std::uint64_t CorpusState::record_hash(std::string_view id) noexcept { return name_hash(id); }

void CorpusState::prefetch_record(std::uint64_t hash) const noexcept {
    if (name_table_.empty()) return;
    // Hints the cache line of the first probe position. This builtin is a GCC and Clang extension.
    __builtin_prefetch(name_table_.data() + name_position(hash, name_table_.size() - 1));
}

CorpusState::Slot CorpusState::intern_record(std::string_view id) { return intern_record(id, name_hash(id)); }

CorpusState::Slot CorpusState::intern_record(std::string_view id, std::uint64_t hash) {
    // At most 3/4 full: probes stay short, and the table costs 11 to 22 bytes a record.
    // Grown before the lookup (a new id may need the room), so that one hash and one
    // probe sequence both find a known id and place a new one.
    if ((slots_.size() + 1) * 4 > name_table_.size() * 3) grow_name_table();
    const std::size_t mask = name_table_.size() - 1;
    std::size_t i = name_position(hash, mask);
    // Ends at either the matching entry or the empty entry where a new id goes.
    for (; name_table_[i] != 0; i = (i + 1) & mask) {
        const std::uint64_t entry = name_table_[i];
        if ((entry & name_hash_bits) == hash && record_name(entry_slot(entry)) == id) return entry_slot(entry);
    }
    // The name bytes are appended to names_. name_end marks where this name ends, and the new slot
    // starts with no body.
    names_.insert(names_.end(), id.begin(), id.end());
    const Slot slot = static_cast<Slot>(slots_.size());
    RecordSlot record;
    record.name_end = names_.size();
    slots_.push_back(record);
    name_table_[i] = hash | (std::uint64_t{slot} + 1);
    return slot;
}

// Doubling from 16 keeps the size a power of two, which the masks need.
void CorpusState::grow_name_table() { rehash_name_table(std::max<std::size_t>(16, name_table_.size() * 2)); }

// Entries are reinserted from their stored hash bits, so no names are rehashed. size must be a
// power of two.
void CorpusState::rehash_name_table(std::size_t size) {
    std::vector<std::uint64_t> table(size, 0);
    const std::size_t mask = table.size() - 1;
    for (std::uint64_t entry : name_table_) {
        if (entry == 0) continue;
        std::size_t i = name_position(entry, mask);
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = entry;
    }
    name_table_ = std::move(table);
}

void CorpusState::reserve(std::size_t chunks, std::size_t text_bytes) {
    // Every per-chunk column is sized for n entries, and the text buffer is sized by bytes.
    const std::size_t n = size() + chunks;
    // Geometric growth stays amortized when many small upserts each reserve a little.
    auto grow = [&](auto& column, std::size_t wanted) {
        if (wanted > column.capacity()) column.reserve(std::max(wanted, column.capacity() * 2));
    };
    grow(chunk_ids_, n);
    grow(records_, n);
    grow(generations_, n);
    grow(deleted_, n);
    grow(text_ends_, n);
    grow(metadata_ids_, n);
    grow(keys_, n);
    grow(texts_, texts_.size() + text_bytes);
}

std::uint32_t CorpusState::encode_key(const ChunkKey& key) {
    // An ordinal key is stored as its own number and needs no string.
    if (auto ordinal = ordinal_of(key.str())) return *ordinal;
    std::uint32_t index;
    // Freed indexes are reused first, so general_keys_ does not grow with churn.
    if (!free_general_keys_.empty()) {
        index = free_general_keys_.back();
        general_keys_[index] = key.str();
        free_general_keys_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(general_keys_.size());
        general_keys_.push_back(key.str());
    }
    return index | general_key_bit;
}

void CorpusState::release_key(std::uint32_t key) noexcept {
    if (key == no_key || (key & general_key_bit) == 0) return;
    const std::uint32_t index = key & ~general_key_bit;
    // The string is emptied and its memory returned to the system. The index stays valid until
    // encode_key reuses it.
    general_keys_[index].clear();
    general_keys_[index].shrink_to_fit();
    try {
        free_general_keys_.push_back(index);
    } catch (...) {
        // Without room to note it the entry is just not reused.
    }
}

// A record's live offsets are kept as a run (live_begin, live_count) while they stay contiguous,
// and as an explicit list in `scattered` once they do not. For example, with a run at 5 and 6,
// offset 7 extends the run to 5..7, while offset 9 turns it into the list {5, 6, 7, 9}.
void CorpusState::note_live(std::vector<RecordSlot>& slots, std::unordered_map<Slot, std::vector<std::size_t>>& scattered,
                            Slot slot, std::size_t offset) {
    RecordSlot& record = slots[slot];
    // Once a record is scattered, it stays scattered until forget_live or a rebuild clears it.
    if (record.scattered) {
        scattered[slot].push_back(offset);
        return;
    }
    if (record.live_count == 0) {
        record.live_begin = offset;
        record.live_count = 1;
        return;
    }
    // The count limit keeps live_count within 32 bits. A run that would pass it turns into a list.
    if (record.live_begin + record.live_count == offset && record.live_count < 0xFFFFFFFFu) {
        ++record.live_count;
        return;
    }
    // The run is spelled out into a list, and live_count is zeroed because the list now holds the
    // offsets.
    std::vector<std::size_t> offsets(record.live_count + std::size_t{1});
    for (std::size_t i = 0; i < record.live_count; ++i) offsets[i] = static_cast<std::size_t>(record.live_begin) + i;
    offsets.back() = offset;
    scattered[slot] = std::move(offsets);
    record.scattered = true;
    record.live_count = 0;
}

std::size_t CorpusState::append_chunk(Slot slot, std::string_view text, MetadataPool::Id metadata,
                                      std::uint64_t generation, const ChunkKey& key) {
    // Room is reserved before any column changes, so append_encoded can push without allocating
    // partway through.
    reserve(1, text.size());
    return append_encoded(slot, text, metadata, generation, encode_key(key));
}

std::size_t CorpusState::append_chunk(Slot slot, std::string_view text, MetadataPool::Id metadata,
                                      std::uint64_t generation, std::uint32_t ordinal) {
    reserve(1, text.size());
    return append_encoded(slot, text, metadata, generation, ordinal);
}

std::size_t CorpusState::append_encoded(Slot slot, std::string_view text, MetadataPool::Id metadata,
                                        std::uint64_t generation, std::uint32_t encoded) {
    // The new chunk takes the next offset and the next id from the counter.
    const std::size_t offset = size();
    const std::uint64_t chunk_id = next_chunk_id_;
    chunk_offsets_.set(chunk_id, offset, ChunkOffsetTable::dense_id_limit(offset + 1));
    active_offsets_.insert(offset);
    // The check runs before note_live, so a record with no live chunks counts as live once, on its
    // first chunk.
    if (!has_live_chunks(slot)) ++live_records_;
    note_live(slots_, scattered_live_, slot, offset);
    // Nothing below allocates: the columns have room.
    next_chunk_id_ = saturating_add(chunk_id, 1);
    texts_.insert(texts_.end(), text.begin(), text.end());
    chunk_ids_.push_back(chunk_id);
    records_.push_back(slot);
    generations_.push_back(generation);
    deleted_.push_back(0);
    text_ends_.push_back(texts_.size());
    metadata_ids_.push_back(metadata);
    keys_.push_back(encoded);
    // The column's copy of the id takes its own reference in the pool.
    metadata_.retain(metadata);
    return offset;
}

void CorpusState::forget_live(Slot slot) noexcept {
    RecordSlot& record = slots_[slot];
    // The record stops counting as live only if it had a run or a list.
    if (record.scattered || record.live_count > 0) --live_records_;
    if (record.scattered) scattered_live_.erase(slot);
    record.scattered = false;
    record.live_count = 0;
}

void CorpusState::count_live_records() noexcept {
    live_records_ = 0;
    for (Slot slot = 0; slot < slots_.size(); ++slot) live_records_ += has_live_chunks(slot) ? 1 : 0;
}

// Tombstones every live chunk of the given records and returns the affected offsets in ascending
// order. The records' bodies and slots are left in place.
std::vector<std::size_t> CorpusState::tombstone_records(std::span<const Slot> slots) {
    std::vector<std::size_t> offsets;
    bool ascending = true;
    for (Slot slot : slots) {
        for_each_live(slot, [&](std::size_t offset) {
            ascending = ascending && (offsets.empty() || offsets.back() < offset);
            offsets.push_back(offset);
        });
        forget_live(slot);  // a slot named twice gives its chunks once
    }
    // erase_sorted needs ascending input. Offsets of one record come out in order, but several
    // records can interleave.
    if (!ascending) std::sort(offsets.begin(), offsets.end());
    for (std::size_t offset : offsets) {
        deleted_[offset] = 1;
        // The key is freed and set to no_key, so a tombstoned chunk no longer has an identity.
        release_key(keys_[offset]);
        keys_[offset] = no_key;
    }
    active_offsets_.erase_sorted(offsets);
    return offsets;
}

void CorpusState::set_chunk_metadata(std::size_t offset, MetadataPool::Id metadata) noexcept {
    // Retaining before releasing keeps the entry alive when the new id equals the old one.
    metadata_.retain(metadata);
    metadata_.release(metadata_ids_[offset]);
    metadata_ids_[offset] = metadata;
}

void CorpusState::set_record_generation(Slot slot, std::uint64_t generation) noexcept {
    slots_[slot].generation = generation;
    slots_[slot].has_generation = true;
}

void CorpusState::set_document_record(Slot slot, MetadataPool::Id metadata, std::string_view content) {
    // Content is copied before erase_record, because the view may point into this slot's own
    // stored content.
    std::string text(content);
    // Retained before erase_record releases the old id, so passing the record's current id does
    // not drop it.
    metadata_.retain(metadata);
    erase_record(slot);
    if (!text.empty()) contents_.insert_or_assign(slot, std::move(text));
    RecordSlot& record = slots_[slot];
    record.body = Body::Document;
    record.metadata = metadata;
    // erase_record has already decremented the count for any old body, so the record is counted
    // once.
    ++record_count_;
}

void CorpusState::set_general_record(Slot slot, Record record) {
    general_records_.insert_or_assign(slot, std::move(record));
    RecordSlot& stored = slots_[slot];
    // Replacing a general record with another keeps the count unchanged. Only None adds one.
    if (stored.body == Body::Document) {
        metadata_.release(stored.metadata);
        contents_.erase(slot);
    } else if (stored.body == Body::None) {
        ++record_count_;
    }
    stored.body = Body::General;
}

bool CorpusState::erase_record(Slot slot) noexcept {
    RecordSlot& record = slots_[slot];
    switch (record.body) {
        case Body::None: return false;
        case Body::Document:
            metadata_.release(record.metadata);
            contents_.erase(slot);
            break;
        case Body::General: general_records_.erase(slot); break;
    }
    record.body = Body::None;
    // Returns true only when a body was removed, matching the count change.
    --record_count_;
    return true;
}

void CorpusState::bump_generation() noexcept { generation_ = saturating_add(generation_, 1); }

// Keeps the listed rows in the listed order: rows[i] becomes offset i. Rows must be distinct and
// below size(). Chunk ids, generations and tombstone flags move with their rows, and
// next_chunk_id_ is left as it is.
void CorpusState::keep_rows(const std::vector<std::size_t>& rows) {
    // Built aside; the state changes only once everything is allocated.
    const std::size_t n = rows.size();
    // Every element is written below.
    Column<std::uint64_t> chunk_ids(n), generations(n), text_ends(n);
    Column<Slot> records(n);
    Column<std::uint8_t> deleted(n);
    Column<MetadataPool::Id> metadata_ids(n);
    Column<std::uint32_t> keys(n);
    std::size_t text_bytes = 0;
    // The total is counted first, so the new text buffer is allocated once.
    for (std::size_t row : rows) text_bytes += text(row).size();
    Column<char> texts;
    texts.reserve(text_bytes);
    ChunkOffsetTable offsets;
    std::vector<std::size_t> active;
    active.reserve(n);
    const std::uint64_t limit = ChunkOffsetTable::dense_id_limit(n);
    std::vector<bool> kept(size(), false);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = rows[i];
        kept[row] = true;
        chunk_ids[i] = chunk_ids_[row];
        records[i] = records_[row];
        generations[i] = generations_[row];
        deleted[i] = deleted_[row];
        const std::string_view body = text(row);
        texts.insert(texts.end(), body.begin(), body.end());
        text_ends[i] = texts.size();
        metadata_ids[i] = metadata_ids_[row];
        keys[i] = keys_[row];
        offsets.set(chunk_ids[i], i, limit);
        if (!deleted[i]) active.push_back(i);
    }
    OffsetSet active_offsets = OffsetSet::from_sorted(active);
    std::unordered_map<Slot, std::vector<std::size_t>> scattered;
    // Record slots are copied and their live spans rebuilt against the new offsets, since old
    // spans name old offsets.
    std::vector<RecordSlot> slots = slots_;
    for (RecordSlot& slot : slots) {
        slot.live_count = 0;
        slot.scattered = false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!deleted[i]) note_live(slots, scattered, records[i], i);
    }
    // Swap in; then let go of what the dropped chunks held.
    for (std::size_t row = 0; row < size(); ++row) {
        if (kept[row]) continue;
        metadata_.release(metadata_ids_[row]);
        release_key(keys_[row]);
    }
    chunk_ids_ = std::move(chunk_ids);
    records_ = std::move(records);
    generations_ = std::move(generations);
    deleted_ = std::move(deleted);
    text_ends_ = std::move(text_ends);
    metadata_ids_ = std::move(metadata_ids);
    keys_ = std::move(keys);
    texts_ = std::move(texts);
    slots_ = std::move(slots);
    scattered_live_ = std::move(scattered);
    chunk_offsets_ = std::move(offsets);
    active_offsets_ = std::move(active_offsets);
    count_live_records();
}

// A loaded row enters the columns only. Offsets, active sets, live spans and the id counter wait
// for finish_loading, and the key stays no_key until set_loaded_key.
void CorpusState::append_loaded_chunk(Slot slot, std::uint64_t chunk_id, std::uint64_t generation, bool deleted,
                                      std::string_view text, MetadataPool::Id metadata) {
    reserve(1, text.size());
    texts_.insert(texts_.end(), text.begin(), text.end());
    chunk_ids_.push_back(chunk_id);
    records_.push_back(slot);
    generations_.push_back(generation);
    deleted_.push_back(deleted ? 1 : 0);
    text_ends_.push_back(texts_.size());
    metadata_ids_.push_back(metadata);
    keys_.push_back(no_key);
    metadata_.retain(metadata);
}

void CorpusState::reserve_loaded_records(std::size_t records) {
    // At most half full once they are in (a power of two, as the table's mask needs).
    records = std::min<std::size_t>(records, std::size_t{1} << 40);
    std::size_t size = 16;
    while (size < records * 2) size *= 2;
    if (size > name_table_.size()) rehash_name_table(size);
    slots_.reserve(records);
}

void CorpusState::finish_loading() {
    // The table as interning alone would have grown it, when the reservation
    // was larger than the records needed.
    std::size_t fitted = 16;
    while ((slots_.size() + 1) * 4 > fitted * 3) fitted *= 2;
    if (name_table_.size() > fitted) rehash_name_table(fitted);
    // Slots are shrunk only when over half the reservation went unused.
    if (slots_.capacity() > slots_.size() * 2) slots_.shrink_to_fit();

    chunk_offsets_.clear();
    next_chunk_id_ = 0;
    std::vector<std::size_t> active;
    active.reserve(size());
    // Every derived field is rebuilt from the columns, so the order in which rows were loaded does
    // not matter.
    const std::uint64_t limit = ChunkOffsetTable::dense_id_limit(size());
    for (RecordSlot& record : slots_) {
        record.has_generation = false;
        record.generation = 0;
        record.live_count = 0;
        record.scattered = false;
    }
    scattered_live_.clear();
    for (std::size_t offset = 0; offset < size(); ++offset) {
        const std::uint64_t chunk_id = chunk_ids_[offset];
        next_chunk_id_ = std::max(next_chunk_id_, saturating_add(chunk_id, 1));
        chunk_offsets_.set(chunk_id, offset, limit);
        RecordSlot& record = slots_[records_[offset]];
        // A record's generation becomes the largest generation of its chunks, tombstoned ones
        // included.
        if (!record.has_generation || record.generation < generations_[offset]) {
            record.generation = generations_[offset];
            record.has_generation = true;
        }
        if (deleted_[offset] == 0) {
            active.push_back(offset);
            note_live(slots_, scattered_live_, records_[offset], offset);
        }
    }
    active_offsets_ = OffsetSet::from_sorted(active);
    count_live_records();
}

void CorpusState::set_loaded_key(std::size_t offset, const ChunkKey& key) {
    // The old key is released, so calling this twice on an offset leaks no general key.
    release_key(keys_[offset]);
    keys_[offset] = encode_key(key);
}

void CorpusState::set_loaded_record(Slot slot, Record record) {
    // A record is stored compactly only when its type is the document type, it has content, and
    // every field is a string, i64, f64 or bool. Any other field kind stops the loop and keeps the
    // record whole.
    bool compact = record.record_type.str() == document_type && record.content.has_value();
    MetadataMap fields;
    for (const auto& [name, value] : record.fields) {
        if (!compact) break;
        switch (value.kind()) {
            case RecordValueKind::String: fields.emplace(name.str(), MetadataValue::string(value.as_string())); break;
            case RecordValueKind::I64: fields.emplace(name.str(), MetadataValue::integer(value.as_i64())); break;
            case RecordValueKind::F64: fields.emplace(name.str(), MetadataValue::floating(value.as_f64())); break;
            case RecordValueKind::Bool: fields.emplace(name.str(), MetadataValue::boolean(value.as_bool())); break;
            default: compact = false; break;
        }
    }
    if (!compact) {
        set_general_record(slot, std::move(record));
        return;
    }
    set_loaded_document(slot, std::move(fields), *record.content);
}

void CorpusState::set_loaded_document(Slot slot, MetadataMap fields, std::string_view content) {
    // The acquire's own reference is released once set_document_record has retained the id, which
    // leaves the record holding the single reference.
    const MetadataPool::Id id = metadata_.acquire(std::move(fields));
    set_document_record(slot, id, content);
    metadata_.release(id);
}


// Loaded document fields hold timestamps as integers (see record_value_of). A field turns back
// into a timestamp when every live chunk has a timestamp of the same name and value. For example,
// an integer field of 42 becomes a timestamp of 42 if each live chunk's field of that name is
// timestamp 42.
void CorpusState::restore_document_timestamps() {
    for (Slot slot = 0; slot < slots_.size(); ++slot) {
        RecordSlot& record = slots_[slot];
        if (record.body != Body::Document || !has_live_chunks(slot)) continue;
        std::size_t first = 0;
        bool found_first = false;
        // Only the first live offset is kept; it is the reference chunk.
        for_each_live(slot, [&](std::size_t offset) {
            if (!found_first) first = offset;
            found_first = true;
        });
        // Identical maps share an id: nothing differs, the common case.
        if (metadata_ids_[first] == record.metadata) continue;
        const MetadataMap& fields = metadata_.get(record.metadata);
        auto timestamp_in = [&](const MetadataMap& chunk, const std::string& name, std::int64_t millis) {
            auto value = chunk.find(name);
            return value != chunk.end() && value->second.kind() == MetadataKind::TimestampMillis &&
                   value->second.as_timestamp_millis() == millis;
        };
        std::vector<std::string> names;
        for (const auto& [name, value] : fields) {
            // Only integer fields are candidates, and each must match a timestamp in the first
            // chunk.
            if (value.kind() == MetadataKind::Integer && timestamp_in(metadata(first), name, value.as_integer())) {
                names.push_back(name);
            }
        }
        if (names.empty()) continue;
        for_each_live(slot, [&](std::size_t offset) {
            // A chunk that shares the first chunk's metadata id has already been checked.
            if (metadata_ids_[offset] == metadata_ids_[first]) return;
            std::erase_if(names, [&](const std::string& name) {
                return !timestamp_in(metadata(offset), name, fields.at(name).as_integer());
            });
        });
        if (names.empty()) continue;
        MetadataMap restored = fields;
        for (const std::string& name : names) {
            MetadataValue& value = restored.find(name)->second;
            value = MetadataValue::timestamp_millis(value.as_integer());
        }
        // The record takes a reference to the new map and gives back its reference to the old one.
        const MetadataPool::Id id = metadata_.acquire(std::move(restored));
        metadata_.release(record.metadata);
        record.metadata = id;
    }
}

}  // namespace tessarin
