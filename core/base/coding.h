// The one little-endian byte codec of the saved formats: fixed-width values
// loaded from and stored at a pointer (memcpy, byte-swapped on big-endian hosts),
// appended to a growing buffer, zigzag variable-length integers, and a bounded
// reader that checks the bytes left before every read.
//
// Guarantees: the bytes are the same on every host; nothing here allocates except
// the `append_*` functions, and nothing throws. The pointer forms trust the caller
// for room (a decoder checks a run once and then loads from it); the reader never
// reads past its limit and says so instead, leaving the error to the format.
#pragma once

#include <bit>          // std::bit_cast, std::endian
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t
#include <cstring>      // std::memcpy
#include <span>         // std::span
#include <type_traits>  // std::conditional_t
#include <vector>       // std::vector

namespace tessarin::coding {

namespace detail {

template <typename T>
inline T to_little(T value) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2) return __builtin_bswap16(value);
        if constexpr (sizeof(T) == 4) return __builtin_bswap32(value);
        if constexpr (sizeof(T) == 8) return __builtin_bswap64(value);
    }
    return value;
}

template <typename T>
inline T load(const std::uint8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return to_little(value);
}

template <typename T>
inline void store(std::uint8_t*& p, T value) noexcept {
    value = to_little(value);
    std::memcpy(p, &value, sizeof(T));
    p += sizeof(T);
}

template <std::size_t Size>
using Bits = std::conditional_t<Size == 2, std::uint16_t, std::conditional_t<Size == 4, std::uint32_t, std::uint64_t>>;

}  // namespace detail

// Loads at `p`; the caller has checked that the bytes are there.
inline std::uint16_t load_u16(const std::uint8_t* p) noexcept { return detail::load<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept { return detail::load<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept { return detail::load<std::uint64_t>(p); }
/// Every bit pattern as it is, NaN payloads included (also for `load_f64`).
inline float load_f32(const std::uint8_t* p) noexcept { return std::bit_cast<float>(load_u32(p)); }
inline double load_f64(const std::uint8_t* p) noexcept { return std::bit_cast<double>(load_u64(p)); }

// Stores at `p` and moves `p` past the value; the caller has sized the buffer.
inline void store_u8(std::uint8_t*& p, std::uint8_t value) noexcept { *p++ = value; }
inline void store_u16(std::uint8_t*& p, std::uint16_t value) noexcept { detail::store(p, value); }
inline void store_u32(std::uint8_t*& p, std::uint32_t value) noexcept { detail::store(p, value); }
inline void store_u64(std::uint8_t*& p, std::uint64_t value) noexcept { detail::store(p, value); }
inline void store_f32(std::uint8_t*& p, float value) noexcept { store_u32(p, std::bit_cast<std::uint32_t>(value)); }
inline void store_f64(std::uint8_t*& p, double value) noexcept { store_u64(p, std::bit_cast<std::uint64_t>(value)); }
inline void store_bytes(std::uint8_t*& p, const void* data, std::size_t size) noexcept {
    if (size != 0) std::memcpy(p, data, size);
    p += size;
}

// Appends to a growing buffer.
inline void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}
inline void append_u8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }
inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    std::uint8_t b[2], *p = b;
    store_u16(p, value);
    append_bytes(out, b, 2);
}
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t b[4], *p = b;
    store_u32(p, value);
    append_bytes(out, b, 4);
}
inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t b[8], *p = b;
    store_u64(p, value);
    append_bytes(out, b, 8);
}
inline void append_f32(std::vector<std::uint8_t>& out, float value) {
    append_u32(out, std::bit_cast<std::uint32_t>(value));
}
inline void append_f64(std::vector<std::uint8_t>& out, double value) {
    append_u64(out, std::bit_cast<std::uint64_t>(value));
}

// Runs of fixed-width values (the rows of the vectors file): one copy of the whole
// run where the host is little-endian, value by value otherwise. `T` is a 1-, 2-,
// 4- or 8-byte integer or float; the caller has checked the room at `p`.
template <typename T>
inline void store_array(std::uint8_t* p, const T* values, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        if (count != 0) std::memcpy(p, values, count * sizeof(T));
    } else {
        using Bits = detail::Bits<sizeof(T)>;
        for (std::size_t i = 0; i < count; ++i) detail::store(p, std::bit_cast<Bits>(values[i]));
    }
}
template <typename T>
inline void load_array(const std::uint8_t* p, T* values, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        if (count != 0) std::memcpy(values, p, count * sizeof(T));
    } else {
        using Bits = detail::Bits<sizeof(T)>;
        for (std::size_t i = 0; i < count; ++i, p += sizeof(T)) values[i] = std::bit_cast<T>(detail::load<Bits>(p));
    }
}
template <typename T>
inline void append_array(std::vector<std::uint8_t>& out, const T* values, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + count * sizeof(T));
    store_array(out.data() + at, values, count);
}

// Zigzag maps small magnitudes of either sign to small unsigned numbers.
inline std::uint64_t zigzag(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) noexcept {
    return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1)));
}

/// The bytes `store_varint` takes for `u`: 1 to 10.
inline std::size_t varint_length(std::uint64_t u) noexcept {
    std::size_t n = 1;
    while (u >= 0x80) {
        u >>= 7;
        ++n;
    }
    return n;
}
/// LEB128: seven bits a byte, lowest first, the high bit set on all but the last.
inline void store_varint(std::uint8_t*& p, std::uint64_t u) noexcept {
    while (u >= 0x80) {
        *p++ = static_cast<std::uint8_t>(u | 0x80);
        u >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(u);
}

/// What `BoundedReader::varint` found.
enum class VarintRead : std::uint8_t {
    Ok = 0,
    Ended = 1,    ///< the bytes ran out inside it
    TooLong = 2,  ///< a tenth byte with its high bit set
};

/// @brief A cursor over (pointer, limit). Every read checks the bytes left before
/// touching them; a read that would pass the limit fails and consumes nothing, so
/// no count taken from the bytes is ever trusted.
class BoundedReader {
public:
    explicit BoundedReader(std::span<const std::uint8_t> bytes) noexcept
        : begin_(bytes.empty() ? nothing : bytes.data()), at_(begin_), limit_(begin_ + bytes.size()) {}

    std::size_t offset() const noexcept { return static_cast<std::size_t>(at_ - begin_); }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(limit_ - at_); }
    bool finished() const noexcept { return at_ == limit_; }

    /// `n` contiguous bytes, consumed; null (nothing consumed) when fewer remain.
    const std::uint8_t* take(std::size_t n) noexcept {
        if (n > remaining()) return nullptr;
        const std::uint8_t* p = at_;
        at_ += n;
        return p;
    }
    // Fixed-width values; false, with nothing consumed, when the bytes run out.
    bool u8(std::uint8_t& out) noexcept {
        if (at_ == limit_) return false;
        out = *at_++;
        return true;
    }
    bool u16(std::uint16_t& out) noexcept { return fixed(out); }
    bool u32(std::uint32_t& out) noexcept { return fixed(out); }
    bool u64(std::uint64_t& out) noexcept { return fixed(out); }
    /// A LEB128 value of at most ten bytes. Nine bytes carry 63 bits; the tenth
    /// contributes only bit 63, and its high bit set is `TooLong`. The bytes read
    /// before a failure stay consumed.
    VarintRead varint(std::uint64_t& out) noexcept {
        std::uint64_t u = 0;
        for (unsigned i = 0; i < 9; ++i) {
            if (at_ == limit_) return VarintRead::Ended;
            const std::uint8_t byte = *at_++;
            u |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) {
                out = u;
                return VarintRead::Ok;
            }
        }
        if (at_ == limit_) return VarintRead::Ended;
        const std::uint8_t last = *at_++;
        if ((last & 0x80) != 0) return VarintRead::TooLong;
        out = u | static_cast<std::uint64_t>(last & 1) << 63;
        return VarintRead::Ok;
    }

private:
    template <typename T>
    bool fixed(T& out) noexcept {
        if (remaining() < sizeof(T)) return false;
        out = detail::load<T>(at_);
        at_ += sizeof(T);
        return true;
    }

    // An empty span may have no pointer; a read of no bytes still succeeds.
    static constexpr std::uint8_t nothing[1] = {0};
    const std::uint8_t* begin_;
    const std::uint8_t* at_;
    const std::uint8_t* limit_;
};

}  // namespace tessarin::coding
