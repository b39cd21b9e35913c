// A payload decompressed from a zstd stream a piece at a time, for decoders that
// build their result as the bytes come and so never hold the whole payload.
//
// Guarantees: the window holds at most what was asked for plus one step; it only
// grows past its first size as far as the recorded uncompressed size says the
// stream still holds, and only as far as the input left could back at a ratio no
// save comes near, so a hostile count never makes it allocate. Any fault of the
// stream (a zstd error, more output than recorded) ends it for good: the caller
// then takes the path that decompresses first, which reports the exact error.
#pragma once

#include <algorithm>  // std::max, std::min
#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t, std::uint64_t
#include <cstring>    // std::memmove
#include <memory>     // std::unique_ptr
#include <new>        // std::bad_alloc
#include <span>       // std::span
#include <vector>     // std::vector

#include <zstd.h>  // ZSTD_decompressStream

namespace tessarin {

class ZstdWindow {
public:
    /// `expected`: the recorded uncompressed size, 0 when none is recorded.
    ZstdWindow(std::span<const std::uint8_t> compressed, std::uint64_t expected)
        : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), in_{compressed.data(), compressed.size(), 0},
          expected_(expected) {
        if (!context_) throw std::bad_alloc();
        window_.resize(initial_size);
    }

    /// The bytes decompressed and not yet consumed; valid until the next `fill` or `take`.
    std::span<const std::uint8_t> available() const noexcept {
        return {window_.data() + begin_, end_ - begin_};
    }
    void consume(std::size_t n) noexcept { begin_ += n; }

    /// `n` contiguous bytes, consumed, valid until the next call; null at the end
    /// of the stream or on any fault.
    const std::uint8_t* take(std::size_t n) {
        if (end_ - begin_ < n && !fill(n)) return nullptr;
        const std::uint8_t* p = window_.data() + begin_;
        begin_ += n;
        return p;
    }

    /// Makes at least `n` bytes available (and as many more as the window holds):
    /// false at the end of the stream or on any fault.
    bool fill(std::size_t n) {
        if (failed_) return false;
        std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (n > window_.size()) {
            // Without a recorded size the caller takes the path that decompresses first.
            if (expected_ == 0 || produced_ > expected_ || n - end_ > expected_ - produced_) return false;
            if (n - end_ > static_cast<std::uint64_t>(in_.size - in_.pos) * 64 + initial_size) return false;
            window_.resize(std::max(n, window_.size() * 2));
        }
        while (end_ < window_.size()) {
            ZSTD_outBuffer out{window_.data() + end_, window_.size() - end_, 0};
            const std::size_t consumed = in_.pos;
            const std::size_t left = ZSTD_decompressStream(context_.get(), &out, &in_);
            if (ZSTD_isError(left)) {
                failed_ = true;
                return false;
            }
            if (out.pos > 0 || in_.pos > consumed) left_in_frame_ = left;
            end_ += out.pos;
            produced_ += out.pos;
            if (expected_ != 0 && produced_ > expected_) {
                failed_ = true;
                return false;
            }
            if (out.pos == 0 && in_.pos == in_.size) break;
        }
        return end_ >= n;
    }

    /// What the window trusts to be left to take, a bound for reservations: what
    /// is buffered, and as much more as the recorded size says and the input left
    /// could back at the ratio `fill` trusts (nothing more without a recorded size).
    std::uint64_t bytes_left_bound() const noexcept {
        const std::uint64_t buffered = end_ - begin_;
        if (expected_ == 0 || produced_ > expected_) return buffered;
        return buffered + std::min<std::uint64_t>(expected_ - produced_,
                                                  static_cast<std::uint64_t>(in_.size - in_.pos) * 64 + initial_size);
    }

    /// Every byte consumed, the stream at a frame's end with nothing after it, and
    /// as long as the recorded size says (when one is recorded).
    bool finished() {
        if (begin_ != end_ || fill(1)) return false;
        return !failed_ && left_in_frame_ == 0 && in_.pos == in_.size && (expected_ == 0 || produced_ == expected_);
    }

private:
    static constexpr std::size_t initial_size = std::size_t{1} << 20;

    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context_;
    ZSTD_inBuffer in_;
    std::uint64_t expected_;
    std::vector<std::uint8_t> window_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t produced_ = 0;
    std::size_t left_in_frame_ = 1;
    bool failed_ = false;
};

}  // namespace tessarin
