/*
 * Implements the persisted names of the enums, their parsers, the metadata overlay and two rvalue
 * builders on `HybridQuery`. Each parser tries every enumerator through its name function, so a
 * name always parses back to the enumerator that produced it.
 */
#include "core/model/types.h"

#include <cmath>  // std::isfinite

namespace tessarin {

std::string_view vector_metric_name(VectorMetric metric) noexcept {
    switch (metric) {
        case VectorMetric::DotProduct: return "DotProduct";
        case VectorMetric::Cosine: return "Cosine";
    }
    return "Unknown";
}

std::string_view retrieval_mode_name(RetrievalMode mode) noexcept {
    // Any value other than Semantic, including one outside the enum, is named "Hybrid".
    return mode == RetrievalMode::Semantic ? "Semantic" : "Hybrid";
}

std::string_view vector_encoding_name(VectorEncoding encoding) noexcept {
    switch (encoding) {
        case VectorEncoding::F32: return "F32";
        case VectorEncoding::F16: return "F16";
        case VectorEncoding::BF16: return "BF16";
        case VectorEncoding::I8ScalarQuantized: return "I8ScalarQuantized";
        case VectorEncoding::BinaryQuantized: return "BinaryQuantized";
    }
    return "Unknown";
}

std::optional<VectorMetric> parse_vector_metric(std::string_view name) noexcept {
    for (auto metric : {VectorMetric::DotProduct, VectorMetric::Cosine}) {
        if (vector_metric_name(metric) == name) return metric;
    }
    return std::nullopt;
}

std::optional<VectorEncoding> parse_vector_encoding(std::string_view name) noexcept {
    for (auto encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                          VectorEncoding::I8ScalarQuantized, VectorEncoding::BinaryQuantized}) {
        if (vector_encoding_name(encoding) == name) return encoding;
    }
    return std::nullopt;
}

MetadataMap overlay_metadata(MetadataMap base, const MetadataMap& overlay) {
    // The overlay wins: base {lang: en, page: 1} with overlay {page: 2} gives {lang: en, page: 2}.
    for (const auto& [key, value] : overlay) base.insert_or_assign(key, value);
    return base;
}

HybridQuery HybridQuery::with_filter(std::optional<Filter> replacement) && {
    filter = std::move(replacement);
    return std::move(*this);
}

Result<HybridQuery> HybridQuery::try_with_alpha(float alpha) && {
    // The negated range check also rejects NaN, because every comparison with NaN is false.
    if (!std::isfinite(alpha) || !(alpha >= 0.0f && alpha <= 1.0f)) {
        // On this path `*this` is not moved from, so the caller's query keeps its state.
        return errors::InvalidQueryParameter{
            "alpha", "alpha must be finite and between 0 and 1; use 1 for vector-only or 0 for BM25-only"};
    }
    // Example: alpha 0.25 yields Weighted{0.25, 0.75}, and alpha 1 puts all the weight on the
    // vector side.
    fusion = fusions::Weighted{alpha, 1.0f - alpha};
    return std::move(*this);
}

}  // namespace tessarin
