// A C++ step that recurses through the interpreter (a visitor lowering nested
// statements) counts against the recursion limit, so deep input ends in
// RecursionError rather than in a C stack overflow.
#pragma once

#include <cstdint>

#include "call.hpp"

namespace tvk {

namespace detail {
// The address below which this thread's C stack is too nearly used up for
// another call of ours (a margin kept for the code that runs under the last
// check); 0 when the stack's bounds cannot be read.
std::uintptr_t stack_floor() noexcept;

// The interpreter's count bounds Python frames, which in this interpreter
// use almost no C stack, while each of our calls uses a C frame or more: a
// limit raised high enough for plain Python code to recurse deeply could
// still run the C stack out under our calls. So the stack itself is asked
// too, and a full one refused the way a deep count is.
[[gnu::always_inline]] inline bool enter_call(const char* where) noexcept {
    if (Py_EnterRecursiveCall(where)) return false;
    char here;
    if (reinterpret_cast<std::uintptr_t>(&here) >= stack_floor()) return true;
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
