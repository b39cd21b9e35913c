/*
 * Implements the conversions, error mapping and borrow flags declared in python/binding.h.
 * Exception classes are created lazily into a per-process array with row 0 made first as the base
 * of the rest, and `raise_core_error` picks a class by testing the error kind's bit against
 * `value_error_kinds` and then each row. Argument conversions send their failures through
 * `raise_type_error` or `reraise_for_argument`, so only TypeErrors gain the "argument '{name}': "
 * prefix. Embeddings take a buffer fast path or go item by item through `PySequence_Fast`. Each
 * `BorrowFlag` pairs an atomic state with a thread-local stack of the borrows this thread holds
 * and a global registry, all three read by `after_fork_in_child`.
 */
#include <array>          // std::array
#include <bit>            // std::bit_cast
#include <climits>        // LLONG_MAX, LLONG_MIN
#include <cmath>          // std::isfinite, std::isnan
#include <cstring>        // std::memcpy, std::strcmp
#include <string>         // std::to_string
#include <unordered_set>  // std::unordered_set

#include "python/binding.h"

namespace tessarin::python {
namespace {

// Created on first use and kept for the process lifetime; the module refuses
// sub-interpreters, so one set serves every caller.
std::array<PyObject*, exception_classes.size()> classes{};

// Messages can carry bytes from files or callers; decoding with replacement keeps
// raising an error from ever failing itself.
nb::object message_object(std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    // If decoding itself fails (for example out of memory), that error is left pending and thrown
    // in place of the intended one.
    if (text == nullptr) throw nb::python_error();
    return nb::steal(text);
}

// The type's C-level name supplies the "got ..." part of messages, e.g. "expected str, got int".
std::string python_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Used where this code makes the check itself; a TypeError already pending from the C API goes
// through `reraise_for_argument` instead.
[[noreturn]] void raise_type_error(const char* name, std::string_view description) {
    std::string message = "argument '";
    message += name;
    message += "': ";
    message += description;
    raise(PyExc_TypeError, message);
}

// A pending TypeError becomes "argument '{name}': {its message}", with the original
// as its cause; anything else is re-raised as it is.
[[noreturn]] void reraise_for_argument(const char* name) {
    // OverflowError, UnicodeEncodeError and other non-TypeErrors are thrown untouched, as
    // binding.h promises.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // Capturing the pending exception clears the indicator, so a new exception can be built and
    // raised with this one as its cause.
    nb::python_error original;
    // Its text is kept whole: "'list' object cannot be interpreted as an integer" becomes
    // "argument 'limit': 'list' object cannot be interpreted as an integer".
    PyObject* text = PyObject_Str(original.value().ptr());
    if (text == nullptr) throw nb::python_error();
    nb::object description = nb::steal(text);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(description.ptr(), &size);
    if (utf8 == nullptr) throw nb::python_error();
    std::string message = "argument '";
    message += name;
    message += "': ";
    message.append(utf8, static_cast<std::size_t>(size));
    raise_chained(original, PyExc_TypeError, message);
}

// One optional prefix ('@', '=' or '<') and then exactly the code: "f", "@f" and "<f" pass for
// code 'f', while ">f", "ff" and "d" do not. A null format means unsigned bytes in the buffer
// protocol, never a float.
bool is_native_float_format(const char* format, char code) {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return format[0] == code && format[1] == '\0';
}

// One-dimensional float32/float64 buffers convert without creating an object per
// item. Returns false (no error pending) when the object offers no such buffer.
bool embedding_from_buffer(nb::handle value, std::vector<float>& out) {
    if (!PyObject_CheckBuffer(value.ptr())) return false;
    Py_buffer view;
    // RECORDS_RO requests strides and a format without requiring contiguity, so strided views such
    // as a sliced NumPy array are accepted. A refusal is cleared so that the sequence path still
    // gets its turn.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    bool is_f32 = view.itemsize == 4 && is_native_float_format(view.format, 'f');
    bool is_f64 = view.itemsize == 8 && is_native_float_format(view.format, 'd');
    if (view.ndim != 1 || (!is_f32 && !is_f64)) {
        PyBuffer_Release(&view);
        return false;
    }
    const auto count = static_cast<std::size_t>(view.shape[0]);
    // A null strides array means C-contiguous with an itemsize step; for a float64 view `a[::2]`
    // the stride is 16, so items 0, 2, 4… are read.
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    const char* base = static_cast<const char*>(view.buf);
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char* item = base + static_cast<Py_ssize_t>(i) * stride;
        if (is_f32) {
            // memcpy rather than a pointer cast, because buffer items carry no alignment promise.
            std::memcpy(&out[i], item, sizeof(float));
        } else {
            double widened;
            std::memcpy(&widened, item, sizeof(double));
            out[i] = static_cast<float>(widened);
        }
    }
    PyBuffer_Release(&view);
    return true;
}

}  // namespace

// On true the caller owns `view` and must `PyBuffer_Release` it once `values` is no longer read;
// every false path has already released it or never acquired it.
bool borrow_f32_embedding(nb::handle value, Py_buffer& view, std::span<const float>& values) {
    if (!PyObject_CheckBuffer(value.ptr())) return false;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    // Contiguous means no strides, a length of 0 or 1 where the stride does not matter, or a
    // stride of exactly 4 bytes; a float32 view with stride 8 is refused.
    const bool contiguous = view.strides == nullptr || view.shape[0] <= 1 || view.strides[0] == 4;
    if (view.ndim != 1 || view.itemsize != 4 || !is_native_float_format(view.format, 'f') || !contiguous) {
        PyBuffer_Release(&view);
        return false;
    }
    values = {static_cast<const float*>(view.buf), static_cast<std::size_t>(view.shape[0])};
    return true;
}

namespace {

// float(item) as a double.
double item_as_double(PyObject* item) {
    // Exact floats skip the temporary object `PyNumber_Float` would create.
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    PyObject* converted = PyNumber_Float(item);
    // -1.0 is also an ordinary value, so callers treat it as an error only when `PyErr_Occurred()`
    // confirms one.
    if (converted == nullptr) return -1.0;  // error pending; caller checks
    double result = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    return result;
}

}  // namespace

// Row 0 is built first, by recursion, so every other class can derive from it. The dotted name
// gives `__module__` '_native' and the row's name as `__name__`.
PyObject* exception_class(ExceptionClass which) {
    const std::size_t row = which.row;
    if (classes[row] == nullptr) {
        PyObject* base = row == 0 ? PyExc_Exception : exception_class(ExceptionClass{0});
        const std::string qualified = std::string("_native.") + exception_classes[row].name;
        PyObject* created = PyErr_NewExceptionWithDoc(qualified.c_str(), nullptr, base, nullptr);
        if (created == nullptr) throw nb::python_error();
        // The new reference is stored and never released, so the returned pointer stays valid as a
        // borrowed reference.
        classes[row] = created;
    }
    return classes[row];
}

// Setting a str as the value makes Python instantiate `type(message)` when the exception is
// normalised; the throw then unwinds to nanobind.
void raise(PyObject* type, const std::string& message) {
    nb::object text = message_object(message);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

void raise_chained(nb::python_error& cause, PyObject* type, const std::string& message) {
    nb::object text = message_object(message);
    // The exception is built explicitly here, not left to `PyErr_SetObject`, so that its cause and
    // context can be attached before it is raised.
    PyObject* raised = PyObject_CallOneArg(type, text.ptr());
    if (raised == nullptr) throw nb::python_error();
    nb::object exception = nb::steal(raised);
    nb::handle original = cause.value();
    // Putting the traceback back on the original keeps it visible in the chained display.
    if (nb::object traceback = cause.traceback(); traceback.is_valid()) {
        PyException_SetTraceback(original.ptr(), traceback.ptr());
    }
    // Both steal a reference.
    PyException_SetCause(exception.ptr(), original.inc_ref().ptr());
    // Context is set as well, as Python would set it had this error been raised while the original
    // was being handled.
    PyException_SetContext(exception.ptr(), original.inc_ref().ptr());
    PyErr_SetObject(type, exception.ptr());
    throw nb::python_error();
}

// InvalidQueryParameter's bit is in `value_error_kinds` and gives ValueError; DimensionMismatch
// matches row 1 and gives DimensionMismatchError. The loop stops at the first matching row.
void raise_core_error(const TessarinError& error, std::string_view prefix) {
    const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(error.kind());
    PyObject* type = (value_error_kinds & bit) != 0 ? PyExc_ValueError : nullptr;
    for (std::size_t row = 0; type == nullptr && row < exception_classes.size(); ++row) {
        if ((exception_classes[row].error_kinds & bit) != 0) {
            type = exception_class(ExceptionClass{static_cast<std::uint8_t>(row)});
        }
    }
    // Reached only when no row holds the kind's bit, which the static_assert in binding.h rules
    // out for every kind of the variant.
    if (type == nullptr) raise(PyExc_SystemError, "unmapped core error kind");
    raise(type, std::string(prefix) + error.display());
}

// `PyUnicode_AsUTF8AndSize` caches the UTF-8 form inside the str object, which is why the returned
// view lives as long as `value`.
std::string_view to_text(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) raise_type_error(name, "expected str, got " + python_type_name(value));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) reraise_for_argument(name);  // lone surrogates: UnicodeEncodeError
    return {utf8, static_cast<std::size_t>(size)};
}

// Unlike `to_text`, an encoding failure here propagates without a prefix.
std::string_view text_value(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, "expected str, got " + python_type_name(value));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) throw nb::python_error();
    return {utf8, static_cast<std::size_t>(size)};
}

// Bytes above 0x7F are left alone, so UTF-8 sequences pass through unchanged: "Dot_Product"
// becomes "dot_product".
std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

VectorMetric parse_metric(std::string_view name) {
    const std::string folded = ascii_lower(name);
    if (folded == "cosine") return VectorMetric::Cosine;
    if (folded == "dot_product" || folded == "dot-product" || folded == "dotproduct") return VectorMetric::DotProduct;
    // The error quotes the name as given, not the folded form; `raise` never returns, so no value
    // follows.
    raise(PyExc_ValueError, "unsupported metric '" + std::string(name) + "'; expected 'cosine' or 'dot_product'");
}

VectorEncoding parse_encoding(std::string_view name) {
    const std::string folded = ascii_lower(name);
    if (folded == "f32") return VectorEncoding::F32;
    if (folded == "f16") return VectorEncoding::F16;
    if (folded == "bf16") return VectorEncoding::BF16;
    if (folded == "i8" || folded == "i8scalarquantized" || folded == "i8_scalar_quantized") {
        return VectorEncoding::I8ScalarQuantized;
    }
    if (folded == "binary" || folded == "binaryquantized" || folded == "binary_quantized") {
        return VectorEncoding::BinaryQuantized;
    }
    raise(PyExc_ValueError, "unsupported encoding '" + std::string(name) +
                                "'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'");
}

// `PyNumber_Index` refuses floats and strs with a TypeError, which gets the prefix; for -1 or
// 2**64, `PyLong_AsUnsignedLongLong` raises OverflowError, which passes through unprefixed.
std::uint64_t to_count(nb::handle value, const char* name) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) reraise_for_argument(name);
    unsigned long long count = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The error return is also the valid value 2**64 - 1, so a pending error must confirm it.
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_for_argument(name);
    return count;
}

// 10**30 gives LLONG_MAX and -10**30 gives LLONG_MIN with no error raised; the caller's own range
// check then rejects the value in its own words.
long long to_saturated_int(nb::handle value, const char* name) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) reraise_for_argument(name);
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// float() also accepts strings such as "1.5"; 0.1 rounds to the nearest f32, 0.100000001490116….
float to_f32(nb::handle value, const char* name) {
    double wide = item_as_double(value.ptr());
    if (wide == -1.0 && PyErr_Occurred()) reraise_for_argument(name);
    return static_cast<float>(wide);
}

// Identity with the two singletons means ints such as 0 and 1 are never taken as booleans.
bool to_bool_if_boolean(nb::handle value, bool& out) {
    if (value.ptr() == Py_True || value.ptr() == Py_False) {
        out = value.ptr() == Py_True;
        return true;
    }
    // NumPy's scalar is recognised by name so that NumPy stays optional.
    const char* type = Py_TYPE(value.ptr())->tp_name;
    // Both spellings the NumPy boolean scalar's type name may carry are accepted.
    if (std::strcmp(type, "numpy.bool") != 0 && std::strcmp(type, "numpy.bool_") != 0) return false;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    out = truth != 0;
    return true;
}

bool to_bool(nb::handle value, const char* name) {
    bool result = false;
    if (!to_bool_if_boolean(value, result)) {
        raise_type_error(name, "expected bool, got " + python_type_name(value));
    }
    return result;
}

// `PyOS_FSPath` yields str or bytes for str, bytes and PathLike inputs, and raises a TypeError,
// which gets the prefix, for anything else.
std::string to_path(nb::handle value, const char* name) {
    PyObject* fspath = PyOS_FSPath(value.ptr());
    if (fspath == nullptr) reraise_for_argument(name);
    nb::object path = nb::steal(fspath);
    if (!PyUnicode_Check(path.ptr())) {
        raise_type_error(name, "expected str or os.PathLike returning str, got " + python_type_name(path));
    }
    // An unencodable path raises UnicodeEncodeError, which passes through without the prefix.
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) reraise_for_argument(name);
    nb::object bytes = nb::steal(encoded);
    std::string text(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    // The system calls would end the path at the first one and work somewhere else.
    if (text.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, std::string("argument '") + name + "': embedded null character in path");
    }
    return text;
}

std::vector<float> to_embedding_unchecked(nb::handle value, const char* name) {
    std::vector<float> out;
    append_embedding_unchecked(value, name, out);
    return out;
}

std::size_t append_embedding_unchecked(nb::handle value, const char* name, std::vector<float>& out) {
    // str is refused first because it would otherwise pass as a sequence of one-letter strings.
    if (PyUnicode_Check(value.ptr())) raise_type_error(name, "expected a sequence of numbers, got str");
    if (PyObject_CheckBuffer(value.ptr())) {
        std::vector<float> converted;
        // Buffers the fast path declines (2-D, integer dtypes) fall through and convert item by
        // item.
        if (embedding_from_buffer(value, converted)) {
            out.insert(out.end(), converted.begin(), converted.end());
            return converted.size();
        }
    }
    if (!PySequence_Check(value.ptr())) {
        raise_type_error(name, "expected a sequence of numbers, got " + python_type_name(value));
    }
    // Lists and tuples come back as themselves; any other sequence is copied into a new list.
    PyObject* fast = PySequence_Fast(value.ptr(), "expected a sequence of numbers");
    if (fast == nullptr) reraise_for_argument(name);
    nb::object items = nb::steal(fast);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
    const std::size_t first = out.size();
    // `out` grows once up front and items are written in place; after a raise it keeps that grown
    // size with the values written so far.
    out.resize(first + static_cast<std::size_t>(count));
    float* values = out.data() + first;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A list is its own fast sequence, and an item's __float__ may change it:
        // its size and items are read again for every item, and the item is held.
        if (i >= PySequence_Fast_GET_SIZE(fast)) {
            raise(PyExc_RuntimeError, std::string("argument '") + name + "': the sequence changed size while read");
        }
        PyObject* item = PySequence_Fast_ITEMS(fast)[i];
        double wide;
        if (PyFloat_CheckExact(item)) {
            wide = PyFloat_AS_DOUBLE(item);
        } else {
            Py_INCREF(item);
            wide = item_as_double(item);
            Py_DECREF(item);
            if (wide == -1.0 && PyErr_Occurred()) reraise_for_argument(name);
        }
        values[i] = static_cast<float>(wide);
    }
    return static_cast<std::size_t>(count);
}

// The exponent field is all ones only for inf and NaN: 1.0f is 0x3F800000, which does not match
// the mask, while inf is 0x7F800000, which does.
void check_finite_embedding(std::span<const float> embedding, const EmbeddingOrigin& origin) {
    // Branch-free over the exponent bits, so the common (finite) case is one
    // vectorised pass; the position is only looked for once something is wrong.
    constexpr std::uint32_t exponent_bits = 0x7F800000u;
    std::uint32_t non_finite = 0;
    for (float x : embedding) non_finite |= (std::bit_cast<std::uint32_t>(x) & exponent_bits) == exponent_bits;
    if (non_finite == 0) return;
    std::size_t position = 0;
    while (std::isfinite(embedding[position])) ++position;
    const float bad = embedding[position];
    std::string message = "argument '";
    message += origin.argument;
    message += "': ";
    // Parts appear in the order row, document, chunk, e.g. "argument 'queries': row 2: the
    // embedding value at position 5 is NaN; …".
    if (origin.row) message += "row " + std::to_string(*origin.row) + ": ";
    if (origin.document) {
        message += "document '";
        message += *origin.document;
        message += "'";
        if (origin.chunk) message += ", chunk " + std::to_string(*origin.chunk);
        message += ": ";
    }
    message += "the embedding value at position " + std::to_string(position) + " is ";
    message += std::isnan(bad) ? "NaN" : (bad > 0 ? "inf" : "-inf");
    message += "; embeddings must hold finite numbers (as 32-bit floats)";
    raise(PyExc_ValueError, message);
}

std::vector<float> to_embedding(nb::handle value, const char* name, const EmbeddingOrigin* origin) {
    std::vector<float> out = to_embedding_unchecked(value, name);
    // Without an origin the message names only the argument.
    check_finite_embedding(out, origin != nullptr ? *origin : EmbeddingOrigin{name, std::nullopt, std::nullopt});
    return out;
}


namespace {

// The borrows this thread holds, innermost last. After a fork the forking thread
// is the only one left, and its own borrows are the ones still to be given back.
// Nesting only comes from callbacks into Python during a call; past this depth a
// borrow goes unrecorded (a child forked from that deep would lose it).
struct HeldBorrow {
    const BorrowFlag* flag;
    bool exclusive;
};
// Holds at most 32 entries; `forget` removes the innermost matching entry and shifts later ones
// down, so two shared borrows of the same flag take two entries and each release removes one.
struct HeldBorrows {
    std::array<HeldBorrow, 32> entries;
    std::size_t size = 0;

    void push(const BorrowFlag* flag, bool exclusive) noexcept {
        if (size < entries.size()) entries[size++] = {flag, exclusive};
    }
    void forget(const BorrowFlag* flag, bool exclusive) noexcept {
        for (std::size_t i = size; i-- > 0;) {
            if (entries[i].flag == flag && entries[i].exclusive == exclusive) {
                for (std::size_t j = i + 1; j < size; ++j) entries[j - 1] = entries[j];
                --size;
                return;
            }
        }
    }
};
// Per thread, because after a fork only the forking thread's own record still describes borrows
// that will be released.
thread_local HeldBorrows held_borrows;

// Every live flag. Never destroyed: flags of objects alive at exit may outlive it.
std::unordered_set<BorrowFlag*>& live_flags() {
    // Heap-allocated and leaked so that no destruction order at exit can leave a flag erasing
    // itself from a destroyed set.
    static auto* flags = new std::unordered_set<BorrowFlag*>();
    return *flags;
}

}  // namespace

BorrowFlag::BorrowFlag() { live_flags().insert(this); }

BorrowFlag::~BorrowFlag() { live_flags().erase(this); }

// Any negative state (a writer, or `broken`) refuses; otherwise the count rises by one. On failure
// `compare_exchange_weak` reloads `current`, so the sign test sees the fresh value.
bool BorrowFlag::try_acquire_shared() noexcept {
    std::int64_t current = state_.load(std::memory_order_relaxed);
    do {
        if (current < 0) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    held_borrows.push(this, false);
    return true;
}

void BorrowFlag::release_shared() noexcept {
    held_borrows.forget(this, false);
    state_.fetch_sub(1, std::memory_order_release);
}

// Succeeds only from 0, so readers, a writer or `broken` all refuse.
bool BorrowFlag::try_acquire_exclusive() noexcept {
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, exclusive, std::memory_order_acquire, std::memory_order_relaxed)) {
        return false;
    }
    held_borrows.push(this, true);
    return true;
}

void BorrowFlag::release_exclusive() noexcept {
    held_borrows.forget(this, true);
    // The holder is the only one, so resetting to 0 is exact.
    state_.store(0, std::memory_order_release);
}

// For example, with three readers in the parent, one of them the forking thread, the child's state
// becomes 1. A writer on another thread turns the flag to `broken` and skips its repair, while the
// forking thread's own writer leaves -1 in place for its guard to release.
void BorrowFlag::after_fork_in_child() noexcept {
    for (BorrowFlag* flag : live_flags()) {
        std::int64_t own_shared = 0;
        bool own_exclusive = false;
        for (std::size_t i = 0; i < held_borrows.size; ++i) {
            const HeldBorrow& held = held_borrows.entries[i];
            if (held.flag != flag) continue;
            if (held.exclusive) {
                own_exclusive = true;
            } else {
                ++own_shared;
            }
        }
        const std::int64_t state = flag->state_.load(std::memory_order_relaxed);
        if (state == exclusive && !own_exclusive) {
            flag->state_.store(broken, std::memory_order_relaxed);
            continue;
        }
        if (state > 0) flag->state_.store(own_shared, std::memory_order_relaxed);
        // Runs after the state is corrected, so the repair sees the flag as the child will use it.
        if (flag->repair_) flag->repair_();
    }
}

void register_fork_handlers() {
    nb::object os = nb::module_::import_("os");
    if (!nb::hasattr(os, "register_at_fork")) return;  // no fork on this platform
    // Wraps the static hook as a Python callable for `register_at_fork`.
    nb::object after = nb::cpp_function([] { BorrowFlag::after_fork_in_child(); });
    os.attr("register_at_fork")(nb::arg("after_in_child") = after);
}

void raise_changed_at_fork() {
    raise(PyExc_RuntimeError,
          "this object was being changed by another thread when the process forked; its state in this "
          "process is incomplete, so it cannot be used here (load or build it again in this process)");
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.try_acquire_shared()) return;
    // A broken flag also fails the acquire, since its state is negative, so it is checked before
    // the generic message is given.
    if (flag_.changed_at_fork()) raise_changed_at_fork();
    raise(PyExc_RuntimeError, "Already mutably borrowed");
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.try_acquire_exclusive()) return;
    // As for shared borrows, a broken flag is told apart from an ordinary conflict.
    if (flag_.changed_at_fork()) raise_changed_at_fork();
    raise(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace tessarin::python
