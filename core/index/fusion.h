// Hybrid fusion: a vector and a keyword candidate list merged by chunk, each side's
// scores normalised (weighted fusion) or replaced by reciprocal ranks, fused into
// one score, and ordered with a fixed tie order. Pure functions of their inputs:
// the same lists and settings give bit-identical fused scores and the same order.
#pragma once

#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint64_t
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include "core/base/error.h"
#include "core/model/types.h"

namespace tessarin {

/// One chunk found by either side of a hybrid search, while the two lists are fused.
struct HybridCandidate {
    std::uint64_t chunk_id = 0;
    std::string document_id;
    std::optional<std::size_t> vector_rank;   ///< 1-based
    std::optional<std::size_t> keyword_rank;  ///< 1-based
    std::optional<float> vector_score;
    std::optional<float> keyword_score;
    std::vector<std::string> matched_terms;
    std::optional<float> normalized_vector_score;
    std::optional<float> normalized_keyword_score;
    float fused_score = 0.0f;
};

/// `InvalidFormat` naming the first fusion setting out of range.
Status validate_hybrid_fusion(const HybridFusion& fusion);

/// @brief Fusion settings that passed `validate_hybrid_fusion`: a search checks
/// them once, up front, and fuses with them at the end.
class CheckedFusion {
public:
    static Result<CheckedFusion> check(const HybridFusion& fusion);
    const HybridFusion& settings() const noexcept { return fusion_; }

private:
    explicit CheckedFusion(const HybridFusion& fusion) : fusion_(fusion) {}
    HybridFusion fusion_;
};

/// Fills the normalised and fused scores in place (validating the fusion first).
Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates, const HybridFusion& fusion);
/// The same with settings already checked.
void score_hybrid_candidates(std::vector<HybridCandidate>& candidates, const CheckedFusion& fusion);

/// The order of the fused list: higher fused score (IEEE total order), then a
/// present and smaller vector rank, then keyword rank, then the smaller chunk id.
bool compare_hybrid_candidates(const HybridCandidate& a, const HybridCandidate& b) noexcept;

/// Both lists (each best first) merged by chunk id, scored and in the fused order.
std::vector<HybridCandidate> fuse_hybrid_lists(std::vector<SearchHit> vector_hits,
                                               std::vector<KeywordHit> keyword_hits, const CheckedFusion& fusion);

}  // namespace tessarin
