// The inverted index from metadata field and value to chunk offsets, kept beside
// the chunks so that a filtered search scores only the candidates a filter can
// match. Derived state: never saved, rebuilt from the chunks. Reads are safe from
// several threads; insert and remove need the owner's exclusive access.
#pragma once

#include <compare>      // std::strong_ordering
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint16_t, std::uint64_t
#include <functional>   // std::less
#include <map>          // std::map
#include <optional>     // std::optional
#include <string>       // std::string
#include <span>         // std::span
#include <string_view>  // std::string_view
#include <variant>      // std::variant
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/model/filter.h"
#include "core/model/metadata.h"
#include "core/base/offset_set.h"

namespace tessarin {

/// @brief Field and value to offsets, for narrowing filters before scoring.
class MetadataFilterIndex {
public:
    void insert(std::size_t offset, const MetadataMap& metadata);
    /// `metadata` must be the map the offset was inserted with; parts never inserted
    /// are skipped.
    void remove(std::size_t offset, const MetadataMap& metadata);
    /// `remove` of many offsets at once: `offsets` ascending, `metadata[i]` the map
    /// offsets[i] was inserted with. Every set loses its offsets in one pass, so a
    /// large deletion costs about the size of the sets it touches, not a move of
    /// each set's tail per offset.
    void remove_all(std::span<const std::size_t> offsets, std::span<const MetadataMap* const> metadata);
    /// Moves one offset from the map it was inserted with to another, touching only
    /// the entries that differ.
    void replace(std::size_t offset, const MetadataMap& before, const MetadataMap& after);

    /// Offsets whose field holds a value equal (by filter equality) to `value`.
    OffsetSet equals_set(std::string_view field, const MetadataValue& value) const;

    /// A superset of the offsets `filter` can match, or no set when the index cannot
    /// narrow the filter (every live chunk is then a candidate), or the range error
    /// of a string or boolean bound.
    Result<std::optional<OffsetSet>> candidate_set(const Filter& filter) const;

    /// `candidate_set`'s answer and whether it is exact.
    struct Candidates {
        std::optional<OffsetSet> offsets;
        /// Every offset in the set matches the filter. False when an `And` had to
        /// skip a child it cannot narrow (a range with a NaN or infinite bound): the
        /// set then also holds chunks the skipped child would refuse.
        bool exact = true;
    };
    Result<Candidates> candidates(const Filter& filter) const;

    const OffsetSet& all() const noexcept { return all_; }
    std::uint64_t estimated_payload_bytes() const noexcept;

private:
    struct FloatBits {
        std::uint64_t bits;
        auto operator<=>(const FloatBits&) const = default;
    };
    struct Millis {
        std::int64_t value;
        auto operator<=>(const Millis&) const = default;
    };
    // Equality key of a value: equal keys exactly when the values are equal.
    using IndexedValue = std::variant<std::string, std::int64_t, FloatBits, bool, Millis>;

    struct FieldIndex {
        OffsetSet present;
        std::map<IndexedValue, OffsetSet> values;
        std::map<std::uint64_t, OffsetSet> numbers;  // keyed by total-order bits
        // Offsets whose numeric view is NaN: they pass every range bound, so every
        // range candidate set must hold them.
        OffsetSet nan_numbers;
    };

    static std::optional<IndexedValue> indexed_value(const MetadataValue& value);
    // `insert` and `remove` without `all`.
    void insert_fields(std::size_t offset, const MetadataMap& metadata);
    void remove_fields(std::size_t offset, const MetadataMap& metadata);
    /// The index's own set for (field, value), or null when there is none.
    const OffsetSet* find_equals(std::string_view field, const MetadataValue& value) const;
    Result<std::optional<OffsetSet>> range_candidates(const filters::Range& range) const;

    OffsetSet all_;
    std::map<std::string, FieldIndex, std::less<>> fields_;
};

}  // namespace tessarin
