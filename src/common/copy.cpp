#include "copy.hpp"

#include <pybind11/pybind11.h>

#include "direct.hpp"
#include "insides.hpp"
#include "keep.hpp"
#include "road.hpp"

namespace tvk {

namespace {

PyObject* object_attr(const char* name) {
    PyObject* a = PyDict_GetItemString(PyBaseObject_Type.tp_dict, name);
    if (!a) throw std::runtime_error("object lacks a member of the copy protocol");
    return a;
}

// The members of the copy protocol copy.copy reads through the instance
// (x.__reduce_ex__, then x.__reduce__ and x.__getstate__ in object's
// reduce, y.__setstate__ in the rebuild): one of these in the instance dict
// takes the plain road, whether or not copy.copy would call it.
PyObject* const* instance_protocol() {
    static PyObject* const names[] = {TVK_NAME("__getstate__"), TVK_NAME("__reduce_ex__"), TVK_NAME("__reduce__"),
                                      TVK_NAME("__copy__"), TVK_NAME("__setstate__")};
    return names;
}
constexpr std::size_t kInstanceProtocol = 5;

// When copy.copy(x) would end in object.__reduce_ex__'s plain path:
// cls.__new__(cls) followed by a __dict__ update, as far as x's type decides
// it (the copyreg table is asked at each copy), the __slotnames__ of the
// class's own dict (None or a list), nullptr otherwise. The state copy.copy
// takes also holds the attributes that list names (so a property's setter
// runs on the copy): only while it is empty, asked at each copy since the
// list can change in place, is the copy plain. Without one, copyreg works it
// out and stores it on the class, so copy.copy runs the first time.
PyObject* plain_type(PyTypeObject* tp) {
    static PyObject* const reduce_ex = object_attr("__reduce_ex__");
    static PyObject* const reduce = object_attr("__reduce__");
    static PyObject* const getstate = object_attr("__getstate__");
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || tp->tp_new != PyBaseObject_Type.tp_new ||
        tp->tp_itemsize != 0 || tp->tp_dictoffset == 0)
        return nullptr;
    // A __getattribute__ of its own may give any member of the protocol.
    if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    if (insides::type_lookup(tp, TVK_NAME("__reduce_ex__")) != reduce_ex ||
        insides::type_lookup(tp, TVK_NAME("__reduce__")) != reduce ||
        insides::type_lookup(tp, TVK_NAME("__getstate__")) != getstate)
        return nullptr;
    for (PyObject* name : {TVK_NAME("__copy__"), TVK_NAME("__setstate__"), TVK_NAME("__getnewargs_ex__"),
                           TVK_NAME("__getnewargs__")})
        if (insides::type_lookup(tp, name)) return nullptr;
    // The rebuild updates y.__dict__: the class's own descriptor of it.
    PyObject* dict_descr = insides::type_lookup(tp, TVK_NAME("__dict__"));
    if (!dict_descr || Py_TYPE(dict_descr) != &PyGetSetDescr_Type) return nullptr;

    // Slots would make the state a pair; look through every class.
    PyObject* mro = tp->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (PyDict_GetItemWithError(d, TVK_NAME("__slots__"))) return nullptr;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Read from the class's own dict, as object's reduce reads it.
    PyObject* names = PyDict_GetItemWithError(tp->tp_dict, TVK_NAME("__slotnames__"));
    if (!names && PyErr_Occurred()) throw py::error_already_set();
    return names && (names == Py_None || PyList_Check(names)) ? names : nullptr;
}

// Borrowed: the class's dict holds it while the class keeps its tag.
TypeMemo<PyObject*> g_plain_types;

PyObject* copy_module() {
    static PyObject* const m = keep(py::module_::import("copy"));
    return m;
}

// What copy.copy's table `name`, as its module's dict holds it now, gives
// for `tp` (nullptr: nothing); false where the table is missing or no plain
// dict, which may give anything.
bool table_entry(PyObject* name, PyTypeObject* tp, PyObject*& entry) {
    entry = nullptr;
    PyObject* table = PyDict_GetItemWithError(PyModule_GetDict(copy_module()), name);
    if (!table && PyErr_Occurred()) throw py::error_already_set();
    if (!table || !PyDict_CheckExact(table)) return false;
    entry = PyDict_GetItemWithError(table, reinterpret_cast<PyObject*>(tp));
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

bool listed_in(PyObject* name, PyTypeObject* tp) {
    PyObject* entry;
    return !table_entry(name, tp, entry) || entry;
}

// copy.copy asks the class itself for __copy__, and copyreg's rebuild asks
// it for __new__: through the metaclass, which may give either (and whose
// changes leave the class's own version tag as it was).
bool plain_metaclass(PyTypeObject* meta) {
    if (meta == &PyType_Type) return true;
    if (meta->tp_getattro != PyType_Type.tp_getattro || insides::type_lookup(meta, TVK_NAME("__copy__")))
        return false;
    PyObject* meta_new = insides::type_lookup(meta, TVK_NAME("__new__"));
    return !meta_new || !Py_TYPE(meta_new)->tp_descr_set;
}

bool plain_instance(PyObject* x) {
    PyTypeObject* tp = Py_TYPE(x);
    PyObject* slot_names = g_plain_types.get(tp, plain_type);
    if (!slot_names || (slot_names != Py_None && PyList_GET_SIZE(slot_names) != 0) || !plain_metaclass(Py_TYPE(tp)))
        return false;
    // The two tables copy.copy asks before anything else, as its module
    // names them now.
    return !listed_in(TVK_NAME("_copy_dispatch"), tp) && !listed_in(TVK_NAME("dispatch_table"), tp);
}

// What copy.copy of a plain instance ran and read (its module, copyreg's
// rebuild, the builtins): recorded from a copy it made, the direct copy is
// made only while all of that stands.
Road& copy_road() {
    static auto* r = new Road([] {});
    return *r;
}

bool copy_road_holds() {
    Road& r = copy_road();
    return r.stands() && r.recorded();
}

// True when the instance dict holds any member of the copy protocol. Its
// keys may be of any kind, so asking may run code.
bool shadows_protocol(PyObject* dict) {
    if (PyDict_GET_SIZE(dict) == 0) return false;
    PyObject* const* names = instance_protocol();
    for (std::size_t i = 0; i < kInstanceProtocol; ++i) {
        int held = PyDict_Contains(dict, names[i]);
        if (held < 0) throw py::error_already_set();
        if (held) return true;
    }
    return false;
}

}  // namespace

py::object shallow_copy(py::handle x) {
    PyObject* o = x.ptr();
    static PyObject* const copy_fn = keep(py::handle(copy_module()), "copy");
    if (PyList_CheckExact(o)) {
        // copy.copy of a list is list.copy(), while its table says so.
        static PyObject* const list_copy = keep(py::handle(reinterpret_cast<PyObject*>(&PyList_Type)).attr("copy"));
        PyObject* copier;
        if (table_entry(TVK_NAME("_copy_dispatch"), &PyList_Type, copier) && copier == list_copy && copy_road_holds())
            return steal(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
        return steal(PyObject_CallOneArg(copy_fn, o));
    }
    if (plain_instance(o)) {
        py::object dict = steal(PyObject_GenericGetDict(o, nullptr));
        // An instance attribute shadowing the copy protocol (a __getstate__
        // of its own, say) is honoured by copy.copy, so leave such an
        // object to it. Making the dict and asking it may have run code
        // that changed the type: ask the type again.
        if (!shadows_protocol(dict.ptr()) && plain_instance(o)) {
            if (!copy_road_holds()) {
                // copy.copy itself, its road recorded from a plain copy.
                bool recorded = false;
                return copy_road().run([&] { return steal(PyObject_CallOneArg(copy_fn, o)); }, recorded);
            }
            static PyObject* const no_args = keep_new(PyTuple_New(0));
            py::object y = steal(PyBaseObject_Type.tp_new(Py_TYPE(o), no_args, nullptr));
            if (PyDict_GET_SIZE(dict.ptr()) != 0) {
                py::object ydict = steal(PyObject_GenericGetDict(y.ptr(), nullptr));
                if (PyDict_Update(ydict.ptr(), dict.ptr()) < 0) throw py::error_already_set();
            }
            return y;
        }
    }
    return steal(PyObject_CallOneArg(copy_fn, o));
}

}  // namespace tvk
