/*
 * Wraps the POSIX file calls that snapshots need: whole-file writes made durable, append-only
 * files written at a known length, bounded and mapped reads, SHA-256 digests, a save lock,
 * snapshot identifiers, directory creation and quiet removal. Most system calls go through a sys_
 * wrapper or an injected() check, so the fault_injection state can count each kind of call and
 * make one chosen call fail with a chosen errno. Every read opens through
 * open_regular_for_reading, which refuses anything but a regular file, and descriptors are held by
 * Fd, DirectoryStream or the writer types so they close on every path out. A DurableWriter takes
 * appends and then finish, which fsyncs and closes; an AppendFile cuts its file back to its last
 * whole record when a write fails.
 */
#include "core/snapshot/files.h"

#include <algorithm>  // std::min, std::reverse
#include <atomic>   // std::atomic
#include <cerrno>   // errno, EINTR, EEXIST, ENOENT, EFBIG
#include <cstdio>   // std::rename
#include <cstring>  // std::strerror
#include <ctime>    // clock_gettime
#include <limits>   // std::numeric_limits
#include <memory>   // std::unique_ptr

#include <dirent.h>     // fdopendir, readdir, closedir
#include <fcntl.h>      // open, O_*
#include <openssl/evp.h>  // EVP_Digest, EVP_MD_CTX
#include <sys/file.h>   // flock
#include <sys/mman.h>   // mmap, munmap, madvise
#include <sys/stat.h>   // stat, mkdir
#include <unistd.h>     // write, read, fsync, close, getpid, unlinkat

namespace tessarin {

namespace fault_injection {
namespace {

// When false, injected() returns 0 at once and counts nothing. observe and arm clear it first and
// set it last, around their changes to the other fields.
std::atomic<bool> armed{false};
// The Call, as an int, whose countdown runs; -1, as observe leaves it, matches no call, so only
// counting and the observer take place.
std::atomic<int> target{-1};
std::atomic<std::uint64_t> countdown{0};  // calls of `target` left until the failure
// The errno handed back through injected() to the one call that fails.
std::atomic<int> failure_errno{0};
// Set by the call that fails, cleared by observe and arm, read by fired().
std::atomic<bool> failure_happened{false};
// One counter per Call kind, indexed by the Call's value, reset to 0 by both observe and arm.
std::array<std::atomic<std::uint64_t>, call_kinds> counts{};
std::function<void(Call)> observer;  // set only while no call can run

}  // namespace

// Counts every call and runs before_each ahead of each one, with no failure planned; counts
// restart from 0.
void observe(std::function<void(Call)> before_each) noexcept {
    armed.store(false);
    observer = std::move(before_each);
    for (auto& count : counts) count.store(0);
    target.store(-1);
    failure_happened.store(false);
    armed.store(true);
}

// Makes the nth call of that kind after the arm fail with errno error: arm(Call::Write, 3, ENOSPC)
// lets two writes run, fails the third, and lets the fourth and later ones run again. With nth 0
// nothing fails.
void arm(Call call, std::uint64_t nth, int error) noexcept {
    armed.store(false);
    for (auto& count : counts) count.store(0);
    target.store(static_cast<int>(call));
    countdown.store(nth);
    failure_errno.store(error);
    failure_happened.store(false);
    armed.store(true);
}

// Stops counting and failing and drops the observer; counts and fired() keep their values for
// reading afterwards.
void disarm() noexcept {
    armed.store(false);
    observer = nullptr;
}

std::uint64_t calls(Call call) noexcept { return counts[static_cast<std::size_t>(call)].load(); }

bool fired() noexcept { return failure_happened.load(); }

/// The errno this call must fail with, or 0 to run it.
int injected(Call call) noexcept {
    // While nothing is armed, this one relaxed load is all that stands on the path of every
    // wrapped call.
    if (!armed.load(std::memory_order_relaxed)) return 0;
    counts[static_cast<std::size_t>(call)].fetch_add(1);
    // The observer sees every counted call, the one about to fail included, before the target is
    // checked.
    if (observer) observer(call);
    if (target.load() != static_cast<int>(call)) return 0;
    std::uint64_t left = countdown.load();
    // Takes one off the countdown unless it is already 0; a failed compare-exchange reloads left
    // and tries again, so across threads each step of the count is taken by exactly one call. Only
    // the call that found 1 fails.
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return 0;
    failure_happened.store(true);
    return failure_errno.load();
}

}  // namespace fault_injection

namespace {

using fault_injection::Call;
using fault_injection::injected;

// Turns an errno into a Persistence error carrying the operation, the path and strerror's text for
// it.
TessarinError os_error(std::string_view operation, const std::string& path, int error) {
    return errors::Persistence{std::string(operation), path, std::strerror(error)};
}

TessarinError not_a_file(std::string_view operation, const std::string& path) {
    return errors::Persistence{std::string(operation), path, "not a regular file"};
}

// The system calls of this unit, each open to one injected failure.

int sys_open(const char* path, int flags, mode_t mode) noexcept {
    // The comma expression sets errno before returning -1, so the caller reads an injected failure
    // exactly as it would a real one.
    if (const int error = injected(Call::Open)) return errno = error, -1;
    return ::open(path, flags, mode);
}

ssize_t sys_read(int fd, void* buffer, std::size_t size) noexcept {
    if (const int error = injected(Call::Read)) return errno = error, -1;
    return ::read(fd, buffer, size);
}

ssize_t sys_write(int fd, const void* buffer, std::size_t size) noexcept {
    if (const int error = injected(Call::Write)) return errno = error, -1;
    return ::write(fd, buffer, size);
}

// kind lets one fsync count either as a file sync or as a directory sync.
int sys_fsync(int fd, Call kind) noexcept {
    if (const int error = injected(kind)) return errno = error, -1;
    return ::fsync(fd);
}

// Counts as SyncFile, like a file's fsync, so arming SyncFile reaches both.
int sys_fdatasync(int fd) noexcept {
    if (const int error = injected(Call::SyncFile)) return errno = error, -1;
    return ::fdatasync(fd);
}

int sys_ftruncate(int fd, std::uint64_t length) noexcept {
    if (const int error = injected(Call::Truncate)) return errno = error, -1;
    return ::ftruncate(fd, static_cast<off_t>(length));
}

int sys_stat(const char* path, struct stat* status) noexcept {
    if (const int error = injected(Call::Stat)) return errno = error, -1;
    return ::stat(path, status);
}

// lstat and fstat share Call::Stat with stat, so all three count and fail as one kind.
int sys_lstat(const char* path, struct stat* status) noexcept {
    if (const int error = injected(Call::Stat)) return errno = error, -1;
    return ::lstat(path, status);
}

int sys_fstat(int fd, struct stat* status) noexcept {
    if (const int error = injected(Call::Stat)) return errno = error, -1;
    return ::fstat(fd, status);
}

int sys_mkdir(const char* path) noexcept {
    if (const int error = injected(Call::MakeDirectory)) return errno = error, -1;
    return ::mkdir(path, 0777);
}

// Closes on every path out.
struct Fd {
    // -1 means nothing is owned and the destructor does nothing.
    int fd = -1;
    explicit Fd(int f) noexcept : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    /// Closes now, reporting the result (a deferred write error can surface here).
    int close_now() noexcept {
        // The injected check comes first but ::close still runs, so the descriptor is released
        // either way; fd becomes -1 so the destructor does not close it again.
        const int error = injected(Call::Close);
        const int result = ::close(fd);
        fd = -1;
        if (error != 0) return errno = error, -1;
        return result;
    }
};

// Retries only on EINTR. O_CLOEXEC is added to every open made here, so descriptors are not
// inherited across exec.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
    int fd;
    do {
        fd = sys_open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// Opens a file to read and makes sure it is a regular file: a FIFO would block
/// the open and a device could be read without end. O_NONBLOCK does nothing to
/// regular files; it only keeps the open of a FIFO from waiting for a writer.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;  // when it was opened
};
Result<OpenedFile> open_regular_for_reading(const std::string& path, std::string_view operation) {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return os_error(operation, path, errno);
    struct stat status {};
    // fstat on the open descriptor checks the very file that will be read, even if the path is
    // made to name another one afterwards.
    if (sys_fstat(fd, &status) != 0) {
        // errno is saved first, since close may change it.
        const int error = errno;
        ::close(fd);
        return os_error(operation, path, error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return not_a_file(operation, path);
    }
    // The caller owns fd from here; each caller in this unit wraps it in an Fd at once.
    return OpenedFile{fd, static_cast<std::uint64_t>(status.st_size)};
}

int fsync_retrying(int fd, Call kind) noexcept {
    int result;
    do {
        result = sys_fsync(fd, kind);
    } while (result != 0 && errno == EINTR);
    return result;
}

constexpr char hex_digits[] = "0123456789abcdef";

// Writes each of the 32 digest bytes as two lowercase hex digits, high half first: a byte 0x3c
// becomes "3c", so the result is 64 characters.
Sha256Hex to_hex(const unsigned char* digest) noexcept {
    Sha256Hex hex{};
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = hex_digits[digest[i] >> 4];
        hex[2 * i + 1] = hex_digits[digest[i] & 0x0F];
    }
    return hex;
}

/// An open directory stream; closing it closes its descriptor.
struct DirectoryStream {
    DIR* stream = nullptr;
    // fdopendir takes over the descriptor only when it succeeds, so on failure it is closed here
    // and stream is left null for the caller to check.
    explicit DirectoryStream(int fd) noexcept : stream(::fdopendir(fd)) {
        if (stream == nullptr) ::close(fd);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream() {
        if (stream != nullptr) ::closedir(stream);
    }
    // Reads the whole listing before any entry is removed, so removals never run while the stream
    // is being read; . and .. are left out so they are never handed on for removal.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") found.emplace_back(name);
        }
        return found;
    }
};

/// Removes `name` inside the open directory `parent`, with everything it holds
/// when `removal` takes trees. Anything that is not a directory (a link to one
/// included) goes with one unlink; a directory is only entered through a
/// descriptor opened with O_NOFOLLOW, so an entry swapped for a link after the
/// unlink failed is refused.
void remove_at(int parent, const char* name, Removal removal) {
    // unlinkat without AT_REMOVEDIR refuses a directory with EISDIR on Linux or EPERM elsewhere;
    // success, or any other error such as ENOENT, ends the work here.
    if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    // FilesOnly leaves directories where they are.
    if (removal == Removal::FilesOnly) return;
    // O_NOFOLLOW makes the open fail if the entry is now a link, and O_DIRECTORY if it is no
    // longer a directory; either way the removal stops here.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    {
        // The stream closes at the end of this block, before the emptied directory is removed with
        // AT_REMOVEDIR, whose failure is ignored.
        DirectoryStream directory(fd);
        if (directory.stream == nullptr) return;
        // A tree deeper than the descriptors allow stops here, partly removed.
        for (const std::string& child : directory.names()) {
            // Every child goes with Trees, whatever removal was asked for, and is named relative
            // to this directory's own descriptor.
            remove_at(::dirfd(directory.stream), child.c_str(), Removal::Trees);
        }
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

Status write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // A single span is written as a list of one piece.
    const std::span<const std::uint8_t> pieces[] = {bytes};
    return write_file(path, pieces);
}

// A failed create or append returns before finish, leaving the writer's destructor to close the
// file without syncing; only finish makes the content durable.
Status write_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces) {
    auto file = DurableWriter::create(path);
    if (!file) return std::move(file).error();
    for (std::span<const std::uint8_t> bytes : pieces) {
        if (Status appended = file.value().append(bytes); !appended) return appended;
    }
    return file.value().finish();
}

// O_TRUNC empties an existing file; the 0666 mode is narrowed by the process umask.
Result<DurableWriter> DurableWriter::create(const std::string& path) {
    // Never through a link at the name, and never waiting on a FIFO put there.
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return os_error("open for writing", path, errno);
    return DurableWriter(path, fd);
}

// The moved-from writer gets fd_ -1, so only one of the two ever closes the descriptor.
DurableWriter::DurableWriter(DurableWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      written_(other.written_),
      writeback_started_(other.writeback_started_) {
    other.fd_ = -1;
}

DurableWriter::~DurableWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// write may take less than asked: with a 3 GiB span the first call asks for 1 GiB and, if 600 MiB
// are taken, the next call starts at that offset, until all 3 GiB are in.
Status DurableWriter::append(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Linux writes at most about 2 GiB per call.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - written, std::size_t{1} << 30);
        const ssize_t n = sys_write(fd_, bytes.data() + written, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("write", path_, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // written_ totals every byte this writer has appended; writeback_started_ is where the last
    // writeback request ended.
    written_ += written;
#ifdef __linux__
    // Only a request to start writing: whether it happened is `finish`'s to find
    // out, so its result is not looked at. Asked for in steps of some megabytes,
    // so the request never waits long on a full device queue.
    constexpr std::uint64_t step = std::uint64_t{8} << 20;
    // Example: appends of 3 MiB and then 6 MiB bring written_ to 9 MiB, 9 MiB past
    // writeback_started_ 0, so 9 MiB from offset 0 are asked for and writeback_started_ becomes 9
    // MiB.
    if (written_ - writeback_started_ >= step) {
        (void)::sync_file_range(fd_, static_cast<off_t>(writeback_started_),
                                static_cast<off_t>(written_ - writeback_started_), SYNC_FILE_RANGE_WRITE);
        writeback_started_ = written_;
    }
#endif
    return {};
}

Status DurableWriter::finish() {
    // The descriptor moves into an Fd, so it is closed on every return, and fd_ is cleared so the
    // destructor does not close it a second time.
    Fd file(fd_);
    fd_ = -1;
    if (fsync_retrying(file.fd, Call::SyncFile) != 0) return os_error("sync", path_, errno);
    // A close interrupted by a signal counts as done: on Linux the descriptor is released by then,
    // and the data was already synced.
    if (file.close_now() != 0 && errno != EINTR) return os_error("sync", path_, errno);
    return {};
}

// Without O_TRUNC: the file keeps its content and is then made exactly length bytes long.
Result<AppendFile> AppendFile::open(const std::string& path, std::uint64_t length) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return os_error("open for appending", path, errno);
    // Built before the checks, so every error return below closes the descriptor through the
    // destructor.
    AppendFile file(path, fd, length);
    struct stat status {};
    if (sys_fstat(fd, &status) != 0) return os_error("open for appending", path, errno);
    if (!S_ISREG(status.st_mode)) return not_a_file("open for appending", path);
    // Example: a file of 1000 bytes opened with length 900 loses its last 100 bytes; one of 800
    // bytes grows to 900 with zero bytes. A file already 900 bytes long is neither truncated nor
    // synced.
    if (static_cast<std::uint64_t>(status.st_size) != length) {
        int result;
        do {
            result = sys_ftruncate(fd, length);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return os_error("truncate", path, errno);
        // The cut must be durable before anything lands after it: else a crash
        // could bring back the torn bytes behind new records.
        int synced;
        do {
            synced = sys_fdatasync(fd);
        } while (synced != 0 && errno == EINTR);
        if (synced != 0) return os_error("sync", path, errno);
    }
    return file;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - written, std::size_t{1} << 30);
        // pwrite at length_ + written, so where a record lands depends only on length_, not on the
        // descriptor's offset.
        const auto at = static_cast<off_t>(length_ + written);
        // An injected Write leaves half the piece on disk and then cuts the file back to length_,
        // as the real failure path below does.
        if (const int error = injected(Call::Write)) {
            // Failing part-way, as a full disk does.
            (void)::pwrite(fd_, bytes.data() + written, piece / 2, at);
            (void)::ftruncate(fd_, static_cast<off_t>(length_));
            return os_error("write", path_, error);
        }
        const ssize_t n = ::pwrite(fd_, bytes.data() + written, piece, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first, since ftruncate may change it.
            const int error = errno;
            // What was written of the record is garbage to a reader: cut it off
            // so that the next append starts where this one did.
            (void)::ftruncate(fd_, static_cast<off_t>(length_));
            return os_error("write", path_, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // length_ moves only once the whole span is written, so after a failure the next append writes
    // at the same offset.
    length_ += written;
    return {};
}

// fdatasync flushes the data and the file size without other metadata, retried on EINTR.
Status AppendFile::sync_data() {
    int result;
    do {
        result = sys_fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return os_error("sync", path_, errno);
    return {};
}

Status sync_directory(const std::string& path) {
    // O_DIRECTORY makes the open fail unless path is a directory; fsyncing it makes the entries
    // created or renamed in it durable. Fd closes it on every return.
    Fd directory(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (directory.fd < 0) return os_error("sync directory", path, errno);
    if (fsync_retrying(directory.fd, Call::SyncDirectory) != 0) return os_error("sync directory", path, errno);
    return {};
}

// Example: a 100-byte file with max_bytes 1000 gets a buffer of 101 bytes; the read of 100 leaves
// room, the next read returns 0 and the result is cut to 100. Had the file grown to 150 bytes, the
// filled buffer would double to 202 first.
Result<std::vector<std::uint8_t>> read_file(const std::string& path, ReadSteps steps, std::uint64_t max_bytes) {
    auto opened = open_regular_for_reading(path, steps.open);
    if (!opened) return std::move(opened).error();
    Fd file(opened.value().fd);
    std::vector<std::uint8_t> bytes;
    // The size is only a hint: the file may change while it is read, and what is
    // read is what counts. One byte beyond `max_bytes` is room enough to see that
    // the file is too long.
    const std::uint64_t size = opened.value().size;
    // A file already too long at open is refused before any buffer is sized.
    if (size > max_bytes) return os_error(steps.read, path, EFBIG);
    // room is max_bytes + 1, except at the largest uint64 value, where adding one would wrap to 0.
    const std::uint64_t room = max_bytes < std::numeric_limits<std::uint64_t>::max() ? max_bytes + 1 : max_bytes;
    // A size of 0 starts with 4096 bytes, since reading goes on to end of file whatever the size
    // said.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size > 0 ? size + 1 : 4096, room)));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            // Example: with max_bytes 100, room is 101; a file that grows from 100 to 101 bytes
            // after opening fills the buffer to 101 and is refused here, while one of exactly 100
            // reaches end of file first.
            if (used >= room) return os_error(steps.read, path, EFBIG);
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{bytes.size()} * 2, room)));
        }
        // At most 1 GiB per read call, as on the write side.
        const ssize_t n = sys_read(file.fd, bytes.data() + used, std::min<std::size_t>(bytes.size() - used, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(steps.read, path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    auto opened = open_regular_for_reading(path, plain_read.open);
    if (!opened) return std::move(opened).error();
    Fd file(opened.value().fd);
    const std::uint64_t size = opened.value().size;
    // An empty file gets an empty mapping without calling mmap, which rejects a length of 0.
    if (size == 0) return MappedFile(nullptr, 0);
    // Only possible where size_t is narrower than 64 bits.
    if (size > std::numeric_limits<std::size_t>::max()) return os_error(plain_read.read, path, EFBIG);
    // Mapping counts as a Read call for injected failures.
    if (const int error = injected(Call::Read)) return os_error(plain_read.read, path, error);
    // Read-only and private; the Fd closes the descriptor on return while the mapping stays valid
    // until munmap.
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (data == MAP_FAILED) return os_error(plain_read.read, path, errno);
    // Read front to back once: ask for the pages ahead of the reader.
    (void)::madvise(data, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    return MappedFile(data, static_cast<std::size_t>(size));
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

// Reads at most max_bytes from the start; head.size is the size at open, which may exceed
// bytes.size(), and bytes is shorter still if the file shrank meanwhile.
Result<FileHead> read_file_head(const std::string& path, std::size_t max_bytes) {
    auto opened = open_regular_for_reading(path, plain_read.open);
    if (!opened) return std::move(opened).error();
    Fd file(opened.value().fd);
    FileHead head;
    head.size = opened.value().size;
    head.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(head.size, max_bytes)));
    std::size_t used = 0;
    while (used < head.bytes.size()) {
        const ssize_t n = sys_read(file.fd, head.bytes.data() + used, head.bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(plain_read.read, path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    head.bytes.resize(used);
    return head;
}

// Fills the pieces in order and hashes every byte read, returning the total length and the SHA-256
// of everything read. Bytes past the last piece go into a throwaway buffer, hashed and counted but
// not kept, so a file longer than the pieces shows as a length above their total.
Result<ReadInto> read_file_into(const std::string& path, std::span<const std::span<std::uint8_t>> pieces,
                                ReadSteps steps) {
    auto opened = open_regular_for_reading(path, steps.open);
    if (!opened) return std::move(opened).error();
    Fd file(opened.value().fd);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A digest context that cannot be made or started is treated as out of memory.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    ReadInto result;
    std::vector<std::uint8_t> excess;
    std::size_t piece = 0, at = 0;
    for (;;) {
        while (piece < pieces.size() && at == pieces[piece].size()) ++piece, at = 0;
        std::uint8_t* target;
        std::size_t room;
        if (piece < pieces.size()) {
            // In slices of a few MiB, hashed while they are still in cache.
            target = pieces[piece].data() + at;
            room = std::min<std::size_t>(pieces[piece].size() - at, std::size_t{4} << 20);
        } else {
            excess.resize(64 * 1024);
            target = excess.data();
            room = excess.size();
        }
        const ssize_t n = sys_read(file.fd, target, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(steps.read, path, errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), target, static_cast<std::size_t>(n));
        result.length += static_cast<std::uint64_t>(n);
        // at only moves within a piece; reads past the pieces reuse the same throwaway buffer.
        if (piece < pieces.size()) at += static_cast<std::size_t>(n);
    }
    // Sized for any digest OpenSSL makes; to_hex reads the first 32 bytes, the SHA-256 length.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    result.digest = to_hex(digest);
    return result;
}

// stat follows links, so the size is that of the file a link points to; a missing file is an error
// here.
Result<std::uint64_t> file_size(const std::string& path) {
    struct stat status {};
    if (sys_stat(path.c_str(), &status) != 0) return os_error("stat", path, errno);
    return static_cast<std::uint64_t>(status.st_size);
}

// Only ENOENT means absent; any other stat failure, such as EACCES, comes back as an error rather
// than as false.
Result<bool> file_exists(const std::string& path) {
    struct stat status {};
    if (sys_stat(path.c_str(), &status) == 0) return true;
    if (errno == ENOENT) return false;
    return os_error("stat", path, errno);
}

// The 64 hex characters as a std::string.
std::string to_string(const Sha256Hex& digest) { return std::string(digest.data(), digest.size()); }

// context_ holds the OpenSSL context as void* with a deleter that casts it back; a context that
// cannot be made or started throws std::bad_alloc.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new(), [](void* c) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c)); }) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_.get()), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

// May be called any number of times before finish; the spans hash as one stream.
void Sha256Stream::update(std::span<const std::uint8_t> bytes) noexcept {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size());
}

Sha256Hex Sha256Stream::finish() noexcept {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_.get()), digest, &size);
    return to_hex(digest);
}

Sha256Hex sha256_bytes(std::span<const std::uint8_t> bytes) noexcept {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return to_hex(digest);
}

// The pieces hash as if joined: {"ab", "c"} gives the digest of "abc".
Sha256Hex sha256_bytes(std::span<const std::span<const std::uint8_t>> pieces) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    for (std::span<const std::uint8_t> piece : pieces) EVP_DigestUpdate(context.get(), piece.data(), piece.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return to_hex(digest);
}

// Hashes in 64 KiB reads up to end of file, whatever size the file had at open; errors carry
// checksum_read's operation names.
Result<Sha256Hex> sha256_file(const std::string& path) {
    auto opened = open_regular_for_reading(path, checksum_read.open);
    if (!opened) return std::move(opened).error();
    Fd file(opened.value().fd);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    std::vector<std::uint8_t> piece(64 * 1024);
    for (;;) {
        const ssize_t n = sys_read(file.fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(checksum_read.read, path, errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return to_hex(digest);
}

Result<SaveLock> SaveLock::acquire(const std::string& directory) {
    const std::string path = layout::save_lock_path(directory);
    // Not through a link: a dangling one would create a file wherever it points.
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) return os_error("open save lock", path, errno);
    // Constructed before flock, so the descriptor is closed when locking fails.
    SaveLock lock(fd);
    int result;
    do {
        // LOCK_NB makes flock fail at once, with EWOULDBLOCK, while another open of the file holds
        // the lock, instead of waiting for it.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return os_error("acquire exclusive save lock because another save may already be running", path, errno);
    }
    return lock;
}

SaveLock::~SaveLock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);  // closing releases it as well; a failure changes nothing
    ::close(fd_);
}

// Builds time-pid-sequence, the time being the realtime clock in nanoseconds as decimal: for
// tv_sec 12 and tv_nsec 3400 it is "12" + "00000" + "3400", that is 12000003400. The pid and the
// per-process sequence keep ids made at the same instant apart.
Result<std::string> next_snapshot_id() {
    // Shared by every thread; only distinct values are needed, so relaxed order is enough.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
        return errors::Persistence{"create snapshot identifier because the system clock is before Unix epoch",
                                   std::string(layout::snapshots_directory), "system clock is earlier than 1970-01-01"};
    }
    // Seconds times 10^9 plus the nanoseconds, in decimal, without any integer
    // that could overflow: the seconds' digits followed by nine digits of nanoseconds.
    std::string id;
    // At second 0 there are no seconds' digits to pad after, so the nanoseconds alone are the
    // value.
    if (now.tv_sec == 0) {
        id = std::to_string(now.tv_nsec);
    } else {
        const std::string nanos = std::to_string(now.tv_nsec);
        id = std::to_string(now.tv_sec) + std::string(9 - nanos.size(), '0') + nanos;
    }
    id += '-';
    id += std::to_string(static_cast<long long>(::getpid()));
    id += '-';
    id += std::to_string(sequence);
    return id;
}

namespace {

/// `create_directories` for `path`, a parent of `requested` (or itself); errors name `requested`.
Status create_directories_for(const std::string& path, const std::string& requested, std::string_view operation) {
    // An empty path fails with ENOENT, named after the requested path.
    if (path.empty()) return os_error(operation, requested, ENOENT);
    struct stat status {};
    // An existing directory, or a link to one since stat follows links, ends the recursion;
    // anything else already there fails with ENOTDIR.
    if (sys_stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return {};
        return os_error(operation, requested, ENOTDIR);
    }
    // The search starts one before the end, so a trailing slash is not taken as the split: for
    // "a/b/c/" it finds the slash at 3 and the parent is "a/b". For "/x" the slash is at 0 and no
    // parent is created.
    const std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        if (Status parent = create_directories_for(path.substr(0, slash), requested, operation); !parent) {
            return parent;
        }
    }
    // EEXIST is accepted, since another process may create the directory between the stat and the
    // mkdir; the stat after it confirms a directory is there.
    if (sys_mkdir(path.c_str()) != 0 && errno != EEXIST) return os_error(operation, requested, errno);
    if (sys_stat(path.c_str(), &status) != 0) return os_error(operation, requested, errno);
    if (!S_ISDIR(status.st_mode)) return os_error(operation, requested, ENOTDIR);
    return {};
}

}  // namespace

Status create_directories(const std::string& path, std::string_view operation) {
    return create_directories_for(path, path, operation);
}

// Accepts an existing directory but not a link to one: lstat looks at the entry itself.
Status create_directory_in_place(const std::string& path, std::string_view operation) {
    if (sys_mkdir(path.c_str()) == 0) return {};
    if (errno != EEXIST) return os_error(operation, path, errno);
    struct stat status {};
    if (sys_lstat(path.c_str(), &status) != 0) return os_error(operation, path, errno);
    if (S_ISLNK(status.st_mode)) {
        return errors::Persistence{std::string(operation), path, "a symbolic link, which saves do not follow"};
    }
    if (!S_ISDIR(status.st_mode)) return os_error(operation, path, ENOTDIR);
    return {};
}

// Fails on an existing entry too, with EEXIST.
Status create_directory(const std::string& path, std::string_view operation) {
    if (sys_mkdir(path.c_str()) != 0) return os_error(operation, path, errno);
    return {};
}

// Errors name the destination. std::rename replaces an existing destination in one step on POSIX.
Status rename_file(const std::string& from, const std::string& to, std::string_view operation) {
    if (const int error = injected(Call::Rename)) return os_error(operation, to, error);
    if (std::rename(from.c_str(), to.c_str()) != 0) return os_error(operation, to, errno);
    return {};
}

// Removes the entries of directory that selected accepts, each through remove_at. Any failure ends
// the work silently, thrown exceptions included.
void remove_entries_quietly(const std::string& directory, bool follow_directory_link, Removal removal,
                            const std::function<bool(std::string_view)>& selected) noexcept {
    try {
        // Plain ::open, so injected failures never reach cleanup's open; without
        // follow_directory_link a directory given as a link is not opened.
        const int fd = ::open(directory.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_directory_link ? 0 : O_NOFOLLOW));
        if (fd < 0) return;
        DirectoryStream stream(fd);
        if (stream.stream == nullptr) return;
        // selected is called once per entry, on the listing read before any removal.
        for (const std::string& name : stream.names()) {
            if (selected(name)) remove_at(::dirfd(stream.stream), name.c_str(), removal);
        }
    } catch (...) {
        // Cleanup ignores every failure, memory included.
    }
}

}  // namespace tessarin
