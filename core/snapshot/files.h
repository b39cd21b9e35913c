// The file system work of saving and loading snapshots: durable writes, directory
// syncs, whole-file reads, sizes, SHA-256 digests, the advisory save lock and
// snapshot ids. Every failure is a `Persistence` error naming the operation, the
// path and the operating system's text; nothing here throws except on memory
// exhaustion. POSIX only.
//
// Hostile directories: data and manifest reads accept regular files only (a FIFO
// or a device in place of a file is an error, not a hang or an endless read),
// writes never follow a link at the final name, and removal never follows a link,
// so cleanup stays inside the directory it is given.
#pragma once

#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint64_t
#include <functional>   // std::function
#include <limits>       // std::numeric_limits
#include <memory>       // std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/base/worker_pool.h"
#include "core/format/layout.h"

namespace tessarin {

/// Creates, or truncates, the file (mode 0666 before the umask), writes all bytes,
/// flushes data and metadata to stable storage and closes it.
Status write_file(const std::string& path, std::span<const std::uint8_t> bytes);
/// The same for a file written from several pieces, in order.
Status write_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces);
/// @brief A file written durably in pieces: created or truncated like `write_file`
/// (never through a link at its name), appended to, and made durable by `finish`,
/// which flushes data and metadata to stable storage and closes it; errors are
/// those of `write_file`. Writeback of what was appended is started as it goes
/// (on Linux), so the disk works while the caller computes the next piece and
/// `finish` waits for little. Dropped unfinished, the file is closed as it is.
class DurableWriter {
public:
    static Result<DurableWriter> create(const std::string& path);
    DurableWriter(DurableWriter&& other) noexcept;
    DurableWriter& operator=(DurableWriter&&) = delete;
    DurableWriter(const DurableWriter&) = delete;
    ~DurableWriter();

    Status append(std::span<const std::uint8_t> bytes);
    Status finish();
    const std::string& path() const noexcept { return path_; }

private:
    DurableWriter(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t writeback_started_ = 0;  // bytes whose writeback was asked for
};

/// @brief A file appended to in place and kept open: a live directory's change
/// log. Writes go to its end; `sync_data` makes them durable with one flush of the
/// data (and of the length, which the data needs), not of the other metadata.
/// Errors name the operation ("open for appending", "write", "sync", "truncate")
/// and the path.
class AppendFile {
public:
    /// Opens the file (creating it when missing, never through a link at its name)
    /// with its end at `length`: anything past it, a torn append, is cut off.
    static Result<AppendFile> open(const std::string& path, std::uint64_t length);
    AppendFile(AppendFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), length_(other.length_) {
        other.fd_ = -1;
    }
    AppendFile& operator=(AppendFile&&) = delete;
    AppendFile(const AppendFile&) = delete;
    ~AppendFile();

    /// Writes all bytes at the end. On failure the end goes back to where it was,
    /// as far as the file system lets it, so a later append follows whole records.
    Status append(std::span<const std::uint8_t> bytes);
    Status sync_data();
    std::uint64_t length() const noexcept { return length_; }
    const std::string& path() const noexcept { return path_; }

private:
    AppendFile(std::string path, int fd, std::uint64_t length) noexcept
        : path_(std::move(path)), fd_(fd), length_(length) {}
    std::string path_;
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

/// Opens the directory read-only and flushes it to stable storage: makes renames
/// and new entries in it durable.
Status sync_directory(const std::string& path);
/// What a failed read of a whole file names: the step that opens it (and makes
/// sure it is a regular file), and the step that reads it.
struct ReadSteps {
    std::string_view open;
    std::string_view read;
};
inline constexpr ReadSteps plain_read{"read", "read"};
/// A read whose bytes a digest check takes.
inline constexpr ReadSteps checksum_read{"open for checksum", "read for checksum"};

/// The whole file; failures are named by `steps`. A file longer than `max_bytes`
/// is not read past that: it fails with the system's text for EFBIG, so a file
/// swapped for a huge one cannot exhaust memory.
Result<std::vector<std::uint8_t>> read_file(const std::string& path, ReadSteps steps = plain_read,
                                            std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
/// @brief A whole file mapped read-only: its bytes without a copy into fresh
/// memory. The view holds while the object lives; nothing may shorten the file
/// meanwhile.
class MappedFile {
public:
    /// The file's bytes ("read"); an empty file maps to an empty view.
    static Result<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();
    std::span<const std::uint8_t> bytes() const noexcept { return {static_cast<const std::uint8_t*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

/// The first bytes of a file and its whole size.
struct FileHead {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
};
/// At most `max_bytes` from the start of the file ("read"), and its size.
Result<FileHead> read_file_head(const std::string& path, std::size_t max_bytes);
/// The file's size according to the file system ("stat").
Result<std::uint64_t> file_size(const std::string& path);
/// True when the path names an existing entry; false when it does not; an error
/// for any other failure to ask.
Result<bool> file_exists(const std::string& path);

/// 64 lowercase hexadecimal characters.
using Sha256Hex = std::array<char, 64>;
std::string to_string(const Sha256Hex& digest);
/// The digest of bytes already in memory.
Sha256Hex sha256_bytes(std::span<const std::uint8_t> bytes) noexcept;
/// The digest of pieces taken in order as one text.
Sha256Hex sha256_bytes(std::span<const std::span<const std::uint8_t>> pieces);

/// @brief A SHA-256 digest taken over bytes given piece by piece.
class Sha256Stream {
public:
    Sha256Stream();  // throws only on memory exhaustion
    void update(std::span<const std::uint8_t> bytes) noexcept;
    /// The digest of everything given; the stream is spent.
    Sha256Hex finish() noexcept;

private:
    std::unique_ptr<void, void (*)(void*)> context_;
};

/// What `read_file_into` found: the file's whole length and the digest of all of it.
struct ReadInto {
    std::uint64_t length = 0;
    Sha256Hex digest{};
};
/// Reads the file into the pieces, in order, hashing as it goes: one read of the
/// bytes into their final place. A longer file is read to its end (the excess is
/// hashed and counted, not kept); a shorter one leaves the rest of the pieces as
/// they were. Failures are named by `steps`.
Result<ReadInto> read_file_into(const std::string& path, std::span<const std::span<std::uint8_t>> pieces,
                                ReadSteps steps);
/// The digest of the file as stored, read in pieces of up to 64 KiB ("open for
/// checksum", "read for checksum").
Result<Sha256Hex> sha256_file(const std::string& path);

/// @brief The exclusive advisory lock on `{dir}/.save.lock`, held for one save.
/// The file is created empty when missing and never truncated or removed.
class SaveLock {
public:
    /// Opens (creating) the lock file and takes the lock without waiting.
    static Result<SaveLock> acquire(const std::string& directory);
    SaveLock(SaveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SaveLock& operator=(SaveLock&&) = delete;
    SaveLock(const SaveLock&) = delete;
    ~SaveLock();

private:
    explicit SaveLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

/// "{nanos}-{pid}-{counter}": wall-clock nanoseconds since the Unix epoch, the
/// process id and a process-wide counter, so ids from one process never repeat.
Result<std::string> next_snapshot_id();

/// Creates the directory and its missing parents (0777 before the umask); an
/// existing directory is fine. The error is `operation` naming `path` itself,
/// whichever component failed: the caller asked for that directory.
Status create_directories(const std::string& path, std::string_view operation);
/// Creates the directory when it is missing (its parent must exist); an existing
/// directory is fine, but a symbolic link or anything else in its place fails.
Status create_directory_in_place(const std::string& path, std::string_view operation);
/// Creates exactly this directory; fails when it exists.
Status create_directory(const std::string& path, std::string_view operation);

/// Runs `first` and `second` side by side on the process's worker pool (one after
/// the other when it is set to one thread), and returns when both are done: the
/// two cores share a save's or a load's independent files. An exception from
/// either is rethrown.
template <typename First, typename Second>
void run_in_parallel(First&& first, Second&& second) {
    run_tasks(2, [&](std::size_t task) {
        if (task == 0) {
            first();
        } else {
            second();
        }
    });
}

/// Renames `from` to `to`, atomically replacing `to`; a failure is `operation`
/// naming `to`.
Status rename_file(const std::string& from, const std::string& to, std::string_view operation);

/// What `remove_entries_quietly` takes of a selected entry.
enum class Removal : std::uint8_t {
    FilesOnly,  ///< anything but a directory; a directory is left as it is
    Trees,      ///< a directory too, with all it holds
};

/// Removes every entry of `directory` whose name `selected` accepts, ignoring
/// every error. Nothing is followed through a symbolic link: a link is removed as
/// a link, and directories are entered through descriptors opened without
/// following links, so entries swapped for links meanwhile cannot lead outside.
/// `directory` itself is entered through a link only when `follow_directory_link`
/// is true; otherwise a link there removes nothing.
void remove_entries_quietly(const std::string& directory, bool follow_directory_link, Removal removal,
                            const std::function<bool(std::string_view)>& selected) noexcept;

/// Test hook: fails one system call of this unit, so tests can show that each
/// failure of a save or a load is reported and leaves the published snapshot
/// alone. Inert (one relaxed atomic load per call) until a test arms it; the
/// library never does.
namespace fault_injection {
enum class Call : std::uint8_t {
    Open,
    Read,
    Write,
    SyncFile,
    SyncDirectory,
    Close,
    Stat,
    MakeDirectory,
    Rename,
    Truncate,
};
inline constexpr std::size_t call_kinds = 10;
/// Counts the calls of every kind from now on; the `nth` call of `call` (1 is the
/// next one) fails with `error` instead of running. `nth` 0 only counts.
void arm(Call call, std::uint64_t nth, int error) noexcept;
/// Counts the calls of every kind from now on and runs `before_each` before
/// each of them, failing none: a test can copy a directory as a process killed
/// at that moment would leave it.
void observe(std::function<void(Call)> before_each) noexcept;
/// Stops counting, failing and observing.
void disarm() noexcept;
/// Calls of this kind since `arm`.
std::uint64_t calls(Call call) noexcept;
/// Whether the armed failure has happened.
bool fired() noexcept;
}  // namespace fault_injection

}  // namespace tessarin
