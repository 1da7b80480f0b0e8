// Real wait times: the longest-waiting overlap instructions of each block go
// first in their run where that changes nothing they do, then every
// instruction gets the cycles its wanted wait leaves once its successor's
// share is taken off, and every taken jump is paid out of the path that
// leads to it.
#include <algorithm>
#include <optional>
#include <unordered_map>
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

// The end marks of the run-time ifs of a two-level list (common/timed.hpp),
// taken from the jumps out of else-branches a walk meets.
class EndMarks {
public:
    void take(py::handle inside) { tags_.take(inside); }
    bool has(TypeTests& t, py::handle ir) const { return !tags_.empty() && landing_mark(t, ir) && tags_.bears(ir); }

private:
    EndTags tags_;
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

// What a taken jump costs the path that takes it: its line and the three
// cycles after it, whichever instruction prints it.
constexpr std::int64_t kTakenJump = 4;

// The back jumps of the endless loops of a two-level list: the unconditional
// jumps whose target stands in the list (the loop's landing mark), each with
// that target. A walk gives every item, then settle() finds the targets.
class BackJumps {
public:
    void take(TypeTests& t, py::handle ir) {
        items_.push_back(ir.ptr());
        if (is(t, ir, kIRJumpImmNormal)) jumps_.push_back(py::reinterpret_borrow<py::object>(ir));
    }
    void settle() {
        // The items are only compared by address, and only when there is a
        // jump: a sorted vector, where a hashed set allocated per item.
        if (!jumps_.empty()) std::sort(items_.begin(), items_.end());
        for (const py::object& j : jumps_) {
            py::object target = lookup_attr(j, TVK_NAME("target"));
            if (!target || !std::binary_search(items_.begin(), items_.end(), target.ptr()) ||
                !targets_.emplace(j.ptr(), target.ptr()).second)
                continue;
            kept_.push_back(j);
            kept_.push_back(target);
        }
        items_ = {};
        jumps_ = {};
    }
    bool has(py::handle ir) const { return !targets_.empty() && targets_.count(ir.ptr()) != 0; }
    PyObject* target(py::handle ir) const { return targets_.at(ir.ptr()); }

private:
    std::vector<PyObject*> items_;       // while the walk lasts
    std::vector<py::object> jumps_;      // while the walk lasts
    std::unordered_map<PyObject*, PyObject*> targets_;
    std::vector<py::object> kept_;  // holds the jumps and targets while they are asked for
};

// What the timing asks about a two-level list, found in one walk: the
// landing marks of register loops, the end marks of run-time ifs and the
// back jumps of endless loops.
struct ListMarks {
    LoopHeads heads;
    EndMarks ends;
    BackJumps backs;

    ListMarks(TypeTests& t, py::handle list) {
        each_two_level(list, [&](py::handle ir) { return is(t, ir, kUnfixIR); },
                       [&](py::handle ir) {
                           if (is(t, ir, kIRLoop)) heads.take(ir);
                           if (is(t, ir, kIRJumpInside)) ends.take(ir);
                           backs.take(t, ir);
                       });
        backs.settle();
    }
};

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
void real_wait_in_chain(TypeTests& t, py::handle list, Py_ssize_t i, const EndMarks& ends, const BackJumps& backs) {
    py::object pred = py::reinterpret_borrow<py::object>(item_at(list, i - 1));
    py::object succ = py::reinterpret_borrow<py::object>(item_at(list, i));
    if (ends.has(t, pred) && ends.has(t, succ)) {
        set_real_wait(pred, getattr(pred, TVK_NAME("overhead")));
        return;
    }
    // An endless loop's back jump is taken on every pass: it costs what a
    // taken jump costs, so that every pass lasts as long as the first.
    if (backs.has(succ)) {
        set_real_wait(pred, (cycles(pred, TVK_NAME("wait_time")) - Count(kTakenJump)).object());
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
void process_plain(TypeTests& t, py::handle list, const EndMarks& ends, const BackJumps& backs) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object ir = py::reinterpret_borrow<py::object>(item_at(list, i));
        if (is(t, ir, kUnfixIR) || i == 0 || is(t, ir, kPreIR)) continue;
        if (i == PyList_GET_SIZE(list.ptr()) - 1) set_real_wait(ir, getattr(ir, TVK_NAME("wait_time")));
        real_wait_in_chain(t, list, i, ends, backs);
    }
    if (PyList_GET_SIZE(list.ptr()) == 1) {
        py::object only = py::reinterpret_borrow<py::object>(item_at(list, 0));
        set_real_wait(only, getattr(only, TVK_NAME("wait_time")));
    }
}

// A taken jump is paid out of the path that leads to it. Where the path's
// last instruction cannot give all of it (an overlap instruction's, an event
// jump's or a wait's time is shorter, a delay prints its own count), the rest
// comes out of the instructions before, back to the first one that acts at a
// time of its own (a play, a capture, ...), which gives what its padding
// holds and is not moved: overlap instructions, event jumps and waits only
// move earlier, and a delay the kernel wrote gives cycles of its count.
// Whatever no instruction can give of an endless loop's back jump lengthens
// the copy that runs once, so every pass lasts alike; of the jump out of a
// branch, every path of the chain is made as long; where the path's last
// instruction acts at a time of its own (a play, a capture, a wait written
// too short), the program is refused at that statement.
class JumpPayment {
public:
    JumpPayment(TypeTests& t, const EndMarks& ends, const BackJumps& backs) : t_(t), ends_(ends), backs_(backs) {}

    void pay(py::handle list) {
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        for (Py_ssize_t i = 1; i < n; ++i) {
            py::object jump = py::reinterpret_borrow<py::object>(item_at(list, i));
            const bool back = backs_.has(jump);
            if (!back && !is(t_, jump, kIRJumpInside) && !is(t_, jump, kIRLoop)) continue;
            Py_ssize_t k = i - 1;
            while (k >= 0 && ends_.has(t_, item_at(list, k))) --k;
            if (k < 0) continue;
            py::object last = py::reinterpret_borrow<py::object>(item_at(list, k));
            // A register loop that ends the path leaves its three lines after
            // it (the loop's own jump) to the jump: its passes cannot give.
            const bool loop_end = is(t_, last, kIRLoop);
            Count rest = loop_end ? room_lacking(last) : deficit(last);
            if (!loop_end)
                for (Py_ssize_t j = k; rest > Count(0) && j-- > 0;)
                    if (!give(item_at(list, j), rest)) break;
            // What an instruction that acts at a time of its own cannot give
            // refuses the program; what the others cannot give (the time of
            // an overlap instruction or an event jump, a short delay, a
            // loop's lines) makes the path that longer, and every other path
            // of the chain with it.
            const bool acts = is(t_, last, kFixIR) && !written(last) && !passes(last);
            if (is(t_, jump, kIRJumpInside)) exits_.push_back(Exit{jump, last, acts ? Count(0) : rest});
            if (!(rest > Count(0))) continue;
            if (back)
                lengthen_first_copy(jump, rest);
            else if (acts && !unpaid_)
                unpaid_ = Unpaid{last, jump, rest};
        }
    }
    // The refusal of the first jump no instruction could pay, through the
    // kernel's error report (its TimingError at the statement's line).
    void refuse_unpaid(py::handle kernel) const;

    // After every list is timed: the first copies lengthened, the delays
    // that paid replaced by shorter ones in the lists of `top`.
    void finish(py::handle top);

private:
    bool passes(py::handle ir) {
        return (is(t_, ir, kOverlapIR) && !is(t_, ir, kIRJumpInside) && !is(t_, ir, kIRLoop)) ||
               is(t_, ir, kIRJumpEvent);
    }
    bool written(py::handle ir) { return is(t_, ir, kIRDelay) && written_delay(ir); }
    // What the last instruction before the jump lacks of its share.
    Count deficit(py::handle x) {
        if (is(t_, x, kFakeIR) || is(t_, x, kUnfixIR) || is(t_, x, kPreIR) || is(t_, x, kIRJumpInside) ||
            is(t_, x, kIRLoop) || backs_.has(x))
            return Count(0);
        if (written(x)) {
            Count rest(kTakenJump);
            take_from_delay(x, rest);
            return rest;
        }
        // A jump on an event keeps the three lines after it as well.
        if (is(t_, x, kJumpImmIR)) return room_lacking(x);
        Count d = cycles(x, TVK_NAME("overhead")) - cycles(x, TVK_NAME("real_wait_time"));
        return d > Count(0) ? d : Count(0);
    }
    // What a jump that ends a path lacks of its own cycles and the three
    // lines after it, which nothing may stand in.
    Count room_lacking(py::handle jump) {
        Count d = cycles(jump, TVK_NAME("overhead")) + Count(3) - cycles(jump, TVK_NAME("real_wait_time"));
        return d > Count(0) ? d : Count(0);
    }
    // Whether the walk back goes on past `y` after it gave what it could.
    bool give(py::handle y, Count& rest) {
        if (passes(y)) return true;
        if (written(y)) {
            take_from_delay(y, rest);
            return true;
        }
        if (!is(t_, y, kFixIR) || is(t_, y, kLoadDDRIR) || backs_.has(y)) return false;
        const bool wait = is(t_, y, kIRWait);
        Count real = cycles(y, TVK_NAME("real_wait_time"));
        Count slack = real - (wait ? Count(0) : cycles(y, TVK_NAME("overhead")));
        if (slack > Count(0)) {
            Count take = slack < rest ? slack : rest;
            set_real_wait(y, (real - take).object());
            rest = rest - take;
        }
        return wait;
    }
    void take_from_delay(py::handle d, Count& rest) {
        Count left = count_of(d);
        Count take = left < rest ? left : rest;
        if (!(take > Count(0))) return;
        set_count(d, left - take);
        rest = rest - take;
    }
    Count count_of(py::handle d) {
        for (auto& s : shortened_)
            if (s.first.ptr() == d.ptr()) return s.second;
        return cycles(d, TVK_NAME("wait_time"));
    }
    void set_count(py::handle d, const Count& c) {
        for (auto& s : shortened_)
            if (s.first.ptr() == d.ptr()) {
                s.second = c;
                return;
            }
        shortened_.emplace_back(py::reinterpret_borrow<py::object>(d), c);
    }
    void lengthen_first_copy(py::handle jump, const Count& rest) {
        pending_.emplace_back(py::reinterpret_borrow<py::object>(backs_.target(jump)), rest);
    }
    // The instruction before `target` in `list` gets `rest` more cycles.
    bool lengthen_before(py::handle list, py::handle owner, py::handle target, const Count& rest);

    TypeTests& t_;
    const EndMarks& ends_;
    const BackJumps& backs_;
    std::vector<std::pair<py::object, Count>> shortened_;  // delays the kernel wrote, with their new counts
    std::vector<std::pair<py::object, Count>> pending_;    // back jumps' targets, with the cycles missing
    struct Unpaid {
        py::object last, jump;  // the path's last instruction before the jump
        Count missing;
    };
    std::optional<Unpaid> unpaid_;
    // The jumps out of branches, with the path's last instruction and the
    // cycles a register loop there makes that path longer.
    struct Exit {
        py::object jump, last;
        Count longer;
    };
    std::vector<Exit> exits_;

    void even_paths(py::handle top);
    void lengthen(py::handle x, const Count& by);
};

// `x` lasts `by` cycles more on its path: a delay the kernel wrote in its
// count, anything else in its padding.
void JumpPayment::lengthen(py::handle x, const Count& by) {
    if (written(x)) {
        set_count(x, count_of(x) + by);
        return;
    }
    Count real = cycles(x, TVK_NAME("real_wait_time"));
    Count own = cycles(x, TVK_NAME("overhead"));
    set_real_wait(x, ((real < own ? own : real) + by).object());
}

// The paths of a chain of ifs reach the statement after it alike: where a
// register loop ends a branch that leaves by a jump, the loop's lines after
// its own jump make that path longer, and every other path of the chain
// (the others that leave by a jump, and the one that runs on through the end
// marks) is made as long.
void JumpPayment::even_paths(py::handle top) {
    bool any = false;
    for (auto& e : exits_) any = any || e.longer > Count(0);
    if (!any) return;
    std::vector<std::pair<py::object, py::object>> lists;  // (list, its head or nothing)
    lists.emplace_back(py::reinterpret_borrow<py::object>(top), py::object());
    for_each(top, [&](py::handle ir) {
        if (is(t_, ir, kUnfixIR))
            lists.emplace_back(getattr(ir, TVK_NAME("ir_sub")), py::reinterpret_borrow<py::object>(ir));
    });
    // Where a jump lands: its end mark's run of marks, and what follows it.
    struct Landing {
        py::object before;  // the instruction before the run (or the block's head)
        py::object after;   // the first item after the run, if any
    };
    auto landing = [&](py::handle jump) -> std::optional<Landing> {
        py::object tag = lookup_attr(jump, TVK_NAME("tag"));
        for (auto& [list, head] : lists) {
            const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::handle x = item_at(list, i);
                if (!landing_mark(t_, x)) continue;
                py::object xt = lookup_attr(x, TVK_NAME("tag"));
                if (!xt || xt.ptr() != tag.ptr()) continue;
                Py_ssize_t a = i, b = i;
                while (a > 0 && landing_mark(t_, item_at(list, a - 1))) --a;
                while (b < n && landing_mark(t_, item_at(list, b))) ++b;
                Landing l;
                l.before = a > 0 ? py::reinterpret_borrow<py::object>(item_at(list, a - 1)) : head;
                if (b < n) l.after = py::reinterpret_borrow<py::object>(item_at(list, b));
                return l;
            }
        }
        return std::nullopt;
    };
    // Each jump's chain: the jump past whose end marks no other jump out of
    // a branch follows (a jump that lands on another goes on where it lands).
    auto exit_of = [&](py::handle jump) -> Exit* {
        for (auto& e : exits_)
            if (e.jump.ptr() == jump.ptr()) return &e;
        return nullptr;
    };
    // Jumps whose chains end at one run of end marks form one chain.
    std::vector<std::pair<Exit*, PyObject*>> member_run;  // with the run's instruction before it
    std::vector<py::object> befores;
    for (auto& e : exits_) {
        Exit* root = &e;
        std::optional<Landing> l = landing(root->jump);
        for (size_t step = 0; l && step < exits_.size(); ++step) {
            Exit* next = l->after ? exit_of(l->after) : nullptr;
            if (!next || next == root) break;
            root = next;
            l = landing(root->jump);
        }
        if (!l || !l->before) continue;
        befores.push_back(l->before);
        member_run.emplace_back(&e, l->before.ptr());
    }
    for (size_t i = 0; i < befores.size(); ++i) {
        PyObject* run = befores[i].ptr();
        bool first = true;
        for (size_t j = 0; j < i; ++j) first = first && befores[j].ptr() != run;
        if (!first) continue;
        Count most(0);
        for (auto& [m, r] : member_run)
            if (r == run && m->longer > most) most = m->longer;
        if (!(most > Count(0))) continue;
        for (auto& [m, r] : member_run)
            if (r == run && most > m->longer) lengthen(m->last, most - m->longer);
        if (!landing_mark(t_, befores[i]) && !is(t_, befores[i], kIRJumpInside)) lengthen(befores[i], most);
    }
}

void JumpPayment::refuse_unpaid(py::handle kernel) const {
    if (!unpaid_ || !kernel || kernel.is_none()) return;
    py::object name = steal(PyType_GetName(Py_TYPE(unpaid_->jump.ptr())));
    py::object line = lookup_attr(unpaid_->jump, TVK_NAME("line"));
    py::object at = line && PyLong_CheckExact(line.ptr()) && truth(line)
                        ? steal(PyUnicode_FromFormat(" (line %S)", line.ptr()))
                        : steal(PyUnicode_FromString(""));
    py::object missing = unpaid_->missing.object();
    const bool one = unpaid_->missing.plain() && unpaid_->missing.value() == 1;
    py::object msg = steal(PyUnicode_FromFormat("Instructions can not arrange: %U%U does not fit, %S cycle%s missing",
                                                name.ptr(), at.ptr(), missing.ptr(), one ? "" : "s"));
    py::object errors = steal(PyImport_ImportModule("tarvok.zelvo._errors"));
    py::object error_class = getattr(errors, TVK_NAME("TimingError"));
    py::object record = steal(PyList_New(0));
    for (PyObject* x : {msg.ptr(), Py_None, unpaid_->last.ptr(), unpaid_->jump.ptr(), error_class.ptr()})
        append(record, x);
    append(record, steal(PyUnicode_FromString("0x1000")));
    py::object records = steal(PyList_New(0));
    append(records, record);
    call_method(kernel, TVK_NAME("with_error"), {records});
}

bool JumpPayment::lengthen_before(py::handle list, py::handle owner, py::handle target, const Count& rest) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (item_at(list, i).ptr() != target.ptr()) continue;
        py::handle x = i > 0 ? item_at(list, i - 1) : owner;
        if (x && !is(t_, x, kPreIR) && !landing_mark(t_, x)) lengthen(x, rest);
        return true;
    }
    return false;
}

void JumpPayment::finish(py::handle top) {
    even_paths(top);
    for (auto& [target, rest] : pending_) {
        if (lengthen_before(top, py::handle(), target, rest)) continue;
        for_each(top, [&](py::handle ir) {
            if (is(t_, ir, kUnfixIR)) lengthen_before(getattr(ir, TVK_NAME("ir_sub")), ir, target, rest);
        });
    }
    if (shortened_.empty()) return;
    auto replace = [&](py::handle list) {
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            for (auto& [old, count] : shortened_) {
                if (item_at(list, i).ptr() != old.ptr()) continue;
                py::object kernel = getattr(old, TVK_NAME("kernel"));
                py::object clock = steal(
                    PyObject_GetItem(getattr(kernel, TVK_NAME("compile_params")).ptr(), TVK_NAME("base_clock")));
                py::object width = steal(PyNumber_Multiply(count.object().ptr(), clock.ptr()));
                py::object delay = steal(PyObject_CallOneArg(reg().IRDelay, width.ptr()));
                setattr(delay, TVK_NAME("kernel"), kernel);
                setattr(delay, TVK_NAME("line"), getattr(old, TVK_NAME("line")));
                setattr(delay, TVK_NAME("written"), py::handle(Py_True));
                if (PyList_SetItem(list.ptr(), i, delay.release().ptr()) < 0) throw py::error_already_set();
                break;
            }
    };
    replace(top);
    for_each(top, [&](py::handle ir) {
        if (is(t_, ir, kUnfixIR)) replace(getattr(ir, TVK_NAME("ir_sub")));
    });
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
void process(TypeTests& t, py::handle list, const LoopHeads& heads, const EndMarks& ends, const BackJumps& backs,
             JumpPayment& payment) {
    py::object timed = timed_items(list, heads);
    if (timed.ptr() != list.ptr())
        for_each(list, [&](py::handle ir) {
            if (heads.has(ir)) set_real_wait(ir, getattr(ir, TVK_NAME("overhead")));
        });
    process_plain(t, timed, ends, backs);
    payment.pay(timed);
    room_after_jumps(t, list);
}

// The real wait times of one list standing alone, its jumps paid.
void process_alone(TypeTests& t, py::handle list) {
    const ListMarks marks(t, list);
    JumpPayment payment(t, marks.ends, marks.backs);
    process(t, list, marks.heads, marks.ends, marks.backs, payment);
    payment.finish(list);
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
    process_alone(t, list);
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
    process_alone(t, block);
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
    const ListMarks marks(t, top);
    const LoopHeads& heads = marks.heads;
    const EndMarks& ends = marks.ends;
    const BackJumps& backs = marks.backs;
    JumpPayment payment(t, ends, backs);
    process(t, top, heads, ends, backs, payment);
    for_each(top, [&](py::handle ir) {
        if (!is(t, ir, kUnfixIR)) return;
        py::object block = getattr(ir, TVK_NAME("ir_sub"));
        check_list(block, "ir_list");
        process(t, block, heads, ends, backs, payment);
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
    payment.finish(top);
    payment.refuse_unpaid(kwarg(b.kwargs, TVK_NAME("kernel"), py::none()));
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
