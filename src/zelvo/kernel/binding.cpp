// The kernel function's definition: the first statement of the source names
// the kernel, binds its parameters and has its body lowered statement by
// statement.
#include "core.hpp"
#include "kernel.hpp"

#include <vector>

#include "common/brief.hpp"
#include "common/walk.hpp"

namespace tvk::kernel {

// What the definitions of one parse made of its keyword values. Parses run
// nested (a library call may parse another kernel) and, between Python
// calls, on other threads: each thread keeps its own stack.
struct KeywordRecord {
    PyObject* kwargs;      // the parse's func_kwargs, compared by identity
    py::object used;       // set: names a parameter took its value from
    py::object lost;       // set: names a parameter took a positional value under
    py::object definition; // the first function definition bound
};
namespace {

thread_local std::vector<KeywordRecord*> t_records;

// The record of the innermost parse whose keyword values are `kwargs`.
KeywordRecord* record_for(py::handle kwargs) {
    if (t_records.empty() || t_records.back()->kwargs != kwargs.ptr()) return nullptr;
    return t_records.back();
}

py::object collections_abc(PyObject* name) {
    static PyObject* const module = keep_new(PyImport_ImportModule("collections.abc"));
    if (!module) throw py::error_already_set();
    return getattr(module, name);
}

}  // namespace

bool is_mapping(py::handle o) {
    if (PyDict_Check(o.ptr())) return true;
    static PyObject* const mapping = collections_abc(TVK_NAME("Mapping")).release().ptr();
    return is_instance(o, mapping);
}

bool is_collection(py::handle o) {
    static PyObject* const collection = collections_abc(TVK_NAME("Collection")).release().ptr();
    return is_instance(o, collection);
}

namespace {

// "form_kernel() argument 'kwargs' must be ..." for keyword values a
// parameter would be looked up in.
void check_keyword_values(py::handle kwargs) {
    if (kwargs.is_none() || is_mapping(kwargs)) return;
    PyErr_Format(PyExc_TypeError,
                 "form_kernel() argument 'kwargs' must be a mapping of the kernel function's keyword values "
                 "(a dict) or None, not %.200s",
                 Py_TYPE(kwargs.ptr())->tp_name);
    throw py::error_already_set();
}

// Concatenation of the list attributes `names` of `node`.
py::list joined(py::handle node, std::initializer_list<PyObject*> names) {
    py::list out;
    for (PyObject* n : names) extend(out, getattr(node, n));
    return out;
}

// Positional values as a list; an omitted collection binds as none.
py::list positional_values(py::handle args) {
    if (args.is_none()) return py::list();
    return steal(PySequence_List(args.ptr()));
}

// The body begins with a string constant: the function's documentation,
// which is no statement of the kernel.
bool docstring_first(py::handle function) {
    py::object first = first_of(function, TVK_NAME("body"));
    if (!first || !has_type(first, reg().Expr)) return false;
    py::object value = getattr(first, TVK_NAME("value"));
    return has_type(value, reg().Constant) && PyUnicode_Check(getattr(value, TVK_NAME("value")).ptr());
}

}  // namespace

// visit_Module(node): the first statement only.
py::object visit_Module(const Call& c) {
    static const Signature sig("visit_Module", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::object body = getattr(b[1], TVK_NAME("body"));
    visit(b[0], steal(PySequence_GetItem(body.ptr(), 0)));
    return py::none();
}

py::object visit_FunctionDef(const Call& c) {
    static const Signature sig("visit_FunctionDef", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::handle self = b[0], node = b[1];
    RecursionGuard guard(kLowering);
    setattr(self, TVK_NAME("name"), getattr(node, TVK_NAME("name")));
    if (KeywordRecord* r = record_for(getattr(self, TVK_NAME("func_kwargs"))))
        if (!r->definition) r->definition = py::reinterpret_borrow<py::object>(node);
    visit(self, getattr(node, TVK_NAME("args")));
    py::object body = getattr(node, TVK_NAME("body"));
    if (docstring_first(node)) body = steal(PySequence_GetSlice(body.ptr(), 1, PY_SSIZE_T_MAX));
    visit_each(self, body);
    return py::none();
}

// A return ends nothing: the statements after it are lowered as well.
py::object visit_Return(const Call& c) {
    static const Signature sig("visit_Return", {"self", "node"}, 2);
    bind<2>(sig, c);
    return py::none();
}

// visit_arguments(node): binds the parameters from the last to the first.
// Each takes its positional value, else its keyword value, else its visited
// default, else None (a value of None counts as none), and is filed by the
// type its annotation names, at the parameter itself.
py::object visit_arguments(const Call& c) {
    static const Signature sig("visit_arguments", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::handle self = b[0], node = b[1];
    py::list params = joined(node, {TVK_NAME("posonlyargs"), TVK_NAME("args"), TVK_NAME("kwonlyargs")});
    py::list defaults = joined(node, {TVK_NAME("defaults"), TVK_NAME("kw_defaults")});
    py::list values = positional_values(getattr(self, TVK_NAME("func_args")));
    py::object kwargs = getattr(self, TVK_NAME("func_kwargs"));
    KeywordRecord* record = record_for(kwargs);
    const Py_ssize_t np = PyList_GET_SIZE(params.ptr());
    const Py_ssize_t nd = PyList_GET_SIZE(defaults.ptr());
    const Py_ssize_t nv = PyList_GET_SIZE(values.ptr());
    if (nv > np) {
        Py_ssize_t with_default = 0;
        for (Py_ssize_t i = 0; i < nd; ++i) with_default += PyList_GET_ITEM(defaults.ptr(), i) != Py_None;
        std::string name = text_of(formatted(getattr(self, TVK_NAME("name"))));
        std::string message = core::too_many_positional(name, np, with_default, nv);
        PyErr_SetObject(PyExc_TypeError, str_of(message).ptr());
        throw py::error_already_set();
    }
    for (Py_ssize_t step = 0; step < np; ++step) {
        py::handle param = PyList_GET_ITEM(params.ptr(), np - 1 - step);
        Py_ssize_t di = nd - 1 - step;
        py::handle fallback = di >= 0 ? py::handle(PyList_GET_ITEM(defaults.ptr(), di)) : py::handle(Py_None);
        // Values are padded at their end: parameter i meets value i.
        Py_ssize_t vi = np - 1 - step;
        py::object type_name = call_method(self, TVK_NAME("_get_annotation_type"), {param});
        py::object sym = getattr(param, TVK_NAME("arg"));
        py::object value = vi < nv ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), vi))
                                   : py::none();
        if (value.is_none()) {
            check_keyword_values(kwargs);
            if (!kwargs.is_none() && contains(kwargs, sym)) {
                value = table_item(kwargs, sym);
                if (record && PySet_Add(record->used.ptr(), sym.ptr()) < 0) throw py::error_already_set();
            }
        } else if (record && is_mapping(kwargs) && contains(kwargs, sym)) {
            if (PySet_Add(record->lost.ptr(), sym.ptr()) < 0) throw py::error_already_set();
        }
        // The call gave None (by position or keyword) rather than nothing.
        const bool gave_none = value.is_none() && (vi < nv || (!kwargs.is_none() && contains(kwargs, sym)));
        if (value.is_none() && !fallback.is_none()) value = value_of(self, fallback);
        note_unbound(self, sym, value.is_none() && fallback.is_none(), gave_none);
        call_method(self, TVK_NAME("_set_variable_symbol"), {type_name, value, param, sym});
    }
    return py::none();
}

KeywordWatch::KeywordWatch(py::handle self) : self_(self) {
    py::object kwargs = getattr(self, TVK_NAME("func_kwargs"));
    record_ = new KeywordRecord{kwargs.ptr(), steal(PySet_New(nullptr)), steal(PySet_New(nullptr)), py::object()};
    kwargs_ = std::move(kwargs);
    t_records.push_back(record_);
}

KeywordWatch::~KeywordWatch() {
    if (!t_records.empty() && t_records.back() == record_) t_records.pop_back();
    delete record_;
}

// Every keyword no definition took a value from is said, with the kernel and
// its def line: a misspelt name would otherwise leave its parameter at the
// default without a word. They stay unused: one settings dict may serve
// several kernels.
void KeywordWatch::report() {
    if (t_records.empty() || t_records.back() != record_) return;
    t_records.pop_back();
    if (kwargs_.is_none() || !is_mapping(kwargs_)) return;
    std::vector<std::string> unused;
    for_each(kwargs_, [&](py::handle key) {
        if (PySet_Contains(record_->used.ptr(), key.ptr()) == 1) return;
        if (PyErr_Occurred()) throw py::error_already_set();
        const bool lost = PySet_Contains(record_->lost.ptr(), key.ptr()) == 1;
        if (PyErr_Occurred()) throw py::error_already_set();
        std::string text = text_of(PyUnicode_Check(key.ptr()) ? steal(PyObject_Repr(key.ptr())) : brief_repr(key));
        text += lost ? " (its parameter took a positional value)" : " (no parameter of that name)";
        unused.push_back(text);
    });
    if (unused.empty()) return;
    std::string list;
    for (const std::string& u : unused) list += (list.empty() ? "" : ", ") + u;
    // Named as its first definition, else as the kernel.
    py::handle def = record_->definition;
    std::string message = "in kernel " + text_of(formatted(getattr(def ? def : self_, TVK_NAME("name"))));
    if (def) {
        py::object line = formatted(getattr(def, TVK_NAME("lineno")));
        py::object source = getattr(self_, TVK_NAME("top_src"));
        std::string def_line;
        if (PyUnicode_Check(source.ptr())) {
            py::object lines = call_method(source, TVK_NAME("splitlines"));
            Py_ssize_t at = PyLong_AsSsize_t(getattr(def, TVK_NAME("lineno")).ptr()) - 1;
            if (at == -2 && PyErr_Occurred()) throw py::error_already_set();
            if (at >= 0 && at < PyList_GET_SIZE(lines.ptr()))
                def_line = text_of(call_method(PyList_GET_ITEM(lines.ptr(), at), TVK_NAME("strip")));
        }
        message += ", line " + text_of(line) + ", \"" + def_line + "\"";
    }
    message += ": keyword value" + std::string(unused.size() > 1 ? "s" : "") + " not used: " + list;
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace tvk::kernel
