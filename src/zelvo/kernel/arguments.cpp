// What a library call learns of its arguments beyond their values. The
// library takes a register as its number and a parameter without a value as
// None, so on their own a register written where a number is needed and a
// parameter the call forgot pass for numbers and defaults. The front-end
// hands both to the library's own functions as the library's marks, so its
// argument checks can refuse them at the call's line, naming what they got,
// wherever they stand in an argument. A register computed with is refused
// here, from the call's tree: which names an argument computes with is
// worked out once per call structure and kept with its compiled code.
#include <pybind11/cast.h>

#include "kernel.hpp"

#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/insides.hpp"
#include "common/walk.hpp"

namespace tvk::kernel {

namespace {

constexpr int kMaxScopes = 256;  // scope kernels nest one a loop

bool is_node(py::handle o) { return has_type(o, reg().AST); }

// Every node of `node`'s tree to `f`, in the order ast.walk gives them
// (breadth first, fields in order), until `f` returns true; true when it
// did. A name's or a constant's own parts hold no name, so they are not
// walked.
template <class F>
bool walk_tree(py::handle node, F&& f) {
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

// ---- the names an argument computes with ------------------------------------

// The scopes of an argument's expression: the call's own, and one for each
// comprehension or lambda in it, which binds its targets or parameters.
struct Scopes {
    struct Scope {
        int parent;
        py::set bound;
    };
    std::vector<Scope> all{Scope{-1, py::set()}};
    int open(int parent) {
        all.push_back(Scope{parent, py::set()});
        return static_cast<int>(all.size()) - 1;
    }
    bool binds(int scope, py::handle id) const {
        for (int s = scope; s >= 0; s = all[static_cast<std::size_t>(s)].parent)
            if (contains(all[static_cast<std::size_t>(s)].bound, id)) return true;
        return false;
    }
};

// The names a comprehension's targets (or a lambda's parameters) bind, into
// `bound`.
void bind_targets(py::handle target, py::set& bound) {
    walk_tree(target, [&](py::handle n) {
        if (has_type(n, reg().Name) && !has_type(getattr(n, TVK_NAME("ctx")), reg().Load))
            bound.add(getattr(n, TVK_NAME("id")));
        return false;
    });
}

void bind_parameters(py::handle arguments, py::set& bound) {
    for (PyObject* field : {TVK_NAME("posonlyargs"), TVK_NAME("args"), TVK_NAME("kwonlyargs")})
        for_each(getattr(arguments, field), [&](py::handle a) { bound.add(getattr(a, TVK_NAME("arg"))); });
    for (PyObject* field : {TVK_NAME("vararg"), TVK_NAME("kwarg")}) {
        py::object a = getattr(arguments, field);
        if (!a.is_none()) bound.add(getattr(a, TVK_NAME("arg")));
    }
}

// The names `expr` reads that no comprehension or lambda of it binds where
// they are read, in the order ast.walk meets them, onto `out`: each is a
// name of the evaluation's own namespace.
void free_reads(py::handle expr, std::vector<py::object>& out) {
    Scopes scopes;
    std::deque<std::pair<py::object, int>> todo;
    todo.emplace_back(py::reinterpret_borrow<py::object>(expr), 0);
    auto push = [&](py::handle n, int scope) {
        if (is_node(n)) todo.emplace_back(py::reinterpret_borrow<py::object>(n), scope);
    };
    auto push_all = [&](py::handle list, int scope) { for_each(list, [&](py::handle n) { push(n, scope); }); };
    const Registry& r = reg();
    while (!todo.empty()) {
        auto [n, scope] = std::move(todo.front());
        todo.pop_front();
        if (has_type(n, r.Name)) {
            py::object id = getattr(n, TVK_NAME("id"));
            if (has_type(getattr(n, TVK_NAME("ctx")), r.Load) && !scopes.binds(scope, id)) out.push_back(id);
            continue;
        }
        if (has_type(n, r.Constant)) continue;
        if (has_type(n, r.ListComp) || has_type(n, r.SetComp) || has_type(n, r.GeneratorExp) ||
            has_type(n, r.DictComp)) {
            // The first iterable is read where the comprehension stands;
            // all the rest in its own scope, where its targets are bound.
            py::object generators = getattr(n, TVK_NAME("generators"));
            const int inner = scopes.open(scope);
            for_each(generators, [&](py::handle g) { bind_targets(getattr(g, TVK_NAME("target")), scopes.all.back().bound); });
            if (has_type(n, r.DictComp)) {
                push(getattr(n, TVK_NAME("key")), inner);
                push(getattr(n, TVK_NAME("value")), inner);
            } else {
                push(getattr(n, TVK_NAME("elt")), inner);
            }
            bool first = true;
            for_each(generators, [&](py::handle g) {
                push(getattr(g, TVK_NAME("iter")), first ? scope : inner);
                push_all(getattr(g, TVK_NAME("ifs")), inner);
                first = false;
            });
            continue;
        }
        if (has_type(n, r.Lambda)) {
            py::object arguments = getattr(n, TVK_NAME("args"));
            push_all(getattr(arguments, TVK_NAME("defaults")), scope);
            push_all(getattr(arguments, TVK_NAME("kw_defaults")), scope);
            const int inner = scopes.open(scope);
            bind_parameters(arguments, scopes.all.back().bound);
            push(getattr(n, TVK_NAME("body")), inner);
            continue;
        }
        py::object fields = lookup_attr(reinterpret_cast<PyObject*>(Py_TYPE(n.ptr())), TVK_NAME("_fields"));
        if (!fields) continue;
        for_each(fields, [&](py::handle field) {
            py::object value = lookup_attr(n, field.ptr());
            if (!value) return;
            if (PyList_Check(value.ptr()))
                push_all(value, scope);
            else
                push(value, scope);
        });
    }
}

// An argument as the library's checks see it: a name is passed on as its
// value, and so is each name a list, tuple, set or dict display written as
// the argument holds (at any depth): a register there reaches the library
// as its mark. Anything else is computed: the names it reads go to `out`.
void computed_reads(py::handle arg, std::vector<py::object>& out) {
    const Registry& r = reg();
    py::object a = has_type(arg, r.Starred) ? getattr(arg, TVK_NAME("value")) : py::reinterpret_borrow<py::object>(arg);
    if (has_type(a, r.Name)) return;
    if (has_type(a, r.List) || has_type(a, r.Tuple) || has_type(a, r.Set)) {
        for_each(getattr(a, TVK_NAME("elts")), [&](py::handle item) { computed_reads(item, out); });
        return;
    }
    if (has_type(a, r.Dict)) {
        for (PyObject* field : {TVK_NAME("keys"), TVK_NAME("values")})
            for_each(getattr(a, field), [&](py::handle item) {
                if (!item.is_none()) computed_reads(item, out);  // None: a ** unpacking
            });
        return;
    }
    free_reads(a, out);
}

// ---- the marks -----------------------------------------------------------------

// The register marks last made, with the register table's entries they were
// made from and their own entries: handed out again while both read the
// same, object for object (a mark itself cannot change). Code an evaluation
// runs can reach the marks' dict through `locals_list` and change it, and the
// register table changes with every declaration: then they are made anew.
struct MarkCache {
    std::vector<py::object> table;  // register_symbol's keys and values, in order
    std::vector<py::object> made;   // the marks dict's keys and values, in order
    py::object marks;               // the dict
    // Both dicts' version tags as last compared (0: none read): a dict of an
    // unchanged tag holds what it held.
    PyObject* table_dict = nullptr;  // borrowed, compared by address only
    std::uint64_t table_version = 0, marks_version = 0;
};
MarkCache& mark_cache() {
    static auto* c = new MarkCache();
    return *c;
}

// `d` holds exactly `entries` (keys and values, in order, by identity).
bool holds_exactly(PyObject* d, const std::vector<py::object>& entries) {
    if (static_cast<std::size_t>(PyDict_GET_SIZE(d)) * 2 != entries.size()) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    std::size_t i = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (entries[i].ptr() != key || entries[i + 1].ptr() != value) return false;
        i += 2;
    }
    return true;
}

std::vector<py::object> entries_of(PyObject* d) {
    std::vector<py::object> out;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        out.push_back(py::reinterpret_borrow<py::object>(key));
        out.push_back(py::reinterpret_borrow<py::object>(value));
    }
    return out;
}

// name -> the library's mark of each register of `registers` (an exact
// dict): a register has its feedback channel filed beside it; an Int names
// a fixed number, a value like any other.
py::object register_marks(PyObject* registers) {
    MarkCache& c = mark_cache();
    if (c.marks) {
        const std::uint64_t tv = insides::dict_version(registers), mv = insides::dict_version(c.marks.ptr());
        if (tv && mv && registers == c.table_dict && tv == c.table_version && mv == c.marks_version) return c.marks;
        if (holds_exactly(registers, c.table) && holds_exactly(c.marks.ptr(), c.made)) {
            c.table_dict = registers;
            c.table_version = tv;
            c.marks_version = mv;
            return c.marks;
        }
    }
    std::vector<py::object> table = entries_of(registers);
    py::dict marks;
    for (std::size_t i = 0; i < table.size(); i += 2) {
        py::handle name = table[i], number = table[i + 1];
        if (!PyUnicode_Check(name.ptr()) || !PyLong_Check(number.ptr())) continue;
        // (an exact dict of str keys: the lookup runs no code)
        if (!contains(registers, feedback_key(name))) continue;
        PyObject* argv[] = {number.ptr(), name.ptr()};
        marks[name] = steal(PyObject_Vectorcall(reg().RegisterValue, argv, 2, nullptr));
    }
    const std::uint64_t tv = insides::dict_version(registers), mv = insides::dict_version(marks.ptr());
    MarkCache fresh{std::move(table), entries_of(marks.ptr()), std::move(marks), registers, tv, mv};
    std::swap(c, fresh);  // `fresh` now holds what is let go, last
    return c.marks;
}

// Some binding noted a parameter without a value: until one does, no
// kernel holds such notes, and no call needs to look for them.
bool g_unbound_noted = false;

// The binding's notes of the kernel that bound the parameters: a scope
// kernel's creator holds them.
py::object unbound_table(py::handle self) {
    if (!g_unbound_noted) return py::object();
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
// its place keeps receiving plain values. The answers for the names met
// hold while neither the kernel module's namespace nor the library's
// changes (their dicts' version tags); without tags each call asks anew.
bool library_own(py::handle call) {
    py::object name;
    if (PyObject* callee = rewrite_callee(call)) {
        name = py::reinterpret_borrow<py::object>(callee);
    } else {
        py::object func = getattr(call, TVK_NAME("func"));
        if (!has_type(func, reg().Name)) return false;
        name = getattr(func, TVK_NAME("id"));
    }
    PyObject* library = PyModule_GetDict(reg().functions);
    struct Known {
        std::uint64_t module_version = 0, library_version = 0;
        std::vector<std::pair<py::object, bool>> answers;  // by name object
    };
    static auto* known = new Known();
    const std::uint64_t mv = insides::dict_version(reg().module_dict), lv = insides::dict_version(library);
    const bool tagged = mv && lv;
    if (tagged && (mv != known->module_version || lv != known->library_version)) {
        std::vector<std::pair<py::object, bool>> gone;  // let go last
        gone.swap(known->answers);
        known->module_version = mv;
        known->library_version = lv;
    }
    if (tagged)
        for (const auto& [n, own] : known->answers)
            if (n.ptr() == name.ptr()) return own;
    PyObject* bound = PyDict_GetItemWithError(reg().module_dict, name.ptr());
    if (!bound && PyErr_Occurred()) throw py::error_already_set();
    // (its own dict: the library module has no attribute of its own beyond it)
    PyObject* own = bound ? PyDict_GetItemWithError(library, name.ptr()) : nullptr;
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    const bool answer = bound && own == bound;
    // Only exact str names, whose lookups ran no code, and while the tags
    // read before are still the tags now.
    if (tagged && PyUnicode_CheckExact(name.ptr()) && known->answers.size() < 64 &&
        insides::dict_version(reg().module_dict) == mv && insides::dict_version(library) == lv)
        known->answers.emplace_back(name, answer);
    return answer;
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

// The marks of the parameters without a value that `call` passes on as
// written (no register among them); empty when there are none.
py::object unbound_marks(py::handle self, py::handle call, py::handle registers) {
    py::object unbound = unbound_table(self);
    if (!unbound || PyDict_GET_SIZE(unbound.ptr()) == 0) return py::object();
    py::dict marks;
    for_each(getattr(call, TVK_NAME("args")), [&](py::handle arg) {
        if (!has_type(arg, reg().Name)) return;
        py::object name = getattr(arg, TVK_NAME("id"));
        if (!contains(unbound, name) || contains(marks, name) || (registers && contains(registers, name))) return;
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
    if (PyDict_GET_SIZE(marks.ptr()) == 0) return py::object();
    return std::move(marks);
}

}  // namespace

void note_unbound(py::handle self, py::handle sym, bool unbound, bool gave_none) {
    py::object table = lookup_attr(self, TVK_NAME("_unbound_params"));
    if (!table) {
        if (!unbound) return;
        table = py::dict();
        g_unbound_noted = true;
        setattr(self, TVK_NAME("_unbound_params"), table);
    }
    if (unbound) {
        py::object entry = py::make_tuple(getattr(self, TVK_NAME("name")), py::bool_(gave_none));
        if (PyObject_SetItem(table.ptr(), sym.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else if (contains(table, sym)) {
        if (PyObject_DelItem(table.ptr(), sym.ptr()) < 0) throw py::error_already_set();
    }
}

void add_marks(py::handle self, py::handle call, py::handle registers, py::list& tables) {
    if (!library_own(call)) return;
    py::object marks;
    if (PyDict_CheckExact(registers.ptr()) && PyDict_GET_SIZE(registers.ptr()) > 0) {
        marks = register_marks(registers.ptr());
        if (PyDict_GET_SIZE(marks.ptr()) == 0) marks = py::object();
    }
    // The registers' table comes last, so a register wins over a parameter
    // of its name, and the evaluation knows the call by it.
    if (py::object none = unbound_marks(self, call, marks)) tables.append(none);
    if (marks) tables.append(marks);
}

ArgumentPlan argument_plan(py::handle call) {
    ArgumentPlan p;
    if (!has_type(call, reg().Call)) return p;
    py::object func = getattr(call, TVK_NAME("func"));
    if (!has_type(func, reg().Name)) return p;
    p.function = getattr(func, TVK_NAME("id"));
    for_each(getattr(call, TVK_NAME("args")), [&](py::handle arg) { computed_reads(arg, p.reads); });
    for_each(getattr(call, TVK_NAME("keywords")),
             [&](py::handle kw) { computed_reads(getattr(kw, TVK_NAME("value")), p.reads); });
    return p;
}

py::object handed_marks(py::handle locals_list) {
    const MarkCache& c = mark_cache();
    if (!c.marks || !PyList_CheckExact(locals_list.ptr()) || PyList_GET_SIZE(locals_list.ptr()) == 0 ||
        PyList_GET_ITEM(locals_list.ptr(), PyList_GET_SIZE(locals_list.ptr()) - 1) != c.marks.ptr())
        return py::object();
    return c.marks;
}

bool refuse_computed_register(py::handle self, py::handle node, py::handle marks, const ArgumentPlan& plan) {
    for (const py::object& name : plan.reads) {
        // (an exact dict of str keys: the lookup runs no code)
        if (PyDict_Contains(marks.ptr(), name.ptr()) != 1) continue;
        py::object function = plan.function, register_name = name;
        py::object message = steal(PyUnicode_FromFormat(
            "%U() cannot compute with the register `%U`: a register holds a run-time value, which cannot be "
            "computed with at compile time",
            function.ptr(), register_name.ptr()));
        refuse(self, node, message);
        return true;
    }
    return false;
}

}  // namespace tvk::kernel
