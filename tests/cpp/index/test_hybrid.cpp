/*
 * Tests BM25 keyword search, hybrid score fusion and ordering, and hybrid search on an exact
 * vector index. A small five-chunk fruit corpus, in which a query embedding of {1} gives each
 * chunk its own id as vector score, lets every expected ranking be worked out by hand. The keyword
 * tests cover limits, metadata filters that can and cannot narrow the BM25 candidates, deleted
 * chunks and missing keyword state. The fusion tests call the scoring and comparison functions
 * directly on hand-built candidates. The last test splits the corpus over two indexes and checks
 * that summed BM25 statistics reproduce the whole index's scores.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/index/fusion.h"
#include "core/index/exact_index.h"
#include "tests/cpp/support/index_test_access.h"

namespace tessarin {
namespace {

using V = MetadataValue;
using Ids = std::vector<std::uint64_t>;
// NaN and infinity feed the fusion parameter checks and the ranges whose infinite bound stops the
// metadata index from narrowing.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bit patterns makes EXPECT_EQ tell 0.0f from -0.0f and demand identical rounding rather
// than a near match.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Five one-chunk documents; "apple" ranks them 1, 4, 0, 3 (0 and 3 tie and go by id).
ExactVectorIndex fruit_index() {
    // With one dimension and a dot product, the query {1} scores chunk i exactly i, so vector
    // ranks run 4, 3, 2, 1, 0.
    ExactVectorIndex index = ExactVectorIndex::try_with_config({1, VectorMetric::DotProduct, VectorEncoding::F32}).value();
    const std::vector<std::pair<std::string, std::string>> chunks = {
        {"apple banana", "a"}, {"apple apple apple", "b"}, {"banana", "a"}, {"apple cherry", "a"}, {"apple", "a"}};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const float x = static_cast<float>(i);
        // Each document holds one chunk, so chunk ids follow i; field k is "b" only for chunk 1,
        // and n equals i.
        index.upsert_document(Document{"doc" + std::to_string(i), "",
                                       {{"k", V::string(chunks[i].second)},
                                        {"n", V::integer(static_cast<std::int64_t>(i))}}},
                              {ChunkInput{chunks[i].first, {x}, {}}})
            .value();
    }
    return index;
}

Ids keyword_ids(const Result<std::vector<KeywordHit>>& hits) {
    Ids ids;
    // Chunk ids in the order the search returned them.
    for (const KeywordHit& hit : hits.value()) ids.push_back(hit.chunk_id);
    return ids;
}

TEST(KeywordSearch, FiltersLimitsAndTheThreeWaysOfAskingBm25) {
    ExactVectorIndex index = fruit_index();
    // Chunk 1 repeats apple three times and chunk 4 is the shortest match; chunks 0 and 3 each
    // hold one apple in two words, hence their tie.
    const auto all = index.keyword_search_candidates("apple", 10, std::nullopt);
    EXPECT_EQ(keyword_ids(all), (Ids{1, 4, 0, 3}));
    const KeywordHit& first = all.value().front();
    EXPECT_EQ(first.document_id, "doc1");
    EXPECT_EQ(first.matched_terms, (std::vector<std::string>{"apple"}));
    // The reported score must be the BM25 score unchanged, bit-identical to the top hit of a
    // direct BM25 query with limit 1.
    EXPECT_EQ(bits(first.score),
              bits(index.retrieval().bm25->search_with_limit("apple", true, 1, nullptr).front().score));
    EXPECT_EQ(keyword_ids(index.keyword_search(KeywordQuery{"apple", std::nullopt, 2})), (Ids{1, 4}));
    // A zero limit and an empty query text both give an empty list rather than an error.
    EXPECT_TRUE(index.keyword_search_candidates("apple", 0, std::nullopt).value().empty());
    EXPECT_TRUE(index.keyword_search_candidates("", 10, std::nullopt).value().empty());

    // Narrowed by the metadata index: BM25 only scores the candidates.
    const Filter only_a{filters::Equals{"k", V::string("a")}};
    // k is "a" on chunks 0, 2, 3 and 4; of the apple hits 4, 0, 3, only the first two fit the
    // limit.
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("apple", 2, only_a)), (Ids{4, 0}));
    // Not narrowable: every BM25 hit is filtered in order, so the limit still
    // yields two matches rather than the first two hits, one of which fails.
    // (An infinite bound cannot narrow; this keeps every chunk but the best one.)
    const Filter not_b{filters::Or{{Filter{filters::Range{"n", V::floating(-kInf), V::integer(0)}},
                                    Filter{filters::Range{"n", V::integer(2), std::nullopt}}}}};
    // Confirms the premise that the metadata index offers no candidate set for this filter.
    ASSERT_FALSE(index.retrieval().metadata_index.candidate_set(not_b).value().has_value());
    // Chunk 1 ranks first but its n of 1 is outside both ranges, so it is skipped and 4 and 0 fill
    // the limit.
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("apple", 2, not_b)), (Ids{4, 0}));

    const Filter bad_range{filters::Range{"k", V::string("x"), std::nullopt}};
    // A range bounded by a string is rejected rather than treated as matching nothing.
    EXPECT_EQ(index.keyword_search_candidates("apple", 2, bad_range).error().kind(), ErrorKind::InvalidRangeFilter);

    // Deleted chunks never come back, even if the keyword index still had them.
    EXPECT_EQ(index.delete_document("doc4"), 1u);
    // Chunk 1 is now deleted in the corpus only, so just a corpus check can drop it from results.
    ExactVectorIndexTestAccess::mark_deleted_only_in_corpus(index, 1);
    // With 4 deleted and 1 deleted in the corpus, only 0 and 3 remain, both with and without the
    // filter that cannot narrow.
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("apple", 10, std::nullopt)), (Ids{0, 3}));
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("apple", 10, not_b)), (Ids{0, 3}));
    // Chunk 0 stays in the metadata and keyword indexes: the narrowed candidates
    // must leave it out, or it would take the only place of a limit of 1.
    ExactVectorIndexTestAccess::mark_deleted_only_in_corpus(index, 0);
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("apple", 1, only_a)), (Ids{3}));
}

// A candidate set that also holds chunks the filter refuses (an `And` that skips
// a range it cannot narrow) must not let BM25 spend the limit on them.
TEST(KeywordSearch, ALooseCandidateSetIsMatchedBeforeTheLimit) {
    // Both documents have k equal to 1; only "lo" has the field n.
    ExactVectorIndex index = ExactVectorIndex::try_with_config({2, VectorMetric::Cosine, VectorEncoding::F32}).value();
    index.upsert_document(Document{"hi", "", {{"k", V::integer(1)}}}, {ChunkInput{"alpha alpha alpha", {1, 0}, {}}})
        .value();
    index.upsert_document(Document{"lo", "", {{"k", V::integer(1)}, {"n", V::integer(0)}}},
                          {ChunkInput{"alpha beta gamma delta", {1, 0}, {}}})
        .value();
    // Equals can narrow to both chunks but the infinite-bound Range cannot, so the And yields a
    // set still holding chunk 0, which has no n and fails the filter.
    const Filter only_lo{filters::And{{Filter{filters::Equals{"k", V::integer(1)}},
                                       Filter{filters::Range{"n", V::floating(-kInf), std::nullopt}}}}};
    ASSERT_FALSE(index.retrieval().metadata_index.candidates(only_lo).value().exact);
    // Chunk 0 repeats alpha and would take the only slot if the limit came first; a limit of 2
    // finds nothing more.
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("alpha", 1, only_lo)), (Ids{1}));
    EXPECT_EQ(keyword_ids(index.keyword_search_candidates("alpha", 2, only_lo)), (Ids{1}));
    // Keyword-only fusion with one candidate per side and a limit of 1, so the hybrid path must
    // filter its keyword candidates the same way.
    HybridQuery query{"alpha", {1, 0}, only_lo, 1, 1, 1, fusions::Weighted{0.0f, 1.0f}};
    const auto fused = index.hybrid_search(query);
    ASSERT_EQ(fused.value().size(), 1u);
    EXPECT_EQ(fused.value().front().document_id, "lo");
}

TEST(KeywordSearch, WithoutKeywordState) {
    ExactVectorIndex index = fruit_index();
    ExactVectorIndexTestAccess::drop_keyword_state(index);
    const auto missing = index.keyword_search_candidates("apple", 10, std::nullopt);
    // A search that needs BM25 fails with the message below instead of returning no hits.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical corpus");
    // An empty candidate set ends the search before keyword state is needed.
    const Filter nothing{filters::In{"k", {}}};
    // An In with no values matches nothing, so the empty result comes without an error.
    EXPECT_TRUE(index.keyword_search_candidates("apple", 10, nothing).value().empty());
    // A zero limit also returns before keyword state is checked.
    EXPECT_TRUE(index.keyword_search_candidates("apple", 0, std::nullopt).value().empty());
}

TEST(HybridFusion, Validation) {
    struct Case {
        HybridFusion fusion;
        const char* message;  // null: valid
    };
    // rrf_k must be strictly positive and finite, so 0, -0.0, NaN and infinity fail; -0.0 is an
    // accepted weight, yet weights of 0 and -0.0 together still fail.
    const std::vector<Case> cases = {
        {fusions::ReciprocalRank{60.0f}, nullptr},
        {fusions::ReciprocalRank{0.0f}, "rrf_k must be finite and greater than zero"},
        {fusions::ReciprocalRank{-0.0f}, "rrf_k must be finite and greater than zero"},
        {fusions::ReciprocalRank{kNaN}, "rrf_k must be finite and greater than zero"},
        {fusions::ReciprocalRank{kInf}, "rrf_k must be finite and greater than zero"},
        {fusions::Weighted{0.6f, 0.4f}, nullptr},
        {fusions::Weighted{-0.0f, 1.0f}, nullptr},
        {fusions::Weighted{-1.0f, -1.0f}, "vector_weight must be finite and non-negative"},
        {fusions::Weighted{kNaN, 1.0f}, "vector_weight must be finite and non-negative"},
        {fusions::Weighted{1.0f, -0.5f}, "keyword_weight must be finite and non-negative"},
        {fusions::Weighted{1.0f, kInf}, "keyword_weight must be finite and non-negative"},
        {fusions::Weighted{0.0f, -0.0f}, "at least one hybrid fusion weight must be greater than zero"},
    };
    for (const Case& c : cases) {
        const Status status = validate_hybrid_fusion(c.fusion);
        std::vector<HybridCandidate> none;
        // Scoring even an empty list validates the fusion first and must fail with the same error
        // as the validator.
        const Status scored = score_hybrid_candidates(none, c.fusion);
        if (c.message == nullptr) {
            EXPECT_TRUE(status);
            EXPECT_TRUE(scored);
        } else {
            ASSERT_FALSE(status) << c.message;
            EXPECT_EQ(status.error().display(), std::string("invalid index format: ") + c.message);
            ASSERT_FALSE(scored);
            EXPECT_EQ(scored.error().display(), status.error().display());
        }
    }
}

// Builds a candidate from a chunk id and the optional score and rank of each side; other fields
// keep their default values.
HybridCandidate candidate(std::uint64_t id, std::optional<float> vector_score, std::optional<std::size_t> vector_rank,
                          std::optional<float> keyword_score, std::optional<std::size_t> keyword_rank) {
    HybridCandidate c;
    c.chunk_id = id;
    c.vector_score = vector_score;
    c.vector_rank = vector_rank;
    c.keyword_score = keyword_score;
    c.keyword_rank = keyword_rank;
    return c;
}

TEST(HybridFusion, WeightedNormalisesEachSideByItsFiniteScores) {
    // Vector scores 0.9 and 0.5 set the vector range, the infinite one is left out; keyword scores
    // 2.0 and 1.0 set the keyword range.
    std::vector<HybridCandidate> candidates = {
        candidate(0, 0.9f, 1, std::nullopt, std::nullopt),  // best vector score, vector only
        candidate(1, 0.5f, 2, 2.0f, 1),
        candidate(2, std::nullopt, std::nullopt, 1.0f, 2),
        candidate(3, kInf, 3, std::nullopt, std::nullopt),  // takes no part in the range
    };
    ASSERT_TRUE(score_hybrid_candidates(candidates, fusions::Weighted{0.6f, 0.4f}));
    // Min-max scaling: (score - 0.5) / 0.4 on the vector side and (score - 1.0) / 1.0 on the
    // keyword side.
    const float range = 0.9f - 0.5f;
    EXPECT_EQ(bits(*candidates[0].normalized_vector_score), bits(1.0f));
    // A missing keyword score adds nothing: 0.6 × 1 + 0 = 0.6.
    EXPECT_EQ(bits(candidates[0].fused_score), bits(0.6f));
    EXPECT_FALSE(candidates[0].normalized_keyword_score);
    EXPECT_EQ(bits(*candidates[1].normalized_vector_score), bits((0.5f - 0.5f) / range));
    EXPECT_EQ(bits(*candidates[1].normalized_keyword_score), bits(1.0f));
    // Worst vector score and best keyword score: 0.6 × 0 + 0.4 × 1 = 0.4.
    EXPECT_EQ(bits(candidates[1].fused_score), bits(0.6f * 0.0f + 0.4f * 1.0f));
    EXPECT_FALSE(candidates[2].normalized_vector_score);
    EXPECT_EQ(bits(*candidates[2].normalized_keyword_score), bits(0.0f));
    EXPECT_FALSE(candidates[3].normalized_vector_score);
    // An infinite vector score gets no normalised value and fuses to 0.
    EXPECT_EQ(bits(candidates[3].fused_score), bits(0.0f));

    // A range of at most 2^-23 counts as all equal: every present score is 1.
    struct Spread {
        float low, high, normalized_low;
    };
    // Equal scores and a gap of exactly 2^-23 both map every score to 1; a gap of 2^-22 is a real
    // range, so the lower score maps to 0.
    for (const Spread& s : {Spread{1.0f, 1.0f, 1.0f}, Spread{0.0f, 0x1p-23f, 1.0f}, Spread{0.0f, 0x1p-22f, 0.0f}}) {
        std::vector<HybridCandidate> pair = {candidate(0, s.low, 1, s.low, 1), candidate(1, s.high, 2, s.high, 2)};
        ASSERT_TRUE(score_hybrid_candidates(pair, fusions::Weighted{0.25f, 0.75f}));
        EXPECT_EQ(bits(*pair[0].normalized_vector_score), bits(s.normalized_low)) << s.high;
        EXPECT_EQ(bits(*pair[0].normalized_keyword_score), bits(s.normalized_low)) << s.high;
        EXPECT_EQ(bits(*pair[1].normalized_vector_score), bits(1.0f)) << s.high;
    }
    // One score has zero range, so it maps to 1 and, with weight 1, fuses to 1 although it is
    // negative.
    std::vector<HybridCandidate> single = {candidate(7, -3.0f, 1, std::nullopt, std::nullopt)};
    ASSERT_TRUE(score_hybrid_candidates(single, fusions::Weighted{1.0f, 0.0f}));
    EXPECT_EQ(bits(single[0].fused_score), bits(1.0f));
}

TEST(HybridFusion, ReciprocalRankUsesRanksOnly) {
    std::vector<HybridCandidate> candidates = {
        candidate(0, 0.1f, 1, 5.0f, 3),
        candidate(1, std::nullopt, std::nullopt, 9.0f, 1),
    };
    candidates[0].normalized_vector_score = 0.5f;  // left over from elsewhere: cleared
    ASSERT_TRUE(score_hybrid_candidates(candidates, fusions::ReciprocalRank{60.0f}));
    // RRF sums 1/(k + rank) over the sides present: ranks 1 and 3 with k = 60 give 1/61 + 1/63,
    // and the raw scores play no part.
    EXPECT_EQ(bits(candidates[0].fused_score), bits(1.0f / 61.0f + 1.0f / 63.0f));
    EXPECT_EQ(bits(candidates[1].fused_score), bits(1.0f / 61.0f));
    // RRF leaves no normalised scores behind, not even stale ones.
    EXPECT_FALSE(candidates[0].normalized_vector_score);
    EXPECT_FALSE(candidates[0].normalized_keyword_score);
}

TEST(HybridFusion, OrderOfTheFusedList) {
    auto with_score = [](HybridCandidate c, float fused) {
        c.fused_score = fused;
        return c;
    };
    // Each candidate must come before the next.
    const std::vector<HybridCandidate> expected = {
        with_score(candidate(9, std::nullopt, std::nullopt, std::nullopt, std::nullopt), kNaN),
        with_score(candidate(8, std::nullopt, std::nullopt, std::nullopt, std::nullopt), 1.0f),
        with_score(candidate(7, 0.0f, 1, std::nullopt, std::nullopt), 0.0f),
        with_score(candidate(6, 0.0f, 2, 0.0f, 1), 0.0f),
        with_score(candidate(5, 0.0f, 2, 0.0f, 2), 0.0f),
        with_score(candidate(4, 0.0f, 2, std::nullopt, std::nullopt), 0.0f),
        with_score(candidate(1, std::nullopt, std::nullopt, 0.0f, 1), 0.0f),
        with_score(candidate(2, std::nullopt, std::nullopt, 0.0f, 1), 0.0f),
        with_score(candidate(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt), 0.0f),
        with_score(candidate(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt), -0.0f),
    };
    // Checking both directions for each neighbouring pair shows the comparator is strict.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        EXPECT_TRUE(compare_hybrid_candidates(expected[i], expected[i + 1])) << i;
        EXPECT_FALSE(compare_hybrid_candidates(expected[i + 1], expected[i])) << i;
    }
}

Ids hybrid_ids(const Result<std::vector<HybridHit>>& hits) {
    Ids ids;
    for (const HybridHit& hit : hits.value()) ids.push_back(hit.chunk_id);
    return ids;
}

HybridQuery hybrid(std::string text, std::vector<float> embedding, std::size_t limit, HybridFusion fusion) {
    // Unfiltered query taking up to 50 candidates from each side.
    return HybridQuery{std::move(text), std::move(embedding), std::nullopt, limit, 50, 50, fusion};
}

TEST(HybridSearch, MergesBothListsAndTracesEachScore) {
    ExactVectorIndex index = fruit_index();  // vector scores: the chunk id itself
    const auto hits = index.hybrid_search(hybrid("banana", {1.0f}, 10, fusions::Weighted{0.6f, 0.4f}));
    // Vector ranks 4,3,2,1,0; "banana" finds 2 (shorter) then 0.
    ASSERT_EQ(hybrid_ids(hits), (Ids{2, 4, 3, 1, 0}));
    const HybridHit& top = hits.value()[0];
    EXPECT_EQ(top.document_id, "doc2");
    EXPECT_EQ(bits(*top.vector_score), bits(2.0f));
    // Ranks count from 1: chunk 2 is third by vector and first by keyword.
    EXPECT_EQ(top.trace.vector_rank, 3u);
    EXPECT_EQ(top.trace.keyword_rank, 1u);
    EXPECT_EQ(bits(*top.trace.normalized_vector_score), bits(0.5f));
    EXPECT_EQ(bits(top.score), bits(0.6f * 0.5f + 0.4f * 1.0f));
    EXPECT_EQ(top.trace.matched_terms, (std::vector<std::string>{"banana"}));
    EXPECT_EQ(std::get<fusions::Weighted>(top.trace.fusion), (fusions::Weighted{0.6f, 0.4f}));
    const HybridHit& vector_only = hits.value()[1];
    EXPECT_FALSE(vector_only.keyword_score);
    EXPECT_FALSE(vector_only.trace.keyword_rank);
    // Best vector score and no keyword hit: 0.6 × 1 = 0.6.
    EXPECT_EQ(bits(vector_only.score), bits(0.6f));
    EXPECT_TRUE(vector_only.trace.matched_terms.empty());

    // The limit cuts the fused list; the candidate counts cut each side.
    EXPECT_EQ(hybrid_ids(index.hybrid_search(hybrid("banana", {1.0f}, 2, fusions::Weighted{0.6f, 0.4f}))),
              (Ids{2, 4}));
    HybridQuery narrow = hybrid("banana", {1.0f}, 10, fusions::ReciprocalRank{60.0f});
    narrow.vector_candidates = 1;
    // One vector candidate, chunk 4, and no keyword candidates leave a single hit scored 1/(60 +
    // 1).
    narrow.keyword_candidates = 0;
    const auto rrf = index.hybrid_search(narrow);
    ASSERT_EQ(hybrid_ids(rrf), (Ids{4}));
    EXPECT_EQ(bits(rrf.value()[0].score), bits(1.0f / 61.0f));

    // The filter applies to both sides.
    const Filter only_b{filters::Equals{"k", V::string("b")}};
    // Only chunk 1 has k equal to "b", so neither side contributes anything else.
    EXPECT_EQ(hybrid_ids(index.hybrid_search(
                  std::move(hybrid("apple", {1.0f}, 10, fusions::Weighted{0.5f, 0.5f})).with_filter(only_b))),
              (Ids{1}));
}

TEST(HybridSearch, SidesSwitchedOffAndErrorsInOrder) {
    ExactVectorIndex index = fruit_index();
    const std::vector<float> wrong = {1.0f, 2.0f};
    // Keyword-only never looks at the embedding.
    const auto keyword_only = index.hybrid_search(hybrid("apple", wrong, 10, fusions::Weighted{0.0f, 1.0f}));
    // The wrong-length embedding does no harm, and the order is the plain BM25 order.
    EXPECT_EQ(hybrid_ids(keyword_only), (Ids{1, 4, 0, 3}));
    EXPECT_FALSE(keyword_only.value()[0].vector_score);
    EXPECT_FALSE(keyword_only.value()[0].trace.normalized_vector_score);
    // The embedding is checked before the limit and the fusion.
    EXPECT_EQ(index.hybrid_search(hybrid("apple", wrong, 0, fusions::Weighted{1.0f, -1.0f})).error().kind(),
              ErrorKind::DimensionMismatch);
    // With a valid embedding, a zero limit returns empty before the negative keyword weight is
    // reported.
    EXPECT_TRUE(index.hybrid_search(hybrid("apple", {1.0f}, 0, fusions::Weighted{1.0f, -1.0f})).value().empty());
    // A weight that is not positive switches its side off before the fusion is checked.
    EXPECT_EQ(index.hybrid_search(hybrid("apple", wrong, 3, fusions::Weighted{-1.0f, 1.0f})).error().display(),
              "invalid index format: vector_weight must be finite and non-negative");
    EXPECT_EQ(index.hybrid_search(hybrid("apple", {1.0f}, 3, fusions::Weighted{0.0f, 0.0f})).error().display(),
              "invalid index format: at least one hybrid fusion weight must be greater than zero");
    const Filter bad_range{filters::Range{"k", V::string("x"), std::nullopt}};
    // The range filter error surfaces through hybrid search too.
    EXPECT_EQ(index.hybrid_search(std::move(hybrid("apple", {1.0f}, 3, fusions::Weighted{0.5f, 0.5f}))
                                      .with_filter(bad_range))
                  .error()
                  .kind(),
              ErrorKind::InvalidRangeFilter);

    ExactVectorIndexTestAccess::drop_keyword_state(index);
    // Vector-only works without keyword state; asking the keyword side fails.
    const auto vector_only = index.hybrid_search(hybrid("apple", {1.0f}, 2, fusions::Weighted{1.0f, 0.0f}));
    EXPECT_EQ(hybrid_ids(vector_only), (Ids{4, 3}));
    EXPECT_FALSE(vector_only.value()[0].keyword_score);
    // RRF has no weights to switch a side off, so it still needs the dropped keyword state.
    EXPECT_EQ(index.hybrid_search(hybrid("apple", {1.0f}, 2, fusions::ReciprocalRank{60.0f})).error().kind(),
              ErrorKind::RetrievalStateUnavailable);
    HybridQuery no_keywords = hybrid("apple", {1.0f}, 2, fusions::ReciprocalRank{60.0f});
    // Asking for no keyword candidates skips that side, so RRF returns the vector order.
    no_keywords.keyword_candidates = 0;
    EXPECT_EQ(hybrid_ids(index.hybrid_search(no_keywords)), (Ids{4, 3}));
}

// The fruit corpus split over two indexes: each part's keyword hits, scored with
// the summed statistics and merged by score, are the whole index's hits with the
// same scores, under every way a filter reaches BM25; the hybrid lists are the
// two searches with the hybrid search's checks in front.
TEST(KeywordSearch, PartsScoredWithTheWholeStatisticsMatchTheWhole) {
    ExactVectorIndex whole = fruit_index();
    std::vector<ExactVectorIndex> parts;
    for (int p = 0; p < 2; ++p) {
        parts.push_back(ExactVectorIndex::try_with_config({1, VectorMetric::DotProduct, VectorEncoding::F32}).value());
    }
    // Chunks 0, 2 and 4 go to parts[0] and 1 and 3 to parts[1], each with its own text, metadata
    // and embedding.
    for (std::size_t i = 0; i < 5; ++i) {
        const ChunkView chunk = *whole.chunk(i);
        parts[i % 2]
            .upsert_document(Document{"doc" + std::to_string(i), "", chunk.metadata},
                             {ChunkInput{std::string(chunk.text), {static_cast<float>(i)}, {}}})
            .value();
    }
    whole.delete_document("doc4");
    // doc4 lives in parts[0], so deleting it there keeps the parts in step with the whole.
    parts[0].delete_document("doc4");
    const std::string text = "apple banana";
    Bm25QueryStatistics total;
    // Chunk counts, total lengths and per-term document frequencies add up across the parts to the
    // whole index's statistics for the query.
    for (const ExactVectorIndex& part : parts) {
        const Bm25QueryStatistics own = part.keyword_statistics(text);
        total.chunk_count += own.chunk_count;
        total.total_length += own.total_length;
        for (const auto& [term, count] : own.document_frequencies) total.document_frequencies[term] += count;
    }
    EXPECT_EQ(total, whole.keyword_statistics(text));

    using Scored = std::vector<std::pair<std::string, std::uint32_t>>;
    const std::optional<Filter> filters[] = {
        std::nullopt,
        Filter{filters::Equals{"k", V::string("a")}},  // narrowed exactly
        // Not narrowed: an infinite bound.
        Filter{filters::Or{{Filter{filters::Range{"n", V::floating(-kInf), V::integer(0)}},
                            Filter{filters::Range{"n", V::integer(2), std::nullopt}}}}},
    };
    for (const auto& filter : filters) {
        Scored want, got;
        const std::vector<KeywordHit> whole_hits = whole.keyword_search_candidates(text, 10, filter).value();
        for (const KeywordHit& hit : whole_hits) want.emplace_back(hit.document_id, bits(hit.score));
        for (const ExactVectorIndex& part : parts) {
            const std::vector<KeywordHit> hits =
                part.keyword_search_candidates_with_statistics(text, 10, filter, total).value();
            for (const KeywordHit& hit : hits) got.emplace_back(hit.document_id, bits(hit.score));
        }
        // Sorting by document id and score bits compares the hits as sets, however the parts
        // interleave.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        // Every filter must leave a hit, so the comparison is never vacuous.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }

    HybridQuery query = hybrid(text, {1.0f}, 3, fusions::Weighted{0.6f, 0.4f});
    // Builds the two candidate lists of parts[1] unfused, scoring keywords with the summed
    // statistics.
    const auto lists = parts[1].hybrid_candidate_lists(query, &total);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists.value().vector_hits.size(), 2u);  // doc3, doc1
    // Both chunks of parts[1] contain apple, so both are keyword hits.
    ASSERT_EQ(lists.value().keyword_hits.size(), 2u);
    // The top keyword hit carries the score from the summed statistics.
    EXPECT_EQ(bits(lists.value().keyword_hits[0].score),
              bits(parts[1].keyword_search_candidates_with_statistics(text, 1, std::nullopt, total).value()[0].score));
    // As in hybrid search, a wrong embedding is reported before a zero limit is honoured.
    EXPECT_EQ(parts[1].hybrid_candidate_lists(hybrid(text, {1.0f, 2.0f}, 0, fusions::Weighted{0.5f, 0.5f}), &total)
                  .error()
                  .kind(),
              ErrorKind::DimensionMismatch);
    const auto none = parts[1].hybrid_candidate_lists(hybrid(text, {1.0f}, 0, fusions::Weighted{0.5f, 0.5f}), &total);
    // A valid zero-limit query gives two empty lists.
    EXPECT_TRUE(none.value().vector_hits.empty() && none.value().keyword_hits.empty());
    // Zero weights fail validation in the list builder as well.
    EXPECT_EQ(parts[1].hybrid_candidate_lists(hybrid(text, {1.0f}, 3, fusions::Weighted{0.0f, 0.0f}), &total)
                  .error()
                  .display(),
              "invalid index format: at least one hybrid fusion weight must be greater than zero");
}

}  // namespace
}  // namespace tessarin
