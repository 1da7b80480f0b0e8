// Carrier-frame settings (fmsi, Fmai, drst) and the readout settings
// (prot, pth), plus the frequency / phase word fields the plays share.
#include "dds.hpp"
#include "words.hpp"

namespace tvk::ir {

namespace {

// Built on the first call and then reused as the left operand of every slow-path shift, so no new
// int 1 is made for each frame bit.
PyObject* one() {
    static PyObject* const o = keep_new(PyLong_FromLong(1));
    return o;
}

// Small exact int in [0, hi]: the fast path of the shift-based masks.
bool small_index(PyObject* o, long long hi, long long* out) {
    // Succeeds only when small_int can read the object as an int64 that lies in [0, hi]. Otherwise
    // it returns false and leaves *out untouched, and the caller falls back to Python arithmetic.
    // For example, with hi 62 an index of 63 fails here and 1 << 63 is then formed as an exact
    // Python int.
    std::int64_t v;
    if (!small_int(o, v) || v < 0 || v > hi) return false;
    *out = v;
    return true;
}

// format(1 << idx, "032b")
void append_frame_bit(std::string& out, py::handle idx) {
    long long i;
    // An index from 0 to 62 makes 1 << i a positive int64, so the bit is written directly. For
    // example, idx 3 gives 8, printed as 28 zeros followed by 1000. Negative, larger or non-int
    // indexes go through Python's << and are formatted from the resulting object.
    if (small_index(idx.ptr(), words::kMaxFastShift, &i)) {
        num::append_binary(out, static_cast<std::int64_t>(1) << i, 32);
        return;
    }
    py::object bit = steal(PyNumber_Lshift(one(), idx.ptr()));
    append_binary(out, bit, 32);
}

// mask = 0; for f in frames: mask |= 1 << f
py::object frame_mask(py::handle frames, std::uint64_t* fast_out) {
    // Returns an empty object when every item took the fast path; the mask is then in *fast_out.
    // After the first item that misses the fast path, the mask becomes a Python int seeded with
    // the bits so far, and every later item is ORed in through Python, even a small one. For
    // example, [0, 2, 70] builds fast 0b101 = 5 and then 5 | 1 << 70.
    py::object it = steal(PyObject_GetIter(frames.ptr()));
    std::uint64_t fast = 0;
    py::object slow;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        // Taking ownership here releases each item on every iteration, whether the loop continues
        // or throws.
        py::object item = py::reinterpret_steal<py::object>(raw);
        long long i;
        if (!slow && small_index(raw, words::kMaxFastShift, &i)) {
            fast |= static_cast<std::uint64_t>(1) << i;
            continue;
        }
        if (!slow) slow = steal(PyLong_FromUnsignedLongLong(fast));
        py::object bit = steal(PyNumber_Lshift(one(), raw));
        slow = steal(PyNumber_InPlaceOr(slow.ptr(), bit.ptr()));
    }
    // PyIter_Next returns null both at the end and on an error, so an error raised by the iterator
    // is told apart from plain exhaustion here.
    if (PyErr_Occurred()) throw py::error_already_set();
    *fast_out = fast;
    return slow;
}

// mask = 0; for num in fre: if 0 <= num < 8: mask |= 1 << num
void append_fre_u8(std::string& out, py::handle fre) {
    // Items outside [0, 8) are skipped on both paths, never rejected. For example, [1, 9, -1, 3]
    // keeps only 1 and 3, giving the mask 0b1010 = 10, which is written in hex.
    static PyObject* const zero = keep_new(PyLong_FromLong(0));
    static PyObject* const eight = keep_new(PyLong_FromLong(8));
    py::object it = steal(PyObject_GetIter(fre.ptr()));
    unsigned fast = 0;
    py::object slow;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        std::int64_t v;
        // A small int out of range is skipped without leaving the fast path. Only a non-int or a
        // big int switches to the slow path.
        if (!slow && small_int(raw, v)) {
            if (v >= 0 && v < 8) fast |= 1u << v;
            continue;
        }
        // The two comparisons run in the order of the chained test 0 <= num < 8. A comparison that
        // raises (result < 0) propagates, and a false result skips the item.
        int ok = PyObject_RichCompareBool(zero, raw, Py_LE);
        if (ok < 0) throw py::error_already_set();
        if (!ok) continue;
        ok = PyObject_RichCompareBool(raw, eight, Py_LT);
        if (ok < 0) throw py::error_already_set();
        if (!ok) continue;
        if (!slow) slow = steal(PyLong_FromUnsignedLong(fast));
        py::object bit = steal(PyNumber_Lshift(one(), raw));
        slow = steal(PyNumber_InPlaceOr(slow.ptr(), bit.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (slow)
        append_hex(out, slow);
    else
        out += num::hex(static_cast<std::int64_t>(fast));
}

// Picks the words:: formula for each kind. The trailing return is reached only for a value outside
// the four enumerators.
double scaled(Word kind, double x) {
    switch (kind) {
        case Word::FrameFreq: return words::frame_freq(x);
        case Word::FramePhase: return words::frame_phase(x);
        case Word::PlayFreq: return words::play_freq(x);
        case Word::PlayPhase: return words::play_phase(x);
    }
    return x;
}

// The word expression through the number protocol, for any other operand.
py::object word_object(py::handle x, Word kind) {
    // Each step goes through the number protocol, so an operand of another numeric type gets its
    // own operator results. The steps keep the same operation order as the words.hpp formulas: for
    // a frame word, x / 2.5e8 (or / 2π) and then * 2**32.
    static PyObject* const dds = keep_new(PyFloat_FromDouble(words::kDdsClock));
    static PyObject* const two_pi = keep_new(PyFloat_FromDouble(words::kTwoPi));
    static PyObject* const two32 = keep_new(PyLong_FromUnsignedLongLong(1ull << 32));
    static PyObject* const i65536 = keep_new(PyLong_FromLong(65536));
    static PyObject* const i32 = keep_new(PyLong_FromLong(32));
    py::object r;
    switch (kind) {
        case Word::FrameFreq:
        case Word::FramePhase:
            r = steal(PyNumber_TrueDivide(x.ptr(), kind == Word::FrameFreq ? dds : two_pi));
            r = steal(PyNumber_Multiply(r.ptr(), two32));
            break;
        case Word::PlayFreq:
            r = steal(PyNumber_Multiply(x.ptr(), two32));
            r = steal(PyNumber_TrueDivide(r.ptr(), dds));
            break;
        case Word::PlayPhase:
            r = steal(PyNumber_Multiply(x.ptr(), i65536));
            r = steal(PyNumber_TrueDivide(r.ptr(), two_pi));
            break;
    }
    // The division by 32 is common to all four kinds and comes last, just before the rounding.
    r = steal(PyNumber_TrueDivide(r.ptr(), i32));
    return py_round(r);
}

}  // namespace

// An exact float takes the double formula. For example, a FrameFreq of 1e6 gives 1e6 / 2.5e8 *
// 2**32 / 32 ≈ 536870.912, which rounds to 536871.
void append_word(std::string& out, py::handle x, Word kind) {
    PyObject* o = x.ptr();
    if (PyFloat_CheckExact(o)) {
        append_round(out, scaled(kind, PyFloat_AS_DOUBLE(o)));
        return;
    }
    if (PyLong_CheckExact(o)) {
        if (kind == Word::FrameFreq || kind == Word::FramePhase) {
            // int / float converts the int first (OverflowError when too big).
            double d = PyLong_AsDouble(o);
            // -1.0 is also a legitimate converted value, so only a pending error marks a failure.
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            append_round(out, scaled(kind, d));
            return;
        }
        std::int64_t v;
        // Play kinds multiply first. An int that fits int64 takes the double path; a larger int or
        // an int subclass falls through to the object path below.
        if (small_int(o, v)) {
            append_round(out, scaled(kind, static_cast<double>(v)));
            return;
        }
    }
    // Any remaining operand is computed with Python arithmetic and written with str().
    append_str(out, word_object(x, kind));
}

namespace {

// IRFrame(freq, phase, idx, **kwargs)
py::object frame_init(const Call& c) {
    // The rest of the constructor chain runs first, with the leftover keywords. After it, freq,
    // phase and idx are stored unchanged, and real_wait_time is set to 6.
    static const Signature sig("__init__", {"self", "freq", "phase", "idx"}, 4, Signature::VarKw);
    auto b = bind_init<4>(sig, c);
    py::handle self = b[0];
    call_next_init(c.cls, self, b.kwargs);
    setattr(self, TVK_NAME("freq"), b[1]);
    setattr(self, TVK_NAME("phase"), b[2]);
    setattr(self, TVK_NAME("idx"), b[3]);
    setattr(self, TVK_NAME("real_wait_time"), py::int_(6));
    return py::none();
}

// Builds "fmsi 0b<32-digit idx bit> <freq word> <phase word>". The fields are read afresh on each
// call, so later attribute changes show in the line.
py::object frame_line(const Call& c) {
    py::handle self = self_only(c, "_pack_cmd");
    std::string s;
    s.reserve(64);
    s += "fmsi 0b";
    append_frame_bit(s, read_attr(self, TVK_NAME("idx")));
    s += ' ';
    append_word(s, read_attr(self, TVK_NAME("freq")), Word::FrameFreq);
    s += ' ';
    append_word(s, read_attr(self, TVK_NAME("phase")), Word::FramePhase);
    return make_str(s);
}

// IRFrameAdd(frames: list, frequency: float, phase: float, **kwargs)
py::object frame_add_init(const Call& c) {
    static const Signature sig("__init__", {"self", "frames", "frequency", "phase"}, 4,
                               Signature::VarKw);
    auto b = bind_init<4>(sig, c);
    py::handle self = b[0];
    // Frequency and phase are converted, and frames is checked as a list, before call_next_init
    // runs. A bad argument therefore fails before the rest of the constructor chain.
    py::object frequency = to_float_arg(b[2]);
    py::object phase = to_float_arg(b[3]);
    check_list(b[1], "frames");
    call_next_init(c.cls, self, b.kwargs);
    setattr(self, TVK_NAME("frames"), b[1]);
    setattr(self, TVK_NAME("frequency"), frequency);
    setattr(self, TVK_NAME("phase"), phase);
    return py::none();
}

py::object frame_add_line(const Call& c) {
    py::handle self = self_only(c, "_pack_cmd");
    std::string s;
    s.reserve(64);
    s += "Fmai 0b";
    std::uint64_t fast = 0;
    // The slow object is used when present; otherwise the int64 mask is used. For example, frames
    // [0, 1] gives 3, ending in ...011.
    py::object slow = frame_mask(read_attr(self, TVK_NAME("frames")), &fast);
    if (slow)
        append_binary(s, slow, 32);
    else
        num::append_binary(s, static_cast<std::int64_t>(fast), 32);
    s += ' ';
    append_word(s, read_attr(self, TVK_NAME("frequency")), Word::FrameFreq);
    s += ' ';
    append_word(s, read_attr(self, TVK_NAME("phase")), Word::FramePhase);
    return make_str(s);
}

py::object frame_rst_line(const Call& c) {
    // The call is still validated even though the line is a fixed interned string, borrowed on
    // each call.
    self_only(c, "_pack_cmd");
    static PyObject* const text = intern("drst");
    return py::reinterpret_borrow<py::object>(text);
}

// int(round(x * 32768)) without the int() when `to_int` is false.
py::object fixed_point(py::handle x, bool to_int) {
    // Computes round(x * 32768). When to_int is set and round returned something other than an
    // exact int, the result goes through int(). For example, -0.25 becomes -8192.
    static PyObject* const scale = keep_new(PyLong_FromLong(32768));
    py::object p = steal(PyNumber_Multiply(x.ptr(), scale));
    py::object r = py_round(p);
    if (!to_int || PyLong_CheckExact(r.ptr())) return r;
    return steal(PyNumber_Long(r.ptr()));
}

// IRProt(freq_list, rotation, **kwargs)
py::object prot_init(const Call& c) {
    static const Signature sig("__init__", {"self", "freq_list", "rotation"}, 3, Signature::VarKw);
    auto b = bind_init<3>(sig, c);
    py::handle self = b[0];
    call_next_init(c.cls, self, b.kwargs);
    setattr(self, TVK_NAME("fre"), b[1]);
    // rotation is read through its .real and .imag. For example, 0.5+0.25j stores 16384 and 8192.
    setattr(self, TVK_NAME("rotation_real"), fixed_point(read_attr(b[2], TVK_NAME("real")), true));
    setattr(self, TVK_NAME("rotation_imag"), fixed_point(read_attr(b[2], TVK_NAME("imag")), true));
    setattr(self, TVK_NAME("real_wait_time"), py::int_(6));
    return py::none();
}

// Builds "prot <hex mask of fre> <rotation_real> <rotation_imag>".
py::object prot_line(const Call& c) {
    py::handle self = self_only(c, "_pack_cmd");
    std::string s("prot ");
    append_fre_u8(s, read_attr(self, TVK_NAME("fre")));
    s += ' ';
    append_str(s, read_attr(self, TVK_NAME("rotation_real")));
    s += ' ';
    append_str(s, read_attr(self, TVK_NAME("rotation_imag")));
    return make_str(s);
}

// IRPth(freq_list, threshold, **kwargs)
py::object pth_init(const Call& c) {
    static const Signature sig("__init__", {"self", "freq_list", "threshold"}, 3, Signature::VarKw);
    auto b = bind_init<3>(sig, c);
    py::handle self = b[0];
    call_next_init(c.cls, self, b.kwargs);
    setattr(self, TVK_NAME("fre"), b[1]);
    // to_int is false here, so the threshold keeps whatever type round() returned.
    setattr(self, TVK_NAME("threshold"), fixed_point(b[2], false));
    setattr(self, TVK_NAME("real_wait_time"), py::int_(6));
    return py::none();
}

// Builds "pth <hex mask of fre> <threshold>".
py::object pth_line(const Call& c) {
    py::handle self = self_only(c, "_pack_cmd");
    std::string s("pth ");
    append_fre_u8(s, read_attr(self, TVK_NAME("fre")));
    s += ' ';
    append_str(s, read_attr(self, TVK_NAME("threshold")));
    return make_str(s);
}

}  // namespace

void register_IRFrame(py::module_& m) {
    // Fixed costs: overhead 2 and wait_time 6.
    define_class(m, kModule, "IRFrame", {reg().PreIR}, [](ClassBuilder& b) {
        b.method("__init__", method<frame_init>());
        costs<2, 6>(b);
        b.method("_pack_cmd", method<frame_line>());
    });
}

void register_IRProt(py::module_& m) {
    define_class(m, kModule, "IRProt", {reg().PreIR}, [](ClassBuilder& b) {
        b.method("__init__", method<prot_init>());
        costs<1, 6>(b);
        b.method("_pack_cmd", method<prot_line>());
    });
}

void register_IRPth(py::module_& m) {
    define_class(m, kModule, "IRPth", {reg().PreIR}, [](ClassBuilder& b) {
        b.method("__init__", method<pth_init>());
        costs<1, 6>(b);
        b.method("_pack_cmd", method<pth_line>());
    });
}

void register_IRFrameAdd(py::module_& m) {
    // The pairs name the annotations of the three __init__ parameters. The costs are overhead 2
    // and wait_time 7.
    define_class(m, kModule, "IRFrameAdd", {reg().OverlapIR}, [](ClassBuilder& b) {
        b.method("__init__", method<frame_add_init>(), {{"frames", "list"}, {"frequency", "float"}, {"phase", "float"}});
        costs<2, 7>(b);
        b.method("_pack_cmd", method<frame_add_line>());
    });
}

void register_IRFrameRst(py::module_& m) {
    // No __init__ of its own is defined, so construction is left to the bases. The costs are
    // overhead 1 and wait_time 8.
    define_class(m, kModule, "IRFrameRst", {reg().OverlapIR}, [](ClassBuilder& b) {
        costs<1, 8>(b);
        b.method("_pack_cmd", method<frame_rst_line>());
    });
}

}  // namespace tvk::ir
