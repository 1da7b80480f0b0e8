// The DDR play optimizer: trigger-wait blocks are opened, and the waits
// before each DDR play in its block add up into its delay.
#include "ddr_fold.hpp"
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

    // Top-level trigger waits give way to their blocks; where each block
    // opens is remembered, for waits do not carry across a trigger.
    py::list opened;
    std::vector<Py_ssize_t> opens;
    TypeTests tests(walk_types);
    for_each(ir_list, [&](py::handle ir) {
        if (is(tests, ir, kWaitTrig)) {
            opens.push_back(PyList_GET_SIZE(opened.ptr()));
            extend(opened, getattr(ir, TVK_NAME("ir_sub")));
        } else {
            append(opened, ir);
        }
    });
    // A tuple of our own: code run by the setters below cannot move its items.
    py::object items = steal(PyList_AsTuple(opened.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    std::vector<std::uint8_t> kinds(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle x = PyTuple_GET_ITEM(items.ptr(), i);
        // The first matching test decides what happens to the item; being a
        // play still makes it the landing place of earlier waits.
        std::uint8_t kind = 0;
        if (is(tests, x, kWait))
            kind = fold::kWait;
        else if (is(tests, x, kDelay))
            kind = fold::kDelay;
        if (is(tests, x, kLoadDDR)) kind |= fold::kPlay;
        kinds[static_cast<std::size_t>(i)] = kind;
    }
    for (Py_ssize_t at : opens)
        if (at < n) kinds[static_cast<std::size_t>(at)] |= fold::kOpens;
    fold::Plan plan = fold::plan(kinds);

    // A play's delay is the sum of its waits' widths, in their order (one
    // wait: its width itself).
    static PyObject* const two = keep_new(PyLong_FromLong(2));
    py::object delay;
    for (std::size_t m = 0; m < plan.moves.size(); ++m) {
        const fold::Move& mv = plan.moves[m];
        py::handle wait = PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(mv.wait));
        py::object width = getattr(wait, TVK_NAME("width"));
        const bool first = m == 0 || plan.moves[m - 1].play != mv.play;
        delay = first ? width : steal(PyNumber_Add(delay.ptr(), width.ptr()));
        if (m + 1 < plan.moves.size() && plan.moves[m + 1].play == mv.play) continue;
        py::handle play = PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(mv.play));
        setattr(play, TVK_NAME("wave_delay"), delay);
        py::object mode = getattr(play, TVK_NAME("mode"));
        setattr(play, TVK_NAME("mode"), steal(PyNumber_Or(mode.ptr(), two)));
    }
    if (plan.met_play) setattr(self, TVK_NAME("enable"), py::handle(Py_True));

    if (!truth(getattr(self, TVK_NAME("enable")))) return check_list_result(py::reinterpret_borrow<py::object>(ir_list));
    py::list kept(plan.kept.size());
    for (std::size_t i = 0; i < plan.kept.size(); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(plan.kept[i]));
        Py_INCREF(item);
        PyList_SET_ITEM(kept.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return std::move(kept);
}

}  // namespace

void register_ddr(py::module_& m) {
    define_class(m, kModule, "PlayDDROptimizer", {reg().BaseOptimizer}, [](ClassBuilder& b) {
        b.method("__init__", method<ddr_init>()).method("optimize_ir", method<with_instance_cache<ddr_optimize>>());
    });
}

}  // namespace tvk::optimizations
