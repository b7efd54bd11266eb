// Arrays whose resize leaves the new elements as they come: a large buffer
// that is written whole right after is not zeroed first, on one thread, in a
// pass that takes every fresh page of it there; the threads that fill it take
// its pages.  Whoever resizes one writes every element it added.  A large
// private one asks for huge pages, so that its first filling faults once per
// 2 MiB rather than per 4 KiB.
//
// An array made with uninitialised_allocator<T>(kSharedWithChildren) lies in
// memory shared with the child processes forked after it is allocated, which
// can fill it in place.  Moves and swaps carry that along; copies are private.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Says that an allocator's arrays are shared with children forked after them.
struct shared_with_children_t {
    explicit shared_with_children_t() = default;
};
inline constexpr shared_with_children_t kSharedWithChildren{};

// Asks for huge pages over the whole 2 MiB pages of a large private array:
// filled for the first time, it then costs a page fault per 2 MiB instead of
// one per 4 KiB (where the kernel has transparent huge pages on madvise).
inline void advise_huge_pages(void *p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    if (bytes < 4 * kHuge) return;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

template <class T>
struct uninitialised_allocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;

    bool shared = false;  // with children forked after the allocation

    uninitialised_allocator() = default;
    explicit uninitialised_allocator(shared_with_children_t) : shared(true) {}
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U> &other) : shared(other.shared) {}

    T *allocate(std::size_t n) {
        if (!shared) {
            T *p = std::allocator<T>().allocate(n);
            advise_huge_pages(p, n * sizeof(T));
            return p;
        }
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void *p = ::mmap(nullptr, n > 0 ? n * sizeof(T) : 1, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) {
        if (!shared) {
            std::allocator<T>().deallocate(p, n);
        } else {
            ::munmap(p, n > 0 ? n * sizeof(T) : 1);
        }
    }
    uninitialised_allocator select_on_container_copy_construction() const { return {}; }

    template <class U>
    void construct(U *p) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }

    template <class U>
    bool operator==(const uninitialised_allocator<U> &other) const {
        return shared == other.shared;
    }
    template <class U>
    bool operator!=(const uninitialised_allocator<U> &other) const {
        return shared != other.shared;
    }
};

template <class T>
using fresh_vector = std::vector<T, uninitialised_allocator<T>>;
using byte_buffer = fresh_vector<unsigned char>;
