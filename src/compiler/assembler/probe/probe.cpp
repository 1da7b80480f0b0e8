// _timing_probe: the probe's clock over plain numbers, one thin wrapper.
#include <pybind11/pybind11.h>

#include "common/kit.hpp"
#include "common/module.hpp"
#include "common/walk.hpp"
#include "compiler/assembler/probe_timing.hpp"

namespace {
using namespace tvk;
namespace timing = tvk::assembler::timing;

// Any status other than Plain, Steps or Overlap is reported as "long".
const char* status_name(timing::Run::Status s) {
    switch (s) {
        case timing::Run::Status::Plain: return "plain";
        case timing::Run::Status::Steps: return "steps";
        case timing::Run::Status::Overlap: return "overlap";
        default: return "long";
    }
}

// clock(step, events): runs a ProbeClock over events, each ("wait", seconds),
// ("capture", drive seconds, probe seconds), ("other",) or ("restart",);
// returns (status, steps) for every run that a capture or "other" ends.
py::object clock(const Call& c) {
    if (c.nargs != 2) raise_argtuple_invalid("clock", true, 2, 2, c.nargs);
    timing::ProbeClock clk(as_double(c.args[0]));
    py::object events = as_tuple(c.args[1]);
    py::object out = steal(PyList_New(0));
    // Events run in order against one clock, so each wait or restart shapes the runs recorded
    // after it.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(events.ptr()); ++i) {
        py::object e = as_tuple(PyTuple_GET_ITEM(events.ptr(), i));
        const Py_ssize_t n = PyTuple_GET_SIZE(e.ptr());
        auto item = [&](Py_ssize_t k) {
            if (k >= n) raise_error(PyExc_ValueError, "event too short");
            return as_double(PyTuple_GET_ITEM(e.ptr(), k));
        };
        // Any kind other than "wait", "restart" or "capture" is handled as "other"; only captures
        // and those others add an entry to the result.
        const std::string kind = str_text(PyTuple_GET_ITEM(e.ptr(), 0));
        if (kind == "wait") {
            clk.wait(item(1));
        } else if (kind == "restart") {
            clk.restart();
        } else {
            // A capture reads its drive seconds from item 1 and its probe seconds from item 2; a
            // shorter event raises ValueError through `item`.
            timing::Run r = kind == "capture" ? clk.capture(item(1), item(2)) : clk.other();
            // Steps are returned as a float, e.g. ("steps", 3.0).
            append(out, tuple_of({py::str(status_name(r.status)), py_float(r.steps)}));
        }
    }
    return out;
}

py::object split_steps(const Call& c) {
    if (c.nargs != 1) raise_argtuple_invalid("split_steps", true, 1, 1, c.nargs);
    // A count past the long long range fails with the interpreter's OverflowError, caught by the
    // -1 check below.
    long long n = PyLong_AsLongLong(c.args[0]);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 0) raise_error(PyExc_ValueError, "negative steps");
    py::object out = steal(PyList_New(0));
    // Each piece from timing::split_steps becomes one int in the returned list.
    for (std::int64_t s : timing::split_steps(n)) append(out, py_int(s));
    return out;
}

}  // namespace

TVK_MODULE(_timing_probe, m) {
    add_function(m, "clock", method<clock>());
    add_function(m, "split_steps", method<split_steps>());
}
