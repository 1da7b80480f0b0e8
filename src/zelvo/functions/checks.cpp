// Argument checks of the kernel functions. A kernel's values reach the
// library unchecked by the front-end; what cannot make a sound instruction is
// refused here, naming the function and the argument, so the user reads it as
// a parse error at the kernel line instead of a failure deep in a pass.
#include <pybind11/pybind11.h>

#include <structmember.h>

#include <cfloat>
#include <cmath>

#include "functions.hpp"

#include "common/brief.hpp"
#include "common/samples.hpp"
#include "common/walk.hpp"
#include "zelvo/ir/limits.hpp"
#include "zelvo/ir/words.hpp"

namespace tvk::functions {

namespace {

constexpr long kFrames = 32;       // the frame field holds one bit per frame
constexpr long kFreqNumbers = 8;   // the frequency mask of a capture holds one bit per number

[[noreturn]] void refuse(PyObject* type, const char* fn, const char* arg, const char* must, py::handle v,
                         bool by_type) {
    if (by_type)
        PyErr_Format(type, "%s() argument '%s' must %s, not %.200s", fn, arg, must, Py_TYPE(v.ptr())->tp_name);
    else
        PyErr_Format(type, "%s() argument '%s' must %s, got %U", fn, arg, must, brief_repr(v).ptr());
    throw py::error_already_set();
}

bool is_register(PyObject* o) { return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(reg().register_value); }

// A register's mark: its name and number, neither of which can be changed,
// so the front-end may hand the same marks to call after call.
struct RegisterMark {
    PyObject_HEAD
    PyObject* name;    // str
    PyObject* number;  // int
};

PyObject* mark_name(PyObject* o) { return reinterpret_cast<RegisterMark*>(o)->name; }

[[noreturn]] void refuse_register(const char* fn, const char* arg, py::handle v, bool within) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' cannot %s the register `%U`: a register holds a run-time value, and a "
                 "run-time value cannot set it",
                 fn, arg, within ? "hold" : "be", mark_name(v.ptr()));
    throw py::error_already_set();
}

// What a refusal says the argument must be or hold: for a value of the
// wrong type, and for one of the right type out of range.
struct Must {
    const char* type;
    const char* value;
};
constexpr Must kReal{"be a real number", "be a finite number"};
constexpr Must kReals{"hold real numbers", "hold finite numbers"};
constexpr Must kIndex{"be a frame index, an integer from 0 to 31", "be a frame index from 0 to 31"};
constexpr Must kIndices{"hold frame indices, integers from 0 to 31", "hold frame indices from 0 to 31"};

// A number the passes' arithmetic takes: one that a float multiplies (a
// Decimal refuses to).
void combines_with_floats(const char* fn, const char* arg, py::handle v, const Must& must) {
    static PyObject* const one = keep_new(PyFloat_FromDouble(1.0));
    PyObject* product = PyNumber_Multiply(v.ptr(), one);
    if (product) {
        Py_DECREF(product);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must %s, not %.200s (which does not combine with floats; "
                 "convert it with float())", fn, arg, must.type, Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

double as_real(const char* fn, const char* arg, py::handle v, const Must& must) {
    PyObject* o = v.ptr();
    if (is_register(o)) refuse_register(fn, arg, v, &must == &kReals);
    if (!real_number(o)) refuse(PyExc_TypeError, fn, arg, must.type, v, true);
    double d;
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
    } else if (PyLong_Check(o)) {
        d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            d = HUGE_VAL;  // an int past the float range: not finite either
        }
    } else {
        d = PyFloat_AS_DOUBLE(steal(PyNumber_Float(o)).ptr());
    }
    if (!std::isfinite(d)) refuse(PyExc_ValueError, fn, arg, must.value, v, false);
    return d;
}

enum class Index { Fits, NotInteger, Outside };

// An integer (an int, or an object with __index__; a bool, numpy's too, only
// when `bools`) from 0 to `count` - 1.
Index index_below(PyObject* o, long count, bool bools) {
    if (PyLong_CheckExact(o)) {
        // A plain int is its own index (a bool is not one of these).
        int overflow = 0;
        const long i = PyLong_AsLongAndOverflow(o, &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow || i < 0 || i >= count ? Index::Outside : Index::Fits;
    }
    if (!bools && (PyBool_Check(o) || is_instance(o, reg().np_bool))) return Index::NotInteger;
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!PyLong_Check(o) && !(nb && nb->nb_index)) return Index::NotInteger;
    PyObject* raw = PyNumber_Index(o);
    if (!raw) {
        // An __index__ that refuses (a numpy bool, for one): no integer.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return Index::NotInteger;
    }
    py::object index = steal(raw);
    int overflow = 0;
    long i = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow || i < 0 || i >= count ? Index::Outside : Index::Fits;
}

void frame_index(const char* fn, const char* arg, py::handle v, const Must& must) {
    if (is_register(v.ptr())) refuse_register(fn, arg, v, &must == &kIndices);
    // A bool would print True or False as a frame or play's number; in a
    // list of frames it only sets a bit of the mask.
    switch (index_below(v.ptr(), kFrames, &must == &kIndices)) {
        case Index::NotInteger: refuse(PyExc_TypeError, fn, arg, must.type, v, true);
        case Index::Outside: refuse(PyExc_ValueError, fn, arg, must.value, v, false);
        case Index::Fits: return;
    }
}

}  // namespace

py::object scalar_arg(py::handle v) {
    if (py::object value = zero_d_value(v)) return value;
    return py::reinterpret_borrow<py::object>(v);
}

py::object real_arg(const char* fn, const char* arg, py::handle given, bool non_negative) {
    py::object v = scalar_arg(given);
    double d = as_real(fn, arg, v, kReal);
    if (non_negative && d < 0) refuse(PyExc_ValueError, fn, arg, "not be negative", v, false);
    return v;
}

py::object window_arg(const char* fn, const char* arg, py::handle given) {
    py::object v = scalar_arg(given);
    double d = as_real(fn, arg, v, kReal);
    if (d < 0) refuse(PyExc_ValueError, fn, arg, "not be negative", v, false);
    if (d > ir::kCaptureWidthBound)
        refuse(PyExc_ValueError, fn, arg, "be at most 8.192e-06 s (the widest window the input side takes)", v,
               false);
    return v;
}

py::object word_arg(const char* fn, const char* arg, py::handle given, double (*word)(double), const char* unit) {
    py::object v = scalar_arg(given);
    const double d = as_real(fn, arg, v, kReal);
    // The line computes its word from the value as given.
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) combines_with_floats(fn, arg, v, kReal);
    // The line prints the word as an integer, which must stay one the
    // sequencer holds.
    if (!word || num::fits_word64(word(d))) return v;
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be %s, got %U", fn, arg,
                 num::word64_range(word(1.0), unit).c_str(), brief_repr(v).ptr());
    throw py::error_already_set();
}

void reals_arg(const char* fn, const char* arg, py::handle values) {
    for_each(values, [&](py::handle v) { as_real(fn, arg, v, kReals); });
}

py::object frame_index_arg(const char* fn, const char* arg, py::handle given) {
    py::object v = scalar_arg(given);
    frame_index(fn, arg, v, kIndex);
    return v;
}

void frame_indices_arg(const char* fn, const char* arg, py::handle frames) {
    for_each(frames, [&](py::handle v) { frame_index(fn, arg, v, kIndices); });
}

void freq_numbers_arg(const char* fn, const char* arg, py::handle values) {
    Py_ssize_t at = 0;
    for_each(values, [&](py::handle v) {
        if (is_register(v.ptr())) refuse_register(fn, arg, v, true);
        const Index fit = index_below(v.ptr(), kFreqNumbers, false);
        if (fit == Index::NotInteger) {
            PyErr_Format(PyExc_TypeError,
                         "%s() argument '%s' must hold frequency numbers, integers from 0 to %ld, got %.200s %U "
                         "at position %zd",
                         fn, arg, kFreqNumbers - 1, Py_TYPE(v.ptr())->tp_name, brief_repr(v).ptr(), at);
            throw py::error_already_set();
        }
        if (fit == Index::Outside) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s' must hold frequency numbers from 0 to %ld, got %U at position %zd", fn,
                         arg, kFreqNumbers - 1, brief_repr(v).ptr(), at);
            throw py::error_already_set();
        }
        ++at;
    });
}

void samples_arg(const char* fn, const char* arg, py::handle v) {
    static constexpr const char* kMust = "be a one-dimensional real numeric array";
    if (!is_instance(v, reg().ndarray)) refuse(PyExc_TypeError, fn, arg, kMust, v, true);
    py::object dtype = getattr(v, TVK_NAME("dtype"));
    py::object kind = getattr(dtype, TVK_NAME("kind"));
    const bool complex = PyUnicode_CompareWithASCIIString(kind.ptr(), "c") == 0;
    if (complex || !(PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
                     PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0 ||
                     PyUnicode_CompareWithASCIIString(kind.ptr(), "f") == 0)) {
        py::object name = py_str(dtype);
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must %s, not an array of %U%s", fn, arg, kMust,
                     name.ptr(), complex ? " (the Q part is an argument of its own)" : "");
        throw py::error_already_set();
    }
    py::object ndim = getattr(v, TVK_NAME("ndim"));
    if (PyLong_AsLong(ndim.ptr()) != 1) {
        py::object shape = py_str(getattr(v, TVK_NAME("shape")));
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must %s, not an array of shape %U", fn, arg, kMust,
                     shape.ptr());
        throw py::error_already_set();
    }
    Py_ssize_t at = first_outside(v, -DBL_MAX, DBL_MAX);
    if (at < 0) return;
    py::object item = steal(PySequence_GetItem(v.ptr(), at));
    py::object sample = steal(PyNumber_Float(item.ptr()));
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must hold finite samples, got %U at position %zd", fn, arg,
                 brief_repr(sample).ptr(), at);
    throw py::error_already_set();
}

// The first register mark held by `v` at any depth of its lists, tuples,
// sets and dicts (keys and values); empty when none is. Containers nested
// past any depth a kernel writes are not looked into.
static py::object held_register(PyObject* v, int depth = 0) {
    constexpr int kDepth = 64;
    if (is_register(v)) return py::reinterpret_borrow<py::object>(v);
    py::object found;
    if (depth > kDepth) return found;
    if (PyList_Check(v)) {
        // Read by index: a list may change size while it is looked into.
        for (Py_ssize_t i = 0; !found && i < PyList_GET_SIZE(v); ++i)
            found = held_register(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i)).ptr(), depth + 1);
    } else if (PyTuple_Check(v)) {
        for (Py_ssize_t i = 0; !found && i < PyTuple_GET_SIZE(v); ++i)
            found = held_register(PyTuple_GET_ITEM(v, i), depth + 1);
    } else if (PyAnySet_Check(v)) {
        py::object items = steal(PySequence_Tuple(v));
        found = held_register(items.ptr(), depth);
    } else if (PyDict_Check(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (!found && PyDict_Next(v, &pos, &key, &value)) {
            py::object k = py::reinterpret_borrow<py::object>(key), item = py::reinterpret_borrow<py::object>(value);
            found = held_register(k.ptr(), depth + 1);
            if (!found) found = held_register(item.ptr(), depth + 1);
        }
    }
    return found;
}

void screen(const Signature& sig, PyObject** v, py::object* held, int n, Takes takes) {
    for (int i = 0; i < n; ++i) {
        PyObject* o = v[i];
        // (a plain number is neither mark nor container: most arguments)
        if (!o || PyFloat_CheckExact(o) || PyLong_CheckExact(o)) continue;
        if (is_register(o)) {
            if (!(takes.registers >> i & 1)) refuse_register(sig.name(), sig.param(i), o, false);
            held[i] = py::reinterpret_borrow<py::object>(reinterpret_cast<RegisterMark*>(o)->number);
            v[i] = held[i].ptr();
        } else if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(reg().no_value)) {
            if (takes.nones >> i & 1) {
                v[i] = Py_None;
                continue;
            }
            py::object param = getattr(o, TVK_NAME("param")), kernel = getattr(o, TVK_NAME("kernel"));
            py::object gave_none = lookup_attr(o, TVK_NAME("gave_none"));
            if (gave_none && PyObject_IsTrue(gave_none.ptr()) == 1)
                PyErr_Format(PyExc_TypeError,
                             "%s() argument '%s' got None: the call gave None for parameter `%U` of `%U`, which has "
                             "no default to take its place",
                             sig.name(), sig.param(i), param.ptr(), kernel.ptr());
            else
                PyErr_Format(PyExc_TypeError,
                             "%s() argument '%s' got None: parameter `%U` of `%U` got no value from the call and "
                             "has no default",
                             sig.name(), sig.param(i), param.ptr(), kernel.ptr());
            throw py::error_already_set();
        } else if (py::object mark = (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o) || PyDict_Check(o))
                                         ? held_register(o)
                                         : py::object()) {
            // A register inside a list is no register either: the library
            // would take its number for a number, or a list for a register.
            refuse_register(sig.name(), sig.param(i), mark, true);
        }
    }
}

namespace {

// Computing with a mark is computing with a run-time value at compile time.
PyObject* refuse_computing(PyObject* mark) {
    PyErr_Format(PyExc_TypeError,
                 "cannot compute with the register `%U`: a register holds a run-time value, which cannot be "
                 "computed with at compile time",
                 mark_name(mark));
    return nullptr;
}
PyObject* mark_of(PyObject* a, PyObject* b) { return is_register(a) ? a : b; }
PyObject* mark_unary(PyObject* a) { return refuse_computing(a); }
PyObject* mark_binary(PyObject* a, PyObject* b) { return refuse_computing(mark_of(a, b)); }
PyObject* mark_ternary(PyObject* a, PyObject* b, PyObject*) { return refuse_computing(mark_of(a, b)); }
int mark_bool(PyObject* a) {
    refuse_computing(a);
    return -1;
}
PyObject* mark_compare(PyObject* a, PyObject* b, int op) {
    if (op == Py_EQ || op == Py_NE) Py_RETURN_NOTIMPLEMENTED;  // identity, as any object
    return refuse_computing(mark_of(a, b));
}
PyObject* mark_format(PyObject* self, PyObject*) { return refuse_computing(self); }
// By identity, as any object (its own comparison leaves == to identity).
Py_hash_t mark_hash(PyObject* self) {
    auto h = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(self) >> 4);
    return h == -1 ? -2 : h;
}
PyObject* mark_repr(PyObject* self) { return PyUnicode_FromFormat("<register `%U`>", mark_name(self)); }

PyObject* mark_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"number", "name", nullptr};
    PyObject *number, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!U:_RegisterValue", const_cast<char**>(kw), &PyLong_Type,
                                     &number, &name))
        return nullptr;
    auto* m = reinterpret_cast<RegisterMark*>(tp->tp_alloc(tp, 0));
    if (!m) return nullptr;
    m->number = Py_NewRef(number);
    m->name = Py_NewRef(name);
    return reinterpret_cast<PyObject*>(m);
}

void mark_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<RegisterMark*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(m->name);
    Py_XDECREF(m->number);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef mark_members[] = {
    {"register", T_OBJECT_EX, offsetof(RegisterMark, name), READONLY, nullptr},
    {"number", T_OBJECT_EX, offsetof(RegisterMark, number), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef mark_methods[] = {
    {"__format__", mark_format, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define TVK_MARK_SLOT(slot, fn) {slot, (void*)(fn)}
PyType_Slot mark_slots[] = {
    TVK_MARK_SLOT(Py_tp_doc, "A register as the kernel hands it to a library call: its name `register` and its "
                             "number `number`, neither to be computed with."),
    TVK_MARK_SLOT(Py_tp_new, mark_new),
    TVK_MARK_SLOT(Py_tp_dealloc, mark_dealloc),
    TVK_MARK_SLOT(Py_tp_repr, mark_repr),
    TVK_MARK_SLOT(Py_tp_richcompare, mark_compare),
    TVK_MARK_SLOT(Py_tp_hash, mark_hash),
    TVK_MARK_SLOT(Py_tp_members, mark_members),
    TVK_MARK_SLOT(Py_tp_methods, mark_methods),
    TVK_MARK_SLOT(Py_nb_bool, mark_bool),
    TVK_MARK_SLOT(Py_nb_int, mark_unary),
    TVK_MARK_SLOT(Py_nb_float, mark_unary),
    TVK_MARK_SLOT(Py_nb_index, mark_unary),
    TVK_MARK_SLOT(Py_nb_negative, mark_unary),
    TVK_MARK_SLOT(Py_nb_positive, mark_unary),
    TVK_MARK_SLOT(Py_nb_absolute, mark_unary),
    TVK_MARK_SLOT(Py_nb_invert, mark_unary),
    TVK_MARK_SLOT(Py_nb_add, mark_binary),
    TVK_MARK_SLOT(Py_nb_subtract, mark_binary),
    TVK_MARK_SLOT(Py_nb_multiply, mark_binary),
    TVK_MARK_SLOT(Py_nb_true_divide, mark_binary),
    TVK_MARK_SLOT(Py_nb_floor_divide, mark_binary),
    TVK_MARK_SLOT(Py_nb_remainder, mark_binary),
    TVK_MARK_SLOT(Py_nb_divmod, mark_binary),
    TVK_MARK_SLOT(Py_nb_power, mark_ternary),
    TVK_MARK_SLOT(Py_nb_lshift, mark_binary),
    TVK_MARK_SLOT(Py_nb_rshift, mark_binary),
    TVK_MARK_SLOT(Py_nb_and, mark_binary),
    TVK_MARK_SLOT(Py_nb_or, mark_binary),
    TVK_MARK_SLOT(Py_nb_xor, mark_binary),
    TVK_MARK_SLOT(Py_nb_matrix_multiply, mark_binary),
    {0, nullptr},
};
#undef TVK_MARK_SLOT

}  // namespace

void register_argument_marks(py::module_& m) {
    const std::string mod = module_name(m);
    // An immutable class of its own: no subclass, no attribute set on it or
    // on a mark, so a mark handed out keeps saying what it said.
    static std::string qualified = mod + "._RegisterValue";
    static PyType_Spec mark_spec = {qualified.c_str(), sizeof(RegisterMark), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, mark_slots};
    py::object value = steal(PyType_FromSpec(&mark_spec));
    py::object none =
        ClassBuilder("_NoValue", mod)
            .attr("__doc__", py::str("A kernel parameter that got no value, as the kernel hands it to a library "
                                     "call."))
            .attr("__slots__", py::make_tuple("param", "kernel", "gave_none"))
            .build();
    m.attr("_RegisterValue") = value;
    m.attr("_NoValue") = none;
    reg().register_value = keep(value);
    reg().no_value = keep(none);
}

}  // namespace tvk::functions
