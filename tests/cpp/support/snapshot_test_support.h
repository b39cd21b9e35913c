// What the tests of saved directories share: a temporary directory, a small index
// with deletions, file helpers, and a fingerprint of everything searches answer,
// so "loads with identical results" is one comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstring>     // std::memcpy
#include <filesystem>  // std::filesystem
#include <fstream>     // std::ifstream, std::ofstream
#include <string>      // std::string
#include <vector>      // std::vector

#include <unistd.h>  // getpid, access

#include "core/index/exact_index.h"
#include "core/format/manifest.h"
#include "core/snapshot/load.h"

namespace tessarin::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

/// A fresh directory path under the system's temporary directory, removed with
/// everything in it at the end (links are removed, not followed).
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag = "dir", const fs::path& base = fs::temp_directory_path()) {
        static int counter = 0;
        path = base /
               ("tessarin-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string str() const { return path.string(); }
};

/// A memory file system when there is one: for tests that save hundreds of
/// times, where syncs to a disk would cost seconds and prove nothing more.
inline fs::path memory_temp_base() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

/// Twelve chunks in four documents, one document deleted; `seed` changes the texts
/// and vectors so two seeds give two distinguishable indexes.
inline ExactVectorIndex sample_index(int seed = 0, std::size_t documents = 4) {
    ExactVectorIndex index =
        ExactVectorIndex::try_with_config({3, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized}).value();
    for (std::size_t d = 0; d < documents; ++d) {
        Document document{"doc-" + std::to_string(d), d == 2 ? "body" : "",
                          {{"lang", MetadataValue::string(d % 2 ? "de" : "en")}}};
        std::vector<ChunkInput> chunks;
        for (int c = 0; c < 3; ++c) {
            chunks.push_back(ChunkInput{"word" + std::to_string(c + seed) + " common text " + std::to_string(d),
                                        {1.0f + static_cast<float>(d), static_cast<float>(c + seed), 0.5f},
                                        {}});
        }
        EXPECT_TRUE(index.upsert_document(document, chunks));
    }
    index.delete_document("doc-1");
    return index;
}

/// Counts, vector and keyword rankings (with exact score bits) and every chunk's text.
inline std::string answers(const ExactVectorIndex& index) {
    std::string seen = std::to_string(index.total_chunk_count()) + "/" + std::to_string(index.active_chunk_count()) +
                       "/" + std::to_string(index.generation()) + ";";
    auto bits = [](float score) {
        std::uint32_t b;
        std::memcpy(&b, &score, 4);
        return std::to_string(b);
    };
    for (const std::vector<float>& query : {std::vector<float>{1, 0, 0}, {0.2f, 1, 0.5f}, {-1, 2, 0}}) {
        const auto hits = index.search_vector_candidates(query, 20, std::nullopt);
        for (const SearchHit& hit : hits.value()) {
            seen += hit.document_id + ":" + std::to_string(hit.chunk_id) + ":" + bits(hit.score) + ",";
        }
        seen += ";";
    }
    for (const char* text : {"common", "word1 text", "word2"}) {
        const auto hits = index.keyword_search_candidates(text, 20, std::nullopt);
        for (const KeywordHit& hit : hits.value()) {
            seen += hit.document_id + ":" + std::to_string(hit.chunk_id) + ":" + bits(hit.score) + ",";
        }
        seen += ";";
    }
    for (std::uint64_t id = 0; id < index.total_chunk_count() + 4; ++id) {
        if (auto chunk = index.chunk(id)) seen += std::string(chunk->text) + (chunk->deleted ? "-" : "+");
    }
    return seen;
}

inline Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline PersistedManifest manifest_of(const fs::path& directory) {
    const Bytes text = read_bytes(directory / "manifest.json");
    return parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())).value();
}

inline void write_manifest(const fs::path& directory, const PersistedManifest& manifest) {
    const std::string text = manifest_json(manifest);
    write_bytes(directory / "manifest.json", Bytes(text.begin(), text.end()));
}

inline fs::path snapshot_of(const fs::path& directory) {
    return directory / ".snapshots" / *manifest_of(directory).snapshot_id;
}

/// "loaded" and the answers, or the error's display text.
inline std::string load_outcome(const fs::path& directory) {
    auto loaded = load_index(directory.string());
    return loaded ? "loaded " + answers(loaded.value()) : loaded.error().display();
}

}  // namespace tessarin::testing
