// Sample arrays checked before they become instructions or memory words: the
// first sample that is not finite or lies outside a range, and the refusal of
// a sample that envelope memory cannot hold.
#pragma once

#include <cstddef>
#include <string>

#include "call.hpp"

namespace tvk {

namespace core {

// The first of `n` values that is NaN or lies outside [lo, hi] (so an
// infinity too when the bounds are finite); `n` when every value is inside.
inline std::size_t first_outside(const double* v, std::size_t n, double lo, double hi) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(v[i] >= lo && v[i] <= hi)) return i;  // NaN fails both tests
    return n;
}

}  // namespace core

// The position, in C order, of the first sample of the real numeric array
// `samples` that is not finite or lies outside [lo, hi], read as 64-bit
// floats; -1 when there is none. Arrays of other kinds (complex, objects) are
// the caller's to refuse beforehand: numpy's conversion decides for them.
Py_ssize_t first_outside(py::handle samples, double lo, double hi);

// The values of the numpy array `samples` as a C-contiguous array of native
// 64-bit floats: `samples` itself when it already is one, else numpy's
// conversion of its values (whatever their type, byte order or layout),
// never a reading of its bytes. Complex samples have no such value: a
// TypeError, its text headed by whose(`ir`) when an instruction holds them.
py::object float64_values(py::handle samples, py::handle ir = py::handle());

// A 0-d numpy array stands for its one value, as numpy's own arithmetic
// takes it: a[()], numpy's scalar of its dtype. Empty for any other value
// (an int or float is told apart at once).
py::object zero_d_value(py::handle v);

// The one-letter kind of an array's dtype ('b', 'i', 'u', 'f', 'c', 'O' ...),
// or '?' when it has none.
char dtype_kind(py::handle samples);

// The values to scale: integer and bool samples as 64-bit floats, which hold
// every product envelope memory can take exactly (in their own type a
// product past it would wrap before a check could see it); others as given.
py::object widened_for_scaling(py::handle samples);

// Envelope memory's check before a cast: the text refusing the first sample of
// `samples` whose scaled value (the same position of `scaled`) the cast to
// `dtype_config` would not keep as it is, but for the truncation of a
// fraction: NaN and infinity have no integer, a value past the type's range
// would wrap. The text begins with `who` ("The X record 'e0'"). Empty when
// every sample fits, and when `scaled` is no real numeric array (the cast
// decides for those).
py::object unfit_sample(py::handle who, py::handle samples, py::handle scaled, py::handle dtype_config);

// A real number: no text, array or complex value, and something float()
// takes without a guess (an int, a float, a Decimal, numpy's real scalars).
bool real_number(PyObject* o);

// The refusal of a step or rate of the builder's configuration (`key` names
// it: capture_step, play_zero_step or OUTSrate) that is not above 0, since
// every count of steps divides by it; empty when it is, and when it has no
// order (a complex fails where it is used).
std::string unfit_step_setting(PyObject* key, py::handle value);

}  // namespace tvk
