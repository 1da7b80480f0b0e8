#include "recursion.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace tvk::detail {

namespace {

StackBounds read_stack_bounds() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !low || size == 0) return {};
    // An eighth of the stack, at least 64 KiB, is left to the code below the
    // last check (the interpreter's own C calls, a sanitizer's larger frames).
    const std::size_t margin = std::max<std::size_t>(size / 8, std::size_t{64} << 10);
    if (margin >= size) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(low);
    return {base, base + size, base + margin};
}

// Kept only for the main thread, whose stack lives as long as the process
// (another thread's may be unmapped and its addresses reused).
StackBounds main_thread_bounds() noexcept {
    if (syscall(SYS_gettid) != getpid()) return {};
    return read_stack_bounds();
}

}  // namespace

const StackBounds g_main_stack = main_thread_bounds();

bool stack_room_slow(std::uintptr_t address) noexcept {
    if (address >= g_main_stack.low && address < g_main_stack.high) return address >= g_main_stack.floor;
    // Another thread: its own bounds, read once per thread (a thread's stack
    // does not move).
    thread_local const StackBounds mine = read_stack_bounds();
    return mine.high == 0 || address >= mine.floor;
}

}  // namespace tvk::detail
