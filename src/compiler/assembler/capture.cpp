// The capture record (a drive-side record that encodes into probe words) and
// the three probe commands the assembler derives: delay, trigger wait, jump.
#include <pybind11/pybind11.h>

#include <vector>

#include "ostrane.hpp"

namespace tvk::assembler {

namespace {

using words::ProbeHead;

// Sets the ch_flag field from channel_flags() after the dataclass fields are in place; the capture
// and _QInsPTrigDelay both use it, and their packers read ch_flag.
py::object post_init_flags(const Call& c) { return post_init_fields(c, {{TVK_NAME("ch_flag"), channel_flags()}}); }

// round(x / capture_step) with the interpreter's semantics.
py::object steps(py::handle x, py::handle step) {
    // Fast path only for two exact floats and a nonzero step, e.g. 1e-6 / 4e-9 rounds to 250;
    // anything else (ints, QNumber, a zero step) goes through the interpreter's division and
    // round, so errors match it.
    if (PyFloat_CheckExact(x.ptr()) && PyFloat_CheckExact(step.ptr()) && PyFloat_AS_DOUBLE(step.ptr()) != 0.0)
        return round_int(PyFloat_AS_DOUBLE(x.ptr()) / PyFloat_AS_DOUBLE(step.ptr()));
    return py_round(num_div(x, step));
}

py::object flag(py::handle flags, PyObject* key) { return steal(PyObject_GetItem(flags.ptr(), key)); }

// A probe delay must end inside its capture's window: the middle word lasts
// the rest of it.
void check_probe_delay(py::handle rec, py::handle length, py::handle delay_length) {
    // Equal is rejected too: length 100 with delay 100 would leave the middle word 0 steps.
    if (compare(delay_length, length, Py_GE))
        raise_assembly_error("The capture " + repr_text(rec) + " has a probe delay of " + str_text(delay_length) +
                             " steps, not less than its length of " + str_text(length) + " steps");
}

py::object capture_len(const Call& c) {
    py::handle self = self_only(c, "__len__");
    // __len__ is the capture's width counted in capture steps, which capture_probe_steps reads
    // through len().
    return steps(read_attr(self, TVK_NAME("width")), step_config(TVK_NAME("capture_step")));
}

// Pinned so its address, compared at encoding, cannot come to stand for another object.
PinnedFunction g_capture_l2b;  // QInsCapture.__dict__["list2bytes"], pinned for the process

// The capture's list2bytes, when it is this module's own.
OwnSteps<1, NoExtra>& capture_l2b_step() {
    static OwnSteps<1, NoExtra> gate({own_object(TVK_NAME("list2bytes"), g_capture_l2b)});
    return gate;
}

// Declared ahead because capture_bytes_step names it before its definition.
py::object capture_bytes(const Call& c);

// bytes() of the record is the capture one.
OwnSteps<1, NoExtra>& capture_bytes_step() {
    static OwnSteps<1, NoExtra> gate({special(own_method(TVK_NAME("__bytes__"), method<capture_bytes>().fn))});
    return gate;
}

// The one or three probe words of a capture, appended to `out`. Each word's
// list goes to the record's own list2bytes, or is packed here when that is
// this module's own and no instance attribute shadows it.
void capture_words(Self self, std::string& out) {
    py::object width = self.get(TVK_NAME("width"));
    // The width limit is checked before any word is built, so an over-wide capture encodes
    // nothing.
    check_capture_width(width);
    py::object step = step_config(TVK_NAME("capture_step"));
    CmdItem delay_length = steps(self.get(TVK_NAME("probe_delay")), step);
    CmdItem length = steps(width, step);
    py::object dl = delay_length.object();
    // A probe delay under half a step rounds to 0 steps and gives the single undelayed word.
    const bool delayed = compare(dl, py_int(0), Py_GT);
    if (delayed) check_probe_delay(self.self(), length.object(), dl);

    const CmdItem head = words::kProbeCapture;
    std::array<ProbeItems, 3> lists;
    std::size_t n = 0;
    py::object flags = self.get(TVK_NAME("ch_flag"));
    // Three words: "da" lasting the delay, "all" lasting the rest, "ad" lasting the delay again;
    // length 100 with delay 10 gives last items 10, 90, 10.
    if (delayed) {
        lists[n++] = {head, flag(flags, TVK_NAME("da")), 0, 0, 0, 0, 0, delay_length};
        flags = self.get(TVK_NAME("ch_flag"));
        lists[n++] = {head, flag(flags, TVK_NAME("all")), 0, 0, 0, length, 0,
                      num_sub(length.object(), dl)};
        flags = self.get(TVK_NAME("ch_flag"));
        lists[n++] = {head, flag(flags, TVK_NAME("ad")), 0, 0, 0, length, 0, delay_length};
    } else {
        lists[n++] = {head, flag(flags, TVK_NAME("all")), 0, 0, 0, length, 0, length};
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The gate is tested for each word, so the own packing is used only while list2bytes is
        // still this module's.
        if (capture_l2b_step().open(self.self())) {
            std::uint8_t word[words::kProbeBytes];
            encode_probe_items(lists[i], word);
            out.append(reinterpret_cast<const char*>(word), sizeof word);
            continue;
        }
        py::object word = call_method(self.self(), TVK_NAME("list2bytes"), {items_to_list(lists[i])});
        char* buf = nullptr;
        Py_ssize_t len = 0;
        // A list2bytes returning anything but bytes raises here, and nothing of that word is
        // appended.
        if (PyBytes_AsStringAndSize(word.ptr(), &buf, &len) < 0) throw py::error_already_set();
        out.append(buf, static_cast<std::size_t>(len));
    }
}

py::object capture_bytes(const Call& c) {
    py::handle self = self_only(c, "__bytes__");
    std::string out;
    try {
        capture_words(Instance(self.ptr()), out);
    } catch (py::error_already_set& e) {
        // Errors are named as probe-word errors, the way assemble() names them.
        name_word_error(self, true, e);
    }
    return steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

void pack_trig_delay(Self self, ProbeItems& out) {
    double d = to_float(self.get(TVK_NAME("delay")));
    out[0] = words::kProbeDelay;
    out[1] = flag(self.get(TVK_NAME("ch_flag")), TVK_NAME("all"));
    // Half-even rounding matches the interpreter's round(): 2.5 steps becomes 2, 3.5 becomes 4;
    // counts beyond int64 become a Python int.
    double steps = num::round_half_even(d / words::kProbeDelayStep);
    out[7] = num::fits_int64(steps) ? CmdItem(static_cast<std::int64_t>(steps)) : CmdItem(round_int(steps));
}

void pack_jump(Self self, ProbeItems& out) {
    out[0] = words::kProbeJump;
    // A jump carries only its target's instruction index; ins_idx is set by post_init_ins_idx from
    // target.
    out[3] = self.get(TVK_NAME("ins_idx"));
}

}  // namespace

void check_capture_width(py::handle width) {
    py::object limit = config(TVK_NAME("max_capture_width"));
    // Only widths above the limit fail; a width equal to max_capture_width passes.
    if (compare(width, limit, Py_GT))
        raise_assembly_error("Wide range " + field_text(limit) + " when " + field_text(width) +
                             " exceeds the maximum capture");
}

bool capture_probe_steps(py::handle rec, std::int64_t& length, std::int64_t& delay) {
    // len() runs the record's own __len__; when it fails, the capture is skipped here and its
    // error comes later.
    const Py_ssize_t n = PyObject_Length(rec.ptr());
    if (n < 0) {
        PyErr_Clear();  // the capture's own error comes when it is linked
        return false;
    }
    length = n;
    delay = 0;
    py::object dl;
    bool delayed;
    try {
        dl = steps(read_attr(rec, TVK_NAME("probe_delay")), config(TVK_NAME("capture_step")));
        delayed = compare(dl, py_int(0), Py_GT);
    } catch (py::error_already_set& e) {
        // round() raises ValueError on NaN and OverflowError on infinity; both become an
        // AssemblyError chained to the cause, other errors just give false.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))
            raise_from(reg().AssemblyError,
                       "The capture " + repr_text(rec) + " cannot be loaded: its probe_delay must be a finite "
                       "number of seconds, not " + repr_text(read_attr(rec, TVK_NAME("probe_delay"))),
                       e.value());
        return false;  // ... or when it is encoded
    }
    if (!delayed) return true;
    check_probe_delay(rec, py_int(n), dl);
    // Unlike capture_words, this reads capture_step through config rather than step_config; false
    // when the delay does not fit a small int.
    return small_int(dl.ptr(), delay);
}

bool direct_probe_words(PyObject* rec, std::string& out) {
    PyTypeObject* tp = Py_TYPE(rec);
    // A capture whose __bytes__ is this module's encodes its one or three words here.
    if (capture_bytes_step().open_type(tp)) {
        capture_words(Instance(rec), out);
        return true;
    }
    // Sized for a drive word, the larger of the two, since direct_word may write either.
    std::uint8_t word[words::kDriveBytes];
    DirectWord w = direct_word(rec, false, word);
    out.append(reinterpret_cast<const char*>(word), w.size);
    // A size of 0 means no direct path, so the caller must fall back to bytes().
    return w.size != 0;
}

void register_capture(py::module_& m) {
    Registry& r = reg();
    py::handle str(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::handle flt(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object typing = py::module_::import("typing");
    // The trigger delay accepts a float or a QNumber.
    py::object delay_type = typing.attr("Union")[py::make_tuple(flt, py::handle(r.QNumber))];

    ClassBuilder cap("QInsCapture", kModule);
    cap.base(r.TVKCommand)
        .method("__post_init__", method<post_init_flags>())
        .method("__len__", method<capture_len>())
        .method("__bytes__", method<capture_bytes>())
        .staticmethod("list2bytes", method<probe_list2bytes>(),
                      "Pack the eight-item list, last item first, into one 16-byte probe word.");
    r.QInsCapture = publish(m, "QInsCapture",
                            build_dataclass(cap, {{"width", flt}, {"probe_delay", flt, py_int(0)}}));
    // Read after publishing, since it is looked up in the built class's dict.
    g_capture_l2b = PinnedFunction(held_member(r.QInsCapture, "list2bytes"));

    ClassBuilder delay("_QInsPTrigDelay", kModule);
    delay.base(r.ProbeCommand).method("__post_init__", method<post_init_flags>());
    probe_packer<pack_trig_delay>(delay);
    r.QInsPTrigDelay = publish(m, "_QInsPTrigDelay", build_dataclass(delay, {{"delay", delay_type}}));

    ClassBuilder wait("_QInsPWaitTrig", kModule);
    wait.base(r.ProbeCommand);
    // With no members of its own, it keeps _ProbeCommand's constant word.
    r.QInsPWaitTrig = publish(m, "_QInsPWaitTrig", build_dataclass(wait, {}));

    ClassBuilder jump("_QInsPJump", kModule);
    jump.base(r.ProbeCommand).method("__post_init__", method<post_init_ins_idx>());
    probe_packer<pack_jump>(jump);
    r.QInsPJump = publish(m, "_QInsPJump", build_dataclass(jump, {{"target", str}}));
}

}  // namespace tvk::assembler
