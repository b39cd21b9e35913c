#include "core/base/row_vector.h"

#include <cstdint>  // std::uintptr_t
#include <cstdlib>  // std::malloc, std::realloc, std::free

#if defined(__linux__)
#include <sys/mman.h>  // mmap, mremap, munmap, madvise
#include <unistd.h>    // sysconf
#endif

namespace tessarin::detail {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below a few huge pages the alignment would waste more than it saves: such blocks
// come from malloc, larger ones are mappings of whole huge pages. A block's size
// says which it is.
constexpr std::size_t mapped_min = 2 * huge_page;

std::size_t round_to_huge_pages(std::size_t bytes) noexcept {
    return (bytes + huge_page - 1) / huge_page * huge_page;
}

#if defined(__linux__)
// An inaccessible, 2 MiB-aligned range of `bytes` addresses (a multiple of the huge
// page), to be mapped over; null when there is no room.
void* reserve_aligned(std::size_t bytes) noexcept {
    void* range = mmap(nullptr, bytes + huge_page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(range);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned != start) (void)munmap(range, aligned - start);
    const std::uintptr_t tail = aligned + bytes;
    const std::uintptr_t end = start + bytes + huge_page;
    if (end != tail) (void)munmap(reinterpret_cast<void*>(tail), end - tail);
    return reinterpret_cast<void*>(aligned);
}

void advise_huge(void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // Only advice: where huge pages are off or unavailable the memory works as usual.
    (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void* map_rows(std::size_t bytes, bool huge_pages) noexcept {
    void* at = reserve_aligned(bytes);
    if (at == nullptr) return nullptr;
    void* p = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
        (void)munmap(at, bytes);
        return nullptr;
    }
    if (huge_pages) advise_huge(p, bytes);
    return p;
}

// Moves a mapping to a larger one. The kernel moves its page tables, whole huge
// pages where both ends are aligned, instead of copying the bytes.
void* remap_rows(void* p, std::size_t reserved, std::size_t bytes, bool huge_pages) noexcept {
    // In place when the addresses after it are free: nothing moves at all.
    void* same = mremap(p, reserved, bytes, 0);
    if (same != MAP_FAILED) {
        if (huge_pages) advise_huge(same, bytes);
        return same;
    }
    void* at = reserve_aligned(bytes);
    if (at == nullptr) return nullptr;
    void* moved = mremap(p, reserved, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at);
    if (moved == MAP_FAILED) {
        (void)munmap(at, bytes);
        return nullptr;
    }
    if (huge_pages) advise_huge(moved, bytes);
    return moved;
}
#endif

}  // namespace

void* grow_rows(void* p, std::size_t reserved, std::size_t used, std::size_t bytes, std::size_t& new_reserved,
                bool huge_pages) noexcept {
#if defined(__linux__)
    if (bytes >= mapped_min) {
        if (bytes > static_cast<std::size_t>(-1) - 2 * huge_page) return nullptr;
        const std::size_t rounded = round_to_huge_pages(bytes);
        void* grown = nullptr;
        if (p != nullptr && reserved >= mapped_min) {
            grown = remap_rows(p, reserved, rounded, huge_pages);
        } else {
            grown = map_rows(rounded, huge_pages);
            if (grown != nullptr && p != nullptr) {
                if (used != 0) std::memcpy(grown, p, used);
                std::free(p);
            }
        }
        if (grown != nullptr) new_reserved = rounded;
        return grown;
    }
#endif
    (void)used;
    (void)reserved;
    (void)huge_pages;
    void* grown = std::realloc(p, bytes == 0 ? 1 : bytes);
    if (grown != nullptr) new_reserved = bytes;
    return grown;
}

void release_rows(void* p, std::size_t reserved) noexcept {
#if defined(__linux__)
    if (reserved >= mapped_min) {
        (void)munmap(p, reserved);
        return;
    }
#endif
    std::free(p);
}

}  // namespace tessarin::detail

namespace tessarin {

void populate_pages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const std::size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    // Whole pages inside the range only: a page it shares with other memory is left alone.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    // Only advice: an old kernel refuses it, and the pages fault in when written.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tessarin
