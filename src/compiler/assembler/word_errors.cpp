// The value a word cannot hold, named: the packer's bare struct.error, or the
// ValueError / OverflowError of a number converted before packing, becomes a
// WordRangeError / WordNumberError naming the record, the field, its value
// and what the field may hold. bytes(record) and assemble() say the same.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "ostrane.hpp"
#include "word_fields.hpp"
#include "common/walk.hpp"
#include "common/word64.hpp"

namespace tvk::assembler {

namespace {

using word_fields::Record;

Record record_kind(py::handle rec) {
    const Registry& g = reg();
    const std::pair<PyObject*, Record> kinds[] = {
        {g.QInsPlayWave, Record::PlayWave},   {g.QInsFrame, Record::Frame},
        {g.QInsJump, Record::Jump},           {g.QInsIncPhase, Record::IncPhase},
        {g.QInsJumpWithReg, Record::JumpWithReg}, {g.QInsJumpWithJudge, Record::JumpWithJudge},
        {g.QInsResetF, Record::ResetF},       {g.QInsMov, Record::Mov},
        {g.QInsPlayZero, Record::PlayZero},   {g.QInsPTrigDelay, Record::TrigDelay},
        {g.QInsPJump, Record::ProbeJump}};
    PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(rec.ptr()));
    for (const auto& [cls, kind] : kinds)
        if (t == cls) return kind;
    for (const auto& [cls, kind] : kinds)
        if (is_instance(rec, cls)) return kind;
    return Record::Other;
}

// The position of the first item of a word's list that the packer refuses,
// in the packer's order (a probe word's last item first); -1 for none.
Py_ssize_t refused_item(py::handle items, bool probe) {
    py::object list = as_tuple(items);
    const Py_ssize_t n = PyTuple_GET_SIZE(list.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t i = probe ? n - 1 - k : k;
        const words::Field f = probe || i >= static_cast<Py_ssize_t>(words::kDrivePacked)
                                   ? words::Field::U16
                                   : words::kDriveFields[static_cast<std::size_t>(i)];
        try {
            pack_item(PyTuple_GET_ITEM(list.ptr(), i), f);
        } catch (py::error_already_set& e) {
            if (e.matches(reg().struct_error)) return i;
            throw;
        }
    }
    return -1;
}

bool no_number(const py::error_already_set& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError);
}

// round(x / step) as the records count steps; nothing for a time that counts
// none (NaN, an infinity, no number).
py::object step_count(py::handle x, py::handle step) {
    try {
        return py_round(num_div(x, step));
    } catch (py::error_already_set& e) {
        if (!no_number(e) && !e.matches(PyExc_TypeError)) throw;
        return py::object();
    }
}

// Raises WordRangeError(message), or WordNumberError for a number without a
// word, with the packer's or the conversion's own words after it.
[[noreturn]] void raise_word_range(const std::string& message, py::error_already_set& cause) {
    const bool number = no_number(cause) && !cause.matches(reg().struct_error);
    cause.restore();
    py::object original = take_exception();
    raise_from(number ? reg().WordNumberError : reg().WordRangeError,
               message + " (" + (number ? "converting" : "packing") + " said: " + str_text(original) + ")",
               original);
}

}  // namespace

void refuse_field(const char* side, py::handle rec, const std::string& field, py::handle value,
                  const std::string& range, py::error_already_set& cause) {
    raise_word_range(std::string("The ") + side + " of " + repr_text(rec) + " cannot hold its " + field + " " +
                         repr_text(value) + ": " + field + " must be " + range,
                     cause);
}

namespace {

// What a capture's probe words could not hold: its width or its probe delay.
[[noreturn]] void name_capture(py::handle rec, py::error_already_set& cause) {
    py::object width = read_attr(rec, TVK_NAME("width"));
    py::object steps = step_count(width, config(TVK_NAME("capture_step")));
    const char* finite = no_number(cause) ? "a finite number of seconds " : "";
    if (!steps || compare(steps, py_int(0), Py_LT) || compare(steps, py_int(65535), Py_GT))
        refuse_field("probe words", rec, "width", width,
                    std::string(finite) + "from 0 to max_capture_width, " +
                        field_text(config(TVK_NAME("max_capture_width"))) + " s (the width is in seconds)",
                    cause);
    refuse_field("probe words", rec, "probe_delay", read_attr(rec, TVK_NAME("probe_delay")),
                std::string(finite) + "from 0 up to the capture's width, " + field_text(width) +
                    " s (the delay is in seconds)",
                cause);
}

// The range of a field that holds a time, said with its step.
std::string steps_range(Record kind, const std::string& field, const char* range) {
    const bool zero_play = kind == Record::PlayZero;
    py::object step = zero_play ? num_div(config(TVK_NAME("play_zero_step")), config(TVK_NAME("OUTSrate")))
                                : py_float(words::kProbeDelayStep);
    py::object most = num_mul(step, py_int(zero_play ? 4294967295LL : 65535));
    return std::string(range) + " steps of " + field_text(step) + " s, at most " + field_text(most) + " s (the " +
           field + " is in seconds)";
}

// The packer's refusal of an item, named by the field it comes from.
[[noreturn]] void name_refused_value(py::handle rec, bool probe, py::error_already_set& cause) {
    py::object items;
    try {
        items = call_method(rec, TVK_NAME("_pack_cmd"));
    } catch (py::error_already_set&) {
        throw cause;
    }
    const Py_ssize_t i = refused_item(items, probe);
    if (i < 0) throw cause;
    const Record kind = record_kind(rec);
    word_fields::Rule rule = word_fields::rule(kind, static_cast<std::size_t>(i));
    py::object item = borrow(PyTuple_GET_ITEM(as_tuple(items).ptr(), i));
    std::string field, range;
    py::object value;
    if (rule.field) {
        field = rule.field;
        value = lookup_attr(rec, make_str(field).ptr());
        range = rule.steps ? steps_range(kind, field, rule.range) : rule.range;
    }
    if (!value) {
        field = "item " + std::to_string(i);
        value = item;
        range = "from 0 to " + std::to_string(words::field_max(probe ? words::Field::U16
                                                                     : words::kDriveFields[static_cast<std::size_t>(i)]));
    }
    refuse_field(probe ? "probe word" : "drive word", rec, field, value, range, cause);
}

// The numbers of a word that are converted before packing: an amplitude, a
// frequency, a phase or a time without a word (NaN, an infinity, a frequency
// word outside 32 bits, a phase past the widest either road takes) fails
// there with the interpreter's ValueError or OverflowError.
[[noreturn]] void name_unworded_number(py::handle rec, bool probe, py::error_already_set& cause) {
    enum class Conv { Amp, Freq, Phase, Time };
    struct Candidate {
        const char* field;
        Conv conv;
    };
    std::vector<Candidate> fields;
    const Record kind = record_kind(rec);
    switch (kind) {
        case Record::PlayWave:
            fields = {{"amp", Conv::Amp}, {"attach_freq", Conv::Freq}, {"attach_phase", Conv::Phase}};
            break;
        case Record::Frame: fields = {{"freq", Conv::Freq}}; break;
        case Record::IncPhase: fields = {{"phase", Conv::Phase}}; break;
        case Record::PlayZero: fields = {{"width", Conv::Time}}; break;
        case Record::TrigDelay: fields = {{"delay", Conv::Time}}; break;
        default: throw cause;
    }
    for (const Candidate& f : fields) {
        py::object value = lookup_attr(rec, make_str(f.field).ptr());
        if (!value) continue;
        bool refused = false;
        try {
            if (f.conv == Conv::Amp)
                steal(PyNumber_Long(num_mul(value, py_int(32768)).ptr()));
            else if (f.conv == Conv::Freq)
                frequency_word(value);
            else if (f.conv == Conv::Phase)
                phase_word(value);
            else
                refused = !std::isfinite(to_float(value));
        } catch (py::error_already_set& e) {
            if (!no_number(e)) throw cause;
            refused = true;
        }
        if (!refused) continue;
        std::string range;
        if (f.conv == Conv::Amp) {
            range = word_fields::rule(Record::PlayWave, 4).range;
        } else if (f.conv == Conv::Freq) {
            range = "a finite number of hertz from 0 up to just below OUTSrate, now " +
                    field_text(config(TVK_NAME("OUTSrate"))) +
                    " (the word holds round(freq / OUTSrate * 2**32) in 32 bits)";
        } else if (f.conv == Conv::Phase) {
            PyObject* p = PyNumber_Float(value.ptr());
            const bool finite = p && std::isfinite(PyFloat_AS_DOUBLE(p));
            Py_XDECREF(p);
            PyErr_Clear();
            range = finite ? num::word64_range(num::play_phase_word(1.0), "radians") : "a finite number of radians";
        } else {
            const word_fields::Rule rule = word_fields::rule(kind, kind == Record::PlayZero ? 3 : 7);
            range = steps_range(kind, f.field, (std::string("a finite number of seconds, ") + rule.range).c_str());
        }
        refuse_field(probe ? "probe word" : "drive word", rec, f.field, value, range, cause);
    }
    throw cause;
}

}  // namespace

void name_word_error(py::handle rec, bool probe, py::error_already_set& e) {
    if (e.matches(reg().WordRangeError)) throw e;
    const bool packing = e.matches(reg().struct_error);
    if (!packing && !no_number(e)) throw e;
    if (is_instance(rec, reg().QInsCapture)) name_capture(rec, e);
    if (packing) name_refused_value(rec, probe, e);
    name_unworded_number(rec, probe, e);
}

}  // namespace tvk::assembler
