// Searches share an index while changes take it alone: the discipline the Python
// binding's borrow flags enforce (there a conflicting call is refused; here it
// waits at a barrier, so every round really interleaves). Each change leaves the
// keyword caches stale, and the searches after it rebuild them several at once
// while a save reads the same index. Every answer is compared with one taken alone
// from a copy; under ThreadSanitizer (scripts/tsan.sh) this is also the proof that
// the shared paths do not race.
#include <gtest/gtest.h>

#include <barrier>  // std::barrier
#include <mutex>    // std::mutex, std::lock_guard
#include <string>   // std::string
#include <thread>   // std::thread
#include <vector>   // std::vector

#include "core/index/exact_index.h"
#include "core/database/retrieval_database.h"
#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "tests/cpp/support/snapshot_test_support.h"

namespace tessarin {
namespace {

using testing::answers;
using testing::TempDir;

constexpr int readers = 3;
constexpr int rounds = 24;

// The changes of round r: a new document, a replaced one, sometimes a deletion or
// a compaction, so the keyword statistics and the rows move every round.
void change(ExactVectorIndex& index, int r) {
    std::vector<ChunkInput> chunks;
    for (int c = 0; c < 3; ++c) {
        chunks.push_back(ChunkInput{"word" + std::to_string((r + c) % 4) + " common text " + std::to_string(r),
                                    {static_cast<float>(r % 5), 1.0f + static_cast<float>(c), -0.5f},
                                    {{"round", MetadataValue::integer(r)}}});
    }
    ASSERT_TRUE(index.upsert_document(Document{"doc-" + std::to_string(r % 7), "", {}}, chunks));
    if (r % 3 == 2) index.delete_document("doc-" + std::to_string((r + 3) % 7));
    if (r % 5 == 4) {
        ASSERT_TRUE(index.compact());
    }
}

// Hybrid answers are not part of `answers`: fused scores read both caches at once.
std::string hybrid_answers(const ExactVectorIndex& index) {
    std::string seen;
    HybridQuery query;
    query.text = "common word2";
    query.embedding = {1, 2, 0};
    query.limit = 10;
    query.vector_candidates = 10;
    query.keyword_candidates = 10;
    query = std::move(query).try_with_alpha(0.5f).value();
    const auto hits = index.hybrid_search(query);
    if (!hits) return hits.error().display();
    for (const HybridHit& hit : hits.value()) seen += std::to_string(hit.chunk_id) + ":" + std::to_string(hit.score) + ",";
    return seen;
}

TEST(Concurrency, SearchesAndSavesShareTheIndexWhileChangesTakeItAlone) {
    ExactVectorIndex index = testing::sample_index(0, 6);
    TempDir directory("concurrency", testing::memory_temp_base());
    std::string expected, expected_hybrid;  // written by the writer alone, read by the readers
    std::mutex failures_lock;
    std::vector<std::string> failures;
    auto fail = [&](std::string text) {
        std::lock_guard lock(failures_lock);
        failures.push_back(std::move(text));
    };

    // Phase one of each round: the writer changes the index and computes what a lone
    // search of a copy answers (the copy's caches are its own, so the original's stay
    // stale). Phase two: the readers search and save, all at once.
    std::barrier sync(readers + 1);
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&, reader] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait();  // the change is done
                if (reader == 0 && r % 2 == 0) {
                    auto saved = save_to_dir_with_options(index, directory.str(), SaveOptions{r % 4 == 0});
                    if (!saved) fail("save: " + saved.error().display());
                }
                // In a different order per reader, so that some build caches while
                // others read the ones already built.
                const std::string got = reader % 2 ? hybrid_answers(index) + answers(index)
                                                   : answers(index) + hybrid_answers(index);
                const std::string want = reader % 2 ? expected_hybrid + expected : expected + expected_hybrid;
                if (got != want) fail("round " + std::to_string(r) + ", reader " + std::to_string(reader));
                sync.arrive_and_wait();  // the searches are done
            }
        });
    }
    for (int r = 0; r < rounds; ++r) {
        change(index, r);
        const ExactVectorIndex alone(index);
        expected = answers(alone);
        expected_hybrid = hybrid_answers(alone);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    // The last even round's save holds what the index held then.
    EXPECT_TRUE(load_index(directory.str()));
}

// The database's shared calls: searches and saves of one database at once, as
// `_RetrievalDatabase` allows them (each holds a shared borrow).
TEST(Concurrency, DatabaseSearchesAndSavesRunTogether) {
    TempDir first("concurrency-a", testing::memory_temp_base()), second("concurrency-b", testing::memory_temp_base());
    ASSERT_TRUE(save_to_dir_with_options(testing::sample_index(1, 8), first.str(), SaveOptions{}));
    const RetrievalDatabase database = RetrievalDatabase::load_from_dir(first.str()).value();
    SearchQuery query;
    query.embedding = {1, 2, 0};
    query.limit = 10;
    const std::string expected = answers(database.index());
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                if (t == 0) {
                    if (!database.save_to_dir(second.str())) got[t] += "save failed;";
                }
                if (!database.semantic_search(query)) got[t] += "search failed;";
                got[t] += answers(database.index());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& answer : got) EXPECT_EQ(answer, expected + expected + expected);
    EXPECT_EQ(testing::load_outcome(second.path), testing::load_outcome(first.path));
}

}  // namespace
}  // namespace tessarin
