/*
 * Fuses a vector hit list and a keyword hit list into one hybrid ranking. fuse_hybrid_lists merges
 * the two lists by chunk id and records each side's score and 1-based rank.
 * score_hybrid_candidates then computes a fused score, either as weighted min-max normalised
 * scores or as summed reciprocal ranks. compare_hybrid_candidates sorts the result best first.
 * Settings reach the scorer through CheckedFusion::check, which runs validate_hybrid_fusion, so
 * the overload taking a CheckedFusion does not check them again.
 */
#include "core/index/fusion.h"

#include <algorithm>  // std::sort
#include <cmath>      // std::isfinite, std::fmin, std::fmax
#include <limits>     // std::numeric_limits
#include <map>        // std::map
#include <utility>    // std::move
#include <variant>    // std::get, std::get_if

#include "core/base/numeric.h"

namespace tessarin {

Status validate_hybrid_fusion(const HybridFusion& fusion) {
    if (const auto* rrf = std::get_if<fusions::ReciprocalRank>(&fusion)) {
        // Written so that NaN fails too; -0.0 is not greater than zero.
        if (!(std::isfinite(rrf->rrf_k) && rrf->rrf_k > 0.0f)) {
            return errors::InvalidFormat{"rrf_k must be finite and greater than zero"};
        }
        return {};
    }
    // Any fusion that is not reciprocal rank is the weighted kind; like the rrf_k test, each
    // weight test is a negated positive condition so that NaN fails.
    const auto& weighted = std::get<fusions::Weighted>(fusion);
    if (!(std::isfinite(weighted.vector_weight) && weighted.vector_weight >= 0.0f)) {
        return errors::InvalidFormat{"vector_weight must be finite and non-negative"};
    }
    if (!(std::isfinite(weighted.keyword_weight) && weighted.keyword_weight >= 0.0f)) {
        return errors::InvalidFormat{"keyword_weight must be finite and non-negative"};
    }
    // With both weights zero every candidate would fuse to 0, and only the tie-breaks would rank
    // them.
    if (weighted.vector_weight == 0.0f && weighted.keyword_weight == 0.0f) {
        return errors::InvalidFormat{"at least one hybrid fusion weight must be greater than zero"};
    }
    return {};
}

namespace {

// Min-max normalisation of one side: finite scores only; a range too small to
// divide by (all equal, or one score) makes every present score 1.
template <typename Score, typename Normalized>
void normalize_side(std::vector<HybridCandidate>& candidates, Score score_of, Normalized normalized_of) {
    // Starting at +inf and -inf lets the first finite score set both bounds.
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (const HybridCandidate& candidate : candidates) {
        const std::optional<float>& score = score_of(candidate);
        if (!score || !std::isfinite(*score)) continue;
        low = std::fmin(low, *score);
        high = std::fmax(high, *score);
        any = true;
    }
    if (!any) return;
    const float range = high - low;
    // This is 2^-23, the float spacing at 1.0. For example, scores 0.2, 0.6 and 1.0 give a range
    // of 0.8 and normalise to 0, 0.5 and 1, while a single score or equal scores all become 1.
    constexpr float smallest_range = 0x1p-23f;
    for (HybridCandidate& candidate : candidates) {
        const std::optional<float>& score = score_of(candidate);
        // A missing or non-finite score leaves the candidate's normalised value as it already was.
        if (!score || !std::isfinite(*score)) continue;
        normalized_of(candidate) = range > smallest_range ? (*score - low) / range : 1.0f;
    }
}

}  // namespace

Result<CheckedFusion> CheckedFusion::check(const HybridFusion& fusion) {
    if (Status valid = validate_hybrid_fusion(fusion); !valid) return std::move(valid).error();
    return CheckedFusion(fusion);
}

Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates, const HybridFusion& fusion) {
    auto checked = CheckedFusion::check(fusion);
    if (!checked) return std::move(checked).error();
    score_hybrid_candidates(candidates, checked.value());
    return {};
}

void score_hybrid_candidates(std::vector<HybridCandidate>& candidates, const CheckedFusion& checked) {
    const HybridFusion& fusion = checked.settings();
    if (const auto* weighted = std::get_if<fusions::Weighted>(&fusion)) {
        normalize_side(
            candidates, [](const HybridCandidate& c) -> const std::optional<float>& { return c.vector_score; },
            [](HybridCandidate& c) -> std::optional<float>& { return c.normalized_vector_score; });
        normalize_side(
            candidates, [](const HybridCandidate& c) -> const std::optional<float>& { return c.keyword_score; },
            [](HybridCandidate& c) -> std::optional<float>& { return c.normalized_keyword_score; });
        for (HybridCandidate& candidate : candidates) {
            // A side with no normalised score adds 0. For example, weights 0.7 and 0.3 with
            // normalised scores 1 and 0.5 fuse to 0.85.
            const float vector_part = weighted->vector_weight * candidate.normalized_vector_score.value_or(0.0f);
            const float keyword_part = weighted->keyword_weight * candidate.normalized_keyword_score.value_or(0.0f);
            candidate.fused_score = vector_part + keyword_part;
        }
        return;
    }
    const float k = std::get<fusions::ReciprocalRank>(fusion).rrf_k;
    for (HybridCandidate& candidate : candidates) {
        // Reciprocal rank reads only ranks, so normalised scores are cleared and none from an
        // earlier weighted scoring survives.
        candidate.normalized_vector_score.reset();
        candidate.normalized_keyword_score.reset();
        // Ranks are 1-based. With k = 60, rank 1 gives 1/61 and rank 2 gives 1/62, and a chunk
        // found by both lists adds the two.
        const float v = candidate.vector_rank ? 1.0f / (k + static_cast<float>(*candidate.vector_rank)) : 0.0f;
        const float w = candidate.keyword_rank ? 1.0f / (k + static_cast<float>(*candidate.keyword_rank)) : 0.0f;
        candidate.fused_score = v + w;
    }
}

bool compare_hybrid_candidates(const HybridCandidate& a, const HybridCandidate& b) noexcept {
    // Fused scores are compared through their f32_total_order_key values, higher first; the
    // tie-breaks below decide equal scores.
    const auto ka = f32_total_order_key(a.fused_score), kb = f32_total_order_key(b.fused_score);
    if (ka != kb) return ka > kb;
    // Present ranks first, then the smaller.
    auto rank_before = [](const std::optional<std::size_t>& x, const std::optional<std::size_t>& y) -> int {
        if (x.has_value() != y.has_value()) return x.has_value() ? -1 : 1;
        if (!x || *x == *y) return 0;
        return *x < *y ? -1 : 1;
    };
    if (const int order = rank_before(a.vector_rank, b.vector_rank); order != 0) return order < 0;
    if (const int order = rank_before(a.keyword_rank, b.keyword_rank); order != 0) return order < 0;
    // Chunk ids are unique among merged candidates, so this last tie-break makes the order strict
    // and independent of input order.
    return a.chunk_id < b.chunk_id;
}

std::vector<HybridCandidate> fuse_hybrid_lists(std::vector<SearchHit> vector_hits,
                                               std::vector<KeywordHit> keyword_hits, const CheckedFusion& fusion) {
    // An ordered map keyed by chunk id merges a chunk that both searches found into one candidate,
    // and hands the candidates on in ascending chunk-id order.
    std::map<std::uint64_t, HybridCandidate> merged;
    for (std::size_t i = 0; i < vector_hits.size(); ++i) {
        SearchHit& hit = vector_hits[i];
        HybridCandidate& candidate = merged[hit.chunk_id];
        candidate.chunk_id = hit.chunk_id;
        candidate.document_id = std::move(hit.document_id);
        candidate.vector_score = hit.score;
        candidate.vector_rank = i + 1;
    }
    for (std::size_t i = 0; i < keyword_hits.size(); ++i) {
        KeywordHit& hit = keyword_hits[i];
        HybridCandidate& candidate = merged[hit.chunk_id];
        candidate.chunk_id = hit.chunk_id;
        // For a chunk on both lists, the keyword hit's document id replaces the one taken from the
        // vector hit.
        candidate.document_id = std::move(hit.document_id);
        candidate.keyword_score = hit.score;
        candidate.keyword_rank = i + 1;
        candidate.matched_terms = std::move(hit.matched_terms);
    }
    std::vector<HybridCandidate> candidates;
    candidates.reserve(merged.size());
    for (auto& [chunk_id, candidate] : merged) candidates.push_back(std::move(candidate));
    score_hybrid_candidates(candidates, fusion);
    std::sort(candidates.begin(), candidates.end(), compare_hybrid_candidates);
    return candidates;
}

}  // namespace tessarin
