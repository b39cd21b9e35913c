// Batches of query embeddings: a 2-D NumPy array read in place, or a sequence of
// embeddings converted row by row, with errors that name the row.
#include <cstring>  // std::memcpy
#include <string>   // std::string, std::to_string

#include "python/binding.h"

namespace tessarin::python {
namespace {

bool is_native_format(const char* format, char code) {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return format[0] == code && format[1] == '\0';
}

[[noreturn]] void raise_batch_type_error(const char* name, const std::string& description) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + description);
}

std::string row_prefix(const char* name, std::size_t row) {
    return std::string("argument '") + name + "': row " + std::to_string(row) + ": ";
}

// The finiteness check of every row, each error naming its row.
void check_rows_finite(std::span<const float> values, std::size_t count, std::size_t length, const char* name) {
    for (std::size_t row = 0; row < count; ++row) {
        check_finite_embedding(values.subspan(row * length, length),
                               EmbeddingOrigin{name, std::nullopt, std::nullopt, row});
    }
}

// A float32/float64 buffer of two dimensions; false (nothing pending) when `value`
// offers none, so that other buffers (integers, say) convert as sequences.
bool matrix_from_buffer(nb::handle value, const char* name, Py_buffer& view, bool& holds_view,
                        std::vector<float>& owned, std::span<const float>& values, std::size_t& count,
                        std::size_t& length) {
    if (!PyObject_CheckBuffer(value.ptr())) return false;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool is_f32 = view.itemsize == 4 && is_native_format(view.format, 'f');
    const bool is_f64 = view.itemsize == 8 && is_native_format(view.format, 'd');
    if (!is_f32 && !is_f64) {
        PyBuffer_Release(&view);
        return false;
    }
    if (view.ndim != 2) {
        const int dims = view.ndim;
        PyBuffer_Release(&view);
        raise_batch_type_error(name, "expected a 2-D array of embeddings, one per row, got a " +
                                         std::to_string(dims) + "-D array");
    }
    count = static_cast<std::size_t>(view.shape[0]);
    length = static_cast<std::size_t>(view.shape[1]);
    const Py_ssize_t row_stride = view.strides[0];
    const Py_ssize_t item_stride = view.strides[1];
    const bool c_contiguous = (count <= 1 || row_stride == static_cast<Py_ssize_t>(length) * view.itemsize) &&
                              (length <= 1 || item_stride == view.itemsize);
    if (is_f32 && c_contiguous) {
        // Read in place: the buffer stays exported (so the array cannot be resized)
        // until the matrix lets it go.
        holds_view = true;
        values = std::span<const float>(static_cast<const float*>(view.buf), count * length);
    } else {
        owned.resize(count * length);
        const char* base = static_cast<const char*>(view.buf);
        for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t i = 0; i < length; ++i) {
                const char* item = base + static_cast<Py_ssize_t>(r) * row_stride + static_cast<Py_ssize_t>(i) * item_stride;
                if (is_f32) {
                    std::memcpy(&owned[r * length + i], item, sizeof(float));
                } else {
                    double wide;
                    std::memcpy(&wide, item, sizeof(double));
                    owned[r * length + i] = static_cast<float>(wide);
                }
            }
        }
        PyBuffer_Release(&view);
        values = owned;
    }
    return true;
}

}  // namespace

QueryMatrix::~QueryMatrix() {
    if (holds_view_) PyBuffer_Release(&view_);
}

void to_query_matrix(nb::handle value, const char* name, std::size_t dimension, QueryMatrix& out) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        raise_batch_type_error(name, std::string("expected a 2-D array or a sequence of embeddings, got ") +
                                         Py_TYPE(value.ptr())->tp_name);
    }
    if (matrix_from_buffer(value, name, out.view_, out.holds_view_, out.owned_, out.values_, out.count_,
                           out.length_)) {
        check_rows_finite(out.values_, out.count_, out.length_, name);
        if (out.count_ > 0 && out.length_ != dimension) {
            out.mismatched_row = 0;
            out.mismatched_length = out.length_;
        }
        return;
    }
    if (!PySequence_Check(value.ptr())) {
        raise_batch_type_error(name, std::string("expected a 2-D array or a sequence of embeddings, got ") +
                                         Py_TYPE(value.ptr())->tp_name);
    }
    PyObject* fast = PySequence_Fast(value.ptr(), "expected a sequence of embeddings");
    if (fast == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        nb::python_error original;
        raise_chained(original, PyExc_TypeError,
                      std::string("argument '") + name + "': expected a 2-D array or a sequence of embeddings");
    }
    nb::object rows = nb::steal(fast);
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
    PyObject** items = PySequence_Fast_ITEMS(fast);
    const std::string plain_prefix = std::string("argument '") + name + "': ";
    for (std::size_t row = 0; row < count; ++row) {
        std::vector<float> embedding;
        try {
            embedding = to_embedding_unchecked(nb::handle(items[row]), name);
        } catch (nb::python_error& error) {
            // What `search` raises for the embedding, of the same class, saying which
            // row: "argument 'embeddings': {what}" becomes "argument 'embeddings': row
            // {i}: {what}", and an item's own ValueError gains the same prefix.
            const bool type_error = error.matches(PyExc_TypeError);
            if (!type_error && !error.matches(PyExc_ValueError)) throw;
            std::string message = nb::str(error.value()).c_str();
            if (message.starts_with(plain_prefix)) message.erase(0, plain_prefix.size());
            raise_chained(error, type_error ? PyExc_TypeError : PyExc_ValueError, row_prefix(name, row) + message);
        }
        check_finite_embedding(embedding, EmbeddingOrigin{name, std::nullopt, std::nullopt, row});
        if (embedding.size() != dimension) {
            if (!out.mismatched_row) {
                out.mismatched_row = row;
                out.mismatched_length = embedding.size();
            }
            continue;
        }
        // Sized by the first row of the right length, not by the dimension alone: a
        // huge dimension with short rows must reach the mismatch, not the allocator.
        std::size_t room = 0;
        if (out.owned_.empty() && !__builtin_mul_overflow(count, dimension, &room)) out.owned_.reserve(room);
        out.owned_.insert(out.owned_.end(), embedding.begin(), embedding.end());
    }
    out.count_ = count;
    out.length_ = dimension;
    out.values_ = out.owned_;
}

void check_query_dimension(const QueryMatrix& matrix, const char* name, std::size_t dimension) {
    if (!matrix.mismatched_row) return;
    raise_core_error(errors::DimensionMismatch{dimension, matrix.mismatched_length},
                     row_prefix(name, *matrix.mismatched_row));
}

}  // namespace tessarin::python
