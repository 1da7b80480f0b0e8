// What a library call learns of its arguments beyond their values. The
// library takes a register as its number and a parameter without a value as
// None, so on their own a register written where a number is needed and a
// parameter the call forgot pass for numbers and defaults. The front-end
// hands both to the library's own functions as the library's marks, so its
// argument checks can refuse them at the call's line, naming what they got.
#include <pybind11/cast.h>

#include "kernel.hpp"

#include <deque>

#include "common/walk.hpp"

namespace tvk::kernel {

namespace {

constexpr int kMaxScopes = 256;  // scope kernels nest one a loop

// Every node of `node`'s tree to `f`, in the order ast.walk gives them
// (breadth first, fields in order), until `f` returns true; true when it
// did. A name's or a constant's own parts hold no name, so they are not
// walked.
template <class F>
bool walk_tree(py::handle node, F&& f) {
    auto is_node = [](py::handle o) {
        return PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject*>(reg().AST)) != 0;
    };
    std::deque<py::object> todo{py::reinterpret_borrow<py::object>(node)};
    while (!todo.empty()) {
        py::object n = std::move(todo.front());
        todo.pop_front();
        if (f(py::handle(n))) return true;
        if (has_type(n, reg().Name) || has_type(n, reg().Constant)) continue;
        py::object fields = lookup_attr(reinterpret_cast<PyObject*>(Py_TYPE(n.ptr())), TVK_NAME("_fields"));
        if (!fields) continue;
        for_each(fields, [&](py::handle field) {
            py::object value = lookup_attr(n, field.ptr());
            if (!value) return;
            if (is_node(value)) {
                todo.push_back(std::move(value));
            } else if (PyList_Check(value.ptr())) {
                for_each(value, [&](py::handle item) {
                    if (is_node(item)) todo.push_back(py::reinterpret_borrow<py::object>(item));
                });
            }
        });
    }
    return false;
}

// The binding's notes of the kernel that bound the parameters: a scope
// kernel's creator holds them.
py::object unbound_table(py::handle self) {
    py::object k = py::reinterpret_borrow<py::object>(self);
    for (int depth = 0; depth < kMaxScopes; ++depth) {
        py::object table = lookup_attr(k, TVK_NAME("_unbound_params"));
        if (table) return PyDict_Check(table.ptr()) ? table : py::object();
        py::object parent = lookup_attr(k, TVK_NAME("parent"));
        if (!parent || parent.is(k)) return py::object();
        k = std::move(parent);
    }
    return py::object();
}

// The callee is the library's own function of that name: a function put in
// its place keeps receiving plain values.
bool library_own(py::handle call) {
    py::object func = getattr(call, TVK_NAME("func"));
    if (!has_type(func, reg().Name)) return false;
    py::object name = getattr(func, TVK_NAME("id"));
    PyObject* bound = PyDict_GetItemWithError(reg().module_dict, name.ptr());
    if (!bound) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object own = lookup_attr(reg().functions, name.ptr());
    return own && own.ptr() == bound;
}

// The value `name` has among the tables a library call sees, the last table
// holding it winning; empty when none does.
py::object visible_value(py::handle self, py::handle name) {
    py::object found;
    for (PyObject* t : {TVK_NAME("var_symbol"), TVK_NAME("envelope_symbol"), TVK_NAME("frame_symbol"),
                        TVK_NAME("register_symbol")}) {
        py::object table = getattr(self, t);
        if (contains(table, name)) found = table_item(table, name);
    }
    return found;
}

// A parameter's name is marked only where the call passes it on as written:
// each of its uses in the call is one of the call's own arguments.
bool only_passed_on(py::handle call, py::handle name) {
    Py_ssize_t direct = 0, uses = 0;
    for_each(getattr(call, TVK_NAME("args")), [&](py::handle arg) {
        if (has_type(arg, reg().Name) && equal(getattr(arg, TVK_NAME("id")), name)) ++direct;
    });
    walk_tree(call, [&](py::handle n) {
        if (has_type(n, reg().Name) && equal(getattr(n, TVK_NAME("id")), name)) ++uses;
        return false;
    });
    return direct > 0 && direct == uses;
}

// The first name of a register that `expr` computes with: one it reads
// that is no name the expression binds itself (a comprehension's target).
py::object computed_register(py::handle expr, py::handle marks) {
    py::list read;
    py::set bound;
    walk_tree(expr, [&](py::handle n) {
        if (!has_type(n, reg().Name)) return false;
        py::object id = getattr(n, TVK_NAME("id"));
        if (!has_type(getattr(n, TVK_NAME("ctx")), reg().Load))
            bound.add(id);
        else if (contains(marks, id) && Py_TYPE(table_item(marks, id).ptr()) ==
                                             reinterpret_cast<PyTypeObject*>(reg().RegisterValue))
            read.append(id);
        return false;
    });
    for (py::handle id : read)
        if (!contains(bound, id)) return py::reinterpret_borrow<py::object>(id);
    return py::object();
}

}  // namespace

bool refuse_computed_register(py::handle self, py::handle node, py::handle call, py::handle marks) {
    // What the library's checks see as a register: an argument that is its
    // name, or an item of a list or tuple written as the argument.
    py::list computed;
    auto argument = [&](py::handle given) {
        py::object a = has_type(given, reg().Starred) ? getattr(given, TVK_NAME("value"))
                                                      : py::reinterpret_borrow<py::object>(given);
        if (has_type(a, reg().Name)) return;
        if (has_type(a, reg().List) || has_type(a, reg().Tuple)) {
            for_each(getattr(a, TVK_NAME("elts")), [&](py::handle item) {
                if (!has_type(item, reg().Name)) computed.append(item);
            });
            return;
        }
        computed.append(a);
    };
    for_each(getattr(call, TVK_NAME("args")), argument);
    for_each(getattr(call, TVK_NAME("keywords")), [&](py::handle kw) { argument(getattr(kw, TVK_NAME("value"))); });
    for (py::handle expr : computed) {
        py::object name = computed_register(expr, marks);
        if (!name) continue;
        py::object fn = getattr(getattr(call, TVK_NAME("func")), TVK_NAME("id"));
        py::object message = steal(PyUnicode_FromFormat(
            "%U() cannot compute with the register `%U`: a register holds a run-time value, which cannot be "
            "computed with at compile time",
            fn.ptr(), name.ptr()));
        refuse(self, node, message);
        return true;
    }
    return false;
}

void note_unbound(py::handle self, py::handle sym, bool unbound, bool gave_none) {
    py::object table = lookup_attr(self, TVK_NAME("_unbound_params"));
    if (!table) {
        if (!unbound) return;
        table = py::dict();
        setattr(self, TVK_NAME("_unbound_params"), table);
    }
    if (unbound) {
        py::object entry = py::make_tuple(getattr(self, TVK_NAME("name")), py::bool_(gave_none));
        if (PyObject_SetItem(table.ptr(), sym.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else if (contains(table, sym)) {
        if (PyObject_DelItem(table.ptr(), sym.ptr()) < 0) throw py::error_already_set();
    }
}

py::object marked_arguments(py::handle self, py::handle call) {
    if (!library_own(call)) return py::object();
    py::object registers = getattr(self, TVK_NAME("register_symbol"));
    py::object unbound = unbound_table(self);
    // A call that reads no register and no parameter without a value gets
    // no marks: none of them could reach its evaluation.
    bool some_unbound = unbound && PyDict_GET_SIZE(unbound.ptr()) > 0;
    bool some_register = PyDict_Check(registers.ptr()) && PyDict_GET_SIZE(registers.ptr()) > 0;
    if (!some_unbound && !some_register) return py::object();
    if (!walk_tree(call, [&](py::handle n) {
            if (!has_type(n, reg().Name)) return false;
            py::object id = getattr(n, TVK_NAME("id"));
            return (some_register && contains(registers, id)) || (some_unbound && contains(unbound, id));
        }))
        return py::object();
    py::dict marks;
    if (PyDict_Check(registers.ptr())) {
        py::object items = steal(PyDict_Items(registers.ptr()));
        for_each(items, [&](py::handle item) {
            py::object name, number;
            unpack2(item, name, number);
            // A register has its feedback channel filed beside it; an Int
            // names a fixed number, a value like any other.
            if (!PyUnicode_Check(name.ptr()) || !PyLong_Check(number.ptr())) return;
            if (!contains(registers, feedback_key(name))) return;
            py::object mark = steal(PyObject_CallOneArg(reg().RegisterValue, number.ptr()));
            setattr(mark, TVK_NAME("register"), name);
            marks[name] = mark;
        });
    }
    if (some_unbound) {
        for_each(getattr(call, TVK_NAME("args")), [&](py::handle arg) {
            if (!has_type(arg, reg().Name)) return;
            py::object name = getattr(arg, TVK_NAME("id"));
            if (!contains(unbound, name) || contains(marks, name)) return;
            py::object value = visible_value(self, name);
            if (!value || !value.is_none() || !only_passed_on(call, name)) return;
            py::object mark = steal(PyObject_CallNoArgs(reg().NoValue));
            setattr(mark, TVK_NAME("param"), name);
            py::object kernel, gave_none;
            unpack2(table_item(unbound, name), kernel, gave_none);
            setattr(mark, TVK_NAME("kernel"), kernel);
            setattr(mark, TVK_NAME("gave_none"), gave_none);
            marks[name] = mark;
        });
    }
    if (PyDict_GET_SIZE(marks.ptr()) == 0) return py::object();
    return std::move(marks);
}

}  // namespace tvk::kernel
