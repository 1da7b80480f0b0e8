// Process-wide configuration and the module's small helpers: global_config,
// zlv_config, _align_envelope_step, QNumber, AssemblyError, GenTagMixin and
// the optional waveforms library.
#include <pybind11/pybind11.h>

#include "ostrane.hpp"
#include "common/walk.hpp"

namespace tvk::assembler {

// Looked up in the module's dict at each call rather than cached, so a reader gets whatever object
// the global_config attribute names at that moment.
py::object global_config_obj() { return module_global(reg().module_dict, TVK_NAME("global_config")); }

namespace {

// A failed import is rethrown as the pending Python error. A successful one returns a new
// reference that is never released.
PyObject* import(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw py::error_already_set();
    return m;  // leaked: modules live for the process
}


// Stores through the dict's own item assignment, so Python's key rules apply: an unhashable name
// fails there with TypeError.
py::object zlv_config(const Call& c) {
    static const Signature sig("zlv_config", {"name", "value"}, 2);
    auto a = bind<2>(sig, c);
    py::object gc = global_config_obj();
    // The value is stored before the name is checked, so an unknown key is kept and only warned
    // about afterwards.
    if (PyObject_SetItem(gc.ptr(), a[0].ptr(), a[1].ptr()) < 0) throw py::error_already_set();
    // Any key is kept, but one that nothing reads is most likely misspelt.
    static const char* const read[] = {"play_zero_step", "OUTSrate",      "capture_step",   "max_capture_width",
                                       "envelope_dtype", "envelope_step", "envelope_quant", "envelope_cache",
                                       "envelope_head"};
    // A non-string name never matches, so zlv_config(1, 2) both stores the pair and warns.
    bool known = false;
    for (const char* k : read)
        known = known || (PyUnicode_Check(a[0].ptr()) && PyUnicode_CompareWithASCIIString(a[0].ptr(), k) == 0);
    if (!known) {
        std::string keys;
        // Joins the names in table order as "play_zero_step, OUTSrate, ...", with no leading
        // separator.
        for (const char* k : read) keys += std::string(keys.empty() ? "" : ", ") + k;
        const std::string message = "zlv_config set " + repr_text(a[0]) +
                                    ", a key no part of the builder or the assembler reads (they read " + keys + ")";
        // When warnings are turned into errors, PyErr_WarnEx fails and that error propagates, even
        // though the value has already been stored.
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
    }
    return py::none();
}

// Example: nbytes 100 and step 64 give (100 + 63) // 64 = 2, then 2 * 64 = 128. An nbytes of 128
// stays 128, and 0 stays 0.
py::object align_envelope_step(const Call& c) {
    static const Signature sig("_align_envelope_step", {"nbytes"}, 1);
    auto a = bind<1>(sig, c);
    py::object step = config(TVK_NAME("envelope_step"));
    PyObject* n = a[0].ptr();
    std::int64_t nv, sv;
    // The bounds keep nv + sv - 1 and the product inside int64, and floordiv rounds toward
    // negative infinity as Python's // does. A step of 0, float operands and big ints take the
    // Python path below, where a zero step raises ZeroDivisionError.
    if (small_int(n, nv) && small_int(step.ptr(), sv) && sv != 0 && nv > -(1ll << 60) && nv < (1ll << 60) &&
        sv > -(1ll << 30) && sv < (1ll << 30))
        return py_int(num::floordiv(nv + sv - 1, sv) * sv);
    // ((nbytes + step - 1) // step) * step, then int().
    py::object s1 = steal(PyNumber_Subtract(step.ptr(), py_int(1).ptr()));
    py::object sum = steal(PyNumber_Add(n, s1.ptr()));
    py::object q = steal(PyNumber_FloorDivide(sum.ptr(), step.ptr()));
    py::object r = num_mul(q, step);
    // The final int() makes a float step give an int, so a step of 64.0 with nbytes 100 returns
    // 128, not 128.0.
    return steal(PyNumber_Long(r.ptr()));
}

// ---- QNumber: a box whose number is read when it is converted ------------

py::object value_of(py::handle self) { return read_attr(self, TVK_NAME("value")); }

// A fresh QNumber converts as 0 until its value attribute is assigned.
py::object qnumber_init(const Call& c) {
    static const Signature sig("__init__", {"self"}, 1);
    auto a = bind<1>(sig, c);
    setattr(a[0], TVK_NAME("value"), py_int(0));
    return py::none();
}

// value is read anew at each conversion, so assigning it later changes what int(), float(), str()
// and bool() return.
py::object qnumber_int(const Call& c) { return steal(PyNumber_Long(value_of(self_only(c, "__int__")).ptr())); }

py::object qnumber_float(const Call& c) {
    return steal(PyNumber_Float(value_of(self_only(c, "__float__")).ptr()));
}

py::object qnumber_str(const Call& c) { return steal(PyObject_Str(value_of(self_only(c, "__str__")).ptr())); }

py::object qnumber_bool(const Call& c) { return py::bool_(truth(value_of(self_only(c, "__bool__")))); }

// Takes the name from the instance's type, so a subclass shows its own name; a value of 5 prints
// as QNumber(5).
py::object qnumber_repr(const Call& c) {
    py::handle self = self_only(c, "__repr__");
    py::object name = read_attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), TVK_NAME("__name__"));
    py::object text = steal(PyObject_Str(value_of(self).ptr()));
    return steal(PyUnicode_FromFormat("%S(%U)", name.ptr(), text.ptr()));
}

}  // namespace

void register_config(py::module_& m) {
    Registry& r = reg();
    // This must come first: global_config_obj reads module_dict.
    r.module_dict = keep(m, "__dict__");

    PyObject* np = import("numpy");
    if (PyModule_AddObjectRef(m.ptr(), "np", np) < 0) throw py::error_already_set();
    r.ndarray = keep(np, "ndarray");
    r.np_uint32 = keep(np, "uint32");
    // struct.error is kept here because WordRangeError below is built on it.
    r.struct_error = keep(import("struct"), "error");

    import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");

    py::object int16 = py::reinterpret_borrow<py::object>(np).attr("int16");
    py::list head;
    // These four samples plus the twelve zeros below make the 16-entry head.
    for (int v : {2, 0, 0, 4096}) head.append(v);
    for (int i = 0; i < 12; ++i) head.append(0);
    py::dict gc;
    gc["play_zero_step"] = 32;
    gc["OUTSrate"] = 8e9;
    gc["capture_step"] = 1.6e-08;
    gc["max_capture_width"] = 2.048e-06;
    gc["envelope_dtype"] = int16;
    gc["envelope_step"] = 64;
    gc["envelope_quant"] = 16383;
    gc["envelope_cache"] = 204800;
    gc["envelope_head"] = py::reinterpret_borrow<py::object>(np).attr("array")(head, int16);
    // zlv_config later writes into this same dict object.
    m.attr("global_config") = gc;

    add_function(m, "zlv_config", method<zlv_config>(),
                 "zlv_config(name, value): set one entry of global_config for the whole process; every "
                 "reader looks it up at each use. The keys and their defaults: play_zero_step 32 (output "
                 "samples per zero-play step, 4 ns), OUTSrate 8e9 (output samples per second), capture_step "
                 "1.6e-08 (seconds per capture step: the capture words count it; the probe's delay words "
                 "count a fixed 16 ns), max_capture_width 2.048e-06 (seconds), envelope_dtype numpy.int16 "
                 "(envelope memory's sample type), envelope_step 64 (bytes an envelope place is aligned to), "
                 "envelope_quant 16383 (the sample value of amplitude 1.0), envelope_cache 204800 (bytes of "
                 "one drive channel's envelope memory, read when an Assembler is made), envelope_head (the 16 "
                 "int16 samples 2, 0, 0, 4096 and twelve zeros that open every envelope memory).");
    add_function(m, "_align_envelope_step", method<align_envelope_step>(),
                 "nbytes rounded up to a multiple of global_config['envelope_step'].");

    // Kept in the registry because field_types in the drive records reads reg().QNumber for the
    // width annotation, so this has to run before those records are built.
    r.QNumber = publish(m, "QNumber",
                        ClassBuilder("QNumber", kModule)
                            .method("__init__", method<qnumber_init>())
                            .method("__int__", method<qnumber_int>())
                            .method("__float__", method<qnumber_float>())
                            .method("__str__", method<qnumber_str>())
                            .method("__bool__", method<qnumber_bool>())
                            .method("__repr__", method<qnumber_repr>())
                            .attr("__doc__", py::str("A number settled later: `value` is read at each conversion."))
                            .build());
    r.AssemblyError = publish(m, "AssemblyError", make_exception("AssemblyError", kModule, PyExc_RuntimeError));
    // Subclassing struct.error lets existing `except struct.error` handlers catch the range
    // failures.
    r.WordRangeError = publish(m, "WordRangeError", make_exception("WordRangeError", kModule, r.struct_error));
    // Also an OverflowError and a ValueError: what converting such a number
    // raised before it was named, which callers may catch.
    r.WordNumberError = publish(
        m, "WordNumberError",
        make_exception("WordNumberError", kModule,
                       tuple_of({py::handle(r.WordRangeError), py::handle(PyExc_OverflowError),
                                 py::handle(PyExc_ValueError)})));
    // The doc is attached after creation, because make_exception is given only the name, the
    // module and the bases.
    setattr(py::handle(r.WordNumberError), TVK_NAME("__doc__"),
            py::str("A WordRangeError for a number that has no word: NaN, an infinity, or a frequency whose word "
                    "falls outside 32 bits; also an OverflowError and a ValueError."));
    r.GenTagMixin = publish(m, "GenTagMixin", make_gen_tag_mixin(kModule));
    // The property itself, as the class gives it.
    r.tag_property = pin(py::handle(r.GenTagMixin).attr("generate_tag"));
}

}  // namespace tvk::assembler
