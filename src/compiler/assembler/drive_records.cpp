// The twelve plain drive records: each fills the nine items of its drive
// word and states how long it keeps the output busy.
#include <pybind11/pybind11.h>

#include "ostrane.hpp"
#include "word_fields.hpp"

namespace tvk::assembler {

namespace {

using words::DriveHead;

py::object attr(py::handle self, PyObject* name) { return read_attr(self, name); }

// ---- __post_init__ of the records with resolved attributes ---------------

py::object unlinked_slice() {
    // slice(0, None, 1) is the placeholder a play record holds until its envelope is placed. Its
    // None stop is what makes slice_length raise if the record is packed or timed before then.
    return steal(PySlice_New(py_int(0).ptr(), Py_None, py_int(1).ptr()));
}

// frame_idx starts at 0 until linking sets the real index.
py::object post_init_frame_idx(const Call& c) { return post_init_fields(c, {{TVK_NAME("frame_idx"), py_int(0)}}); }

py::object post_init_play_wave(const Call& c) {
    return post_init_fields(c, {{TVK_NAME("frame_idx"), py_int(0)}, {TVK_NAME("envelop_slice"), unlinked_slice()}});
}

// The keys are lowercase because pack_reset lowers the type first, so "ALL" and "All" both find
// kHeadResetAll.
py::dict reset_heads() {
    return name_table({{TVK_NAME("all"), words::kHeadResetAll},
                       {TVK_NAME("single"), words::kHeadResetSingle},
                       {TVK_NAME("phase"), words::kHeadResetPhase}});
}

// pack_mov looks the type up unchanged, so only "=" and "+" match here.
py::dict mov_heads() {
    return name_table({{TVK_NAME("="), words::kHeadMovSet}, {TVK_NAME("+"), words::kHeadMovAdd}});
}

// Each instance gets its own freshly built type2head dict.
py::object post_init_reset(const Call& c) {
    return post_init_fields(c, {{TVK_NAME("frame_idx"), py_int(0)}, {TVK_NAME("type2head"), reset_heads()}});
}

py::object post_init_mov(const Call& c) { return post_init_fields(c, {{TVK_NAME("type2head"), mov_heads()}}); }

// The head of `type` in the record's type2head table, or AssemblyError
// naming the table's keys.
py::object head_of(Self self, py::handle type) {
    py::object table = self.get(TVK_NAME("type2head"));
    // For a dict this tests the keys. An unhashable type makes it return -1, and that TypeError
    // propagates.
    int found = PySequence_Contains(table.ptr(), type.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) {
        py::object cls_name =
            read_attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.self()))), TVK_NAME("__name__"));
        py::object keys = call_method(table, TVK_NAME("keys"));
        // The message reads, for example, "QInsMov.type can only be one of dict_keys(['=', '+'])".
        py::object text = steal(PyUnicode_FromFormat("%S.type can only be one of %S", cls_name.ptr(), keys.ptr()));
        raise_assembly_error(py::str(text));
    }
    return steal(PyObject_GetItem(table.ptr(), type.ptr()));
}

// ---- packers ----------------------------------------------------------------

// start / envelope_step as a float quotient, truncated.
CmdItem envelope_units(py::handle bytes_, py::handle step) {
    std::int64_t bv, sv;
    // Below 2**53 both operands are exact doubles, so this matches Python's int(start / step):
    // truncation toward zero. With step 64, 100 gives 1 and -100 gives -1, not -2.
    if (small_int(bytes_.ptr(), bv) && small_int(step.ptr(), sv) && sv != 0 && bv > -(1ll << 53) &&
        bv < (1ll << 53) && sv > -(1ll << 53) && sv < (1ll << 53)) {
        double q = static_cast<double>(bv) / static_cast<double>(sv);
        return CmdItem(static_cast<std::int64_t>(q));  // |q| < 2**53: truncation is defined
    }
    return steal(PyNumber_Long(num_div(bytes_, step).ptr()));
}

// Start and stop of a placement: the fields of a slice read directly.
void slice_ends(py::handle sl, py::object& start, py::object& stop) {
    // For a real slice the fields are read straight from the object. Any other placement object
    // must carry start and stop attributes.
    if (PySlice_Check(sl.ptr())) {
        auto* s = reinterpret_cast<PySliceObject*>(sl.ptr());
        start = py::reinterpret_borrow<py::object>(s->start);
        stop = py::reinterpret_borrow<py::object>(s->stop);
        return;
    }
    start = attr(sl, TVK_NAME("start"));
    stop = attr(sl, TVK_NAME("stop"));
}

// stop - start; an unlinked play (stop None) fails here with the
// interpreter's TypeError.
py::object slice_length(const py::object& start, const py::object& stop) {
    std::int64_t a, b, r;
    // An overflowing difference or a non-int end falls back to Python subtraction, which handles
    // floats and raises for None.
    if (small_int(start.ptr(), a) && small_int(stop.ptr(), b) && !__builtin_sub_overflow(b, a, &r)) return py_int(r);
    return num_sub(stop, start);
}

void pack_play_wave(Self self, DriveItems& out) {
    out[0] = words::kHeadPlayWave;
    // This frame item uses offset 0, as pack_frame and pack_reset do; pack_inc_phase passes 1 here
    // instead.
    out[1] = mul_add_small(self.get(TVK_NAME("frame_idx")), 4, 0);
    py::object start, stop;
    slice_ends(self.get(TVK_NAME("envelop_slice")), start, stop);
    py::object step = config(TVK_NAME("envelope_step"));
    // Both the start and the length are in envelope_step units. The slice 128:320 with step 64
    // gives a start of 2 and a length of 3.
    out[2] = envelope_units(start, step);
    out[3] = envelope_units(slice_length(start, stop), step);
    py::object amp = self.get(TVK_NAME("amp"));
    // The amplitude is scaled by 32768 and truncated toward zero: 0.5 gives 16384 and -0.3 gives
    // -9830. A product outside int64 goes through trunc_int instead of the cast.
    if (PyFloat_CheckExact(amp.ptr())) {
        double a = PyFloat_AS_DOUBLE(amp.ptr()) * 32768.0;
        out[4] = num::fits_int64(a) ? CmdItem(static_cast<std::int64_t>(a)) : CmdItem(trunc_int(a));
    } else {
        // A non-float amplitude, such as an int or another numeric type, is multiplied in Python
        // and then passed through int().
        out[4] = steal(PyNumber_Long(num_mul(amp, py_int(32768)).ptr()));
    }
    out[7] = frequency_word(self.get(TVK_NAME("attach_freq")));
    out[8] = phase_word(self.get(TVK_NAME("attach_phase")));
}

// The length is halved and divided by OUTSrate: a slice of length 128 at 8e9 gives 128 / 2 / 8e9 =
// 8e-9 seconds.
py::object play_wave_overhead(py::handle self) {
    py::object start, stop;
    slice_ends(attr(self, TVK_NAME("envelop_slice")), start, stop);
    py::object len = slice_length(start, stop);
    py::object rate = step_config(TVK_NAME("OUTSrate"));
    std::int64_t lv;
    // Only an exact, non-zero float OUTSrate takes the C path. An int rate goes to Python
    // division, and a rate of 0 raises ZeroDivisionError there.
    if (PyFloat_CheckExact(rate.ptr()) && PyFloat_AS_DOUBLE(rate.ptr()) != 0.0 && small_int(len.ptr(), lv) &&
        lv > -(1ll << 53) && lv < (1ll << 53))
        return py_float(static_cast<double>(lv) / 2.0 / PyFloat_AS_DOUBLE(rate.ptr()));
    return num_div(num_div(len, py_int(2)), rate);
}

void pack_frame(Self self, DriveItems& out) {
    out[0] = words::kHeadFrame;
    out[1] = mul_add_small(self.get(TVK_NAME("frame_idx")), 4, 0);
    out[2] = frequency_word(self.get(TVK_NAME("freq")));
}

void pack_jump(Self self, DriveItems& out) {
    out[0] = words::kHeadJump;
    // ins_idx goes in as read; any range check is left to the word encoder.
    out[3] = self.get(TVK_NAME("ins_idx"));
}

void pack_inc_phase(Self self, DriveItems& out) {
    out[0] = words::kHeadIncPhase;
    out[1] = mul_add_small(self.get(TVK_NAME("frame_idx")), 4, 1);
    out[2] = phase_word(self.get(TVK_NAME("phase")));
}

void pack_jump_with_reg(Self self, DriveItems& out) {
    out[0] = words::kHeadJumpCond;
    out[1] = self.get(TVK_NAME("reg"));
    out[2] = self.get(TVK_NAME("value"));
    out[3] = self.get(TVK_NAME("ins_idx"));
}

// One half of a judgement word: an integer from 0 to 65535, refused naming
// the record and the field, since the other half would take what overflows.
std::int64_t judge_half(Self self, PyObject* name) {
    py::object v = self.get(name);
    std::int64_t x;
    // Values outside 0..65535 and non-int values go to pack_item. Its struct.error is rethrown as
    // a refusal naming the record and the field, while any other error passes through unchanged.
    if (small_int(v.ptr(), x) && x >= 0 && x <= 0xFFFF) return x;
    try {
        return static_cast<std::int64_t>(pack_item(v.ptr(), words::Field::U16));
    } catch (py::error_already_set& e) {
        if (!e.matches(reg().struct_error)) throw;
        refuse_field("drive word", self.self(), str_text(name), v, word_fields::kJudgeHalf, e);
    }
}

void pack_jump_with_judge(Self self, DriveItems& out) {
    out[0] = words::kHeadJumpCond;
    out[1] = words::kJudgeSelector;
    const std::int64_t value = judge_half(self, TVK_NAME("value"));
    const std::int64_t mask = judge_half(self, TVK_NAME("mask"));
    // The mask fills the high 16 bits and the value the low 16: mask 0x00FF with value 0x0012
    // gives 0x00FF0012.
    out[2] = (mask << 16) | value;
    out[3] = self.get(TVK_NAME("ins_idx"));
}

void pack_reset(Self self, DriveItems& out) {
    py::object type = self.get(TVK_NAME("type"));
    // Lowering the type makes the match case-insensitive. A non-string type fails at .lower()
    // before the table is consulted.
    py::object lower = call_method(type, TVK_NAME("lower"));
    out[0] = head_of(self, lower);
    out[1] = mul_add_small(self.get(TVK_NAME("frame_idx")), 4, 0);
}

void pack_mov(Self self, DriveItems& out) {
    out[0] = head_of(self, self.get(TVK_NAME("type")));
    out[1] = self.get(TVK_NAME("reg"));
    out[2] = self.get(TVK_NAME("value"));
}

// The zero-play length: round(float(width) / (play_zero_step / OUTSrate)),
// with the step kept for the overhead.
CmdItem zero_steps(py::handle width, py::object& step) {
    double w = to_float(width);
    py::object zstep = step_config(TVK_NAME("play_zero_step"));
    py::object rate = step_config(TVK_NAME("OUTSrate"));
    std::int64_t zs;
    // The C path needs an int play_zero_step and an exact non-zero float rate. Everything else,
    // including a quotient too large for int64, uses the Python division below.
    if (small_int(zstep.ptr(), zs) && PyFloat_CheckExact(rate.ptr()) && PyFloat_AS_DOUBLE(rate.ptr()) != 0.0 &&
        zs > -(1ll << 53) && zs < (1ll << 53)) {
        double st = static_cast<double>(zs) / PyFloat_AS_DOUBLE(rate.ptr());
        if (st != 0.0) {
            double q = num::round_half_even(w / st);
            if (num::fits_int64(q)) {
                step = py_float(st);
                return CmdItem(static_cast<std::int64_t>(q));
            }
        }
    }
    step = num_div(zstep, rate);
    if (PyFloat_CheckExact(step.ptr()) && PyFloat_AS_DOUBLE(step.ptr()) != 0.0)
        return round_int(w / PyFloat_AS_DOUBLE(step.ptr()));
    // This path is reached when the step is not an exact float or is 0. Dividing by a zero step
    // raises here.
    return py_round(num_div(py::float_(w), step));
}

void pack_play_zero(Self self, DriveItems& out) {
    py::object step;
    out[0] = words::kHeadPlayZero;
    // The step is not needed for the word; only the overhead getter uses it.
    out[3] = zero_steps(self.get(TVK_NAME("width")), step);
}

py::object play_zero_overhead(py::handle self) {
    py::object step;
    py::object count = zero_steps(attr(self, TVK_NAME("width")), step).object();
    // The overhead is count × step, so it reports the rounded width: 1.2e-8 comes back as 3 ×
    // 4e-9.
    return num_mul(count, step);
}

// These two read no fields, which matches the Constant flag they are registered with.
void pack_wait_trig(Self, DriveItems& out) { out[0] = words::kHeadWaitTrig; }
void pack_end(Self, DriveItems& out) { out[0] = words::kHeadEnd; }

py::handle type_of(PyTypeObject* t) { return py::handle(reinterpret_cast<PyObject*>(t)); }

// The annotations of the records' fields.
struct FieldTypes {
    py::handle str = type_of(&PyUnicode_Type);
    py::handle flt = type_of(&PyFloat_Type);
    py::handle integer = type_of(&PyLong_Type);
    py::object width;  // float or a QNumber
};

FieldTypes field_types() {
    FieldTypes t;
    py::object typing = py::module_::import("typing");
    // typing.Union[float, QNumber] needs reg().QNumber to be set already.
    t.width = typing.attr("Union")[py::make_tuple(t.flt, py::handle(reg().QNumber))];
    return t;
}

// A drive record class being built over TVKCommand, whose word it inherits
// until it packs its own.
class DriveRecord {
public:
    // Every record class gets TVKCommand as its base, with one builder per record.
    explicit DriveRecord(const char* name) : name_(name), b_(name, kModule) { b_.base(reg().TVKCommand); }

    // The __post_init__ that sets the attributes linking resolves.
    DriveRecord& resolves(MethodDef post_init) {
        b_.method("__post_init__", post_init);
        return *this;
    }
    // Its word, from packer P (`Constant`: one that reads nothing).
    template <DrivePacker P, bool Constant = false>
    DriveRecord& packs() {
        drive_packer<P, Constant>(b_);
        return *this;
    }
    // Its own output time, in place of the command's.
    DriveRecord& overhead(GetterDef get, const char* doc) {
        b_.property("overhead", get, doc);
        return *this;
    }
    // The record class with these fields, published as the module's <name>.
    PyObject* publish(py::module_& m, std::initializer_list<DataField> fields) {
        return tvk::publish(m, name_, build_dataclass(b_, fields));
    }

private:
    const char* name_;
    ClassBuilder b_;
};

}  // namespace

// Each class is both published on the module and stored in the registry for other code to reach.
void register_drive_records(py::module_& m) {
    Registry& r = reg();
    const FieldTypes t = field_types();
    // QInsWait has no packer and no fields, so its word is the one TVKCommand gives.
    r.QInsWait = DriveRecord("QInsWait").publish(m, {});
    r.QInsPlayWave = DriveRecord("QInsPlayWave")
                         .resolves(method<post_init_play_wave>())
                         .packs<pack_play_wave>()
                         .overhead(getter<play_wave_overhead>(), "Playing time of the padded envelope, seconds.")
                         .publish(m, {{"frame", t.str},
                                      {"envelop", t.str},
                                      {"amp", t.flt},
                                      {"attach_freq", t.flt},
                                      {"attach_phase", t.flt}});
    r.QInsFrame = DriveRecord("QInsFrame")
                      .resolves(method<post_init_frame_idx>())
                      .packs<pack_frame>()
                      .publish(m, {{"freq", t.flt}});
    r.QInsJump = DriveRecord("QInsJump")
                     .resolves(method<post_init_ins_idx>())
                     .packs<pack_jump>()
                     .publish(m, {{"target", t.str}});
    r.QInsIncPhase = DriveRecord("QInsIncPhase")
                         .resolves(method<post_init_frame_idx>())
                         .packs<pack_inc_phase>()
                         .publish(m, {{"phase", t.flt}, {"frame", t.str}});
    r.QInsJumpWithReg = DriveRecord("QInsJumpWithReg")
                            .resolves(method<post_init_ins_idx>())
                            .packs<pack_jump_with_reg>()
                            .publish(m, {{"reg", t.integer}, {"value", t.integer}, {"target", t.str}});
    r.QInsJumpWithJudge = DriveRecord("QInsJumpWithJudge")
                              .resolves(method<post_init_ins_idx>())
                              .packs<pack_jump_with_judge>()
                              .publish(m, {{"value", t.integer}, {"mask", t.integer}, {"target", t.str}});
    // frame defaults to "", so a reset may be made without naming one.
    r.QInsResetF = DriveRecord("QInsResetF")
                       .resolves(method<post_init_reset>())
                       .packs<pack_reset>()
                       .publish(m, {{"type", t.str}, {"frame", t.str, py::str("")}});
    r.QInsMov = DriveRecord("QInsMov")
                    .resolves(method<post_init_mov>())
                    .packs<pack_mov>()
                    .publish(m, {{"reg", t.integer}, {"value", t.integer}, {"type", t.str, py::str("=")}});
    // There is no __post_init__ here. The width is converted with float() only when the record is
    // packed or timed, so a QNumber width takes the value it holds at that moment.
    r.QInsPlayZero = DriveRecord("QInsPlayZero")
                         .packs<pack_play_zero>()
                         .overhead(getter<play_zero_overhead>(), "The width rounded to whole zero-play steps, seconds.")
                         .publish(m, {{"width", t.width}});
    r.QInsWaitTrig = DriveRecord("QInsWaitTrig").packs<pack_wait_trig, true>().publish(m, {});
    r.QInsEnd = DriveRecord("QInsEnd").packs<pack_end, true>().publish(m, {});
}

}  // namespace tvk::assembler
