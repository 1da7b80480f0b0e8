// Declarations: `name: Type = value` files the value in the symbol table the
// type names; frames, envelopes and the other data carriers also enter the
// instruction list, and a register takes the next number and is loaded with
// its initial value.
#include <pybind11/cast.h>

#include "kernel.hpp"

#include "common/brief.hpp"
#include "common/samples.hpp"

namespace tvk::kernel {

namespace {

constexpr const char* kUnallowed = "Unallowed variable declaration";

// The text after the last "." of a str (all of it without one).
py::object last_part(py::handle s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(s.ptr(), '.', 0, n, -1);
    if (dot == -2) throw py::error_already_set();
    if (dot < 0) return py::reinterpret_borrow<py::object>(s);
    return steal(PyUnicode_Substring(s.ptr(), dot + 1, n));
}

// A sequencer register holds an integer: an int or a numpy integer. A bool
// would print True, and a float prints its decimal point even when it is
// integral (2.0), so neither is a value the register can take.
bool register_value(py::handle v) {
    PyObject* o = v.ptr();
    if (PyBool_Check(o)) return false;
    return PyLong_Check(o) || is_instance(o, reg().np_integer);
}

// A frame's number as an int, or an empty object when its idx is none.
py::object frame_number(py::handle frame) {
    py::object idx = lookup_attr(frame, TVK_NAME("idx"));
    if (!idx || !PyIndex_Check(idx.ptr())) return py::object();
    PyObject* n = PyNumber_Index(idx.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return steal(n);
}

constexpr int kMaxScopes = 256;  // scope kernels nest one a loop

// `self` or a kernel that made it lowers the loop copy of a `while True`
// body, which repeats what its pre-loop copy has set.
bool in_loop_copy(py::handle self) {
    py::object k = py::reinterpret_borrow<py::object>(self);
    for (int depth = 0; depth < kMaxScopes; ++depth) {
        if (lookup_attr(k, TVK_NAME("_loop_copy"))) return true;
        py::object parent = lookup_attr(k, TVK_NAME("parent"));
        if (!parent || parent.is(k)) return false;
        k = std::move(parent);
    }
    return false;
}

// The frame settings of the parse that fills `self`'s frame table: number
// -> (frame, its name or None). Kept by the kernel at the root of the
// scopes, beside the table it belongs to (a new parse makes a new table).
py::object frame_settings(py::handle self) {
    py::object table = getattr(self, TVK_NAME("frame_symbol"));
    py::object root = py::reinterpret_borrow<py::object>(self);
    for (int depth = 0; depth < kMaxScopes; ++depth) {
        py::object parent = lookup_attr(root, TVK_NAME("parent"));
        if (!parent || parent.is(root)) break;
        root = std::move(parent);
    }
    py::object kept = lookup_attr(root, TVK_NAME("_frame_settings"));
    if (kept && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2 &&
        PyTuple_GET_ITEM(kept.ptr(), 0) == table.ptr())
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept.ptr(), 1));
    py::dict settings;
    setattr(root, TVK_NAME("_frame_settings"), py::make_tuple(table, settings));
    return std::move(settings);
}

}  // namespace

// Every frame setting moves to the head of the program and the last setting
// of a number wins, so a number set twice (two declarations, a statement, a
// loop's repeats, two branches) would play every play of it at the last
// setting's values. The same frame object set again is no second setting.
bool frame_set_again(py::handle self, py::handle frame, py::handle node, py::handle name) {
    if (!has_type(frame, reg().IRFrame) || in_loop_copy(self)) return false;
    py::object number = frame_number(frame);
    if (!number) return false;
    py::object settings = frame_settings(self);
    PyObject* earlier = PyDict_GetItemWithError(settings.ptr(), number.ptr());
    if (!earlier) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object entry = py::make_tuple(frame, name ? py::reinterpret_borrow<py::object>(name) : py::none());
        if (PyDict_SetItem(settings.ptr(), number.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        return false;
    }
    py::object entry = py::reinterpret_borrow<py::object>(earlier);
    if (PyTuple_GET_ITEM(entry.ptr(), 0) == frame.ptr()) return false;
    py::handle taken_by = PyTuple_GET_ITEM(entry.ptr(), 1);
    py::object at = lookup_attr(PyTuple_GET_ITEM(entry.ptr(), 0), TVK_NAME("line"));
    py::object where = at && PyLong_Check(at.ptr()) && PyObject_IsTrue(at.ptr()) == 1
                           ? steal(PyUnicode_FromFormat(" (line %S)", at.ptr()))
                           : py::str("");
    py::object what = taken_by.is_none() ? py::str("the frame set by zv.frame(...)")
                                         : steal(PyUnicode_FromFormat("frame %S", taken_by.ptr()));
    py::object message = steal(PyUnicode_FromFormat(
        "Frame number %S is already %U%U; give zv.frame(...) its own idx", number.ptr(), what.ptr(), where.ptr()));
    refuse(self, node, message);
    return true;
}

py::object is_repeat_symbol(const Call& c) {
    static const Signature sig("_is_repeat_symbol", {"self", "name"}, 2);
    auto b = bind<2>(sig, c);
    for (PyObject* table : {TVK_NAME("var_symbol"), TVK_NAME("envelope_symbol"), TVK_NAME("frame_symbol"),
                            TVK_NAME("register_symbol")})
        if (contains(getattr(b[0], table), b[1])) return py::bool_(true);
    return py::bool_(false);
}

// The type name of an annotation: `zv.T` gives "T", 'zv.T' gives "T", `T[...]`
// gives "T". Anything else (a bare name, no annotation) is refused.
py::object get_annotation_type(const Call& c) {
    static const Signature sig("_get_annotation_type", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::object ann = getattr(b[1], TVK_NAME("annotation"));
    if (has_type(ann, reg().Attribute)) return getattr(ann, TVK_NAME("attr"));
    if (has_type(ann, reg().Constant)) {
        py::object value = getattr(ann, TVK_NAME("value"));
        if (PyUnicode_Check(value.ptr())) return last_part(value);
    } else if (has_type(ann, reg().Subscript)) {
        py::object subscripted = getattr(ann, TVK_NAME("value"));
        if (has_type(subscripted, reg().Name)) return getattr(subscripted, TVK_NAME("id"));
    }
    refuse(b[0], b[1], kUnallowed);
    return py::none();
}

// The called name of an assignment's value `p.f(...)`: "f".
py::object get_value_type(const Call& c) {
    static const Signature sig("_get_value_type", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::object value = getattr(b[1], TVK_NAME("value"));
    if (has_type(value, reg().Call)) {
        py::object func = getattr(value, TVK_NAME("func"));
        if (has_type(func, reg().Attribute)) return getattr(func, TVK_NAME("attr"));
    }
    refuse(b[0], b[1], kUnallowed);
    return py::none();
}

// The comparison operators of an if statement's test.
py::object get_compare_type(const Call& c) {
    static const Signature sig("_get_compare_type", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::object test = getattr(b[1], TVK_NAME("test"));
    if (has_type(test, reg().Compare)) return getattr(test, TVK_NAME("ops"));
    refuse(b[0], b[1], kUnallowed);
    return py::none();
}

// _set_variable_symbol(_type, ins, node, sym): the first type whose name
// equals `_type` decides the table and what enters the instruction list.
py::object set_variable_symbol(const Call& c) {
    static const Signature sig("_set_variable_symbol", {"self", "_type", "ins", "node", "sym"}, 5);
    auto b = bind<5>(sig, c);
    py::handle self = b[0], type_name = b[1], ins = b[2], node = b[3], sym = b[4];
    struct Carrier {
        PyObject* marker;
        PyObject* table;
        PyObject* kind;
        const char* maker;
    };
    // Data carriers: filed and appended as the library made them.
    const Registry& r = reg();
    const Carrier carriers[] = {
        {TVK_NAME("Frame"), TVK_NAME("frame_symbol"), r.IRFrame, "frame"},
        {TVK_NAME("Envelope"), TVK_NAME("envelope_symbol"), r.IREnvelope, "envelope"},
        {TVK_NAME("Waveform"), TVK_NAME("waveform_symbol"), r.IRWaveform, "waveform"},
        {TVK_NAME("Freqlist"), TVK_NAME("freq_list_symbol"), r.IRFreqlist, "freq_list"},
        {TVK_NAME("Demodulation"), TVK_NAME("demodulation_symbol"), r.IRDemodule, "demodulation"},
        {TVK_NAME("ArbWave"), TVK_NAME("var_symbol"), r.IRArbWaveform, "arb_waveform"},
    };
    for (const Carrier& k : carriers) {
        if (!names_global(type_name, k.marker)) continue;
        // Anything else would reach the passes as data of no kind (an array
        // declared as an envelope gives no envelope data) or fail there with
        // no line.
        if (!has_type(ins, k.kind)) {
            py::object message = steal(PyUnicode_FromFormat(
                "A zv.%U takes what zv.%s(...) makes (%s), not %s %U", global_name(k.marker).ptr(), k.maker,
                reinterpret_cast<PyTypeObject*>(k.kind)->tp_name, Py_TYPE(ins.ptr())->tp_name,
                brief_repr(ins).ptr()));
            refuse(self, node, message);
            return py::none();
        }
        if (k.marker == TVK_NAME("Frame") && frame_set_again(self, ins, node, sym)) return py::none();
        if (k.marker == TVK_NAME("ArbWave")) {
            append(self, ins);
            file_symbol(self, k.table, sym, ins);
            return py::none();
        }
        file_symbol(self, k.table, sym, ins);
        append(self, ins);
        return py::none();
    }
    if (names_global(type_name, TVK_NAME("Var"))) {
        file_symbol(self, TVK_NAME("var_symbol"), sym, ins);
        return py::none();
    }
    if (names_global(type_name, TVK_NAME("Int"))) {
        file_symbol(self, TVK_NAME("register_symbol"), sym, ins);
        return py::none();
    }
    if (names_global(type_name, TVK_NAME("Reg"))) {
        // A 0-d array stands for its one value, as in the library's calls.
        py::object held = zero_d_value(ins);
        if (held) ins = held;
        if (!register_value(ins)) {
            py::object message = steal(PyUnicode_FromFormat("A register holds an integer, not %s %U",
                                                            Py_TYPE(ins.ptr())->tp_name, brief_repr(ins).ptr()));
            refuse(self, node, message);
            return py::none();
        }
        py::object idx = getattr(self, TVK_NAME("register_idx"));
        file_symbol(self, TVK_NAME("register_symbol"), sym, idx);
        py::object channel_key = feedback_key(sym);
        file_symbol(self, TVK_NAME("register_symbol"), channel_key, idx);
        py::object mov = make(reg().IRMov, {idx, ins});
        setattr(mov, TVK_NAME("line"), getattr(node, TVK_NAME("lineno")));
        append(self, mov);
        static PyObject* const one = keep_new(PyLong_FromLong(1));
        setattr(self, TVK_NAME("register_idx"), steal(PyNumber_Add(idx.ptr(), one)));
        return py::none();
    }
    for (const char* plain : {"ndarray", "int", "float", "dict", "list", "tuple"}) {
        if (!equal(type_name, py::str(plain))) continue;
        file_symbol(self, TVK_NAME("var_symbol"), sym, ins);
        return py::none();
    }
    py::object message = steal(PyUnicode_FromFormat("Unknown variable type %S", type_name.ptr()));
    refuse(self, node, message);
    return py::none();
}

// visit_AnnAssign(node): `name: Type = value` or `name: Type`.
py::object visit_AnnAssign(const Call& c) {
    static const Signature sig("visit_AnnAssign", {"self", "node"}, 2);
    auto b = bind<2>(sig, c);
    py::handle self = b[0], node = b[1];
    py::object target = getattr(node, TVK_NAME("target"));
    if (!has_type(target, reg().Name)) {
        py::object source = call_method(self, TVK_NAME("_get_line_source"), {target});
        py::object message = steal(PyUnicode_FromFormat("Unallowed variable declaration xxx %S", source.ptr()));
        refuse(self, node, message);
        return py::none();
    }
    py::object name = getattr(target, TVK_NAME("id"));
    if (truth(call_method(self, TVK_NAME("_is_repeat_symbol"), {name}))) {
        py::object message = steal(PyUnicode_FromFormat("Variable \"%S\" has been defined", name.ptr()));
        refuse(self, node, message);
        return py::none();
    }
    py::object type_name = call_method(self, TVK_NAME("_get_annotation_type"), {node});
    py::object value_node = getattr(node, TVK_NAME("value"));
    py::object value = value_node.is_none() ? getattr(node, TVK_NAME("simple")) : value_of(self, value_node);
    call_method(self, TVK_NAME("_set_variable_symbol"), {type_name, value, node, name});
    return py::none();
}

}  // namespace tvk::kernel
