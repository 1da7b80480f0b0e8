// PlayDDRRule: every DDR play gets the play width; the first DDR play of each
// trigger wait's block is marked as triggered.
#include "rules.hpp"

namespace tvk::rules {

namespace {

py::object play_ddr_init(const Call& c) {
    setattr(init_self_only(c), TVK_NAME("enable"), Py_False);
    return py::none();
}

// Whether self.order_ins is this rule's own, so that the nested call for a
// block may be run here instead of through the object.
bool own_order_ins(py::handle self) {
    static OwnSteps<1, NoExtra> gate({own_object(TVK_NAME("order_ins"), reg().own_play_ddr)});
    return gate.open(self.ptr()).has_value();
}

// The nested call for a block that holds no DDR play and no block head, as
// this rule's own order_ins gives it: the block itself, or a copy of it once
// the rule has met a DDR play. Nothing when the block needs the call itself.
py::object plain_block(TypeTests& t, py::handle self, py::handle block, const NestedCall& nested) {
    // The checks and the walk of the call, in its order.
    nested.refuse_duplicate();
    if (!PyList_CheckExact(block.ptr()) || !own_order_ins(self)) return {};
    py::object out = steal(PyList_New(0));
    bool plain = true;
    for_each(block, [&](py::handle ir) {
        plain = plain && !is(t, ir, kUnfixIR) && !is(t, ir, kLoadDDRIR);
        if (plain) append(out, ir);
    });
    if (!plain) return {};
    if (truth(getattr(self, TVK_NAME("enable")))) return out;
    return py::reinterpret_borrow<py::object>(block);
}

py::object play_ddr(const Call& c) {
    auto b = bind_order_ins(c);
    py::handle self = b[0], ir_list = b[1];
    static PyObject* const two = keep_new(PyLong_FromLong(2));
    static PyObject* const one = keep_new(PyLong_FromLong(1));
    py::object width = kwarg(b.kwargs, TVK_NAME("ddr_play_bwidth"), two);
    py::object wait_trig = kwarg(b.kwargs, TVK_NAME("wait_trig"), Py_False);
    bool triggered = truth(wait_trig);
    NestedCall nested(self, b.kwargs, TVK_NAME("wait_trig"));
    py::object out = steal(PyList_New(0));
    TypeTests t(walk_types);
    for_each(ir_list, [&](py::handle ir) {
        append(out, ir);
        if (is(t, ir, kUnfixIR)) {
            bool is_trig = is(t, ir, kIRWaitTrig);
            py::object block = getattr(ir, TVK_NAME("ir_sub"));
            py::object done = plain_block(t, self, block, nested);
            setattr(ir, TVK_NAME("ir_sub"), done ? done : nested(block, is_trig));
        } else if (is(t, ir, kLoadDDRIR)) {
            setattr(self, TVK_NAME("enable"), Py_True);
            setattr(ir, TVK_NAME("b_width"), width);
            if (triggered) {
                py::object mode = getattr(ir, TVK_NAME("mode"));
                setattr(ir, TVK_NAME("mode"), steal(PyNumber_InPlaceOr(mode.ptr(), one)));
                triggered = false;
            }
        }
    });
    // Without a DDR play the list given comes back itself.
    if (truth(getattr(self, TVK_NAME("enable")))) return out;
    return check_list_result(py::reinterpret_borrow<py::object>(ir_list));
}

}  // namespace

void register_play_ddr(py::module_& m) {
    PyObject* cls = define_rule(m, "PlayDDRRule", [](ClassBuilder& b) {
        member(b, "PlayDDRRule", "__init__", entry<play_ddr_init>());
        member(b, "PlayDDRRule", "order_ins", entry<play_ddr>(), list_annotations({}, true));
    });
    PyObject* own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, TVK_NAME("order_ins"));
    if (!own) throw py::error_already_set();
    reg().own_play_ddr = pin(py::reinterpret_borrow<py::object>(own));  // kept for the process, like the class
}

}  // namespace tvk::rules
