// Arrays whose resize leaves the new elements as they come: a large buffer
// that is written whole right after is not zeroed first, on one thread, in a
// pass that takes every fresh page of it there; the threads that fill it take
// its pages.  Whoever resizes one writes every element it added.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

template <class T>
struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U> &) {}

    template <class U>
    void construct(U *p) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};

template <class T>
using fresh_vector = std::vector<T, uninitialised_allocator<T>>;
using byte_buffer = fresh_vector<unsigned char>;
