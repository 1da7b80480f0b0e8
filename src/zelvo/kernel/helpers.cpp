// Small operations every handler of the front-end shares.
#include "kernel.hpp"

#include <cstring>

#include "common/insides.hpp"
#include "common/visitor.hpp"
#include "common/walk.hpp"

namespace tvk::kernel {

py::object global(PyObject* name) { return module_global(reg().module_dict, name); }

py::object global_name(PyObject* name) { return getattr(global(name), TVK_NAME("__name__")); }

namespace {

// A builtin function's own name, kept with the namespace's version tag:
// while the namespace is unchanged, the same function is bound there.
struct KnownName {
    py::object name;
    std::uint64_t version = 0;
    const char* own = nullptr;
    py::object own_text;  // `own` as an interned str
};
constexpr int kKnownNames = 8;
KnownName* known_names() {
    // Allocated with new and never deleted, so the entries' Python references are never released
    // by a static destructor.
    static auto* known = new KnownName[kKnownNames];
    return known;
}

// The entry kept for `name` while the namespace still has the tag it was
// kept at; nullptr when there is none.
const KnownName* known_name(PyObject* name, std::uint64_t version) {
    // A zero tag is taken as no usable version, so nothing is looked up and the caller falls back
    // to the full comparison.
    if (!version) return nullptr;
    const KnownName* known = known_names();
    // Only the first slot holding this name is consulted; a stale tag there means no answer rather
    // than a search of the other slots, which names_global keeps from ever holding the same name
    // twice.
    for (int i = 0; i < kKnownNames; ++i)
        if (known[i].name.ptr() == name) return known[i].version == version ? &known[i] : nullptr;
    return nullptr;
}

}  // namespace

bool names_global_known(py::handle text, PyObject* name, bool& answer) {
    // Only an exact str takes the kept answer; a str subclass may override equality, so it is left
    // to the comparison in names_global.
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    const KnownName* k = known_name(name, insides::dict_version(reg().module_dict));
    if (!k) return false;
    // (the parser interns the names it reads: mostly the very object)
    answer = text.ptr() == k->own_text.ptr() || same_ascii(text.ptr(), k->own);
    return true;
}

bool names_global(py::handle text, PyObject* name) {
    // Rotation index for a new name, e.g. the ninth distinct builtin name kept wraps to slot 0 and
    // replaces it.
    static int next = 0;
    bool answer;
    if (names_global_known(text, name, answer)) return answer;
    PyObject* dict = reg().module_dict;
    // Read before the lookup and compared again after it, so an entry is kept only when the
    // namespace did not change in between.
    const std::uint64_t version = insides::dict_version(dict);
    const bool exact = PyUnicode_CheckExact(text.ptr());
    py::object bound = global(name);
    PyObject* o = bound.ptr();
    if (exact) {
        // What __name__ gives, read in place: a builtin function's own name
        // (which cannot change), a class's of the plain metaclass.
        if (PyCFunction_CheckExact(o)) {
            // The name is read straight from the method table, not through __name__.
            const char* own = reinterpret_cast<PyCFunctionObject*>(o)->m_ml->ml_name;
            if (version && insides::dict_version(dict) == version) {
                KnownName* known = known_names();
                KnownName* at = nullptr;
                for (int i = 0; i < kKnownNames && !at; ++i)
                    if (known[i].name.ptr() == name) at = &known[i];
                // Interned so a later call can match the parser's interned id by identity alone.
                py::object own_text = steal(PyUnicode_InternFromString(own));
                // Reuses the slot already holding this name, else takes the next one in rotation.
                KnownName& k = at ? *at : known[next++ % kKnownNames];
                k.name = py::reinterpret_borrow<py::object>(name);
                k.version = version;
                k.own = own;
                k.own_text = std::move(own_text);
            }
            return PyUnicode_CompareWithASCIIString(text.ptr(), own) == 0;
        }
        // Only a heap type of the plain metaclass: its ht_name is what __name__ gives; a static
        // type or another metaclass falls to the attribute read below.
        if (Py_IS_TYPE(o, &PyType_Type) && (reinterpret_cast<PyTypeObject*>(o)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            PyObject* own = reinterpret_cast<PyHeapTypeObject*>(o)->ht_name;
            return PyUnicode_CheckExact(own) && PyUnicode_Compare(text.ptr(), own) == 0;
        }
    }
    // Any other object, or a str subclass, compares with == against the attribute, which may run
    // Python code.
    return equal(text, getattr(bound, TVK_NAME("__name__")));
}

// %S inserts str(name), e.g. "r1" gives "feedbackchnl_r1".
py::object feedback_key(py::handle name) { return steal(PyUnicode_FromFormat("feedbackchnl_%S", name.ptr())); }

bool same_ascii(PyObject* text, const char* s) {
    // A compact ASCII str's characters are its bytes, compared in place.
    if (!PyUnicode_IS_COMPACT_ASCII(text)) return PyUnicode_CompareWithASCIIString(text, s) == 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Lengths are compared first, so memcmp never reads past either string.
    return std::strlen(s) == static_cast<std::size_t>(n) && std::memcmp(PyUnicode_DATA(text), s, n) == 0;
}

bool name_in(py::handle node, std::initializer_list<const char*> ids) {
    if (!has_type(node, reg().Name)) return false;
    py::object id = getattr(node, TVK_NAME("id"));
    // A Name whose id is not a str answers false rather than reaching same_ascii with a non-str.
    if (!PyUnicode_Check(id.ptr())) return false;
    for (const char* s : ids)
        if (same_ascii(id.ptr(), s)) return true;
    return false;
}

bool prefixed_call(py::handle node, std::initializer_list<const char*> prefixes) {
    if (!has_type(node, reg().Call)) return false;
    py::object func = getattr(node, TVK_NAME("func"));
    // p.q.f(...) fails here, since its callee's value is an Attribute, not a Name.
    return has_type(func, reg().Attribute) && name_in(getattr(func, TVK_NAME("value")), prefixes);
}

bool contains(py::handle table, py::handle key) {
    // An exact dict is tested by key; anything else through PySequence_Contains, so a list is
    // scanned with ==.
    int r = PyDict_CheckExact(table.ptr()) ? PyDict_Contains(table.ptr(), key.ptr())
                                           : PySequence_Contains(table.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equal(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

py::object first_of(py::handle node, PyObject* name) {
    py::object seq = getattr(node, name);
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    // An empty object, not an exception, marks the empty sequence for the caller to test.
    if (n == 0) return py::object();
    return steal(PySequence_GetItem(seq.ptr(), 0));
}

py::object table_item(py::handle table, py::handle key) { return steal(PyObject_GetItem(table.ptr(), key.ptr())); }

void file_symbol(py::handle self, PyObject* table, py::handle key, py::handle value) {
    py::object t = getattr(self, table);
    if (PyObject_SetItem(t.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool named_in_table(py::handle self, py::handle node, PyObject* table) {
    return has_type(node, reg().Name) && contains(getattr(self, table), getattr(node, TVK_NAME("id")));
}

void append(py::handle self, py::handle item) {
    py::object list = getattr(self, TVK_NAME("instruction_list"));
    // An exact list is extended in place; any other object has its own append called, so an
    // override still runs.
    if (PyList_CheckExact(list.ptr())) {
        tvk::append(list, item);
        return;
    }
    call_method(list, TVK_NAME("append"), {item});
}

void extend_list(py::handle self, py::handle items) {
    py::object list = getattr(self, TVK_NAME("instruction_list"));
    if (PyList_CheckExact(list.ptr())) {
        extend(list, items);
        return;
    }
    call_method(list, TVK_NAME("extend"), {items});
}

// self.visit(node): ast.NodeVisitor.visit done here while it is the one the
// kernel's class uses, without a Python frame of its own.
py::object visit(py::handle self, py::handle node) { return node_visit(self, node, reg().visit); }

void visit_each(py::handle self, py::handle nodes) {
    for_each(nodes, [&](py::handle node) { visit(self, node); });
}

void refuse(py::handle self, py::handle node, py::handle message) {
    py::object error = global(TVK_NAME("KernelParseError"));
    // KernelParseError is fetched at each refusal, so whatever the namespace binds then is the
    // class passed.
    call_method(self, TVK_NAME("_raise_error"), {error, node, message});
}

void refuse(py::handle self, py::handle node, const char* message) { refuse(self, node, py::str(message)); }

py::object formatted(py::handle x) { return py_format(x, ""); }

py::object ast_node(PyObject* cls, py::handle fields) {
    // Every field goes in as a keyword, with no positional arguments.
    py::object no_args = steal(PyTuple_New(0));
    return steal(PyObject_Call(cls, no_args.ptr(), fields.ptr()));
}

py::object make(PyObject* cls, std::initializer_list<py::handle> args, py::handle kernel) {
    PyObject* argv[8];
    // Seven positional slots leave the eighth for the kernel keyword, e.g. seven arguments and a
    // kernel fill argv[0] to argv[7].
    if (args.size() > 7) throw std::invalid_argument("make: too many arguments");
    size_t n = 0;
    for (py::handle a : args) argv[n++] = a.ptr();
    if (!kernel) return steal(PyObject_Vectorcall(cls, argv, n, nullptr));
    argv[n] = kernel.ptr();
    // The one-name tuple marks the last vector entry as the keyword kernel; it is built once and
    // kept.
    static PyObject* const kw = keep_new(Py_BuildValue("(s)", "kernel"));
    return steal(PyObject_Vectorcall(cls, argv, n, kw));
}

}  // namespace tvk::kernel
