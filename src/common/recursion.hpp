// A C++ step that recurses through the interpreter (a visitor lowering nested
// statements) counts against the recursion limit, so deep input ends in
// RecursionError rather than in a C stack overflow.
#pragma once

#include "call.hpp"

namespace tvk {

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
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
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* r = fn(state, args, static_cast<Py_ssize_t>(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return r;
}

}  // namespace tvk
