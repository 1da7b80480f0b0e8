// The amplitude optimizer: immediate plays, plyi and the I/Q plyic, get
// whole-number amplitudes, at the top level and one block deep.
#include "optimizations.hpp"

namespace tvk::optimizations {

namespace {

bool is_play(TypeTests& t, py::handle ir) { return is(t, ir, kPlay) || is(t, ir, kPlayIQ); }

// round(x) for a numpy float64 while round is the builtin and the type's
// __round__ numpy's own: that rounds halves to even and makes an int of it,
// raising for NaN and infinities what int() of a float raises, as the
// float's own round does. Anything else goes to py_round.
py::object round_of(py::handle x) {
    const Registry& r = reg();
    PyObject* o = x.ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != r.np_float64) return py_round(x);
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* round = builtins ? PyDict_GetItemWithError(builtins, TVK_NAME("round")) : nullptr;
    if (round != r.round || !r.np_round ||
        insides::type_lookup(reinterpret_cast<PyTypeObject*>(o->ob_type), TVK_NAME("__round__")) != r.np_round) {
        PyErr_Clear();
        return py_round(x);
    }
    return steal(PyLong_FromDouble(num::round_half_even(PyFloat_AS_DOUBLE(o))));
}

void round_amp(py::handle play) {
    setattr(play, TVK_NAME("amp"), round_of(getattr(play, TVK_NAME("amp"))));
}

py::object amp_optimize(const Call& c) {
    static const Signature sig("optimize_ir", {"self", "ir_list"}, 2);
    auto b = bind<2>(sig, c);
    check_list(b[1], "ir_list");
    py::handle list = b[1];
    TypeTests tests(walk_types);
    for (Py_ssize_t i = 0;; ++i) {
        py::object ir = item_at(list, i, 0);
        if (!ir) break;
        if (is_play(tests, ir)) {
            round_amp(ir);
            continue;
        }
        if (!is(tests, ir, kUnfix)) continue;
        py::object sub = getattr(ir, TVK_NAME("ir_sub"));
        Py_ssize_t n = 0;
        if (!PyList_CheckExact(sub.ptr())) {
            n = PyObject_Size(sub.ptr());
            if (n < 0) throw py::error_already_set();
        }
        for (Py_ssize_t j = 0;; ++j) {
            py::object inner = item_at(sub, j, n);
            if (!inner) break;
            if (is_play(tests, inner)) round_amp(inner);
        }
    }
    return py::reinterpret_borrow<py::object>(list);
}

}  // namespace

void register_amp(py::module_& m) {
    define_class(m, kModule, "PlyiAmpOptimizer", {reg().BaseOptimizer}, [](ClassBuilder& b) {
        b.method("__init__", method<init_only>()).method("optimize_ir", method<with_instance_cache<amp_optimize>>());
    });
}

}  // namespace tvk::optimizations
