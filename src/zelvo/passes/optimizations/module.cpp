// tarvok.zelvo._optimizations: the passes between the checkers and the
// translator.
#include <pybind11/pybind11.h>

#include "optimizations.hpp"

namespace tvk::optimizations {

// A list is bounded by its own current size and fixed_len is not used for it; any other sequence
// is bounded by fixed_len and indexed through the interpreter. Past either bound an empty object
// comes back instead of an IndexError.
py::object item_at(py::handle seq, Py_ssize_t i, Py_ssize_t fixed_len) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s)) {
        if (i >= PyList_GET_SIZE(s)) return py::object();
        // PyList_GET_ITEM yields a borrowed reference, so it is taken with reinterpret_borrow to
        // give the caller one of its own.
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
    }
    if (i >= fixed_len) return py::object();
    py::object idx = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(s, idx.ptr()));
}

}  // namespace tvk::optimizations

TVK_MODULE(_optimizations, m) {
    using namespace tvk;
    using namespace tvk::optimizations;
    m.attr("copy") = py::module_::import("copy");
    // The IR module's exports become module globals, as a star import makes them.
    py::module_ ir = import_sibling(m, "_ir");
    star_import(m, ir);
    keep_each(ir, reg().cats, kCatNames);
    Registry& r = reg();
    r.np_float64 = keep(py::module_::import("numpy"), "float64");
    r.np_round = insides::type_lookup(reinterpret_cast<PyTypeObject*>(r.np_float64), TVK_NAME("__round__"));
    // Holds a reference of its own to the found __round__; the X form also accepts a null when
    // none is found.
    Py_XINCREF(r.np_round);
    r.round = keep(py::module_::import("builtins"), "round");
    find_numpy_rint(py::module_::import("numpy"));
    register_base(m);
    register_amp(m);
    register_ddr(m);
    set_all(m, {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer"});
}
