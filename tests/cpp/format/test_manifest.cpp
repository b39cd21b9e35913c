/*
 * Exercises the snapshot manifest's JSON writer (`manifest_json`), reader (`parse_manifest`),
 * `validate` and `data_directory`. The two fixture builders and the two expected texts describe
 * the same save, with and without the keyword file. The writer must reproduce those texts byte for
 * byte, and parsing its output must give back an equal manifest. The validation test applies one
 * change to a fresh full manifest per case, and its expected messages fix which rule is reported
 * when several are broken. The parser tests assemble texts with `object`, so the line and column
 * in each expected error follow from that layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/format/manifest.h"

namespace tessarin {
namespace {

// Each digest is 64 lowercase hex characters, the only form the validation cases accept.
const std::string digest_a(64, 'a');
// Holds every lowercase hex digit, so acceptance is not shown only for a repeated letter.
const std::string digest_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string digest_c(64, 'c');
const std::string digest_d(64, 'd');
const std::string digest_e(64, 'e');

// What a save writes: every member set, all five digests.
PersistedManifest full_manifest() {
    // Fields are set in the same order the writer emits them in `full_text`.
    PersistedManifest m;
    m.format_version = 4;
    // Uses only digits and hyphens, which the snapshot-id cases accept.
    m.snapshot_id = "1700000000123456789-4242-0";
    m.created_with = "tessarin";
    m.corpus_id = "default";
    m.generation = 7;
    m.dimension = 384;
    m.metric = VectorMetric::Cosine;
    m.vector_count = 3;
    m.active_chunk_count = 2;
    m.retrieval_mode = RetrievalMode::Hybrid;
    m.has_bm25 = true;
    m.has_records = true;
    m.vector_encoding = VectorEncoding::I8ScalarQuantized;
    m.vector_bytes = 1164;
    m.chunk_bytes = 120;
    m.chunk_uncompressed_bytes = 250;
    m.chunk_compression = FileCompression::Zstd;
    m.records_bytes = 90;
    m.records_uncompressed_bytes = 180;
    m.records_compression = FileCompression::Zstd;
    m.bm25_bytes = 70;
    m.bm25_uncompressed_bytes = 140;
    m.bm25_compression = FileCompression::Zstd;
    m.tombstone_bytes = 3;
    // Positional order is algorithm, vectors, chunks, records, bm25, tombstones, matching the
    // member order inside "checksums" in `full_text`.
    m.checksums = PersistedChecksums{ChecksumAlgorithm::Sha256, digest_a, digest_b, digest_c, digest_d, digest_e};
    m.normalization = "unit_l2";
    return m;
}

// The same save without the keyword file.
PersistedManifest without_bm25() {
    // Every bm25 field is cleared, because validation reports leftover bm25 bytes, uncompressed
    // bytes, compression or digest once `has_bm25` is false.
    PersistedManifest m = full_manifest();
    m.has_bm25 = false;
    m.bm25_bytes = 0;
    m.bm25_uncompressed_bytes = 0;
    m.bm25_compression = FileCompression::None;
    // Dereferencing `checksums` is fine here because `full_manifest` always sets it.
    m.checksums->bm25.reset();
    return m;
}

// Exact expected writer output: two-space indent, one member per line, metric/mode/encoding by
// their PascalCase names, compression and algorithm in lowercase, and no trailing newline.
const char* const full_text = R"({
  "format_version": 4,
  "snapshot_id": "1700000000123456789-4242-0",
  "created_with": "tessarin",
  "corpus_id": "default",
  "generation": 7,
  "dimension": 384,
  "metric": "Cosine",
  "vector_count": 3,
  "active_chunk_count": 2,
  "retrieval_mode": "Hybrid",
  "has_bm25": true,
  "has_records": true,
  "vector_encoding": "I8ScalarQuantized",
  "vector_bytes": 1164,
  "chunk_bytes": 120,
  "chunk_uncompressed_bytes": 250,
  "chunk_compression": "zstd",
  "records_bytes": 90,
  "records_uncompressed_bytes": 180,
  "records_compression": "zstd",
  "bm25_bytes": 70,
  "bm25_uncompressed_bytes": 140,
  "bm25_compression": "zstd",
  "tombstone_bytes": 3,
  "checksums": {
    "algorithm": "sha256",
    "vectors": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "chunks": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "records": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "bm25": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
    "tombstones": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
  },
  "normalization": "unit_l2"
})";

// Differs from `full_text` only in the bm25 flag, sizes and compression, and the absent bm25
// digest is left out rather than written as null.
const char* const without_bm25_text = R"({
  "format_version": 4,
  "snapshot_id": "1700000000123456789-4242-0",
  "created_with": "tessarin",
  "corpus_id": "default",
  "generation": 7,
  "dimension": 384,
  "metric": "Cosine",
  "vector_count": 3,
  "active_chunk_count": 2,
  "retrieval_mode": "Hybrid",
  "has_bm25": false,
  "has_records": true,
  "vector_encoding": "I8ScalarQuantized",
  "vector_bytes": 1164,
  "chunk_bytes": 120,
  "chunk_uncompressed_bytes": 250,
  "chunk_compression": "zstd",
  "records_bytes": 90,
  "records_uncompressed_bytes": 180,
  "records_compression": "zstd",
  "bm25_bytes": 0,
  "bm25_uncompressed_bytes": 0,
  "bm25_compression": "none",
  "tombstone_bytes": 3,
  "checksums": {
    "algorithm": "sha256",
    "vectors": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "chunks": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "records": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "tombstones": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
  },
  "normalization": "unit_l2"
})";

// Maps success to "(ok)". Otherwise it checks the error kind and returns the bare message, without
// the "invalid index format: " prefix that `display()` adds.
std::string message_of(const Status& status) {
    if (status) return "(ok)";
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidFormat);
    return status.error().get_if<errors::InvalidFormat>()->message;
}

// `describe()` gives the parser message with its position, without the display prefix.
std::string parse_error(std::string_view text) {
    auto parsed = parse_manifest(text);
    return parsed ? "(parsed)" : parsed.error().describe();
}

TEST(Manifest, WritesTheExactText) {
    EXPECT_EQ(manifest_json(full_manifest()), full_text);
    EXPECT_EQ(manifest_json(without_bm25()), without_bm25_text);
    // Each fixture must pass validation and survive a write-then-parse round trip unchanged.
    for (const PersistedManifest& m : {full_manifest(), without_bm25()}) {
        EXPECT_TRUE(m.validate());
        EXPECT_EQ(parse_manifest(manifest_json(m)).value(), m);
    }

    // A legacy manifest leaves out the snapshot id and the checksums; other values
    // of the enumerations are written by their names.
    PersistedManifest legacy = full_manifest();
    // Version 1 needs no snapshot id and no checksums, since the validation cases reject both at
    // that version.
    legacy.format_version = 1;
    legacy.snapshot_id.reset();
    legacy.checksums.reset();
    legacy.metric = VectorMetric::DotProduct;
    legacy.retrieval_mode = RetrievalMode::Semantic;
    legacy.vector_encoding = VectorEncoding::BF16;
    legacy.chunk_compression = FileCompression::None;
    legacy.normalization = "none";
    const std::string text = manifest_json(legacy);
    EXPECT_EQ(text.find("snapshot_id"), std::string::npos);
    EXPECT_EQ(text.find("checksums"), std::string::npos);
    // With no checksums, "tombstone_bytes" must be followed directly by the last member, with no
    // stray comma left behind.
    EXPECT_NE(text.find("  \"tombstone_bytes\": 3,\n  \"normalization\": \"none\"\n}"), std::string::npos);
    EXPECT_NE(text.find("\"metric\": \"DotProduct\""), std::string::npos);
    EXPECT_NE(text.find("\"retrieval_mode\": \"Semantic\""), std::string::npos);
    EXPECT_NE(text.find("\"vector_encoding\": \"BF16\""), std::string::npos);
    EXPECT_NE(text.find("\"chunk_compression\": \"none\""), std::string::npos);
    EXPECT_TRUE(legacy.validate());
    EXPECT_EQ(parse_manifest(text).value(), legacy);
    // Same value the fixture uses and the parser fills in when "corpus_id" is absent.
    EXPECT_EQ(default_corpus_id(), "default");
}

TEST(Manifest, ValidationRulesInOrder) {
    using Change = std::function<void(PersistedManifest&)>;
    // Clears checksums as well, because checksums require version 3 or newer.
    auto version2 = [](PersistedManifest& m) {
        m.format_version = 2;
        m.checksums.reset();
    };
    // Each case is a change and the message expected from `validate`. Where a case breaks several
    // rules, the first message reached is the one expected, which pins the order: version,
    // snapshot id, creator, bm25 fields, record fields, checksum presence, digest form, stray
    // digests. The snapshot-id cases accept letters, digits and hyphens, and reject empty, dots,
    // slashes, underscores, spaces and non-ASCII bytes. The message names the manifest's own
    // version, as the version-2 case shows.
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](PersistedManifest&) {}, "(ok)"},
        {version2, "(ok)"},
        {[](PersistedManifest& m) { m.format_version = 3; }, "(ok)"},
        {[&](PersistedManifest& m) { version2(m); m.format_version = 1; m.snapshot_id.reset(); }, "(ok)"},
        {[](PersistedManifest& m) { m.snapshot_id = "0123-456-7"; }, "(ok)"},
        {[](PersistedManifest& m) { m.snapshot_id = "ABC-9"; }, "(ok)"},
        {[](PersistedManifest& m) { m.format_version = 0; }, "unsupported format version 0"},
        {[](PersistedManifest& m) { m.format_version = 5; }, "unsupported format version 5"},
        // The version is judged before anything else is.
        {[](PersistedManifest& m) { m.format_version = 5; m.created_with = "x"; }, "unsupported format version 5"},
        {[&](PersistedManifest& m) { version2(m); m.format_version = 1; },
         "legacy format must not reference a snapshot generation"},
        {[](PersistedManifest& m) { m.snapshot_id.reset(); }, "format version 4 requires a safe snapshot_id"},
        {[](PersistedManifest& m) { m.snapshot_id = ""; }, "format version 4 requires a safe snapshot_id"},
        {[](PersistedManifest& m) { m.snapshot_id = "../x"; }, "format version 4 requires a safe snapshot_id"},
        {[](PersistedManifest& m) { m.snapshot_id = "a/b"; }, "format version 4 requires a safe snapshot_id"},
        {[](PersistedManifest& m) { m.snapshot_id = "a_b"; }, "format version 4 requires a safe snapshot_id"},
        {[](PersistedManifest& m) { m.snapshot_id = "caf\xC3\xA9"; }, "format version 4 requires a safe snapshot_id"},
        {[&](PersistedManifest& m) { version2(m); m.snapshot_id = "a b"; },
         "format version 2 requires a safe snapshot_id"},
        {[](PersistedManifest& m) { m.created_with = "Tessarin"; }, "unsupported index creator 'Tessarin'"},
        {[](PersistedManifest& m) { m.created_with = ""; }, "unsupported index creator ''"},
        {[](PersistedManifest& m) { m.has_bm25 = false; m.checksums->bm25.reset(); },
         "manifest cannot report bm25 bytes when has_bm25 is false"},
        {[](PersistedManifest& m) { m = without_bm25(); m.bm25_uncompressed_bytes = 1; },
         "manifest cannot report bm25 uncompressed bytes when has_bm25 is false"},
        {[](PersistedManifest& m) { m = without_bm25(); m.bm25_compression = FileCompression::Zstd; },
         "manifest cannot report bm25 compression when has_bm25 is false"},
        {[](PersistedManifest& m) { m.has_records = false; m.checksums->records.reset(); },
         "manifest cannot report record payload data when has_records is false"},
        {[](PersistedManifest& m) {
             // Zeroing both record sizes still fails, because the compression stays zstd.
             m.has_records = false;
             m.checksums->records.reset();
             m.records_bytes = m.records_uncompressed_bytes = 0;
         },
         "manifest cannot report record payload data when has_records is false"},
        {[](PersistedManifest& m) {
             // Zero compressed size and `None` compression still fail, because the uncompressed
             // size stays 180.
             m.has_records = false;
             m.checksums->records.reset();
             m.records_bytes = 0;
             m.records_compression = FileCompression::None;
         },
         "manifest cannot report record payload data when has_records is false"},
        {[](PersistedManifest& m) { m.checksums.reset(); }, "format version 4 requires checksums"},
        {[](PersistedManifest& m) { m.format_version = 3; m.checksums.reset(); },
         "format version 3 requires checksums"},
        {[](PersistedManifest& m) { m.format_version = 2; }, "checksums require format version 3 or newer"},
        {[](PersistedManifest& m) { m.format_version = 1; m.snapshot_id.reset(); },
         "checksums require format version 3 or newer"},
        // Digests, file by file in the order vectors, chunks, records, bm25, tombstones.
        {[](PersistedManifest& m) { m.checksums->vectors = std::string(64, 'A'); },
         "manifest checksum for vectors.vec must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) { m.checksums->chunks = std::string(63, 'a'); },
         "manifest checksum for chunks.bin must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) { m.checksums->chunks = std::string(65, 'a'); },
         "manifest checksum for chunks.bin must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) { m.checksums->records = std::string(63, 'g') + "a"; },
         "manifest checksum for records.bin must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) { m.checksums->records.reset(); }, "manifest is missing checksum for records.bin"},
        {[](PersistedManifest& m) { m.checksums->bm25.reset(); }, "manifest is missing checksum for bm25.bin"},
        {[](PersistedManifest& m) { m.checksums->tombstones = ""; },
         "manifest checksum for tombstones.bin must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) { m.checksums->records.reset(); m.checksums->vectors = "x"; },
         "manifest checksum for vectors.vec must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) { m = without_bm25(); m.checksums->bm25 = digest_d; },
         "manifest cannot include a bm25 checksum when has_bm25 is false"},
        // A digest that should not be there is still checked for its form first.
        {[](PersistedManifest& m) { m = without_bm25(); m.checksums->bm25 = "D"; },
         "manifest checksum for bm25.bin must be 64 lowercase hex characters"},
        {[](PersistedManifest& m) {
             // Every record field is cleared except the digest, so only the stray-digest rule is
             // left to fire.
             m.has_records = false;
             m.records_bytes = m.records_uncompressed_bytes = 0;
             m.records_compression = FileCompression::None;
         },
         "manifest cannot include a records checksum when has_records is false"},
        {[](PersistedManifest& m) {
             // Both bm25 and records digests are stray here, and the bm25 complaint is the one
             // reported.
             m = without_bm25();
             m.checksums->bm25 = digest_d;
             m.has_records = false;
             m.records_bytes = m.records_uncompressed_bytes = 0;
             m.records_compression = FileCompression::None;
         },
         "manifest cannot include a bm25 checksum when has_bm25 is false"},
    };
    // Each case starts from a fresh full manifest, so no change leaks into the next case. The
    // trace names the failing case's index.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        PersistedManifest m = full_manifest();
        cases[i].first(m);
        EXPECT_EQ(message_of(m.validate()), cases[i].second);
    }
    // Checks that the displayed error prefixes the bare message with "invalid index format: ".
    PersistedManifest unsupported = full_manifest();
    unsupported.format_version = 9;
    EXPECT_EQ(unsupported.validate().error().display(), "invalid index format: unsupported format version 9");
}

// A snapshot id resolves to `<base>/.snapshots/<id>`, a missing id resolves to the base itself,
// and an unsafe id is an error.
TEST(Manifest, DataDirectory) {
    PersistedManifest m = full_manifest();
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"1700000000123456789-4242-0", "/data/idx/.snapshots/1700000000123456789-4242-0"},
        {"ABC-9", "/data/idx/.snapshots/ABC-9"},
        {std::nullopt, "/data/idx"},
        {"../x", "snapshot_id contains unsafe path characters"},
        {"a/b", "snapshot_id contains unsafe path characters"},
        {"a_b", "snapshot_id contains unsafe path characters"},
        {"", "snapshot_id contains unsafe path characters"},
        {".", "snapshot_id contains unsafe path characters"},
    };
    // The same manifest is reused, with only `snapshot_id` replaced on each iteration.
    for (const auto& [id, expected] : cases) {
        m.snapshot_id = id;
        auto dir = m.data_directory("/data/idx");
        // The error is wrapped in a `Status` so `message_of` can reuse its kind check. The id is
        // streamed to label any failure.
        EXPECT_EQ(dir ? dir.value().string() : message_of(Status(dir.error())), expected) << id.value_or("(none)");
    }
}

// A manifest text from (key, value text) members, in the order given.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += (i == 0 ? "\n  \"" : ",\n  \"") + members[i].first + "\": " + members[i].second;
    }
    return out + "\n}";
}

// Only the members without a default, for a version-2 snapshot.
std::vector<std::pair<std::string, std::string>> required_members() {
    // Version 2 is chosen so that absent checksums are valid. `snapshot_id` is listed but can be
    // left out, as the missing-member test shows.
    return {
        {"format_version", "2"},          {"snapshot_id", "\"1-2-3\""},   {"created_with", "\"tessarin\""},
        {"dimension", "8"},               {"metric", "\"DotProduct\""},   {"vector_count", "5"},
        {"active_chunk_count", "4"},      {"has_bm25", "false"},          {"vector_encoding", "\"F16\""},
        {"vector_bytes", "80"},           {"chunk_bytes", "300"},         {"bm25_bytes", "0"},
        {"tombstone_bytes", "5"},         {"normalization", "\"none\""},
    };
}

TEST(Manifest, ReadsDefaultsInAnyOrderAndIgnoresUnknownMembers) {
    // Reversed order and unknown members show that member order and extra keys do not affect
    // reading.
    auto members = required_members();
    std::reverse(members.begin(), members.end());
    // The unknown member carries an array, a float, null and a string, so arbitrary nested values
    // are skipped.
    members.insert(members.begin() + 3, {"future_member", "{\"nested\": [1, 2.5, null, \"x\"]}"});
    members.push_back({"another", "-3"});
    const PersistedManifest read = parse_manifest(object(members)).value();
    EXPECT_EQ(read.format_version, 2u);
    EXPECT_EQ(read.snapshot_id, "1-2-3");
    // Absent members default to corpus "default", generation 0, `Hybrid` mode, no records, `None`
    // compression and no checksums.
    EXPECT_EQ(read.corpus_id, "default");
    EXPECT_EQ(read.generation, 0u);
    EXPECT_EQ(read.dimension, 8u);
    EXPECT_EQ(read.metric, VectorMetric::DotProduct);
    EXPECT_EQ(read.vector_count, 5u);
    EXPECT_EQ(read.active_chunk_count, 4u);
    EXPECT_EQ(read.retrieval_mode, RetrievalMode::Hybrid);
    EXPECT_FALSE(read.has_bm25);
    EXPECT_FALSE(read.has_records);
    EXPECT_EQ(read.vector_encoding, VectorEncoding::F16);
    EXPECT_EQ(read.vector_bytes, 80u);
    EXPECT_EQ(read.chunk_bytes, 300u);
    EXPECT_EQ(read.chunk_uncompressed_bytes, 0u);
    EXPECT_EQ(read.chunk_compression, FileCompression::None);
    EXPECT_EQ(read.records_bytes, 0u);
    EXPECT_EQ(read.records_uncompressed_bytes, 0u);
    EXPECT_EQ(read.records_compression, FileCompression::None);
    EXPECT_EQ(read.bm25_uncompressed_bytes, 0u);
    EXPECT_EQ(read.bm25_compression, FileCompression::None);
    EXPECT_EQ(read.tombstone_bytes, 5u);
    EXPECT_FALSE(read.checksums);
    EXPECT_EQ(read.normalization, "none");
    // The defaults filled in by the reader still satisfy validation at version 2.
    EXPECT_TRUE(read.validate());

    // Unknown members inside the checksums are ignored too; absent optional digests stay absent.
    const std::string text = std::string(full_text).replace(
        std::string(full_text).find("\"algorithm\""), 0, "\"crc\": 5,\n    ");
    PersistedManifest expected = full_manifest();
    EXPECT_EQ(parse_manifest(text).value(), expected);
    // No records and no bm25 at once, checking that both optional digests stay absent through a
    // round trip.
    expected = without_bm25();
    expected.has_records = false;
    expected.records_bytes = expected.records_uncompressed_bytes = 0;
    expected.records_compression = FileCompression::None;
    expected.checksums->records.reset();
    EXPECT_EQ(parse_manifest(manifest_json(expected)).value(), expected);

    // Null stands for an absent optional member.
    members = required_members();
    // Index 1 is `snapshot_id`, and it is set to null.
    members[1].second = "null";
    members.push_back({"checksums", "null"});
    const PersistedManifest legacy = parse_manifest(object(members)).value();
    EXPECT_FALSE(legacy.snapshot_id);
    EXPECT_FALSE(legacy.checksums);
}

TEST(Manifest, EveryRequiredMemberIsNamedWhenMissing) {
    const auto all = required_members();
    for (std::size_t skip = 0; skip < all.size(); ++skip) {
        // Skipped because an absent `snapshot_id` parses as an absent optional.
        if (all[skip].first == "snapshot_id") continue;
        auto members = all;
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(skip));
        EXPECT_EQ(parse_error(object(members)), "missing field `" + all[skip].first + "` at line 1 column 1");
    }
    // Inside "checksums", algorithm, vectors, chunks and tombstones are required, while records
    // and bm25 are optional.
    for (const std::string key : {"algorithm", "vectors", "chunks", "tombstones"}) {
        auto members = all;
        std::vector<std::pair<std::string, std::string>> digests = {
            {"algorithm", "\"sha256\""}, {"vectors", '"' + digest_a + '"'},
            {"chunks", '"' + digest_b + '"'}, {"tombstones", '"' + digest_e + '"'}};
        std::string checksums = "{";
        for (const auto& [name, value] : digests) {
            if (name == key) continue;
            // A size of 1 means only "{" has been written, so the first entry gets no leading
            // comma.
            checksums += (checksums.size() == 1 ? "\"" : ", \"") + name + "\": " + value;
        }
        members.push_back({"checksums", checksums + "}"});
        EXPECT_EQ(parse_error(object(members)), "missing field `" + key + "` at line 16 column 16");
    }
}

TEST(Manifest, RejectsRepeatsWrongCaseAndOutOfRangeValues) {
    auto with = [](std::string key, std::string value) {
        auto members = required_members();
        members.push_back({std::move(key), std::move(value)});
        return object(members);
    };
    // A key that is already present is reported as a duplicate before its value is judged, as the
    // `metric` case shows. Single-member objects reach the variant error before any missing-member
    // error. Enum names are matched case-sensitively. `format_version` is read as u32 and
    // `generation` as u64, so 2^32 and 2^64 are out of range.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with("dimension", "9"), "duplicate field `dimension` at line 16 column 3"},
        {with("snapshot_id", "\"1-2-3\""), "duplicate field `snapshot_id` at line 16 column 3"},
        {with("checksums", "{\"vectors\": \"a\", \"vectors\": \"b\"}"),
         "duplicate field `vectors` at line 16 column 33"},
        {with("metric", "\"cosine\""), "duplicate field `metric` at line 16 column 3"},
        {object({{"metric", "\"cosine\""}}),
         "unknown variant `cosine`, expected one of `DotProduct`, `Cosine` at line 2 column 13"},
        {with("retrieval_mode", "\"hybrid\""),
         "unknown variant `hybrid`, expected one of `Semantic`, `Hybrid` at line 16 column 21"},
        {with("chunk_compression", "\"ZSTD\""),
         "unknown variant `ZSTD`, expected one of `none`, `zstd` at line 16 column 24"},
        {object({{"vector_encoding", "\"f32\""}}),
         "unknown variant `f32`, expected one of `F32`, `F16`, `BF16`, `I8ScalarQuantized`, `BinaryQuantized` "
         "at line 2 column 22"},
        {with("checksums", "{\"algorithm\": \"SHA256\"}"),
         "unknown variant `SHA256`, expected one of `sha256` at line 16 column 30"},
        {with("generation", "-1"), "integer `-1` is out of range for u64 at line 16 column 17"},
        {with("generation", "1.5"), "invalid type: floating point `1.5`, expected u64 at line 16 column 17"},
        {with("generation", "18446744073709551616"),
         "integer `18446744073709551616` is out of range for u64 at line 16 column 17"},
        {object({{"format_version", "4294967296"}}),
         "integer `4294967296` is out of range for u32 at line 2 column 21"},
        {with("has_records", "1"), "invalid type: number, expected a boolean at line 16 column 18"},
        {with("corpus_id", "7"), "invalid type: number, expected a string at line 16 column 16"},
    };
    // The trace prints the whole text on failure.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_error(text), message);
    }
}

TEST(Manifest, ParseErrorNamesThePath) {
    // Passing a path makes the displayed error name the file, between the prefix and the parser
    // message.
    const auto failed = parse_manifest("{\n  \"format_version\": 4,\n  \"format_version\": 4\n}", "/idx/manifest.json");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "invalid index format: could not parse '/idx/manifest.json': duplicate field `format_version` at line 3 "
              "column 3");
    // A successful parse does not depend on the path argument.
    EXPECT_EQ(parse_manifest(full_text, "/idx/manifest.json").value(), full_manifest());
    // Empty input fails. `rfind` at 0 checks only the prefix, leaving the parser's own wording
    // free.
    const std::string empty = parse_manifest("", "m.json").error().display();
    EXPECT_EQ(empty.rfind("invalid index format: could not parse 'm.json': ", 0), 0u) << empty;
}

}  // namespace
}  // namespace tessarin
