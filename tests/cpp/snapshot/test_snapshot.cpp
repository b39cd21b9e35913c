/*
 * Tests the snapshot format at three levels: the keyword (BM25) file bytes and their decoders,
 * whole saves and loads in a temporary directory, and the records file with its two readers. The
 * keyword tests build payloads by hand and require the in-memory decoder, the zstd streaming
 * decoder and the ordered PersistedBm25Index form to agree on every accepted input and on the
 * error for every refused one. The save-and-load tests save a small fixed index, then edit one
 * data file or manifest field at a time. replace_payload re-vouches for an edited file so that
 * exactly one load check fails, and its message is compared in full. The records tests require the
 * fast reader of saved record JSON to give what the general parser gives, and to decline any text
 * a save would not write, so that such text loads through the parser.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "core/format/chunk_file.h"
#include "core/index/exact_index.h"
#include "core/format/keyword_file.h"
#include "core/format/manifest.h"
#include "core/model/record_store.h"
#include "core/format/records_file.h"
#include "core/snapshot/files.h"
#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "tests/cpp/support/index_test_access.h"
#include "tests/cpp/support/snapshot_test_support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of text into a byte vector, the form in which manifests and records JSON
// are written to disk here.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------- keyword file

Bm25Index keyword_index(std::initializer_list<std::pair<std::uint64_t, std::string>> chunks) {
    // Adds each (id, text) pair in the given order, each with the flag set to true; the tests
    // below rely on that order not showing in the payload.
    Bm25Index index;
    for (const auto& [id, text] : chunks) index.add_chunk(id, text, true);
    return index;
}

// The layout built here is the 'TSBM' magic and a u32 version 1, then a u32 term count with each
// term as a u32 length, its text and its postings, then the chunk length list and the active chunk
// list, all little-endian.
TEST(KeywordFile, ExactPayloadsOfTheSmallestIndexes) {
    // With no chunks all three counts are zero: 4 magic bytes, 4 version bytes and 12 count bytes
    // make 20.
    const Bytes empty = bm25_payload(Bm25Index()).value();
    EXPECT_EQ(empty, (Bytes{'T', 'S', 'B', 'M', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const Bytes one = bm25_payload(keyword_index({{7, "hello world"}})).value();
    // Header for a single chunk: magic, version 1 and a term count of 2.
    Bytes expected{'T', 'S', 'B', 'M', 1, 0, 0, 0, 2, 0, 0, 0};
    // Terms come as hello, then world; each is a 4-byte length 5, its text, then one posting:
    // count 1, chunk 7 in 8 bytes, frequency 1 in 4 bytes.
    for (std::string_view term : {"hello", "world"}) {
        expected.insert(expected.end(), {5, 0, 0, 0});
        expected.insert(expected.end(), term.begin(), term.end());
        expected.insert(expected.end(), {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    }
    // Length list: one entry, chunk 7 with length 2, its two words.
    expected.insert(expected.end(), {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0});
    // Active list: one entry, chunk 7.
    expected.insert(expected.end(), {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0});
    // 12 header bytes, 25 bytes for each of the two terms, 16 for the length list and 12 for the
    // active list give 90.
    EXPECT_EQ(one.size(), 90u);
    EXPECT_EQ(one, expected);

    // The same chunks in another order, and an inactive chunk, survive byte for byte.
    Bm25Index a = keyword_index({{1, "b a c"}, {2, "a a"}, {3, "c"}});
    Bm25Index b = keyword_index({{3, "c"}, {2, "a a"}, {1, "b a c"}});
    a.deactivate_chunk(2);
    b.deactivate_chunk(2);
    const Bytes payload = bm25_payload(a).value();
    // Equal bytes from both insertion orders show that the encoding does not depend on the order
    // chunks were added.
    EXPECT_EQ(payload, bm25_payload(b).value());
    const Bm25Index back = bm25_from_payload(Bm25Config{}, payload).value();
    EXPECT_EQ(back.to_persisted(), a.to_persisted());
    // Chunk 2 was deactivated, so only chunks 1 and 3 stay active after the round trip.
    EXPECT_EQ(back.active_chunk_count(), 2u);
    // Only chunks 1 and 2 hold "a" and chunk 2 is inactive, so one hit comes back; a limit of 0
    // does not cut the result to nothing.
    EXPECT_TRUE(back.search_with_limit("a", false, 0, nullptr).size() == 1);
}

// Malformed bytes must give exactly these messages from from_payload_bytes, while validate and
// to_payload_bytes catch forms that are well formed but inconsistent.
TEST(KeywordFile, DecodeAndValidationErrors) {
    const Bytes good = bm25_payload(keyword_index({{7, "hello world"}})).value();
    // Gives "ok" on success and the full error text otherwise, so each case is one string
    // comparison.
    auto message = [](const Bytes& bytes) {
        auto decoded = PersistedBm25Index::from_payload_bytes(bytes);
        return decoded ? std::string("ok") : decoded.error().display();
    };
    Bytes version2 = bm25_payload(Bm25Index()).value();
    // Byte 4 is the low byte of the version number.
    version2[4] = 2;
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    Bytes bad_utf8 = good;
    // 12 header bytes plus the term's 4-byte length put the text at offset 16.
    bad_utf8[16] = 0xFF;  // first byte of "hello"
    EXPECT_EQ(message(version2), "invalid index format: unsupported bm25 file version 2");
    EXPECT_EQ(message(Bytes{'T', 'S', 'B'}), "invalid index format: bm25 file ended unexpectedly");
    EXPECT_EQ(message(trailing), "invalid index format: bm25 file has 1 trailing bytes");
    EXPECT_EQ(message(bad_magic), "invalid index format: bm25 file has invalid magic");
    EXPECT_EQ(message(bad_utf8),
              "invalid index format: invalid UTF-8 string in bm25 file: invalid utf-8 sequence of 1 bytes from index 0");
    // Every proper prefix of a valid payload, the empty one included, must fail as ended
    // unexpectedly, never as another error or a success.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_EQ(message(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))),
                  "invalid index format: bm25 file ended unexpectedly")
            << cut;
    }
    // A hostile count reserves nothing: it just runs out of bytes.
    Bytes huge = bm25_payload(Bm25Index()).value();
    // Bytes 8 to 11 are the term count, right after magic and version; four 0xFF bytes make it
    // 2^32 - 1 with no terms behind it.
    huge[8] = huge[9] = huge[10] = huge[11] = 0xFF;
    EXPECT_EQ(message(huge), "invalid index format: bm25 file ended unexpectedly");

    // An active chunk with no stored length.
    PersistedBm25Index orphan;
    orphan.active_chunks.insert(4);
    EXPECT_EQ(orphan.validate().error().display(), "invalid index format: bm25 active chunk 4 has no stored chunk length");
    // A posting whose frequency is 0.
    PersistedBm25Index zero;
    zero.chunk_lengths[1] = 1;
    zero.postings["t"][1] = 0;
    EXPECT_EQ(zero.validate().error().display(), "invalid index format: bm25 term 't' has zero frequency for chunk 1");
    // A posting to a chunk that has no length entry.
    PersistedBm25Index missing;
    missing.postings["t"][9] = 1;
    EXPECT_EQ(missing.validate().error().display(), "invalid index format: bm25 term 't' references missing chunk 9");
    PersistedBm25Index empty_term;
    // operator[] inserts an empty term with no postings, and the encoder refuses to write it.
    empty_term.postings[""];
    EXPECT_EQ(empty_term.to_payload_bytes().error().display(), "invalid index format: bm25 term cannot be empty");
}

// Declared ahead of the keyword tests, which compress payloads; it is defined with the save
// helpers below.
Bytes zstd(const Bytes& payload);

// decode_keyword_file_zstd gives an empty value when it declines an input, leaving it to the path
// that decompresses first, and a contained result, success or error, when it decides.
TEST(KeywordFile, DecodedWhileDecompressedAsFromMemory) {
    // One term in every chunk: its list (1.2 MB) outgrows the decoder's window.
    Bm25Index index;
    // Each of the 100,000 chunks holds "alpha", so its list has 100,000 postings of 12 bytes, the
    // 1.2 MB above; every fifth chunk also holds "beta", and every seventh is added with the flag
    // false.
    for (std::uint64_t id = 0; id < 100'000; ++id) {
        index.add_chunk(id, "alpha w" + std::to_string(id % 97) + (id % 5 == 0 ? " beta" : ""), id % 7 != 0);
    }
    index.deactivate_chunk(11);
    const Bytes payload = bm25_payload(index).value();
    // Encoded in pieces (the list spans several) to the bytes of the ordered form.
    EXPECT_EQ(payload, index.to_persisted().to_payload_bytes().value());
    const Bytes compressed = zstd(payload);
    // The third argument is the uncompressed size a manifest records, here the exact payload size.
    auto streamed = decode_keyword_file_zstd(Bm25Config{}, compressed, payload.size());
    // Both must hold: the streaming path took the input, and it decoded without error.
    ASSERT_TRUE(streamed && *streamed);
    const DecodedKeywordFile from_memory = decode_keyword_file(Bm25Config{}, payload).value();
    EXPECT_EQ(streamed->value().index.to_persisted(), index.to_persisted());
    EXPECT_EQ(streamed->value().active_chunks, from_memory.active_chunks);
    EXPECT_EQ(streamed->value().length_chunks, from_memory.length_chunks);
    EXPECT_EQ(streamed->value().index.active_chunk_count(), index.active_chunk_count());
    EXPECT_EQ(streamed->value().index.total_length(), index.total_length());
    // Without a recorded size a list longer than the window is not trusted to fit.
    EXPECT_FALSE(decode_keyword_file_zstd(Bm25Config{}, compressed, 0));

    // Anything but what a save writes is left to the path that decompresses first.
    EXPECT_FALSE(decode_keyword_file_zstd(Bm25Config{}, compressed, payload.size() + 1));
    // A frame cut short by one byte, with no recorded size, is declined as well.
    EXPECT_FALSE(decode_keyword_file_zstd(Bm25Config{}, Bytes(compressed.begin(), compressed.end() - 1), 0));
    Bytes trailing = payload;
    trailing.push_back(0);
    // A trailing zero byte is declined even with its size recorded correctly.
    EXPECT_FALSE(decode_keyword_file_zstd(Bm25Config{}, zstd(trailing), trailing.size()));
    PersistedBm25Index repeated;
    // Chunks 1 and 2, each of length 1, and one term "a" posting to both.
    repeated.chunk_lengths = {{1, 1}, {2, 1}};
    repeated.postings["a"] = {{1, 1}, {2, 1}};
    Bytes unordered = repeated.to_payload_bytes().value();
    // Offset 21 is 8 header bytes, the 4-byte term count, the 4-byte length and 1-byte text of
    // "a", and the 4-byte posting count; each posting is 12 bytes, so the swap puts chunk 2 before
    // chunk 1.
    std::swap_ranges(unordered.begin() + 21, unordered.begin() + 33, unordered.begin() + 33);  // the two postings
    // The streaming path declines descending postings, while the in-memory decoder accepts them
    // and rebuilds the same ordered form.
    EXPECT_FALSE(decode_keyword_file_zstd(Bm25Config{}, zstd(unordered), unordered.size()));
    EXPECT_EQ(decode_keyword_file(Bm25Config{}, unordered).value().index.to_persisted(), repeated);
    // A check that needs the whole payload is final on either path.
    PersistedBm25Index active_only;
    // One chunk length and no active chunks, so the payload ends with a zero active count.
    active_only.chunk_lengths[1] = 1;
    Bytes active_payload = active_only.to_payload_bytes().value();
    // The last four bytes are that zero count.
    active_payload[active_payload.size() - 4] = 1;  // active count 1 ...
    for (int b = 0; b < 8; ++b) active_payload.push_back(b == 0 ? 9 : 0);  // ... chunk 9
    auto refused = decode_keyword_file_zstd(Bm25Config{}, zstd(active_payload), active_payload.size());
    // Here the streaming path decides instead of declining, and its error must equal that of the
    // in-memory decoder.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error().display(), "invalid index format: bm25 active chunk 9 has no stored chunk length");
    EXPECT_EQ(decode_keyword_file(Bm25Config{}, active_payload).error().display(), refused->error().display());
}

TEST(KeywordFile, HostileListCountsReserveOnlyWhatThePayloadBacks) {
    // A posting, length or active count of 2^32 - 1 with nothing behind it.
    const std::vector<std::vector<std::uint32_t>> heads = {
        {1, 1, 'a', 0xFFFFFFFFu},  // one term "a" (its text as one u32 below) and its posting count
        {0, 0xFFFFFFFFu},          // no terms; the length count
        {0, 0, 0xFFFFFFFFu},       // no terms, no lengths; the active count
    };
    // Each head follows magic and version; the 64 bytes of 1 after it back far fewer than 2^32 - 1
    // entries of any list, so decoding must stop at the end of the bytes.
    for (const auto& head : heads) {
        Bytes bytes{'T', 'S', 'B', 'M', 1, 0, 0, 0};
        for (std::size_t i = 0; i < head.size(); ++i) {
            const bool text = head.size() == 4 && i == 2;  // the term's single byte
            for (int b = 0; b < (text ? 1 : 4); ++b) bytes.push_back(static_cast<std::uint8_t>(head[i] >> (8 * b)));
        }
        for (int b = 0; b < 64; ++b) bytes.push_back(1);
        EXPECT_EQ(decode_keyword_file(Bm25Config{}, bytes).error().display(),
                  "invalid index format: bm25 file ended unexpectedly");
        // On the same bytes the streaming decoder declines rather than reporting an error.
        EXPECT_FALSE(decode_keyword_file_zstd(Bm25Config{}, zstd(bytes), bytes.size()));
    }
}

TEST(KeywordFile, RepeatedTermsAndEmptyPostingListsDecodeAlike) {
    // Found by fuzzing: terms out of order, one listed twice, one without postings.
    Bytes payload{'T', 'S', 'B', 'M', 1, 0, 0, 0};
    // Appends value little-endian in the given number of bytes.
    auto number = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) payload.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // A term as its 4-byte length followed by its text.
    auto term = [&](std::string_view text) {
        number(text.size(), 4);
        payload.insert(payload.end(), text.begin(), text.end());
    };
    // Four term entries follow, but only three distinct terms.
    number(4, 4);
    // This first "alpha" entry does not survive: the later entry of the same term wins, as the
    // check on form.postings shows.
    term("alpha"), number(1, 4), number(0x3B0000000000, 8), number(195, 4);  // replaced below
    // "btea" with a posting count of 0.
    term("btea"), number(0, 4);
    // A two-byte term made of zero bytes, posting to chunk 2 with frequency 6.
    term(std::string_view("\0\0", 2)), number(1, 4), number(2, 8), number(6, 4);
    // "alpha" again, out of order, with one posting to chunk 0 at frequency 1; this is the entry
    // the form keeps.
    term("alpha"), number(1, 4), number(0, 8), number(1, 4);
    // Length list of three: chunk 0 length 2, chunk 1 length 3, chunk 2 length 1.
    number(3, 4), number(0, 8), number(2, 4), number(1, 8), number(3, 4), number(2, 8), number(1, 4);
    // Active list of two: chunks 0 and 1.
    number(2, 4), number(0, 8), number(1, 8);

    const PersistedBm25Index form = PersistedBm25Index::from_payload_bytes(payload).value();
    EXPECT_EQ(form.postings.size(), 3u);
    EXPECT_EQ(form.postings.at("alpha"), (std::map<std::uint64_t, std::size_t>{{0, 1}}));
    EXPECT_TRUE(form.postings.at("btea").empty());
    // Both decoders build the same index, which keeps no term without postings.
    PersistedBm25Index kept = form;
    kept.postings.erase("btea");
    const DecodedKeywordFile decoded = decode_keyword_file(Bm25Config{}, payload).value();
    EXPECT_EQ(decoded.index.to_persisted(), kept);
    EXPECT_EQ(Bm25Index::from_persisted(Bm25Config{}, form).to_persisted(), kept);
    EXPECT_EQ(decoded.active_chunks, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(decoded.length_chunks, (std::vector<std::uint64_t>{0, 1, 2}));
    // Re-encoding the decoded index gives the ordered bytes of the kept form, not the unusual
    // input.
    EXPECT_EQ(bm25_payload(decoded.index).value(), kept.to_payload_bytes().value());
    // After the replacement only chunk 0 holds "alpha", so one hit with id 0.
    const auto hits = decoded.index.search_with_limit("alpha", false, 10, nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].chunk_id, 0u);
}

TEST(KeywordFile, UnusualIdsDecodeAsThroughTheOrderedForm) {
    // Ids past 2^32, far past the others, a frequency of 2^32 - 1 and inactive
    // chunks, all in ascending lists: the direct decoder takes them.
    const std::uint64_t wide = std::uint64_t{1} << 33, far = 40'000'000, top = 0xFFFFFFFEu;
    PersistedBm25Index form;
    // Lengths for five chunks; only 0, far and wide are active, so chunks 5 and top are inactive.
    form.chunk_lengths = {{0, 3}, {5, 2}, {far, 7}, {top, 1}, {wide, 4}};
    form.active_chunks = {0, far, wide};
    form.postings["a"] = {{0, 1}, {5, 2}, {wide, 3}};
    form.postings["b"] = {{5, 0xFFFFFFFFu}, {far, 1}};
    form.postings["c"] = {{0, 2}, {top, 1}, {far, 2}};
    const Bytes payload = form.to_payload_bytes().value();
    const DecodedKeywordFile decoded = decode_keyword_file(Bm25Config{}, payload).value();
    const Bm25Index reference = Bm25Index::from_persisted(Bm25Config{}, form);
    // The direct decoder reproduces the ordered form exactly.
    EXPECT_EQ(decoded.index.to_persisted(), form);
    // The reference index is built from the ordered form; hits and scores must match exactly for
    // each single term and for the three terms together.
    for (const char* term : {"a", "b", "c", "a b c"}) {
        const auto got = decoded.index.search_with_limit(term, false, 0, nullptr);
        const auto want = reference.search_with_limit(term, false, 0, nullptr);
        ASSERT_EQ(got.size(), want.size()) << term;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].chunk_id, want[i].chunk_id) << term;
            EXPECT_EQ(got[i].score, want[i].score) << term;
        }
    }

    // A posting naming a chunk without a length: the first in file order is named,
    // whether its id is among the counted ones or far beyond them.
    auto with_postings = [](std::vector<std::pair<std::string, std::uint64_t>> postings) {
        // Builds a payload with one posting of frequency 1 per given term, in the given order, and
        // lengths for chunks 0 and 1 only.
        Bytes bytes{'T', 'S', 'B', 'M', 1, 0, 0, 0};
        auto number = [&](std::uint64_t value, int width) {
            for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        };
        number(postings.size(), 4);
        for (const auto& [term, chunk_id] : postings) {
            number(term.size(), 4);
            bytes.insert(bytes.end(), term.begin(), term.end());
            number(1, 4), number(chunk_id, 8), number(1, 4);
        }
        number(2, 4), number(0, 8), number(1, 4), number(1, 8), number(1, 4);  // lengths of chunks 0 and 1
        number(1, 4), number(1, 8);                                            // chunk 1 active
        return bytes;
    };
    // In the first case chunk 1 exists, so 3 is named even though far is missing as well; in the
    // second far comes first; in the third chunk 0 exists and wide comes before the missing 2.
    const std::vector<std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::string>> cases = {
        {{{"a", 1}, {"b", 3}, {"c", far}}, "bm25 term 'b' references missing chunk 3"},
        {{{"a", far}, {"b", 3}}, "bm25 term 'a' references missing chunk 40000000"},
        {{{"a", 0}, {"b", wide}, {"c", 2}}, "bm25 term 'b' references missing chunk 8589934592"},
    };
    for (const auto& [postings, expected] : cases) {
        const Bytes bytes = with_postings(postings);
        // Both decoders must name the same posting with the same text.
        EXPECT_EQ(decode_keyword_file(Bm25Config{}, bytes).error().display(), "invalid index format: " + expected);
        EXPECT_EQ(PersistedBm25Index::from_payload_bytes(bytes).error().display(), "invalid index format: " + expected);
    }
}

// -------------------------------------------------------------- save and load

struct TempDir {
    // Each instance gets its own path from the process id and a counter; anything at that path is
    // removed when the instance is made and again when it is dropped, so each test starts without
    // the directory and leaves none behind.
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("tessarin-snapshot-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter()++));
        // Only removes what is already there; the directory itself is left for the save to create.
        fs::remove_all(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // A function-local static shared by every TempDir in the process, so instances made in turn
    // get distinct paths.
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string str() const { return path.string(); }
};

// Dimension 3, cosine, 8-bit quantized: four documents of three chunks give chunk ids 0 to 11, and
// deleting doc-1 keeps its three chunks stored as deleted, so 12 vectors with 9 active. Only doc-2
// has content, and odd documents get lang "de".
ExactVectorIndex sample_index() {
    ExactVectorIndex index =
        ExactVectorIndex::try_with_config({3, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized}).value();
    for (int d = 0; d < 4; ++d) {
        Document document{"doc-" + std::to_string(d), d == 2 ? "body" : "",
                          {{"lang", MetadataValue::string(d % 2 ? "de" : "en")}}};
        std::vector<ChunkInput> chunks;
        for (int c = 0; c < 3; ++c) {
            // The first vector component varies by document and the second by chunk, so no two
            // chunks get the same vector.
            chunks.push_back(ChunkInput{"word" + std::to_string(c) + " common text " + std::to_string(d),
                                        {1.0f + static_cast<float>(d), static_cast<float>(c), 0.5f},
                                        {}});
        }
        EXPECT_TRUE(index.upsert_document(document, chunks));
    }
    index.delete_document("doc-1");  // deleted chunks 3, 4, 5
    return index;
}

// Reads the whole file as raw bytes.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates and overwrites the file; its parent directory must already exist.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads and parses the published manifest.json; callers expect it to parse.
PersistedManifest manifest_of(const TempDir& dir) {
    const Bytes text = read_bytes(dir.path / "manifest.json");
    return parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())).value();
}

void write_manifest(const TempDir& dir, const PersistedManifest& manifest) {
    write_bytes(dir.path / "manifest.json", bytes_of(manifest_json(manifest)));
}

// Data files live under .snapshots/<snapshot id>/, with the id taken from the current manifest, so
// the path follows whatever manifest was written last.
fs::path data_file(const TempDir& dir, const char* name) {
    return dir.path / ".snapshots" / *manifest_of(dir).snapshot_id / name;
}

// Sizes the output from the content size the frame declares, so it suits only frames that declare
// one, which the save test checks for each file; the decompressed length must equal that size.
Bytes unzstd(const Bytes& compressed) {
    Bytes out(ZSTD_getFrameContentSize(compressed.data(), compressed.size()));
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size()), out.size());
    return out;
}

// Compresses at level 3 into a buffer of the worst-case bound, then shrinks it to the bytes
// written.
Bytes zstd(const Bytes& payload) {
    Bytes out(ZSTD_compressBound(payload.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3));
    return out;
}

/// Replaces a data file and makes the manifest vouch for it again (size, digest
/// and uncompressed size), so the check under test is the one that fails.
void replace_payload(const TempDir& dir, const char* name, const Bytes& payload, bool compressed) {
    // The manifest must carry checksums, since every branch writes through checksums.
    PersistedManifest manifest = manifest_of(dir);
    const Bytes stored = compressed ? zstd(payload) : payload;
    write_bytes(data_file(dir, name), stored);
    // The digest and the byte size cover the stored, possibly compressed bytes, while the
    // uncompressed size is that of the payload.
    const std::string digest = to_string(sha256_bytes(stored));
    const std::string_view file(name);
    if (file == "chunks.bin") {
        manifest.chunk_bytes = stored.size(), manifest.chunk_uncompressed_bytes = payload.size();
        manifest.checksums->chunks = digest;
    } else if (file == "records.bin") {
        manifest.records_bytes = stored.size(), manifest.records_uncompressed_bytes = payload.size();
        manifest.checksums->records = digest;
    } else if (file == "bm25.bin") {
        manifest.bm25_bytes = stored.size(), manifest.bm25_uncompressed_bytes = payload.size();
        manifest.checksums->bm25 = digest;
    } else if (file == "tombstones.bin") {
        // The tombstone file is stored uncompressed and has no uncompressed size to record.
        manifest.tombstone_bytes = stored.size();
        manifest.checksums->tombstones = digest;
    }
    write_manifest(dir, manifest);
}

// Reduces a load to one string, "loaded" or the full error text, so tests compare outcomes
// directly.
std::string load_error(const TempDir& dir) {
    auto loaded = load_index(dir.str());
    return loaded ? std::string("loaded") : loaded.error().display();
}

TEST(Snapshot, SaveWritesTheManifestAndLoadRestoresTheIndex) {
    TempDir dir;
    const ExactVectorIndex index = sample_index();
    const IndexFileSizeReport report = save_to_dir_with_options(index, dir.str(), {}).value();
    const PersistedManifest manifest = manifest_of(dir);
    // A save writes format version 4, the version that carries checksums and a snapshot id.
    EXPECT_EQ(manifest.format_version, 4u);
    EXPECT_EQ(manifest.vector_count, 12u);
    EXPECT_EQ(manifest.active_chunk_count, 9u);
    EXPECT_EQ(manifest.generation, index.generation());
    EXPECT_EQ(manifest.normalization, "unit_l2");
    EXPECT_TRUE(manifest.has_bm25 && manifest.has_records);
    EXPECT_EQ(manifest.chunk_compression, FileCompression::Zstd);
    // One tombstone byte per stored chunk: 12 chunks, deleted or not.
    EXPECT_EQ(report.tombstones_bytes, 12u);
    EXPECT_EQ(report.manifest_bytes, fs::file_size(dir.path / "manifest.json"));
    EXPECT_EQ(report.chunks_bytes, manifest.chunk_bytes);
    // Each compressed file is one frame that declares the recorded size and holds the payload.
    const std::string records_json = records_file_json(index.corpus()).value();
    const struct {
        const char* name;
        std::uint64_t recorded;
        Bytes payload;
    } compressed[] = {
        {"chunks.bin", manifest.chunk_uncompressed_bytes, encode_chunks(index.corpus()).value()},
        {"records.bin", manifest.records_uncompressed_bytes, bytes_of(records_json)},
        {"bm25.bin", manifest.bm25_uncompressed_bytes, bm25_payload(*index.retrieval().bm25).value()},
    };
    for (const auto& file : compressed) {
        const Bytes stored = read_bytes(data_file(dir, file.name));
        // The frame's compressed size equals the file length, so the file is one frame with
        // nothing after it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size()) << file.name;
        EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), file.recorded) << file.name;
        EXPECT_EQ(unzstd(stored), file.payload) << file.name;
    }

    const ExactVectorIndex loaded = load_index(dir.str()).value();
    EXPECT_EQ(loaded.generation(), index.generation());
    EXPECT_EQ(loaded.corpus().chunk_identities(), index.corpus().chunk_identities());
    EXPECT_EQ(loaded.corpus().record_store(), index.corpus().record_store());
    EXPECT_EQ(loaded.retrieval().bm25->to_persisted(), index.retrieval().bm25->to_persisted());
    EXPECT_EQ(loaded.size_estimate().total(), index.size_estimate().total());
    // Ids 0 to 12 reach one past the last chunk, so an id with no chunk must also stay absent
    // after the load.
    for (std::uint64_t id = 0; id < 13; ++id) {
        ASSERT_EQ(loaded.chunk(id).has_value(), index.chunk(id).has_value());
        if (!index.chunk(id)) continue;
        EXPECT_EQ(loaded.chunk(id)->text, index.chunk(id)->text);
        EXPECT_EQ(loaded.chunk(id)->deleted, index.chunk(id)->deleted);
        EXPECT_EQ(loaded.chunk(id)->generation, index.chunk(id)->generation);
        // Record generations are compared through each chunk's document, including the deleted
        // doc-1.
        EXPECT_EQ(loaded.corpus().record_generation(loaded.chunk(id)->document_id),
                  index.corpus().record_generation(index.chunk(id)->document_id));
    }
    // A second save of the loaded index gives the same payloads.
    TempDir again;
    ASSERT_TRUE(save_to_dir_with_options(loaded, again.str(), {}));
    // Byte equality shows that the payloads depend only on the index state, not on whether it was
    // built or loaded.
    for (const char* name : {"vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"}) {
        EXPECT_EQ(read_bytes(data_file(again, name)), read_bytes(data_file(dir, name))) << name;
    }
}

TEST(Snapshot, ChunksLoadToTheirRecordsWhateverTheOrder) {
    // Records with runs of several chunks, and re-upserts whose new chunks follow
    // those of many other records: a record seen again far after its first chunk.
    ExactVectorIndex index =
        ExactVectorIndex::try_with_config({2, VectorMetric::Cosine, VectorEncoding::F32}).value();
    // Round 0 upserts all 30 documents, round 1 the even ones again, round 2 every third; a
    // document gets (d + round) % 3 + 1 chunks, so doc-0 has 1, then 2, then 3, and its later
    // chunks follow those of many other documents.
    for (int round = 0; round < 3; ++round) {
        for (int d = 0; d < 30; ++d) {
            if (round > 0 && d % (round + 1) != 0) continue;
            std::vector<ChunkInput> chunks;
            for (int c = 0; c <= (d + round) % 3; ++c) {
                chunks.push_back(ChunkInput{"text " + std::to_string(d) + " " + std::to_string(c),
                                            {1.0f, static_cast<float>(d + c)}, {}});
            }
            ASSERT_TRUE(index.upsert_document(Document{"doc-" + std::to_string(d), "", {}}, chunks));
        }
    }
    TempDir dir;
    ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));
    const ExactVectorIndex loaded = load_index(dir.str()).value();
    const CorpusState& before = index.corpus();
    const CorpusState& after = loaded.corpus();
    ASSERT_EQ(after.size(), before.size());
    // For each offset in the corpus the document, the record reached through the record slot, and
    // the deletion flag must survive the load.
    for (std::size_t offset = 0; offset < before.size(); ++offset) {
        EXPECT_EQ(after.document_id(offset), before.document_id(offset)) << offset;
        EXPECT_EQ(after.record_name(after.record_slot(offset)), before.document_id(offset)) << offset;
        EXPECT_EQ(after.deleted(offset), before.deleted(offset)) << offset;
    }
    EXPECT_EQ(after.chunk_identities(), before.chunk_identities());
    EXPECT_EQ(after.record_store(), before.record_store());
    for (int d = 0; d < 30; ++d) {
        const std::string id = "doc-" + std::to_string(d);
        EXPECT_EQ(after.record_generation(id), before.record_generation(id)) << id;
        EXPECT_EQ(after.find_record(id).has_value(), before.find_record(id).has_value()) << id;
    }
}

TEST(Snapshot, RecordStateJsonIsThatOfTheRecordStore) {
    ExactVectorIndex index = ExactVectorIndex::try_with_config({2, VectorMetric::DotProduct, VectorEncoding::F32}).value();
    std::vector<ChunkInput> many;
    // Twelve chunks for one document, so chunk keys reach two digits and "ordinal-10" must appear
    // in the output.
    for (int i = 0; i < 12; ++i) many.push_back(ChunkInput{"t", {1, 0}, {}});
    // A quote in the id, a non-ASCII character in the body, and one field of each metadata kind.
    Document document{"z\"doc", "body \u00e9",
                      {{"n", MetadataValue::integer(-3)}, {"f", MetadataValue::floating(0.5)},
                       {"b", MetadataValue::boolean(true)}, {"t", MetadataValue::timestamp_millis(7)}}};
    ASSERT_TRUE(index.upsert_document(document, many));
    Record record;
    record.id = RecordId::create("note").value();
    record.record_type = RecordType::create("Note").value();
    record.fields.emplace(FieldName::create("tags").value(),
                          RecordValue::list({RecordValue::string("x"), RecordValue()}));
    // A record of another type with a list field holding a null, and chunk keys given out of
    // order.
    ASSERT_TRUE(index.upsert_record(record, {},
                                    {RecordChunkInput{ChunkKey::create("b").value(), "t", {0, 1}, {}},
                                     RecordChunkInput{ChunkKey::create("ordinal-1").value(), "t", {0, 1}, {}},
                                     RecordChunkInput{ChunkKey::create("a").value(), "t", {0, 1}, {}}}));
    // A document with no chunks at all.
    ASSERT_TRUE(index.upsert_document(Document{"empty", "", {}}, {}));
    // Ids sharing their first eight bytes or more, one a prefix of others, bytes above 0x7F.
    for (const char* id : {"prefix-shared-2", "prefix-shared-10", "prefix-shared-1", "prefix", "prefix-", "prefix-s",
                           "\u00e9-doc", "Zed", "prefix-shared-1\u00e9"}) {
        ASSERT_TRUE(index.upsert_document(Document{id, "", {}}, {ChunkInput{"t", {1, 0}, {}}})) << id;
    }
    // The reference is the general JSON writer over the same store and identities; the records
    // file writer must produce the same text byte for byte.
    const auto expected =
        to_json(PersistedRecordState{index.corpus().record_store(), index.corpus().chunk_identities()}).value();
    EXPECT_EQ(records_file_json(index.corpus()).value(), expected);
    EXPECT_NE(expected.find("\"ordinal-10\""), std::string::npos);
}

TEST(Snapshot, LoadChecksInOrder) {
    TempDir dir;
    ASSERT_TRUE(save_to_dir_with_options(sample_index(), dir.str(), {}));
    const PersistedManifest saved = manifest_of(dir);
    const Bytes vectors = read_bytes(data_file(dir, "vectors.vec"));
    const Bytes chunks = read_bytes(data_file(dir, "chunks.bin"));

    // Every size comes before any digest: a changed vectors byte and a shorter
    // chunk file report the chunk file's size.
    Bytes changed = vectors;
    // Flipping one bit keeps the file size, so only the digest can notice this change.
    changed[0] ^= 1;
    write_bytes(data_file(dir, "vectors.vec"), changed);
    write_bytes(data_file(dir, "chunks.bin"), Bytes(chunks.begin(), chunks.end() - 1));
    const std::string chunks_path = data_file(dir, "chunks.bin").string();
    EXPECT_EQ(load_error(dir), "invalid index format: manifest file size " + std::to_string(chunks.size()) +
                                   " does not match '" + chunks_path + "' size " + std::to_string(chunks.size() - 1));
    write_bytes(data_file(dir, "chunks.bin"), chunks);
    // rfind at position 0 checks a prefix, since the digest actually found is not known here.
    EXPECT_EQ(load_error(dir).rfind("corrupt index file '" + data_file(dir, "vectors.vec").string() +
                                        "': SHA-256 checksum mismatch: expected " + saved.checksums->vectors +
                                        ", found ",
                                    0),
              0u);
    write_bytes(data_file(dir, "vectors.vec"), vectors);
    // With both files restored the load succeeds, so each error above came from its edit.
    EXPECT_EQ(load_error(dir), "loaded");

    // Version 2 carries no digests: the changed vector byte then loads.
    PersistedManifest v2 = saved;
    v2.format_version = 2;
    v2.checksums.reset();
    write_manifest(dir, v2);
    write_bytes(data_file(dir, "vectors.vec"), changed);
    EXPECT_EQ(load_error(dir), "loaded");
    write_bytes(data_file(dir, "vectors.vec"), vectors);

    // A recorded uncompressed size is checked; 0 means not recorded.
    PersistedManifest sizes = saved;
    sizes.chunk_uncompressed_bytes = 0;
    write_manifest(dir, sizes);
    EXPECT_EQ(load_error(dir), "loaded");
    // One more than the real uncompressed size.
    sizes.chunk_uncompressed_bytes = saved.chunk_uncompressed_bytes + 1;
    write_manifest(dir, sizes);
    EXPECT_EQ(load_error(dir), "invalid index format: manifest uncompressed file size " +
                                   std::to_string(saved.chunk_uncompressed_bytes + 1) + " does not match '" +
                                   chunks_path + "' size " + std::to_string(saved.chunk_uncompressed_bytes));

    // The live count is checked last.
    PersistedManifest active = saved;
    // Nine active chunks become ten; every earlier check passes, so this one is what fails.
    active.active_chunk_count += 1;
    write_manifest(dir, active);
    EXPECT_EQ(load_error(dir), "invalid index format: manifest active chunk count 10 does not match loaded active "
                               "chunk count 9");
    // Puts the saved manifest back.
    write_manifest(dir, saved);
}

TEST(Snapshot, WithoutDigestsEachFileIsReadAtItsOwnStep) {
    TempDir dir;
    ASSERT_TRUE(save_to_dir_with_options(sample_index(), dir.str(), {}));
    const PersistedManifest saved = manifest_of(dir);
    // The vectors file no longer decodes (step 6) and the tombstone file cannot be
    // read (a FIFO of the recorded size 0, read at step 8, or at 5 for its digest).
    const fs::path tombstones = data_file(dir, "tombstones.bin");
    fs::remove(tombstones);
    // A named pipe replaces the tombstone file, and the load refuses it as not a regular file.
    ASSERT_EQ(::mkfifo(tombstones.c_str(), 0600), 0);
    PersistedManifest broken = saved;
    broken.dimension = 4;
    // Recorded size 0 and the digest of empty bytes make the size and digest entries agree with an
    // empty file.
    broken.tombstone_bytes = 0;
    broken.checksums->tombstones = to_string(sha256_bytes(Bytes{}));
    write_manifest(dir, broken);
    auto unreadable = [&](const char* operation) {
        return TessarinError(errors::Persistence{operation, tombstones.string(), "not a regular file"}).display();
    };
    // With digests, the digest step reaches every file before the vectors decode, so the pipe is
    // met first despite the wrong dimension.
    EXPECT_EQ(load_error(dir), unreadable("open for checksum"));
    broken.format_version = 2;
    broken.checksums.reset();
    write_manifest(dir, broken);
    // With dimension 4 the twelve vectors need 12 more bytes than the file holds: 96 expected
    // against 84.
    EXPECT_EQ(load_error(dir), "invalid index format: vector payload size mismatch: expected 96 bytes, got 84");
    broken.dimension = saved.dimension;
    write_manifest(dir, broken);
    // With the dimension restored, the vectors decode and the tombstone file fails at its own
    // read.
    EXPECT_EQ(load_error(dir), unreadable("read"));
}

TEST(Snapshot, DecodedPartsMustAgree) {
    TempDir dir;
    const ExactVectorIndex index = sample_index();
    ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));
    const PersistedManifest saved = manifest_of(dir);
    const Bytes tombstones = read_bytes(data_file(dir, "tombstones.bin"));
    const std::string tombstone_path = data_file(dir, "tombstones.bin").string();

    Bytes two = tombstones;
    // Each chunk has one tombstone byte, which must be 0 or 1; offset 5 is chunk 5.
    two[5] = 2;
    replace_payload(dir, "tombstones.bin", two, false);
    EXPECT_EQ(load_error(dir), "corrupt index file '" + tombstone_path +
                                   "': invalid tombstone byte 2 at offset 5; expected 0 or 1. Restore the index "
                                   "from a known-good copy, or rebuild and replace the index directory");
    Bytes flipped = tombstones;
    // Chunk 0 is live, so a 1 there contradicts its record.
    flipped[0] = 1;
    replace_payload(dir, "tombstones.bin", flipped, false);
    EXPECT_NE(load_error(dir).find("chunk 0 tombstone does not match chunk record"), std::string::npos);
    // One byte short: 11 tombstones for 12 chunks.
    replace_payload(dir, "tombstones.bin", Bytes(tombstones.begin(), tombstones.end() - 1), false);
    EXPECT_EQ(load_error(dir), "invalid index format: tombstone count 11 does not match chunk count 12");
    // Restores the original tombstones before the keyword cases.
    replace_payload(dir, "tombstones.bin", tombstones, false);

    // The keyword file may not name a deleted chunk as active, or chunks that are not stored.
    PersistedBm25Index bm25 = index.retrieval().bm25->to_persisted();
    PersistedBm25Index stale = bm25;
    // Chunk 3 belongs to the deleted doc-1.
    stale.active_chunks.insert(3);
    replace_payload(dir, "bm25.bin", stale.to_payload_bytes().value(), true);
    EXPECT_EQ(load_error(dir), "invalid index format: bm25 active chunk 3 is tombstoned");
    PersistedBm25Index ghost = bm25;
    // No chunk 40 exists in the corpus.
    ghost.chunk_lengths[40] = 1;
    replace_payload(dir, "bm25.bin", ghost.to_payload_bytes().value(), true);
    EXPECT_EQ(load_error(dir), "invalid index format: bm25 length chunk 40 is missing from chunk records");
    // Nor leave a live chunk out of its active ones: keyword search would never find it.
    const std::string bm25_path = data_file(dir, "bm25.bin").string();
    // The error names the lowest live id left out: 0 when all nine live chunks are, 7 out of {7,
    // 9}, and 8 alone.
    for (const auto& [left_out, named] : {std::pair{std::set<std::uint64_t>{0, 1, 2, 6, 7, 8, 9, 10, 11}, "0"},
                                          std::pair{std::set<std::uint64_t>{9, 7}, "7"},
                                          std::pair{std::set<std::uint64_t>{8}, "8"}}) {
        PersistedBm25Index partial = bm25;
        for (std::uint64_t id : left_out) partial.active_chunks.erase(id);
        replace_payload(dir, "bm25.bin", partial.to_payload_bytes().value(), true);
        EXPECT_EQ(load_error(dir), "corrupt index file '" + bm25_path + "': live chunk " + named +
                                       " is missing from bm25 active chunks. Restore the index from a known-good "
                                       "copy, or rebuild and replace the index directory");
    }
    replace_payload(dir, "bm25.bin", bm25.to_payload_bytes().value(), true);

    // Records: a repeated identity, a foreign corpus, undecodable JSON.
    const Bytes records = unzstd(read_bytes(data_file(dir, "records.bin")));
    std::string json(records.begin(), records.end());
    // The first chunk identity entry as a save writes it: the identity, then internal chunk id 0.
    const std::string first = "[{\"record_id\":\"doc-0\",\"chunk_key\":\"ordinal-0\"},0]";
    ASSERT_NE(json.find(first), std::string::npos) << json;
    std::string repeated = json;
    // A second copy right after the first repeats that identity.
    repeated.insert(repeated.find(first) + first.size(), "," + first);
    replace_payload(dir, "records.bin", bytes_of(repeated), true);
    EXPECT_EQ(load_error(dir), "invalid index format: canonical record payload repeats chunk identity doc-0/ordinal-0");
    std::string shared_chunk = json;
    // A new identity, ordinal-00, that also maps to chunk 0.
    shared_chunk.insert(shared_chunk.find(first) + first.size(),
                        ",[{\"record_id\":\"doc-0\",\"chunk_key\":\"ordinal-00\"},0]");
    replace_payload(dir, "records.bin", bytes_of(shared_chunk), true);
    EXPECT_EQ(load_error(dir), "invalid index format: multiple external chunk identities resolve to internal chunk ID 0");
    std::string foreign = json;
    // "\"default\"" is 9 characters with its quotes; replacing it gives the records a different
    // corpus id.
    foreign.replace(foreign.find("\"default\""), 9, "\"other\"");
    replace_payload(dir, "records.bin", bytes_of(foreign), true);
    EXPECT_EQ(load_error(dir), "invalid index format: canonical record corpus does not match the index corpus");
    PersistedRecordState state = parse_persisted_record_state(json).value();
    // Drops doc-2's record while its chunk identities stay.
    state.record_store.records.erase(RecordId::create("doc-2").value());
    replace_payload(dir, "records.bin", bytes_of(to_json(state).value()), true);
    EXPECT_EQ(load_error(dir),
              "invalid index format: chunk identity doc-2/ordinal-0 references a missing canonical record");
    // Text that is not JSON at all.
    replace_payload(dir, "records.bin", bytes_of("{"), true);
    EXPECT_EQ(load_error(dir).rfind("invalid index format: could not decode canonical records: ", 0), 0u);
    // Restoring the original records lets the load succeed, so the other files were left intact.
    replace_payload(dir, "records.bin", records, true);
    EXPECT_EQ(load_error(dir), "loaded");
}

TEST(Snapshot, FailedSavesAndLocks) {
    TempDir dir;
    const ExactVectorIndex index = sample_index();
    {
        // The comma operator creates the directory first, then passes its path to acquire; the
        // lock is held until the block ends.
        auto lock = SaveLock::acquire((fs::create_directories(dir.path), dir.str()));
        ASSERT_TRUE(lock);
        auto refused = save_to_dir_with_options(index, dir.str(), {});
        ASSERT_FALSE(refused);
        // Only the prefix is pinned; the reason the lock was refused follows it.
        EXPECT_EQ(refused.error().display().rfind("persistence acquire exclusive save lock because another save may "
                                                  "already be running failed for '" +
                                                      (dir.path / ".save.lock").string() + "': ",
                                                  0),
                  0u);
        // The refused save wrote no manifest.
        EXPECT_FALSE(fs::exists(dir.path / "manifest.json"));
    }
    // Once the lock is released at the end of the block, the same save succeeds.
    ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));

    // A directory path under a file cannot be created; the error names the
    // directory asked for, not the file in its way.
    TempDir blocked;
    // A plain file sits where the index directory would go.
    write_bytes(blocked.path, bytes_of("a file"));
    // Paths one and two levels under the file, and the file itself; each must fail with ENOTDIR
    // naming the path asked for.
    for (const fs::path& asked : {blocked.path / "sub", blocked.path / "sub" / "deeper", blocked.path}) {
        auto failed = save_to_dir_with_options(index, asked.string(), {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  TessarinError(errors::Persistence{"create directory", asked.string(), std::strerror(ENOTDIR)})
                      .display());
    }
}

TEST(Snapshot, CompressedPayloadsAreBounded) {
    TempDir dir;
    ASSERT_TRUE(save_to_dir_with_options(sample_index(), dir.str(), {}));
    const std::string path = data_file(dir, "chunks.bin").string();
    // Stores bytes as the chunk file and vouches for them in the manifest with their size and
    // digest, so only decompression or its size check can fail.
    auto store = [&](const Bytes& stored, std::uint64_t uncompressed) {
        PersistedManifest manifest = manifest_of(dir);
        write_bytes(data_file(dir, "chunks.bin"), stored);
        manifest.chunk_bytes = stored.size();
        manifest.chunk_uncompressed_bytes = uncompressed;
        manifest.checksums->chunks = to_string(sha256_bytes(stored));
        write_manifest(dir, manifest);
    };
    const Bytes compressed = read_bytes(data_file(dir, "chunks.bin"));
    // Half of a valid frame, with no uncompressed size recorded.
    store(Bytes(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2)), 0);
    EXPECT_EQ(load_error(dir), "invalid index format: could not zstd-decompress '" + path +
                                   "': the input ends inside a frame");
    // Bytes that are no zstd frame; the decoder's own message is not pinned.
    store(bytes_of("not a frame"), 0);
    EXPECT_EQ(load_error(dir).rfind("invalid index format: could not zstd-decompress '" + path + "': ", 0), 0u);
    // 64 MiB from a few KiB: beyond the recorded size it is counted, not kept.
    store(zstd(Bytes(std::size_t{64} << 20, 0)), 1000);
    // The error reports the full 64 MiB, so decompression went on counting past the 1000 bytes
    // recorded.
    EXPECT_EQ(load_error(dir), "invalid index format: manifest uncompressed file size 1000 does not match '" + path +
                                   "' size " + std::to_string(std::size_t{64} << 20));
}

TEST(Snapshot, AnInconsistentIndexWritesNothing) {
    TempDir dir;
    ExactVectorIndex index = sample_index();
    // Chunk 0 keeps its identity although its flag now says deleted.
    ExactVectorIndexTestAccess::mark_deleted_only_in_corpus(index, 0);
    // The target lies two levels below a directory that does not exist yet.
    auto refused = save_to_dir_with_options(index, (dir.path / "new" / "index").string(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid index format: chunk identity doc-0/ordinal-0 does not resolve to its active canonical record");
    // The save was refused before any directory was made: even the TempDir path, removed by its
    // constructor, is still absent.
    EXPECT_FALSE(fs::exists(dir.path));
}

TEST(Snapshot, FileSizeReportsAndUnsafeSnapshotIds) {
    TempDir dir;
    // With this option the report gives 0 bytes for the keyword file, while the records file is
    // still written.
    ASSERT_TRUE(save_to_dir_with_options(sample_index(), dir.str(), SaveOptions{false}));
    const IndexFileSizeReport report = persisted_file_sizes(dir.str()).value();
    EXPECT_EQ(report.bm25_bytes, 0u);
    EXPECT_GT(report.records_bytes, 0u);
    PersistedManifest unsafe = manifest_of(dir);
    // An id that climbs out of .snapshots.
    unsafe.snapshot_id = "../x";
    write_manifest(dir, unsafe);
    EXPECT_EQ(load_error(dir), "invalid index format: format version 4 requires a safe snapshot_id");
    // A manifest cut off inside its object.
    write_bytes(dir.path / "manifest.json", bytes_of("{\"format_version\": 4"));
    EXPECT_EQ(load_error(dir).rfind("invalid index format: could not parse '" + (dir.path / "manifest.json").string() +
                                        "': ",
                                    0),
              0u);
}

// ------------------------------------------------------- records as a save writes them

/// Documents whose ids, contents and field values take every kind and the
/// escapes and non-ASCII text a save writes.
ExactVectorIndex varied_records_index() {
    ExactVectorIndex index =
        ExactVectorIndex::try_with_config({3, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized}).value();
    struct Case {
        std::string id;
        std::string content;
        MetadataMap metadata;
    };
    // The i64 minimum is written as -9223372036854775807 - 1 because 9223372036854775808 is not an
    // i64 literal; with the maximum, negative zero, the smallest subnormal, 0.1 and 1e300, these
    // test exact number text, while ids and content carry quotes, backslashes, control bytes, DEL
    // and multi-byte UTF-8.
    const std::vector<Case> cases = {
        {"plain", "", {}},
        {"kinds", "text",
         {{"b", MetadataValue::boolean(true)},
          {"f", MetadataValue::boolean(false)},
          {"i", MetadataValue::integer(-9223372036854775807 - 1)},
          {"j", MetadataValue::integer(9223372036854775807)},
          {"r", MetadataValue::floating(0.1)},
          {"s", MetadataValue::string("")},
          {"t", MetadataValue::timestamp_millis(1700000000000)},
          {"x", MetadataValue::floating(1e300)},
          {"y", MetadataValue::floating(-0.0)},
          {"z", MetadataValue::floating(4.9e-324)}}},
        {"quote\"back\\slash\n\t\x01\x1f", "line\nbreak \"quoted\" \\ \b\f\r\x7f",
         {{"note", MetadataValue::string("value\\\x02")}}},
        {"Gr\xc3\xb6\xc3\x9f" "e-\xe6\x96\x87\xe6\x9b\xb8-\xf0\x9f\x98\x80", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         {{"note", MetadataValue::string("\xf0\x9f\x8c\x8d")}}},
    };
    // Each document's vectors start from a different seed, and k separates its two chunks.
    float seed = 1.0f;
    for (const Case& c : cases) {
        Document document{c.id, c.content, c.metadata};
        std::vector<ChunkInput> chunks;
        for (int k = 0; k < 2; ++k) chunks.push_back(ChunkInput{"chunk " + c.id, {seed, 1.0f, float(k)}, {}});
        seed += 1.0f;
        auto upserted = index.upsert_document(document, chunks);
        EXPECT_TRUE(upserted) << upserted.error().display();
    }
    return index;
}

// The records JSON exactly as a save of this index would write it.
std::string records_text(const ExactVectorIndex& index) { return records_file_json(index.corpus()).value(); }

TEST(SavedRecords, TheFastReaderGivesWhatTheParserGives) {
    const ExactVectorIndex empty =
        ExactVectorIndex::try_with_config({3, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized}).value();
    // The varied index and an empty one, which has no documents and no identities.
    for (const std::string& text : {records_text(varied_records_index()), records_text(empty)}) {
        SCOPED_TRACE(text);
        const auto saved = read_saved_record_state(text);
        ASSERT_TRUE(saved);
        const PersistedRecordState parsed = parse_persisted_record_state(text).value();
        EXPECT_EQ(saved->corpus_id, parsed.record_store.corpus_id.str());
        ASSERT_EQ(saved->documents.size(), parsed.record_store.records.size());
        // Documents are compared in the parsed map's iteration order, so the fast reader must list
        // them in that order.
        auto record = parsed.record_store.records.begin();
        for (const SavedRecordState::Document& document : saved->documents) {
            const Record& expected = (record++)->second;
            EXPECT_EQ(document.id, expected.id.str());
            EXPECT_EQ(expected.record_type.str(), "Document");
            EXPECT_EQ(document.content, expected.content.value());
            // Each document's fields are the range [fields_begin, fields_end) of one shared fields
            // vector.
            ASSERT_EQ(document.fields_end - document.fields_begin, expected.fields.size());
            auto field = expected.fields.begin();
            for (std::size_t f = document.fields_begin; f < document.fields_end; ++f, ++field) {
                const SavedRecordState::Field& got = saved->fields[f];
                EXPECT_EQ(got.name, field->first.str());
                const RecordValue& want = field->second;
                switch (want.kind()) {
                    case RecordValueKind::String: EXPECT_EQ(got.value, MetadataValue::string(want.as_string())); break;
                    case RecordValueKind::I64: EXPECT_EQ(got.value, MetadataValue::integer(want.as_i64())); break;
                    case RecordValueKind::Bool: EXPECT_EQ(got.value, MetadataValue::boolean(want.as_bool())); break;
                    case RecordValueKind::F64:
                        ASSERT_EQ(got.value.kind(), MetadataKind::Float);
                        // Comparing bits means negative zero and the subnormal must come back
                        // exactly, not merely compare equal.
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value.as_float()),
                                  std::bit_cast<std::uint64_t>(want.as_f64()));
                        break;
                    // Any other value kind in a saved document is a failure.
                    default: ADD_FAILURE() << "unexpected kind in a saved document";
                }
            }
        }
        // Identities are compared position by position with the parsed list.
        ASSERT_EQ(saved->identities.size(), parsed.chunk_identities.size());
        for (std::size_t i = 0; i < saved->identities.size(); ++i) {
            EXPECT_EQ(saved->identities[i].record_id, parsed.chunk_identities[i].first.record_id.str());
            EXPECT_EQ(saved->identities[i].chunk_key, parsed.chunk_identities[i].first.chunk_key.str());
            EXPECT_EQ(saved->identities[i].chunk_id, parsed.chunk_identities[i].second);
        }
    }
}

TEST(SavedRecords, LoadsTheSameStateThroughEitherReader) {
    // A trailing newline is valid JSON a save never writes: the load takes the parser.
    TempDir dir;
    const ExactVectorIndex index = varied_records_index();
    ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));
    const std::string text = records_text(index);
    // The fast reader declines the newline, so that text can load only through the parser.
    ASSERT_FALSE(read_saved_record_state(text + "\n"));

    auto fast = load_index(dir.str());
    ASSERT_TRUE(fast) << fast.error().display();
    // Storing the newline variant forces the load through the parser.
    replace_payload(dir, "records.bin", bytes_of(text + "\n"), true);
    auto parsed = load_index(dir.str());
    ASSERT_TRUE(parsed) << parsed.error().display();
    // Both loads give back the saved text exactly, and the same answers as the index saved.
    EXPECT_EQ(records_text(fast.value()), text);
    EXPECT_EQ(records_text(parsed.value()), text);
    EXPECT_EQ(testing::answers(fast.value()), testing::answers(parsed.value()));
    EXPECT_EQ(testing::answers(fast.value()), testing::answers(index));
}

TEST(SavedRecords, AnythingElseIsLeftToTheParser) {
    TempDir dir;
    const ExactVectorIndex index = sample_index();
    ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));
    const std::string text = records_text(index);
    ASSERT_TRUE(read_saved_record_state(text));
    // load_outcome begins with "loaded " on success; the full text is kept for the cases that must
    // load unchanged.
    const std::string loaded = testing::load_outcome(dir.path);
    ASSERT_EQ(loaded.rfind("loaded ", 0), 0u) << loaded;
    // Replaces the first occurrence of from with to; a missing from is reported and the text
    // returned unchanged.
    auto edited = [&](std::string_view from, std::string_view to) {
        std::string out = text;
        const std::size_t at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    };
    // The start of doc-0's entry: its map key, then its embedded id.
    const std::string doc0 = "\"doc-0\":{\"id\":\"doc-0\"";
    // Text the parser refuses fails with the parser's own error; the rest loads as
    // the parser reads it: the outcome starts with the third column.
    const std::string key_error =
        TessarinError(errors::InvalidRecordValue{"doc-0", "record map key does not match the embedded RecordId"})
            .display();
    struct Case {
        std::string name;
        std::string text;
        std::string outcome = "loaded ";
    };
    // Only whitespace and an unknown member must load exactly as the original does, and key unlike
    // id must give key_error in full; other cases the parser accepts need only start with "loaded
    // ".
    const std::vector<Case> cases = {
        {"whitespace", " " + text, loaded},
        {"unknown member", edited("\"record_type\":", "\"extra\":1,\"record_type\":"), loaded},
        {"repeated member", edited("\"record_type\":", "\"id\":\"doc-0\",\"record_type\":")},
        {"null content", edited("\"content\":\"body\"", "\"content\":null")},
        {"general type", edited("\"record_type\":\"Document\"", "\"record_type\":\"Note\"")},
        {"list field", edited("{\"String\":\"en\"}", "{\"List\":[]}")},
        {"null field", edited("{\"String\":\"en\"}", "\"Null\"")},
        {"key unlike id", edited(doc0, "\"doc-0\":{\"id\":\"doc-9\""), key_error},
        {"records out of order", edited("\"records\":{", "\"records\":{\"zz\":{\"id\":\"zz\",\"record_type\":"
                                                       "\"Document\",\"fields\":{},\"content\":\"\"},")},
        {"repeated record", edited("\"records\":{", "\"records\":{" + doc0 + ",\"record_type\":\"Document\","
                                                     "\"fields\":{},\"content\":\"\"},")},
        {"surrogate pair", edited("\"content\":\"body\"", "\"content\":\"\\ud83d\\ude00\"")},
        {"lone surrogate", edited("\"content\":\"body\"", "\"content\":\"\\ud800\"")},
        {"integer as float", edited("{\"String\":\"en\"}", "{\"I64\":1.0}")},
        {"negative zero integer", edited("{\"String\":\"en\"}", "{\"I64\":-0}")},
        {"integer overflow", edited("{\"String\":\"en\"}", "{\"I64\":9223372036854775808}")},
        {"float overflow", edited("{\"String\":\"en\"}", "{\"F64\":1e400}")},
        {"float underflow", edited("{\"String\":\"en\"}", "{\"F64\":1e-400}")},
        {"float without digits", edited("{\"String\":\"en\"}", "{\"F64\":1.}")},
        {"leading zero", edited("{\"String\":\"en\"}", "{\"F64\":01}")},
        {"negative chunk id", edited("\"ordinal-0\"},0]", "\"ordinal-0\"},-0]")},
        {"chunk id too large", edited("\"ordinal-0\"},0]", "\"ordinal-0\"},18446744073709551616]")},
        {"raw control byte", edited("\"content\":\"body\"", "\"content\":\"bo\x01y\"")},
        {"invalid UTF-8", edited("\"content\":\"body\"", "\"content\":\"bo\xc3(y\"")},
        {"unknown escape", edited("\"content\":\"body\"", "\"content\":\"bo\\qy\"")},
        {"trailing bytes", text + "x"},
        {"cut short", text.substr(0, text.size() / 2)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fast reader must decline every case.
        EXPECT_FALSE(read_saved_record_state(c.text));
        replace_payload(dir, "records.bin", bytes_of(c.text), true);
        const std::string outcome = testing::load_outcome(dir.path);
        auto parsed = parse_persisted_record_state(c.text);
        // When the parser refuses, the load error is the parser's own description under the
        // canonical-records prefix.
        if (!parsed) {
            EXPECT_EQ(outcome, "invalid index format: could not decode canonical records: " + parsed.error().describe());
        } else {
            EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
        }
    }
    // Restoring the saved text brings back the original outcome.
    replace_payload(dir, "records.bin", bytes_of(text), true);
    EXPECT_EQ(testing::load_outcome(dir.path), loaded);
}

}  // namespace
}  // namespace tessarin
