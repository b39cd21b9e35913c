/*
 * Evaluates a filter tree against one chunk's metadata by recursing over the node's variant kind.
 * A missing field matches nothing except NotEquals and the children of Or. The only error comes
 * from a Range node whose bound is not numeric; And and Or stop at the first child that decides
 * the result or fails.
 */
#include "core/model/filter.h"

namespace tessarin {
namespace {

// Returns a pointer into metadata, or null when the field is absent; it is valid while the map is
// unchanged.
const MetadataValue* lookup(const MetadataMap& metadata, const std::string& field) {
    auto found = metadata.find(field);
    return found == metadata.end() ? nullptr : &found->second;
}

Result<bool> matches_range(const filters::Range& range, const MetadataMap& metadata) {
    const MetadataValue* stored = lookup(metadata, range.field);
    // A missing or non-numeric stored value fails the range before the bounds are read, so a bad
    // bound is not reported for chunks that lack the field.
    if (stored == nullptr) return false;
    const std::optional<double> x = stored->numeric_view();
    if (!x) return false;
    // Written as negated comparisons so that NaN, stored or as a bound, never excludes.
    if (range.lower) {
        const std::optional<double> bound = range.lower->numeric_view();
        if (!bound) return errors::InvalidRangeFilter{range.field};
        // Example: with bounds 1 and 5, a stored 5 is kept. A stored NaN is also kept, because
        // both NaN < 1 and NaN > 5 are false.
        if (*x < *bound) return false;
    }
    if (range.upper) {
        const std::optional<double> bound = range.upper->numeric_view();
        if (!bound) return errors::InvalidRangeFilter{range.field};
        if (*x > *bound) return false;
    }
    return true;
}

}  // namespace

Result<bool> matches(const Filter& filter, const MetadataMap& metadata) {
    switch (filter.kind()) {
        case FilterKind::Equals: {
            const auto& node = std::get<filters::Equals>(filter.node);
            const MetadataValue* stored = lookup(metadata, node.field);
            return stored != nullptr && stored->equals(node.value);
        }
        case FilterKind::NotEquals: {
            const auto& node = std::get<filters::NotEquals>(filter.node);
            const MetadataValue* stored = lookup(metadata, node.field);
            // This is the exact complement of Equals, so chunks without the field match.
            return stored == nullptr || !stored->equals(node.value);
        }
        case FilterKind::In: {
            const auto& node = std::get<filters::In>(filter.node);
            const MetadataValue* stored = lookup(metadata, node.field);
            if (stored == nullptr) return false;
            for (const MetadataValue& value : node.values) {
                if (stored->equals(value)) return true;
            }
            return false;
        }
        case FilterKind::Range:
            return matches_range(std::get<filters::Range>(filter.node), metadata);
        case FilterKind::Exists:
            return lookup(metadata, std::get<filters::Exists>(filter.node).field) != nullptr;
        case FilterKind::And:
            for (const Filter& child : std::get<filters::And>(filter.node).children) {
                Result<bool> result = matches(child, metadata);
                // An error or a false result is returned as is, and later children are not
                // evaluated.
                if (!result || !result.value()) return result;
            }
            return true;
        case FilterKind::Or:
            for (const Filter& child : std::get<filters::Or>(filter.node).children) {
                Result<bool> result = matches(child, metadata);
                if (!result || result.value()) return result;
            }
            return false;
    }
    // Reached only when kind() lies outside the enum.
    return false;
}

}  // namespace tessarin
