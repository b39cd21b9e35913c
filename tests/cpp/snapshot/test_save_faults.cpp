// Failed system calls during saves and loads, one at a time: every call of every
// kind the operation makes is failed in turn. A save that fails reports a
// `Persistence` error and leaves the published snapshot loading exactly as
// before (or, for a failure after the rename, the new one); a load that fails
// reports it and changes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/snapshot/files.h"
#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "tests/cpp/support/snapshot_test_support.h"

namespace tessarin {
namespace {

using namespace testing;
using fault_injection::Call;

struct Kind {
    Call call;
    const char* name;
    int error;  // what the failed call reports
};

// Opens fail as a lost write permission would, writes as a full disk.
constexpr Kind kinds[] = {
    {Call::Open, "open", EACCES},          {Call::Read, "read", EIO},
    {Call::Write, "write", ENOSPC},        {Call::SyncFile, "fsync", EIO},
    {Call::SyncDirectory, "directory fsync", EIO}, {Call::Close, "close", EIO},
    {Call::Stat, "stat", EIO},             {Call::MakeDirectory, "mkdir", ENOSPC},
    {Call::Rename, "rename", EIO},
};

struct Disarmed {
    ~Disarmed() { fault_injection::disarm(); }
};

/// How many calls of each kind `run` makes.
template <typename Run>
std::map<Call, std::uint64_t> count_calls(Run run) {
    Disarmed disarm;
    fault_injection::arm(Call::Open, 0, 0);
    run();
    std::map<Call, std::uint64_t> counts;
    for (const Kind& kind : kinds) counts[kind.call] = fault_injection::calls(kind.call);
    return counts;
}

TEST(SaveFaults, EachFailedCallKeepsThePublishedSnapshot) {
    const ExactVectorIndex published = sample_index(0), replacement = sample_index(1, 6);
    const std::string before = "loaded " + answers(published), after = "loaded " + answers(replacement);
    auto prepare = [&](const TempDir& dir) {
        ASSERT_TRUE(save_to_dir_with_options(published, dir.str(), {}));
        // Leftovers of an earlier failure, which the next save must still clear.
        write_bytes(dir.path / "manifest.1-2-3.tmp", {'{'});
    };
    const auto counts = count_calls([&] {
        TempDir dir("faults", memory_temp_base());
        fault_injection::disarm();
        prepare(dir);
        fault_injection::arm(Call::Open, 0, 0);
        ASSERT_TRUE(save_to_dir_with_options(replacement, dir.str(), {}));
    });

    std::map<std::string, int> failed, absorbed;
    for (const Kind& kind : kinds) {
        ASSERT_GT(counts.at(kind.call), 0u) << kind.name;
        for (std::uint64_t nth = 1; nth <= counts.at(kind.call); ++nth) {
            SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(nth));
            TempDir dir("faults", memory_temp_base());
            prepare(dir);
            const std::string published_id = *manifest_of(dir.path).snapshot_id;
            Result<IndexFileSizeReport> saved = [&] {
                Disarmed disarm;
                fault_injection::arm(kind.call, nth, kind.error);
                auto result = save_to_dir_with_options(replacement, dir.str(), {});
                EXPECT_TRUE(fault_injection::fired());
                return result;
            }();
            const std::string seen = load_outcome(dir.path);
            if (saved) {
                // A failure the save did not need to care about (a retried or unneeded call).
                EXPECT_EQ(seen, after);
                ++absorbed[kind.name];
                continue;
            }
            ++failed[kind.name];
            const TessarinError& error = saved.error();
            ASSERT_EQ(error.kind(), ErrorKind::Persistence) << error.display();
            EXPECT_NE(error.display().find(std::strerror(kind.error)), std::string::npos) << error.display();
            if (*manifest_of(dir.path).snapshot_id == published_id) {
                EXPECT_EQ(seen, before) << error.display();
                // What the failed save wrote is gone: no partial snapshot waits for
                // the next save (a full disk would fail that one too), and only the
                // temporary manifest of an earlier failure is left.
                std::set<std::string> snapshots, top;
                for (const auto& entry : fs::directory_iterator(dir.path / ".snapshots")) {
                    snapshots.insert(entry.path().filename());
                }
                for (const auto& entry : fs::directory_iterator(dir.path)) top.insert(entry.path().filename());
                EXPECT_EQ(snapshots, std::set<std::string>{published_id}) << error.display();
                EXPECT_EQ(top, (std::set<std::string>{".save.lock", ".snapshots", "manifest.1-2-3.tmp", "manifest.json"}))
                    << error.display();
            } else {
                // Published already: only the steps after the rename may still
                // fail, the sync of the directory and the size report.
                EXPECT_EQ(seen, after) << error.display();
                const std::string& operation = error.get_if<errors::Persistence>()->operation;
                const bool late = (operation == "sync directory" && error.get_if<errors::Persistence>()->path == dir.str()) ||
                                  operation == "read" || operation == "stat";
                EXPECT_TRUE(late) << error.display();
            }
            // The next save succeeds and leaves only its own snapshot.
            ASSERT_TRUE(save_to_dir_with_options(replacement, dir.str(), {}));
            EXPECT_EQ(load_outcome(dir.path), after);
            std::set<std::string> entries;
            for (const auto& entry : fs::directory_iterator(dir.path)) entries.insert(entry.path().filename());
            EXPECT_EQ(entries, (std::set<std::string>{".save.lock", ".snapshots", "manifest.json"}));
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / ".snapshots"), fs::directory_iterator()), 1);
        }
    }
    // Only the existence check of the directory may fail unnoticed: the save
    // then creates it, finds it there and goes on.
    for (const auto& [name, count] : absorbed) EXPECT_EQ(name, "stat") << count;
    EXPECT_EQ(failed.size(), std::size(kinds));
}

TEST(SaveFaults, EachFailedCallFailsTheLoadCleanly) {
    TempDir dir("faults", memory_temp_base());
    const ExactVectorIndex saved = sample_index(0);
    ASSERT_TRUE(save_to_dir_with_options(saved, dir.str(), {}));
    const std::string expected = "loaded " + answers(saved);
    PersistedManifest without_digests = manifest_of(dir.path);
    without_digests.format_version = 2;
    without_digests.checksums.reset();
    // A data file that cannot be opened or read names the step that needed it:
    // the digest check's when there are digests, the plain read when there are none.
    const struct {
        PersistedManifest manifest;
        const char* open;
        const char* read;
    } manifests[] = {{manifest_of(dir.path), "open for checksum", "read for checksum"},
                     {without_digests, "read", "read"}};
    std::uint64_t cases = 0;
    for (const auto& [manifest, open, read] : manifests) {
        write_manifest(dir.path, manifest);
        const auto counts = count_calls([&] { ASSERT_TRUE(load_index(dir.str())); });
        for (const Kind& kind : kinds) {
            for (std::uint64_t nth = 1; nth <= counts.at(kind.call); ++nth) {
                SCOPED_TRACE(std::string(open) + ": " + kind.name + " call " + std::to_string(nth));
                Disarmed disarm;
                fault_injection::arm(kind.call, nth, kind.error);
                auto loaded = load_index(dir.str());
                EXPECT_TRUE(fault_injection::fired());
                fault_injection::disarm();
                ASSERT_FALSE(loaded);
                const TessarinError& error = loaded.error();
                ASSERT_EQ(error.kind(), ErrorKind::Persistence) << error.display();
                EXPECT_NE(error.display().find(std::strerror(kind.error)), std::string::npos);
                const errors::Persistence& failure = *error.get_if<errors::Persistence>();
                if (!failure.path.ends_with("manifest.json") && (kind.call == Call::Open || kind.call == Call::Read)) {
                    EXPECT_EQ(failure.operation, kind.call == Call::Open ? open : read) << error.display();
                }
                ++cases;
            }
        }
        EXPECT_EQ(load_outcome(dir.path), expected);
    }
    EXPECT_GT(cases, 20u);
}

TEST(SaveFaults, InterruptedCallsAreRepeated) {
    const ExactVectorIndex index = sample_index(0);
    const std::string expected = "loaded " + answers(index);
    const auto counts = count_calls([&] {
        TempDir dir("faults", memory_temp_base());
        ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));
        ASSERT_TRUE(load_index(dir.str()));
    });
    for (Call call : {Call::Open, Call::Read, Call::Write, Call::SyncFile, Call::SyncDirectory}) {
        for (std::uint64_t nth : {std::uint64_t{1}, counts.at(call) / 2 + 1, counts.at(call)}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(call)) + " call " + std::to_string(nth));
            TempDir dir("faults", memory_temp_base());
            {
                Disarmed disarm;
                fault_injection::arm(call, nth, EINTR);
                ASSERT_TRUE(save_to_dir_with_options(index, dir.str(), {}));
                ASSERT_TRUE(load_index(dir.str()));
                EXPECT_TRUE(fault_injection::fired());
            }
            EXPECT_EQ(load_outcome(dir.path), expected);
        }
    }
}

}  // namespace
}  // namespace tessarin
