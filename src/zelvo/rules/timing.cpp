// Real wait times: the longest-waiting overlap instructions of each block go
// first in their run where that changes nothing they do, then every
// instruction gets the cycles its wanted wait leaves once its successor's
// share is taken off.
#include <unordered_set>
#include <vector>

#include <pybind11/cast.h>

#include "rules.hpp"

#include "rules_core.hpp"

namespace tvk::rules {

namespace {

// ir_list[i] of a list whose length may have changed under a property.
py::handle item_at(py::handle list, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(list.ptr())) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    return PyList_GET_ITEM(list.ptr(), i);
}

void set_real_wait(py::handle ir, py::handle value) { setattr(ir, TVK_NAME("real_wait_time"), value); }

// A landing mark of a branch: a placeholder, not a block head.
bool landing_mark(TypeTests& t, py::handle ir) { return is(t, ir, kFakeIR) && !is(t, ir, kUnfixIR); }

// The end marks of the run-time ifs of a two-level list: the placeholders that
// bear the very tag object of a jump out of an else-branch (compared by
// identity, so that no code of a tag runs).
class EndMarks {
public:
    EndMarks(TypeTests& t, py::handle list) {
        auto take = [&](py::handle ir) {
            if (!is(t, ir, kIRJumpInside)) return;
            py::object tag = lookup_attr(ir, TVK_NAME("tag"));
            if (tag && seen_.insert(tag.ptr()).second) kept_.push_back(tag);
        };
        for_each(list, [&](py::handle ir) {
            take(ir);
            if (is(t, ir, kUnfixIR)) for_each(getattr(ir, TVK_NAME("ir_sub")), take);
        });
    }
    bool has(TypeTests& t, py::handle ir) const {
        if (seen_.empty() || !landing_mark(t, ir)) return false;
        py::object tag = lookup_attr(ir, TVK_NAME("tag"));
        return tag && seen_.count(tag.ptr()) != 0;
    }

private:
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> kept_;  // holds the tags while they are asked for
};

// The jump out of an else-branch that directly follows the run of landing
// marks beginning at position i, or nothing: an elif's branch (or an if's
// that ends a branch) leaves through it after the inner if's marks.
py::object jump_after_marks(TypeTests& t, py::handle list, Py_ssize_t i) {
    Py_ssize_t j = i;
    while (j < PyList_GET_SIZE(list.ptr()) && landing_mark(t, item_at(list, j))) ++j;
    if (j == i || j >= PyList_GET_SIZE(list.ptr())) return {};
    py::handle x = item_at(list, j);
    return is(t, x, kIRJumpInside) ? py::reinterpret_borrow<py::object>(x) : py::object();
}

// The predecessor of position i waits what its wanted wait leaves after
// the successor's share.
void real_wait_of_predecessor(TypeTests& t, py::handle list, Py_ssize_t i) {
    py::object pred = py::reinterpret_borrow<py::object>(item_at(list, i - 1));
    Count wait = cycles(pred, TVK_NAME("wait_time"));
    Count cost = successor_cost(t, py::reinterpret_borrow<py::object>(item_at(list, i)));
    set_real_wait(pred, (wait - cost).object());
}

// The same within a chain of run-time ifs: every path reaches the statement
// after the chain with the cycles written. The end mark of an inner if that
// ends a branch takes no time before the outer one's, and the last timed
// instruction of a branch pays the jump that leaves it after such marks (a
// jump out of another branch that lands on that jump goes on to where it
// lands: the translator sees to it).
void real_wait_in_chain(TypeTests& t, py::handle list, Py_ssize_t i, const EndMarks& ends) {
    py::object pred = py::reinterpret_borrow<py::object>(item_at(list, i - 1));
    py::object succ = py::reinterpret_borrow<py::object>(item_at(list, i));
    if (ends.has(t, pred) && ends.has(t, succ)) {
        set_real_wait(pred, getattr(pred, TVK_NAME("overhead")));
        return;
    }
    py::object jump;
    if (landing_mark(t, succ) && !landing_mark(t, pred) && !is(t, pred, kIRJumpInside))
        jump = jump_after_marks(t, list, i);
    if (!jump) return real_wait_of_predecessor(t, list, i);
    Count wait = cycles(pred, TVK_NAME("wait_time"));
    set_real_wait(pred, (wait - successor_cost(t, jump)).object());
}

// Real wait times along one list, in place. Instructions of unfixed duration
// and set-up instructions take no share from their predecessor.
void process_plain(TypeTests& t, py::handle list, const EndMarks& ends) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object ir = py::reinterpret_borrow<py::object>(item_at(list, i));
        if (is(t, ir, kUnfixIR) || i == 0 || is(t, ir, kPreIR)) continue;
        if (i == PyList_GET_SIZE(list.ptr()) - 1) set_real_wait(ir, getattr(ir, TVK_NAME("wait_time")));
        real_wait_in_chain(t, list, i, ends);
    }
    if (PyList_GET_SIZE(list.ptr()) == 1) {
        py::object only = py::reinterpret_borrow<py::object>(item_at(list, 0));
        set_real_wait(only, getattr(only, TVK_NAME("wait_time")));
    }
}

// The items of a list that are timed: all but the landing marks of register
// loops (the list itself when it holds none).
py::object timed_items(py::handle list, const LoopHeads& heads) {
    bool any = false;
    if (!heads.empty())
        for_each(list, [&](py::handle ir) { any = any || heads.has(ir); });
    if (!any) return py::reinterpret_borrow<py::object>(list);
    py::object kept = steal(PyList_New(0));
    for_each(list, [&](py::handle ir) {
        if (!heads.has(ir)) append(kept, ir);
    });
    return kept;
}

// The three lines after a jump run or not, depending on whether it is taken:
// a jump (a loop's back jump, the jump out of a branch, a jump on an event,
// the back jump of an endless loop) is followed by at least three nops, so
// that nothing that acts stands there; the path that goes on takes the
// cycles. A jump of unfixed duration pads itself with more.
void room_after_jumps(TypeTests& t, py::handle list) {
    static const Count flushed(3);
    for_each(list, [&](py::handle ir) {
        if (is(t, ir, kUnfixIR) || !(is(t, ir, kJumpImmIR) || is(t, ir, kIRJumpInside))) return;
        Count least = cycles(ir, TVK_NAME("overhead")) + flushed;
        if (cycles(ir, TVK_NAME("real_wait_time")) < least) set_real_wait(ir, least.object());
    });
}

// The same with the landing marks of register loops taking no time: the
// sequencer starts a loop at its first instruction (the mark leaves the
// program), so the instruction before a mark is timed against the one after
// it, and a mark's real wait is its overhead, which pads nothing.
void process(TypeTests& t, py::handle list, const LoopHeads& heads, const EndMarks& ends) {
    py::object timed = timed_items(list, heads);
    if (timed.ptr() != list.ptr())
        for_each(list, [&](py::handle ir) {
            if (heads.has(ir)) set_real_wait(ir, getattr(ir, TVK_NAME("overhead")));
        });
    process_plain(t, timed, ends);
    room_after_jumps(t, list);
}

std::vector<std::vector<size_t>> runs_of(TypeTests& t, py::handle list) {
    std::vector<bool> overlap;
    overlap.reserve(static_cast<size_t>(PyList_GET_SIZE(list.ptr())));
    for_each(list, [&](py::handle ir) { overlap.push_back(is(t, ir, kOverlapIR)); });
    return core::overlap_runs(overlap);
}

// A register number as the line prints it: a plain int is known, anything
// else may name any register.
void take_register(core::Access& a, py::handle ir, PyObject* field, core::Access::Use use) {
    a.reg = use;
    py::object number = lookup_attr(ir, field);
    if (!number) return;
    Count c = Count::of(number);
    a.reg_known = c.plain();
    a.reg_number = c.value();
}

// What an overlap instruction acts on (the first matching class decides).
core::Access access_of(TypeTests& t, py::handle ir) {
    using A = core::Access;
    A a;
    if (is(t, ir, kJumpImmIR) || is(t, ir, kIRJumpInside))
        a.jump = true;
    else if (is(t, ir, kIRJmov) || is(t, ir, kIRNlw))
        take_register(a, ir, TVK_NAME("idx"), A::kWrite);
    else if (is(t, ir, kIRNsw))
        take_register(a, ir, TVK_NAME("idx"), A::kRead);
    else if (is(t, ir, kIRLoadEvent)) {
        take_register(a, ir, TVK_NAME("reg_idx"), A::kWrite);
        a.events = A::kRead;
    } else if (is(t, ir, kIRClearEvent))
        a.events = A::kWrite;
    else if (is(t, ir, kIRFrameAdd) || is(t, ir, kIRFrameRst))
        a.frames = A::kWrite;
    else if (is(t, ir, kIRLoadDDRImm) || is(t, ir, kIRWaitDDR))
        a.ddr = A::kWrite;
    else
        a.everything = true;
    return a;
}

// One run put in its order (core::run_order), each wait time read once.
void order_run(TypeTests& t, py::handle block, const std::vector<size_t>& run) {
    std::vector<py::object> items;
    std::vector<Count> waits;
    std::vector<core::Access> access;
    items.reserve(run.size());
    waits.reserve(run.size());
    access.reserve(run.size());
    for (size_t p : run) items.push_back(py::reinterpret_borrow<py::object>(item_at(block, static_cast<Py_ssize_t>(p))));
    for (const py::object& ir : items) waits.push_back(cycles(ir, TVK_NAME("wait_time")));
    for (const py::object& ir : items) access.push_back(access_of(t, ir));
    const std::vector<size_t> order =
        core::run_order(access, [&](size_t a, size_t b) { return !(waits[b] >= waits[a]); });
    for (size_t k = 0; k < run.size(); ++k) {
        if (order[k] == k) continue;
        Py_ssize_t at = static_cast<Py_ssize_t>(run[k]);
        item_at(block, at);  // the block may have shrunk under a property
        if (PyList_SetItem(block.ptr(), at, items[order[k]].inc_ref().ptr()) < 0) throw py::error_already_set();
    }
}

// A declared `index: int` and `ir_list: list`, in that order.
std::pair<py::object, py::handle> index_and_list(const Call& c, const Signature& sig) {
    auto b = bind<2>(sig, c);
    py::object index = to_int_arg(b[0], "index");
    check_list(b[1], "ir_list");
    return {index, b[1]};
}

// A function's one declared `ir_list: list`.
py::handle list_arg(const Call& c, const Signature& sig) {
    py::handle list = bind<1>(sig, c)[0];
    check_list(list, "ir_list");
    return list;
}

py::object acq_olp_index(const Call& c) {
    static const Signature sig("acq_olp_index", {"ir_list"}, 1);
    py::handle list = list_arg(c, sig);
    py::object out = steal(PyList_New(0));
    TypeTests t(walk_types);
    for (const auto& run : runs_of(t, list)) {
        py::object positions = steal(PyList_New(static_cast<Py_ssize_t>(run.size())));
        for (size_t k = 0; k < run.size(); ++k)
            PyList_SET_ITEM(positions.ptr(), static_cast<Py_ssize_t>(k), py_int(static_cast<long long>(run[k])).release().ptr());
        append(out, positions);
    }
    return out;
}

py::object order_process(const Call& c) {
    static const Signature sig("order_process", {"ir_list"}, 1);
    py::handle list = list_arg(c, sig);
    TypeTests t(walk_types);
    process(t, list, loop_heads(t, list), EndMarks(t, list));
    return py::reinterpret_borrow<py::object>(list);
}

py::object calculate_real_wait_time(const Call& c) {
    static const Signature sig("calculate_real_wait_time", {"index", "ir_list"}, 2);
    auto [index, list] = index_and_list(c, sig);
    // Position 0 has no predecessor: a negative position would silently
    // take the last item as one.
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (i < 1 || i >= n) {
        PyErr_Format(PyExc_IndexError, "index %R out of range: it must be at least 1 and less than %zd, the list's length",
                     index.ptr(), n);
        throw py::error_already_set();
    }
    TypeTests t(walk_types);
    real_wait_of_predecessor(t, list, i);
    return py::reinterpret_borrow<py::object>(list);
}

py::object order_unfxir(const Call& c) {
    static const Signature sig("order_unfxir", {"index", "ir_list"}, 2);
    auto [index, list] = index_and_list(c, sig);
    py::object head = steal(PyObject_GetItem(list.ptr(), index.ptr()));
    py::object block = shallow_copy(getattr(head, TVK_NAME("ir_sub")));
    check_list(block, "ir_list");
    TypeTests t(walk_types);
    process(t, block, loop_heads(t, block), EndMarks(t, block));
    return block;
}

// ---- TimingRule -------------------------------------------------------------

py::object order_ins(const Call& c) {
    auto b = bind_order_ins(c);
    py::handle self = b[0];
    check_list(b[1], "ir_list");
    py::object top = steal(PyList_GetSlice(b.v[1], 0, PyList_GET_SIZE(b.v[1])));
    call_method(self, TVK_NAME("order_overlap"), {top});
    TypeTests t(walk_types);
    const LoopHeads heads = loop_heads(t, top);
    const EndMarks ends(t, top);
    process(t, top, heads, ends);
    for_each(top, [&](py::handle ir) {
        if (!is(t, ir, kUnfixIR)) return;
        py::object block = getattr(ir, TVK_NAME("ir_sub"));
        check_list(block, "ir_list");
        process(t, block, heads, ends);
        // The block's first instruction takes its share from the head; a
        // placeholder there costs its overhead, a loop's landing mark
        // nothing (the instruction after it is the first), and the marks
        // of a branch the head ends the jump that leaves it after them.
        py::object timed = timed_items(block, heads);
        if (PyList_GET_SIZE(timed.ptr()) == 0) return;
        py::object first = py::reinterpret_borrow<py::object>(item_at(timed, 0));
        py::object jump = landing_mark(t, first) ? jump_after_marks(t, timed, 0) : py::object();
        Count wait = cycles(ir, TVK_NAME("wait_time"));
        Count cost = jump ? successor_cost(t, jump)
                          : cycles(first, is(t, first, kOverlapIR) ? TVK_NAME("wait_time") : TVK_NAME("overhead"));
        set_real_wait(ir, (wait - cost).object());
    });
    return check_list_result(call_method(self, TVK_NAME("insert_ir"), {top}));
}

py::object order_overlap(const Call& c) {
    static const Signature sig("order_overlap", {"self", "ir_list_ordered"}, 2);
    auto b = bind<2>(sig, c);
    TypeTests t(walk_types);
    for_each(b[1], [&](py::handle ir) {
        if (!is(t, ir, kUnfixIR)) return;
        py::object block = getattr(ir, TVK_NAME("ir_sub"));
        check_list(block, "ir_list");
        for (const auto& run : runs_of(t, block)) order_run(t, block, run);
    });
    return check_list_result(py::reinterpret_borrow<py::object>(b[1]));
}

}  // namespace

void register_timing_functions(py::module_& m) {
    py::object list_in = list_annotations({"ir_list"}, true);
    module_function(m, "acq_olp_index", entry<acq_olp_index>(), list_in);
    module_function(m, "order_process", entry<order_process>(), list_in);
    py::dict indexed;
    indexed["index"] = py::handle(reinterpret_cast<PyObject*>(&PyLong_Type));
    indexed["ir_list"] = py::handle(reinterpret_cast<PyObject*>(&PyList_Type));
    indexed["return"] = py::handle(reinterpret_cast<PyObject*>(&PyList_Type));
    module_function(m, "calculate_real_wait_time", entry<calculate_real_wait_time>(), indexed);
    module_function(m, "order_unfxir", entry<order_unfxir>(), indexed.attr("copy")());
    register_set_kernel(m);
}

void register_timing(py::module_& m) {
    define_rule(m, "TimingRule", [](ClassBuilder& b) {
        member(b, "TimingRule", "order_ins", entry<order_ins>(), list_annotations({"ir_list"}, true));
        padding_members(b);
        member(b, "TimingRule", "order_overlap", entry<order_overlap>(), list_annotations({}, true));
    });
}

}  // namespace tvk::rules
