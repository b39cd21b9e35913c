// Index directories that someone else has tampered with: links where snapshots or
// files should be, things that are not files, a manifest naming another place,
// files swapped while a load reads them. Cleanup must never reach outside the
// index directory, and a load must end with the index or an error.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "core/snapshot/files.h"
#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "tests/cpp/support/snapshot_test_support.h"

namespace tessarin {
namespace {

using namespace testing;

/// Every path under `root` (links not followed) with its kind and content, to show
/// that nothing there changed.
std::map<std::string, std::string> inventory(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(root);
        if (it->is_symlink()) {
            seen[relative] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            seen[relative] = "dir";
        } else {
            const Bytes bytes = read_bytes(it->path());
            seen[relative] = "file " + std::string(bytes.begin(), bytes.end());
        }
    }
    return seen;
}

/// A directory outside the index with files, a subdirectory and something that
/// looks like a snapshot.
void fill_outside(const fs::path& outside) {
    fs::create_directories(outside / "sub");
    fs::create_directories(outside / "1-2-3");
    write_bytes(outside / "keep.txt", {'k', 'e', 'e', 'p'});
    write_bytes(outside / "sub" / "inner.txt", {'i', 'n'});
    write_bytes(outside / "1-2-3" / "vectors.vec", {1, 2, 3});
}

bool entry_exists(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

TEST(HostileDirectories, CleanupRemovesLinksAndNeverWhatTheyPointAt) {
    TempDir index("hostile"), outside("outside");
    fill_outside(outside.path);
    const auto before = inventory(outside.path);
    ASSERT_TRUE(save_to_dir_with_options(sample_index(0), index.str(), {}));

    // Links of every kind where cleanup looks: in `.snapshots`, inside a stale
    // snapshot, and in place of legacy files and temporary manifests.
    const fs::path snapshots = index.path / ".snapshots";
    fs::create_directory_symlink(outside.path, snapshots / "link-to-dir");
    fs::create_symlink(outside.path / "keep.txt", snapshots / "link-to-file");
    fs::create_symlink(outside.path / "missing", snapshots / "dangling");
    fs::create_directories(snapshots / "stale" / "deeper");
    fs::create_directory_symlink(outside.path, snapshots / "stale" / "escape");
    fs::create_symlink(outside.path / "keep.txt", snapshots / "stale" / "vectors.vec");
    fs::create_directory_symlink(outside.path / "sub", snapshots / "stale" / "deeper" / "also");
    fs::create_directory_symlink(outside.path, index.path / "manifest.x.tmp");
    fs::create_symlink(outside.path / "keep.txt", index.path / "manifest.y.tmp");
    fs::create_directory_symlink(outside.path, index.path / "vectors.vec");
    fs::create_symlink(outside.path / "keep.txt", index.path / "chunks.bin");
    fs::create_directories(index.path / "records.bin");
    fs::create_directory_symlink(outside.path, index.path / "records.bin" / "inside");

    const ExactVectorIndex replacement = sample_index(1);
    ASSERT_TRUE(save_to_dir_with_options(replacement, index.str(), {}));
    EXPECT_EQ(inventory(outside.path), before);
    for (const char* name : {"manifest.x.tmp", "manifest.y.tmp", "vectors.vec", "chunks.bin"}) {
        EXPECT_FALSE(entry_exists(index.path / name)) << name;
    }
    // A directory under a legacy file's name is not a legacy file.
    EXPECT_TRUE(fs::is_symlink(index.path / "records.bin" / "inside"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(snapshots)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{*manifest_of(index.path).snapshot_id});
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(replacement));
}

TEST(HostileDirectories, CleanupTakesOnlyFilesByTheirNames) {
    TempDir index("hostile");
    ASSERT_TRUE(save_to_dir_with_options(sample_index(0), index.str(), {}));
    // Files a save takes for temporary manifests or legacy data files, and
    // entries it must leave: other names, and directories under those names
    // (someone's, with what they hold).
    const std::vector<std::string> taken = {"manifest.tmp", "manifest.x.tmp", "manifest..tmp", "manifest.json.tmp",
                                            "bm25.bin", "tombstones.bin"};
    const std::vector<std::string> files_left = {"manifest.tmpx", "xmanifest.a.tmp", "manifest.tm", ".tmp",
                                                 "manifest", "Vectors.vec", "bm25.bin.old"};
    for (const std::string& name : taken) write_bytes(index.path / name, {'x'});
    for (const std::string& name : files_left) write_bytes(index.path / name, {'y'});
    for (const char* name : {"manifest.backup.tmp", "manifest.tmp.d.tmp", "vectors.vec", "chunks.bin"}) {
        fs::create_directories(index.path / name / "inner");
        write_bytes(index.path / name / "inner" / "kept.txt", {'k'});
    }
    const ExactVectorIndex replacement = sample_index(1);
    ASSERT_TRUE(save_to_dir_with_options(replacement, index.str(), {}));
    for (const std::string& name : taken) EXPECT_FALSE(entry_exists(index.path / name)) << name;
    for (const std::string& name : files_left) EXPECT_EQ(read_bytes(index.path / name), Bytes{'y'}) << name;
    for (const char* name : {"manifest.backup.tmp", "manifest.tmp.d.tmp", "vectors.vec", "chunks.bin"}) {
        EXPECT_EQ(read_bytes(index.path / name / "inner" / "kept.txt"), Bytes{'k'}) << name;
    }
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(replacement));
}

TEST(HostileDirectories, ASnapshotReachedThroughALinkLoadsAndOnlyTheLinkIsCleanedUp) {
    TempDir index("hostile"), outside("outside");
    const ExactVectorIndex first = sample_index(0);
    ASSERT_TRUE(save_to_dir_with_options(first, index.str(), {}));
    // The user moved the published snapshot elsewhere and left a link to it.
    const fs::path snapshot = snapshot_of(index.path);
    fs::create_directories(outside.path);
    fs::rename(snapshot, outside.path / snapshot.filename());
    fs::create_directory_symlink(outside.path / snapshot.filename(), snapshot);
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(first));
    const auto before = inventory(outside.path);
    ASSERT_EQ(before.size(), 6u);  // the snapshot and its five files

    ASSERT_TRUE(save_to_dir_with_options(sample_index(1), index.str(), {}));
    EXPECT_FALSE(entry_exists(snapshot));
    EXPECT_EQ(inventory(outside.path), before);
}

TEST(HostileDirectories, ALinkedSnapshotsDirectoryIsRefused) {
    TempDir index("hostile"), outside("outside");
    fill_outside(outside.path);
    const auto before = inventory(outside.path);
    const ExactVectorIndex published = sample_index(0);

    // Fresh: nothing is written through the link, nothing behind it removed.
    fs::create_directories(index.path);
    fs::create_directory_symlink(outside.path, index.path / ".snapshots");
    auto refused = save_to_dir_with_options(published, index.str(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().rfind("persistence create snapshots directory failed for '" +
                                                  (index.path / ".snapshots").string() +
                                                  "': a symbolic link, which saves do not follow",
                                              0),
              0u)
        << refused.error().display();
    EXPECT_EQ(inventory(outside.path), before);
    EXPECT_FALSE(entry_exists(index.path / "manifest.json"));

    // Published, then linked: the load follows the user's link, the next save
    // refuses and leaves the published snapshot as it was. A dangling link too.
    fs::remove(index.path / ".snapshots");
    ASSERT_TRUE(save_to_dir_with_options(published, index.str(), {}));
    const std::string id = *manifest_of(index.path).snapshot_id;
    fs::rename(index.path / ".snapshots" / id, outside.path / id);
    fs::remove(index.path / ".snapshots");
    fs::create_directory_symlink(outside.path, index.path / ".snapshots");
    const auto with_snapshot = inventory(outside.path);
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(published));
    EXPECT_FALSE(save_to_dir_with_options(sample_index(1), index.str(), {}));
    EXPECT_EQ(inventory(outside.path), with_snapshot);
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(published));
    fs::remove(index.path / ".snapshots");
    fs::create_directory_symlink(outside.path / "missing", index.path / ".snapshots");
    EXPECT_FALSE(save_to_dir_with_options(sample_index(1), index.str(), {}));
    EXPECT_FALSE(entry_exists(outside.path / "missing"));
}

TEST(HostileDirectories, ALinkedLockFileIsNotFollowed) {
    TempDir index("hostile"), outside("outside");
    fs::create_directories(index.path);
    fs::create_directories(outside.path);
    fs::create_symlink(outside.path / "created-by-the-save", index.path / ".save.lock");
    auto refused = save_to_dir_with_options(sample_index(0), index.str(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get_if<errors::Persistence>()->operation, "open save lock");
    EXPECT_TRUE(fs::is_empty(outside.path));
}

/// What stands in for a file: a FIFO (an open would wait for a writer), an endless
/// device, a directory, a link to nothing.
enum class Impostor { Fifo, EndlessDevice, Directory, Dangling };

void put_impostor(const fs::path& path, Impostor kind) {
    fs::remove(path);
    switch (kind) {
        case Impostor::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Impostor::EndlessDevice:
            fs::create_symlink("/dev/zero", path);
            break;
        case Impostor::Directory:
            fs::create_directory(path);
            break;
        case Impostor::Dangling:
            fs::create_symlink(path.string() + ".missing", path);
            break;
    }
}

TEST(HostileDirectories, WhatIsNotARegularFileFailsAtOnce) {
    // An empty index: its vectors and tombstones files are empty, so an impostor
    // (whose size reads as 0) passes the size check and reaches the read.
    const ExactVectorIndex empty =
        ExactVectorIndex::try_with_config({3, VectorMetric::Cosine, VectorEncoding::F32}).value();
    for (Impostor kind : {Impostor::Fifo, Impostor::EndlessDevice, Impostor::Directory, Impostor::Dangling}) {
        for (const char* name : {"manifest.json", "vectors.vec", "tombstones.bin", "chunks.bin", "bm25.bin"}) {
            SCOPED_TRACE(std::string(name) + " impostor " + std::to_string(static_cast<int>(kind)));
            TempDir index("hostile");
            ASSERT_TRUE(save_to_dir_with_options(empty, index.str(), {}));
            const fs::path path =
                std::string_view(name) == "manifest.json" ? index.path / name : snapshot_of(index.path) / name;
            put_impostor(path, kind);
            auto loaded = load_index(index.str());
            ASSERT_FALSE(loaded);
            const TessarinError& error = loaded.error();
            const bool manifest = std::string_view(name) == "manifest.json";
            const bool empty_file = std::string_view(name) == "vectors.vec" || std::string_view(name) == "tombstones.bin";
            if (kind == Impostor::Dangling) {
                EXPECT_EQ(error.kind(), ErrorKind::Persistence) << error.display();
                EXPECT_NE(error.display().find("No such file or directory"), std::string::npos) << error.display();
            } else if (manifest || (empty_file && kind != Impostor::Directory)) {
                EXPECT_EQ(error.kind(), ErrorKind::Persistence) << error.display();
                EXPECT_NE(error.display().find("': not a regular file"), std::string::npos) << error.display();
            } else {
                // A directory has a size, and compressed files are never empty:
                // the size check stops these first.
                EXPECT_EQ(error.kind(), ErrorKind::InvalidFormat) << error.display();
            }
            if (std::string_view(name) == "manifest.json") {
                EXPECT_FALSE(persisted_file_sizes(index.str()));
                // A save replaces whatever stands at the manifest's name, but a directory.
                auto saved = save_to_dir_with_options(empty, index.str(), {});
                if (kind == Impostor::Directory) {
                    ASSERT_FALSE(saved);
                    EXPECT_EQ(saved.error().get_if<errors::Persistence>()->operation, "publish manifest");
                } else {
                    ASSERT_TRUE(saved);
                    EXPECT_TRUE(load_index(index.str()));
                }
            }
        }
    }
}

TEST(HostileDirectories, AManifestCannotNameAnotherDirectory) {
    TempDir index("hostile"), outside("outside");
    fill_outside(outside.path);
    ASSERT_TRUE(save_to_dir_with_options(sample_index(0), index.str(), {}));
    const PersistedManifest saved = manifest_of(index.path);
    const std::string absolute = outside.path.string();
    for (const std::string& id : {std::string(".."), std::string("."), std::string("../x"), absolute,
                                  std::string("a/../b"), std::string("a\\b"), std::string("a b"), std::string(""),
                                  std::string("1-2-3/"), std::string("\xC3\xA9"), std::string("a\0b", 3)}) {
        PersistedManifest hostile = saved;
        hostile.snapshot_id = id;
        write_manifest(index.path, hostile);
        EXPECT_EQ(load_outcome(index.path), "invalid index format: format version 4 requires a safe snapshot_id")
            << id;
        EXPECT_FALSE(persisted_file_sizes(index.str())) << id;
    }
    // A legacy manifest reads the index directory itself, never its snapshots.
    PersistedManifest legacy = saved;
    legacy.format_version = 1;
    legacy.snapshot_id.reset();
    legacy.checksums.reset();
    write_manifest(index.path, legacy);
    EXPECT_EQ(load_outcome(index.path).find("persistence stat failed for '" + (index.path / "vectors.vec").string()),
              0u);
}

/// Counts in a manifest are believed only as far as the files back them: a load
/// never reserves memory for rows or payload bytes that are not there.
TEST(HostileDirectories, ManifestCountsReserveNothingTheFilesCannotBack) {
    TempDir index("hostile");
    ASSERT_TRUE(save_to_dir_with_options(sample_index(0), index.str(), {}));
    const PersistedManifest saved = manifest_of(index.path);

    // 2^44 f32 values (64 TiB) claimed over the real vectors file.
    PersistedManifest rows = saved;
    rows.vector_count = std::uint64_t{1} << 20;
    rows.dimension = std::uint64_t{1} << 24;
    write_manifest(index.path, rows);
    EXPECT_EQ(load_outcome(index.path).rfind("invalid index format: vector payload size mismatch: expected ", 0), 0u)
        << load_outcome(index.path);

    // Uncompressed sizes of 2^50 bytes claimed for each compressed payload.
    for (std::uint64_t PersistedManifest::*field :
         {&PersistedManifest::chunk_uncompressed_bytes, &PersistedManifest::records_uncompressed_bytes,
          &PersistedManifest::bm25_uncompressed_bytes}) {
        PersistedManifest claimed = saved;
        claimed.*field = std::uint64_t{1} << 50;
        write_manifest(index.path, claimed);
        EXPECT_EQ(load_outcome(index.path).rfind("invalid index format: manifest uncompressed file size " +
                                                     std::to_string(std::uint64_t{1} << 50) + " does not match '",
                                                 0),
                  0u)
            << load_outcome(index.path);
    }
    write_manifest(index.path, saved);
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(sample_index(0)));
}

// A manifest is read whole, so it has a bound: one byte past 16 MiB is refused
// before anything is read. Data files are read up to the size the manifest gave
// them: one that grew after its size was checked is not read on without end.
TEST(HostileDirectories, ALongManifestOrAGrowingFileIsNotReadWhole) {
    TempDir index("hostile", memory_temp_base());
    ASSERT_TRUE(save_to_dir_with_options(sample_index(0), index.str(), {}));
    Bytes manifest = read_bytes(index.path / "manifest.json");
    // Trailing spaces: the same manifest, exactly at the bound, still loads.
    manifest.resize(max_manifest_bytes, ' ');
    write_bytes(index.path / "manifest.json", manifest);
    EXPECT_EQ(load_outcome(index.path), "loaded " + answers(sample_index(0)));
    manifest.push_back(' ');
    write_bytes(index.path / "manifest.json", manifest);
    const std::string too_large = TessarinError(errors::Persistence{
        "read", (index.path / "manifest.json").string(), std::strerror(EFBIG)}).display();
    EXPECT_EQ(load_outcome(index.path), too_large);
    EXPECT_EQ(persisted_file_sizes(index.str()).error().display(), too_large);

    const fs::path ten = index.path / "ten";
    write_bytes(ten, Bytes(10, 'x'));
    EXPECT_EQ(read_file(ten.string(), plain_read, 10).value(), Bytes(10, 'x'));
    EXPECT_EQ(read_file(ten.string(), plain_read, 9).error().display(),
              TessarinError(errors::Persistence{"read", ten.string(), std::strerror(EFBIG)}).display());
    // A file the system sizes as empty yet reads on (as one that grows while it is
    // read): refused once the bound is passed.
    auto growing = read_file("/proc/self/maps", checksum_read, 16);
    ASSERT_FALSE(growing);
    EXPECT_EQ(growing.error().display(),
              TessarinError(errors::Persistence{"read for checksum", "/proc/self/maps", std::strerror(EFBIG)}).display());
    EXPECT_GT(read_file("/proc/self/maps").value().size(), 16u);
}

/// Rounds of loads while another thread swaps the files under them by rename:
/// every load gives the saved index exactly or an error, never anything else.
TEST(HostileDirectories, FilesReplacedDuringLoads) {
    TempDir index("hostile");
    const ExactVectorIndex saved = sample_index(0, 12);
    ASSERT_TRUE(save_to_dir_with_options(saved, index.str(), {}));
    const std::string expected = "loaded " + answers(saved);
    const fs::path snapshot = snapshot_of(index.path);

    struct Original {
        fs::path path;
        Bytes bytes;
    };
    std::vector<Original> originals;
    for (const char* name : {"vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"}) {
        originals.push_back({snapshot / name, read_bytes(snapshot / name)});
    }
    originals.push_back({index.path / "manifest.json", read_bytes(index.path / "manifest.json")});

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        std::mt19937 random(17);
        for (std::uint64_t round = 0; !done.load(); ++round) {
            const Original& file = originals[random() % originals.size()];
            const fs::path staged = file.path.string() + ".staged";
            Bytes variant = file.bytes;
            switch (random() % 5) {
                case 0:  // one byte changed, same size
                    if (!variant.empty()) variant[random() % variant.size()] ^= 0x20;
                    break;
                case 1:  // cut short
                    variant.resize(variant.size() / 2);
                    break;
                case 2:  // grown
                    variant.resize(variant.size() + 1 + random() % 64, 0x7F);
                    break;
                case 3:  // a FIFO in its place
                    fs::remove(staged);
                    ::mkfifo(staged.c_str(), 0600);
                    break;
                default:  // the original again
                    break;
            }
            if (fs::symlink_status(staged).type() != fs::file_type::fifo) write_bytes(staged, variant);
            fs::rename(staged, file.path);
            std::this_thread::yield();
            write_bytes(staged, file.bytes);
            fs::rename(staged, file.path);
            // Some loads run undisturbed, most meet a swap at some step.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        }
    });
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 20000 && (round < 150 || outcomes.size() < 2); ++round) {
        auto loaded = load_index(index.str());
        if (loaded) {
            EXPECT_EQ("loaded " + answers(loaded.value()), expected);
            ++outcomes["loaded"];
        } else {
            const ErrorKind kind = loaded.error().kind();
            EXPECT_TRUE(kind == ErrorKind::Persistence || kind == ErrorKind::InvalidFormat ||
                        kind == ErrorKind::CorruptIndex)
                << loaded.error().display();
            ++outcomes[std::to_string(static_cast<int>(kind))];
        }
    }
    done.store(true);
    swapper.join();
    EXPECT_GT(outcomes.size(), 1u);  // the swaps did reach some loads
    EXPECT_EQ(load_outcome(index.path), expected);
}

/// Loads while another thread saves two indexes in turn into the same directory:
/// each load gives one of them exactly, or fails as a load racing a save may.
TEST(HostileDirectories, LoadsDuringSaves) {
    TempDir index("hostile", memory_temp_base());
    const ExactVectorIndex first = sample_index(0, 6), second = sample_index(1, 9);
    ASSERT_TRUE(save_to_dir_with_options(first, index.str(), {}));
    const std::string expected[] = {"loaded " + answers(first), "loaded " + answers(second)};
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::thread saver([&] {
        for (int round = 0; !done.load(); ++round) {
            EXPECT_TRUE(save_to_dir_with_options(round % 2 ? first : second, index.str(), {}));
            saves.fetch_add(1);
        }
    });
    int loaded_count = 0;
    // At least a few saves overlap the loads, however the two threads are scheduled.
    for (int round = 0; round < 100000 && (round < 100 || saves.load() < 4); ++round) {
        auto loaded = load_index(index.str());
        if (loaded) {
            const std::string seen = "loaded " + answers(loaded.value());
            EXPECT_TRUE(seen == expected[0] || seen == expected[1]);
            ++loaded_count;
        } else {
            const ErrorKind kind = loaded.error().kind();
            EXPECT_TRUE(kind == ErrorKind::Persistence || kind == ErrorKind::CorruptIndex) << loaded.error().display();
        }
    }
    done.store(true);
    saver.join();
    EXPECT_GT(loaded_count, 0);
    EXPECT_GE(saves.load(), 4);
}

}  // namespace
}  // namespace tessarin
