// The DDR play optimizer: trigger-wait blocks are opened, the waits and
// delays dropped, and each DDR play carries the waits written since the DDR
// play or trigger wait that runs before it.
#include "ddr_view.hpp"
#include "optimizations.hpp"

namespace tvk::optimizations {

namespace {

py::object ddr_init(const Call& c) {
    setattr(init_self_only(c), TVK_NAME("enable"), py::handle(Py_False));
    return py::none();
}

py::object ddr_optimize(const Call& c) {
    static const Signature sig("optimize_ir", {"self", "ir_list"}, 2, Signature::VarKw);
    auto b = bind<2>(sig, c);
    py::handle self = b[0], ir_list = b[1];
    namespace dt = ddr_time;

    // The program as it runs: top-level trigger waits and conditional jumps,
    // each followed by its block. Each item is held here, so code run by the
    // setters below cannot take it away; `block` says where a kept item goes:
    // the top level (kNone) or the block of the conditional jump at that
    // position. A trigger wait gives way to its block.
    enum Place : std::uint8_t { kItem, kTrigWait, kCondJump };
    std::vector<py::object> held;
    std::vector<Place> place;
    std::vector<std::size_t> block;
    std::vector<std::size_t> jumps;
    TypeTests tests(walk_types);
    // The walk only looks for a DDR play: what else each item is matters
    // when there is time to keep or blocks to open.
    bool plays = false;
    auto hold = [&](py::handle ir, Place p, std::size_t to) {
        held.push_back(py::reinterpret_borrow<py::object>(ir));
        place.push_back(p);
        block.push_back(to);
    };
    auto add = [&](py::handle ir, std::size_t to) {
        hold(ir, kItem, to);
        plays = plays || is(tests, ir, kLoadDDR);
    };
    const NumberedTests t{tests, reg().cats};
    for_each(ir_list, [&](py::handle ir) {
        const Kinds<class_bits(kWaitTrig, kJumpCond, kLoadDDR)> k(t, ir.ptr());
        if (k.is(kWaitTrig)) {
            hold(ir, kTrigWait, dt::kNone);
            for_each(getattr(ir, TVK_NAME("ir_sub")), [&](py::handle sub) { add(sub, dt::kNone); });
        } else if (k.is(kJumpCond)) {
            const std::size_t at = held.size();
            hold(ir, kCondJump, dt::kNone);
            plays = plays || k.is(kLoadDDR);
            jumps.push_back(at);
            for_each(getattr(ir, TVK_NAME("ir_sub")), [&](py::handle sub) { add(sub, at); });
        } else {
            hold(ir, kItem, dt::kNone);
            plays = plays || k.is(kLoadDDR);
        }
    });
    // Without a DDR play nothing is marked or timed, and a disabled
    // optimizer hands the list back.
    if (!plays && !truth(getattr(self, TVK_NAME("enable"))))
        return check_list_result(py::reinterpret_borrow<py::object>(ir_list));

    std::vector<dt::Seen> seen(held.size());
    std::vector<bool> kept(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        py::handle ir = held[i];
        dt::Seen& s = seen[i];
        if (place[i] == kTrigWait) {
            s = dt::Seen{dt::kTrig, dt::kPlain};
            continue;
        }
        const bool is_wait = is(tests, ir, kWait);
        if (is_wait) s.bits |= dt::kWait;
        if (is(tests, ir, kLoadDDR)) s.bits |= dt::kPlay;
        if (place[i] == kCondJump)
            s.role = dt::kJump;
        else if (is(tests, ir, kJumpInside))
            s.role = dt::kOver;
        else if (is(tests, ir, kPlaceholder))
            s.role = dt::kLanding;
        else if (is(tests, ir, kLoop))
            s.role = dt::kBack;
        else if (is(tests, ir, kJumpNormal))
            s.role = dt::kEndlessBack;
        // Waits and delays go; everything else stays.
        kept[i] = !is_wait && !is(tests, ir, kDelay);
    }
    std::vector<py::handle> seq(held.begin(), held.end());
    dt::Result time = plays ? dt::walk(dt::items_of(seq, seen)) : dt::Result{};

    // Each play carries what it needs the first time it runs; the front-end
    // refuses a kernel where another pass or path would need more.
    static PyObject* const mark = keep_new(PyLong_FromLong(1));
    static PyObject* const delayed = keep_new(PyLong_FromLong(2));
    static PyObject* const both = keep_new(PyLong_FromLong(3));
    bool met_play = false;
    for (std::size_t i = 0; i < seq.size(); ++i) {
        if (!(seen[i].bits & dt::kPlay)) continue;
        met_play = met_play || kept[i];
        const dt::Play& p = time.plays[i];
        if (!p.seen) continue;
        const bool has_delay = !p.at.terms.empty();
        // The play rule marks the first DDR play of each trigger wait's
        // block; one first after a trigger wait on its path through a
        // run-time if stands in a conditional jump's block, marked here.
        const bool marked = p.at.trig && block[i] != dt::kNone;
        if (has_delay) setattr(seq[i], TVK_NAME("wave_delay"), dt::delay_of(seq, p.at.terms));
        if (!has_delay && !marked) continue;
        PyObject* bits = has_delay ? (marked ? both : delayed) : mark;
        py::object mode = getattr(seq[i], TVK_NAME("mode"));
        setattr(seq[i], TVK_NAME("mode"), steal(PyNumber_Or(mode.ptr(), bits)));
    }
    if (met_play) setattr(self, TVK_NAME("enable"), py::handle(Py_True));

    // (Without a play, `enable` was read above.)
    if (plays && !truth(getattr(self, TVK_NAME("enable"))))
        return check_list_result(py::reinterpret_borrow<py::object>(ir_list));
    // Kept items go to the top level or to their jump's new block.
    std::vector<py::object> lists(seq.size());
    for (std::size_t at : jumps) lists[at] = py::list();
    py::list top;
    for (std::size_t i = 0; i < seq.size(); ++i)
        if (kept[i]) append(block[i] == dt::kNone ? py::handle(top) : py::handle(lists[block[i]]), seq[i]);
    for (std::size_t at : jumps) setattr(seq[at], TVK_NAME("ir_sub"), lists[at]);
    return std::move(top);
}

}  // namespace

void register_ddr(py::module_& m) {
    define_class(m, kModule, "PlayDDROptimizer", {reg().BaseOptimizer}, [](ClassBuilder& b) {
        b.method("__init__", method<ddr_init>()).method("optimize_ir", method<with_instance_cache<ddr_optimize>>());
    });
}

}  // namespace tvk::optimizations
