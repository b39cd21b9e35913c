/*
 * Maintains a metadata filter index's inverted sets and answers filters from them. Each inserted
 * offset joins `all_` and, for each field, `present`, the equality set keyed by its IndexedValue,
 * and either the ordered numeric set keyed by total-order bits or `nan_numbers`. `remove`,
 * `remove_all` and `replace` undo exactly those steps and drop map entries whose set becomes
 * empty. Because keys are recomputed from the map, removal needs the same map the offset was
 * inserted with. `candidates` walks a filter tree: it turns leaves into sets through `find_equals`
 * and `range_candidates`, combines them by intersection, union and difference against `all_`, and
 * tracks whether the result is exact.
 */
#include "core/index/metadata_index.h"
#include "core/base/numeric.h"

#include <algorithm>  // std::sort
#include <bit>        // std::bit_cast
#include <cmath>      // std::isnan, std::isinf
#include <limits>     // std::numeric_limits
#include <unordered_map>  // std::unordered_map

namespace tessarin {

namespace {

// -0.0 compares equal to 0.0, so folding it gives both the same bit pattern (all zero) and hence
// one equality key and one numeric bucket.
double without_negative_zero(double x) { return x == 0.0 ? 0.0 : x; }

// Maps doubles to unsigned keys whose order is the IEEE total order.
std::uint64_t total_order_key(double x) {
    // A non-negative double gets its sign bit set, which lifts it above every negative. A negative
    // one has every bit flipped, so a larger magnitude gives a smaller key. For example, 1.0
    // (0x3FF0000000000000) becomes 0xBFF0000000000000, and -1.0 (0xBFF0000000000000) becomes
    // 0x400FFFFFFFFFFFFF, so -1 sorts below 1.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Offsets of many sets, as one set: gathering and sorting once beats repeated
// pairwise unions when a range or an `$in` spans many keys.
class UnionBuilder {
public:
    /// `set` must outlive `build()`; empty sets are skipped.
    void add(const OffsetSet& set) {
        // Skipping empty sets lets `build` take the single-set shortcut even when empty sets were
        // offered.
        if (!set.empty()) sets_.push_back(&set);
    }
    OffsetSet build() const {
        // With exactly one non-empty set, the union is that set, copied without calling
        // `union_of`.
        if (sets_.size() == 1) return *sets_.front();
        return OffsetSet::union_of(sets_);
    }

private:
    // These are pointers into sets owned by the index, not copies, hence the lifetime rule on
    // `add`.
    std::vector<const OffsetSet*> sets_;
};

// Every set member is charged eight bytes by `estimated_payload_bytes`.
std::uint64_t saturating_mul8(std::uint64_t a) noexcept { return saturating_mul(a, 8); }

}  // namespace

// NaN equals nothing, so it has no key. Infinities equal themselves and get one,
// so an equality filter on infinity finds the chunks that store it.
std::optional<MetadataFilterIndex::IndexedValue> MetadataFilterIndex::indexed_value(
    const MetadataValue& value) {
    // Each kind lands in its own variant alternative. std::variant compares the alternative index
    // first, so keys of different kinds never compare equal.
    switch (value.kind()) {
        case MetadataKind::String: return IndexedValue(std::in_place_index<0>, value.as_string());
        case MetadataKind::Integer: return IndexedValue(std::in_place_index<1>, value.as_integer());
        case MetadataKind::Float: {
            const double x = value.as_float();
            if (std::isnan(x)) return std::nullopt;
            // Floats are keyed by their bits after folding -0.0, so equal finite values, and
            // infinities of the same sign, share one key.
            return IndexedValue(std::in_place_index<2>,
                                FloatBits{std::bit_cast<std::uint64_t>(without_negative_zero(x))});
        }
        case MetadataKind::Boolean: return IndexedValue(std::in_place_index<3>, value.as_boolean());
        case MetadataKind::TimestampMillis:
            return IndexedValue(std::in_place_index<4>, Millis{value.as_timestamp_millis()});
    }
    // Reached only for a kind outside the cases above; such a value gets no equality key.
    return std::nullopt;
}

void MetadataFilterIndex::insert(std::size_t offset, const MetadataMap& metadata) {
    // `all_` records every live offset whatever its fields. NotEquals subtracts from it, and an
    // And that narrows nothing returns it.
    all_.insert(offset);
    insert_fields(offset, metadata);
}

void MetadataFilterIndex::insert_fields(std::size_t offset, const MetadataMap& metadata) {
    for (const auto& [name, value] : metadata) {
        auto field = fields_.find(name);
        // The first use of a field name creates its FieldIndex. No step in this file erases a
        // field entry, even after its sets empty.
        if (field == fields_.end()) field = fields_.emplace(name, FieldIndex{}).first;
        FieldIndex& index = field->second;
        index.present.insert(offset);
        if (auto key = indexed_value(value)) index.values[std::move(*key)].insert(offset);
        // Any value with a numeric view also enters the numeric side, so one value can be in both
        // `values` (for equality) and `numbers` (for ranges).
        if (auto number = value.numeric_view()) {
            // NaN is kept apart because it must pass every range bound, and an ordered key range
            // cannot express that.
            if (std::isnan(*number)) {
                index.nan_numbers.insert(offset);
            } else {
                // Folding -0.0 puts 0.0 and -0.0 in one bucket, so a range bound of 0 reaches
                // both.
                index.numbers[total_order_key(without_negative_zero(*number))].insert(offset);
            }
        }
    }
}

void MetadataFilterIndex::remove(std::size_t offset, const MetadataMap& metadata) {
    all_.erase(offset);
    remove_fields(offset, metadata);
}

void MetadataFilterIndex::remove_fields(std::size_t offset, const MetadataMap& metadata) {
    for (const auto& [name, value] : metadata) {
        auto field = fields_.find(name);
        // A field never inserted has nothing to undo.
        if (field == fields_.end()) continue;
        FieldIndex& index = field->second;
        index.present.erase(offset);
        if (auto key = indexed_value(value)) {
            if (auto entry = index.values.find(*key); entry != index.values.end()) {
                entry->second.erase(offset);
                // Empty buckets are erased so that range scans and the payload estimate only visit
                // keys that some offset still holds.
                if (entry->second.empty()) index.values.erase(entry);
            }
        }
        if (auto number = value.numeric_view()) {
            if (std::isnan(*number)) {
                index.nan_numbers.erase(offset);
            } else if (auto entry = index.numbers.find(total_order_key(without_negative_zero(*number)));
                       entry != index.numbers.end()) {
                entry->second.erase(offset);
                if (entry->second.empty()) index.numbers.erase(entry);
            }
        }
    }
}

// Works in two passes. The first collects, for each affected set, the offsets leaving it. Because
// `offsets` is ascending and appended in order, each list stays sorted, which `erase_sorted`
// relies on. The second pass erases each list in one call per set.
void MetadataFilterIndex::remove_all(std::span<const std::size_t> offsets,
                                     std::span<const MetadataMap* const> metadata) {
    // Each set's leaving offsets, gathered in ascending order (the order of
    // `offsets`); a value's or number's entry goes once its set is empty.
    struct Leaving {
        std::vector<std::size_t> offsets;
        FieldIndex* field = nullptr;
        // Saved map iterators let an emptied entry be erased without a second lookup.
        std::optional<std::map<IndexedValue, OffsetSet>::iterator> value;
        std::optional<std::map<std::uint64_t, OffsetSet>::iterator> number;
    };
    // Keyed by set address, so offsets from different maps that reach the same set gather into one
    // list.
    std::unordered_map<OffsetSet*, Leaving> leaving;
    // Chunks that share a map (a document's usually do) share their targets.
    const MetadataMap* last = nullptr;
    std::vector<Leaving*> targets;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Only the pointer is compared. Equal maps at different addresses just recompute the same
        // targets.
        if (metadata[i] != last) {
            last = metadata[i];
            targets.clear();
            for (const auto& [name, value] : *last) {
                auto field = fields_.find(name);
                if (field == fields_.end()) continue;
                FieldIndex& index = field->second;
                Leaving& present = leaving[&index.present];
                // `present` gets no value or number iterator, so a field's `present` set is never
                // removed here, only emptied.
                present.field = &index;
                targets.push_back(&present);
                if (auto key = indexed_value(value)) {
                    if (auto entry = index.values.find(*key); entry != index.values.end()) {
                        Leaving& target = leaving[&entry->second];
                        target.field = &index;
                        target.value = entry;
                        targets.push_back(&target);
                    }
                }
                if (auto number = value.numeric_view()) {
                    if (std::isnan(*number)) {
                        Leaving& target = leaving[&index.nan_numbers];
                        target.field = &index;
                        targets.push_back(&target);
                    } else if (auto entry = index.numbers.find(total_order_key(without_negative_zero(*number)));
                               entry != index.numbers.end()) {
                        Leaving& target = leaving[&entry->second];
                        target.field = &index;
                        target.number = entry;
                        targets.push_back(&target);
                    }
                }
            }
        }
        // Each offset joins every target list of its map, once.
        for (Leaving* target : targets) target->offsets.push_back(offsets[i]);
    }
    // `all_` also loses the offsets in one sorted pass.
    all_.erase_sorted(offsets);
    for (auto& [set, target] : leaving) {
        set->erase_sorted(target.offsets);
        if (!set->empty()) continue;
        // Erasing by saved iterator stays valid across the loop: erasing from a std::map
        // invalidates only the erased element, and each entry appears as a key in `leaving` at
        // most once.
        if (target.value) target.field->values.erase(*target.value);
        if (target.number) target.field->numbers.erase(*target.number);
    }
}

// A field whose value changed, say from 1 to 2, lands in both `gone` (with 1) and `added` (with
// 2). Fields that are equal on both sides are not touched.
void MetadataFilterIndex::replace(std::size_t offset, const MetadataMap& before, const MetadataMap& after) {
    MetadataMap gone, added;
    for (const auto& [name, value] : before) {
        auto kept = after.find(name);
        if (kept == after.end() || !(kept->second == value)) gone.emplace(name, value);
    }
    for (const auto& [name, value] : after) {
        auto kept = before.find(name);
        if (kept == before.end() || !(kept->second == value)) added.emplace(name, value);
    }
    // `all` keeps the offset.
    remove_fields(offset, gone);
    insert_fields(offset, added);
}

// Returns null when the value has no key (NaN), the field is unknown, or no offset holds the
// value. The pointer refers into the index and lasts until the next change to it.
const OffsetSet* MetadataFilterIndex::find_equals(std::string_view field, const MetadataValue& value) const {
    auto key = indexed_value(value);
    if (!key) return nullptr;
    auto found = fields_.find(field);
    if (found == fields_.end()) return nullptr;
    auto entry = found->second.values.find(*key);
    return entry == found->second.values.end() ? nullptr : &entry->second;
}

OffsetSet MetadataFilterIndex::equals_set(std::string_view field, const MetadataValue& value) const {
    const OffsetSet* set = find_equals(field, value);
    return set == nullptr ? OffsetSet{} : *set;
}

// A bound with no numeric view is an InvalidRangeFilter naming the field.
Result<std::optional<OffsetSet>> MetadataFilterIndex::range_candidates(const filters::Range& range) const {
    std::optional<double> lower, upper;
    if (range.lower) {
        lower = range.lower->numeric_view();
        if (!lower) return errors::InvalidRangeFilter{range.field};
    }
    if (range.upper) {
        upper = range.upper->numeric_view();
        if (!upper) return errors::InvalidRangeFilter{range.field};
    }
    // An unbounded or NaN bound cannot narrow: leave it to matching every chunk.
    for (const auto& bound : {lower, upper}) {
        // An engaged result with no set means "cannot narrow". That differs from an empty set,
        // which means nothing can match.
        if (bound && (std::isnan(*bound) || std::isinf(*bound))) return std::optional<OffsetSet>{};
    }
    auto found = fields_.find(range.field);
    // No chunk has ever held the field, so nothing can match.
    if (found == fields_.end()) return std::optional<OffsetSet>{OffsetSet{}};
    const FieldIndex& index = found->second;

    UnionBuilder candidates;
    // Stored NaN passes every bound, even crossed ones.
    candidates.add(index.nan_numbers);
    // A missing lower bound takes key 0, below every key, and a missing upper bound takes the
    // maximum. With bounds -1 and 1, the keys 0x400FFFFFFFFFFFFF and 0xBFF0000000000000 enclose
    // those of -0.5, 0 and 0.5.
    const std::uint64_t low_key = lower ? total_order_key(without_negative_zero(*lower)) : 0;
    const std::uint64_t high_key =
        upper ? total_order_key(without_negative_zero(*upper)) : std::numeric_limits<std::uint64_t>::max();
    // Crossed bounds select no numbers and leave only the NaN offsets. lower_bound and upper_bound
    // include keys equal to either bound.
    if (low_key <= high_key) {
        auto first = index.numbers.lower_bound(low_key);
        auto last = index.numbers.upper_bound(high_key);
        for (auto entry = first; entry != last; ++entry) candidates.add(entry->second);
    }
    return std::optional<OffsetSet>{candidates.build()};
}

// The exactness flag is dropped, so callers only learn the superset.
Result<std::optional<OffsetSet>> MetadataFilterIndex::candidate_set(const Filter& filter) const {
    auto result = candidates(filter);
    if (!result) return std::move(result).error();
    return std::move(result.value().offsets);
}

// Every set below is exactly the offsets the node matches (among the live ones),
// except where an `And` skips a child: its intersection then only bounds the
// matches, and so does every set built from it.
Result<MetadataFilterIndex::Candidates> MetadataFilterIndex::candidates(const Filter& filter) const {
    switch (filter.kind()) {
        case FilterKind::Equals: {
            const auto& node = std::get<filters::Equals>(filter.node);
            return Candidates{equals_set(node.field, node.value)};
        }
        case FilterKind::NotEquals: {
            const auto& node = std::get<filters::NotEquals>(filter.node);
            // Offsets that lack the field are kept too, since only those holding an equal value
            // are subtracted.
            return Candidates{OffsetSet::set_difference(all_, equals_set(node.field, node.value))};
        }
        case FilterKind::In: {
            const auto& node = std::get<filters::In>(filter.node);
            UnionBuilder union_of;
            for (const MetadataValue& value : node.values) {
                // Values with no set (NaN, unknown field, unheld value) add nothing.
                if (const OffsetSet* set = find_equals(node.field, value)) union_of.add(*set);
            }
            return Candidates{union_of.build()};
        }
        case FilterKind::Range: {
            auto range = range_candidates(std::get<filters::Range>(filter.node));
            if (!range) return std::move(range).error();
            return Candidates{std::move(range.value())};
        }
        case FilterKind::Exists: {
            auto found = fields_.find(std::get<filters::Exists>(filter.node).field);
            return Candidates{found == fields_.end() ? OffsetSet{} : found->second.present};
        }
        case FilterKind::And: {
            std::vector<OffsetSet> sets;
            bool exact = true;
            for (const Filter& child : std::get<filters::And>(filter.node).children) {
                auto result = candidates(child);
                // A child's error ends the whole evaluation.
                if (!result) return result;
                // A child with no set cannot narrow. It is skipped, and the result becomes
                // inexact.
                if (result.value().offsets) {
                    sets.push_back(std::move(*result.value().offsets));
                    exact = exact && result.value().exact;
                } else {
                    exact = false;
                }
            }
            // With no children, this is all live offsets and exact. If every child was skipped, it
            // is all live offsets and inexact.
            if (sets.empty()) return Candidates{all_, exact};
            // Smallest first keeps every intermediate result small.
            std::sort(sets.begin(), sets.end(),
                      [](const OffsetSet& a, const OffsetSet& b) { return a.size() < b.size(); });
            OffsetSet running = std::move(sets.front());
            // Stops as soon as the running intersection is empty, since no later set can refill
            // it.
            for (std::size_t i = 1; i < sets.size() && !running.empty(); ++i) {
                running = OffsetSet::set_intersection(running, sets[i]);
            }
            // Nothing left: nothing can match, whatever was skipped.
            const bool settled = exact || running.empty();
            return Candidates{std::move(running), settled};
        }
        case FilterKind::Or: {
            OffsetSet running;
            bool exact = true;
            for (const Filter& child : std::get<filters::Or>(filter.node).children) {
                auto result = candidates(child);
                // One child that cannot narrow makes the whole Or unable to narrow, so that
                // child's set-less result is returned as is.
                if (!result || !result.value().offsets) return result;
                running = OffsetSet::set_union(running, *result.value().offsets);
                exact = exact && result.value().exact;
            }
            return Candidates{std::move(running), exact};
        }
    }
    // A kind outside the cases above cannot be narrowed.
    return Candidates{std::nullopt, false};
}

// Charges eight bytes per member of every set, plus each field name's length. An equality key
// costs its string length, one byte for a bool, and eight bytes otherwise; a numeric key costs
// eight. For example, three offsets under the string key "abc" cost 24 + 3 = 27.
std::uint64_t MetadataFilterIndex::estimated_payload_bytes() const noexcept {
    std::uint64_t total = saturating_mul8(all_.size());
    for (const auto& [name, index] : fields_) {
        total = saturating_add(total, name.size());
        total = saturating_add(total, saturating_mul8(index.present.size()));
        total = saturating_add(total, saturating_mul8(index.nan_numbers.size()));
        for (const auto& [key, set] : index.values) {
            std::uint64_t key_bytes = 8;
            if (const auto* text = std::get_if<std::string>(&key)) key_bytes = text->size();
            if (std::holds_alternative<bool>(key)) key_bytes = 1;
            total = saturating_add(total, saturating_add(saturating_mul8(set.size()), key_bytes));
        }
        for (const auto& [key, set] : index.numbers) {
            total = saturating_add(total, saturating_add(saturating_mul8(set.size()), 8));
        }
    }
    return total;
}

}  // namespace tessarin
