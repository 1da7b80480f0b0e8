// A C++ step that recurses through the interpreter (a visitor lowering nested
// statements) counts against the recursion limit, so deep input ends in
// RecursionError rather than in a C stack overflow.
#pragma once

#include <cstdint>

#include "call.hpp"

namespace tvk {

namespace detail {
// A thread's C stack: from `low` up to `high`, a call of ours refused below
// `floor` (a margin kept for the code that runs under the last check).
struct StackBounds {
    std::uintptr_t low = 0, high = 0, floor = 0;
};
// The main thread's stack, read once when the module loads in it, so the
// common case asks no thread-local state.
extern const StackBounds g_main_stack;
// Whether `address`, on the current thread's stack, leaves room for another
// call (true where the stack's bounds cannot be read).
bool stack_room_slow(std::uintptr_t address) noexcept;

// The interpreter's count bounds Python frames, which in this interpreter
// use almost no C stack, while each of our calls uses a C frame or more: a
// limit raised high enough for plain Python code to recurse deeply could
// still run the C stack out under our calls. So the stack itself is asked
// too, and a full one refused the way a deep count is.
[[gnu::always_inline]] inline bool enter_call(const char* where) noexcept {
    if (Py_EnterRecursiveCall(where)) return false;
    char here;
    const auto address = reinterpret_cast<std::uintptr_t>(&here);
    if ((address >= g_main_stack.floor && address < g_main_stack.high) || stack_room_slow(address)) return true;
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}
}  // namespace detail

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (!detail::enter_call(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// One call of a C++ entry point of this layer, counted as the interpreter
// counts a call of its own functions and methods. Every way into a member
// (the method and function types, the direct paths) goes through here, so a
// member that reaches itself again (a box holding itself, a block that is its
// own channel, a deep syntax tree) ends in RecursionError.
inline PyObject* counted_call(RawFn fn, PyObject* state, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) noexcept {
    if (!detail::enter_call(" while calling a Python object")) return nullptr;
    PyObject* r = fn(state, args, static_cast<Py_ssize_t>(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return r;
}

}  // namespace tvk
