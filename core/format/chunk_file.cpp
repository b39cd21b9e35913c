/*
 * Writes and reads chunk files. A chunk file holds a magic, a version, a chunk count, a sorted
 * dictionary of metadata field names, then one record per chunk: id, generation, deleted byte,
 * document id, text and a metadata section. `encode` makes two passes over the chunks: the first
 * sums the exact size and checks the u32 limits, the second writes into a `PayloadSink`. Decoding
 * reads versions 1 and 2 through `ByteReader` and hands each record to a `ChunkSink`. A
 * `SectionCache` skips sections whose bytes were seen before. `decode_chunks_zstd` reads through a
 * decompression window, reads again any record the window's end cut off, and returns false on any
 * other fault.
 */
#include "core/format/chunk_file.h"

#include <algorithm>      // std::sort, std::lower_bound, std::min
#include <bit>            // std::bit_cast
#include <cstring>        // std::memcpy, std::memcmp
#include <limits>         // std::numeric_limits
#include <memory>         // std::unique_ptr
#include <unordered_map>  // std::unordered_map
#include <unordered_set>  // std::unordered_set
#include <utility>        // std::move

#include <simdjson.h>  // simdjson::validate_utf8

#include "core/format/zstd_window.h"

namespace tessarin {

namespace {

constexpr std::uint8_t magic[4] = {'T', 'S', 'C', 'H'};
// The format stores string lengths, metadata counts and dictionary ids as u32, so each of them is
// checked against this before anything is written.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
// chunk id, generation, deleted byte, two string lengths, metadata entry count.
constexpr std::size_t min_chunk_record_bytes = 8 + 8 + 1 + 4 + 4 + 4;
// A dictionary entry is at least its u32 length. Dividing the remaining bytes by this caps the
// reservation, so a forged entry count cannot ask for more than the input could hold.
constexpr std::size_t min_dictionary_entry_bytes = 4;
// Magic, u32 version and u64 chunk count. The u32 dictionary count after them is added separately
// as `+ 4`.
constexpr std::size_t header_bytes = 4 + 4 + 8;

// These values are the tag bytes stored in files, so renumbering them changes the format.
enum Tag : std::uint8_t { TagString = 0, TagInteger = 1, TagFloat = 2, TagBoolean = 3, TagTimestamp = 4 };

[[gnu::cold]] [[gnu::noinline]] TessarinError format_error(std::string message) {
    return errors::InvalidFormat{std::move(message)};
}

// This exact message is compared in `decode_chunks_zstd` to tell a cut-off record from other
// damage, so changing its text breaks the refill there.
[[gnu::cold]] [[gnu::noinline]] TessarinError ended_unexpectedly() {
    return errors::InvalidFormat{"chunk file ended unexpectedly"};
}

using coding::load_u32;
using coding::load_u64;
using coding::zigzag;

}  // namespace

// ---------------------------------------------------------------------------------
// UTF-8

namespace {

// ASCII needs no further check. Strings of 64 bytes or more go to simdjson's validator, and
// shorter ones count as valid when `describe_invalid_utf8` finds nothing to report.
bool is_utf8(std::string_view text) noexcept {
    if (is_ascii(text)) return true;
    if (text.size() >= 64) return simdjson::validate_utf8(text.data(), text.size());
    return !describe_invalid_utf8(text).has_value();
}

}  // namespace

// ---------------------------------------------------------------------------------
// ByteReader

Result<std::span<const std::uint8_t>> ByteReader::read_bytes(std::size_t count) {
    // Overflow is checked before the remaining count, so an offset near the top of `size_t` fails
    // with its own message and not as an early end.
    if (count > std::numeric_limits<std::size_t>::max() - in_.offset()) {
        return format_error("chunk reader offset overflow");
    }
    // A failed read takes nothing, so the reader's offset stays where the record being read began.
    if (count > in_.remaining()) return ended_unexpectedly();
    return std::span<const std::uint8_t>(in_.take(count), count);
}

Result<std::uint8_t> ByteReader::read_u8() {
    std::uint8_t value;
    if (!in_.u8(value)) return ended_unexpectedly();
    return value;
}

Result<std::uint32_t> ByteReader::read_u32() {
    std::uint32_t value;
    if (!in_.u32(value)) return ended_unexpectedly();
    return value;
}

Result<std::uint64_t> ByteReader::read_u64() {
    std::uint64_t value;
    if (!in_.u64(value)) return ended_unexpectedly();
    return value;
}

// The eight bytes are reinterpreted as two's complement: stored 0xFFFFFFFFFFFFFFFF reads as -1.
Result<std::int64_t> ByteReader::read_i64() {
    auto value = read_u64();
    if (!value) return std::move(value).error();
    return static_cast<std::int64_t>(value.value());
}

Result<double> ByteReader::read_f64() {
    auto value = read_u64();
    if (!value) return std::move(value).error();
    // `bit_cast` keeps the raw IEEE-754 bits, so NaN payloads and negative zero come back exactly
    // as they were stored.
    return std::bit_cast<double>(value.value());
}

Result<bool> ByteReader::read_bool() {
    if (remaining() < 1) return ended_unexpectedly();
    const std::uint8_t value = *in_.take(1);
    // Only 0 and 1 are accepted: a byte of 2 is a format error and is not read as true.
    if (value > 1) return format_error("invalid boolean byte " + std::to_string(value));
    return value == 1;
}

Result<std::string_view> ByteReader::read_string() {
    auto length = read_u32();
    if (!length) return std::move(length).error();
    auto bytes = read_bytes(length.value());
    if (!bytes) return std::move(bytes).error();
    // The view points into the bytes being read and is not copied, so it lives only as long as
    // they do.
    const std::string_view text(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
    if (!is_utf8(text)) {
        if (auto detail = describe_invalid_utf8(text)) {
            return format_error("invalid UTF-8 string in chunk file: " + *detail);
        }
    }
    return text;
}

Result<std::int64_t> ByteReader::read_varint() {
    std::uint64_t u = 0;
    switch (in_.varint(u)) {
        // Values are zigzag coded, so small negative numbers stay short. `Ended` maps to the plain
        // early-end error, which the zstd path treats as a reason to fetch more bytes.
        case coding::VarintRead::Ok: return coding::unzigzag(u);
        case coding::VarintRead::Ended: return ended_unexpectedly();
        case coding::VarintRead::TooLong: break;
    }
    return format_error("variable-length integer is too long");
}

namespace {

// Reads the value of one metadata entry; `Integers` reads an integer or timestamp
// in the file's version (fixed eight bytes or variable length).
template <typename Integers>
Result<MetadataValue> read_value(ByteReader& reader, Integers&& read_integer) {
    // One tag byte selects how the value is read. Integers and timestamps share `read_integer`, so
    // the version decides their width for both.
    auto tag = reader.read_u8();
    if (!tag) return std::move(tag).error();
    switch (tag.value()) {
        case TagString: {
            auto text = reader.read_string();
            if (!text) return std::move(text).error();
            return MetadataValue::string(std::string(text.value()));
        }
        case TagInteger: {
            auto value = read_integer();
            if (!value) return std::move(value).error();
            return MetadataValue::integer(value.value());
        }
        case TagFloat: {
            auto value = reader.read_f64();
            if (!value) return std::move(value).error();
            return MetadataValue::floating(value.value());
        }
        case TagBoolean: {
            auto value = reader.read_bool();
            if (!value) return std::move(value).error();
            return MetadataValue::boolean(value.value());
        }
        case TagTimestamp: {
            auto value = read_integer();
            if (!value) return std::move(value).error();
            return MetadataValue::timestamp_millis(value.value());
        }
        default: return format_error("unknown metadata value type " + std::to_string(tag.value()));
    }
}

// Stored maps come in key order, so entries usually go at the end; a name repeated
// within one section keeps its later value.
void put(MetadataMap& out, std::string_view name, MetadataValue value) {
    if (out.empty() || std::prev(out.end())->first < name) {
        out.emplace_hint(out.end(), std::string(name), std::move(value));
    } else {
        // A name not above the last key takes the slower path. For example, keys "a" and "c"
        // followed by "b" insert in the middle, while a second "c" replaces the first.
        out.insert_or_assign(std::string(name), std::move(value));
    }
}

}  // namespace

// Version 1 entries carry their name as a string and their integers as fixed eight bytes.
Status ByteReader::read_metadata_v1(MetadataMap& out) {
    auto count = read_u32();
    if (!count) return std::move(count).error();
    for (std::uint32_t i = 0; i < count.value(); ++i) {
        auto name = read_string();
        if (!name) return std::move(name).error();
        auto value = read_value(*this, [this] { return read_i64(); });
        if (!value) return std::move(value).error();
        put(out, name.value(), std::move(value).value());
    }
    return {};
}

Status ByteReader::read_metadata_v2(std::span<const std::string_view> dictionary, MetadataMap& out) {
    auto count = read_u32();
    if (!count) return std::move(count).error();
    for (std::uint32_t i = 0; i < count.value(); ++i) {
        auto id = read_u32();
        if (!id) return std::move(id).error();
        // Ids index the dictionary directly: with three names, ids 0 to 2 are valid and 3 is
        // rejected.
        if (id.value() >= dictionary.size()) {
            return format_error("metadata dictionary field id " + std::to_string(id.value()) + " is out of bounds");
        }
        auto value = read_value(*this, [this] { return read_varint(); });
        if (!value) return std::move(value).error();
        put(out, dictionary[id.value()], std::move(value).value());
    }
    return {};
}

// Bytes left after the last counted record make the whole file invalid, so the chunk count must
// match the records exactly.
Status ByteReader::finish() const {
    if (remaining() != 0) {
        return format_error("chunk file has " + std::to_string(remaining()) + " trailing bytes");
    }
    return {};
}

// ---------------------------------------------------------------------------------
// Encoding

namespace {

// Views into the source chunk. `metadata` is compared by address so that a run of chunks sharing
// one map is sized and encoded once.
struct ChunkFields {
    std::uint64_t chunk_id;
    std::uint64_t generation;
    bool deleted;
    std::string_view document_id;
    std::string_view text;
    const MetadataMap* metadata;
};

TessarinError too_large(std::string_view label) {
    return format_error(std::string(label) + " does not fit in u32");
}

// Counts the bytes after the tag byte. A string adds its u32 length, and integers take the varint
// length of their zigzag form, so -1 is sized as zigzag 1.
std::size_t value_bytes(const MetadataValue& value) noexcept {
    switch (value.kind()) {
        case MetadataKind::String: return 4 + value.as_string().size();
        case MetadataKind::Integer: return coding::varint_length(zigzag(value.as_integer()));
        case MetadataKind::Float: return 8;
        case MetadataKind::Boolean: return 1;
        case MetadataKind::TimestampMillis: return coding::varint_length(zigzag(value.as_timestamp_millis()));
    }
    return 0;
}

/// Writes into a buffer sized in advance.
struct Out {
    // `p` moves past each value written, which `writer.advance(out.p)` relies on to learn how far
    // a piece went.
    std::uint8_t* p;

    void u8(std::uint8_t value) noexcept { coding::store_u8(p, value); }
    void u32(std::uint32_t value) noexcept { coding::store_u32(p, value); }
    void u64(std::uint64_t value) noexcept { coding::store_u64(p, value); }
    void bytes(const void* data, std::size_t n) noexcept { coding::store_bytes(p, data, n); }
    // Lengths were checked against the u32 range while sizing.
    void string(std::string_view text) noexcept {
        u32(static_cast<std::uint32_t>(text.size()));
        bytes(text.data(), text.size());
    }
    void varint(std::int64_t value) noexcept { coding::store_varint(p, zigzag(value)); }
};

// Encodes one map's metadata section into `section` (whose size was computed while sizing).
Status encode_section(const MetadataMap& metadata, std::span<const std::string_view> dictionary,
                      std::vector<std::uint8_t>& section, std::size_t size) {
    // The size comes from the same sum as the sizing pass, so the stores below fill the buffer
    // exactly.
    section.resize(size);
    Out out{section.data()};
    out.u32(static_cast<std::uint32_t>(metadata.size()));
    for (const auto& [name, value] : metadata) {
        // The dictionary is sorted by now, so a binary search finds each name, and its position is
        // the id stored.
        const auto found = std::lower_bound(dictionary.begin(), dictionary.end(), std::string_view(name));
        if (found == dictionary.end() || *found != name) {
            return format_error("metadata field '" + name + "' is missing from dictionary");
        }
        out.u32(static_cast<std::uint32_t>(found - dictionary.begin()));
        switch (value.kind()) {
            case MetadataKind::String:
                out.u8(TagString);
                out.string(value.as_string());
                break;
            case MetadataKind::Integer:
                out.u8(TagInteger);
                out.varint(value.as_integer());
                break;
            case MetadataKind::Float:
                out.u8(TagFloat);
                out.u64(std::bit_cast<std::uint64_t>(value.as_float()));
                break;
            case MetadataKind::Boolean:
                out.u8(TagBoolean);
                out.u8(value.as_boolean() ? 1 : 0);
                break;
            case MetadataKind::TimestampMillis:
                out.u8(TagTimestamp);
                out.varint(value.as_timestamp_millis());
                break;
        }
    }
    return {};
}

// Two passes over `count` chunks read through `at(i)`: the first collects the field
// names, checks the u32 limits and sums the exact size; the second writes, a piece
// at a time, into `sink`. Chunks
// usually share their map with the chunk before (one map per document), so a map
// is looked at once per run of chunks carrying it, not once per chunk.
template <typename At>
Status encode(std::size_t count, At&& at, PayloadSink& sink) {
    std::vector<std::string_view> dictionary;
    std::unordered_set<std::string_view> seen_names;
    std::optional<TessarinError> chunk_error;  // the first chunk-level failure, reported after the dictionary's
    // Starts with the header and the dictionary count, before any dictionary names or records.
    std::size_t total = header_bytes + 4;
    const MetadataMap* last = nullptr;
    std::size_t section_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ChunkFields chunk = at(i);
        if (!chunk_error && (chunk.document_id.size() > u32_max || chunk.text.size() > u32_max)) {
            chunk_error = too_large("string length");
        }
        // Only a change of address starts a new section. Equal maps at different addresses are
        // simply sized again, which gives the same result.
        if (chunk.metadata != last) {
            last = chunk.metadata;
            // Four bytes for the entry count, then each entry adds a u32 id, a tag byte and its
            // value.
            section_bytes = 4;
            if (!chunk_error && last->size() > u32_max) chunk_error = too_large("metadata field count");
            for (const auto& [name, value] : *last) {
                if (seen_names.insert(name).second) {
                    if (dictionary.size() > u32_max) return too_large("metadata dictionary field id");
                    dictionary.push_back(name);
                }
                if (!chunk_error && value.kind() == MetadataKind::String && value.as_string().size() > u32_max) {
                    chunk_error = too_large("string length");
                }
                section_bytes += 4 + 1 + value_bytes(value);
            }
        }
        // The metadata count is already inside `section_bytes`, hence the `- 4`. For example, id
        // "d1", 5 bytes of text and an empty map add 25 + 2 + 5 + 4 = 36 bytes.
        total += min_chunk_record_bytes - 4 + chunk.document_id.size() + chunk.text.size() + section_bytes;
    }
    if (dictionary.size() > u32_max) return too_large("metadata dictionary field count");
    // Sorting fixes each name's id and makes the dictionary's order independent of chunk order.
    std::sort(dictionary.begin(), dictionary.end());
    for (const std::string_view name : dictionary) {
        if (name.size() > u32_max) return too_large("string length");
        total += 4 + name.size();
    }
    // Chunk-level errors are raised only here, after every dictionary limit has had its chance to
    // fail first.
    if (chunk_error) return std::move(*chunk_error);

    // The sink learns the exact total before any piece arrives.
    if (Status begun = sink.begin(total); !begun) return begun;
    PieceWriter writer(sink);
    // Recomputed from the sorted dictionary, so it equals the header share of `total`.
    std::size_t head_bytes = header_bytes + 4;
    for (const std::string_view name : dictionary) head_bytes += 4 + name.size();
    auto head = writer.room(head_bytes);
    if (!head) return std::move(head).error();
    Out out{head.value()};
    out.bytes(magic, 4);
    out.u32(chunk_file_version);
    out.u64(count);
    out.u32(static_cast<std::uint32_t>(dictionary.size()));
    for (const std::string_view name : dictionary) out.string(name);
    writer.advance(out.p);
    std::vector<std::uint8_t> section;
    // Reset so that the first chunk always encodes its section, even when it shares an address
    // with the last map seen in the first pass.
    last = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const ChunkFields chunk = at(i);
        if (chunk.metadata != last) {
            last = chunk.metadata;
            std::size_t size = 4;
            for (const auto& entry : *last) size += 4 + 1 + value_bytes(entry.second);
            Status encoded = encode_section(*last, dictionary, section, size);
            if (!encoded) return encoded;
        }
        // Each record asks for exactly its own size, and the section bytes are reused unchanged
        // across a run of chunks sharing one map.
        auto room = writer.room(min_chunk_record_bytes - 4 + chunk.document_id.size() + chunk.text.size() +
                                section.size());
        if (!room) return std::move(room).error();
        out.p = room.value();
        out.u64(chunk.chunk_id);
        out.u64(chunk.generation);
        out.u8(chunk.deleted ? 1 : 0);
        out.string(chunk.document_id);
        out.string(chunk.text);
        out.bytes(section.data(), section.size());
        writer.advance(out.p);
    }
    return writer.flush();
}

// The collected bytes are handed over only when encoding succeeded; otherwise its error is
// returned.
Result<std::vector<std::uint8_t>> collect(Status encoded, CollectingSink& sink) {
    if (!encoded) return std::move(encoded).error();
    return std::move(sink.bytes);
}

}  // namespace

Status encode_chunks(const CorpusState& corpus, PayloadSink& sink) {
    return encode(
        corpus.size(),
        [&corpus](std::size_t offset) {
            return ChunkFields{corpus.chunk_id(offset),    corpus.generation(offset), corpus.deleted(offset),
                               corpus.document_id(offset), corpus.text(offset),       &corpus.metadata(offset)};
        },
        sink);
}

Result<std::vector<std::uint8_t>> encode_chunks(const CorpusState& corpus) {
    CollectingSink sink;
    return collect(encode_chunks(corpus, sink), sink);
}

Result<std::vector<std::uint8_t>> encode_chunks(std::span<const StoredChunk> chunks) {
    CollectingSink sink;
    Status encoded = encode(
        chunks.size(),
        [chunks](std::size_t i) {
            const StoredChunk& chunk = chunks[i];
            return ChunkFields{chunk.chunk_id, chunk.generation, chunk.deleted, chunk.document_id, chunk.text,
                               &chunk.metadata};
        },
        sink);
    return collect(std::move(encoded), sink);
}

// One byte per chunk in offset order: 1 for a deleted chunk, 0 for a live one.
std::vector<std::uint8_t> tombstone_payload(const CorpusState& corpus) {
    std::vector<std::uint8_t> out(corpus.size());
    for (std::size_t offset = 0; offset < out.size(); ++offset) out[offset] = corpus.deleted(offset) ? 1 : 0;
    return out;
}

// ---------------------------------------------------------------------------------
// Decoding

namespace {

/// One chunk record read; its metadata is the section cache's `map`.
struct ChunkRecord {
    std::uint64_t chunk_id;
    std::uint64_t generation;
    bool deleted;
    std::string_view document_id;
    std::string_view text;
    // The number of a cached section, or `DecodedChunk::unnumbered` when the section was not kept.
    std::size_t metadata_section;
};

/// The metadata sections decoded so far, by their bytes: bytes equal to one decode
/// to the same map (the dictionary does not change), so they are stepped over. A
/// section's bytes delimit themselves, so bytes at hand equal to a kept section of
/// length L are that section, whatever follows. Bounded in sections, their size
/// and their distinct lengths (each length is one lookup per chunk); past the
/// bounds sections are decoded afresh each time.
class SectionCache {
public:
    // With at most 8 distinct lengths, `find` does at most 8 hash lookups per chunk.
    static constexpr std::size_t max_sections = 4096, max_section_bytes = 512, max_lengths = 8;

    /// The number of the kept section the bytes begin with, and its length.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::span<const std::uint8_t> bytes) const {
        // Each known length is tried as a prefix of the bytes at hand. With lengths 9 and 30 and
        // only 20 bytes left, only the 9-byte prefix is looked up.
        for (const std::size_t length : lengths_) {
            if (length > bytes.size()) continue;
            auto found = numbers_.find(std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
            if (found != numbers_.end()) return std::pair{found->second, length};
        }
        return std::nullopt;
    }
    /// Keeps a section just decoded, when the bounds allow: its number, else `unnumbered`.
    std::size_t keep(std::span<const std::uint8_t> bytes, MetadataMap map) {
        const bool known_length = std::find(lengths_.begin(), lengths_.end(), bytes.size()) != lengths_.end();
        // Past the bounds the map goes to `fresh_`, which the next section that is not kept
        // overwrites. That section therefore gets no number a sink could use to share it.
        if (maps_.size() >= max_sections || bytes.size() > max_section_bytes ||
            (!known_length && lengths_.size() >= max_lengths)) {
            fresh_ = std::move(map);
            current_ = &fresh_;
            return DecodedChunk::unnumbered;
        }
        if (!known_length) lengths_.push_back(bytes.size());
        // Keys and maps sit behind `unique_ptr`, so the string views in `numbers_` and the map
        // addresses stay valid as the vectors grow.
        keys_.push_back(std::make_unique<std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        maps_.push_back(std::make_unique<MetadataMap>(std::move(map)));
        numbers_.emplace(*keys_.back(), maps_.size() - 1);
        current_ = maps_.back().get();
        return maps_.size() - 1;
    }
    void use(std::size_t number) noexcept { current_ = maps_[number].get(); }
    /// The map of the last section found or kept.
    const MetadataMap& map() const noexcept { return *current_; }

private:
    std::vector<std::size_t> lengths_;
    std::vector<std::unique_ptr<std::string>> keys_;
    std::vector<std::unique_ptr<MetadataMap>> maps_;
    std::unordered_map<std::string_view, std::size_t> numbers_;  // views into keys_
    MetadataMap fresh_;                                          // a section not kept
    const MetadataMap* current_ = &fresh_;
};

/// Reads the chunk record at the reader's offset. Its metadata is decoded afresh
/// unless the section is one the cache keeps.
Result<ChunkRecord> read_chunk(ByteReader& reader, std::span<const std::uint8_t> bytes, bool v2,
                               std::span<const std::string_view> dictionary, SectionCache& sections) {
    auto chunk_id = reader.read_u64();
    if (!chunk_id) return std::move(chunk_id).error();
    auto generation = reader.read_u64();
    if (!generation) return std::move(generation).error();
    auto deleted = reader.read_bool();
    if (!deleted) return std::move(deleted).error();
    auto document_id = reader.read_string();
    if (!document_id) return std::move(document_id).error();
    auto text = reader.read_string();
    if (!text) return std::move(text).error();

    // `begin` is an offset into `bytes`, the same span the reader walks, so the cache sees exactly
    // the bytes the section would be read from.
    const std::size_t begin = reader.offset();
    std::size_t number;
    if (auto kept = sections.find(bytes.subspan(begin))) {
        (void)reader.read_bytes(kept->second);
        number = kept->first;
        sections.use(number);
    } else {
        // Decoded aside: a record cut off here is read again, and the cache must
        // not have changed then.
        MetadataMap fresh;
        Status read = v2 ? reader.read_metadata_v2(dictionary, fresh) : reader.read_metadata_v1(fresh);
        if (!read) return std::move(read).error();
        // The cache key is exactly the bytes the decode consumed, so a later identical section
        // matches it.
        number = sections.keep(bytes.subspan(begin, reader.offset() - begin), std::move(fresh));
    }
    return ChunkRecord{chunk_id.value(), generation.value(), deleted.value(), document_id.value(), text.value(),
                       number};
}

}  // namespace

Status decode_chunks(std::span<const std::uint8_t> payload, ChunkSink& sink) {
    // Fewer than four bytes reads as an early end, not as a wrong magic.
    if (payload.size() < 4) return ended_unexpectedly();
    if (std::memcmp(payload.data(), magic, 4) != 0) return format_error("chunk file has invalid magic");
    ByteReader reader(payload);
    (void)reader.read_bytes(4);
    auto version = reader.read_u32();
    if (!version) return std::move(version).error();
    auto count = reader.read_u64();
    if (!count) return std::move(count).error();
    // The version is checked after the count is read, so a file cut inside its header reports an
    // early end first.
    if (version.value() != 1 && version.value() != 2) {
        return format_error("unsupported chunk file version " + std::to_string(version.value()));
    }
    const bool v2 = version.value() == 2;

    std::vector<std::string_view> dictionary;
    if (v2) {
        auto entries = reader.read_u32();
        if (!entries) return std::move(entries).error();
        dictionary.reserve(std::min<std::size_t>(entries.value(), reader.remaining() / min_dictionary_entry_bytes));
        for (std::uint32_t i = 0; i < entries.value(); ++i) {
            auto name = reader.read_string();
            if (!name) return std::move(name).error();
            dictionary.push_back(name.value());
        }
    }

    // At most one record per 29 remaining bytes, whatever count the file claims.
    sink.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(count.value(), reader.remaining() / min_chunk_record_bytes)));
    SectionCache sections;
    for (std::uint64_t i = 0; i < count.value(); ++i) {
        auto chunk = read_chunk(reader, payload, v2, dictionary, sections);
        if (!chunk) return std::move(chunk).error();
        const ChunkRecord& c = chunk.value();
        // `sections.map()` refers to cache storage. For an unnumbered section the next record may
        // replace it, so a sink must copy whatever it keeps.
        sink.add(DecodedChunk{c.chunk_id, c.generation, c.deleted, c.document_id, c.text, sections.map(),
                              c.metadata_section});
    }
    return reader.finish();
}

bool decode_chunks_zstd(std::span<const std::uint8_t> compressed, std::uint64_t expected_size, ChunkSink& sink) {
    // The recorded size bounds what the sink reserves, so it is only trusted as far
    // as the input could back it.
    if (expected_size < header_bytes + 4 ||
        expected_size > static_cast<std::uint64_t>(compressed.size()) * 64 + (std::uint64_t{1} << 20)) {
        return false;
    }
    ZstdWindow window(compressed, expected_size);
    const std::uint8_t* head = window.take(header_bytes + 4);
    // Only the version the encoder writes is accepted here, and its records are read with the
    // dictionary layout.
    if (head == nullptr || std::memcmp(head, magic, 4) != 0 || load_u32(head + 4) != chunk_file_version) return false;
    const std::uint64_t count = load_u64(head + 8);
    const std::uint32_t entries = load_u32(head + 16);
    std::uint64_t left = expected_size - (header_bytes + 4);  // payload bytes not yet taken

    // The dictionary outlives the window's bytes: its names are kept.
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint8_t* length_bytes = window.take(4);
        if (length_bytes == nullptr) return false;
        const std::uint32_t length = load_u32(length_bytes);
        const std::uint8_t* name = window.take(length);
        // The names must also fit inside the recorded size, so `left` can never wrap below zero.
        if (name == nullptr || left < std::uint64_t{4} + length) return false;
        left -= 4 + std::uint64_t{length};
        names.emplace_back(reinterpret_cast<const char*>(name), length);
        if (!is_utf8(names.back())) return false;
    }
    // Views into `names`, which stays alive until the function returns.
    std::vector<std::string_view> dictionary(names.begin(), names.end());

    sink.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, left / min_chunk_record_bytes)));
    SectionCache sections;
    // A record is read from the bytes at hand; one cut off by the window's end is
    // read again once more bytes are in. Any other fault declines.
    constexpr std::size_t refill_below = std::size_t{64} << 10;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (window.available().size() < refill_below) (void)window.fill(refill_below);
        for (;;) {
            const std::span<const std::uint8_t> bytes = window.available();
            // The reader sees only what the window holds, so a record crossing its end fails with
            // the early-end error and is read again after the fill.
            ByteReader reader(bytes);
            auto chunk = read_chunk(reader, bytes, true, dictionary, sections);
            if (chunk) {
                const ChunkRecord& c = chunk.value();
                sink.add(DecodedChunk{c.chunk_id, c.generation, c.deleted, c.document_id, c.text, sections.map(),
                                      c.metadata_section});
                // Bytes are released only once a whole record has been read and handed to the
                // sink.
                window.consume(reader.offset());
                break;
            }
            // Only a cut-off record is worth more bytes; with the stream at its end
            // the exact error comes from the other path.
            const auto* fault = chunk.error().get_if<errors::InvalidFormat>();
            if (fault == nullptr || fault->message != "chunk file ended unexpectedly") return false;
            // The window tops itself up, and grows when it was full.
            if (!window.fill(bytes.size() + 1)) return false;
        }
    }
    // Every counted record was read; the window decides whether the stream ended exactly there.
    return window.finished();
}

Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> payload) {
    // The chunks copy their document id and text, since the decoded views point into `payload`.
    struct Collect final : ChunkSink {
        std::vector<StoredChunk> chunks;
        void reserve(std::size_t chunk_bound) override { chunks.reserve(chunk_bound); }
        void add(const DecodedChunk& chunk) override {
            chunks.push_back(StoredChunk{std::string(chunk.document_id), std::string(chunk.text), chunk.chunk_id,
                                         chunk.metadata, chunk.generation, chunk.deleted});
        }
    } collect;
    Status decoded = decode_chunks(payload, collect);
    if (!decoded) return std::move(decoded).error();
    return std::move(collect.chunks);
}

}  // namespace tessarin
