/*
 * Pins down the chunk file payload byte for byte: a magic, a version and a chunk count, then in
 * version 2 a sorted dictionary of metadata names that entries refer to by id, with integers and
 * timestamps as zigzag varints, while version 1, still decoded, writes names inline and integers
 * as fixed eight bytes. Builder spells expected payloads out field by field in little-endian,
 * stored() and expect_same_chunks() build and compare StoredChunk values, and decode_error()
 * reduces a failed decode to its bare InvalidFormat message. Further tests cover truncation,
 * hostile counts, the sink's reservation and metadata-section numbering, streamed decoding from a
 * zstd frame, ByteReader's primitives and UTF-8 checks, and encoding a live index corpus with its
 * tombstones.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <zstd.h>

#include "core/format/chunk_file.h"
#include "core/index/exact_index.h"

namespace tessarin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using V = MetadataValue;

// Builds payloads by hand, field by field, little-endian.
struct Builder {
    // Holds everything appended so far; each method returns *this, so a whole payload can be
    // spelled out in one chained expression.
    Bytes bytes;

    Builder& raw(std::initializer_list<std::uint8_t> values) {
        bytes.insert(bytes.end(), values);
        return *this;
    }
    Builder& text(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Builder& u8(std::uint8_t v) { return raw({v}); }
    // Low byte first: u32(2) gives 02 00 00 00, and u64 below does the same over eight bytes.
    Builder& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Builder& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A string is a four-byte length followed by its raw bytes, with no terminator, so str("lang")
    // adds eight bytes and str("") adds four.
    Builder& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).text(s); }
    // Magic, version and chunk count make 16 bytes; the version-2 dictionary count that follows
    // brings an empty payload to 20.
    Builder& header(std::uint32_t version, std::uint64_t count) { return text("TSCH").u32(version).u64(count); }
};

// The id comes first here but third in StoredChunk's aggregate order, after the document id and
// the text.
StoredChunk stored(std::uint64_t id, std::string document_id, std::string text, MetadataMap metadata = {},
                   std::uint64_t generation = 1, bool deleted = false) {
    return StoredChunk{std::move(document_id), std::move(text), id, std::move(metadata), generation, deleted};
}

void expect_same_chunks(const std::vector<StoredChunk>& actual, const std::vector<StoredChunk>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(actual[i].chunk_id, expected[i].chunk_id);
        EXPECT_EQ(actual[i].generation, expected[i].generation);
        EXPECT_EQ(actual[i].deleted, expected[i].deleted);
        EXPECT_EQ(actual[i].document_id, expected[i].document_id);
        EXPECT_EQ(actual[i].text, expected[i].text);
        EXPECT_EQ(actual[i].metadata, expected[i].metadata);  // floats bit for bit
    }
}

Bytes encode(const std::vector<StoredChunk>& chunks) { return encode_chunks(std::span(chunks)).value(); }

// Reduces a decode to a string for table-driven checks: "(decoded)" on success, otherwise the
// message without the "invalid index format: " prefix that display() adds. Before returning that
// message, it checks that the error kind is InvalidFormat.
std::string decode_error(const Bytes& payload) {
    auto decoded = decode_chunks(std::span<const std::uint8_t>(payload));
    if (decoded) return "(decoded)";
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidFormat);
    return decoded.error().get_if<errors::InvalidFormat>()->message;
}

// A NaN with nonzero low mantissa bits, so a decoder that rewrote NaNs to one canonical pattern
// would fail the bit-for-bit metadata comparison.
double nan_with_payload() { return std::bit_cast<double>(std::uint64_t{0x7FF8000000001234}); }

// One chunk of every metadata kind and edge value, plus deleted chunks and odd texts.
std::vector<StoredChunk> every_kind() {
    // Includes empty text and metadata, an empty name with an empty value, non-ASCII text, extreme
    // integers and timestamps, negative zero, negative infinity, a deleted chunk, and the maximum
    // id and generation.
    return {
        stored(0, "doc", "", {}),
        stored(7, "doc", "héllo wörld",
               {{"", V::string("")},
                {"b", V::boolean(true)},
                {"f", V::floating(nan_with_payload())},
                {"i", V::integer(std::numeric_limits<std::int64_t>::min())},
                {"s", V::string("日本語")},
                {"t", V::timestamp_millis(std::numeric_limits<std::int64_t>::max())}},
               2, true),
        stored(std::numeric_limits<std::uint64_t>::max(), "z", "text",
               {{"f", V::floating(-0.0)},
                {"g", V::floating(-std::numeric_limits<double>::infinity())},
                {"i", V::integer(-1)},
                {"t", V::timestamp_millis(-5)},
                {"x", V::boolean(false)}},
               std::numeric_limits<std::uint64_t>::max(), false),
    };
}

TEST(ChunkFile, EmptyAndOneChunkPayloadsAreExact) {
    const Bytes empty = encode({});
    EXPECT_EQ(empty, Builder().header(2, 0).u32(0).bytes);
    ASSERT_EQ(empty.size(), 20u);
    EXPECT_TRUE(decode_chunks(std::span<const std::uint8_t>(empty)).value().empty());

    const Bytes one = encode({stored(7, "a", "hi")});
    // With no metadata the dictionary is empty. The record then reads: id 7, generation 1 from
    // stored()'s default, deleted byte 0, "a", "hi", and zero metadata entries.
    EXPECT_EQ(one, Builder()
                       .header(2, 1)
                       .u32(0)
                       .u64(7)
                       .u64(1)
                       .raw({0x00})
                       .raw({1, 0, 0, 0, 'a'})
                       .raw({2, 0, 0, 0, 'h', 'i'})
                       .raw({0, 0, 0, 0})
                       .bytes);
}

// Names are listed once and sorted by bytes, so "lang" gets id 0 and "year" gets id 1; entries
// then refer to fields by these ids.
TEST(ChunkFile, DictionaryListsEachFieldOnceInByteOrder) {
    const std::vector<StoredChunk> chunks = {
        stored(0, "d", "x", {{"year", V::integer(2024)}, {"lang", V::string("en")}}),
        stored(1, "d", "y", {{"lang", V::string("de")}}, 3, true),
    };
    // 2024 zigzags to 4048 = 0x0FD0: its low seven bits 0x50 with the continuation bit set give
    // 0xD0, and 4048 >> 7 = 31 gives the final 0x1F. Chunk 1 has generation 3 and is deleted.
    const Bytes expected = Builder()
                               .header(2, 2)
                               .u32(2)
                               .str("lang")
                               .str("year")
                               // chunk 0: lang (id 0) String "en", year (id 1) Integer 2024 = zigzag 4048
                               .u64(0).u64(1).u8(0).str("d").str("x")
                               .u32(2).u32(0).u8(0).str("en").u32(1).u8(1).raw({0xD0, 0x1F})
                               // chunk 1
                               .u64(1).u64(3).u8(1).str("d").str("y")
                               .u32(1).u32(0).u8(0).str("de")
                               .bytes;
    const Bytes encoded = encode(chunks);
    EXPECT_EQ(encoded, expected);
    expect_same_chunks(decode_chunks(std::span<const std::uint8_t>(encoded)).value(), chunks);
}

// Zigzag maps 0, -1, 1, -2, 2 to 0, 1, 2, 3, 4. The result is written seven bits per byte, lowest
// group first, with the high bit meaning more bytes follow, so 63 becomes 126 = 0x7E and 64
// becomes 128 = 0x80 0x01.
TEST(ChunkFile, VariableLengthIntegers) {
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::int64_t, Bytes>> cases = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {2, {0x04}},
        {63, {0x7E}},
        {64, {0x80, 0x01}},
        {-65, {0x81, 0x01}},
        {max, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {min, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& [value, bytes] : cases) {
        SCOPED_TRACE(value);
        // As an Integer and as a TimestampMillis value: the bytes after the tag.
        for (const MetadataValue& stored_value : {V::integer(value), V::timestamp_millis(value)}) {
            const Bytes payload = encode({stored(0, "d", "", {{"n", stored_value}})});
            // The varint is the last field of a one-field payload, so its bytes are exactly the
            // payload's tail.
            const Bytes tail(payload.end() - static_cast<std::ptrdiff_t>(bytes.size()), payload.end());
            EXPECT_EQ(tail, bytes);
            // 20 for the header and dictionary count, and 5 for the entry "n". Then 29 for the
            // record's fixed part: id 8, generation 8, deleted 1, and 4 each for the lengths of
            // the document id and the empty text and for the metadata count. Then 1 for "d", 4 for
            // the field id and 1 for the tag.
            EXPECT_EQ(payload.size(), 20 + 5 /* "n" */ + 29 + 1 /* "d" */ + 4 + 1 + bytes.size());
        }
        // Reading the same bytes back must give the value and consume them all, which finish()
        // confirms.
        ByteReader reader(bytes);
        EXPECT_EQ(reader.read_varint().value(), value);
        EXPECT_TRUE(reader.finish());
    }

    // Reports either the error or the value with the number of unread bytes, so a read that stops
    // early or late shows up.
    auto read = [](Bytes bytes) -> std::string {
        ByteReader reader(bytes);
        auto value = reader.read_varint();
        if (!value) return value.error().display();
        return std::to_string(value.value()) + " rest " + std::to_string(reader.remaining());
    };
    // Nine 0xFF bytes carry 63 one-bits and still ask for more, so only a tenth byte can supply
    // bit 63.
    const Bytes nine(9, 0xFF);
    auto ten = [&](std::uint8_t last) {
        Bytes out = nine;
        out.push_back(last);
        return out;
    };
    // Only the lowest bit of a tenth byte counts.
    EXPECT_EQ(read(ten(0x01)), std::to_string(min) + " rest 0");
    EXPECT_EQ(read(ten(0x7F)), std::to_string(min) + " rest 0");
    // With bit 63 clear, the zigzag value is 2^63 - 1, which is odd and so decodes to -((2^63 - 1)
    // + 1) / 2 = -2^62. With bit 63 set, all 64 bits give the minimum.
    EXPECT_EQ(read(ten(0x7E)), std::to_string(-(std::int64_t{1} << 62)) + " rest 0");
    // A continuation bit on the tenth byte is refused instead of reading on.
    EXPECT_EQ(read(ten(0x80)), "invalid index format: variable-length integer is too long");
    EXPECT_EQ(read(ten(0xFF)), "invalid index format: variable-length integer is too long");
    // Running out in the middle of a varint is reported as a truncated file, not as a malformed
    // varint.
    EXPECT_EQ(read(nine), "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(read({0x80}), "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(read({0x80, 0x00, 0x05}), "0 rest 1");  // a padded encoding is still read
}

// The version-1 form of `every_kind()`: names inline, integers as fixed eight bytes.
Bytes every_kind_v1() {
    // Version 1 has no dictionary: records follow the header directly, and each metadata entry is
    // a length-prefixed name, a tag byte and the value. The tags used are 0 string, 1 integer, 2
    // float, 3 boolean and 4 timestamp.
    Builder b;
    b.header(1, 3);
    b.u64(0).u64(1).u8(0).str("doc").str("").u32(0);
    b.u64(7).u64(2).u8(1).str("doc").str("héllo wörld").u32(6);
    b.str("").u8(0).str("");
    b.str("b").u8(3).u8(1);
    b.str("f").u8(2).u64(0x7FF8000000001234);
    // Signed values are stored as their eight two's-complement bytes with no zigzag; the minimum
    // is 1 << 63.
    b.str("i").u8(1).u64(std::uint64_t{1} << 63);
    b.str("s").u8(0).str("日本語");
    b.str("t").u8(4).u64(0x7FFFFFFFFFFFFFFF);
    b.u64(std::numeric_limits<std::uint64_t>::max()).u64(std::numeric_limits<std::uint64_t>::max()).u8(0);
    b.str("z").str("text").u32(5);
    b.str("f").u8(2).u64(std::bit_cast<std::uint64_t>(-0.0));
    b.str("g").u8(2).u64(std::bit_cast<std::uint64_t>(-std::numeric_limits<double>::infinity()));
    b.str("i").u8(1).u64(std::numeric_limits<std::uint64_t>::max());
    b.str("t").u8(4).u64(static_cast<std::uint64_t>(std::int64_t{-5}));
    b.str("x").u8(3).u8(0);
    return b.bytes;
}

// The same chunks written in version 1 must decode to equal values. NaN and negative zero are also
// checked by their properties, not only by map equality.
TEST(ChunkFile, EveryKindRoundTripsAndVersionOneDecodesTheSame) {
    const std::vector<StoredChunk> chunks = every_kind();
    const Bytes v2 = encode(chunks);
    const auto decoded = decode_chunks(std::span<const std::uint8_t>(v2)).value();
    expect_same_chunks(decoded, chunks);
    EXPECT_TRUE(std::isnan(decoded[1].metadata.at("f").as_float()));
    EXPECT_TRUE(std::signbit(decoded[2].metadata.at("f").as_float()));
    expect_same_chunks(decode_chunks(std::span<const std::uint8_t>(every_kind_v1())).value(), chunks);
    // Encoding what was decoded gives the same bytes again.
    EXPECT_EQ(encode(decoded), v2);
}

// A name repeated within one chunk's metadata does not fail the decode; the last entry wins, in
// both versions.
TEST(ChunkFile, RepeatedNameInOneSectionKeepsTheLaterValue) {
    // Entries b = 1, a = 2, b = true: the later boolean replaces the integer under "b".
    const Bytes v1 = Builder()
                         .header(1, 1)
                         .u64(0).u64(1).u8(0).str("d").str("t")
                         .u32(3).str("b").u8(1).u64(1).str("a").u8(1).u64(2).str("b").u8(3).u8(1)
                         .bytes;
    const MetadataMap expected = {{"a", V::integer(2)}, {"b", V::boolean(true)}};
    EXPECT_EQ(decode_chunks(std::span<const std::uint8_t>(v1)).value().at(0).metadata, expected);
    // The same entries by dictionary id, 1 for "b" and 0 for "a"; the integer bytes 0x02 and 0x04
    // are the zigzag forms of 1 and 2.
    const Bytes v2 = Builder()
                         .header(2, 1)
                         .u32(2).str("a").str("b")
                         .u64(0).u64(1).u8(0).str("d").str("t")
                         .u32(3).u32(1).u8(1).u8(2).u32(0).u8(1).u8(4).u32(1).u8(3).u8(1)
                         .bytes;
    EXPECT_EQ(decode_chunks(std::span<const std::uint8_t>(v2)).value().at(0).metadata, expected);
}

// A one-chunk version-2 payload whose parts the error cases replace.
struct Parts {
    std::uint32_t version = 2;
    std::string dictionary_entry = "lang";
    std::uint8_t deleted = 0;
    std::string document_id = "doc";
    std::string text = "hello";
    // The defaults make a valid payload: field 1 is "year" in the two-name dictionary, tag 3 is a
    // boolean, and value byte 1 is true.
    std::uint32_t field_id = 1;
    std::uint8_t tag = 3;
    std::uint8_t value = 1;
    // Appended after the only record, so the decoder's check that the whole payload was consumed
    // can be tested.
    Bytes trailing;

    // Chunk id 9 and generation 1 are fixed, and the dictionary's second name is always "year".
    Bytes build() const {
        Builder b;
        b.header(version, 1).u32(2).str(dictionary_entry).str("year");
        b.u64(9).u64(1).u8(deleted).str(document_id).str(text);
        b.u32(1).u32(field_id).u8(tag).u8(value);
        b.bytes.insert(b.bytes.end(), trailing.begin(), trailing.end());
        return b.bytes;
    }
};

TEST(ChunkFile, DecodeErrorsNameTheFault) {
    auto with = [](auto change) {
        Parts parts;
        change(parts);
        return parts.build();
    };
    const Bytes good = Parts{}.build();
    ASSERT_EQ(decode_error(good), "(decoded)");
    Bytes bad_magic = good;
    // Changing the fourth magic byte keeps the length the same, so only the magic comparison can
    // fail.
    bad_magic[3] = 'X';
    Bytes version_only = Builder().text("TSCH").u32(3).bytes;

    // A buffer shorter than the magic fails as truncated before the magic is compared. Field id 2
    // is out of bounds because the dictionary holds ids 0 and 1. The deleted flag and boolean
    // values share one strict byte check and one message.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, "chunk file ended unexpectedly"},
        {{'T', 'S', 'C'}, "chunk file ended unexpectedly"},
        {bad_magic, "chunk file has invalid magic"},
        {{'T', 'S', 'C', 'H'}, "chunk file ended unexpectedly"},
        // The count is read before the version is judged.
        {version_only, "chunk file ended unexpectedly"},
        {with([](Parts& p) { p.version = 3; }), "unsupported chunk file version 3"},
        {with([](Parts& p) { p.version = 0; }), "unsupported chunk file version 0"},
        {with([](Parts& p) { p.trailing = {0}; }), "chunk file has 1 trailing bytes"},
        {with([](Parts& p) { p.trailing = {1, 2, 3}; }), "chunk file has 3 trailing bytes"},
        {with([](Parts& p) { p.field_id = 2; }), "metadata dictionary field id 2 is out of bounds"},
        {with([](Parts& p) { p.field_id = 0xFFFFFFFF; }), "metadata dictionary field id 4294967295 is out of bounds"},
        {with([](Parts& p) { p.tag = 5; }), "unknown metadata value type 5"},
        {with([](Parts& p) { p.tag = 255; }), "unknown metadata value type 255"},
        {with([](Parts& p) { p.deleted = 2; }), "invalid boolean byte 2"},
        {with([](Parts& p) { p.value = 7; }), "invalid boolean byte 7"},
        {with([](Parts& p) { p.document_id = "ab\xFF"; }),
         "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 2"},
        {with([](Parts& p) { p.text = "caf\xC3"; }),
         "invalid UTF-8 string in chunk file: incomplete utf-8 byte sequence from index 3"},
        {with([](Parts& p) { p.dictionary_entry = "l\xE2\x82" "a"; }),
         "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 2 bytes from index 1"},
        {with([](Parts& p) { p.text = std::string(99, 'x') + "\xED\xA0\x80"; }),
         "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 99"},
    };
    for (const auto& [payload, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(decode_error(payload), message);
    }

    // Version 1: names inline, checked like every other string; fixed-width integers.
    const Bytes v1_bad_name = Builder().header(1, 1).u64(0).u64(1).u8(0).str("d").str("t").u32(1)
                                  .str("\xC0\x80").u8(1).u64(5).bytes;
    // The overlong two-byte encoding of NUL in an inline version-1 name is refused, with the index
    // counted within that name.
    EXPECT_EQ(decode_error(v1_bad_name),
              "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 0");
    // Version-1 integers are fixed at eight bytes, so three bytes before the end of the payload
    // read as truncation.
    const Bytes v1_short_integer = Builder().header(1, 1).u64(0).u64(1).u8(0).str("d").str("t").u32(1)
                                       .str("n").u8(1).raw({1, 2, 3}).bytes;
    EXPECT_EQ(decode_error(v1_short_integer), "chunk file ended unexpectedly");
    // In version 2 the field is a varint; ten bytes with the last still continuing are refused as
    // too long, not as truncation.
    const Bytes long_varint = Builder().header(2, 1).u32(1).str("n").u64(0).u64(1).u8(0).str("d").str("t").u32(1)
                                  .u32(0).u8(1).raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80})
                                  .bytes;
    EXPECT_EQ(decode_error(long_varint), "variable-length integer is too long");

    // display() puts the kind's description before the bare message that decode_error returns.
    auto display = decode_chunks(std::span<const std::uint8_t>(bad_magic));
    ASSERT_FALSE(display);
    EXPECT_EQ(display.error().display(), "invalid index format: chunk file has invalid magic");
}

// Every proper prefix of a valid payload, from zero bytes up and in either version, must fail with
// exactly the truncation message, never another fault.
TEST(ChunkFile, EveryTruncationFailsCleanly) {
    for (const Bytes& full : {encode(every_kind()), every_kind_v1()}) {
        ASSERT_EQ(decode_error(full), "(decoded)");
        for (std::size_t length = 0; length < full.size(); ++length) {
            const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
            ASSERT_EQ(decode_error(prefix), "chunk file ended unexpectedly") << "length " << length;
        }
    }
}

// Records what the decoder hands over.
struct RecordingSink final : ChunkSink {
    // The last chunk_bound passed to reserve(); stays 0 if reserve() is never called.
    std::size_t bound = 0;
    std::vector<StoredChunk> chunks;
    // Each chunk's metadata_section in arrival order, parallel to chunks.
    std::vector<std::size_t> sections;
    void reserve(std::size_t chunk_bound) override { bound = chunk_bound; }
    void add(const DecodedChunk& chunk) override {
        chunks.push_back(stored(chunk.chunk_id, std::string(chunk.document_id), std::string(chunk.text),
                                chunk.metadata, chunk.generation, chunk.deleted));
        sections.push_back(chunk.metadata_section);
    }
};

// A header count of 2^63 with no record bytes behind it must not reach reserve(): the bound stays
// 0 and the decode fails as truncated.
TEST(ChunkFile, HostileCountsReserveOnlyWhatThePayloadHolds) {
    RecordingSink sink;
    const Bytes chunks = Builder().header(2, std::uint64_t{1} << 63).u32(0).bytes;
    Status status = decode_chunks(std::span<const std::uint8_t>(chunks), sink);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(sink.bound, 0u);

    // Enough bytes for two minimal records: the bound is two, whatever the header says.
    Builder two;
    two.header(1, std::numeric_limits<std::uint64_t>::max());
    // Each minimal version-1 record is 8 + 8 + 1 + 4 + 4 + 4 = 29 bytes; both reach the sink
    // before the missing third record fails the decode.
    for (int i = 0; i < 2; ++i) two.u64(i).u64(1).u8(0).str("").str("").u32(0);
    RecordingSink partial;
    status = decode_chunks(std::span<const std::uint8_t>(two.bytes), partial);
    EXPECT_EQ(status.error().display(), "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(partial.bound, 2u);
    EXPECT_EQ(partial.chunks.size(), 2u);

    // A dictionary claiming 0xFFFFFFFF names but holding one fails as truncated, as does a
    // version-1 metadata count of 0xFFFFFFFF with no entries.
    const Bytes dictionary = Builder().header(2, 0).u32(0xFFFFFFFF).str("a").bytes;
    EXPECT_EQ(decode_error(dictionary), "chunk file ended unexpectedly");
    const Bytes v1_entries = Builder().header(1, 1).u64(0).u64(1).u8(0).str("d").str("t").u32(0xFFFFFFFF).bytes;
    EXPECT_EQ(decode_error(v1_entries), "chunk file ended unexpectedly");
}

// Consecutive chunks with equal metadata share a section number. A new map takes the next number,
// and a return to an earlier map reuses its number, so chunks 3 and 4 get 0 again and the two
// empty maps get 2.
TEST(ChunkFile, SinkLearnsWhichMetadataRepeats) {
    const MetadataMap a = {{"lang", V::string("en")}};
    const MetadataMap b = {{"lang", V::string("en")}, {"n", V::integer(1)}};
    const std::vector<StoredChunk> chunks = {stored(0, "d", "1", a), stored(1, "d", "2", a), stored(2, "e", "3", b),
                                             stored(3, "e", "4", a), stored(4, "e", "5", a), stored(5, "f", "6", {}),
                                             stored(6, "f", "7", {})};
    RecordingSink sink;
    const Bytes payload = encode(chunks);
    ASSERT_TRUE(decode_chunks(std::span<const std::uint8_t>(payload), sink));
    EXPECT_EQ(sink.sections, (std::vector<std::size_t>{0, 0, 1, 0, 0, 2, 2}));
    expect_same_chunks(sink.chunks, chunks);
    // Here the reservation equals the true count, seven.
    EXPECT_EQ(sink.bound, chunks.size());

    // Sections of ten lengths, each twice, and a long one: past the decoder's
    // bounds a section is decoded afresh and left unnumbered.
    std::vector<StoredChunk> varied;
    // Each round adds eleven chunks: string values of lengths 1 to 10, then one of length 600; the
    // second round repeats the same eleven maps.
    for (int round = 0; round < 2; ++round) {
        for (int n = 1; n <= 10; ++n) {
            varied.push_back(stored(varied.size(), "d", "t", {{"k", V::string(std::string(n, 'x'))}}));
        }
        varied.push_back(stored(varied.size(), "d", "t", {{"k", V::string(std::string(600, 'y'))}}));
    }
    RecordingSink bounded;
    const Bytes varied_payload = encode(varied);
    ASSERT_TRUE(decode_chunks(std::span<const std::uint8_t>(varied_payload), bounded));
    expect_same_chunks(bounded.chunks, varied);
    const std::size_t none = DecodedChunk::unnumbered;
    // The first eight distinct sections are numbered 0 to 7 and reused in the second round;
    // lengths 9 and 10 and the 600-byte value come back unnumbered both times.
    const std::vector<std::size_t> numbers = {0, 1, 2, 3, 4, 5, 6, 7, none, none, none};
    std::vector<std::size_t> twice = numbers;
    twice.insert(twice.end(), numbers.begin(), numbers.end());
    EXPECT_EQ(bounded.sections, twice);
}

// Compresses at level 3 into a buffer of ZSTD_compressBound size, then shrinks the buffer to the
// length ZSTD_compress returns.
Bytes zstd_frame(const Bytes& payload) {
    Bytes frame(ZSTD_compressBound(payload.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 3));
    return frame;
}

// Decoding straight from a save's zstd frame hands the sink exactly what decoding
// the whole payload does, records larger than the decoder's window and records cut
// by its refills included; anything else is declined, for the exact path to report.
TEST(ChunkFile, StreamedDecodeMatchesTheWholePayloadOrDeclines) {
    // every_kind() plus 30 000 generated chunks, with one 3 MiB text after chunk 12345. "日本" is
    // six bytes in UTF-8, so the replace keeps that length while putting multibyte text inside the
    // large record.
    std::vector<StoredChunk> chunks = every_kind();
    for (std::uint64_t i = 0; i < 30000; ++i) {
        chunks.push_back(stored(100 + i, "doc" + std::to_string(i / 3), "text " + std::to_string(i * 7919),
                                {{"topic", V::string("t" + std::to_string(i % 5))}, {"n", V::integer(i / 4)}}, i));
        if (i == 12345) {
            std::string large(3 << 20, 'x');
            large.replace(1000, 6, "日本");
            chunks.push_back(stored(99, "large", std::move(large), {{"topic", V::string("t0")}}));
        }
    }
    const Bytes payload = encode(chunks);
    ASSERT_GT(payload.size(), std::size_t{4} << 20);
    RecordingSink whole, streamed;
    ASSERT_TRUE(decode_chunks(std::span<const std::uint8_t>(payload), whole));
    expect_same_chunks(whole.chunks, chunks);  // encoded in pieces, the large record in one
    // The second argument is the payload's full size, which every accepted frame must match.
    ASSERT_TRUE(decode_chunks_zstd(zstd_frame(payload), payload.size(), streamed));
    expect_same_chunks(streamed.chunks, whole.chunks);
    EXPECT_EQ(streamed.sections, whole.sections);
    EXPECT_EQ(streamed.bound, whole.bound);

    Bytes trailing = encode(every_kind());
    trailing.push_back(0);
    Builder bad_text;
    bad_text.header(2, 1).u32(0).u64(0).u64(1).u8(0).str("d").str("\xff").u32(0);
    const Bytes small = encode(every_kind());
    Bytes two_frames = zstd_frame(small);
    const Bytes second = zstd_frame(small);
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    Bytes cut = zstd_frame(small);
    cut.pop_back();
    // Each case must make decode_chunks_zstd return false: version 1, which decode_chunks itself
    // accepts; a recorded size off by one either way, or zero; trailing or ill-formed data; two
    // concatenated frames; a frame missing its last byte; and raw bytes that are not a frame.
    const struct {
        const char* name;
        Bytes frame;
        std::uint64_t expected;
    } declined[] = {
        {"version 1", zstd_frame(every_kind_v1()), every_kind_v1().size()},
        {"size larger than recorded", zstd_frame(small), small.size() - 1},
        {"size smaller than recorded", zstd_frame(small), small.size() + 1},
        {"no recorded size", zstd_frame(small), 0},
        {"trailing byte", zstd_frame(trailing), trailing.size()},
        {"ill-formed text", zstd_frame(bad_text.bytes), bad_text.bytes.size()},
        {"two frames", two_frames, small.size() * 2},
        {"cut frame", cut, small.size()},
        {"not zstd", small, small.size()},
    };
    for (const auto& c : declined) {
        RecordingSink sink;
        EXPECT_FALSE(decode_chunks_zstd(c.frame, c.expected, sink)) << c.name;
    }
}

TEST(ChunkFile, ByteReaderBoundsAndDescriptions) {
    const Bytes two = {1, 2};
    ByteReader reader(two);
    EXPECT_EQ(reader.read_u8().value(), 1u);
    // finish() fails while bytes remain and reports how many, without moving the reader, so the
    // next read still gets the 2.
    EXPECT_EQ(reader.finish().error().display(), "invalid index format: chunk file has 1 trailing bytes");
    EXPECT_EQ(reader.read_bytes(1).value().front(), 2u);
    EXPECT_TRUE(reader.finish());

    ByteReader past_end(two);
    EXPECT_EQ(past_end.read_u8().value(), 1u);
    // From offset 1, a length of SIZE_MAX overflows the offset sum and is reported as such; from a
    // fresh reader, the same length only runs past the end.
    EXPECT_EQ(past_end.read_bytes(std::numeric_limits<std::size_t>::max()).error().display(),
              "invalid index format: chunk reader offset overflow");
    EXPECT_EQ(ByteReader(two).read_bytes(3).error().display(), "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(ByteReader(two).read_bytes(std::numeric_limits<std::size_t>::max()).error().display(),
              "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(ByteReader(two).read_u32().error().display(), "invalid index format: chunk file ended unexpectedly");
    EXPECT_EQ(ByteReader(std::span<const std::uint8_t>()).read_bool().error().display(),
              "invalid index format: chunk file ended unexpectedly");

    // Fixed-width reads are little-endian; read_f64 takes the eight bytes as a double's bits and
    // read_i64 as two's complement.
    const Bytes numbers = Builder().u32(0xDEADBEEF).u64(0x0102030405060708).u64(std::bit_cast<std::uint64_t>(1.5))
                              .u64(static_cast<std::uint64_t>(std::int64_t{-3})).str("").bytes;
    ByteReader r(numbers);
    EXPECT_EQ(r.read_u32().value(), 0xDEADBEEFu);
    EXPECT_EQ(r.read_u64().value(), 0x0102030405060708u);
    EXPECT_EQ(r.read_f64().value(), 1.5);
    EXPECT_EQ(r.read_i64().value(), -3);
    EXPECT_EQ(r.read_string().value(), "");
    EXPECT_TRUE(r.finish());

    // Valid text gives nullopt. Overlong, surrogate and above-U+10FFFF forms each count as one
    // invalid byte at their lead. A lead followed by a non-continuation byte counts its valid
    // prefix, and a sequence cut by the end is incomplete.
    const std::vector<std::pair<std::string, std::optional<std::string>>> texts = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"é日本語\xF0\x9F\x98\x80", std::nullopt},
        {std::string(200, 'a') + "日本語", std::nullopt},
        {"abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"a\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
        {"ok\xE2", "incomplete utf-8 byte sequence from index 2"},
        {std::string(100, 'a') + "\xE2\x82" + std::string(40, 'b'), "invalid utf-8 sequence of 2 bytes from index 100"},
    };
    // read_string must succeed exactly when describe_invalid_utf8 finds nothing, and its error
    // wraps the same description.
    for (const auto& [text, description] : texts) {
        EXPECT_EQ(describe_invalid_utf8(text), description) << text;
        const Bytes payload = Builder().str(text).bytes;
        ByteReader strings(payload);
        auto read = strings.read_string();
        if (description) {
            ASSERT_FALSE(read) << text;
            EXPECT_EQ(read.error().display(),
                      "invalid index format: invalid UTF-8 string in chunk file: " + *description);
        } else {
            EXPECT_EQ(read.value(), text);
        }
    }
}

// Re-upserting "a" tombstones its three old chunks and deleting "c" tombstones its two, so the
// corpus holds nine rows, four of them live.
ExactVectorIndex small_index() {
    ExactVectorIndex index =
        ExactVectorIndex::try_with_config({2, VectorMetric::DotProduct, VectorEncoding::F32}).value();
    auto chunk = [](std::string text, MetadataMap metadata = {}) {
        return ChunkInput{std::move(text), {1.0f, 0.0f}, std::move(metadata)};
    };
    const MetadataMap shared = {{"lang", V::string("en")}, {"year", V::integer(2024)}};
    EXPECT_TRUE(index.upsert_document(Document{"a", "", shared}, {chunk("one"), chunk("two"), chunk("three")}));
    EXPECT_TRUE(index.upsert_document(Document{"b", "", shared},
                                      {chunk("four", {{"page", V::integer(3)}}), chunk("five"),
                                       chunk("six", {{"score", V::floating(-0.0)}, {"lang", V::string("de")}})}));
    EXPECT_TRUE(index.upsert_document(Document{"c", "", {}}, {chunk("seven"), chunk("")}));
    // Replacing and deleting leave tombstones behind.
    EXPECT_TRUE(index.upsert_document(Document{"a", "", {{"when", V::timestamp_millis(-7)}}}, {chunk("eight")}));
    EXPECT_EQ(index.delete_document("c"), 2u);
    return index;
}

// Copies every row as a StoredChunk, tombstones included, in offset order.
std::vector<StoredChunk> plain_chunks(const CorpusState& corpus) {
    std::vector<StoredChunk> out;
    for (std::size_t offset = 0; offset < corpus.size(); ++offset) {
        const ChunkView view = corpus.view(offset);
        out.push_back(stored(view.chunk_id, std::string(view.document_id), std::string(view.text), view.metadata,
                             view.generation, view.deleted));
    }
    return out;
}

TEST(ChunkFile, LiveCorpusEncodesLikeItsPlainChunks) {
    const ExactVectorIndex index = small_index();
    const CorpusState& corpus = index.corpus();
    const std::vector<StoredChunk> plain = plain_chunks(corpus);
    ASSERT_EQ(plain.size(), 9u);
    // Encoding the live corpus must give the same bytes as encoding its copied rows.
    const Bytes live = encode_chunks(corpus).value();
    EXPECT_EQ(live, encode(plain));
    expect_same_chunks(decode_chunks(std::span<const std::uint8_t>(live)).value(), plain);

    Bytes flags;
    for (const StoredChunk& chunk : plain) flags.push_back(chunk.deleted ? 1 : 0);
    // One byte per row in offset order: 1 for a tombstone and 0 for a live chunk.
    EXPECT_EQ(tombstone_payload(corpus), flags);
    EXPECT_EQ(flags, (Bytes{1, 1, 1, 0, 0, 0, 1, 1, 0}));

    // An empty corpus encodes like an empty span and has no tombstone bytes.
    const ExactVectorIndex empty =
        ExactVectorIndex::try_with_config({2, VectorMetric::Cosine, VectorEncoding::F32}).value();
    EXPECT_EQ(encode_chunks(empty.corpus()).value(), encode({}));
    EXPECT_TRUE(tombstone_payload(empty.corpus()).empty());
}

}  // namespace
}  // namespace tessarin
