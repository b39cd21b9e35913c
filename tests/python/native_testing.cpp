// A test-only extension module that exposes the binding layer's shared pieces
// (argument conversions, the core error mapping, the borrow flag) so pytest can
// check them before every entry point that uses them exists. Never installed.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <condition_variable>
#include <type_traits>
#include <variant>
#include <mutex>

#include "python/binding.h"

namespace tp = tessarin::python;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Builds one core error value per kind number so a test can push every variant through the shared
// error mapping. Kinds 0 to 9 each pick a fixed variant, and any other number, including a
// negative one, falls through to CorruptIndex.
tessarin::TessarinError sample_error(int kind) {
    using namespace tessarin::errors;
    switch (kind) {
        case 0: return InvalidIdentity{"ChunkKey", "a", "must be unique within one record generation"};
        case 1: return InvalidRecordValue{"meta.x", "floats must be finite"};
        case 2: return DimensionMismatch{384, 768};
        case 3: return MissingEmbedding{"record r1 chunk c1"};
        case 4: return InvalidRangeFilter{"year"};
        case 5: return UnsupportedEncoding{"BinaryQuantized"};
        case 6: return RetrievalStateUnavailable{"hybrid"};
        case 7: return Persistence{"read", "/nowhere", "No such file or directory"};
        case 8: return InvalidQueryParameter{"alpha", "must be within [0, 1]"};
        case 9: return InvalidFormat{"vector count and dimension overflow"};
        default: return CorruptIndex{"chunks.bin", "sha256 mismatch"};
    }
}

// An object with a borrow flag whose calls can be held open from another
// thread, so tests can provoke conflicts without timing.
class BorrowProbe {
public:
    // Takes the borrow, signals entry, then waits with the lock released until
    // `let_go` is called.
    void hold(bool exclusive) {
        // Each branch creates its borrow in its own scope, so the borrow stays held for the whole
        // wait. It is dropped only after wait_inside returns, which is what lets a call from a
        // second thread meet the held flag.
        if (exclusive) {
            tp::ExclusiveBorrow borrow(flag_);
            wait_inside();
        } else {
            tp::SharedBorrow borrow(flag_);
            wait_inside();
        }
    }
    // Takes a shared borrow and releases it before returning. The 1 only shows a test that the
    // call got past the borrow.
    int read() {
        tp::SharedBorrow borrow(flag_);
        return 1;
    }
    // Same as read but with an exclusive borrow; the 2 tells the two calls apart in assertions.
    int write() {
        tp::ExclusiveBorrow borrow(flag_);
        return 2;
    }
    // The flag is set under the mutex before notify_all, so every waiting holder wakes. It is
    // never reset, so any hold started afterwards also returns without waiting.
    void let_go() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Read under the same mutex the waiters use. A test can poll this until it reaches the number
    // of open holds before it makes a conflicting call.
    int inside() {
        std::lock_guard lock(mutex_);
        return inside_;
    }

private:
    // The GIL is released around the wait so other Python threads can run and call into this
    // object while a hold is open. inside_ goes up before the wait and down after waking, so it
    // counts only callers currently blocked here.
    void wait_inside() {
        tp::without_gil([&] {
            std::unique_lock lock(mutex_);
            ++inside_;
            // The predicate form rechecks released_ after every wakeup, so a spurious wakeup
            // cannot end the hold early.
            changed_.wait(lock, [&] { return released_; });
            --inside_;
        });
    }

    tp::BorrowFlag flag_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool released_ = false;
};

// Renders a value as its kind name, a colon and the payload; the integer 5 gives the kind name
// followed by ":5". Floats are formatted through Python's str, so the text matches what Python
// prints for the same number.
std::string describe_value(const tessarin::MetadataValue& value) {
    using tessarin::MetadataKind;
    std::string kind(tessarin::metadata_kind_name(value.kind()));
    switch (value.kind()) {
        case MetadataKind::String: return kind + ":" + value.as_string();
        case MetadataKind::Integer: return kind + ":" + std::to_string(value.as_integer());
        case MetadataKind::Float: {
            nb::str text = nb::str(nb::float_(value.as_float()));
            return kind + ":" + text.c_str();
        }
        case MetadataKind::Boolean: return kind + ":" + (value.as_boolean() ? "true" : "false");
        case MetadataKind::TimestampMillis:
            return kind + ":" + std::to_string(value.as_timestamp_millis());
    }
    // Reached only if kind() returns something other than the enumerators handled above.
    return "?";
}

// A compact, unambiguous text of a filter tree for assertions.
std::string describe(const tessarin::Filter& filter) {
    namespace f = tessarin::filters;
    // Joins the child descriptions with ", " and recurses into describe, so nested And/Or trees
    // print in full.
    auto children = [](const std::vector<tessarin::Filter>& list) {
        std::string out;
        for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + describe(list[i]);
        return out;
    };
    // The final else takes every node type not matched by the earlier branches, which here is Or.
    return std::visit(
        [&](const auto& node) -> std::string {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, f::Equals>) {
                return "Equals(" + node.field + ", " + describe_value(node.value) + ")";
            } else if constexpr (std::is_same_v<Node, f::NotEquals>) {
                return "NotEquals(" + node.field + ", " + describe_value(node.value) + ")";
            } else if constexpr (std::is_same_v<Node, f::In>) {
                std::string out = "In(" + node.field + ", [";
                for (std::size_t i = 0; i < node.values.size(); ++i) {
                    out += (i ? ", " : "") + describe_value(node.values[i]);
                }
                return out + "])";
            } else if constexpr (std::is_same_v<Node, f::Range>) {
                // A missing bound prints as "-", so a range with only an upper bound shows a dash
                // in the lower position.
                return "Range(" + node.field + ", " + (node.lower ? describe_value(*node.lower) : "-") +
                       ", " + (node.upper ? describe_value(*node.upper) : "-") + ")";
            } else if constexpr (std::is_same_v<Node, f::Exists>) {
                return "Exists(" + node.field + ")";
            } else if constexpr (std::is_same_v<Node, f::And>) {
                return "And(" + children(node.children) + ")";
            } else {
                return "Or(" + children(node.children) + ")";
            }
        },
        filter.node);
}

// Each entry goes through the shared value conversion. The keys are cast to std::string, and
// insert_or_assign lets a later key that converts to the same string replace the earlier entry.
tessarin::MetadataMap to_metadata_map(nb::handle dict) {
    tessarin::MetadataMap map;
    for (auto [key, value] : nb::borrow<nb::dict>(dict)) {
        map.insert_or_assign(nb::cast<std::string>(key), tp::to_metadata_value(value));
    }
    return map;
}

}  // namespace

NB_MODULE(_tessarin_testing, m) {
    // Each converter gets a fixed argument name, so tests can check that name in error messages.
    // .none() lets None reach the converter rather than being refused by nanobind.
    m.def("to_text", [](nb::handle v) { return std::string(tp::to_text(v, "text")); }, "value"_a.none());
    m.def("to_count", [](nb::handle v) { return tp::to_count(v, "limit"); }, "value"_a.none());
    // Widened to double for Python. The value has already been narrowed to float, so any rounding
    // stays visible.
    m.def("to_f32", [](nb::handle v) { return static_cast<double>(tp::to_f32(v, "alpha")); }, "value"_a.none());
    m.def("to_bool", [](nb::handle v) { return tp::to_bool(v, "include_bm25"); }, "value"_a.none());
    m.def("to_path", [](nb::handle v) {
        std::string path = tp::to_path(v, "path");
        // Returned as bytes so the exact byte sequence the converter produced can be compared.
        return nb::bytes(path.data(), path.size());
    }, "value"_a.none());
    m.def("to_embedding", [](nb::handle v) {
        std::vector<float> values = tp::to_embedding(v, "embedding");
        // Converted to doubles element by element on the way out; the float precision is kept.
        return std::vector<double>(values.begin(), values.end());
    }, "value"_a.none());
    // The check every path that takes embeddings shares, with each way of naming
    // where the embedding came from.
    m.def("check_finite_embedding", [](std::vector<float> values, const std::string& argument,
                                       std::optional<std::string> document, std::optional<std::size_t> chunk) {
        // The origin holds argument.c_str(), which points into this lambda's string and is valid
        // only for the duration of this call.
        tp::check_finite_embedding(values, tp::EmbeddingOrigin{argument.c_str(), document, chunk});
    }, "values"_a, "argument"_a, "document"_a = nb::none(), "chunk"_a = nb::none());
    m.def("raise_core_error", [](int kind) { tp::raise_core_error(sample_error(kind)); });
    m.def("exception_class", [](const std::string& name) -> nb::object {
        // A class's row index is its identifier, so searching the table by name recovers the
        // index. An unknown name returns None.
        for (std::size_t row = 0; row < tp::exception_classes.size(); ++row) {
            if (name == tp::exception_classes[row].name) {
                return nb::borrow(tp::exception_class(tp::ExceptionClass{static_cast<std::uint8_t>(row)}));
            }
        }
        return nb::none();
    });
    // The table of exception classes: (name, [core error kinds raised as it]) in
    // registration order, then the kinds raised as ValueError.
    m.def("exception_class_table", [] {
        // Each set bit in the mask marks one core error kind; a mask of 0b101 gives [0, 2]. Only
        // the lowest error_kind_count bits are examined.
        auto kinds_of = [](std::uint32_t bits) {
            std::vector<int> kinds;
            for (std::size_t kind = 0; kind < tp::error_kind_count; ++kind) {
                if ((bits >> kind & 1) != 0) kinds.push_back(static_cast<int>(kind));
            }
            return kinds;
        };
        nb::list rows;
        for (const tp::ExceptionClassRow& row : tp::exception_classes) {
            rows.append(nb::make_tuple(nb::str(row.name), kinds_of(row.error_kinds)));
        }
        return nb::make_tuple(rows, kinds_of(tp::value_error_kinds));
    });
    // Exported so tests can loop over every kind number and check that each one is covered by the
    // table.
    m.attr("error_kind_count") = tp::error_kind_count;
    m.def("describe_value", [](nb::handle v) { return describe_value(tp::to_metadata_value(v)); },
          "value"_a.none());
    m.def("value_roundtrip", [](nb::handle v) { return tp::metadata_value_to_py(tp::to_metadata_value(v)); },
          "value"_a.none());
    m.def("metadata_roundtrip", [](nb::handle d) { return tp::metadata_to_py(to_metadata_map(d)); });
    m.def("parse_metadata", [](nb::handle v) { return tp::metadata_to_py(tp::parse_metadata(v)); },
          "value"_a.none());
    m.def("optional_metadata", [](nb::dict d) { return tp::metadata_to_py(tp::optional_metadata(d)); });
    m.def("required_item", [](nb::dict d, const std::string& key) { return tp::required_item(d, key.c_str()); });
    m.def("parse_filter", [](nb::handle w) { return describe(tp::parse_filter(w)); }, "where"_a.none());
    // Returns None when the parser yields no filter, otherwise the filter's description.
    m.def("parse_optional_filter", [](nb::handle w) -> nb::object {
        auto filter = tp::parse_optional_filter(w);
        if (!filter) return nb::none();
        return nb::str(describe(*filter).c_str());
    }, "where"_a.none());
    m.def("parse_filter_list", [](nb::handle v, const std::string& op) {
        std::vector<std::string> out;
        for (const auto& f : tp::parse_filter_list(v, op.c_str())) out.push_back(describe(f));
        return out;
    }, "value"_a.none(), "op"_a);
    // Parses `where` and evaluates it against a metadata dict, raising a range error
    // through the module's error mapping.
    m.def("matches", [](nb::handle w, nb::handle metadata) {
        // The filter is parsed before the metadata is converted, so a bad `where` is reported even
        // if the metadata is also invalid.
        tessarin::Filter filter = tp::parse_filter(w);
        return tp::unwrap(tessarin::matches(filter, to_metadata_map(metadata)));
    }, "where"_a.none(), "metadata"_a);
    // Each probe owns one flag, so provoking a conflict needs two threads calling into the same
    // instance.
    nb::class_<BorrowProbe>(m, "BorrowProbe")
        .def(nb::init<>())
        .def("hold", &BorrowProbe::hold, "exclusive"_a)
        .def("read", &BorrowProbe::read)
        .def("write", &BorrowProbe::write)
        .def("let_go", &BorrowProbe::let_go)
        .def("inside", &BorrowProbe::inside);
}
