// The binding layer's shared conventions, written once for every entry point:
// the module's exception classes and the one mapping from core errors to them,
// argument conversions with their fixed error wording, the per-object borrow
// flag, and running core work with the interpreter lock released; and the search
// results every class converts alike. Defined in python/convert.cpp, values.cpp,
// batch.cpp and hits.cpp; the classes register from their own sources.
//
// Every function here expects the interpreter lock to be held. Failures raise a
// Python exception by throwing `nanobind::python_error`, which nanobind turns back
// into the pending exception when the bound call returns.
#pragma once

#include <nanobind/nanobind.h>

#include <array>             // std::array
#include <atomic>            // std::atomic
#include <cstddef>           // std::size_t
#include <cstdint>           // std::uint8_t, std::uint32_t, std::uint64_t
#include <functional>        // std::function
#include <initializer_list>  // std::initializer_list
#include <limits>            // std::numeric_limits
#include <optional>          // std::optional
#include <span>              // std::span
#include <variant>           // std::variant_size_v
#include <string>            // std::string
#include <string_view>       // std::string_view
#include <utility>           // std::move
#include <vector>            // std::vector

#include "core/base/error.h"
#include "core/model/filter.h"
#include "core/model/metadata.h"
#include "core/model/types.h"

namespace tessarin {
class ExactVectorIndex;
struct ChunkView;
struct DocumentView;
struct IndexFileSizeReport;
struct Record;
}  // namespace tessarin

namespace tessarin::python {

namespace nb = nanobind;

/// One row of the module's exception classes.
struct ExceptionClassRow {
    const char* name;            ///< as registered in the module, and its `__qualname__`
    std::uint32_t error_kinds;   ///< bit k set: core errors of kind k raise this class
};

/// The bits of `kinds` as `ExceptionClassRow::error_kinds` holds them.
constexpr std::uint32_t error_kind_bits(std::initializer_list<ErrorKind> kinds) {
    std::uint32_t bits = 0;
    for (ErrorKind kind : kinds) bits |= std::uint32_t{1} << static_cast<unsigned>(kind);
    return bits;
}

/// The module's exception classes, in registration order: the one list that the
/// registration, the core error mapping and the tests (which check the stub and the
/// package against it) read. The first row is the base of every other.
inline constexpr std::array exception_classes{
    ExceptionClassRow{"TessarinError", error_kind_bits({ErrorKind::InvalidRecordValue, ErrorKind::MissingEmbedding})},
    ExceptionClassRow{"DimensionMismatchError", error_kind_bits({ErrorKind::DimensionMismatch})},
    ExceptionClassRow{"PersistenceError", error_kind_bits({ErrorKind::Persistence})},
    ExceptionClassRow{"FilterError", error_kind_bits({ErrorKind::InvalidRangeFilter})},
    ExceptionClassRow{"UnsupportedFormatError",
                      error_kind_bits({ErrorKind::UnsupportedEncoding, ErrorKind::InvalidFormat})},
    ExceptionClassRow{"CorruptIndexError", error_kind_bits({ErrorKind::CorruptIndex})},
    ExceptionClassRow{"InvalidIdentityError", error_kind_bits({ErrorKind::InvalidIdentity})},
    ExceptionClassRow{"RetrievalCapabilityUnavailableError",
                      error_kind_bits({ErrorKind::RetrievalStateUnavailable})},
};
/// Core error kinds raised as the built-in ValueError, outside the module's classes.
inline constexpr std::uint32_t value_error_kinds = error_kind_bits({ErrorKind::InvalidQueryParameter});

inline constexpr std::size_t error_kind_count = std::variant_size_v<TessarinError::Variant>;
static_assert([] {
    std::uint32_t seen = value_error_kinds;
    for (const ExceptionClassRow& row : exception_classes) {
        if ((seen & row.error_kinds) != 0) return false;
        seen |= row.error_kinds;
    }
    return seen == (std::uint32_t{1} << error_kind_count) - 1;
}(), "every core error kind raises exactly one class");

/// A row of `exception_classes`.
struct ExceptionClass {
    std::uint8_t row;
};
/// The row named `name`; a name not in the table does not compile.
consteval ExceptionClass exception_class_named(std::string_view name) {
    for (std::size_t row = 0; row < exception_classes.size(); ++row) {
        if (std::string_view(exception_classes[row].name) == name) return ExceptionClass{static_cast<std::uint8_t>(row)};
    }
    throw "no such exception class";
}

/// The class object, made once per process on first use and kept for its
/// lifetime (a borrowed reference). Throws `python_error` if creation fails.
PyObject* exception_class(ExceptionClass which);

/// Raises `type(message)`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
/// Raises `type(message)` with `cause` as its `__cause__`, so the original error
/// and its traceback stay visible.
[[noreturn]] void raise_chained(nb::python_error& cause, PyObject* type, const std::string& message);

/// Raises the exception for a core error: the class chosen by its kind, the
/// complete display text as the single argument, after `prefix` when one is given
/// (which argument, which row of a batch).
[[noreturn]] void raise_core_error(const TessarinError& error, std::string_view prefix = {});

/// The result's value, or the core error raised.
template <typename T>
T unwrap(Result<T>&& result) {
    if (!result) raise_core_error(result.error());
    return std::move(result).value();
}
inline void unwrap(Status&& status) {
    if (!status) raise_core_error(status.error());
}

/// Runs core work with the interpreter lock released. `work` must not touch
/// Python objects; the lock is taken back before returning or unwinding.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
    nb::gil_scoped_release released;
    return work();
}

// Argument conversions. `name` is the parameter name used in
// "argument '{name}': {description}" when the conversion fails with TypeError;
// other exception classes (OverflowError, UnicodeEncodeError, ...) pass unchanged.

/// A `str` (or subclass) as UTF-8. The view borrows the string's own UTF-8
/// buffer: it stays valid while `value` is alive, even with the lock released.
std::string_view to_text(nb::handle value, const char* name);
/// The same check without the argument prefix, for values read from dictionaries.
std::string_view text_value(nb::handle value);
/// An integer (or `__index__`) from 0 to 2**64 - 1; negatives and larger values
/// raise OverflowError.
std::uint64_t to_count(nb::handle value, const char* name);
/// Any integer (anything with `__index__`), saturated to the range of long long,
/// for arguments whose range check words its own error.
long long to_saturated_int(nb::handle value, const char* name);
/// Anything `float()` accepts, rounded to the nearest f32.
float to_f32(nb::handle value, const char* name);
/// `True`, `False` or a NumPy boolean scalar.
bool to_bool(nb::handle value, const char* name);
/// The same test without raising: false when `value` is no boolean.
bool to_bool_if_boolean(nb::handle value, bool& out);
/// A `str` or `os.PathLike` giving `str`, encoded with the file-system encoding;
/// `bytes` paths are refused, and a path holding a NUL raises ValueError.
std::string to_path(nb::handle value, const char* name);
/// Where an embedding came from, for the message that refuses it.
struct EmbeddingOrigin {
    const char* argument;                      ///< the parameter it arrived in
    std::optional<std::string_view> document;  ///< the id of the document (or record) holding it
    std::optional<std::size_t> chunk;          ///< its chunk's position in that document's list
    std::optional<std::size_t> row = {};       ///< its row in a batch of queries
};
/// Every embedding entering the engine passes here: a NaN or infinite element
/// would score NaN (or infinity) against every query and rank first for all of
/// them. Raises ValueError "argument '{argument}': [document '{id}', chunk {n}: ]
/// the embedding value at position {i} is {NaN|inf|-inf}; embeddings must hold
/// finite numbers (as 32-bit floats)" for the first such element. One pass over
/// the values; call it on the converted f32 values, before the core runs.
void check_finite_embedding(std::span<const float> embedding, const EmbeddingOrigin& origin);
/// @brief The queries of a batch search as one row-major matrix of f32: read in
/// place from a C-contiguous float32 buffer (the buffer is held until the matrix
/// goes), converted otherwise.
class QueryMatrix {
public:
    QueryMatrix() = default;
    ~QueryMatrix();
    QueryMatrix(const QueryMatrix&) = delete;
    QueryMatrix& operator=(const QueryMatrix&) = delete;

    std::span<const float> values() const noexcept { return values_; }
    std::size_t count() const noexcept { return count_; }
    std::size_t length() const noexcept { return length_; }
    /// The first row whose length is not the index dimension, and that length.
    std::optional<std::size_t> mismatched_row;
    std::size_t mismatched_length = 0;

private:
    friend void to_query_matrix(nb::handle value, const char* name, std::size_t dimension, QueryMatrix& out);
    std::span<const float> values_;
    std::size_t count_ = 0;
    std::size_t length_ = 0;
    std::vector<float> owned_;
    Py_buffer view_{};
    bool holds_view_ = false;
};
/// `value` as a batch of query embeddings: a 2-D float32/float64 buffer (a NumPy
/// array) or a sequence (not `str`) of embeddings. Each row converts like an
/// embedding and passes `check_finite_embedding`; errors name the argument and the
/// row ("argument '{name}': row {i}: ..."). Rows whose length differs from
/// `dimension` are not an error here: the first is recorded for the caller, which
/// raises it after its other arguments, as a single search would.
void to_query_matrix(nb::handle value, const char* name, std::size_t dimension, QueryMatrix& out);
/// Raises the `DimensionMismatchError` of the matrix's first mismatched row, if any.
void check_query_dimension(const QueryMatrix& matrix, const char* name, std::size_t dimension);
/// One list of vector-hit dicts per query.
nb::list batch_hits_to_py(const ExactVectorIndex& index, const std::vector<std::vector<SearchHit>>& hits);

/// Any sequence but `str`, each item as by `float()` rounded to f32. One-dimensional
/// float32/float64 buffers take a fast path that yields the same values. The result
/// has passed `check_finite_embedding` with `origin`, or with the argument `name`
/// alone when `origin` is null.
std::vector<float> to_embedding(nb::handle value, const char* name, const EmbeddingOrigin* origin = nullptr);
/// The same conversion without the check, for a caller that words conversion
/// errors its own way and must not reword the check's: it calls
/// `check_finite_embedding` on the result itself, before the core sees it.
std::vector<float> to_embedding_unchecked(nb::handle value, const char* name);
/// The same values appended to `out`; returns how many.
std::size_t append_embedding_unchecked(nb::handle value, const char* name, std::vector<float>& out);
/// The values of a one-dimensional, contiguous, native float32 buffer, read where
/// they lie: true with `view` held (the caller releases it) and `values` pointing
/// into it; false, with nothing held and no error pending, for anything else (which
/// `to_embedding_unchecked` converts to the same values).
bool borrow_f32_embedding(nb::handle value, Py_buffer& view, std::span<const float>& values);

// Metadata values and `where` filters.

/// A Python object as a metadata value: an object with `__tessarin_timestamp_millis__`
/// gives a timestamp, then exact `bool`, `str`, `int` (signed 64-bit), `float`
/// (subclasses included); anything else raises TypeError.
MetadataValue to_metadata_value(nb::handle value);
/// A new Python object for a value; timestamps become `tessarin.types.TimestampMillis`.
nb::object metadata_value_to_py(const MetadataValue& value);
/// `text` with ASCII capitals lower-cased and every other byte as it is: names
/// given as options match case-insensitively, yet no Unicode case rule can turn
/// another word into one of them.
std::string ascii_lower(std::string_view text);
/// Metric and encoding names: ASCII letters folded, then matched; ValueError otherwise.
VectorMetric parse_metric(std::string_view name);
VectorEncoding parse_encoding(std::string_view name);

/// A new `dict` in key order.
nb::dict metadata_to_py(const MetadataMap& metadata);
/// A `dict` (or subclass) of `str` keys to metadata values, read in iteration order.
MetadataMap parse_metadata(nb::handle value);
/// The "metadata" entry of `dict` (a dict) through `parse_metadata`; absent gives an empty map.
MetadataMap optional_metadata(nb::handle dict);
/// The value under `key` of `dict` (a dict); KeyError "missing required key '{key}'" when absent.
nb::object required_item(nb::handle dict, const char* key);

/// Filters nest at most this deep (`$and`/`$or` levels); deeper input is refused
/// before it can exhaust the stack.
inline constexpr std::size_t max_filter_depth = 128;

/// A `where` dictionary as a filter tree; raises TypeError or FilterError (or a
/// value conversion error) at the first problem.
Filter parse_filter(nb::handle where);
/// No filter for an absent argument (a null handle) or None; otherwise `parse_filter`.
std::optional<Filter> parse_optional_filter(nb::handle where);
/// The list behind `$and` / `$or`; `op` names the operator in the error message.
std::vector<Filter> parse_filter_list(nb::handle value, const char* op);

// Search results and reports, shared by every class that searches or saves
// (python/hits.cpp).

/// Vector hits as dicts, each chunk looked up in `index`; TessarinError "search hit
/// referenced a missing chunk" when one is gone.
nb::list search_hits_to_py(const ExactVectorIndex& index, const std::vector<SearchHit>& hits);
/// Keyword hits as dicts with their matched terms; "keyword hit referenced a
/// missing chunk" when a chunk is gone.
nb::list keyword_hits_to_py(const ExactVectorIndex& index, const std::vector<KeywordHit>& hits);
/// A hybrid hit's trace as a dict, carrying `alpha`.
nb::dict hybrid_trace_to_py(const HybridTrace& trace, float alpha);
/// A `float`, or None without a value.
nb::object optional_float(const std::optional<float>& value);
/// A new list of `str`.
nb::list string_list(const std::vector<std::string>& values);
/// Hybrid hits as dicts with their traces carrying `alpha`; "hybrid hit referenced a
/// missing chunk" when a chunk is gone.
nb::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits, float alpha);
/// The six sizes and their (wrapping) total.
nb::dict file_size_report_to_py(const IndexFileSizeReport& report);

// Documents and records as they are stored (python/hits.cpp).

/// A `list` or `tuple` of `str`, as owned UTF-8 texts; a `str` alone (a sequence
/// of one-letter ids) and any other item raise TypeError "argument '{name}': ...".
std::vector<std::string> to_id_list(nb::handle value, const char* name);
/// The arguments of a listing of live chunks, converted in parameter order: the
/// filter, `limit` (None for all), `offset`, `include_embeddings`.
struct ChunkListing {
    std::optional<Filter> filter;
    std::size_t limit = 0;
    std::size_t skip = 0;
    bool include_embeddings = false;
};
ChunkListing to_chunk_listing(nb::handle where, nb::handle limit, nb::handle offset, nb::handle include_embeddings);
/// Chunks as dicts "chunk_id", "document_id", "text", "metadata", and "embedding"
/// (a list of floats, the stored row decoded) when asked.
nb::list chunk_views_to_py(const ExactVectorIndex& index, const std::vector<ChunkView>& chunks,
                           bool include_embeddings);
/// Documents as dicts "id", "metadata", "chunks", each chunk "chunk_id", "text",
/// "metadata" and "embedding" when asked. A record other than a document gives its
/// fields as its metadata.
nb::list documents_to_py(const ExactVectorIndex& index, const std::vector<DocumentView>& documents,
                         bool include_embeddings);
/// A canonical record as a record batch spells it in Python: "id", "record_type",
/// "fields" (None, bool, int, float, str, lists and dicts), "content" (str or None).
nb::dict record_to_py(const Record& record);

/// The arguments of a `hybrid_search`, converted in parameter order (a None
/// candidate count is the default 50) and checked, alpha last.
struct HybridArguments {
    HybridQuery query;
    float alpha = 0.0f;
};
HybridArguments to_hybrid_query(nb::handle text, nb::handle embedding, nb::handle limit, nb::handle where,
                                nb::handle vector_candidates, nb::handle keyword_candidates, nb::handle alpha);
/// The vector side's weight when `alpha` is not given (the keyword side's is 1 - alpha).
inline constexpr double default_alpha = 0.6;
/// The text signature of every `hybrid_search`.
const char* hybrid_search_signature();

// The module's classes, registered in this order: `Index` (python/index.cpp),
// then the retrieval database classes (python/retrieval.cpp).
void register_index(nb::module_& module);
void register_retrieval_database_builder(nb::module_& module);
void register_retrieval_database(nb::module_& module);
/// `_ReadersWriterLock` (and its `_LockHold`), for the faces that share one object between threads.
void register_readers_writer_lock(nb::module_& module);

/// @brief Per-object borrow state: free, shared by a count of readers, or held by
/// one writer. Conflicts fail at once instead of waiting.
///
/// Every live flag is known to the process, for a child created by `os.fork()`:
/// only the forking thread lives on there, so the borrows the parent's other
/// threads held are dropped, and an object one of them was changing (its exclusive
/// borrow held) is marked broken: every later call on it raises RuntimeError, since
/// its state may be half-changed. Flags are made and destroyed with the interpreter
/// lock held, which is also what keeps that registry consistent across a fork.
class BorrowFlag {
public:
    BorrowFlag();
    ~BorrowFlag();
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    bool try_acquire_shared() noexcept;
    void release_shared() noexcept;
    bool try_acquire_exclusive() noexcept;
    void release_exclusive() noexcept;

    /// True in a forked child when another thread of the parent was changing the
    /// object at the fork.
    bool changed_at_fork() const noexcept { return state_.load(std::memory_order_relaxed) == broken; }
    /// What the object needs done in a forked child when it is not broken (run
    /// with the interpreter lock held, before any other call on it there).
    void on_fork_in_child(std::function<void()> repair) { repair_ = std::move(repair); }

    /// Brings every flag of the process to the state above; for the `after_in_child`
    /// hook of `os.register_at_fork`.
    static void after_fork_in_child() noexcept;

private:
    static constexpr std::int64_t exclusive = -1;
    static constexpr std::int64_t broken = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> state_{0};  // 0 free, > 0 readers, -1 writer, `broken`
    std::function<void()> repair_;
};

/// Registers `BorrowFlag::after_fork_in_child` with `os.register_at_fork`; once per process.
void register_fork_handlers();

/// The RuntimeError of a call on an object that `changed_at_fork`.
[[noreturn]] void raise_changed_at_fork();

/// @brief Shared access for the lifetime of the guard; RuntimeError "Already mutably
/// borrowed" when a writer holds the flag.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    ~SharedBorrow() { flag_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

/// @brief Exclusive access for the lifetime of the guard; RuntimeError "Already
/// borrowed" when anyone holds the flag.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace tessarin::python
