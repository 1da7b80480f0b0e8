#include "recursion.hpp"

#include <pthread.h>

#include <algorithm>

namespace tvk::detail {

namespace {

std::uintptr_t read_stack_floor() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !low || size == 0) return 0;
    // An eighth of the stack, at least 64 KiB, is left to the code below the
    // last check (the interpreter's own C calls, a sanitizer's larger frames).
    const std::size_t margin = std::max<std::size_t>(size / 8, std::size_t{64} << 10);
    if (margin >= size) return 0;
    return reinterpret_cast<std::uintptr_t>(low) + margin;
}

}  // namespace

std::uintptr_t stack_floor() noexcept {
    // Read once per thread: a thread's stack does not move.
    thread_local const std::uintptr_t floor = read_stack_floor();
    return floor;
}

}  // namespace tvk::detail
