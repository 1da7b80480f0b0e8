// QInsEnvelop: an envelope's samples; its byte form is the scaled samples in
// the envelope memory's sample type, never a drive word.
#include <pybind11/cast.h>

#include "ostrane.hpp"

#include "common/brief.hpp"
#include "common/text.hpp"
#include "common/samples.hpp"
#include "common/walk.hpp"

namespace tvk::assembler {

namespace {

py::object post_init(const Call& c) {
    static const Signature sig("__post_init__", {"self"}, 1);
    auto a = bind<1>(sig, c);
    setattr(a[0], TVK_NAME("envelop_slice"),
            steal(PySlice_New(py_int(0).ptr(), Py_None, py_int(1).ptr())));
    return py::none();
}

py::object class_name(py::handle self) {
    return read_attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), TVK_NAME("__name__"));
}

// The module's HAS_WAVEFORM and wf.Waveform as they are now (nullptr when
// the library is not in use).
PyObject* waveform_class(py::object& keep) {
    PyObject* d = reg().module_dict;
    if (!truth(module_global(d, TVK_NAME("HAS_WAVEFORM")))) return nullptr;
    keep = read_attr(module_global(d, TVK_NAME("wf")), TVK_NAME("Waveform"));
    return keep.ptr();
}

// "The QInsEnvelop record 'e0'": who holds the samples, for refusals.
py::object who_of(py::handle self) {
    return steal(PyUnicode_FromFormat("The %U record %U", class_name(self).ptr(),
                                      brief_repr(read_attr(self, TVK_NAME("tag"))).ptr()));
}

// Refused before any byte is made, so the record stays as it was.
void check_samples(py::handle self, py::handle samples, py::handle scaled, py::handle dtype) {
    py::object refusal = unfit_sample(who_of(self), samples, scaled, dtype);
    if (refusal) raise_assembly_error(text_of(refusal));
}

// An envelope plays its samples one after another: complex samples would
// lose their Q part in the cast, the rows of a 2-D array would play as one
// long pulse, a masked sample would play the value under its mask, and a
// date, a time or a text has no amplitude.
void check_shape(py::handle self, py::handle samples) {
    py::object dtype = lookup_attr(samples, TVK_NAME("dtype"));
    py::object kind = dtype ? lookup_attr(dtype, TVK_NAME("kind")) : py::object();
    auto kind_is = [&](const char* k) {
        return kind && PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), k) == 0;
    };
    if (kind_is("c"))
        raise_assembly_error(text_of(who_of(self)) + " holds complex samples (" + str_text(dtype) +
                             "): envelope memory takes real samples only; give the I and Q parts envelopes "
                             "of their own");
    py::object ndim = lookup_attr(samples, TVK_NAME("ndim"));
    if (ndim && compare(ndim, py_int(1), Py_GT))
        raise_assembly_error(text_of(who_of(self)) + " holds an array of shape " +
                             str_text(read_attr(samples, TVK_NAME("shape"))) +
                             ": an envelope is one row of samples; give each row an envelope of its own");
    if (!kind_is("b") && !kind_is("i") && !kind_is("u") && !kind_is("f") && !kind_is("O"))
        raise_assembly_error(text_of(who_of(self)) + " holds an array of " + str_text(dtype) +
                             ", which holds no numbers: envelope memory takes real numbers (amplitudes, 1 is "
                             "full scale)");
    py::object np = module_global(reg().module_dict, TVK_NAME("np"));
    py::object ma = read_attr(np, TVK_NAME("ma"));
    if (is_instance(samples, read_attr(ma, TVK_NAME("MaskedArray")))) {
        py::object masked = call_method(ma, TVK_NAME("getmaskarray"), {samples});
        py::object where = call_method(np, TVK_NAME("flatnonzero"), {masked});
        if (PyObject_Length(where.ptr()) > 0)
            raise_assembly_error(text_of(who_of(self)) + " holds a masked array that masks the sample at position " +
                                 str_text(steal(PySequence_GetItem(where.ptr(), 0))) +
                                 ": envelope memory plays every sample; fill the masked ones (filled()) or give "
                                 "the samples without a mask");
    }
    if (kind_is("O")) {
        py::object items = call_method(call_method(samples, TVK_NAME("ravel")), TVK_NAME("tolist"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            if (!real_number(item))
                raise_assembly_error(text_of(who_of(self)) + " holds " + Py_TYPE(item)->tp_name + " " +
                                     text_of(brief_repr(borrow(item))) + " at position " + std::to_string(i) +
                                     ": envelope memory takes real numbers (amplitudes, 1 is full scale)");
        }
    }
}

// The record's samples, or its AssemblyError; `sample` false leaves a
// waveform unsampled (its start and stop checked only).
py::object samples_of(py::handle self, bool sample) {
    py::object env = read_attr(self, TVK_NAME("envelop"));
    py::object keep;
    PyObject* waveform = waveform_class(keep);
    int is_wave = 0;
    if (waveform) {
        is_wave = PyObject_IsInstance(env.ptr(), waveform);
        if (is_wave < 0) throw py::error_already_set();
    }
    if (is_wave) {
        if (read_attr(env, TVK_NAME("start")).is_none() || read_attr(env, TVK_NAME("stop")).is_none())
            raise_assembly_error("When the type of " + py::str(class_name(self)).cast<std::string>() +
                                 ".envelop is wf.Waveform, it must have start and stop attributes");
        if (!sample) return py::object();
        py::object samples = call_method(env, TVK_NAME("sample"), {step_config(TVK_NAME("OUTSrate"))});
        check_shape(self, samples);
        return samples;
    }
    int is_array = PyObject_IsInstance(env.ptr(), reg().ndarray);
    if (is_array < 0) throw py::error_already_set();
    if (!is_array) {
        // The text is the record class's own; a note says which record.
        raise_noted(reg().AssemblyError,
                    make_str("The type of " + py::str(class_name(self)).cast<std::string>() +
                             ".envelop must be one of np.ndarray or wf.Waveform"),
                    steal(PyUnicode_FromFormat("%U holds %.200s %U", who_of(self).ptr(),
                                               Py_TYPE(env.ptr())->tp_name, brief_repr(env).ptr())));
    }
    check_shape(self, env);
    return env;
}

// The samples scaled by envelope_quant, and the values the range check
// reads. Integers and bools scale as 64-bit floats, which hold every product
// the memory can take exactly, so no product wraps in the samples' own type
// unseen; floats keep their type, as the cast reads them; numbers in an
// object array are checked as the floats their products give.
py::object scale(py::handle self, py::object& samples, py::object& checked) {
    py::object np = module_global(reg().module_dict, TVK_NAME("np"));
    py::object ma = read_attr(np, TVK_NAME("ma"));
    if (is_instance(samples, read_attr(ma, TVK_NAME("MaskedArray"))))  // nothing masked: its data
        samples = call_method(ma, TVK_NAME("getdata"), {samples});
    const char k = dtype_kind(samples);
    py::object quant = config(TVK_NAME("envelope_quant"));
    if (k == 'b' || k == 'i' || k == 'u') {
        checked = num_mul(widened_for_scaling(samples), quant);
        return checked;
    }
    py::object scaled = num_mul(samples, quant);  // a new array: the record's samples stay as they were
    checked = scaled;
    if (k == 'O') {
        try {
            checked = float64_values(scaled);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError)) throw;
            raise_assembly_error(text_of(who_of(self)) + " holds a sample whose product with envelope_quant no "
                                 "float holds: envelope memory takes finite samples only");
        }
    }
    return scaled;
}

py::object envelope_bytes(const Call& c) {
    static const Signature sig("__bytes__", {"self"}, 1);
    auto a = bind<1>(sig, c);
    py::handle self = a[0];
    py::object samples = samples_of(self, true);
    py::object checked;
    py::object scaled = scale(self, samples, checked);
    py::object dtype = config(TVK_NAME("envelope_dtype"));
    check_samples(self, samples, checked, dtype);
    py::object typed = call_method(scaled, TVK_NAME("astype"), {dtype});
    return call_method(typed, TVK_NAME("tobytes"));
}

// Two sample arrays of one shape and the same values, NaN equal to NaN (a
// record equals its copy). Objects have no isnan: a NaN among them is the
// value unequal to itself.
bool samples_equal(py::handle x, py::handle y) {
    py::object np = module_global(reg().module_dict, TVK_NAME("np"));
    py::object array_equal = read_attr(np, TVK_NAME("array_equal"));
    py::object kw = steal(PyDict_New());
    set_item(kw, TVK_NAME("equal_nan"), py::bool_(true));
    PyObject* r = PyObject_Call(array_equal.ptr(), tuple_of({x, y}).ptr(), kw.ptr());
    if (r) return truth(steal(r));
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    if (truth(call(array_equal, {x, y}))) return true;
    py::object a = call_method(np, TVK_NAME("asarray"), {x}), b = call_method(np, TVK_NAME("asarray"), {y});
    if (!compare(read_attr(a, TVK_NAME("shape")), read_attr(b, TVK_NAME("shape")), Py_EQ)) return false;
    try {
        auto ne = [](py::handle u, py::handle v) { return steal(PyObject_RichCompare(u.ptr(), v.ptr(), Py_NE)); };
        py::object both_nan = steal(PyNumber_And(ne(a, a).ptr(), ne(b, b).ptr()));
        py::object same = steal(PyNumber_Or(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)).ptr(),
                                            both_nan.ptr()));
        return truth(call_method(same, TVK_NAME("all")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return false;  // values that do not compare one by one
    }
}

// Fields compared as the generated equality does (the same object is equal
// to itself), but samples as one truth value: equal in shape and values.
py::object envelope_eq(const Call& c) {
    static const Signature sig("__eq__", {"self", "other"}, 2);
    auto a = bind<2>(sig, c);
    py::handle self = a[0], other = a[1];
    if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    for (PyObject* name : {TVK_NAME("tag"), TVK_NAME("envelop")}) {
        py::object x = read_attr(self, name), y = read_attr(other, name);
        if (x.ptr() == y.ptr()) continue;
        bool equal;
        if (is_instance(x, reg().ndarray) || is_instance(y, reg().ndarray))
            equal = samples_equal(x, y);
        else
            equal = truth(steal(PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ)));
        if (!equal) return py::bool_(false);
    }
    return py::bool_(true);
}

PyObject* g_envelope_bytes = nullptr;  // QInsEnvelop.__bytes__, held for the process

}  // namespace

void check_envelope_record(py::handle rec) {
    // A class with a byte form of its own decides for itself.
    py::object own = read_attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(rec.ptr()))), TVK_NAME("__bytes__"));
    if (own.ptr() == g_envelope_bytes) samples_of(rec, false);
}

void register_envelope(py::module_& m) {
    Registry& r = reg();
    py::handle ndarray(r.ndarray);
    ClassBuilder b("QInsEnvelop", kModule);
    b.base(r.TVKCommand)
        .method("__post_init__", method<post_init>())
        .method("__bytes__", method<envelope_bytes>())
        .method("__eq__", method<envelope_eq>());
    r.QInsEnvelop = publish(m, "QInsEnvelop", build_dataclass(b, {{"envelop", ndarray}}));
    g_envelope_bytes = read_attr(py::handle(r.QInsEnvelop), TVK_NAME("__bytes__")).release().ptr();
}

}  // namespace tvk::assembler
