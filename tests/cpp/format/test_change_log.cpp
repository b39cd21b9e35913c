// The change log's bytes: every change kind round-trips, a torn last append is
// told from damage (cut at every byte, zeros after a power loss), and every single
// byte flip is either refused naming an offset or, inside the last payload, taken
// for a torn append; nothing damaged is ever returned as a record.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/format/change_log.h"

namespace tessarin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps where each record begins and the payload it frames, so the tests can cut the log or flip a
// byte at a known position relative to a record.
struct SampleLog {
    Bytes bytes;
    std::vector<std::size_t> record_starts;
    std::vector<Bytes> payloads;
};

// Builds a header with the snapshot id and next chunk id 42, then three records with sequence
// numbers 1, 2 and 3: a delete of "a" and "bb", a metadata update of "doc", and a compact. Each
// record is framed with the header's snapshot id.
SampleLog sample_log(const std::string& snapshot = "1-2-3") {
    SampleLog log;
    log.bytes = encode_change_log_header({snapshot, 42});
    MetadataMap metadata{{"n", MetadataValue::integer(-7)}, {"s", MetadataValue::string("x")}};
    log.payloads = {encode_delete_change(std::vector<std::string_view>{"a", "bb"}),
                    encode_update_metadata_change("doc", metadata), encode_compact_change()};
    std::uint64_t sequence = 1;
    for (const Bytes& payload : log.payloads) {
        // Taken before the record is appended, so record_starts[i] is the offset of record i's
        // first byte and the last entry marks where the tail record begins.
        log.record_starts.push_back(log.bytes.size());
        const Bytes record = frame_change_record(payload, sequence++, snapshot);
        log.bytes.insert(log.bytes.end(), record.begin(), record.end());
    }
    return log;
}

TEST(ChangeLog, EveryChangeKindRoundTrips) {
    // Three rows of two values are quantized to i8, so the upsert payload carries codes and scales
    // instead of floats, and both must come back exactly.
    auto store = EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized).value();
    store.add_rows(3, 2);
    const std::vector<float> rows[] = {{1.0f, -0.5f}, {0.25f, 0.0f}, {-3.0f, 2.0f}};
    for (std::size_t r = 0; r < 3; ++r) store.encode_row(r, rows[r]);
    // Covers a string, a negative timestamp, negative zero and a boolean, so each metadata kind's
    // encoding inside a change is exercised.
    const MetadataMap document_metadata{{"lang", MetadataValue::string("en")},
                                        {"at", MetadataValue::timestamp_millis(-5)},
                                        {"f", MetadataValue::floating(-0.0)},
                                        {"ok", MetadataValue::boolean(true)}};
    const MetadataMap own{{"page", MetadataValue::integer(std::numeric_limits<std::int64_t>::min())}};
    // A null metadata pointer must decode as an empty map; the second chunk has empty text and its
    // own map holding the minimum int64.
    const std::vector<ChunkSource> first = {{"first chunk", {}, nullptr}, {"", {}, &own}};
    const std::vector<ChunkSource> second = {{"second", {}, nullptr}};
    const std::vector<DocumentSource> documents = {{"d1", "body", &document_metadata, first},
                                                   {"d2", "", nullptr, second}};

    const Bytes payload = encode_upsert_change(documents, store);
    // Decoded with the encoding and the row width of two that the store was built with; "log" and
    // 0 are passed the same way in every call in this file.
    auto decoded = decode_change(payload, VectorEncoding::I8ScalarQuantized, 2, "log", 0);
    ASSERT_TRUE(decoded) << decoded.error().display();
    const auto& upsert = std::get<UpsertChange>(decoded.value());
    ASSERT_EQ(upsert.documents.size(), 2u);
    EXPECT_EQ(upsert.documents[0].id, "d1");
    EXPECT_EQ(upsert.documents[0].content, "body");
    EXPECT_EQ(upsert.documents[0].metadata, document_metadata);
    ASSERT_EQ(upsert.documents[0].chunks.size(), 2u);
    EXPECT_EQ(upsert.documents[0].chunks[0].text, "first chunk");
    EXPECT_TRUE(upsert.documents[0].chunks[0].metadata.empty());
    EXPECT_EQ(upsert.documents[0].chunks[1].metadata, own);
    EXPECT_EQ(upsert.documents[1].chunks[0].text, "second");
    const auto& codes = std::get<EncodedVectorStore::I8ScalarQuantized>(upsert.rows.variant());
    const auto& expected = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
    EXPECT_TRUE(std::equal(codes.codes.begin(), codes.codes.end(), expected.codes.begin(), expected.codes.end()));
    EXPECT_TRUE(std::equal(codes.scales.begin(), codes.scales.end(), expected.scales.begin(), expected.scales.end()));
    // The rows are checked against the index they are replayed into.
    EXPECT_FALSE(decode_change(payload, VectorEncoding::I8ScalarQuantized, 3, "log", 0));

    const SampleLog log = sample_log();
    auto contents = read_change_log(log.bytes, "log");
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents.value().header.snapshot_id, "1-2-3");
    EXPECT_EQ(contents.value().header.next_chunk_id, 42u);
    EXPECT_FALSE(contents.value().torn_tail);
    // With nothing torn, valid_bytes covers the whole log: the header and all three records.
    EXPECT_EQ(contents.value().valid_bytes, log.bytes.size());
    ASSERT_EQ(contents.value().payloads.size(), 3u);
    // Delete, update and compact payloads are decoded with F32 although the sample log holds no
    // vectors; only the change variant and its fields are checked.
    EXPECT_EQ(std::get<DeleteChange>(decode_change(contents.value().payloads[0], VectorEncoding::F32, 2, "log", 0).value())
                  .document_ids,
              (std::vector<std::string>{"a", "bb"}));
    const auto update = std::get<UpdateMetadataChange>(
        decode_change(contents.value().payloads[1], VectorEncoding::F32, 2, "log", 0).value());
    EXPECT_EQ(update.document_id, "doc");
    EXPECT_EQ(update.metadata.at("n"), MetadataValue::integer(-7));
    EXPECT_TRUE(std::holds_alternative<CompactChange>(
        decode_change(contents.value().payloads[2], VectorEncoding::F32, 2, "log", 0).value()));
}

TEST(ChangeLog, ATornLastAppendIsCutAtEveryByteAndAfterZeros) {
    const SampleLog log = sample_log();
    const std::size_t last = log.record_starts.back();
    // Every length strictly inside the last record: at least one byte of it is present and at
    // least one byte is missing.
    for (std::size_t cut = last + 1; cut < log.bytes.size(); ++cut) {
        const Bytes torn(log.bytes.begin(), log.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        auto contents = read_change_log(torn, "log");
        ASSERT_TRUE(contents) << cut;
        EXPECT_TRUE(contents.value().torn_tail);
        EXPECT_EQ(contents.value().payloads.size(), 2u);
        // The torn record is dropped whole, so valid_bytes falls back exactly to the last record's
        // start.
        EXPECT_EQ(contents.value().valid_bytes, last);
    }
    // Zeros after a complete log are reported as a torn tail, yet all three records are kept and
    // valid_bytes stops at the end of the real data.
    Bytes zeros = log.bytes;
    zeros.resize(zeros.size() + 4096, 0);
    auto contents = read_change_log(zeros, "log");
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents.value().torn_tail);
    EXPECT_EQ(contents.value().payloads.size(), 3u);
    EXPECT_EQ(contents.value().valid_bytes, log.bytes.size());
}

TEST(ChangeLog, EveryByteFlipIsRefusedOrTakenForATornLastAppend) {
    const SampleLog log = sample_log();
    // Offset of the last record's payload: its frame is change_record_frame_bytes long, so a flip
    // before this point hits the header, a frame or an earlier payload.
    const std::size_t last_payload = log.record_starts.back() + change_record_frame_bytes;
    for (std::size_t at = 0; at < log.bytes.size(); ++at) {
        for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Bytes flipped = log.bytes;
            flipped[at] ^= mask;
            auto contents = read_change_log(flipped, "log");
            // A damaged last payload reads the same as an append cut short mid-write, so that
            // record is dropped and the two before it are returned.
            if (at >= last_payload) {
                ASSERT_TRUE(contents) << at;
                EXPECT_TRUE(contents.value().torn_tail) << at;
                EXPECT_EQ(contents.value().payloads.size(), 2u) << at;
            } else {
                ASSERT_FALSE(contents) << at;
                EXPECT_EQ(contents.error().kind(), ErrorKind::CorruptIndex);
                EXPECT_NE(contents.error().display().find("at offset"), std::string::npos);
            }
        }
    }
}

TEST(ChangeLog, GapsAndRecordsOfAnotherSnapshotAreDamage) {
    const Bytes payload = encode_compact_change();
    // Frames the same compact payload under each given sequence number and snapshot id, after a
    // header for snapshot "A".
    auto log_of = [&](std::vector<std::pair<std::uint64_t, std::string>> records) {
        Bytes bytes = encode_change_log_header({"A", 0});
        for (const auto& [sequence, snapshot] : records) {
            const Bytes record = frame_change_record(payload, sequence, snapshot);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        return bytes;
    };
    // Sequence 2 is missing, so the read fails at the record numbered 3 and the message gives both
    // the number found and the one expected.
    auto gap = read_change_log(log_of({{1, "A"}, {3, "A"}, {4, "A"}}), "log");
    ASSERT_FALSE(gap);
    EXPECT_NE(gap.error().display().find("sequence number 3 where 2 was expected"), std::string::npos)
        << gap.error().display();
    // Record 2 has the expected sequence number but another snapshot id, and the read fails with a
    // message mentioning the checksum.
    auto foreign = read_change_log(log_of({{1, "A"}, {2, "B"}, {3, "A"}}), "log");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().display().find("checksum"), std::string::npos);
    // Four bytes that are not a header, and an empty buffer, are both refused rather than read as
    // an empty log.
    EXPECT_FALSE(read_change_log(Bytes{'n', 'o', 'p', 'e'}, "log"));
    EXPECT_FALSE(read_change_log(Bytes{}, "log"));
}

}  // namespace
}  // namespace tessarin
