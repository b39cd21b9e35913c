// Writes the seed corpora of the fuzz targets: payloads and texts of small indexes
// built here, one file per seed. The committed seeds in fuzz/corpus were made by
// `build/fuzz/fuzz/fuzz_make_seeds fuzz/corpus`, plus inputs of past findings
// kept as seeds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/format/chunk_file.h"
#include "core/index/exact_index.h"
#include "core/format/keyword_file.h"
#include "core/format/manifest.h"
#include "core/model/record_store.h"
#include "core/format/records_file.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent directories first, so a seed can go into a target directory that does
// not yet exist; the stream is binary so the bytes land exactly as given, with no newline
// translation.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Byte payloads are copied into a string of the same bytes and written by the string overload.
void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    write(path, std::string(bytes.begin(), bytes.end()));
}

// Builds a two-dimensional cosine index with float vectors: "doc-a" has two chunks and one
// metadata value of each kind (string, integer, float, boolean, timestamp), and "doc-b" is added
// and then deleted so every seed made from it carries a deletion. The upsert results are
// discarded, so the seeds rely on these inputs being accepted.
ExactVectorIndex small_index(bool with_record) {
    ExactVectorIndex index = ExactVectorIndex::try_with_config({2, VectorMetric::Cosine, VectorEncoding::F32}).value();
    (void)index.upsert_document(
        Document{"doc-a", "",
                 {{"lang", MetadataValue::string("en")}, {"n", MetadataValue::integer(-3)},
                  {"f", MetadataValue::floating(0.5)}, {"b", MetadataValue::boolean(true)},
                  {"t", MetadataValue::timestamp_millis(1700000000000)}}},
        {ChunkInput{"alpha beta", {1, 0}, {}}, ChunkInput{"beta gamma \xC3\xA9t\xC3\xA9", {0, 1}, {}}});
    (void)index.upsert_document(Document{"doc-b", "", {}}, {ChunkInput{"gamma", {1, 1}, {}}});
    index.delete_document("doc-b");
    // With a record, the seed also covers record fields holding a list with every scalar kind plus
    // a null, a nested map, and two chunks addressed by key rather than by position.
    if (with_record) {
        Record record;
        record.id = RecordId::create("note").value();
        record.record_type = RecordType::create("Note").value();
        record.fields.emplace(FieldName::create("tags").value(),
                              RecordValue::list({RecordValue::string("x"), RecordValue(), RecordValue::f64(0.25),
                                                 RecordValue::i64(-7), RecordValue::boolean(false)}));
        record.fields.emplace(FieldName::create("meta").value(),
                              RecordValue::map({{FieldName::create("k").value(), RecordValue::string("v")}}));
        (void)index.upsert_record(record, {},
                                  {RecordChunkInput{ChunkKey::create("a").value(), "delta", {0, 1}, {}},
                                   RecordChunkInput{ChunkKey::create("b").value(), "epsilon", {1, 0}, {}}});
    }
    return index;
}

/// A version-1 chunk payload (field names inline, fixed 8-byte integers), which
/// saves no longer write.
std::vector<std::uint8_t> version_1_chunks() {
    // Written by hand rather than through an encoder, so the old layout stays covered among the
    // seeds.
    std::vector<std::uint8_t> out;
    // Integers are fixed-width little-endian: the low byte goes first, so integer(1, 4) appends 01
    // 00 00 00.
    auto integer = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // Each string is a 4-byte length followed by its raw bytes, so "doc" becomes 03 00 00 00 'd'
    // 'o' 'c'.
    auto text = [&](const std::string& value) {
        integer(value.size(), 4);
        out.insert(out.end(), value.begin(), value.end());
    };
    out.insert(out.end(), {'T', 'S', 'C', 'H'});
    integer(1, 4);  // version
    integer(2, 8);  // chunks
    // Two chunks with ids 5 and 6, both at generation 2; the deleted flag is the loop counter, so
    // chunk 0 is live and chunk 1 is deleted, with empty text and no metadata.
    for (std::uint64_t chunk = 0; chunk < 2; ++chunk) {
        integer(5 + chunk, 8);  // chunk id
        integer(2, 8);          // generation
        out.push_back(static_cast<std::uint8_t>(chunk));  // deleted
        text("doc");
        text(chunk == 0 ? "first text" : "");
        integer(chunk == 0 ? 4 : 0, 4);  // metadata entries
        // Only the live chunk has metadata: four entries, each a name, one tag byte, then a value
        // (a string for tag 0, otherwise 8 bytes).
        if (chunk == 0) {
            text("a"), out.push_back(0), text("x");
            // Casting -1 to an unsigned 64-bit value writes eight 0xFF bytes, which covers the
            // full range of the unsigned encoding.
            text("b"), out.push_back(1), integer(static_cast<std::uint64_t>(-1), 8);
            text("c"), out.push_back(2), integer(0x3FF0000000000000, 8);
            text("d"), out.push_back(4), integer(1700000000000, 8);
        }
    }
    return out;
}

// The version decides which parts appear: a snapshot id and records only above version 1, and
// checksums only from version 3. The bm25 flag adds or drops the keyword sizes, compression and
// checksum together, so each combination stays consistent.
PersistedManifest manifest(std::uint32_t version, bool bm25) {
    PersistedManifest m;
    m.format_version = version;
    if (version > 1) m.snapshot_id = "1700000000000000000-42-0";
    m.created_with = "tessarin";
    m.corpus_id = "default";
    m.generation = 3;
    m.dimension = 2;
    m.metric = VectorMetric::Cosine;
    m.vector_count = 3;
    m.active_chunk_count = 2;
    m.has_bm25 = bm25;
    m.has_records = version > 1;
    m.vector_encoding = VectorEncoding::F32;
    m.vector_bytes = 24;
    m.chunk_bytes = 120;
    m.chunk_uncompressed_bytes = 200;
    m.chunk_compression = FileCompression::Zstd;
    if (m.has_records) {
        m.records_bytes = 90, m.records_uncompressed_bytes = 150;
        m.records_compression = FileCompression::Zstd;
    }
    if (bm25) {
        m.bm25_bytes = 80, m.bm25_uncompressed_bytes = 130;
        m.bm25_compression = FileCompression::Zstd;
    }
    m.tombstone_bytes = 3;
    if (version >= 3) {
        // Each checksum is 64 copies of a single hex digit, a different digit per file, so the
        // text has the length of a SHA-256 hex digest.
        PersistedChecksums sums;
        sums.algorithm = ChecksumAlgorithm::Sha256;
        sums.vectors = std::string(64, 'a');
        sums.chunks = std::string(64, '0');
        if (m.has_records) sums.records = std::string(64, 'f');
        if (bm25) sums.bm25 = std::string(64, '9');
        sums.tombstones = std::string(64, 'c');
        m.checksums = sums;
    }
    m.normalization = "unit_l2";
    return m;
}

}  // namespace

// Takes exactly one argument, the corpus root; anything else prints usage and returns 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS_DIRECTORY\n");
        return 2;
    }
    const fs::path root = argv[1];
    // Three sources are used: documents only, documents plus a record, and an empty index using
    // the dot-product metric.
    const ExactVectorIndex plain = small_index(false), records = small_index(true);
    const ExactVectorIndex empty =
        ExactVectorIndex::try_with_config({2, VectorMetric::DotProduct, VectorEncoding::F32}).value();

    // Each encoder result is unwrapped with value(), so an encoding failure ends the run rather
    // than writing a partial corpus.
    write(root / "chunk_file" / "empty", encode_chunks(empty.corpus()).value());
    write(root / "chunk_file" / "documents", encode_chunks(plain.corpus()).value());
    write(root / "chunk_file" / "records", encode_chunks(records.corpus()).value());
    write(root / "chunk_file" / "version-1", version_1_chunks());

    write(root / "keyword_file" / "empty", bm25_payload(*empty.retrieval().bm25).value());
    write(root / "keyword_file" / "documents", bm25_payload(*plain.retrieval().bm25).value());
    write(root / "keyword_file" / "records", bm25_payload(*records.retrieval().bm25).value());

    // Four manifests: v4 with and without keyword data, v2 with records but no checksums, and v1
    // with neither a snapshot id nor records.
    write(root / "manifest" / "v4", manifest_json(manifest(4, true)));
    write(root / "manifest" / "v4-without-bm25", manifest_json(manifest(4, false)));
    write(root / "manifest" / "v2", manifest_json(manifest(2, true)));
    write(root / "manifest" / "v1", manifest_json(manifest(1, true)));

    write(root / "record_state" / "empty", records_file_json(empty.corpus()).value());
    write(root / "record_state" / "documents", records_file_json(plain.corpus()).value());
    write(root / "record_state" / "records", records_file_json(records.corpus()).value());

    // Record batches in both forms, with every member, value kind and tag once;
    // then held-back, replaced and failing records.
    write(root / "record_batches" / "objects",
          std::string(R"([{"record":{"id":"r1","record_type":"Article","fields":{"year":{"I64":2024},)"
                      R"("tags":{"List":[{"String":"x"},"Null",{"F64":0.5},{"Bool":true}]},)"
                      R"("meta":{"Map":{"k":{"String":"v"}}}},"content":"body"},)"
                      R"("projected_metadata":{"lang":{"String":"en"},"n":{"Integer":-3},"f":{"Float":0.25},)"
                      R"("b":{"Boolean":false},"t":{"TimestampMillis":1700000000000}},)"
                      R"("chunks":[{"key":"a","text":"alpha beta","embedding":[1,0.5,-2e-3],)"
                      R"("metadata":{"n":{"Integer":4}}},{"key":"b","text":"gamma","embedding":[0,1,0]}]}])"));
    // The array form: a record, an empty metadata object, then chunks as [key, text, embedding]
    // with an optional metadata object as a fourth element.
    write(root / "record_batches" / "arrays",
          std::string(R"([[{"id":"r2","record_type":"Note","fields":{},"content":null},{},)"
                      R"([["k","text one",[1,2,3]],["k2","two",[3,2,1],{"x":{"Boolean":true}}]]]])"));
    // "p" has no chunks; "q" is written three times under the same key with new text, and the last
    // time its embedding has one value instead of two.
    write(root / "record_batches" / "held-back-and-replaced",
          std::string(R"([{"record":{"id":"p","record_type":"T","fields":{}},"chunks":[]},)"
                      R"({"record":{"id":"q","record_type":"T","fields":{}},"chunks":[{"key":"c","text":"t","embedding":[1,1]}]},)"
                      R"({"record":{"id":"q","record_type":"T","fields":{}},"chunks":[{"key":"c","text":"u","embedding":[1,-1]}]},)"
                      R"({"record":{"id":"q","record_type":"T","fields":{}},"chunks":[{"key":"c","text":"v","embedding":[1]}]}])"));
    // An empty array is the smallest input the batch reader accepts.
    write(root / "record_batches" / "empty", std::string("[]"));

    // Filters and metadata come from the bytes as they are read (fuzz_filter.cpp):
    // a few byte patterns that make chunks of every kind and nested filters.
    for (int seed = 0; seed < 4; ++seed) {
        // Each seed is a fixed pseudo-random byte string, so rerunning the tool reproduces the
        // same files.
        std::string bytes;
        // The starting state depends on the seed, so the four byte streams differ.
        std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(seed + 1);
        // Lengths grow with the seed: 48, 112, 176 and 240 bytes.
        for (int i = 0; i < 48 + 64 * seed; ++i) {
            // A linear congruential step; only the top byte of each state is kept, since the low
            // bits of such a step repeat over short periods.
            state = state * 1664525u + 1013904223u;
            bytes.push_back(static_cast<char>(state >> 24));
        }
        write(root / "filter" / ("bytes-" + std::to_string(seed)), bytes);
    }
    return 0;
}
