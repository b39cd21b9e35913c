// A growable flat array of trivially copyable values for the columns that hold one
// entry per row (the vector store's codes, scales and elements). A scan streams
// through hundreds of megabytes of them; on 4 KiB pages the hardware prefetcher
// stops at every page boundary and the TLB misses on every page, so large arrays
// are mapped aligned to 2 MiB and advised to use huge pages before their first
// touch. They grow by remapping, not copying: the pages already written move to the
// larger mapping as they are, so growing a store of a million rows neither copies
// it nor makes the kernel clear a second set of pages for the copy. Elements made
// by `resize` are not initialised: rows are always written after they are made.
// Throws `std::bad_alloc` when memory runs out, like the standard containers.
#pragma once

#include <algorithm>         // std::copy, std::max
#include <cstddef>           // std::size_t, std::ptrdiff_t
#include <cstdint>           // PTRDIFF_MAX
#include <cstring>           // std::memcpy, std::memmove
#include <initializer_list>  // std::initializer_list
#include <iterator>          // std::distance
#include <new>               // std::bad_alloc
#include <type_traits>       // std::is_trivially_copyable_v
#include <utility>           // std::exchange, std::swap

namespace tessarin {

namespace detail {
/// Room for at least `bytes` keeping the first `used` bytes of `p` (a block of
/// `reserved` bytes from this function, or null); it may move. `new_reserved`
/// receives the bytes actually set aside. Null when memory runs out, and `p` is
/// then untouched.
void* grow_rows(void* p, std::size_t reserved, std::size_t used, std::size_t bytes, std::size_t& new_reserved,
                bool huge_pages) noexcept;
void release_rows(void* p, std::size_t reserved) noexcept;
}  // namespace detail

/// Faults in the whole pages of [data, data + bytes) for writing on the calling
/// thread, so that another thread writing there later finds them ready. Changes no
/// byte; does nothing where the system cannot do it.
void populate_pages(void* data, std::size_t bytes) noexcept;

/// `huge_pages`: whether large arrays are advised to use huge pages. Worth it for
/// arrays scanned end to end; a column read here and there gains little, and a
/// fresh huge page is cleared whole, 2 MiB at once, by the thread that first
/// writes to it.
template <typename T, bool huge_pages = true>
class RowVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    RowVector() noexcept = default;
    explicit RowVector(std::size_t count) { resize(count); }
    RowVector(std::initializer_list<T> values) { insert(end(), values.begin(), values.end()); }
    RowVector(const RowVector& other) { insert(end(), other.begin(), other.end()); }
    RowVector(RowVector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          reserved_(std::exchange(other.reserved_, 0)) {}
    RowVector& operator=(const RowVector& other) {
        if (this != &other) {
            RowVector copy(other);
            swap(copy);
        }
        return *this;
    }
    RowVector& operator=(RowVector&& other) noexcept {
        RowVector moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~RowVector() {
        if (data_ != nullptr) detail::release_rows(data_, reserved_);
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return reserved_ / sizeof(T); }
    static constexpr std::size_t max_size() noexcept { return PTRDIFF_MAX / sizeof(T); }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    void reserve(std::size_t count) {
        if (count > capacity()) grow_to(count);
    }
    /// New elements are left uninitialised.
    void resize(std::size_t count) {
        reserve(count);
        size_ = count;
    }
    void clear() noexcept { size_ = 0; }
    void push_back(T value) {
        if (size_ == capacity()) grow_to(next_capacity(size_ + 1));
        data_[size_++] = value;
    }
    /// Inserts [first, last) before `at`; the range must not point into this array.
    template <typename It>
    T* insert(const T* at, It first, It last) {
        const std::size_t offset = static_cast<std::size_t>(at - data_);
        const auto distance = std::distance(first, last);
        if (distance <= 0) return data_ + offset;
        const std::size_t count = static_cast<std::size_t>(distance);
        if (count > max_size() - size_) throw std::bad_alloc();
        if (size_ + count > capacity()) grow_to(next_capacity(size_ + count));
        if (offset < size_) std::memmove(data_ + offset + count, data_ + offset, (size_ - offset) * sizeof(T));
        std::copy(first, last, data_ + offset);
        size_ += count;
        return data_ + offset;
    }
    void swap(RowVector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(reserved_, other.reserved_);
    }

private:
    std::size_t next_capacity(std::size_t needed) const noexcept {
        const std::size_t doubled = capacity() > max_size() / 2 ? max_size() : capacity() * 2;
        return std::max(needed, doubled);
    }
    void grow_to(std::size_t count) {
        if (count > max_size()) throw std::bad_alloc();
        std::size_t reserved = 0;
        void* p = detail::grow_rows(data_, reserved_, size_ * sizeof(T), count * sizeof(T), reserved, huge_pages);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        reserved_ = reserved;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t reserved_ = 0;  // bytes
};

}  // namespace tessarin
