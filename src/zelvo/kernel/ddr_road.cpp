// A kernel that plays from DDR memory keeps time only in its DDR plays'
// delays: the DDR optimizer folds the waits into the plays and drops every
// other timing at the top level, so an envelope play, a capture or a delay in
// such a kernel would run at no set time. They are refused at their line.
#include "kernel.hpp"

#include <iterator>

#include "common/instance_memo.hpp"
#include "common/instance_test.hpp"
#include "common/walk.hpp"

namespace tvk::kernel {

namespace {

// What each untimed instruction is, for the refusal; the first class that
// matches decides.
struct Untimed {
    PyObject* Registry::*cls;
    const char* what;
};
constexpr Untimed kUntimed[] = {
    {&Registry::IRPlayImm, "An envelope play"},
    {&Registry::IRPlaycImm, "An envelope play"},
    {&Registry::IRCapture, "A capture"},
    {&Registry::IRDelay, "A delay"},
};

// The statement of the kernel's tree that begins on `line`; the top-level
// statement node_line gives when none does.
py::object statement_at(py::handle self, py::handle ir) {
    py::object line = getattr(ir, TVK_NAME("line"));
    py::object ast = global(TVK_NAME("ast"));
    py::object stmt = getattr(ast, TVK_NAME("stmt"));
    py::object def = getattr(ast, TVK_NAME("FunctionDef"));
    py::object nodes = call_method(ast, TVK_NAME("walk"), {getattr(self, TVK_NAME("top_node"))});
    py::object found;
    for_each(nodes, [&](py::handle node) {
        if (found || !is_instance(node, stmt) || has_type(node, def.ptr())) return;
        py::object at = lookup_attr(node, TVK_NAME("lineno"));
        if (at && equal(at, line)) found = py::reinterpret_borrow<py::object>(node);
    });
    return found ? found : call_method(self, TVK_NAME("node_line"), {ir});
}

}  // namespace

void refuse_untimed_ddr(py::handle self) {
    py::object list = getattr(self, TVK_NAME("instruction_list"));
    Registry& r = reg();
    // Inside a scope, the tests of one type against one class are answered
    // once, not once an instruction.
    InstanceTestScope scope;
    // Most kernels have no DDR play: one test an instruction tells.
    py::object ddr_play;
    for_each(list, [&](py::handle ir) {
        if (!ddr_play && is_instance(ir, r.LoadDDRIR)) ddr_play = py::reinterpret_borrow<py::object>(ir);
    });
    if (!ddr_play) return;
    py::object untimed;
    const char* what = nullptr;
    for_each(list, [&](py::handle ir) {
        for (std::size_t i = 0; !untimed && i < std::size(kUntimed); ++i) {
            if (!is_instance(ir, r.*kUntimed[i].cls)) continue;
            untimed = py::reinterpret_borrow<py::object>(ir);
            what = kUntimed[i].what;
        }
    });
    if (!untimed) return;
    py::object play_line = formatted(getattr(ddr_play, TVK_NAME("line")));
    py::object message = steal(PyUnicode_FromFormat(
        "%s cannot keep its time in a kernel that plays from DDR memory (the DDR play of line %U): the DDR road "
        "keeps time only in the DDR plays' delays, the waits written before each zv.play_ddr",
        what, play_line.ptr()));
    refuse(self, statement_at(self, untimed), message);
}

}  // namespace tvk::kernel
