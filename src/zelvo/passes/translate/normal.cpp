// The normal translator: data items out of the list, the rest flattened,
// numbered, its jumps resolved and rendered as the program text.
#include <array>
#include <cstring>
#include <optional>
#include <pybind11/cast.h>

#include "common/brief.hpp"
#include "common/count.hpp"
#include "common/fields.hpp"
#include "common/mapping.hpp"
#include "common/samples.hpp"
#include "common/text.hpp"
#include "text_core.hpp"
#include "translate.hpp"

namespace tvk::translate {

namespace {

// ---- extraction ----------------------------------------------------------

// (value of the last instruction of class `cat`, the other instructions)
py::object extract(py::handle ir_list, Cat cat, PyObject* field) {
    py::object value = py::list();
    py::list rest;
    TypeTests tests(walk_types);
    NoneOf quiet(tests, PyList_CheckExact(ir_list.ptr()));
    for_each(ir_list, [&](py::handle ir) {
        if (!quiet.none(ir, bit(cat)) && is(tests, ir, cat))
            value = getattr(ir, field);
        else
            append(rest, ir);
    });
    return py::make_tuple(value, rest);
}

template <const char* Name, Cat C, const char* Field>
py::object get_item(const Call& c) {
    static const Signature sig(Name, {"self", "ir_list"}, 2);
    auto b = bind<2>(sig, c);
    return extract(b[1], C, TVK_NAME(Field));
}

constexpr char kGetWaveform[] = "get_waveform";
constexpr char kGetFreqlist[] = "get_freqlist";
constexpr char kGetDemodulation[] = "get_demodulation";
constexpr char kWave[] = "wave";
constexpr char kFreqList[] = "freq_list";

py::object get_envelope(const Call& c) {
    static const Signature sig("get_envelope", {"self", "ir_list"}, 2);
    auto b = bind<2>(sig, c);
    static PyObject* const one = keep_new(PyLong_FromLong(1));
    Count start;
    py::list arrays, rest;
    TypeTests tests(walk_types);
    NoneOf quiet(tests, PyList_CheckExact(b[1].ptr()));
    for_each(b[1], [&](py::handle ir) {
        if (quiet.none(ir, bit(kEnvelope)) || !is(tests, ir, kEnvelope)) {
            append(rest, ir);
            return;
        }
        Py_ssize_t n = PyObject_Length(ir.ptr());
        if (n < 0) throw py::error_already_set();
        const Count stop = start + Count(n);
        setattr(ir, TVK_NAME("envelop_slice"), steal(PySlice_New(start.object().ptr(), stop.object().ptr(), one)));
        py::object samples = getattr(ir, TVK_NAME("envelope"));
        append(arrays, is_instance(samples, reg().np_ndarray) ? float64_values(samples, ir) : samples);
        start = stop;
    });
    // The envelopes' values back to back as 64-bit floats (the envelope rule
    // has padded each to whole blocks, so these places are the plays'
    // places); a value that is no array gives its bytes.
    std::string joined;
    for (py::handle arr : arrays) {
        py::object raw = steal(PyObject_Bytes(arr.ptr()));
        joined.append(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    }
    py::object data = steal(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
    py::object array = steal(PyObject_CallOneArg(reg().np_frombuffer, data.ptr()));
    return py::make_tuple(array, rest);
}

// ---- program text ----------------------------------------------------------

// A text piece appended to the program buffer: ASCII as it is, anything else
// as UTF-8 with lone surrogates passed through, undone when the text is made.
struct Program {
    std::string buf;
    bool ascii = true;

    // Bytes of a str and its length in characters.
    std::string_view bytes_of(py::handle s, py::object& keep, std::size_t& chars) {
        PyObject* o = s.ptr();
        chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
        if (PyUnicode_IS_ASCII(o))
            return {static_cast<const char*>(PyUnicode_DATA(o)), chars};
        ascii = false;
        keep = steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
        return {PyBytes_AS_STRING(keep.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.ptr()))};
    }

    py::object text() const {
        if (!ascii) return str_of(buf);
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(buf.size()), 127);
        if (!s) throw py::error_already_set();
        std::memcpy(PyUnicode_DATA(s), buf.data(), buf.size());
        return py::reinterpret_steal<py::object>(s);
    }
};

// Whether a class keeps IRBase's __len__ / __format__, so that both are its
// str().
bool len_is_text(PyObject* ir) {
    static OwnSteps<1, NoExtra> gate({special(own_object(TVK_NAME("__len__"), reg().base_len))});
    return gate.open_type(Py_TYPE(ir)).has_value();
}
bool format_is_text(PyObject* ir) {
    static OwnSteps<1, NoExtra> gate({special(own_object(TVK_NAME("__format__"), reg().base_format))});
    return gate.open_type(Py_TYPE(ir)).has_value();
}

// IRBase's __str__ with the no-op _check_attr: str() is the line of the
// class's _pack_cmd, its entry handed out.
std::optional<MethodEntry> pack_of(const std::array<Member, 3>& members) {
    if (members[1].entry.fn != reg().no_check_attr) return std::nullopt;
    return members[2].entry;
}

// str(ir): while its __str__ is IRBase's own and that would call nothing
// but the class's _pack_cmd, the pack is called as __str__ would call it.
py::object ir_str(PyObject* ir) {
    static OwnSteps<3, MethodEntry> gate({special(own_object(TVK_NAME("__str__"), reg().base_str)),
                                          any_method(TVK_NAME("_check_attr")), any_method(TVK_NAME("_pack_cmd"))},
                                         pack_of);
    std::optional<MethodEntry> pack = gate.open(ir);
    if (!pack) return steal(PyObject_Str(ir));
    py::object s = pack->call(ir);
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "__str__ returned non-string (type %.200s)", Py_TYPE(s.ptr())->tp_name);
        throw py::error_already_set();
    }
    return s;
}

// Lines rendered by the interpreter: format(ir, " <W") for every instruction
// of a list or tuple, W being `longest` plus the gap, the list read as it
// stands at each step (a get_longest_len of the caller's own has seen it).
py::object render_formatted(py::handle program, py::handle longest) {
    static PyObject* const gap = keep_new(PyLong_FromLong(static_cast<long>(text::kGap)));
    py::object width = steal(PyNumber_Add(longest.ptr(), gap));
    py::object spec = steal(PyUnicode_FromFormat(" <%S", width.ptr()));
    Program out;
    for (Py_ssize_t p = 0; p < PySequence_Fast_GET_SIZE(program.ptr()); ++p) {
        py::object ir = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(program.ptr(), p));
        py::object line = steal(PyObject_Format(ir.ptr(), spec.ptr()));
        py::object keep;
        std::size_t chars;
        text::append_formatted(out.buf, out.bytes_of(line, keep, chars), static_cast<std::size_t>(p));
    }
    return out.text();
}

// The longest len() over the program and each instruction's text where len()
// already made it; then every line laid out from those texts.
py::object render(const py::tuple& program) {
    const Py_ssize_t n = PyTuple_GET_SIZE(program.ptr());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
        throw py::error_already_set();
    }
    std::vector<py::object> texts(static_cast<std::size_t>(n));
    Py_ssize_t longest = -1;
    for (Py_ssize_t p = 0; p < n; ++p) {
        PyObject* ir = PyTuple_GET_ITEM(program.ptr(), p);
        Py_ssize_t len;
        if (len_is_text(ir)) {
            py::object s = ir_str(ir);
            len = PyUnicode_CheckExact(s.ptr()) ? PyUnicode_GET_LENGTH(s.ptr()) : PyObject_Length(s.ptr());
            if (len < 0) throw py::error_already_set();
            texts[static_cast<std::size_t>(p)] = std::move(s);
        } else {
            len = PyObject_Length(ir);
            if (len < 0) throw py::error_already_set();
        }
        if (len > longest) longest = len;
    }
    // A width beyond any sensible text goes the interpreter's way (and fails
    // there as it would).
    if (longest > (Py_ssize_t{1} << 30)) return render_formatted(program, steal(PyLong_FromSsize_t(longest)));
    const std::size_t width = static_cast<std::size_t>(longest) + text::kGap;
    Program out;
    out.buf.reserve(static_cast<std::size_t>(n) * (width + text::kComment.size() + 8));
    py::object spec;
    for (Py_ssize_t p = 0; p < n; ++p) {
        PyObject* ir = PyTuple_GET_ITEM(program.ptr(), p);
        py::object& s = texts[static_cast<std::size_t>(p)];
        py::object keep;
        std::size_t chars;
        const bool plain_format = format_is_text(ir);
        if (plain_format && !s) s = ir_str(ir);
        if (plain_format && PyUnicode_CheckExact(s.ptr())) {
            std::string_view t = out.bytes_of(s, keep, chars);
            text::append_line(out.buf, t, chars, width, static_cast<std::size_t>(p));
            continue;
        }
        // A format of the class's own, or a text of a str subclass: the
        // interpreter lays it out.
        if (!spec) spec = steal(PyUnicode_FromFormat(" <%zu", width));
        py::object line = steal(PyObject_Format(plain_format ? s.ptr() : ir, spec.ptr()));
        text::append_formatted(out.buf, out.bytes_of(line, keep, chars), static_cast<std::size_t>(p));
    }
    return out.text();
}

// The position a tag maps to, when it is one of the program's.
std::optional<Py_ssize_t> position_of(py::handle positions, py::handle tag, Py_ssize_t n) {
    PyObject* v = PyDict_GetItemWithError(positions.ptr(), tag.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    Py_ssize_t p = PyLong_AsSsize_t(v);
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (p < 0 || p >= n) return std::nullopt;
    return p;
}

// The name under which the kernel declared `target`, for a refusal.
py::object declared_name(py::handle kernel, py::handle target) {
    for (const char* table : {"frame_symbol", "envelope_symbol", "var_symbol", "waveform_symbol", "freq_list_symbol",
                              "demodulation_symbol"}) {
        py::object t = lookup_attr(kernel, intern(table));
        if (!t || !PyDict_Check(t.ptr())) continue;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(t.ptr(), &pos, &key, &value))
            if (value == target.ptr() && PyUnicode_Check(key)) return py::reinterpret_borrow<py::object>(key);
    }
    return py::object();
}

// A jump of a kernel prints the position of its target in the program: a
// target the program does not hold (an envelope, which is data, an
// instruction never emitted) would print -1, a line that is none. Such a
// jump is refused at its kernel line; one without a kernel prints 0 and is
// left alone (the closing jump).
void refuse_unplaced_target(py::handle jump, py::handle positions) {
    py::object kernel = lookup_attr(jump, TVK_NAME("kernel"));
    if (!kernel || kernel.is_none()) return;
    py::object target = lookup_attr(jump, TVK_NAME("target"));
    py::object tag = target ? lookup_attr(target, TVK_NAME("tag")) : py::object();
    if (!tag) return;  // the text's own lookup reports it
    const int held = PyDict_Contains(positions.ptr(), tag.ptr());
    if (held < 0) {
        PyErr_Clear();
        return;
    }
    if (held) return;
    py::object name = declared_name(kernel, target);
    py::object what = name ? steal(PyUnicode_FromFormat("`%U` (%s)", name.ptr(), Py_TYPE(target.ptr())->tp_name))
                           : steal(PyUnicode_FromFormat("%s %U", Py_TYPE(target.ptr())->tp_name,
                                                        brief_repr(tag).ptr()));
    const std::string head = whose(jump);
    PyErr_Format(PyExc_ValueError,
                 "%sthe jump (%s) goes to %U, which has no line in the program to land on (its line would print "
                 "position -1): jump to an instruction the program holds",
                 head.c_str(), Py_TYPE(jump.ptr())->tp_name, what.ptr());
    throw py::error_already_set();
}

// A jump out of an else-branch that lands on another such jump (the one an
// elif's branch leaves by, whose cycles that branch has paid) lands where
// that one lands, so that no path of a chain of ifs pays two jumps; unless
// the three cycles after that jump's line run more than nops (instructions
// the timing rule moved there), which every path must run. Every other jump
// of the program must have its target there (refuse_unplaced_target).
void land_past_inner_jumps(const py::tuple& items, py::handle positions) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    TypeTests tests(walk_types);
    auto passable = [&](Py_ssize_t at) {
        if (!is(tests, PyTuple_GET_ITEM(items.ptr(), at), kInside) || at + 3 >= n) return false;
        for (Py_ssize_t k = at + 1; k <= at + 3; ++k)
            if (!is(tests, PyTuple_GET_ITEM(items.ptr(), k), kNop)) return false;
        return true;
    };
    // Most items are no jump: told at one look until a jump is met.
    NoneOf quiet(tests, true);
    for (Py_ssize_t p = 0; p < n; ++p) {
        py::handle jump = PyTuple_GET_ITEM(items.ptr(), p);
        if (quiet.none(jump, bit(kInside) | bit(kJumpImm))) continue;
        if (!is(tests, jump, kInside)) {
            if (is(tests, jump, kJumpImm)) refuse_unplaced_target(jump, positions);
            continue;
        }
        py::object tag = read_attr(jump, TVK_NAME("tag"));
        std::optional<Py_ssize_t> land = position_of(positions, tag, n);
        if (!land) continue;
        const Py_ssize_t first = *land;
        // at most n steps: a ring of jumps ends where it closes
        for (Py_ssize_t step = 0; step < n; ++step) {
            if (!passable(*land)) break;
            py::handle there = PyTuple_GET_ITEM(items.ptr(), *land);
            std::optional<Py_ssize_t> next = position_of(positions, read_attr(there, TVK_NAME("tag")), n);
            if (!next || *next == *land) break;
            land = next;
        }
        if (*land == first) continue;
        py::object value = steal(PyLong_FromSsize_t(*land));
        if (PyDict_SetItem(positions.ptr(), tag.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
}

py::object gen_program(const Call& c) {
    static const Signature sig("gen_program", {"self", "ir_list", "kernel"}, 3);
    auto b = bind<3>(sig, c);
    py::handle self = b[0], kernel = b[2];
    Flat flat = flatten(b[1]);
    const py::list& program = flat.program;
    // A tuple of the program for our own walks: code run by a tag, a setter
    // or a text cannot move its items.
    py::tuple items = py::reinterpret_steal<py::tuple>(steal(PyList_AsTuple(program.ptr())).release());
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());

    // Tag -> position, a later position winning; a landing tag that no
    // instruction bears maps where it lands.
    // (Sized for all of them: it is filled once.)
    py::object positions = steal(insides::new_dict_for(n + static_cast<Py_ssize_t>(flat.aliases.size())));
    std::size_t a = 0;
    auto put = [&](py::handle tag, std::size_t pos) {
        py::object p = steal(PyLong_FromSize_t(pos));
        if (PyDict_SetItem(positions.ptr(), tag.ptr(), p.ptr()) < 0) throw py::error_already_set();
    };
    for (Py_ssize_t p = 0; p < n; ++p) {
        for (; a < flat.aliases.size() && flat.aliases[a].second == static_cast<std::size_t>(p); ++a)
            put(flat.aliases[a].first, flat.aliases[a].second);
        put(read_attr(PyTuple_GET_ITEM(items.ptr(), p), TVK_NAME("tag")), static_cast<std::size_t>(p));
    }
    for (; a < flat.aliases.size(); ++a) put(flat.aliases[a].first, flat.aliases[a].second);
    land_past_inner_jumps(items, positions);

    // Both maps complete before the first text is made: the jumps read them.
    py::object targets = getattr(kernel, TVK_NAME("instr_target_map"));
    if (PyDict_CheckExact(targets.ptr())) {
        if (PyDict_Update(targets.ptr(), positions.ptr()) < 0) throw py::error_already_set();
    } else {
        call_method(targets, TVK_NAME("update"), {positions});
    }
    static InlineFields index_map({"index_map"});
    for (Py_ssize_t p = 0; p < n; ++p) index_map.set(PyTuple_GET_ITEM(items.ptr(), p), {positions.ptr()});

    static OwnSteps<1, NoExtra> own_longest({own_object(TVK_NAME("get_longest_len"), reg().get_longest_len)});
    if (own_longest.open(self.ptr())) return render(items);
    // A get_longest_len of the caller's own decides the width.
    py::object longest_fn = getattr(self, TVK_NAME("get_longest_len"));
    return render_formatted(program, steal(PyObject_CallOneArg(longest_fn.ptr(), program.ptr())));
}

py::object get_longest_len(const Call& c) {
    static const Signature sig("get_longest_len", {"ir_list"}, 1);
    auto b = bind<1>(sig, c);
    Py_ssize_t longest = -1;
    py::object it = steal(PyObject_GetIter(b.v[0]));
    while (PyObject* x = PyIter_Next(it.ptr())) {
        py::object ir = py::reinterpret_steal<py::object>(x);
        Py_ssize_t len = PyObject_Length(ir.ptr());
        if (len < 0) throw py::error_already_set();
        if (len > longest) longest = len;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (longest < 0) {
        PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
        throw py::error_already_set();
    }
    return steal(PyLong_FromSsize_t(longest));
}

// The normal translator places no waveform in DDR memory, so a DDR load or
// play would print offset 0 whatever it loads: refused, before anything is
// changed, naming the first one (top level, then the blocks, as flattened).
void refuse_ddr(py::handle ir_list) {
    py::object found;
    TypeTests tests(walk_types);
    auto look = [&](py::handle ir) {
        if (!found && (is(tests, ir, kLoadDDR) || is(tests, ir, kLoadDDRImm)))
            found = py::reinterpret_borrow<py::object>(ir);
    };
    // Items of none of the three (in a block: of neither load), told at one
    // look; a block's own list, read after its head's ir_sub (which made it
    // forget), is walked the same way when it is an exact list, else asked
    // item by item.
    NoneOf quiet(tests, PyList_CheckExact(ir_list.ptr()));
    const std::uint32_t ddr = bit(kLoadDDR) | bit(kLoadDDRImm);
    for_each(ir_list, [&](py::handle ir) {
        if (found || quiet.none(ir, ddr | bit(kUnfix))) return;
        look(ir);
        if (found || !is(tests, ir, kUnfix)) return;
        py::object sub = getattr(ir, TVK_NAME("ir_sub"));
        if (!PyList_CheckExact(sub.ptr())) {
            // Its iterator may run code: nothing learnt here is kept.
            for_each(sub, look);
            return;
        }
        for_each(sub, [&](py::handle s) {
            if (!quiet.none(s, ddr)) look(s);
        });
        // A list no one else holds frees its items as it goes, which may run
        // code.
        const bool last = Py_REFCNT(sub.ptr()) == 1;
        sub = py::object();
        if (last) quiet.forget();
    });
    if (!found) return;
    const std::string head = whose(found);
    PyErr_Format(PyExc_ValueError,
                 "%sNormalTranslator does not translate loads and plays from DDR memory (%s): a kernel that "
                 "holds them needs PlayDDRTranslator, kernel.pass_params[\"translate\"] = PlayDDRTranslator",
                 head.c_str(), Py_TYPE(found.ptr())->tp_name);
    throw py::error_already_set();
}

py::object translate_ir(const Call& c) {
    TranslateCall t = bind_translate(c);
    py::handle self = t.self;
    py::object kernel = t.kernel;
    refuse_ddr(t.ir_list);
    auto [envelopes, rest] = value_and_rest(call_method(self, TVK_NAME("get_envelope"), {t.ir_list}));
    auto [waveform, rest2] = value_and_rest(call_method(self, TVK_NAME("get_waveform"), {rest}));
    auto [freqs, rest3] = value_and_rest(call_method(self, TVK_NAME("get_freqlist"), {rest2}));
    auto [demod, rest4] = value_and_rest(call_method(self, TVK_NAME("get_demodulation"), {rest3}));
    py::object text = call_method(self, TVK_NAME("gen_program"), {rest4, kernel});
    return py::make_tuple(envelopes, waveform, freqs, demod, text);
}

}  // namespace

TranslateCall bind_translate(const Call& c) {
    static const Signature sig("translate_ir", {"self", "ir_list"}, 2, Signature::VarKw);
    auto b = bind<2>(sig, c);
    check_list(b[1], "ir_list");
    py::object kernel = mapping_get(b.kwargs, TVK_NAME("kernel"), Py_None);
    if (kernel.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "kernel is None");
        throw py::error_already_set();
    }
    return {b[0], b[1], kernel, b.kwargs};
}

std::pair<py::object, py::object> value_and_rest(py::handle result) {
    std::pair<py::object, py::object> pair;
    unpack2(result, pair.first, pair.second);
    check_list_result(pair.second);
    return pair;
}

void register_normal(py::module_& m) {
    Registry& r = reg();
    r.NormalTranslator = define_class(m, kModule, "NormalTranslator", {}, [](ClassBuilder& b) {
        b.staticmethod("get_longest_len", method<get_longest_len>())
            .method("gen_program", method<with_instance_cache<gen_program>>(), {{"kernel", "Kernel"}})
            .method("get_envelope", method<with_instance_cache<get_envelope>>())
            .method("get_waveform", method<with_instance_cache<get_item<kGetWaveform, kWaveform, kWave>>>())
            .method("get_freqlist", method<with_instance_cache<get_item<kGetFreqlist, kFreqlist, kFreqList>>>())
            .method("get_demodulation", method<with_instance_cache<get_item<kGetDemodulation, kDemodule, kWave>>>())
            .method("translate_ir", method<with_instance_cache<translate_ir>>(), {{"ir_list", &PyList_Type}});
    });
    r.get_longest_len = pin(py::object(py::handle(r.NormalTranslator).attr("__dict__"))["get_longest_len"]);
}

}  // namespace tvk::translate
