// The data files of a snapshot as a load meets them: which files the manifest
// names and in what order they are checked, their sizes and digests against the
// manifest, each file read once with its digest checked on the very bytes that
// are then decoded, and the payload inside a stored file (decompressed when the
// manifest says so, its size checked when it is recorded). Internal to
// core/snapshot/: the load decodes through it, and the public checks of
// core/snapshot/load.h (which the save also runs on what it wrote) are built on it
// in data_files.cpp.
#pragma once

#include <cstdint>      // std::uint8_t, std::uint64_t
#include <memory>       // std::allocator
#include <new>          // placement new
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::forward
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/format/manifest.h"
#include "core/snapshot/files.h"

namespace tessarin {

/// One data file of a snapshot, as the manifest describes it.
struct DataFile {
    std::string_view name;
    std::string path;
    std::uint64_t expected_bytes;
    const std::string* digest;  // null when the manifest records none
};

/// The data files in the order digests are checked: vectors, chunks, records, tombstones, bm25.
std::vector<DataFile> data_files(const PersistedManifest& manifest, const std::string& data_directory);

/// `CorruptIndex` naming the file and both digests.
TessarinError digest_mismatch(const std::string& path, const std::string& expected, const Sha256Hex& actual);

/// One data file read once: the read or digest failure (reported in the file
/// order of the digest check), else what decoding it gave.
struct FileOutcome {
    std::optional<TessarinError> read_failure;  // reading, or its digest
    std::optional<TessarinError> decode_failure;
};

/// The steps a read of the file names: the digest check's when there is a digest
/// to check (the file is read once, for both).
inline ReadSteps read_steps(const DataFile& file) noexcept {
    return file.digest != nullptr ? checksum_read : plain_read;
}

/// Reads a data file whole and checks its digest when the manifest has one.
std::optional<std::vector<std::uint8_t>> read_checked(const DataFile& file, FileOutcome& outcome);

/// Leaves new elements uninitialised: a payload is written whole right after it is
/// sized, so zero-filling hundreds of megabytes first would only cost time.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT: rebinding
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

/// A decompressed payload. Plain pages, not the rows' huge ones: on these machines
/// a huge page costs more to fault in than it saves a buffer read once.
using Payload = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

/// `read_payload_file` on bytes already read: decompression when the manifest
/// says so, then the uncompressed size when it is recorded.
Result<Payload> payload_of(const std::string& path, std::vector<std::uint8_t> stored,
                           FileCompression compression, std::uint64_t expected);

}  // namespace tessarin
