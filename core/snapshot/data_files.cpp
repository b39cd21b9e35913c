#include "core/snapshot/data_files.h"

#include <algorithm>  // std::min, std::max
#include <memory>     // std::unique_ptr
#include <new>        // std::bad_alloc
#include <span>       // std::span

#include <zstd.h>  // ZSTD_decompressStream

#include "core/snapshot/files.h"
#include "core/snapshot/load.h"

namespace tessarin {
namespace {

TessarinError format_error(std::string message) { return errors::InvalidFormat{std::move(message)}; }

std::string size_mismatch(std::uint64_t expected, const std::string& path, std::uint64_t actual) {
    return "manifest file size " + std::to_string(expected) + " does not match '" + path + "' size " +
           std::to_string(actual);
}

/// Decompresses one zstd payload (frames back to back are joined). With an
/// expected size, output beyond it is counted but not kept, so a hostile frame
/// cannot exhaust memory; the caller's size check then reports it.
Result<Payload> zstd_decompress(const std::string& path, std::span<const std::uint8_t> input,
                                std::uint64_t expected, std::uint64_t& produced) {
    auto failure = [&](std::string reason) -> TessarinError {
        return format_error("could not zstd-decompress '" + path + "': " + reason);
    };
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) throw std::bad_alloc();
    Payload out;
    const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
    // A save writes one frame that declares the size the manifest records: then it
    // is decompressed in one call into a buffer of exactly that size.
    // (Not for a size beyond what the input could back: a hostile frame header
    // would make that an allocation of any size.)
    if (expected != 0 && declared == expected && expected <= static_cast<std::uint64_t>(input.size()) * 64 + 4096 &&
        ZSTD_findFrameCompressedSize(input.data(), input.size()) == input.size()) {
        out.resize(static_cast<std::size_t>(expected));
        const std::size_t size = ZSTD_decompressDCtx(context.get(), out.data(), out.size(), input.data(), input.size());
        if (ZSTD_isError(size)) return failure(ZSTD_getErrorName(size));
        produced = size;
        out.resize(size);
        return out;
    }
    // Trust the recorded size, or else the frame's own, only as far as the input
    // could back it: more is reached by growing as the output really comes.
    std::uint64_t hint = expected != 0 ? expected : input.size() * 4 + 4096;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && expected == 0) hint = declared;
    hint = std::min<std::uint64_t>(hint, static_cast<std::uint64_t>(input.size()) * 64 + 4096);
    const std::uint64_t keep_limit = expected != 0 ? expected : static_cast<std::uint64_t>(-1);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, keep_limit)));
    std::vector<std::uint8_t> scratch;
    produced = 0;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    // What the last call that made progress said is left of its frame: 0 at a
    // frame's end. A call past that end announces the next frame, which is not there.
    std::size_t left_in_frame = 1;
    for (;;) {
        const std::size_t consumed = in.pos;
        const bool keeping = produced < keep_limit;
        const std::size_t before = out.size();
        std::uint8_t* target;
        std::size_t room;
        if (keeping) {
            if (before == out.capacity()) out.reserve(std::max<std::size_t>(out.capacity() * 2, 1 << 16));
            room = static_cast<std::size_t>(std::min<std::uint64_t>(out.capacity() - before, keep_limit - produced));
            out.resize(before + room);
            target = out.data() + before;
        } else {
            scratch.resize(1 << 17);
            target = scratch.data();
            room = scratch.size();
        }
        ZSTD_outBuffer buffer{target, room, 0};
        const std::size_t remaining = ZSTD_decompressStream(context.get(), &buffer, &in);
        if (keeping) out.resize(before + buffer.pos);
        produced += buffer.pos;
        if (ZSTD_isError(remaining)) return failure(ZSTD_getErrorName(remaining));
        if (buffer.pos > 0 || in.pos > consumed) left_in_frame = remaining;
        // With room to spare and no input left the decoder is either done (at the
        // end of a frame) or starved inside one.
        if (in.pos == in.size && buffer.pos < room) {
            if (left_in_frame != 0) return failure("the input ends inside a frame");
            break;
        }
    }
    return out;
}

}  // namespace

/// The data files in the order digests are checked: vectors, chunks, records, tombstones, bm25.
std::vector<DataFile> data_files(const PersistedManifest& manifest, const std::string& data_directory) {
    const PersistedChecksums* sums = manifest.checksums ? &*manifest.checksums : nullptr;
    std::vector<DataFile> files;
    files.push_back({layout::vectors_file, join_path(data_directory, layout::vectors_file), manifest.vector_bytes,
                     sums ? &sums->vectors : nullptr});
    files.push_back({layout::chunks_file, join_path(data_directory, layout::chunks_file), manifest.chunk_bytes,
                     sums ? &sums->chunks : nullptr});
    if (manifest.has_records) {
        files.push_back({layout::records_file, join_path(data_directory, layout::records_file), manifest.records_bytes,
                         sums && sums->records ? &*sums->records : nullptr});
    }
    files.push_back({layout::tombstones_file, join_path(data_directory, layout::tombstones_file), manifest.tombstone_bytes,
                     sums ? &sums->tombstones : nullptr});
    if (manifest.has_bm25) {
        files.push_back({layout::bm25_file, join_path(data_directory, layout::bm25_file), manifest.bm25_bytes,
                         sums && sums->bm25 ? &*sums->bm25 : nullptr});
    }
    return files;
}

TessarinError digest_mismatch(const std::string& path, const std::string& expected, const Sha256Hex& actual) {
    return errors::CorruptIndex{path,
                                "SHA-256 checksum mismatch: expected " + expected + ", found " + to_string(actual)};
}

/// `read_payload_file` on bytes already read: decompression when the manifest
/// says so, then the uncompressed size when it is recorded.
Result<Payload> payload_of(const std::string& path, std::vector<std::uint8_t> stored,
                           FileCompression compression, std::uint64_t expected) {
    Payload payload;
    std::uint64_t actual = stored.size();
    if (compression == FileCompression::Zstd) {
        auto decompressed = zstd_decompress(path, stored, expected, actual);
        if (!decompressed) return std::move(decompressed).error();
        std::vector<std::uint8_t>().swap(stored);
        payload = std::move(decompressed).value();
    } else {
        payload.assign(stored.begin(), stored.end());  // only hand-made files store payloads plainly
    }
    if (expected != 0 && actual != expected) {
        return format_error("manifest uncompressed file size " + std::to_string(expected) + " does not match '" +
                            path + "' size " + std::to_string(actual));
    }
    return payload;
}

Result<PersistedManifest> read_json_file(const std::string& path) {
    auto bytes = read_file(path, plain_read, max_manifest_bytes);
    if (!bytes) return std::move(bytes).error();
    const std::vector<std::uint8_t>& text = bytes.value();
    return parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), path);
}

Status validate_snapshot_file_sizes(const PersistedManifest& manifest, const std::string& data_directory) {
    std::vector<DataFile> files = data_files(manifest, data_directory);
    // Sizes are checked in the order vectors, chunks, records, tombstones, bm25.
    for (const DataFile& file : files) {
        auto size = file_size(file.path);
        if (!size) return std::move(size).error();
        if (size.value() == file.expected_bytes) continue;
        if (file.name == layout::vectors_file) {
            return format_error("manifest vector bytes " + std::to_string(file.expected_bytes) + " do not match '" +
                                file.path + "' size " + std::to_string(size.value()));
        }
        return format_error(size_mismatch(file.expected_bytes, file.path, size.value()));
    }
    return {};
}

Status validate_snapshot_checksums(const PersistedManifest& manifest, const std::string& data_directory) {
    if (!manifest.checksums) return {};
    const std::vector<DataFile> files = data_files(manifest, data_directory);
    // The vectors file is about as large as the others together: two cores hash
    // them side by side, and the first failure in file order is reported.
    std::vector<std::optional<TessarinError>> failures(files.size());
    auto check = [&](std::size_t i) {
        if (files[i].digest == nullptr) return;
        auto digest = sha256_file(files[i].path);
        if (!digest) {
            failures[i] = std::move(digest).error();
        } else if (to_string(digest.value()) != *files[i].digest) {
            failures[i] = digest_mismatch(files[i].path, *files[i].digest, digest.value());
        }
    };
    run_in_parallel([&] { check(0); },
                    [&] {
                        for (std::size_t i = 1; i < files.size(); ++i) check(i);
                    });
    for (auto& failure : failures) {
        if (failure) return std::move(*failure);
    }
    return {};
}

Result<IndexFileSizeReport> persisted_file_sizes(const std::string& directory) {
    const std::string manifest_path = layout::manifest_path(directory);
    auto manifest = read_json_file(manifest_path);
    if (!manifest) return std::move(manifest).error();
    if (Status valid = manifest.value().validate(); !valid) return std::move(valid).error();
    auto data_directory = manifest.value().data_directory(directory);
    if (!data_directory) return std::move(data_directory).error();
    const std::string data = data_directory.value().string();

    IndexFileSizeReport report;
    auto required = [&](const std::string& path, std::uint64_t& out) -> Status {
        auto size = file_size(path);
        if (!size) return std::move(size).error();
        out = size.value();
        return {};
    };
    auto optional = [&](const std::string& path, std::uint64_t& out) -> Status {
        auto exists = file_exists(path);
        if (!exists) return std::move(exists).error();
        if (!exists.value()) return {};
        return required(path, out);
    };
    if (Status s = required(manifest_path, report.manifest_bytes); !s) return std::move(s).error();
    if (Status s = required(join_path(data, layout::vectors_file), report.vectors_bytes); !s) return std::move(s).error();
    if (Status s = required(join_path(data, layout::chunks_file), report.chunks_bytes); !s) return std::move(s).error();
    if (Status s = optional(join_path(data, layout::records_file), report.records_bytes); !s) return std::move(s).error();
    if (Status s = optional(join_path(data, layout::bm25_file), report.bm25_bytes); !s) return std::move(s).error();
    if (Status s = required(join_path(data, layout::tombstones_file), report.tombstones_bytes); !s) return std::move(s).error();
    return report;
}

std::optional<std::vector<std::uint8_t>> read_checked(const DataFile& file, FileOutcome& outcome) {
    // Its size was checked already: a file longer now was swapped meanwhile, and is
    // not read past what the manifest promised.
    auto bytes = read_file(file.path, read_steps(file), file.expected_bytes);
    if (!bytes) {
        outcome.read_failure = std::move(bytes).error();
        return std::nullopt;
    }
    if (file.digest != nullptr) {
        const Sha256Hex digest = sha256_bytes(bytes.value());
        if (to_string(digest) != *file.digest) {
            outcome.read_failure = digest_mismatch(file.path, *file.digest, digest);
            return std::nullopt;
        }
    }
    return std::move(bytes).value();
}

}  // namespace tessarin
