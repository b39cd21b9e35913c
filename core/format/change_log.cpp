/*
 * Encodes and decodes an append-only change log: a checksummed header holding a snapshot id and
 * next chunk id, then framed records of upserts, deletes, metadata updates and compactions.
 * ChangeRecordWriter builds each payload in one reused buffer, then fills a frame of length,
 * sequence, payload checksum and a checksum of those, both seeded from the snapshot id. Upserts
 * compress their texts with zstd in parts between begin_upsert and finish_upsert. read_change_log
 * walks the frames, requires sequences 1, 2, 3 onward, and treats a short, zeroed or unfinished
 * last record as a torn tail. decode_change parses one payload, rejecting short, repeated or
 * leftover fields.
 */
#include "core/format/change_log.h"

#include <algorithm>  // std::all_of, std::clamp
#include <cstring>    // std::memcmp
#include <new>        // std::bad_alloc
#include <utility>    // std::move

#include <zstd.h>  // ZSTD_compress, ZSTD_decompress

#include "core/base/coding.h"
#include "core/format/vector_file.h"
#include "core/kernels/crc32c.h"

namespace tessarin {
namespace {

using coding::BoundedReader;
using coding::VarintRead;

// These values are the kind byte written first in each payload and read back by decode_change, so
// renumbering them makes existing logs unreadable. A byte matching none of them is reported as an
// unknown change kind.
enum class ChangeKind : std::uint8_t { Upsert = 1, Delete = 2, UpdateMetadata = 3, Compact = 4 };

// Fast enough to keep up with an upsert on one core; texts still shrink to about
// half, which is most of what a record holds besides the rows.
constexpr int compression_level = -3;
// The largest record payload a reader takes: a record claiming more is torn or damaged.
constexpr std::uint64_t max_payload_bytes = std::uint64_t{1} << 40;

// Views the characters as bytes without copying; the span is valid only while the text's storage
// is.
std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// store_varint advances p past the bytes it wrote, so the range from buffer to p is exactly the
// encoded number.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t buffer[10];
    std::uint8_t* p = buffer;
    coding::store_varint(p, value);
    out.insert(out.end(), buffer, p);
}

// Length-prefixed: a varint byte count, then the raw bytes. PayloadReader::text reads it back the
// same way.
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
    append_varint(out, text.size());
    coding::append_bytes(out, text.data(), text.size());
}

// A null map is written as count zero, so the log cannot tell it from an empty map and decodes
// both as empty. Each entry is a name, one kind byte, then a value whose encoding the kind picks;
// PayloadReader::metadata must read in this same order.
void append_metadata(std::vector<std::uint8_t>& out, const MetadataMap* metadata) {
    if (metadata == nullptr) {
        append_varint(out, 0);
        return;
    }
    append_varint(out, metadata->size());
    for (const auto& [name, value] : *metadata) {
        append_text(out, name);
        coding::append_u8(out, static_cast<std::uint8_t>(value.kind()));
        switch (value.kind()) {
            case MetadataKind::String: append_text(out, value.as_string()); break;
            // Zigzag maps signed to unsigned so small negatives stay short: -1 becomes 1 and 1
            // becomes 2, and unzigzag reverses it on read.
            case MetadataKind::Integer: append_varint(out, coding::zigzag(value.as_integer())); break;
            case MetadataKind::Float: coding::append_f64(out, value.as_float()); break;
            case MetadataKind::Boolean: coding::append_u8(out, value.as_boolean() ? 1 : 0); break;
            case MetadataKind::TimestampMillis: append_varint(out, coding::zigzag(value.as_timestamp_millis())); break;
        }
    }
}

// Every record checksum starts from this seed, so a record framed under a different snapshot id
// fails its frame check when read under this log's header.
std::uint32_t snapshot_seed(std::string_view snapshot_id) noexcept { return crc32c(bytes_of(snapshot_id)); }

// One record's payload read field by field; the first failure names the record.
class PayloadReader {
public:
    // Path and offset only label errors; the offset is where the record starts in the log, not a
    // position inside the payload.
    PayloadReader(std::span<const std::uint8_t> bytes, std::string_view path, std::uint64_t offset)
        : reader_(bytes), path_(path), offset_(offset) {}

    TessarinError damaged(std::string_view what) const {
        return errors::CorruptIndex{std::string(path_), "change record at offset " + std::to_string(offset_) + ": " +
                                                            std::string(what)};
    }
    Result<std::uint64_t> varint() {
        std::uint64_t value = 0;
        if (reader_.varint(value) != VarintRead::Ok) return damaged("truncated or overlong number");
        return value;
    }
    // The size is compared in 64 bits before it is narrowed, so a huge claimed length is rejected
    // rather than wrapped. The result is a view into the payload itself, not a copy.
    Result<std::span<const std::uint8_t>> bytes(std::uint64_t size) {
        if (size > reader_.remaining()) return damaged("a length runs past the record");
        return std::span<const std::uint8_t>(reader_.take(static_cast<std::size_t>(size)), static_cast<std::size_t>(size));
    }
    // Copies into an owned string, unlike bytes, so the result outlives the payload buffer.
    Result<std::string> text() {
        auto size = varint();
        if (!size) return std::move(size).error();
        auto taken = bytes(size.value());
        if (!taken) return std::move(taken).error();
        return std::string(reinterpret_cast<const char*>(taken.value().data()), taken.value().size());
    }
    Result<std::uint64_t> u64() {
        std::uint64_t value = 0;
        if (!reader_.u64(value)) return damaged("ends inside a number");
        return value;
    }
    Result<std::uint8_t> u8() {
        std::uint8_t value = 0;
        if (!reader_.u8(value)) return damaged("ends inside a value");
        return value;
    }
    // The count is not bounded up front: each entry reads at least a name length and a kind byte,
    // so a count larger than the bytes left ends in a short-read error.
    Result<MetadataMap> metadata() {
        auto count = varint();
        if (!count) return std::move(count).error();
        MetadataMap map;
        for (std::uint64_t i = 0; i < count.value(); ++i) {
            auto name = text();
            if (!name) return std::move(name).error();
            auto kind = u8();
            if (!kind) return std::move(kind).error();
            std::optional<MetadataValue> value;
            switch (static_cast<MetadataKind>(kind.value())) {
                case MetadataKind::String: {
                    auto string = text();
                    if (!string) return std::move(string).error();
                    value = MetadataValue::string(std::move(string).value());
                    break;
                }
                case MetadataKind::Integer:
                case MetadataKind::TimestampMillis: {
                    auto number = varint();
                    if (!number) return std::move(number).error();
                    // Integer and TimestampMillis share one encoding and differ only in the kind
                    // byte, which picks the constructor below.
                    const std::int64_t integer = coding::unzigzag(number.value());
                    value = static_cast<MetadataKind>(kind.value()) == MetadataKind::Integer
                                ? MetadataValue::integer(integer)
                                : MetadataValue::timestamp_millis(integer);
                    break;
                }
                case MetadataKind::Float: {
                    auto taken = bytes(8);
                    if (!taken) return std::move(taken).error();
                    value = MetadataValue::floating(coding::load_f64(taken.value().data()));
                    break;
                }
                case MetadataKind::Boolean: {
                    auto flag = u8();
                    if (!flag) return std::move(flag).error();
                    // The writer only ever stores 0 or 1, so any other byte marks damage.
                    if (flag.value() > 1) return damaged("invalid boolean");
                    value = MetadataValue::boolean(flag.value() == 1);
                    break;
                }
                default: return damaged("unknown metadata kind " + std::to_string(kind.value()));
            }
            // A repeated name fails the whole map instead of letting one value silently win.
            if (!map.emplace(std::move(name).value(), std::move(*value)).second) {
                return damaged("a metadata field repeats");
            }
        }
        return map;
    }
    bool finished() const noexcept { return reader_.finished(); }
    std::size_t remaining() const noexcept { return reader_.remaining(); }

private:
    BoundedReader reader_;
    std::string_view path_;
    std::uint64_t offset_;
};

// For damage in the log's framing, with the offset counted from the start of the log;
// PayloadReader::damaged is the counterpart for damage inside one payload.
TessarinError log_damage(std::string_view path, std::uint64_t offset, std::string reason) {
    return errors::CorruptIndex{std::string(path), "change log at offset " + std::to_string(offset) + ": " +
                                                       std::move(reason)};
}

// The frame of a record whose payload follows it in `record`.
void fill_frame(std::vector<std::uint8_t>& record, std::uint64_t sequence, std::string_view snapshot_id) {
    // Expects the record to begin with room for the frame, with the payload after it. The frame
    // checksum covers the first 16 bytes (length, sequence and payload checksum), so a damaged
    // length is caught before a reader trusts it.
    const std::uint32_t seed = snapshot_seed(snapshot_id);
    const std::span<const std::uint8_t> payload = std::span(record).subspan(change_record_frame_bytes);
    std::uint8_t* p = record.data();
    coding::store_u32(p, static_cast<std::uint32_t>(payload.size()));
    coding::store_u64(p, sequence);
    coding::store_u32(p, crc32c(payload, seed));
    coding::store_u32(p, crc32c(std::span(record).first(16), seed));
}

}  // namespace

// Sized exactly for magic, id length, id, next chunk id and a trailing checksum of everything
// before it. Unlike record checksums, this one is unseeded, since the snapshot id a seed would
// come from lives inside the header.
std::vector<std::uint8_t> encode_change_log_header(const ChangeLogHeader& header) {
    std::vector<std::uint8_t> out(change_log_magic.size() + 4 + header.snapshot_id.size() + 8 + 4);
    std::uint8_t* p = out.data();
    coding::store_bytes(p, change_log_magic.data(), change_log_magic.size());
    coding::store_u32(p, static_cast<std::uint32_t>(header.snapshot_id.size()));
    coding::store_bytes(p, header.snapshot_id.data(), header.snapshot_id.size());
    coding::store_u64(p, header.next_chunk_id);
    coding::store_u32(p, crc32c(std::span(out).first(out.size() - 4)));
    return out;
}

ChangeRecordWriter::ChangeRecordWriter() = default;

// Each part owns its zstd context. Contexts are created lazily in begin_upsert and kept for reuse
// across records until the writer is destroyed.
ChangeRecordWriter::~ChangeRecordWriter() {
    for (Part& part : parts_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(part.context));
}

ChangeRecordWriter::ChangeRecordWriter(ChangeRecordWriter&& other) noexcept
    : record_(std::move(other.record_)),
      texts_(std::move(other.texts_)),
      chunk_count_(other.chunk_count_),
      parts_(std::move(other.parts_)),
      part_count_(other.part_count_) {
    // Clearing the source's parts leaves it no contexts, so its destructor frees none and each
    // context is freed once, by this writer.
    other.parts_.clear();
}

// The returned span points into record_, which the next call on this writer reassigns; callers
// must write or copy it before then.
std::span<const std::uint8_t> ChangeRecordWriter::framed(std::uint64_t sequence, std::string_view snapshot_id) {
    fill_frame(record_, sequence, snapshot_id);
    return record_;
}

// First step of an upsert. It serialises everything but the vector rows into texts_ and splits
// that into parts. The caller then runs compress_part for every index below the returned count,
// then finish_upsert. A part left uncompressed keeps bytes from an earlier record.
std::size_t ChangeRecordWriter::begin_upsert(std::span<const DocumentSource> documents, std::size_t max_parts) {
    // Everything but the rows, compressed together.
    texts_.clear();
    chunk_count_ = 0;
    append_varint(texts_, documents.size());
    for (const DocumentSource& document : documents) {
        append_text(texts_, document.id);
        append_text(texts_, document.content);
        append_metadata(texts_, document.metadata);
        append_varint(texts_, document.chunks.size());
        for (const ChunkSource& chunk : document.chunks) {
            append_text(texts_, chunk.text);
            append_metadata(texts_, chunk.metadata);
        }
        chunk_count_ += document.chunks.size();
    }
    // Parts big enough to compress well on their own.
    constexpr std::size_t min_part_bytes = 32 << 10;
    // Example: 100 KiB of texts with max_parts 4 gives 100/32 = 3 parts; 10 KiB gives 0, raised to
    // 1; max_parts 0 is treated as 1. Boundaries fall on arbitrary bytes, which works because the
    // reader joins all parts before parsing.
    part_count_ = std::clamp<std::size_t>(texts_.size() / min_part_bytes, 1, std::max<std::size_t>(max_parts, 1));
    // parts_ only grows, so contexts from a larger earlier upsert stay allocated and are reused.
    if (parts_.size() < part_count_) parts_.resize(part_count_);
    for (std::size_t i = 0; i < part_count_; ++i) {
        parts_[i].begin = texts_.size() * i / part_count_;
        parts_[i].end = texts_.size() * (i + 1) / part_count_;
        if (parts_[i].context == nullptr) {
            parts_[i].context = ZSTD_createCCtx();
            // ZSTD_createCCtx returns null when it cannot allocate, which is reported as
            // std::bad_alloc.
            if (parts_[i].context == nullptr) throw std::bad_alloc();
        }
    }
    return part_count_;
}

// Writes only parts_[index] and reads texts_, so calls for different indexes share no written
// state.
void ChangeRecordWriter::compress_part(std::size_t index) {
    Part& part = parts_[index];
    const std::size_t size = part.end - part.begin;
    // ZSTD_compressBound is the largest output any input of this size can produce, so the
    // compressed part always fits before being shrunk below.
    part.compressed.resize(ZSTD_compressBound(size));
    const std::size_t compressed = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(part.context), part.compressed.data(),
                                                     part.compressed.size(), texts_.data() + part.begin, size,
                                                     compression_level);
    // Only memory exhaustion makes a one-shot compression into its bound fail.
    if (ZSTD_isError(compressed)) throw std::bad_alloc();
    part.compressed.resize(compressed);
}

std::span<const std::uint8_t> ChangeRecordWriter::finish_upsert(const EncodedVectorStore& rows,
                                                                std::uint64_t sequence,
                                                                std::string_view snapshot_id) {
    const auto pieces = vector_payload_parts(rows);
    // Exact size: frame, kind byte, 8-byte text total, 4-byte part count, 8-byte row count, the
    // two vector pieces, and per part two 8-byte sizes plus its compressed bytes.
    std::size_t size = change_record_frame_bytes + 1 + 8 + 4 + 8 + pieces[0].size() + pieces[1].size();
    for (std::size_t i = 0; i < part_count_; ++i) size += 16 + parts_[i].compressed.size();
    record_.resize(size);
    std::uint8_t* p = record_.data() + change_record_frame_bytes;
    coding::store_u8(p, static_cast<std::uint8_t>(ChangeKind::Upsert));
    // The uncompressed total lets the reader allocate once and check that the parts add up to it.
    coding::store_u64(p, texts_.size());
    coding::store_u32(p, static_cast<std::uint32_t>(part_count_));
    for (std::size_t i = 0; i < part_count_; ++i) {
        coding::store_u64(p, parts_[i].end - parts_[i].begin);
        coding::store_u64(p, parts_[i].compressed.size());
        coding::store_bytes(p, parts_[i].compressed.data(), parts_[i].compressed.size());
    }
    // chunk_count_ doubles as the row count. decode_change requires it to equal the number of
    // chunks in the texts, so rows must hold one row per chunk.
    coding::store_u64(p, chunk_count_);
    for (const std::span<const std::uint8_t> piece : pieces) coding::store_bytes(p, piece.data(), piece.size());
    return framed(sequence, snapshot_id);
}

// The single-call path: one part compressed inline, whatever the text size.
std::span<const std::uint8_t> ChangeRecordWriter::upsert(std::span<const DocumentSource> documents,
                                                         const EncodedVectorStore& rows, std::uint64_t sequence,
                                                         std::string_view snapshot_id) {
    const std::size_t parts = begin_upsert(documents, 1);
    for (std::size_t i = 0; i < parts; ++i) compress_part(i);
    return finish_upsert(rows, sequence, snapshot_id);
}

std::span<const std::uint8_t> ChangeRecordWriter::delete_documents(std::span<const std::string_view> document_ids,
                                                                   std::uint64_t sequence,
                                                                   std::string_view snapshot_id) {
    // Reserves zeroed frame bytes that framed fills once the payload is complete.
    record_.assign(change_record_frame_bytes, 0);
    coding::append_u8(record_, static_cast<std::uint8_t>(ChangeKind::Delete));
    append_varint(record_, document_ids.size());
    for (const std::string_view id : document_ids) append_text(record_, id);
    return framed(sequence, snapshot_id);
}

std::span<const std::uint8_t> ChangeRecordWriter::update_metadata(std::string_view document_id,
                                                                  const MetadataMap& metadata,
                                                                  std::uint64_t sequence,
                                                                  std::string_view snapshot_id) {
    record_.assign(change_record_frame_bytes, 0);
    coding::append_u8(record_, static_cast<std::uint8_t>(ChangeKind::UpdateMetadata));
    append_text(record_, document_id);
    append_metadata(record_, &metadata);
    return framed(sequence, snapshot_id);
}

std::span<const std::uint8_t> ChangeRecordWriter::compact(std::uint64_t sequence, std::string_view snapshot_id) {
    record_.assign(change_record_frame_bytes, 0);
    coding::append_u8(record_, static_cast<std::uint8_t>(ChangeKind::Compact));
    return framed(sequence, snapshot_id);
}

namespace {

// Drops the frame, leaving only the payload bytes.
std::vector<std::uint8_t> payload_of(std::span<const std::uint8_t> record) {
    return {record.begin() + static_cast<std::ptrdiff_t>(change_record_frame_bytes), record.end()};
}

}  // namespace

// Payload only. Sequence 0 and the empty snapshot id affect just the frame, which payload_of
// discards, so the result is tied to no log and frame_change_record can frame it later.
std::vector<std::uint8_t> encode_upsert_change(std::span<const DocumentSource> documents,
                                               const EncodedVectorStore& rows) {
    ChangeRecordWriter writer;
    return payload_of(writer.upsert(documents, rows, 0, {}));
}

std::vector<std::uint8_t> encode_delete_change(std::span<const std::string_view> document_ids) {
    ChangeRecordWriter writer;
    return payload_of(writer.delete_documents(document_ids, 0, {}));
}

std::vector<std::uint8_t> encode_update_metadata_change(std::string_view document_id, const MetadataMap& metadata) {
    ChangeRecordWriter writer;
    return payload_of(writer.update_metadata(document_id, metadata, 0, {}));
}

std::vector<std::uint8_t> encode_compact_change() {
    ChangeRecordWriter writer;
    return payload_of(writer.compact(0, {}));
}

std::vector<std::uint8_t> frame_change_record(std::span<const std::uint8_t> payload, std::uint64_t sequence,
                                              std::string_view snapshot_id) {
    // Same layout the writer produces: frame space first, payload after, then the frame filled in
    // over it.
    std::vector<std::uint8_t> record(change_record_frame_bytes + payload.size());
    // Skipped for an empty payload, whose data pointer may be null; memcpy does not accept a null
    // pointer even with size zero.
    if (!payload.empty()) std::memcpy(record.data() + change_record_frame_bytes, payload.data(), payload.size());
    fill_frame(record, sequence, snapshot_id);
    return record;
}

// Returns the header and the byte offset just past its checksum, where the first record begins.
Result<std::pair<ChangeLogHeader, std::size_t>> read_change_log_header(std::span<const std::uint8_t> bytes,
                                                                       std::string_view path) {
    auto corrupt = [&](std::uint64_t offset, std::string reason) {
        return log_damage(path, offset, std::move(reason));
    };
    BoundedReader reader(bytes);
    const std::uint8_t* magic = reader.take(change_log_magic.size());
    // A missing or different magic means the file is not a change log, reported at offset 0.
    if (magic == nullptr || std::memcmp(magic, change_log_magic.data(), change_log_magic.size()) != 0) {
        return corrupt(0, "not a change log (no header)");
    }
    ChangeLogHeader header;
    std::uint32_t id_length = 0;
    if (!reader.u32(id_length)) return corrupt(reader.offset(), "header ends early");
    // take returns null when fewer than id_length bytes remain, so an oversized length from a
    // damaged header is reported as an early end.
    const std::uint8_t* id = reader.take(id_length);
    if (id == nullptr) return corrupt(reader.offset(), "header ends early");
    header.snapshot_id.assign(reinterpret_cast<const char*>(id), id_length);
    if (!reader.u64(header.next_chunk_id)) return corrupt(reader.offset(), "header ends early");
    const std::size_t header_end = reader.offset();
    std::uint32_t header_crc = 0;
    if (!reader.u32(header_crc)) return corrupt(reader.offset(), "header ends early");
    // The checksum covers everything from the magic through next_chunk_id and is compared only
    // after every field has parsed.
    if (header_crc != crc32c(bytes.first(header_end))) return corrupt(0, "header checksum mismatch");
    return std::pair{std::move(header), reader.offset()};
}

// The returned payloads are views into bytes, so bytes must outlive the contents. valid_bytes ends
// after the last record that passed every check, or at the header's end when none did.
Result<ChangeLogContents> read_change_log(std::span<const std::uint8_t> bytes, std::string_view path) {
    auto corrupt = [&](std::uint64_t offset, std::string reason) {
        return log_damage(path, offset, std::move(reason));
    };
    auto header = read_change_log_header(bytes, path);
    if (!header) return std::move(header).error();
    ChangeLogContents contents;
    contents.header = std::move(header.value().first);
    BoundedReader reader(bytes);
    // Skips the header already parsed, so record reading begins just past its checksum.
    reader.take(header.value().second);
    contents.valid_bytes = reader.offset();

    // An append writes its frame front to back, so a crash leaves a prefix of it
    // (or, after a power loss, zeros): the frame's own checksum guards its length,
    // and only the last record can lack bytes or hold a payload that fails its own.
    const std::uint32_t seed = snapshot_seed(contents.header.snapshot_id);
    // Sequences start at 1 and rise by exactly one per record; a gap or repeat is damage, not a
    // torn tail.
    std::uint64_t expected_sequence = 1;
    while (!reader.finished()) {
        const std::size_t offset = reader.offset();
        const std::span<const std::uint8_t> rest = bytes.subspan(offset);
        // Fewer bytes than a frame, or nothing but zeros from here on, is taken as an unfinished
        // append: the scan stops and keeps the records before it.
        if (rest.size() < change_record_frame_bytes ||
            std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) {
            contents.torn_tail = true;
            break;
        }
        std::uint32_t length = 0, frame_crc = 0, payload_crc = 0;
        std::uint64_t sequence = 0;
        // The check above leaves at least a whole frame, so these reads are not checked
        // individually.
        reader.u32(length);
        reader.u64(sequence);
        reader.u32(payload_crc);
        reader.u32(frame_crc);
        // Checked before the length is used, so a damaged length cannot misdirect the read. A
        // mismatch here fails the whole log rather than marking a torn tail.
        if (frame_crc != crc32c(rest.first(16), seed)) return corrupt(offset, "record frame checksum mismatch");
        // A length past the end of the data means the payload was not fully written, so it is
        // treated as a torn tail.
        if (length > reader.remaining()) {
            contents.torn_tail = true;
            break;
        }
        const std::span<const std::uint8_t> payload(reader.take(length), length);
        // A payload failing its checksum is a torn tail only when it is the last record, as when a
        // power loss zeroed part of the final payload. Earlier in the log it is damage.
        if (payload_crc != crc32c(payload, seed)) {
            if (reader.finished()) {
                contents.torn_tail = true;
                break;
            }
            return corrupt(offset, "record checksum mismatch");
        }
        if (sequence != expected_sequence) {
            return corrupt(offset, "sequence number " + std::to_string(sequence) + " where " +
                                       std::to_string(expected_sequence) + " was expected");
        }
        contents.payloads.push_back(payload);
        contents.offsets.push_back(offset);
        contents.valid_bytes = reader.offset();
        ++expected_sequence;
    }
    return contents;
}

// Parses one payload from read_change_log. Encoding and dimension must match those the rows were
// written with, since they size and decode the row bytes; path and offset only label errors.
Result<Change> decode_change(std::span<const std::uint8_t> payload, VectorEncoding encoding, std::size_t dimension,
                             std::string_view path, std::uint64_t offset) {
    PayloadReader reader(payload, path, offset);
    auto kind = reader.u8();
    if (!kind) return std::move(kind).error();
    switch (static_cast<ChangeKind>(kind.value())) {
        case ChangeKind::Upsert: {
            auto plain_size = reader.u64();
            if (!plain_size) return std::move(plain_size).error();
            // Checked before the allocation below, so a damaged size cannot request more than 1
            // TiB.
            if (plain_size.value() > max_payload_bytes) return reader.damaged("implausible text size");
            std::uint32_t part_count = 0;
            {
                auto taken = reader.bytes(4);
                if (!taken) return std::move(taken).error();
                part_count = coding::load_u32(taken.value().data());
            }
            // The whole text is allocated once, and each part decompresses straight into its
            // slice.
            std::vector<std::uint8_t> plain(static_cast<std::size_t>(plain_size.value()));
            std::uint64_t filled = 0;
            for (std::uint32_t i = 0; i < part_count; ++i) {
                auto part_size = reader.u64();
                if (!part_size) return std::move(part_size).error();
                auto compressed_size = reader.u64();
                if (!compressed_size) return std::move(compressed_size).error();
                auto compressed = reader.bytes(compressed_size.value());
                if (!compressed) return std::move(compressed).error();
                // Checked before decompressing so a part cannot write past the allocation. Because
                // filled never exceeds plain.size(), the subtraction cannot wrap.
                if (part_size.value() > plain.size() - filled) return reader.damaged("text parts exceed their total");
                const std::size_t got =
                    ZSTD_decompress(plain.data() + filled, static_cast<std::size_t>(part_size.value()),
                                    compressed.value().data(), compressed.value().size());
                // A part must decompress to exactly its declared size; shorter output would leave
                // a stretch of zeros inside the text.
                if (ZSTD_isError(got) || got != part_size.value()) return reader.damaged("texts do not decompress");
                filled += part_size.value();
            }
            // Example: a total of 100 with parts of 60 and 30 stops at 90 and is rejected here.
            if (filled != plain.size()) return reader.damaged("text parts fall short of their total");
            // Texts are parsed from the joined bytes, so a field may straddle a part boundary;
            // errors still carry the record's offset.
            PayloadReader texts(plain, path, offset);
            UpsertChange change;
            auto document_count = texts.varint();
            if (!document_count) return std::move(document_count).error();
            std::uint64_t chunk_total = 0;
            for (std::uint64_t d = 0; d < document_count.value(); ++d) {
                LoggedDocument& document = change.documents.emplace_back();
                auto id = texts.text();
                if (!id) return std::move(id).error();
                document.id = std::move(id).value();
                auto content = texts.text();
                if (!content) return std::move(content).error();
                document.content = std::move(content).value();
                auto metadata = texts.metadata();
                if (!metadata) return std::move(metadata).error();
                document.metadata = std::move(metadata).value();
                auto chunk_count = texts.varint();
                if (!chunk_count) return std::move(chunk_count).error();
                // Each chunk takes at least one byte, so a count above the bytes left is rejected
                // before any chunk is created.
                if (chunk_count.value() > texts.remaining()) return texts.damaged("implausible chunk count");
                for (std::uint64_t c = 0; c < chunk_count.value(); ++c) {
                    LoggedChunk& chunk = document.chunks.emplace_back();
                    auto text = texts.text();
                    if (!text) return std::move(text).error();
                    chunk.text = std::move(text).value();
                    auto own = texts.metadata();
                    if (!own) return std::move(own).error();
                    chunk.metadata = std::move(own).value();
                }
                chunk_total += chunk_count.value();
            }
            // Trailing bytes after the last document mean the counts disagree with the texts.
            if (!texts.finished()) return texts.damaged("bytes after the documents");
            auto row_count = reader.u64();
            if (!row_count) return std::move(row_count).error();
            // One row per chunk across all documents: for example, documents with 2 and 3 chunks
            // need exactly 5 rows.
            if (row_count.value() != chunk_total) return reader.damaged("row count does not match the chunks");
            auto size = vector_payload_size(encoding, static_cast<std::size_t>(row_count.value()), dimension);
            if (!size) return std::move(size).error();
            // The rows must end the payload exactly; vector_payload_size gives what row_count rows
            // of this encoding and dimension occupy.
            if (size.value() != reader.remaining()) return reader.damaged("rows do not fill the record");
            auto rows = reader.bytes(size.value());
            if (!rows) return std::move(rows).error();
            auto store = decode_vectors(encoding, static_cast<std::size_t>(row_count.value()), dimension, rows.value());
            if (!store) return std::move(store).error();
            change.rows = std::move(store).value();
            return Change(std::move(change));
        }
        case ChangeKind::Delete: {
            auto count = reader.varint();
            if (!count) return std::move(count).error();
            // Each id takes at least its length byte, so a larger count cannot be genuine.
            if (count.value() > reader.remaining()) return reader.damaged("implausible id count");
            DeleteChange change;
            for (std::uint64_t i = 0; i < count.value(); ++i) {
                auto id = reader.text();
                if (!id) return std::move(id).error();
                change.document_ids.push_back(std::move(id).value());
            }
            if (!reader.finished()) return reader.damaged("bytes after the change");
            return Change(std::move(change));
        }
        case ChangeKind::UpdateMetadata: {
            UpdateMetadataChange change;
            auto id = reader.text();
            if (!id) return std::move(id).error();
            change.document_id = std::move(id).value();
            auto metadata = reader.metadata();
            if (!metadata) return std::move(metadata).error();
            change.metadata = std::move(metadata).value();
            if (!reader.finished()) return reader.damaged("bytes after the change");
            return Change(std::move(change));
        }
        // Compact carries nothing but its kind byte.
        case ChangeKind::Compact:
            if (!reader.finished()) return reader.damaged("bytes after the change");
            return Change(CompactChange{});
    }
    // Reached only for a kind byte that matches no case above.
    return reader.damaged("unknown change kind " + std::to_string(kind.value()));
}

}  // namespace tessarin
