// The corpus half of an exact vector index: canonical records, the chunk sequence,
// the offset table from chunk id to offset, the live offsets, generation counters
// and the identities between external chunk names and internal chunk ids.
//
// `CorpusState` is what a live index keeps: columns and shared tables at a few
// dozen bytes a chunk, holding only consistent states (upsert, deletion and
// compaction in core/index/exact_index maintain it). Its plain counterpart, with
// ordered maps and whole chunk records, is `CorpusIndex` (core/index/corpus_index.h);
// the metadata maps the chunks share are in core/index/metadata_pool.h.
#pragma once

#include <charconv>       // std::to_chars
#include <algorithm>  // std::max
#include <cstddef>        // std::size_t
#include <cstring>        // std::memcpy
#include <cstdint>        // std::uint64_t
#include <map>            // std::map
#include <optional>       // std::optional
#include <span>           // std::span
#include <string_view>    // std::string_view
#include <utility>        // std::pair
#include <string>         // std::string
#include <unordered_map>  // std::unordered_map
#include <vector>         // std::vector

#include "core/base/error.h"
#include "core/base/offset_set.h"
#include "core/model/record_store.h"
#include "core/base/row_vector.h"
#include "core/index/metadata_pool.h"
#include "core/model/types.h"

namespace tessarin {

/// @brief Chunk id to offset. Dense for the ids an index hands out (a counter),
/// sparse beyond a bound tied to the chunk count, so a loaded file naming huge ids
/// cannot make the table exhaust memory. Lookups answer the same either way.
class ChunkOffsetTable {
public:
    std::optional<std::size_t> get(std::uint64_t chunk_id) const noexcept;
    /// Ids below this grow the dense table of `chunk_count` chunks: generous for
    /// counters (ids near the chunk count), bounded for hostile ids.
    static std::uint64_t dense_id_limit(std::size_t chunk_count) noexcept;
    /// `dense_limit`: ids below it may grow the dense part.
    void set(std::uint64_t chunk_id, std::size_t offset, std::uint64_t dense_limit);
    void clear() noexcept;
    /// One more than the largest id ever set since the last clear (the table's logical length).
    std::uint64_t length() const noexcept { return length_; }

private:
    static constexpr std::size_t empty = static_cast<std::size_t>(-1);
    std::vector<std::size_t> dense_;
    std::unordered_map<std::uint64_t, std::size_t> sparse_;
    std::uint64_t length_ = 0;
};

/// The record field value a document's metadata value becomes (timestamps as their milliseconds).
RecordValue record_value_of(const MetadataValue& value);

/// One stored chunk as a set of views into the corpus state; valid until the next change.
struct ChunkView {
    std::string_view document_id;
    std::string_view text;
    std::uint64_t chunk_id;
    const MetadataMap& metadata;
    std::uint64_t generation;
    bool deleted;
};

/// @brief The corpus state of a live index.
///
/// Chunks are columns indexed by offset. Record ids are interned once into slots
/// that also carry the record's generation, its body and where its live chunks
/// are: the chunks one upsert appends are adjacent and compaction keeps their
/// order, so a record's live chunks are one run of offsets (a list is kept for
/// the rare record whose live chunks are not). A chunk's identity is its record
/// plus a key stored with the chunk, "ordinal-{i}" keys as their number.
class CorpusState {
public:
    using Slot = std::uint32_t;

    explicit CorpusState(CorpusId corpus_id);

    const CorpusId& corpus_id() const noexcept { return corpus_id_; }

    // Chunks, by offset.
    std::size_t size() const noexcept { return chunk_ids_.size(); }
    std::uint64_t chunk_id(std::size_t offset) const noexcept { return chunk_ids_[offset]; }
    bool deleted(std::size_t offset) const noexcept { return deleted_[offset] != 0; }
    std::string_view document_id(std::size_t offset) const noexcept { return record_name(records_[offset]); }
    Slot record_slot(std::size_t offset) const noexcept { return records_[offset]; }
    std::string_view text(std::size_t offset) const noexcept {
        const std::uint64_t begin = offset == 0 ? 0 : text_ends_[offset - 1];
        return {texts_.data() + begin, static_cast<std::size_t>(text_ends_[offset] - begin)};
    }
    const MetadataMap& metadata(std::size_t offset) const noexcept { return metadata_.get(metadata_ids_[offset]); }
    std::uint64_t generation(std::size_t offset) const noexcept { return generations_[offset]; }
    ChunkView view(std::size_t offset) const noexcept;
    /// The chunk carrying `chunk_id`, deleted or not.
    std::optional<ChunkView> chunk(std::uint64_t chunk_id) const noexcept;
    std::size_t tombstoned_count() const noexcept;

    const ChunkOffsetTable& chunk_offsets() const noexcept { return chunk_offsets_; }
    const OffsetSet& active_offsets() const noexcept { return active_offsets_; }
    std::uint64_t next_chunk_id() const noexcept { return next_chunk_id_; }
    /// Ids handed out from now on start at `next` or above.
    void reserve_chunk_ids_below(std::uint64_t next) noexcept { next_chunk_id_ = std::max(next_chunk_id_, next); }
    std::uint64_t corpus_generation() const noexcept { return generation_; }

    // Records.
    std::optional<Slot> find_record(std::string_view id) const noexcept;
    std::string_view record_name(Slot slot) const noexcept {
        const std::uint64_t begin = slot == 0 ? 0 : slots_[slot - 1].name_end;
        return {names_.data() + begin, static_cast<std::size_t>(slots_[slot].name_end - begin)};
    }
    /// The latest upsert's generation of the id, kept after deletion.
    std::optional<std::uint64_t> record_generation(std::string_view id) const noexcept;
    /// The same for the record in `slot`.
    std::optional<std::uint64_t> record_generation(Slot slot) const noexcept {
        if (!slots_[slot].has_generation) return std::nullopt;
        return slots_[slot].generation;
    }
    /// The stored record with this id, rebuilt from its parts.
    std::optional<Record> record(std::string_view id) const;
    std::size_t record_count() const noexcept { return record_count_; }
    /// Whether the record in `slot` has a live chunk.
    bool has_live_chunks(Slot slot) const noexcept { return slots_[slot].scattered || slots_[slot].live_count > 0; }
    /// The number of records with a live chunk.
    std::size_t live_record_count() const noexcept { return live_records_; }
    /// Calls `visit(offset)` for the live chunks of the record in `slot`, ascending.
    template <typename Visit>
    void for_each_live(Slot slot, Visit&& visit) const;
    /// Every stored record, as a snapshot writes them.
    RecordStore record_store() const;
    /// Every (identity, chunk id) pair in identity order (record id, then chunk key).
    std::vector<std::pair<ChunkIdentity, std::uint64_t>> chunk_identities() const;

    // The parts of the records as they are kept, read-only, for the records file's
    // encoder (core/format/records_file), which writes them without building records.

    /// The record type of the records kept compactly as documents.
    static constexpr std::string_view document_type = "Document";
    /// The prefix of the chunk keys held as their number.
    static constexpr std::string_view ordinal_prefix = "ordinal-";
    /// What a slot holds: no record (only a generation), a document, or any other record.
    enum class Body : std::uint8_t { None = 0, Document = 1, General = 2 };
    /// Slots run from 0 to `slot_count() - 1`.
    std::size_t slot_count() const noexcept { return slots_.size(); }
    Body record_body(Slot slot) const noexcept { return slots_[slot].body; }
    /// A `Body::General` record as stored.
    const Record& general_record(Slot slot) const { return general_records_.at(slot); }
    /// A `Body::Document` record's fields, as metadata values.
    const MetadataMap& document_fields(Slot slot) const noexcept { return metadata_.get(slots_[slot].metadata); }
    /// A document record's content (empty when it has none).
    std::string_view content(Slot slot) const noexcept;
    /// Bytes of every record name together, of every document content together,
    /// and the number of keys not held as numbers: the sizes an encoder reserves by.
    std::uint64_t record_name_bytes() const noexcept { return names_.size(); }
    std::uint64_t content_bytes() const noexcept;
    std::size_t general_key_count() const noexcept { return general_keys_.size(); }
    /// Whether the chunk at `offset` is named by an identity (live chunks of a record).
    bool has_chunk_key(std::size_t offset) const noexcept { return keys_[offset] != no_key; }
    /// The key of a named chunk without allocating: ordinals are spelled into `buffer`.
    std::string_view chunk_key_text(std::size_t offset, char (&buffer)[24]) const noexcept {
        const std::uint32_t key = keys_[offset];
        if ((key & general_key_bit) != 0) return general_keys_[key & ~general_key_bit];
        std::memcpy(buffer, ordinal_prefix.data(), ordinal_prefix.size());
        const auto end = std::to_chars(buffer + ordinal_prefix.size(), buffer + sizeof buffer, key).ptr;
        return {buffer, static_cast<std::size_t>(end - buffer)};
    }

    /// The record and identity checks of every save, with the messages of `CorpusIndex::validate`.
    Status validate() const;
    /// Size estimate parts over the chunks and records, as `ExactVectorIndex::size_estimate` reports them.
    struct PayloadBytes {
        std::uint64_t document_ids = 0, texts = 0, metadata = 0, records = 0, chunk_identities = 0;
    };
    PayloadBytes payload_bytes() const noexcept;

    // Changes, for the index. Each may allocate; none fails otherwise.

    /// The slot of `id`, made on first use (slots are never dropped: generations outlive records).
    Slot intern_record(std::string_view id);
    /// The same with `hash` = `record_hash(id)`, so that a caller can hash ahead and
    /// `prefetch_record` the table entry a lookup will read first: lookups in a table
    /// of millions are each a cache miss, and prefetched a few ahead they overlap.
    Slot intern_record(std::string_view id, std::uint64_t hash);
    static std::uint64_t record_hash(std::string_view id) noexcept;
    void prefetch_record(std::uint64_t hash) const noexcept;
    /// Room for `chunks` more chunks carrying `text_bytes` bytes of text.
    void reserve(std::size_t chunks, std::size_t text_bytes);
    /// Tombstones the record's live chunks in offset order and drops their
    /// identities; `each(offset)` runs for each before it is marked. Returns their count.
    template <typename Each>
    std::size_t tombstone_record(Slot slot, Each&& each);
    /// Tombstones the live chunks of every record in `slots` and drops their
    /// identities; returns their offsets, ascending. The live offsets lose them in
    /// one pass, however many there are.
    std::vector<std::size_t> tombstone_records(std::span<const Slot> slots);
    /// Gives the chunk at `offset` the map `metadata` (taking one reference on it
    /// and dropping the one on its old map).
    void set_chunk_metadata(std::size_t offset, MetadataPool::Id metadata) noexcept;
    /// The pool id of the chunk's map (chunks with identical maps share one).
    MetadataPool::Id metadata_id(std::size_t offset) const noexcept { return metadata_ids_[offset]; }
    /// The pool id of a `Body::Document` record's fields.
    MetadataPool::Id document_metadata_id(Slot slot) const noexcept { return slots_[slot].metadata; }
    /// Appends a live chunk of the record with the given identity key (taking one
    /// reference on `metadata`) and returns its offset. The chunk id comes from the counter.
    std::size_t append_chunk(Slot slot, std::string_view text, MetadataPool::Id metadata, std::uint64_t generation,
                             const ChunkKey& key);
    /// Keys "ordinal-{n}" for n below this are held as their number.
    static constexpr std::uint32_t ordinal_key_limit = 0x80000000u;
    /// The same with the key "ordinal-{ordinal}" (ordinal below `ordinal_key_limit`),
    /// without spelling it out.
    std::size_t append_chunk(Slot slot, std::string_view text, MetadataPool::Id metadata, std::uint64_t generation,
                             std::uint32_t ordinal);
    void set_record_generation(Slot slot, std::uint64_t generation) noexcept;
    /// Stores a document record: its fields are `metadata` converted, its content `content`.
    void set_document_record(Slot slot, MetadataPool::Id metadata, std::string_view content);
    void set_general_record(Slot slot, Record record);
    /// Removes the record's body; true when there was one.
    bool erase_record(Slot slot) noexcept;
    void bump_generation() noexcept;
    /// Keeps only the chunks at `rows` (ascending offsets), renumbered in order.
    void keep_rows(const std::vector<std::size_t>& rows);

    MetadataPool& metadata_pool() noexcept { return metadata_; }

    // Loading: a snapshot's chunks are appended as stored (any id, generation and
    // flag), then `finish_loading` derives what a snapshot does not store.

    /// Room for about `records` record slots before a load interns them: the name
    /// table is sized once instead of growing (and rehashing) as records arrive,
    /// and stays sparse, so the many lookups of names not yet seen probe little.
    /// `finish_loading` gives back what the records loaded did not need.
    void reserve_loaded_records(std::size_t records);
    /// Appends a chunk read from a snapshot, taking one reference on `metadata`.
    void append_loaded_chunk(Slot slot, std::uint64_t chunk_id, std::uint64_t generation, bool deleted,
                             std::string_view text, MetadataPool::Id metadata);
    /// Names the record of a chunk appended with a placeholder slot.
    void set_loaded_slot(std::size_t offset, Slot slot) noexcept { records_[offset] = slot; }
    /// Chunk offsets (a later chunk with a repeated id wins), live offsets, the
    /// next chunk id and every record's generation (the largest among its chunks,
    /// deleted ones included).
    void finish_loading();
    /// Names the chunk at `offset` by `key` within its record.
    void set_loaded_key(std::size_t offset, const ChunkKey& key);
    void set_corpus_generation(std::uint64_t generation) noexcept { generation_ = generation; }
    /// Stores a record read from a snapshot: compactly when it is one a document
    /// upsert makes (type "Document", content present, scalar fields), else whole.
    void set_loaded_record(Slot slot, Record record);
    /// A document record read back: `fields` become its metadata, `content` its content.
    void set_loaded_document(Slot slot, MetadataMap fields, std::string_view content);
    /// Gives back the timestamp kind the records file cannot keep: a document's
    /// timestamp field is saved as its integer, while its chunks keep the kind. A
    /// document field read back as an integer becomes that timestamp when every
    /// live chunk of the document holds the timestamp under its name.
    void restore_document_timestamps();

private:
    friend struct ExactVectorIndexTestAccess;

    struct RecordSlot {
        std::uint64_t name_end = 0;  // into names_; the name begins where the previous slot's ends
        std::uint64_t generation = 0;
        std::uint64_t live_begin = 0;  // first offset of the run of live chunks
        std::uint32_t live_count = 0;
        MetadataPool::Id metadata = 0;  // document records: the fields' source
        bool has_generation = false;
        bool scattered = false;  // live chunks listed in scattered_live_ instead of the run
        Body body = Body::None;
    };
    static constexpr std::uint32_t no_key = 0xFFFFFFFFu;
    static constexpr std::uint32_t general_key_bit = 0x80000000u;

    std::uint32_t encode_key(const ChunkKey& key);
    std::size_t append_encoded(Slot slot, std::string_view text, MetadataPool::Id metadata, std::uint64_t generation,
                               std::uint32_t encoded_key);
    std::string key_text(std::uint32_t key) const;
    void release_key(std::uint32_t key) noexcept;
    Record document_record(const RecordSlot& slot, Slot index) const;
    /// Adds a live chunk at `offset` to the record's run, or to its list once the run breaks.
    static void note_live(std::vector<RecordSlot>& slots,
                          std::unordered_map<Slot, std::vector<std::size_t>>& scattered, Slot slot, std::size_t offset);
    void grow_name_table();
    /// Empties the record's list of live chunks.
    void forget_live(Slot slot) noexcept;
    /// Counts the records with a live chunk afresh.
    void count_live_records() noexcept;
    void rehash_name_table(std::size_t size);

    CorpusId corpus_id_;
    // Chunk columns.
    // One entry per chunk, millions long: they grow by remapping, not copying.
    // Read an entry at a time, they keep ordinary pages.
    template <typename T>
    using Column = RowVector<T, false>;
    Column<std::uint64_t> chunk_ids_;
    Column<Slot> records_;
    Column<std::uint64_t> generations_;
    Column<std::uint8_t> deleted_;
    Column<std::uint64_t> text_ends_;
    Column<MetadataPool::Id> metadata_ids_;
    Column<std::uint32_t> keys_;
    Column<char> texts_;
    // Record slots and their lookup by name: open addressing, 0 empty, else the high
    // half of the name's hash above slot + 1. The hash bits place an entry and turn
    // away nearly every other name without reading it, in lookups and in rehashing.
    std::vector<RecordSlot> slots_;
    std::vector<char> names_;
    std::vector<std::uint64_t> name_table_;
    // Document records' content when not empty (chunks usually carry all the text).
    std::unordered_map<Slot, std::string> contents_;
    std::unordered_map<Slot, Record> general_records_;
    std::unordered_map<Slot, std::vector<std::size_t>> scattered_live_;
    std::vector<std::string> general_keys_;
    std::vector<std::uint32_t> free_general_keys_;
    std::size_t record_count_ = 0;
    MetadataPool metadata_;

    ChunkOffsetTable chunk_offsets_;
    OffsetSet active_offsets_;
    std::uint64_t next_chunk_id_ = 0;
    std::uint64_t generation_ = 0;
    std::size_t live_records_ = 0;
};

template <typename Visit>
void CorpusState::for_each_live(Slot slot, Visit&& visit) const {
    const RecordSlot& record = slots_[slot];
    if (record.scattered) {
        auto found = scattered_live_.find(slot);
        if (found == scattered_live_.end()) return;
        for (std::size_t offset : found->second) visit(offset);
        return;
    }
    for (std::size_t i = 0; i < record.live_count; ++i) visit(static_cast<std::size_t>(record.live_begin) + i);
}

template <typename Each>
std::size_t CorpusState::tombstone_record(Slot slot, Each&& each) {
    std::vector<std::size_t> offsets;
    for_each_live(slot, [&](std::size_t offset) { offsets.push_back(offset); });
    for (std::size_t offset : offsets) {
        each(offset);
        deleted_[offset] = 1;
        release_key(keys_[offset]);
        keys_[offset] = no_key;
    }
    active_offsets_.erase_sorted(offsets);
    forget_live(slot);
    return offsets.size();
}

}  // namespace tessarin
