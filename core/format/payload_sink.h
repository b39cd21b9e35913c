// Payloads handed over front to back in pieces as they are encoded, so a save can
// compress and write a payload without holding it whole (and without faulting in
// fresh memory for it), and the bytes are compressed while still in cache.
#pragma once

#include <algorithm>  // std::max
#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t, std::uint64_t
#include <span>       // std::span
#include <vector>     // std::vector

#include "core/base/error.h"

namespace tessarin {

/// @brief Receives one payload in order.
class PayloadSink {
public:
    virtual ~PayloadSink() = default;
    /// The payload's exact size, once, before the first piece.
    virtual Status begin(std::uint64_t size) = 0;
    /// The next piece, valid during the call only. A failure stops the encoder,
    /// which returns it.
    virtual Status piece(std::span<const std::uint8_t> bytes) = 0;
};

/// @brief Collects a payload into one buffer.
class CollectingSink final : public PayloadSink {
public:
    Status begin(std::uint64_t size) override {
        bytes.reserve(static_cast<std::size_t>(size));
        return {};
    }
    Status piece(std::span<const std::uint8_t> piece_bytes) override {
        bytes.insert(bytes.end(), piece_bytes.begin(), piece_bytes.end());
        return {};
    }
    std::vector<std::uint8_t> bytes;
};

/// @brief The buffer an encoder writes into: full pieces go to the sink.
class PieceWriter {
public:
    static constexpr std::size_t piece_bytes = std::size_t{1} << 20;

    explicit PieceWriter(PayloadSink& sink) : sink_(sink), buffer_(piece_bytes) {}

    /// Where the next `n` bytes go (the buffer grows for a run longer than a
    /// piece); the caller writes them and passes the end to `advance`.
    Result<std::uint8_t*> room(std::size_t n) {
        if (buffer_.size() - used_ < n) {
            if (Status flushed = flush(); !flushed) return std::move(flushed).error();
            if (buffer_.size() < n) buffer_.resize(std::max(n, buffer_.size() * 2));
        }
        return buffer_.data() + used_;
    }
    void advance(const std::uint8_t* end) noexcept { used_ = static_cast<std::size_t>(end - buffer_.data()); }

    /// Hands over what is buffered.
    Status flush() {
        if (used_ == 0) return {};
        const std::size_t used = used_;
        used_ = 0;
        return sink_.piece(std::span<const std::uint8_t>(buffer_.data(), used));
    }

private:
    PayloadSink& sink_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

}  // namespace tessarin
