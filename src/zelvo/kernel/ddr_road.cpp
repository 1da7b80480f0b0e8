// A kernel that plays from DDR memory keeps time only in its DDR plays'
// delays: the DDR optimizer folds the waits into the plays and drops every
// other timing at the top level, so an envelope play, a capture or a delay in
// such a kernel would run at no set time. They are refused at their line.
// So is a DDR play that a loop or a run-time if would make need
// another delay or trigger mark on one pass or path than on another: one
// play instruction carries one of each.
#include "kernel.hpp"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "common/instance_memo.hpp"
#include "common/instance_test.hpp"
#include "common/walk.hpp"
#include "zelvo/passes/optimizations/ddr_view.hpp"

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

namespace dt = ddr_time;

// "delay 200 ns, mode 3": what a play carries in a state.
std::string carried(const dt::State& s) {
    char text[64];
    const int mode = (s.trig ? 1 : 0) | (s.terms.empty() ? 0 : 2);
    std::snprintf(text, sizeof text, "delay %.6g ns, mode %d", s.terms.empty() ? 0.0 : s.sum * 1e9, mode);
    return text;
}

// "200 ns since the trigger wait": what a branch leaves.
std::string left(const dt::State& s) {
    char text[80];
    std::snprintf(text, sizeof text, "%.6g ns since the %s", s.terms.empty() ? 0.0 : s.sum * 1e9,
                  s.trig ? "trigger wait" : "last DDR play");
    return text;
}

std::string line_of(py::handle ir) {
    py::object text = formatted(getattr(ir, TVK_NAME("line")));
    const char* utf8 = PyUnicode_AsUTF8(text.ptr());
    if (!utf8) throw py::error_already_set();
    return utf8;
}

// A DDR play that one pass or path would make carry another delay or mark
// than another is refused: at the play for a loop's passes, at the if whose
// branches leave different times.
void refuse_untimely_ddr(py::handle self, py::handle list) {
    std::vector<py::object> held;
    std::vector<dt::Seen> seen;
    Registry& r = reg();
    for_each(list, [&](py::handle ir) {
        dt::Seen s;
        if (is_instance(ir, r.IRWait)) s.bits |= dt::kWait;
        if (is_instance(ir, r.LoadDDRIR)) s.bits |= dt::kPlay;
        if (is_instance(ir, r.IRWaitTrig)) s.bits |= dt::kTrig;
        if (is_instance(ir, r.IRJumpConditional))
            s.role = dt::kJump;
        else if (is_instance(ir, r.IRJumpInside))
            s.role = dt::kOver;
        else if (is_instance(ir, r.IRPlaceholder))
            s.role = dt::kLanding;
        else if (is_instance(ir, r.IRLoop))
            s.role = dt::kBack;
        else if (is_instance(ir, r.IRJumpImmNormal))
            s.role = dt::kEndlessBack;
        held.push_back(py::reinterpret_borrow<py::object>(ir));
        seen.push_back(s);
    });
    std::vector<py::handle> seq(held.begin(), held.end());
    const std::vector<dt::Item> items = dt::items_of(seq, seen);
    dt::Result time = dt::walk(items);
    auto join_at = [&](std::size_t at) {
        for (const dt::Join& j : time.joins)
            if (j.at == at) return j;
        return dt::Join{at, {}, {}};
    };
    for (std::size_t i = 0; i < seq.size(); ++i) {
        const dt::Play& p = time.plays[i];
        if (p.conflict != dt::kNone) {
            dt::Join j = join_at(p.conflict);
            std::string message = "The branches of this run-time if leave different times before the DDR play of "
                                  "line " + line_of(seq[i]) + ": " + left(j.left_if) + " after one, " +
                                  left(j.left_else) +
                                  " after the other; one zv.play_ddr carries one delay and mode, so each branch "
                                  "must leave the same time (the same waits in each, or a DDR play closing each)";
            refuse(self, statement_at(self, seq[p.conflict]), message.c_str());
            return;
        }
        if (p.differs) {
            // A while True body runs its first pass in a copy of its own and
            // meets its plays alike on every later pass unless an if left
            // them another time (refused above).
            std::string loop = p.loop == dt::kNone          ? std::string("a register loop")
                               : items[p.loop].endless ? std::string("a while True loop")
                                                        : "the register loop of line " + line_of(seq[p.loop]);
            std::string message = "This DDR play would run with " + carried(p.at) + " on one pass of " + loop +
                                  " and with " + carried(p.other) +
                                  " on another: one zv.play_ddr carries one delay and mode, so every pass must "
                                  "reach it alike (its waits written after a DDR play or zv.wait_trig of the same "
                                  "pass, or the loop entered as each pass ends)";
            refuse(self, statement_at(self, seq[i]), message.c_str());
            return;
        }
    }
    if (time.lost_mark != dt::kNone) {
        refuse(self, statement_at(self, seq[time.lost_mark]),
               "After one branch of this run-time if no DDR play follows a trigger wait before the next trigger "
               "wait or the program's end: the DDR road keeps a trigger wait only as the mode bit of the first DDR "
               "play after it, so every path needs a DDR play after each trigger wait");
    }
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
    if (!untimed) {
        refuse_untimely_ddr(self, list);
        return;
    }
    py::object play_line = formatted(getattr(ddr_play, TVK_NAME("line")));
    py::object message = steal(PyUnicode_FromFormat(
        "%s cannot keep its time in a kernel that plays from DDR memory (the DDR play of line %U): the DDR road "
        "keeps time only in the DDR plays' delays, the waits written before each zv.play_ddr",
        what, play_line.ptr()));
    refuse(self, statement_at(self, untimed), message);
}

}  // namespace tvk::kernel
