// The syntax tree of a source text, remembered per text, and the copies of
// trees and nodes the front-end makes.
//
// Relies on: ast.parse(text) for an exact str being a function of the text
// alone while the step is the module's own, so the tree kept for a text is
// the parser's tree of it. The tree kept is seen by no one, as a rule the
// collector included (so a full collection does not walk it): every parse
// gets a copy of its own, which the collector sees. A kernel's parse may take back the copy its
// constructor made, but only one still equal, field for field, to the tree
// kept and held by nothing else (no other reference, no weak one, to any
// node, list or node dict of it): whatever code reached it meanwhile (the
// collector can reach it) left no trace in it, so nothing tells it from a
// new copy. A copy may run Python code (its allocations may start a
// collection), so what it reads is held while it is read, and a list that
// changes meanwhile ends the copy.
#include "memo.hpp"

#include "common/copy.hpp"

namespace tvk::kernel::memo {

namespace {

Memo& trees() {
    static auto* m = new Memo(128, true);
    return *m;
}

// What ast.parse read when it made the entries.
Road& tree_road() {
    static auto* r = new Road([] { trees().clear(); });
    return *r;
}

// A value a copy shares as it is, told at once: most values a node holds
// are positions, names and constants.
inline bool plain_leaf(PyObject* v) {
    PyTypeObject* tp = Py_TYPE(v);
    return v == Py_None || tp == &PyLong_Type || tp == &PyUnicode_Type || tp == &PyFloat_Type || tp == &PyBool_Type;
}

// Puts the copy of `v`, the value under `key` in the new dict `dict`, in its
// place; `ix` is the entry PyDict_Next gave it at (-1: unknown). False when
// it cannot be copied. `container` is set when the value left in place is
// one the collector tracks.
bool copy_value(PyObject* dict, Py_ssize_t ix, PyObject* key, PyObject* v, bool keep_marks, int depth,
                bool& container) {
    if (plain_leaf(v)) return true;
    // Copying runs Python code (a finalizer), which may let the source
    // dict's entries go.
    py::object held_key = borrow(key), held_value = borrow(v);
    PyObject* c = copy_tree(v, keep_marks, depth);
    if (!c) return false;
    py::object value = steal(c);
    container = container || PyObject_IS_GC(c);
    // A node kept as it is (a shared Load) needs no store.
    if (c == v) return true;
    // The dict is new and seen by no one yet: its entry is written in place.
    if (PyObject* old = insides::fresh_entry_exchange(dict, ix, key, c)) {
        Py_DECREF(old);  // still held by the dict it was copied from
        return true;
    }
    if (PyDict_SetItem(dict, key, c) < 0) throw py::error_already_set();
    return true;
}

PyObject* copy_list(PyObject* o, bool keep_marks, int depth) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    py::object copy = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_SIZE(o) != n) return nullptr;
        py::object v = borrow(PyList_GET_ITEM(o, i));
        PyObject* item = plain_leaf(v.ptr()) ? Py_NewRef(v.ptr()) : copy_tree(v.ptr(), keep_marks, depth + 1);
        if (!item) return nullptr;
        PyList_SET_ITEM(copy.ptr(), i, item);
    }
    return copy.release().ptr();
}

// Every value of the node's dict as it stands at the copy: the fields, the
// positions, and whatever else it holds, each node or list among them
// copied in turn.
PyObject* copy_node_tree(PyObject* o, bool keep_marks, int depth) {
    PyObject* dict;
    if (!node_dict(o, dict)) return nullptr;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return Py_NewRef(o);
    py::object copy_dict = steal(PyDict_Copy(dict));
    if (!keep_marks) {
        int marked = PyDict_Contains(copy_dict.ptr(), TVK_NAME("_pp"));
        if (marked < 0 || (marked && PyDict_DelItem(copy_dict.ptr(), TVK_NAME("_pp")) < 0))
            throw py::error_already_set();
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool container = false;  // a value left in the copy is a container
    while (insides::dict_next(copy_dict.ptr(), &pos, &key, &value))
        if (!copy_value(copy_dict.ptr(), pos - 1, key, value, keep_marks, depth + 1, container)) return nullptr;
    // The copy of a hidden dict starts hidden, and entries written in place
    // leave it so: seen again by the collector once it holds a container
    // (a plain leaf is none).
    if (container && !PyObject_GC_IsTracked(copy_dict.ptr())) PyObject_GC_Track(copy_dict.ptr());
    return node_with_dict(Py_TYPE(o), copy_dict).release().ptr();
}

// Held by nothing but its one holder: no other reference, no weak one.
inline bool held_once(PyObject* o, Py_ssize_t holders) {
    if (Py_REFCNT(o) != holders) return false;
    const Py_ssize_t weak = Py_TYPE(o)->tp_weaklistoffset;
    return weak == 0 || (weak > 0 && !*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + weak));
}

}  // namespace

namespace {

// untouched_copy below `c` and `m`, the parser's classes at hand.
bool untouched(PyObject* c, PyObject* m, int depth, Py_ssize_t holders, TypeSet& node_types) {
    if (depth > kMaxDepth) return false;
    PyTypeObject* tp = Py_TYPE(m);
    auto same = [depth, &node_types](PyObject* mv, PyObject* cv) {
        return plain_leaf(mv) ? cv == mv : untouched(cv, mv, depth + 1, 1, node_types);
    };
    if (tp == &PyList_Type) {
        const Py_ssize_t n = PyList_GET_SIZE(m);
        if (Py_TYPE(c) != tp || !held_once(c, holders) || PyList_GET_SIZE(c) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same(PyList_GET_ITEM(m, i), PyList_GET_ITEM(c, i))) return false;
        return true;
    }
    // What a copy shares, and what it refuses.
    if (plain_leaf(m) || !node_types.contains(tp))
        return c == m && !PyObject_TypeCheck(m, reinterpret_cast<PyTypeObject*>(reg().AST));
    PyObject *md, *cd;
    if (!node_dict(m, md)) return false;
    if (!md || PyDict_GET_SIZE(md) == 0) return c == m;
    if (Py_TYPE(c) != tp || !held_once(c, holders) || !node_dict(c, cd) || !cd || !PyDict_CheckExact(cd) ||
        !held_once(cd, 1) || PyDict_GET_SIZE(cd) != PyDict_GET_SIZE(md))
        return false;
    // Entries in the order the copy made them, each key the same object.
    return insides::same_str_entries(md, cd, same) == 1;
}

// Takes the nodes, node dicts and lists of an untouched copy `c` out of the
// collector's sight (the shared nodes stay as they are). Such a copy is
// acyclic (a node holds no parent) and nothing outside it holds any part of
// it, so once hidden no code can reach a part to close a cycle through it;
// and a full collection no longer walks it.
void hide(PyObject* c) {
    if (PyList_CheckExact(c)) {
        PyObject_GC_UnTrack(c);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) hide(PyList_GET_ITEM(c, i));
        return;
    }
    PyObject* d;
    if (!orig().node_types.contains(Py_TYPE(c)) || !node_dict(c, d) || !d || PyDict_GET_SIZE(d) == 0) return;
    PyObject_GC_UnTrack(c);
    PyObject_GC_UnTrack(d);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) hide(value);
}

}  // namespace

bool untouched_copy(PyObject* c, PyObject* m, int depth, Py_ssize_t holders) {
    return untouched(c, m, depth, holders, orig().node_types);
}

PyObject* copy_tree(PyObject* o, bool keep_marks, int depth) {
    if (depth > kMaxDepth) return nullptr;
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == &PyList_Type) return copy_list(o, keep_marks, depth);
    if (plain_leaf(o) || !orig().node_types.contains(tp))
        return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(reg().AST)) ? nullptr : Py_NewRef(o);
    return copy_node_tree(o, keep_marks, depth);
}

}  // namespace tvk::kernel::memo

namespace tvk::kernel {

using memo::orig;

py::object node_with_dict(PyTypeObject* tp, py::handle dict) {
    py::object node = steal(tp->tp_alloc(tp, 0));
    if (PyObject_GenericSetDict(node.ptr(), dict.ptr(), nullptr) < 0) throw py::error_already_set();
    return node;
}

py::object copy_node(py::handle node) {
    PyTypeObject* tp = Py_TYPE(node.ptr());
    // The parser's classes copy as copy.copy does it: a new node of the class
    // with the same fields (their __reduce__ gives the class and the dict).
    PyObject* dict;
    if (!memo::is_node_type(tp) || !memo::node_dict(node.ptr(), dict)) return shallow_copy(node);
    py::object fields = steal(dict ? PyDict_Copy(dict) : PyDict_New());
    return node_with_dict(tp, fields);
}

py::object parse_source(py::handle source, py::handle made) {
    if (!memo::own_parse() || !PyUnicode_CheckExact(source.ptr()))
        return call_method(global(TVK_NAME("ast")), TVK_NAME("parse"), {source});
    if (PyObject* found = memo::tree_road().stands() ? memo::trees().get(source.ptr()) : nullptr) {
        // A copy made earlier that no one else holds any part of and that is
        // still as it was made is what a new copy would be: handed back.
        // (Its holders: the kernel and `made`.)
        if (made && made.ptr() != found && memo::untouched_copy(made.ptr(), found, 0, 2)) return borrow(made);
        // Held: the copy may run Python code, which may drop the entry.
        py::object kept = borrow(found);
        if (PyObject* c = memo::copy_tree(kept.ptr(), true, 0)) return steal(c);
    }
    bool remember = false;
    py::object tree = memo::tree_road().run(
        [&] { return steal(PyObject_CallOneArg(orig().parse.func(), source.ptr())); }, remember);
    if (PyObject* c = remember ? memo::copy_tree(tree.ptr(), true, 0) : nullptr) {
        py::object kept = steal(c);
        // Out of the collector's sight when it is told to be untouched; a
        // copy that code reached while it was made (or one this build cannot
        // tell) stays in sight.
        if (memo::untouched_copy(kept.ptr(), tree.ptr(), 0, 1)) memo::hide(kept.ptr());
        memo::trees().put(source.ptr(), kept.ptr());
    }
    return tree;
}

}  // namespace tvk::kernel
