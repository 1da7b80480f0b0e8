/*
 * Checks numpy sample arrays before they are scaled or cast into envelope memory, and refuses
 * configuration steps that are not positive. Every range check goes the same way: numpy converts
 * the array to a C-contiguous float64 array, the buffer is read as a flat run of doubles, and
 * core::first_outside scans it. unfit_sample uses Fit, the range a target dtype keeps, to decide
 * the bounds and to build its refusal text. The other functions are small type tests that callers
 * run first.
 */
#include "samples.hpp"

#include <pybind11/pybind11.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "brief.hpp"
#include "buffer.hpp"
#include "keep.hpp"
#include "pynum.hpp"
#include "pyops.hpp"

namespace tvk {

Py_ssize_t first_outside(py::handle samples, double lo, double hi) {
    py::module_ np = py::module_::import("numpy");
    // The conversion gives one C-contiguous float64 array, either the array itself or a copy, so
    // the buffer can be read as doubles with no strides.
    py::object doubles = np.attr("ascontiguousarray")(samples, np.attr("float64"));
    BufferView v;
    v.acquire(doubles, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const Py_buffer& b = v.view();
    // This check guards the cast of b.buf to const double* below.
    if (b.itemsize != static_cast<Py_ssize_t>(sizeof(double)))
        throw std::runtime_error("samples did not convert to 64-bit floats");
    // The count is bytes over item size, so a 3x4 array has 96 / 8 = 12 values, and positions are
    // in C order.
    const auto n = static_cast<std::size_t>(b.len / b.itemsize);
    std::size_t at = core::first_outside(static_cast<const double*>(b.buf), n, lo, hi);
    // core::first_outside returns n when every value is inside, and that maps to -1.
    return at == n ? -1 : static_cast<Py_ssize_t>(at);
}

char dtype_kind(py::handle samples) {
    py::object dtype = lookup_attr(samples, TVK_NAME("dtype"));
    py::object kind = dtype ? lookup_attr(dtype, TVK_NAME("kind")) : py::object();
    // The result is '?' when there is no dtype or no kind, or the kind is not a str of exactly one
    // character.
    if (!kind || !PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return '?';
    const Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
    return k < 128 ? static_cast<char>(k) : '?';
}

py::object widened_for_scaling(py::handle samples) {
    const char k = dtype_kind(samples);
    // Bool, signed and unsigned integers are widened to float64. Floats, complex and object arrays
    // pass through unchanged.
    if (k == 'b' || k == 'i' || k == 'u') return float64_values(samples);
    return py::reinterpret_borrow<py::object>(samples);
}

py::object float64_values(py::handle samples, py::handle ir) {
    // The float64 dtype is built once and kept for the process, and it serves both as the
    // comparison target and as the conversion dtype.
    static PyObject* const f8 = [] {
        py::module_ np = py::module_::import("numpy");
        return keep_new(np.attr("dtype")("float64").release().ptr());
    }();
    py::object dtype = getattr(samples, TVK_NAME("dtype"));
    py::object kind = getattr(dtype, TVK_NAME("kind"));
    // Complex arrays are refused with a TypeError before numpy's conversion can reach them.
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "c") == 0) {
        py::object name = py_str(dtype);
        const std::string who = ir ? whose(ir) : std::string();
        PyErr_Format(PyExc_TypeError,
                     "%sthe envelope's samples must be real numbers, not an array of %U (the Q part is an "
                     "argument of its own)",
                     who.c_str(), name.ptr());
        throw py::error_already_set();
    }
    // The input is returned as is only when its dtype equals native float64 and its C-contiguous
    // flag is true. Anything else is converted.
    if (compare(dtype, f8, Py_EQ) && truth(getattr(getattr(samples, TVK_NAME("flags")), TVK_NAME("c_contiguous"))))
        return py::reinterpret_borrow<py::object>(samples);
    py::module_ np = py::module_::import("numpy");
    return np.attr("ascontiguousarray")(samples, py::handle(f8));
}

py::object zero_d_value(py::handle v) {
    PyObject* o = v.ptr();
    // Python scalars, str and None are answered before numpy is imported.
    if (PyFloat_Check(o) || PyLong_Check(o) || PyUnicode_Check(o) || o == Py_None) return py::object();
    static PyObject* const ndarray = keep(py::module_::import("numpy"), "ndarray");
    if (!is_instance(o, ndarray)) return py::object();
    py::object ndim = getattr(v, TVK_NAME("ndim"));
    // Only an exact int ndim of 0 qualifies.
    if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0) return py::object();
    static PyObject* const empty = keep_new(PyTuple_New(0));
    // Indexing with the empty tuple yields the numpy scalar of the array's dtype.
    return steal(PyObject_GetItem(o, empty));
}

namespace {

// The range of scaled samples the cast to `dtype` keeps as they are: a
// fraction is truncated toward zero, so an integer type takes everything
// above min - 1 and below max + 1; a float type takes its finite range.
// Limits as 64-bit floats; `bounded` for an integer type.
struct Fit {
    // These defaults are the whole finite double range, unbounded, and they stay for any kind
    // other than i, u or f.
    double lo = -DBL_MAX, hi = DBL_MAX;
    bool bounded = false;
};

bool kind_is(py::handle kind, const char* k) { return PyUnicode_CompareWithASCIIString(kind.ptr(), k) == 0; }

Fit fit_of(py::module_& np, py::handle dtype) {
    py::object kind = getattr(dtype, TVK_NAME("kind"));
    Fit f;
    if (kind_is(kind, "i") || kind_is(kind, "u")) {
        py::object info = np.attr("iinfo")(dtype);
        double min = as_double(getattr(info, TVK_NAME("min")));
        double max = as_double(getattr(info, TVK_NAME("max")));
        // min - 1 may round to min itself (64-bit types): then min is the bound.
        f.lo = min - 1.0 == min ? min : std::nextafter(min - 1.0, 0.0);
        // For int8 the bound is the double just below 128. For uint64, max becomes 2^64 as a
        // double, and hi is the largest double below 2^64.
        f.hi = std::nextafter(max + 1.0, 0.0);
        f.bounded = true;
    } else if (kind_is(kind, "f")) {
        double max = as_double(getattr(np.attr("finfo")(dtype), TVK_NAME("max")));
        // A float target takes its finite range only, so infinity and NaN fall outside.
        f.lo = -max;
        f.hi = max;
    }
    return f;
}

}  // namespace

py::object unfit_sample(py::handle who, py::handle samples, py::handle scaled, py::handle dtype_config) {
    py::object scaled_type = lookup_attr(scaled, TVK_NAME("dtype"));
    // Without a dtype the value is no numeric array, and the cast decides.
    if (!scaled_type) return py::object();
    py::object kind = getattr(scaled_type, TVK_NAME("kind"));
    if (PyUnicode_GET_LENGTH(kind.ptr()) != 1 ||
        !std::strchr("biuf", static_cast<char>(PyUnicode_READ_CHAR(kind.ptr(), 0))))
        return py::object();
    py::module_ np = py::module_::import("numpy");
    py::object dtype = np.attr("dtype")(dtype_config);
    Fit fit = fit_of(np, dtype);
    // The scaled array is converted to float64 again here, whatever its own dtype.
    Py_ssize_t at = first_outside(scaled, fit.lo, fit.hi);
    if (at < 0) return py::object();
    // Both arrays are raveled, so the one C-order position indexes the original sample and its
    // scaled value alike.
    py::object sample = np.attr("ravel")(samples)[py::int_(at)];
    double value = as_double(np.attr("ravel")(scaled)[py::int_(at)]);
    py::object head = steal(PyUnicode_FromFormat("%U holds the sample %U at position %zd", who.ptr(),
                                                 brief_repr(steal(PyNumber_Float(sample.ptr()))).ptr(), at));
    // A non-finite value, or any unbounded target, gets the finite-only text. Only integer targets
    // quote their iinfo range.
    if (!std::isfinite(value) || !fit.bounded)
        return steal(PyUnicode_FromFormat("%U: envelope memory takes finite samples only", head.ptr()));
    py::object info = np.attr("iinfo")(dtype);
    return steal(PyUnicode_FromFormat("%U: scaled by envelope_quant it is %U, outside %S (%S to %S)", head.ptr(),
                                      brief_repr(py_float(value)).ptr(), dtype.ptr(),
                                      getattr(info, TVK_NAME("min")).ptr(), getattr(info, TVK_NAME("max")).ptr()));
}

bool real_number(PyObject* o) {
    // bool is an int subclass, so True and False pass.
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyComplex_Check(o))
        return false;
    static PyObject* const ndarray = keep(py::module_::import("numpy"), "ndarray");
    static PyObject* const complexes = keep(py::module_::import("numpy"), "complexfloating");
    // Arrays and numpy complex scalars are refused even though they have number slots.
    if (is_instance(o, ndarray) || is_instance(o, complexes)) return false;
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // Anything else passes if it has __index__ or __float__.
    return nb && (nb->nb_index || nb->nb_float);
}

std::string unfit_step_setting(PyObject* key, py::handle value) {
    PyObject* o = value.ptr();
    bool bad;
    if (PyFloat_CheckExact(o)) {
        // Written as !(x > 0), so NaN is refused too.
        bad = !(PyFloat_AS_DOUBLE(o) > 0.0);
    } else if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A positive overflow is a huge positive value and passes. A negative overflow is refused.
        bad = overflow < 0 || (overflow == 0 && x <= 0);
    } else if (PyNumber_Check(o)) {
        // Other numbers are compared with 0. If the comparison raises, the error is cleared and no
        // refusal is given.
        const int above = PyObject_RichCompareBool(o, py_int(0).ptr(), Py_GT);
        if (above < 0) {
            PyErr_Clear();
            return {};
        }
        bad = above == 0;
    } else {
        return {};
    }
    if (!bad) return {};
    const std::string name = str_text(py::handle(key));
    // capture_step and play_zero_step get their own units, and every other key is described per
    // second.
    const char* unit = name == "capture_step"     ? "seconds per capture step"
                       : name == "play_zero_step" ? "output samples per zero-play step"
                                                  : "output samples per second";
    return "global_config['" + name + "'] is " + repr_text(value) + ": " + name + " must be a positive number of " +
           unit + " (set it with zlv_config)";
}

}  // namespace tvk
