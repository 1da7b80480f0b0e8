// InstructionQ: the program of a queue, its variable table and the emitters
// that record the assembler's command records.
#include <cmath>

#include "builder.hpp"
#include "docs.hpp"
#include "common/samples.hpp"
#include "common/walk.hpp"

namespace tvk::builder {

namespace {

// ---- construction and the with protocol ------------------------------------

py::object queue_init(const Call& c) {
    // Only self is required; freqs and envelopes default to None.
    static const Signature sig("__init__", {"self", "freqs", "envelopes"}, 1, Signature::None,
                               {py::none(), py::none()});
    auto a = bind<3>(sig, c);
    py::handle self = a[0];
    // The shared state every emitter works on: i_set is the program, f_set and e_set hold frames
    // and envelopes, symbol_set maps variable names to registers, and last_ins is what end()
    // inspects.
    setattr(self, TVK_NAME("i_set"), steal(PyList_New(0)));
    setattr(self, TVK_NAME("f_set"), steal(PyDict_New()));
    setattr(self, TVK_NAME("e_set"), steal(PyDict_New()));
    setattr(self, TVK_NAME("symbol_set"), steal(PyDict_New()));
    // Starts at -1 so that _map_var hands the first new name register 0.
    setattr(self, TVK_NAME("symbol_idx"), py_int(-1));
    // wait_for_trigger records a wait ahead of its trigger only when this flag is false; clear()
    // sets it back to true.
    setattr(self, TVK_NAME("is_first_trig"), py::bool_(true));
    setattr(self, TVK_NAME("last_ins"), py::none());
    // Each item goes through ins_frame looked up on self, without an idx, so a subclass's override
    // files it and picks the index. On a plain queue, a freqs that is not None raises at its first
    // item.
    if (!a[1].is_none()) for_each(a[1], [&](py::handle f) { call_method(self, TVK_NAME("ins_frame"), {f}); });
    if (!a[2].is_none()) for_each(a[2], [&](py::handle e) { call_method(self, TVK_NAME("ins_envelope"), {e}); });
    return py::none();
}

py::object enter(const Call& c) {
    static const Signature sig("__enter__", {"self"}, 1);
    auto a = bind<1>(sig, c);
    return borrow(a[0]);
}

py::object exit_(const Call& c) {
    static const Signature sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, 4);
    // Binding only checks the arguments. Returning None, which is falsy, lets an exception from
    // the with block propagate.
    bind<4>(sig, c);
    return py::none();
}

py::object clear(const Call& c) {
    static const Signature sig("clear", {"self"}, 1);
    auto a = bind<1>(sig, c);
    py::handle self = a[0];
    py::object program = getattr(self, TVK_NAME("i_set"));
    // Emptying the exact list in place keeps the same list object, so anything holding i_set sees
    // it empty; any other type is cleared through its own clear method.
    if (PyList_CheckExact(program.ptr())) {
        if (PyList_SetSlice(program.ptr(), 0, PyList_GET_SIZE(program.ptr()), nullptr) < 0)
            throw py::error_already_set();
    } else {
        call_method(program, TVK_NAME("clear"));
    }
    // f_set, e_set and last_ins are not touched; only the variable table and the trigger flag
    // start over.
    setattr(self, TVK_NAME("symbol_set"), steal(PyDict_New()));
    setattr(self, TVK_NAME("symbol_idx"), py_int(-1));
    setattr(self, TVK_NAME("is_first_trig"), py::bool_(true));
    return py::none();
}

py::object length(py::handle self) {
    py::object program = getattr(self, TVK_NAME("i_set"));
    // len() of the program counts a nested block as one item, whatever it holds.
    Py_ssize_t n = PyObject_Size(program.ptr());
    if (n < 0) throw py::error_already_set();
    return steal(PyLong_FromSsize_t(n));
}

// A plain queue declares no frames or envelopes: only a channel does.
py::object ins_frame(const Call& c) {
    static const Signature sig("ins_frame", {"self", "freq", "idx"}, 2, Signature::None, {py::none()});
    // The arguments are bound first, so a malformed call fails on its arguments before the
    // refusal.
    bind<3>(sig, c);
    throw std::runtime_error("Cannot create a new frame in the branch");
}

py::object ins_envelope(const Call& c) {
    static const Signature sig("ins_envelope", {"self", "envelope", "idx"}, 2, Signature::None, {py::none()});
    bind<3>(sig, c);
    throw std::runtime_error("Cannot create a new envelope in the branch");
}

// ---- recording -------------------------------------------------------------

void append_item(py::handle self, py::handle item) {
    // Set before appending: end() reads last_ins to decide whether it must insert a wait.
    setattr(self, TVK_NAME("last_ins"), item);
    py::object program = getattr(self, TVK_NAME("i_set"));
    if (PyList_CheckExact(program.ptr())) {
        if (PyList_Append(program.ptr(), item.ptr()) < 0) throw py::error_already_set();
    } else {
        call_method(program, TVK_NAME("append"), {item});
    }
}

// Every emitter records through this method, looked up by name, so a subclass can route records
// elsewhere by overriding _append_ins.
py::object append_ins(const Call& c) {
    static const Signature sig("_append_ins", {"self", "cmd"}, 2);
    auto a = bind<2>(sig, c);
    append_item(a[0], a[1]);
    return py::none();
}

py::object map_var(const Call& c) {
    static const Signature sig("_map_var", {"self", "var"}, 2);
    auto a = bind<2>(sig, c);
    py::handle self = a[0], var = a[1];
    // A block's names live in its channel's table, with the channel's limit.
    if (is_block(self)) return call_method(block_channel(self), TVK_NAME("_map_var"), {var});
    py::object table = getattr(self, TVK_NAME("symbol_set"));
    int known = PySequence_Contains(table.ptr(), var.ptr());
    if (known < 0) throw py::error_already_set();
    // A known name returns its register without using up a new one, so setting the same name twice
    // needs one register.
    if (known) return steal(PyObject_GetItem(table.ptr(), var.ptr()));
    py::object idx = steal(PyNumber_Add(getattr(self, TVK_NAME("symbol_idx")).ptr(), py_int(1).ptr()));
    // Stored before the test: once over the limit, every new name is refused.
    setattr(self, TVK_NAME("symbol_idx"), idx);
    // Worked numbers: the sixteenth name gets 15; the seventeenth makes symbol_idx 16 and is
    // refused here, and each later new name pushes the counter higher and is refused too.
    int over = PyObject_RichCompareBool(idx.ptr(), py_int(16).ptr(), Py_GE);
    if (over < 0) throw py::error_already_set();
    if (over) throw std::runtime_error("Up to 16 variables can be configured");
    if (PyObject_SetItem(table.ptr(), var.ptr(), idx.ptr()) < 0) throw py::error_already_set();
    return idx;
}

// Records `rec` through the queue's _append_ins and returns it.
py::object recorded(py::handle self, py::object rec) {
    // Goes through the _append_ins attribute rather than append_item, so any override takes
    // effect.
    call_method(self, TVK_NAME("_append_ins"), {rec});
    return rec;
}

// Builds the record by keyword (the field values already evaluated, the tag
// last) and records it.
py::object emit(py::handle self, PyObject* cls_name, PyObject* kwnames,
                std::initializer_list<py::handle> values) {
    // values must follow the order of kwnames, with the tag last.
    return recorded(self, new_record(cls_name, kwnames, values));
}

py::object emit_tag_only(py::handle self, PyObject* cls_name) { return recorded(self, new_tagged(cls_name, self)); }

}  // namespace

// Recording on a channel's own program is refused while one of its blocks
// is open (the command would land outside the block) and once the program
// holds its end (nothing after it would play). Blocks record freely.
void guard_recording(py::handle self, const char* call) {
    // Blocks skip both checks below.
    if (is_block(self)) return;
    // A queue with no _open_blocks attribute, such as a plain InstructionQ, passes this check.
    py::object open = lookup_attr(self, TVK_NAME("_open_blocks"));
    if (open && PyList_CheckExact(open.ptr()) && PyList_GET_SIZE(open.ptr()) > 0) {
        // The error names the type of the block opened last.
        py::handle block = PyList_GET_ITEM(open.ptr(), PyList_GET_SIZE(open.ptr()) - 1);
        PyErr_Format(PyExc_RuntimeError,
                     "%s was called on the channel while one of its %s blocks is open: call it on the block, "
                     "the target of the with statement",
                     call, Py_TYPE(block.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object program = getattr(self, TVK_NAME("i_set"));
    // An empty program, or one that is not an exact list, passes without the end check.
    if (!PyList_CheckExact(program.ptr()) || PyList_GET_SIZE(program.ptr()) == 0) return;
    py::handle last = PyList_GET_ITEM(program.ptr(), PyList_GET_SIZE(program.ptr()) - 1);
    // Only the last item counts, so an end nested inside a block does not stop recording.
    if (!is_instance(last, global(TVK_NAME("QInsEnd")))) return;
    py::object text = steal(PyObject_Repr(last.ptr()));
    PyErr_Format(PyExc_RuntimeError,
                 "%s cannot record after the end of the program, %U (recorded by end(), compile() or lookup()): "
                 "nothing after it would play; call clear() to start a new program",
                 call, text.ptr());
    throw py::error_already_set();
}

namespace {

// ---- emitters ------------------------------------------------------------------

// The tag of the handle given as `frame`; anything without one (the
// arguments swapped, most likely) fails naming the parameter.
py::object frame_tag(py::handle frame, const char* call) {
    // The tag is returned as it is; nothing here checks that it belongs to a Frame of this queue.
    if (py::object tag = lookup_attr(frame, TVK_NAME("tag"))) return tag;
    PyErr_Format(PyExc_AttributeError,
                 "%s: the parameter frame expects a Frame (a handle from ins_frame or f_set), not %.200s %R",
                 call, Py_TYPE(frame.ptr())->tp_name, frame.ptr());
    throw py::error_already_set();
}

py::object wait_for_trigger(const Call& c) {
    static const Signature sig("wait_for_trigger", {"self"}, 1);
    auto a = bind<1>(sig, c);
    guard_recording(a[0], "wait_for_trigger");
    // The wait goes through call_method, so it is guarded and recorded like a direct wait() call,
    // and it lands before the trigger.
    if (!truth(getattr(a[0], TVK_NAME("is_first_trig")))) call_method(a[0], TVK_NAME("wait"));
    return emit_tag_only(a[0], TVK_NAME("QInsWaitTrig"));
}

// Name serves the signature and the messages, and Type becomes the QInsMov type field; both are
// the constant arrays defined just below.
template <const char* Name, const char* Type>
py::object set_variable(const Call& c) {
    static const Signature sig(Name, {"self", "reg", "value"}, 3);
    static PyObject* const kw = make_kwnames({"reg", "value", "type", "tag"});
    auto a = bind<3>(sig, c);
    guard_recording(a[0], Name);
    // A register holds integers: a fraction would be dropped without a word,
    // and NaN or an infinity has no integer at all.
    auto refuse = [&] {
        PyErr_Format(PyExc_TypeError, "%s: value must be an integer, not %R", Name, a[2].ptr());
        throw py::error_already_set();
    };
    py::object value;
    try {
        // Conversion errors of the ValueError or OverflowError kind become the TypeError below;
        // any other error passes through unchanged.
        value = to_int_arg(a[2], "value");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        refuse();
    }
    // Integers skip the comparison. For 3.0 the converted value equals it and is accepted; for 3.5
    // the integer differs and the call is refused.
    if (!PyLong_Check(a[2].ptr()) && !compare(value, a[2], Py_EQ)) refuse();
    check_str(a[1], "reg");
    // A register is assigned only after value and reg have passed their checks, so a refused value
    // does not use one up.
    py::object r = call_method(a[0], TVK_NAME("_map_var"), {a[1]});
    return emit(a[0], TVK_NAME("QInsMov"), kw, {r, value, py::handle(TVK_NAME(Type)), fresh_tag(a[0])});
}
constexpr char kInsVariable[] = "ins_variable";
constexpr char kInsAdd[] = "ins_add";
constexpr char kSet[] = "=";
constexpr char kAdd[] = "+";

py::object ins_reset_frame(const Call& c) {
    static const Signature sig("ins_reset_frame", {"self", "flag", "frame"}, 3);
    static PyObject* const kw = make_kwnames({"type", "frame", "tag"});
    auto a = bind<3>(sig, c);
    guard_recording(a[0], "ins_reset_frame");
    // A braced list evaluates left to right, so a bad frame fails before a fresh tag is drawn.
    return emit(a[0], TVK_NAME("QInsResetF"), kw, {a[1], frame_tag(a[2], "ins_reset_frame(flag, frame)"), fresh_tag(a[0])});
}

py::object inc_phase(const Call& c) {
    static const Signature sig("inc_phase", {"self", "frame", "phase"}, 3);
    static PyObject* const kw = make_kwnames({"phase", "frame", "tag"});
    auto a = bind<3>(sig, c);
    guard_recording(a[0], "inc_phase");
    // The keyword order puts phase first, so a[2] comes before the frame's tag.
    return emit(a[0], TVK_NAME("QInsIncPhase"), kw, {a[2], frame_tag(a[1], "inc_phase(frame, phase)"), fresh_tag(a[0])});
}

py::object play_wave(const Call& c) {
    static const Signature sig("play_wave", {"self", "wave", "amp", "freq", "phase"}, 2, Signature::None,
                               {py_int(1), py_int(0), py_int(0)});
    static PyObject* const kw = make_kwnames({"frame", "envelop", "amp", "attach_freq", "attach_phase", "tag"});
    auto a = bind<5>(sig, c);
    guard_recording(a[0], "play_wave");
    py::handle self = a[0], wave = a[1];
    // A bare Frame or Envelope is refused; only their product, a Signal, can be played.
    if (!is_instance(wave, global(TVK_NAME("Signal"))))
    {
        PyErr_Format(PyExc_RuntimeError, "The parameter wave should be Signal, not %S", wave.ptr());
        throw py::error_already_set();
    }
    // The tags are read from the Signal's frame and envelope as they are at this call.
    py::object frame_tag = tag_of(getattr(wave, TVK_NAME("frame")));
    py::object envelope_tag = tag_of(getattr(wave, TVK_NAME("envelope")));
    // amp, freq and phase go into the record unchanged; no scaling or range check happens here.
    return emit(self, TVK_NAME("QInsPlayWave"), kw,
                {frame_tag, envelope_tag, a[2], a[3], a[4], fresh_tag(self)});
}

// A zero-play holds 0 to 4294967295 steps of play_zero_step / OUTSrate
// seconds (the assembler's configuration as it is now), its width rounded
// to steps as the record rounds it.
void check_zero_width(py::handle width) {
    // The configuration is read on every call, so a change between calls applies to the next
    // play_zero.
    py::object cfg = module_global(reg().ostrane_dict, TVK_NAME("global_config"));
    py::object zero_step = get_item(cfg, TVK_NAME("play_zero_step"));
    py::object rate = get_item(cfg, TVK_NAME("OUTSrate"));
    // A step or rate that is not above 0 counts no steps: named as loading names it.
    for (auto [key, value] : {std::pair{TVK_NAME("play_zero_step"), &zero_step}, {TVK_NAME("OUTSrate"), &rate}}) {
        const std::string refusal = unfit_step_setting(key, *value);
        if (refusal.empty()) continue;
        py::object error = module_global(reg().ostrane_dict, TVK_NAME("AssemblyError"));
        PyErr_SetString(error.ptr(), refusal.c_str());
        throw py::error_already_set();
    }
    // The length of one step in seconds. With a 4 ns step, a width of 1e-6 comes to round(250.0) =
    // 250 steps.
    py::object step = steal(PyNumber_TrueDivide(zero_step.ptr(), rate.ptr()));
    py::object seconds = steal(PyNumber_Float(width.ptr()));  // float(), numeric strings too
    if (!std::isfinite(PyFloat_AS_DOUBLE(seconds.ptr()))) {
        PyErr_Format(PyExc_ValueError,
                     "The width of play_zero must be a finite number of seconds, 0 to 4294967295 steps of "
                     "play_zero_step / OUTSrate seconds, not %R",
                     width.ptr());
        throw py::error_already_set();
    }
    py::object steps = py_round(steal(PyNumber_TrueDivide(seconds.ptr(), step.ptr())));
    // Both bounds are inclusive. A slightly negative width such as -1e-10 rounds to 0 steps and
    // passes, while -1e-8 rounds to -2 and is refused.
    if (compare(steps, py_int(0), Py_LT) || compare(steps, py_int(4294967295LL), Py_GT)) {
        PyErr_Format(PyExc_ValueError,
                     "The width of play_zero must come to 0 to 4294967295 steps of play_zero_step / OUTSrate "
                     "seconds, not %S (width %R)",
                     steps.ptr(), width.ptr());
        throw py::error_already_set();
    }
}

py::object play_zero(const Call& c) {
    static const Signature sig("play_zero", {"self", "width"}, 2);
    static PyObject* const kw = make_kwnames({"width", "tag"});
    auto a = bind<2>(sig, c);
    guard_recording(a[0], "play_zero");
    // The check runs before any tag is drawn. The record keeps the width in seconds as given, not
    // the step count.
    check_zero_width(a[1]);
    return emit(a[0], TVK_NAME("QInsPlayZero"), kw, {a[1], fresh_tag(a[0])});
}

py::object wait(const Call& c) {
    static const Signature sig("wait", {"self"}, 1);
    auto a = bind<1>(sig, c);
    guard_recording(a[0], "wait");
    return emit_tag_only(a[0], TVK_NAME("QInsWait"));
}

py::object end(const Call& c) {
    static const Signature sig("end", {"self"}, 1);
    auto a = bind<1>(sig, c);
    guard_recording(a[0], "end");
    // Only the last recorded item counts: after a block a wait always comes first.
    if (!is_instance(getattr(a[0], TVK_NAME("last_ins")), global(TVK_NAME("QInsWait"))))
        call_method(a[0], TVK_NAME("wait"));
    return emit_tag_only(a[0], TVK_NAME("QInsEnd"));
}

py::object capture(const Call& c) {
    // delay defaults to 0. Neither value is checked here; the record takes both exactly as given.
    static const Signature sig("capture", {"self", "width", "delay"}, 2, Signature::None, {py_int(0)});
    static PyObject* const kw = make_kwnames({"width", "probe_delay", "tag"});
    auto a = bind<3>(sig, c);
    guard_recording(a[0], "capture");
    return emit(a[0], TVK_NAME("QInsCapture"), kw, {a[1], a[2], fresh_tag(a[0])});
}

}  // namespace

void register_queue(py::module_& m) {
    ClassBuilder b("InstructionQ", kModule);
    b.base(reg().GenTagMixin)
        .docs(kQueueDocs)
        .method("__init__", method<queue_init>())
        .method("__enter__", method<enter>())
        .method("__exit__", method<exit_>())
        .method("clear", method<clear>())
        .property("length", getter<length>())
        .method("ins_frame", method<ins_frame>())
        .method("ins_envelope", method<ins_envelope>());
    // Methods added by add_shape_methods join the class between the frame refusals and the
    // recording methods.
    add_shape_methods(b);
    b.method("_append_ins", method<append_ins>())
        .method("_map_var", method<map_var>())
        .method("wait_for_trigger", method<wait_for_trigger>())
        .method("ins_variable", method<set_variable<kInsVariable, kSet>>())
        .method("ins_add", method<set_variable<kInsAdd, kAdd>>())
        .method("ins_reset_frame", method<ins_reset_frame>())
        .method("inc_phase", method<inc_phase>())
        .method("play_wave", method<play_wave>())
        .method("play_zero", method<play_zero>())
        .method("wait", method<wait>())
        .method("end", method<end>())
        .method("capture", method<capture>());
    // The compile methods are added after the emitters, before the class is built.
    add_compile_methods(b);
    b.attr("__doc__", py::str("A queue of command records and nested blocks, with up to 16 named variables."));
    // publish adds the built class to module m under the name InstructionQ.
    publish(m, "InstructionQ", b.build());
}

}  // namespace tvk::builder
