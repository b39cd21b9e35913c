/*
 * Encodes and decodes the persisted BM25 index as a little-endian byte payload. to_payload_bytes
 * validates the index, then uses Writer to write the magic, the version, the postings of each
 * term, the chunk lengths and the active chunks in map and set order, and fails on any count or
 * value above u32. from_payload_bytes reads the same layout with Reader, which keeps its first
 * error and returns zeros after it, so the loops only check failed(). It then rejects trailing
 * bytes and runs validate again. bm25_payload and bm25_from_payload move between a live Bm25Index
 * and the payload through the persisted form.
 */
#include "core/keyword_file.h"

#include <cstring>  // std::memcpy
#include <limits>   // std::numeric_limits
#include <string>   // std::string, std::to_string

#include "core/text.h"

namespace tessarin {
namespace {

constexpr std::uint8_t magic[4] = {'T', 'S', 'B', 'M'};
// from_payload_bytes rejects any other value read from the file.
constexpr std::uint32_t version = 1;

TessarinError format_error(std::string message) { return errors::InvalidFormat{std::move(message)}; }

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    // The least significant byte comes first whatever the host's byte order. Example: 0x01020304
    // is written as 04 03 02 01.
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 4);
    }
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 8);
    }
    /// Writes `value` as a u32, or fails naming `what`.
    bool fits_u32(std::uint64_t value, const char* what, std::optional<TessarinError>& failure) {
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            failure = format_error(std::string(what) + " does not fit in u32");
            return false;
        }
        u32(static_cast<std::uint32_t>(value));
        return true;
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads front to back; the first problem is kept and every later read returns 0.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool failed() const noexcept { return failure_.has_value(); }
    std::optional<TessarinError>& failure() noexcept { return failure_; }
    std::size_t remaining() const noexcept { return bytes_.size() - at_; }

    // Returns a pointer into the input span, not a copy; it stays valid only as long as those
    // bytes do.
    const std::uint8_t* take(std::size_t n) {
        if (failure_) return nullptr;
        // The overflow is checked before at_ + n is formed, so a huge n cannot wrap around and
        // pass the bounds test below.
        if (at_ > std::numeric_limits<std::size_t>::max() - n) {
            failure_ = format_error("bm25 reader offset overflow");
            return nullptr;
        }
        if (at_ + n > bytes_.size()) {
            failure_ = format_error("bm25 file ended unexpectedly");
            return nullptr;
        }
        const std::uint8_t* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    std::uint32_t u32() {
        const std::uint8_t* p = take(4);
        if (p == nullptr) return 0;
        std::uint32_t v = 0;
        // The value is built from the last byte back, so p[0] ends up in the lowest bits,
        // mirroring Writer::u32.
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    std::uint64_t u64() {
        const std::uint8_t* p = take(8);
        if (p == nullptr) return 0;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    // The format is a u32 byte length followed by the bytes. If reading the length fails, take(0)
    // finds failure_ already set and an empty string is returned.
    std::string text() {
        const std::uint32_t length = u32();
        const std::uint8_t* p = take(length);
        if (p == nullptr) return {};
        std::string value(reinterpret_cast<const char*>(p), length);
        if (auto fault = describe_invalid_utf8(value)) {
            failure_ = format_error("invalid UTF-8 string in bm25 file: " + *fault);
            return {};
        }
        return value;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::optional<TessarinError> failure_;
};

}  // namespace

// Every active chunk needs a stored length, and every posting needs a non-empty term, a non-zero
// frequency and a chunk with a length. A chunk that has a length but is not active is allowed.
Status PersistedBm25Index::validate() const {
    for (std::uint64_t chunk : active_chunks) {
        if (!chunk_lengths.contains(chunk)) {
            return format_error("bm25 active chunk " + std::to_string(chunk) + " has no stored chunk length");
        }
    }
    for (const auto& [term, postings] : this->postings) {
        if (term.empty()) return format_error("bm25 term cannot be empty");
        for (const auto& [chunk, frequency] : postings) {
            if (frequency == 0) {
                return format_error("bm25 term '" + term + "' has zero frequency for chunk " + std::to_string(chunk));
            }
            if (!chunk_lengths.contains(chunk)) {
                return format_error("bm25 term '" + term + "' references missing chunk " + std::to_string(chunk));
            }
        }
    }
    return {};
}

Result<std::vector<std::uint8_t>> PersistedBm25Index::to_payload_bytes() const {
    // Validation comes before any writing, so an invalid index is never encoded.
    if (Status valid = validate(); !valid) return std::move(valid).error();
    std::vector<std::uint8_t> out;
    Writer writer(out);
    std::optional<TessarinError> failure;
    writer.bytes(magic, 4);
    writer.u32(version);
    // The layout per term is: u32 byte length, the term bytes, u32 posting count, then a u64 chunk
    // and u32 frequency for each posting. Example: after the 8-byte header and 4-byte term count,
    // a term "ab" with one posting adds 4 + 2 + 4 + 12 = 22 bytes.
    if (!writer.fits_u32(postings.size(), "bm25 term count", failure)) return std::move(*failure);
    for (const auto& [term, list] : postings) {
        // Term bytes are written unchecked; Reader::text checks them as UTF-8 on load.
        if (!writer.fits_u32(term.size(), "bm25 string length", failure)) return std::move(*failure);
        writer.bytes(term.data(), term.size());
        if (!writer.fits_u32(list.size(), "bm25 posting count", failure)) return std::move(*failure);
        for (const auto& [chunk, frequency] : list) {
            writer.u64(chunk);
            if (!writer.fits_u32(frequency, "bm25 term frequency", failure)) return std::move(*failure);
        }
    }
    if (!writer.fits_u32(chunk_lengths.size(), "bm25 chunk length count", failure)) return std::move(*failure);
    for (const auto& [chunk, length] : chunk_lengths) {
        writer.u64(chunk);
        if (!writer.fits_u32(length, "bm25 chunk length", failure)) return std::move(*failure);
    }
    if (!writer.fits_u32(active_chunks.size(), "bm25 active chunk count", failure)) return std::move(*failure);
    for (std::uint64_t chunk : active_chunks) writer.u64(chunk);
    return out;
}

Result<PersistedBm25Index> PersistedBm25Index::from_payload_bytes(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    const std::uint8_t* head = reader.take(4);
    if (head == nullptr) return std::move(*reader.failure());
    if (std::memcmp(head, magic, 4) != 0) return format_error("bm25 file has invalid magic");
    const std::uint32_t file_version = reader.u32();
    if (reader.failed()) return std::move(*reader.failure());
    if (file_version != version) return format_error("unsupported bm25 file version " + std::to_string(file_version));

    // Counts are read from the file but nothing is reserved from them: the maps
    // grow only with records actually present.
    PersistedBm25Index index;
    const std::uint32_t terms = reader.u32();
    // The loops stop at the first failed read. A term or chunk that repeats in the file replaces
    // its earlier entry through insert_or_assign.
    for (std::uint32_t t = 0; t < terms && !reader.failed(); ++t) {
        std::string term = reader.text();
        const std::uint32_t count = reader.u32();
        std::map<std::uint64_t, std::size_t> list;
        for (std::uint32_t p = 0; p < count && !reader.failed(); ++p) {
            const std::uint64_t chunk = reader.u64();
            const std::uint32_t frequency = reader.u32();
            // An entry is stored only when both of its fields were read.
            if (!reader.failed()) list.insert_or_assign(chunk, frequency);
        }
        if (!reader.failed()) index.postings.insert_or_assign(std::move(term), std::move(list));
    }
    const std::uint32_t lengths = reader.u32();
    for (std::uint32_t i = 0; i < lengths && !reader.failed(); ++i) {
        const std::uint64_t chunk = reader.u64();
        const std::uint32_t length = reader.u32();
        if (!reader.failed()) index.chunk_lengths.insert_or_assign(chunk, length);
    }
    const std::uint32_t active = reader.u32();
    for (std::uint32_t i = 0; i < active && !reader.failed(); ++i) {
        const std::uint64_t chunk = reader.u64();
        if (!reader.failed()) index.active_chunks.insert(chunk);
    }
    // A read error is reported before trailing bytes are checked, because after a failure
    // remaining() no longer means anything.
    if (reader.failed()) return std::move(*reader.failure());
    if (reader.remaining() != 0) {
        return format_error("bm25 file has " + std::to_string(reader.remaining()) + " trailing bytes");
    }
    // The decoded index must pass the same checks that the encoder applies, so a zero frequency or
    // a dangling chunk is rejected on load.
    if (Status valid = index.validate(); !valid) return std::move(valid).error();
    return index;
}

Result<std::vector<std::uint8_t>> bm25_payload(const Bm25Index& index) {
    return index.to_persisted().to_payload_bytes();
}

Result<Bm25Index> bm25_from_payload(Bm25Config config, std::span<const std::uint8_t> bytes) {
    auto persisted = PersistedBm25Index::from_payload_bytes(bytes);
    if (!persisted) return std::move(persisted).error();
    // Loading fails on decoding or validation errors before from_persisted is reached.
    return Bm25Index::from_persisted(std::move(config), persisted.value());
}

}  // namespace tessarin
