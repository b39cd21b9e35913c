/*
 * POSIX file helpers behind snapshot saves and loads: whole-file writes that fsync before closing,
 * directory syncs, reads that either grow their own buffer or fill caller spans while hashing with
 * OpenSSL SHA-256, stat-based size and existence checks, an flock-based save lock, snapshot ids,
 * directory creation and quiet recursive removal. Every descriptor is held by Fd, so early error
 * returns still close it, and open, read, write, fsync and flock are retried on EINTR. The quiet
 * helpers never report failure: a missing or unreadable path just yields nothing.
 */
#include "core/snapshot_files.h"

#include <algorithm>  // std::min, std::reverse
#include <atomic>   // std::atomic
#include <cerrno>   // errno, EINTR, EEXIST, ENOENT
#include <cstring>  // std::strerror
#include <ctime>    // clock_gettime
#include <memory>   // std::unique_ptr

#include <dirent.h>     // opendir, readdir, closedir
#include <fcntl.h>      // open, O_*
#include <openssl/evp.h>  // EVP_Digest, EVP_MD_CTX
#include <sys/file.h>   // flock
#include <sys/stat.h>   // stat, mkdir
#include <unistd.h>     // write, read, fsync, close, getpid, unlink, rmdir

namespace tessarin {
namespace {

// The errno value is passed in by the caller, so it is read right after the failing call, before
// anything else can overwrite it.
TessarinError os_error(std::string_view operation, const std::string& path, int error) {
    return errors::Persistence{std::string(operation), path, std::strerror(error)};
}

// Closes on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) noexcept : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // A negative fd owns nothing, so the destructor skips it.
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    /// Closes now, reporting the result (a deferred write error can surface here).
    int close_now() noexcept {
        const int result = ::close(fd);
        // Reset even when close fails, so the destructor never closes the same number twice.
        fd = -1;
        return result;
    }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
    int fd;
    do {
        // O_CLOEXEC is added to every open so child processes never inherit these descriptors;
        // mode only matters together with O_CREAT.
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int fsync_retrying(int fd) noexcept {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

constexpr char hex_digits[] = "0123456789abcdef";

// Reads exactly 32 bytes (the SHA-256 length) and writes two lowercase hex characters per byte,
// high nibble first: byte 0xA7 becomes "a7", giving 64 characters in all.
Sha256Hex to_hex(const unsigned char* digest) noexcept {
    Sha256Hex hex{};
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = hex_digits[digest[i] >> 4];
        hex[2 * i + 1] = hex_digits[digest[i] & 0x0F];
    }
    return hex;
}

void remove_tree(const std::string& path) noexcept {
    struct stat status {};
    // lstat does not follow links, so a link to a directory is unlinked as a link and its target
    // stays; a path that is already gone is skipped.
    if (::lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        // Children go depth first so rmdir finds the directory empty; each failure is ignored.
        for (const std::string& name : list_directory_quietly(path)) remove_tree(join_path(path, name));
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
    std::string path(directory);
    // A slash is added only between a non-empty directory and the name: "a"+"b" and "a/"+"b" both
    // give "a/b", while ""+"b" gives "b".
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

Status write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> pieces[] = {bytes};
    return write_file(path, pieces);
}

Status write_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces) {
    // O_TRUNC rewrites an existing file from the start; 0666 is still narrowed by the umask.
    Fd file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (file.fd < 0) return os_error("open for writing", path, errno);
    for (std::span<const std::uint8_t> bytes : pieces) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            // Linux writes at most about 2 GiB per call.
            const std::size_t piece = std::min<std::size_t>(bytes.size() - written, std::size_t{1} << 30);
            const ssize_t n = ::write(file.fd, bytes.data() + written, piece);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error("write", path, errno);
            }
            // A short write only advances the offset, and the loop writes the rest.
            written += static_cast<std::size_t>(n);
        }
    }
    // Success means the bytes reached stable storage: the fsync comes first, then close is checked
    // for a deferred error, with EINTR from close taken as success.
    if (fsync_retrying(file.fd) != 0) return os_error("sync", path, errno);
    if (file.close_now() != 0 && errno != EINTR) return os_error("sync", path, errno);
    return {};
}

Status sync_directory(const std::string& path) {
    // O_DIRECTORY makes the open fail on anything but a directory; syncing it makes the entries
    // created or renamed in it durable.
    Fd directory(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (directory.fd < 0) return os_error("sync directory", path, errno);
    if (fsync_retrying(directory.fd) != 0) return os_error("sync directory", path, errno);
    return {};
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path, std::string_view operation) {
    Fd file(open_retrying(path.c_str(), O_RDONLY));
    if (file.fd < 0) return os_error(operation, path, errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return os_error(operation, path, errno);
    std::vector<std::uint8_t> bytes;
    // The size is only a hint: the file may change while it is read, and what is
    // read is what counts.
    std::size_t capacity = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 4096;
    bytes.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(file.fd, bytes.data() + used, std::min<std::size_t>(bytes.size() - used, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(operation, path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

// Fills the caller's pieces in order and hashes every byte read. Bytes past the last piece go to a
// scratch buffer that is reused each time, and they are still hashed and counted, so a length
// above the pieces' total shows a longer file, while a shorter file leaves the tail of the pieces
// untouched.
Result<ReadInto> read_file_into(const std::string& path, std::span<const std::span<std::uint8_t>> pieces,
                                std::string_view read_operation) {
    Fd file(open_retrying(path.c_str(), O_RDONLY));
    if (file.fd < 0) return os_error(read_operation, path, errno);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Failure to create or initialise the digest context is reported as running out of memory.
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
        const ssize_t n = ::read(file.fd, target, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(read_operation, path, errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), target, static_cast<std::size_t>(n));
        result.length += static_cast<std::uint64_t>(n);
        // Only reads into a piece advance its offset.
        if (piece < pieces.size()) at += static_cast<std::size_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    result.digest = to_hex(digest);
    return result;
}

// stat follows links, so this is the size of the link's target.
Result<std::uint64_t> file_size(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return os_error("stat", path, errno);
    return static_cast<std::uint64_t>(status.st_size);
}

// Only ENOENT counts as absent, so a dangling link reads as missing; any other failure, such as a
// denied permission, is returned as an error.
Result<bool> file_exists(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return true;
    if (errno == ENOENT) return false;
    return os_error("stat", path, errno);
}

std::string to_string(const Sha256Hex& digest) { return std::string(digest.data(), digest.size()); }

Sha256Hex sha256_bytes(std::span<const std::uint8_t> bytes) noexcept {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return to_hex(digest);
}

Sha256Hex sha256_bytes(std::span<const std::span<const std::uint8_t>> pieces) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    for (std::span<const std::uint8_t> piece : pieces) EVP_DigestUpdate(context.get(), piece.data(), piece.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return to_hex(digest);
}

Result<Sha256Hex> sha256_file(const std::string& path) {
    Fd file(open_retrying(path.c_str(), O_RDONLY));
    if (file.fd < 0) return os_error("open for checksum", path, errno);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    std::vector<std::uint8_t> piece(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(file.fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("read for checksum", path, errno);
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
    const std::string path = join_path(directory, ".save.lock");
    // The lock file is created on first use and never removed; only the flock on it matters.
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return os_error("open save lock", path, errno);
    // The lock object owns the descriptor before flock runs, so a failed flock still closes it.
    SaveLock lock(fd);
    int result;
    do {
        // LOCK_NB makes a second saver fail at once instead of waiting for the holder.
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

Result<std::string> next_snapshot_id() {
    // The counter is shared by the whole process and atomic, so two ids taken in the same
    // nanosecond still differ; relaxed order suffices because only uniqueness is needed.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
        return errors::Persistence{"create snapshot identifier because the system clock is before Unix epoch",
                                   ".snapshots", "system clock is earlier than 1970-01-01"};
    }
    // Seconds times 10^9 plus the nanoseconds, in decimal, without any integer
    // that could overflow: the seconds' digits followed by nine digits of nanoseconds.
    std::string id;
    if (now.tv_sec == 0) {
        id = std::to_string(now.tv_nsec);
    } else {
        const std::string nanos = std::to_string(now.tv_nsec);
        // tv_nsec is below 10^9, so the padding is 0 to 8 zeros: 1 s and 5 ns give "1" +
        // "00000000" + "5" = "1000000005", and the pid and sequence follow, as in
        // "1000000005-42-0".
        id = std::to_string(now.tv_sec) + std::string(9 - nanos.size(), '0') + nanos;
    }
    id += '-';
    id += std::to_string(static_cast<long long>(::getpid()));
    id += '-';
    id += std::to_string(sequence);
    return id;
}

Status create_directories(const std::string& path, std::string_view operation) {
    if (path.empty()) return errors::Persistence{std::string(operation), path, std::strerror(ENOENT)};
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return {};
        return os_error(operation, path, ENOTDIR);
    }
    // The search starts before the last character, so a trailing slash is ignored: "a/b/" finds
    // the slash at 1 and the parent is "a". A slash at 0 would name the root, which is not
    // created.
    const std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        if (Status parent = create_directories(path.substr(0, slash), operation); !parent) return parent;
    }
    // EEXIST is tolerated in case another process creates the directory first; the second stat
    // confirms it really is a directory.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return os_error(operation, path, errno);
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return os_error(operation, path, ENOTDIR);
    return {};
}

Status create_directory(const std::string& path, std::string_view operation) {
    // Unlike create_directories, an existing path fails here, so the caller knows the directory is
    // newly made.
    if (::mkdir(path.c_str(), 0777) != 0) return os_error(operation, path, errno);
    return {};
}

void remove_all_quietly(const std::string& path) noexcept {
    try {
        remove_tree(path);
    } catch (...) {
        // Cleanup ignores every failure, memory included.
    }
}

std::vector<std::string> list_directory_quietly(const std::string& path) {
    std::vector<std::string> names;
    // A missing or unreadable directory gives an empty list; names come back in readdir order,
    // unsorted.
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        // The self and parent entries are skipped, so recursive removal never climbs back out of
        // the tree.
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

}  // namespace tessarin
