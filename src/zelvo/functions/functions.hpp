// Shared declarations of module tarvok.zelvo._functions, the kernel function
// library: the functions a kernel calls through `zv.`, their hook registry and
// the type markers of declarations.
#pragma once

#include "common/kit.hpp"

namespace tvk::functions {

// The instruction classes of _ir the library builds.
#define TVK_FUNCTIONS_IR_CLASSES(X)                                                                    \
    X(IRFrame) X(IRFrameAdd) X(IRFrameRst) X(IREnvelope) X(IRArbWaveform) X(IRWaveform) X(IRDemodule)    \
    X(IRFreqlist) X(IRWaitTrig) X(IRPlayImm) X(IRPlaycImm) X(IRWait) X(IRDelay) X(IRCapture) X(IRNlw)    \
    X(IRLoadDDRImm) X(IRPlayDDRImm) X(IRLoadEvent) X(IRClearEvent) X(IRJumpEvent) X(IRJumpConditional)   \
    X(IRPlaceholder) X(IRLoop) X(IRBase)

// The module's registry (common/module.hpp).
struct Registry {
    PyObject* KernelFunction;
    PyObject* partial;     // functools.partial
    PyObject* ndarray;     // numpy.ndarray
    PyObject* np_bool;     // numpy.bool_
    PinnedFunction visit;  // ast.NodeVisitor.visit, as found at load
    PyObject* register_value;  // _RegisterValue: a register's number as a call received it
    PyObject* no_value;        // _NoValue: a kernel parameter that got no value
    TVK_FUNCTIONS_IR_CLASSES(TVK_REGISTRY_FIELD)
};
inline Registry& reg() { return module_registry<Registry>(); }

// What a kernel's call hands the library beyond plain values: the front-end
// gives a register as a _RegisterValue (an int carrying the register's name)
// and a parameter that got no value as a _NoValue. Only the arguments marked
// in `registers` take a register (passed on as its plain number) and only
// those in `nones` take None (bit i for parameter i); any other such argument
// is refused, saying what it got.
struct Takes {
    unsigned registers = 0;
    unsigned nones = 0;
};
void screen(const Signature& sig, PyObject** v, py::object* held, int n, Takes takes);

template <int N>
struct Screened : Bound<N> {
    std::array<py::object, N> held;
};
template <int N>
Screened<N> bind_screened(const Signature& sig, const Call& c, Takes takes = {}) {
    Screened<N> b;
    sig.bind(c, b.v.data(), &b.varargs, &b.kwargs);
    screen(sig, b.v.data(), b.held.data(), N, takes);
    return b;
}

// Argument checks (checks.cpp): each refusal is a TypeError or ValueError
// naming the function `fn` and the argument `arg`. None is refused where a
// number is needed: an argument left out takes its default at the binding.
// zero_d_value(v) for a 0-d array (common/samples.hpp), any other value as
// given.
py::object scalar_arg(py::handle v);
// A real, finite number (not negative when `non_negative`); returns the value
// to pass on (a 0-d array's scalar).
py::object real_arg(const char* fn, const char* arg, py::handle v, bool non_negative = false);
// A capture's acquisition or play width: a real number of seconds from 0 to
// the widest window the input side takes.
py::object window_arg(const char* fn, const char* arg, py::handle v);
// A real number that combines with floats (no Decimal), whose frequency or
// phase word `word` (when given) prints as an integer of at most 64 bits;
// `unit` names its unit in the refusal.
py::object word_arg(const char* fn, const char* arg, py::handle v, double (*word)(double), const char* unit);
// Every item of `values` a real, finite number.
void reals_arg(const char* fn, const char* arg, py::handle values);
// A frame index: an integer from 0 to 31; returns the value to pass on.
py::object frame_index_arg(const char* fn, const char* arg, py::handle v);
// Every item of `frames` a frame index.
void frame_indices_arg(const char* fn, const char* arg, py::handle frames);
// Every item of `values` a frequency number: an integer from 0 to 7, not a
// bool (the capture's mask would take True for number 1).
void freq_numbers_arg(const char* fn, const char* arg, py::handle values);
// Envelope samples: a one-dimensional numpy array of real numbers (integers
// or floats), all finite.
void samples_arg(const char* fn, const char* arg, py::handle v);

// Adds `name` to the module and to the export list.
void export_name(py::module_& m, py::list& all, const char* name, py::handle value);

// Registration, called by module.cpp in export order.
void register_registry(py::module_& m, py::list& all);
void register_markers(py::module_& m, py::list& all);
void register_library(py::module_& m, py::list& all);
void register_loops(py::module_& m, py::list& all);
void register_argument_marks(py::module_& m);

// Adds an entry with the given hooks (None for none) to the registry.
void register_entry(py::handle func, py::handle pre_call, py::handle if_call, py::handle for_call);

}  // namespace tvk::functions
