// Module configuration, AssemblyError, the tag mixin and the abstract root of
// every instruction.
#include <pybind11/pybind11.h>

#include "ir.hpp"

#include "common/mapping.hpp"
#include "common/text.hpp"

namespace tvk::ir {

// The flag class refuses to rebind its members, so each is read once.
py::object sim_type(PyObject* member) {
    // Up to eight (member, value) pairs, matched by pointer identity of the interned name. Each
    // value keeps an extra reference. Once all eight slots are filled, other members are read
    // afresh on every call.
    static std::pair<PyObject*, PyObject*> known[8] = {};  // (interned name, member), kept for the process
    for (auto& [name, value] : known) {
        if (name == member) return py::reinterpret_borrow<py::object>(value);
        if (!name) {
            // The read comes before the slot is claimed, so a failing read leaves the slot empty.
            py::object v = read_attr(reg().SimIRType, member);
            name = member;
            value = v.inc_ref().ptr();
            return v;
        }
    }
    return read_attr(reg().SimIRType, member);
}

py::object compile_param(py::handle self, PyObject* key, py::handle fallback) {
    py::object kernel = getattr(self, TVK_NAME("kernel"));
    // Looks `key` up in the owning kernel's `compile_params`, handing `fallback` to `mapping_get`
    // as the value for an absent key.
    return mapping_get(getattr(kernel, TVK_NAME("compile_params")), key, fallback);
}

void raise_assembly_error(const std::string& message) {
    PyErr_SetString(reg().AssemblyError, message.c_str());
    throw py::error_already_set();
}

void raise_assembly_error(py::handle self, const char* message) {
    PyObject* name = PyType_GetName(Py_TYPE(self.ptr()));
    if (!name) throw py::error_already_set();
    // The exception is built with two arguments, the short type name and the message. For example,
    // `AssemblyError('IRLoop', msg)` shows both in its args.
    PyObject* exc = PyObject_CallFunction(reg().AssemblyError, "Os", name, message);
    Py_DECREF(name);
    if (!exc) throw py::error_already_set();
    // Given an instance, this raises that exact object rather than constructing a new one.
    PyErr_SetObject(reg().AssemblyError, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// A missing `kernel` keyword leaves the field None. Other keywords are not looked at here.
void base_fields(PyObject* self, PyObject* kwargs) {
    PyObject* kernel = nullptr;
    if (kwargs) {
        kernel = PyDict_GetItemWithError(kwargs, TVK_NAME("kernel"));
        if (!kernel && PyErr_Occurred()) throw py::error_already_set();
    }
    static InlineFields fields({"tag", "real_wait_time", "line", "kernel", "index_map"});
    // One shared object serves as the start value for both `real_wait_time` and `line`.
    static PyObject* const zero = PyLong_FromLong(0);  // the interpreter's own small int
    // The tag comes from the mixin's `generate_tag` property before any field is set.
    py::object tag = generate_tag_of(self, reg().tag_property);
    // A fresh dict for each instance, so no two instructions share an `index_map`.
    py::object index_map = steal(PyDict_New());
    fields.set(self, {tag.ptr(), zero, zero, kernel ? kernel : Py_None, index_map.ptr()});
}

namespace {

// zlv_config(name, value): one key of the module's global_config, looked up
// at the call so a rebound dictionary is the one changed.
py::object zlv_config(const Call& c) {
    static const Signature sig("zlv_config", {"name", "value"}, 2);
    auto b = bind<2>(sig, c);
    // Read from the module dict on every call, so a rebound `global_config` is the one written.
    py::object cfg = module_global(reg().module_dict, TVK_NAME("global_config"));
    if (PyObject_SetItem(cfg.ptr(), b.v[0], b.v[1]) < 0) throw py::error_already_set();
    return py::none();
}

// IRBase(**kwargs): the five common fields; ends the constructor chain.
py::object base_init(const Call& c) {
    static const Signature sig("__init__", {"self"}, 1, Signature::VarKw);
    // With no keywords `b.kwargs` is empty, and `base_fields` then gets null and sets kernel to
    // None.
    auto b = bind_init<1>(sig, c);
    base_fields(b.v[0], b.kwargs ? b.kwargs.ptr() : nullptr);
    return py::none();
}

py::object text_form(py::handle self) {
    PyObject* s = PyObject_Str(self.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object base_repr(const Call& c) {
    py::handle self = self_only(c, "__repr__");
    py::object tag = py_str(read_attr(self, TVK_NAME("tag")));
    py::object text = text_form(self);
    // Example: a type `IRLoop` with tag `t1` and text `x` gives `<IRLoop: t1>: x`.
    PyObject* r = PyUnicode_FromFormat("<%s: %U>: %U", Py_TYPE(self.ptr())->tp_name, tag.ptr(), text.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The two steps of the text form, when both are this layer's own methods
// and nothing shadows them.
OwnSteps<2>& text_steps() {
    // Built once. It checks on each use whether both steps are still this layer's own methods.
    static OwnSteps<2> gate({any_method(TVK_NAME("_check_attr")), any_method(TVK_NAME("_pack_cmd"))});
    return gate;
}

py::object base_str(const Call& c) {
    py::handle self = self_only(c, "__str__");
    if (auto path = text_steps().open(self.ptr())) {
        const MethodEntry& check = (*path)[0];
        const MethodEntry& pack = (*path)[1];
        // When the check is the default no-op, the packed line comes straight from the already
        // resolved `_pack_cmd`.
        if (check.fn == method<no_check_attr>().fn) return pack.call(self.ptr());
        check.call(self.ptr());
        // The check ran code of its own: look the line up afresh.
        return call_own(self, TVK_NAME("_pack_cmd"));
    }
    // Slow path: `_check_attr` is called unless it is the default, then `_pack_cmd`, each by
    // ordinary lookup when not an own member.
    call_own(self, TVK_NAME("_check_attr"), method<no_check_attr>().fn);
    return call_own(self, TVK_NAME("_pack_cmd"));
}

py::object base_format(const Call& c) {
    static const Signature sig("__format__", {"self", "format_spec"}, 2);
    auto b = bind<2>(sig, c);
    py::object text = text_form(b[0]);
    // The spec applies to the text form, so `f"{ins:>20}"` right-aligns the packed line in 20
    // columns.
    PyObject* r = PyObject_Format(text.ptr(), b.v[1]);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object base_len(const Call& c) {
    py::handle self = self_only(c, "__len__");
    py::object text = text_form(self);
    // The length is that of the text form. An instruction whose `_pack_cmd` gives an empty string
    // has length 0.
    Py_ssize_t n = PyObject_Length(text.ptr());
    if (n < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(n));
}

}  // namespace

py::object empty_pack_cmd(const Call& c) {
    self_only(c, "_pack_cmd");
    // Interned once and returned by borrowing, so every call gives the same string object.
    static PyObject* const empty = intern("");
    return py::reinterpret_borrow<py::object>(empty);
}

py::object no_check_attr(const Call& c) {
    self_only(c, "_check_attr");
    return py::none();
}

py::object call_own(py::handle self, PyObject* name, RawFn skip) {
    if (MethodEntry own = Instance(self.ptr()).own_member(name)) {
        // An own member equal to `skip` is treated as absent work, and None is returned without
        // calling it.
        if (own.fn == skip) return py::none();
        return own.call(self.ptr());
    }
    // No own member found: an ordinary attribute lookup and call.
    return call_method(self, name);
}

void register_config(py::module_& m) {
    Registry& r = reg();
    // The dict is kept so `zlv_config` can find whichever `global_config` is bound at call time.
    r.module_dict = keep(m, "__dict__");
    // The names a Python module of this kind would import.
    py::module_ math = py::module_::import("math");
    m.attr("math") = math;
    m.attr("ceil") = math.attr("ceil");
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("abc") = py::module_::import("abc");
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"Union", "List", "Tuple", "Dict", "TYPE_CHECKING"}) m.attr(n) = typing.attr(n);
    m.attr("IntFlag") = py::module_::import("enum").attr("IntFlag");
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    r.numpy = keep(np);
    r.np_zeros = keep(np, "zeros");

    // Left empty here, to be filled once every class exists.
    m.attr("__all__") = py::list();  // filled once every class exists
    py::dict cfg;
    cfg["play_zero_step"] = 32;
    cfg["OUTSrate"] = 8e9;
    cfg["capture_step"] = 1.6e-8;
    cfg["max_capture_width"] = 2.048e-6;
    cfg["envelope_dtype"] = np.attr("int16");
    cfg["envelope_step"] = 64;
    cfg["envelope_quant"] = 16383;
    cfg["envelope_cache"] = 204800;
    // The head holds 16 entries: the four given values followed by twelve zeros, stored as int16.
    py::list head;
    head.append(2);
    head.append(0);
    head.append(0);
    head.append(4096);
    for (int i = 0; i < 12; ++i) head.append(0);
    cfg["envelope_head"] = np.attr("array")(head, np.attr("int16"));
    cfg["IRWait_overhead"] = 5;
    m.attr("global_config") = cfg;
    add_function(m, "zlv_config", method<zlv_config>());

    // Subclasses RuntimeError, so handlers for RuntimeError also catch it.
    r.AssemblyError = publish(m, "AssemblyError", make_exception("AssemblyError", kModule, PyExc_RuntimeError));
    r.GenTagMixin = publish(m, "GenTagMixin", make_gen_tag_mixin(kModule));
    // The property itself, as the class gives it.
    r.tag_property = pin(py::handle(r.GenTagMixin).attr("generate_tag"));
}

void register_base(py::module_& m) {
    py::object abc_cls = py::module_::import("abc").attr("ABC");
    // `register_config` must run first, because `GenTagMixin` is taken from the registry.
    PyObject* cls = define_class(m, kModule, "IRBase", {reg().GenTagMixin, abc_cls.ptr()}, [](ClassBuilder& b) {
        b.method("__init__", method<base_init>())
            .method("__repr__", method<base_repr>())
            .method("__str__", method<base_str>())
            .method("__format__", method<base_format>())
            .method("__len__", method<base_len>())
            .abstract_method("_pack_cmd", method<empty_pack_cmd>(), {{"return", "str"}})
            .abstract_method("_check_attr", method<no_check_attr>())
            .abstract_property("overhead", getter<const_int<0>>())
            .abstract_property("wait_time", getter<const_int<0>>());
    });
    reg().IRBase = cls;
    // Held, so that no other object can ever be taken for it.
    reg().base_init = keep(py::handle(reinterpret_cast<PyTypeObject*>(cls)->tp_dict)[py::str("__init__")]);
}

}  // namespace tvk::ir
