// A live directory brings back, on reopen, exactly the state after the last
// acknowledged change: after every change of a varied history (copied aside as a
// crash would leave it), on every encoding; refused and failed changes leave no
// trace; checkpoints, torn appends and injected failures keep that promise.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/database/live_directory.h"
#include "core/format/change_log.h"
#include "core/base/worker_pool.h"
#include "core/snapshot/files.h"
#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "tests/cpp/support/snapshot_test_support.h"

namespace tessarin {
namespace {

using namespace testing;
using fault_injection::Call;

// Disarms fault injection when the scope ends, even when an ASSERT returns early, so an armed
// fault cannot fire in later calls or later tests.
struct Disarmed {
    ~Disarmed() { fault_injection::disarm(); }
};

/// Documents that own what their sources point at.
struct Docs {
    // Owns the ids, texts, embeddings and metadata that the ChunkSource and DocumentSource views
    // point into.
    struct Doc {
        std::string id;
        MetadataMap metadata;
        std::vector<std::string> texts;
        std::vector<std::vector<float>> embeddings;
        std::vector<MetadataMap> own;
    };
    // chunks and sources point into docs. Call view only after the last add, because adding more
    // can move the Doc elements and their contents.
    std::vector<Doc> docs;
    std::vector<std::vector<ChunkSource>> chunks;
    std::vector<DocumentSource> sources;

    // The seed decides everything. Odd seeds give lang "de" and even seeds give "en". Embedding
    // entries are (seed·7 + c·3 + i·5) mod 11 − 4.5; for seed 1, chunk 0, entry 0 that is 7 − 4.5
    // = 2.5. Only chunk 1 gets its own metadata, page = 1. The default dimension of 3 matches
    // open_live's default config, so passing another dimension makes a document the index refuses.
    // Returns *this so that calls chain.
    Docs& add(std::string id, int seed, std::size_t chunk_count, std::size_t dimension = 3) {
        Doc& doc = docs.emplace_back();
        doc.id = std::move(id);
        doc.metadata = {{"lang", MetadataValue::string(seed % 2 ? "de" : "en")}, {"seed", MetadataValue::integer(seed)}};
        for (std::size_t c = 0; c < chunk_count; ++c) {
            doc.texts.push_back("word" + std::to_string(seed + static_cast<int>(c)) + " common text");
            std::vector<float> embedding(dimension);
            for (std::size_t i = 0; i < dimension; ++i) {
                embedding[i] = static_cast<float>((seed * 7 + static_cast<int>(c) * 3 + static_cast<int>(i) * 5) % 11) - 4.5f;
            }
            doc.embeddings.push_back(std::move(embedding));
            doc.own.push_back(c == 1 ? MetadataMap{{"page", MetadataValue::integer(static_cast<std::int64_t>(c))}}
                                     : MetadataMap{});
        }
        return *this;
    }
    // Rebuilds chunks and sources from scratch, so calling view twice does not duplicate
    // documents.
    std::span<const DocumentSource> view() {
        chunks.assign(docs.size(), {});
        sources.clear();
        for (std::size_t d = 0; d < docs.size(); ++d) {
            for (std::size_t c = 0; c < docs[d].texts.size(); ++c) {
                chunks[d].push_back({docs[d].texts[c], docs[d].embeddings[c], &docs[d].own[c]});
            }
            sources.push_back({docs[d].id, "", &docs[d].metadata, chunks[d]});
        }
        return sources;
    }
};

// Besides the answers, the state includes the next chunk id and the live document count. A reopen
// that hands out lower ids or loses a document then shows up as a string mismatch.
std::string state(const ExactVectorIndex& index) {
    return answers(index) + " next=" + std::to_string(index.next_chunk_id()) +
           " documents=" + std::to_string(index.live_document_count());
}

LiveDirectory::Opened open_live(const std::string& dir, IndexConfig config = {3, VectorMetric::Cosine,
                                                                               VectorEncoding::I8ScalarQuantized},
                                LiveOptions options = {}) {
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT.
    auto opened = LiveDirectory::open(dir, config, options);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(opened).value();
}

/// Reopens a copy of the directory, as a crash at this moment would leave it.
std::string reopened_state(const fs::path& dir) {
    TempDir copy("live-copy", memory_temp_base());
    // Copying the directory to a separate temp dir leaves the original open and untouched. The
    // copy is opened without settings, so they must come from the directory itself.
    fs::copy(dir, copy.path, fs::copy_options::recursive);
    auto opened = LiveDirectory::open(copy.str(), std::nullopt, {});
    // An open failure becomes its error text, so it surfaces as a mismatch in the callers'
    // comparisons instead of an abort.
    if (!opened) return opened.error().display();
    return state(opened.value().index);
}

// Each step changes the index through the live directory.
using Step = std::function<void(LiveDirectory&, ExactVectorIndex&)>;

std::vector<Step> history() {
    std::vector<Step> steps;
    // Ids a 0–2, b 3–4, c 5–8.
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {
        Docs docs;
        docs.add("a", 1, 3).add("b", 2, 2).add("c", 3, 4);
        ASSERT_TRUE(live.upsert_documents(index, docs.view()));
    });
    // b's replacement takes the next ids, 9–11, leaving its old chunks behind.
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {  // a replacement
        Docs docs;
        docs.add("b", 5, 3);
        ASSERT_TRUE(live.upsert_documents(index, docs.view()));
    });
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {
        ASSERT_TRUE(live.update_document_metadata(index, "a", {{"lang", MetadataValue::string("fr")}}).value());
    });
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {  // the newest chunks go
        const std::vector<std::string_view> ids = {"b", "unknown"};  // b holds the newest chunks
        // "unknown" is skipped without error. The 3 counted chunks are b's replacement, the only b
        // chunks still live.
        ASSERT_EQ(live.delete_documents(index, ids).value(), 3u);
    });
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) { ASSERT_TRUE(live.compact(index)); });
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {
        ASSERT_TRUE(live.checkpoint(index));  // the load's id counter is lower now
    });
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {
        Docs docs;
        docs.add("d", 8, 2).add("e", 9, 1);
        ASSERT_TRUE(live.upsert_documents(index, docs.view()));
    });
    // Of a, c, d and e, only d (seed 8) has lang "en": a was changed to "fr", while c and e have
    // odd seeds.
    steps.push_back([](LiveDirectory& live, ExactVectorIndex& index) {
        const Filter filter{filters::Equals{"lang", MetadataValue::string("en")}};
        ASSERT_TRUE(live.delete_documents_where(index, filter));
    });
    return steps;
}

// Four encodings times two metrics gives eight runs. The trace value encoding·10 + metric
// identifies the failing run. After every step, a copy of the directory must reopen to the same
// state as the open index.
TEST(LiveDirectory, EveryAcknowledgedChangeComesBackOnEveryEncoding) {
    for (const VectorEncoding encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                                          VectorEncoding::I8ScalarQuantized}) {
        for (const VectorMetric metric : {VectorMetric::Cosine, VectorMetric::DotProduct}) {
            SCOPED_TRACE(static_cast<int>(encoding) * 10 + static_cast<int>(metric));
            TempDir dir("live", memory_temp_base());
            auto opened = open_live(dir.str(), {3, metric, encoding});
            for (const Step& step : history()) {
                step(opened.live, opened.index);
                ASSERT_EQ(reopened_state(dir.path), state(opened.index));
            }
            // Dropped without `close`, as a killed process leaves it.
            const std::string last = state(opened.index);
            { LiveDirectory::Opened gone = std::move(opened); }
            auto again = LiveDirectory::open(dir.str(), std::nullopt, {});
            ASSERT_TRUE(again);
            EXPECT_EQ(state(again.value().index), last);
        }
    }
}

// The batch applies a, refuses b for dimension 4 against 3, and never reaches c, so one live
// document remains. The checks that follow all must leave log_bytes unchanged: another refused
// upsert, an empty field name, an update of an unknown document (false), and a delete of an
// unknown id (0).
TEST(LiveDirectory, ARefusedDocumentStopsTheBatchAndOnlyWhatWasAppliedIsLogged) {
    TempDir dir("live", memory_temp_base());
    auto opened = open_live(dir.str());
    Docs docs;
    docs.add("a", 1, 2).add("b", 2, 2, 4).add("c", 3, 1);  // b has the wrong dimension
    auto added = opened.live.upsert_documents(opened.index, docs.view());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), ErrorKind::DimensionMismatch);
    EXPECT_EQ(opened.index.live_document_count(), 1u);
    EXPECT_EQ(reopened_state(dir.path), state(opened.index));

    const std::uint64_t logged = opened.live.log_bytes();
    Docs refused;
    refused.add("x", 1, 1, 2);
    ASSERT_FALSE(opened.live.upsert_documents(opened.index, refused.view()));
    auto bad_field = opened.live.update_document_metadata(opened.index, "a", {{"", MetadataValue::integer(1)}});
    EXPECT_FALSE(bad_field);
    EXPECT_FALSE(opened.live.update_document_metadata(opened.index, "nobody", {}).value());
    EXPECT_EQ(opened.live.delete_documents(opened.index, std::vector<std::string_view>{"nobody"}).value(), 0u);
    EXPECT_EQ(opened.live.log_bytes(), logged);
}

TEST(LiveDirectory, AFailedAppendOrSyncChangesNothingAndTheNextChangeLogsNormally) {
    // Two cases: the first write fails with ENOSPC, and the first file sync fails with EIO.
    for (const auto& [call, error] : {std::pair{Call::Write, ENOSPC}, std::pair{Call::SyncFile, EIO}}) {
        SCOPED_TRACE(static_cast<int>(call));
        TempDir dir("live", memory_temp_base());
        auto opened = open_live(dir.str());
        Docs first;
        first.add("a", 1, 2);
        ASSERT_TRUE(opened.live.upsert_documents(opened.index, first.view()));
        const std::string before = state(opened.index);
        const std::uint64_t logged = opened.live.log_bytes();
        {
            Disarmed disarm;
            // Makes the first call of this kind fail with the given errno.
            fault_injection::arm(call, 1, error);
            Docs second;
            second.add("b", 2, 3);
            auto added = opened.live.upsert_documents(opened.index, second.view());
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().kind(), ErrorKind::Persistence);
        }
        // After the failure, the index in memory, the log size and a reopened copy must all still
        // show the state from before the failed upsert.
        EXPECT_EQ(state(opened.index), before);
        EXPECT_EQ(opened.live.log_bytes(), logged);
        EXPECT_EQ(reopened_state(dir.path), before);
        Docs third;
        third.add("c", 3, 1);
        // The next change must succeed and survive a reopen, so the failed append left nothing in
        // the way of later records.
        ASSERT_TRUE(opened.live.upsert_documents(opened.index, third.view()));
        EXPECT_EQ(reopened_state(dir.path), state(opened.index));
    }
}

// Each kind of file-system call is failed at its 1st, 2nd, … occurrence during one checkpoint,
// until a run has no such occurrence. A failed Close or Stat may still let the checkpoint succeed.
// Either way, a reopened copy must match memory, and the next upsert must be durable.
TEST(LiveDirectory, AFailedCheckpointLeavesTheDirectoryAsItWasAtEveryCall) {
    const Call calls[] = {Call::Open,  Call::Write, Call::SyncFile, Call::SyncDirectory,
                          Call::Close, Call::Stat,  Call::MakeDirectory, Call::Rename};
    for (const Call call : calls) {
        for (std::uint64_t nth = 1; nth < 40; ++nth) {
            TempDir dir("live", memory_temp_base());
            auto opened = open_live(dir.str());
            Docs docs;
            // Ids a 0–1, b 2, newest 3–4.
            docs.add("a", 1, 2).add("b", 2, 1).add("newest", 3, 2);
            ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
            // Compaction drops the newest ids: a load alone would hand them out again.
            ASSERT_TRUE(opened.live.delete_documents(opened.index, std::vector<std::string_view>{"newest"}));
            ASSERT_TRUE(opened.live.compact(opened.index));
            bool failed = false;
            {
                Disarmed disarm;
                fault_injection::arm(call, nth, EIO);
                failed = !opened.live.checkpoint(opened.index);
                // fired() false means the checkpoint made fewer than nth calls of this kind, so
                // later nth values would not fire either.
                if (!fault_injection::fired()) {
                    ASSERT_FALSE(failed);
                    break;  // every call of this kind has had its turn
                }
            }
            SCOPED_TRACE(std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth));
            EXPECT_TRUE(failed || call == Call::Close || call == Call::Stat);
            EXPECT_EQ(reopened_state(dir.path), state(opened.index));
            // The next change is durable whatever the checkpoint left behind.
            Docs more;
            more.add("c", 3, 2);
            ASSERT_TRUE(opened.live.upsert_documents(opened.index, more.view()));
            EXPECT_EQ(reopened_state(dir.path), state(opened.index));
        }
    }
}

// observe copies the directory just before the kill_at-th file call, which is what a process
// killed at that moment would leave behind. kill_at grows until no copy is made, meaning it is
// past the checkpoint's last call. Each image must reopen to the state from before the checkpoint
// and accept a durable change.
TEST(LiveDirectory, AProcessKilledAtAnyCallOfACheckpointLosesNothing) {
    // One thread: the copy below must see the calls one at a time.
    const std::size_t threads = worker_thread_count();
    ASSERT_TRUE(set_worker_thread_count(1));
    for (std::uint64_t kill_at = 1;; ++kill_at) {
        TempDir dir("live", memory_temp_base());
        TempDir image("live-killed", memory_temp_base());
        auto opened = open_live(dir.str());
        Docs docs;
        docs.add("a", 1, 2).add("newest", 2, 3);
        ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
        ASSERT_TRUE(opened.live.delete_documents(opened.index, std::vector<std::string_view>{"newest"}));
        ASSERT_TRUE(opened.live.compact(opened.index));
        const std::string expected = state(opened.index);
        // calls and copied are written by the observer callback and read after the checkpoint
        // returns.
        std::uint64_t calls = 0;
        bool copied = false;
        {
            Disarmed disarm;
            // The directory as a process killed just before this call leaves it.
            fault_injection::observe([&](Call) {
                if (++calls == kill_at) {
                    fs::copy(dir.path, image.path, fs::copy_options::recursive);
                    copied = true;
                }
            });
            ASSERT_TRUE(opened.live.checkpoint(opened.index));
        }
        if (!copied) break;  // every call has had its turn
        SCOPED_TRACE("killed before call " + std::to_string(kill_at));
        auto reopened = LiveDirectory::open(image.str(), std::nullopt, {});
        ASSERT_TRUE(reopened) << reopened.error().display();
        EXPECT_EQ(state(reopened.value().index), expected);
        Docs more;
        more.add("b", 3, 1);
        ASSERT_TRUE(reopened.value().live.upsert_documents(reopened.value().index, more.view()));
        EXPECT_EQ(reopened_state(image.path), state(reopened.value().index));
    }
    // The saved thread count goes back only if every iteration passed.
    ASSERT_TRUE(set_worker_thread_count(threads));
}

TEST(LiveDirectory, ATornAppendIsCutOffOnOpenAndNewRecordsFollowTheLastWholeOne) {
    TempDir dir("live", memory_temp_base());
    std::string expected;
    {
        auto opened = open_live(dir.str());
        Docs docs;
        docs.add("a", 1, 2);
        ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
        expected = state(opened.index);
    }
    const fs::path log = dir.path / "changes.log";
    // whole is the log size after the last complete record. Open must cut the log back to it.
    const std::uint64_t whole = fs::file_size(log);
    Bytes bytes = read_bytes(log);
    const Bytes record = frame_change_record(encode_compact_change(), 2, manifest_of(dir.path).snapshot_id.value());
    // Only the first 7 bytes of a framed record are appended, as a write interrupted partway would
    // leave them.
    bytes.insert(bytes.end(), record.begin(), record.begin() + 7);
    write_bytes(log, bytes);

    auto opened = LiveDirectory::open(dir.str(), std::nullopt, {});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(state(opened.value().index), expected);
    EXPECT_EQ(fs::file_size(log), whole);
    Docs more;
    more.add("b", 2, 1);
    // This append starts at the cut, so it must come back after a reopen.
    ASSERT_TRUE(opened.value().live.upsert_documents(opened.value().index, more.view()));
    EXPECT_EQ(reopened_state(dir.path), state(opened.value().index));
}

TEST(LiveDirectory, DamageInsideTheLogIsRefusedNamingItsOffset) {
    TempDir dir("live", memory_temp_base());
    {
        auto opened = open_live(dir.str());
        for (int i = 0; i < 3; ++i) {
            Docs docs;
            docs.add("d" + std::to_string(i), i, 1);
            ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
        }
    }
    const fs::path log = dir.path / "changes.log";
    Bytes bytes = read_bytes(log);
    // Flipping bit 0x10 of the middle byte damages a record in the middle of the log, not a tail
    // that was never finished.
    bytes[bytes.size() / 2] ^= 0x10;
    write_bytes(log, bytes);
    auto opened = LiveDirectory::open(dir.str(), std::nullopt, {});
    // Open must refuse with CorruptIndex and an offset in the message, rather than cutting the log
    // the way it does for a torn append.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::CorruptIndex);
    EXPECT_NE(opened.error().display().find("offset"), std::string::npos) << opened.error().display();
    // The damaged log is left as it is for whoever investigates.
    EXPECT_EQ(read_bytes(log), bytes);
}

TEST(LiveDirectory, TheDirectoryStaysASavedIndexAndItsLockKeepsOtherSavesOut) {
    TempDir dir("live", memory_temp_base());
    auto opened = open_live(dir.str());
    Docs docs;
    docs.add("a", 1, 2);
    ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
    // While changes wait in the log, load_index still sees only the last checkpoint, which right
    // after opening is empty.
    EXPECT_TRUE(has_pending_changes(dir.str()).value());
    EXPECT_TRUE(load_index(dir.str()));  // the last checkpoint: empty
    EXPECT_EQ(load_index(dir.str()).value().active_chunk_count(), 0u);
    // A plain save into the open directory is refused with a message naming the save lock.
    auto refused = save_to_dir_with_options(sample_index(), dir.str(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("save lock"), std::string::npos);

    ASSERT_TRUE(opened.live.checkpoint(opened.index));
    // After a checkpoint the log holds nothing pending, and a plain load answers the same as the
    // live index.
    EXPECT_FALSE(has_pending_changes(dir.str()).value());
    EXPECT_EQ(load_outcome(dir.path), "loaded " + answers(opened.index));
    ASSERT_TRUE(opened.live.close(opened.index));
    // After close, the lock is gone: plain saves work again and the live directory refuses
    // changes.
    EXPECT_TRUE(save_to_dir_with_options(sample_index(), dir.str(), {}));
    EXPECT_FALSE(opened.live.upsert_documents(opened.index, docs.view()));  // closed
}

TEST(LiveDirectory, CheckpointsRunByThemselvesAndDurabilityOffCheckpointsOnClose) {
    TempDir dir("live", memory_temp_base());
    {
        // With these options, the four upserts must trigger a checkpoint on their own, seen as a
        // new snapshot id in the manifest.
        auto opened = open_live(dir.str(), {3, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized},
                                {Durability::Sync, 0.05, 1});
        const std::string first_snapshot = *manifest_of(dir.path).snapshot_id;
        for (int i = 0; i < 4; ++i) {
            Docs docs;
            docs.add("d" + std::to_string(i), i, 3);
            ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
        }
        EXPECT_NE(*manifest_of(dir.path).snapshot_id, first_snapshot);
        EXPECT_EQ(reopened_state(dir.path), state(opened.index));
    }
    TempDir bulk("live", memory_temp_base());
    auto opened = open_live(bulk.str(), {3, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized},
                            {Durability::Off, 0.5, 1});
    const std::uint64_t empty_log = opened.live.log_bytes();
    Docs docs;
    docs.add("a", 1, 3).add("b", 2, 2);
    ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
    EXPECT_EQ(opened.live.log_bytes(), empty_log);
    ASSERT_TRUE(opened.live.close(opened.index));
    auto again = LiveDirectory::open(bulk.str(), std::nullopt, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(state(again.value().index), state(opened.index));
}

TEST(LiveDirectory, ANewDirectoryNeedsSettingsAndAnOldLogOfAnotherSnapshotIsNotReplayed) {
    TempDir dir("live", memory_temp_base());
    // A new directory opened without settings is refused, with a message naming the dimension.
    auto refused = LiveDirectory::open(dir.str(), std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("dimension"), std::string::npos);

    auto opened = open_live(dir.str());
    Docs docs;
    docs.add("a", 1, 2);
    ASSERT_TRUE(opened.live.upsert_documents(opened.index, docs.view()));
    const Bytes old_log = read_bytes(dir.path / "changes.log");
    ASSERT_TRUE(opened.live.checkpoint(opened.index));
    ASSERT_TRUE(opened.live.close(opened.index));
    // As if the checkpoint had died between publishing and starting its log.
    write_bytes(dir.path / "changes.log", old_log);
    // The old log's records belong to the snapshot before the checkpoint. Open must not apply them
    // on top of the new snapshot, so the state stays as it was at close.
    auto again = LiveDirectory::open(dir.str(), std::nullopt, {});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(state(again.value().index), state(opened.index));
}

}  // namespace
}  // namespace tessarin
