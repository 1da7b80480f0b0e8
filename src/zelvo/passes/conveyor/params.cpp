// The compile parameters a kernel of the front-end is compiled with. The
// passes and the instructions read them as they stand, so a value of the
// wrong kind failed deep in a pass with the interpreter's error, one out of
// range was blamed on an innocent line, and a misspelt key left its
// parameter at the default without a word. They are checked once a run,
// before any pass has changed an instruction.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "conveyor.hpp"

#include "common/brief.hpp"
#include "common/samples.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"

namespace tvk::conveyor {

namespace {

// The parameters the passes and the instructions read, in the order of the
// defaults, each with what it must be.
enum class Kind { Cycles, Width, Anything, Rate, Seconds, Channel, Flag };
struct Param {
    const char* name;
    Kind kind;
    const char* must;  // "must be ..."
};
constexpr Param kParams[] = {
    {"trig_align_time", Kind::Cycles, "a number of base-clock cycles, not negative"},
    {"ddr_play_bwidth", Kind::Width, "a positive integer, the bytes of a DDR sample"},
    {"envelope_type", Kind::Anything, ""},
    {"da_srate", Kind::Rate, "a positive number of samples per second"},
    {"ad_srate", Kind::Rate, "a positive number of samples per second"},
    {"base_clock", Kind::Seconds, "a positive number of seconds"},
    {"target_chnl_type", Kind::Channel, "a channel type, a str such as 'da' or 'ad'"},
    {"intra_enable", Kind::Flag, "True or False"},
};
constexpr int kParamCount = sizeof(kParams) / sizeof(kParams[0]);

// What a value is, read without running anything of its own.
struct NumberTypes {
    PyObject *bool_, *integer, *floating;
};
const NumberTypes& number_types() {
    static const NumberTypes t = [] {
        py::module_ np = py::module_::import("numpy");
        return NumberTypes{keep(np, "bool_"), keep(np, "integer"), keep(np, "floating")};
    }();
    return t;
}

bool is_bool(PyObject* o) {
    if (PyBool_Check(o)) return true;
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_Check(o)) return false;
    return is_instance(o, number_types().bool_);
}

// An integer (an int or numpy's, not a bool) as a long long; false for any
// other value, `overflow` set for one past the range.
bool integer_value(PyObject* o, long long& v, bool& overflow) {
    overflow = false;
    if (is_bool(o) || !(PyLong_Check(o) || is_instance(o, number_types().integer))) return false;
    py::object i = PyLong_CheckExact(o) ? py::reinterpret_borrow<py::object>(o) : steal(PyNumber_Index(o));
    int over = 0;
    v = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    overflow = over != 0;
    return true;
}

// A real number (an int, a float, numpy's integers and floats, a 0-d array
// of them; no bool) as a double; false for any other value.
bool real_value(PyObject* o, double& d) {
    if (is_bool(o)) return false;
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    const NumberTypes& t = number_types();
    if (!(PyLong_Check(o) || is_instance(o, t.integer) || is_instance(o, t.floating))) {
        py::object value = zero_d_value(o);
        return value && real_value(value.ptr(), d);
    }
    if (PyLong_Check(o)) {
        d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            d = HUGE_VAL;
        }
        return true;
    }
    d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// "<type>_srate", the key of the sample rate a channel type names; the two
// in use interned.
py::object srate_key(PyObject* type) {
    static PyObject* const da = intern("da");
    static PyObject* const ad = intern("ad");
    static PyObject* const da_srate = intern("da_srate");
    static PyObject* const ad_srate = intern("ad_srate");
    if (type == da) return py::reinterpret_borrow<py::object>(da_srate);
    if (type == ad) return py::reinterpret_borrow<py::object>(ad_srate);
    return steal(PyUnicode_FromFormat("%U_srate", type));
}

[[noreturn]] void refuse(PyObject* type, py::handle kernel_name, const char* param, const char* must, py::handle v) {
    PyErr_Format(type, "in kernel %U: compile parameter %s must be %s, got %.200s %U", kernel_name.ptr(), param,
                 must, Py_TYPE(v.ptr())->tp_name, brief_repr(v).ptr());
    throw py::error_already_set();
}

// Whether `v` is a sound value of `p`; refuses it otherwise.
void check_value(const Param& p, py::handle v, py::handle params, py::handle kernel_name) {
    PyObject* o = v.ptr();
    double d = 0;
    long long n = 0;
    bool overflow = false;
    switch (p.kind) {
        case Kind::Anything: return;
        case Kind::Cycles:
            if (!real_value(o, d)) refuse(PyExc_TypeError, kernel_name, p.name, p.must, v);
            if (!std::isfinite(d) || d < 0) refuse(PyExc_ValueError, kernel_name, p.name, p.must, v);
            return;
        case Kind::Width:
            if (!integer_value(o, n, overflow)) refuse(PyExc_TypeError, kernel_name, p.name, p.must, v);
            if (overflow || n < 1) refuse(PyExc_ValueError, kernel_name, p.name, p.must, v);
            return;
        case Kind::Rate:
        case Kind::Seconds:
            if (!real_value(o, d)) refuse(PyExc_TypeError, kernel_name, p.name, p.must, v);
            if (!std::isfinite(d) || d <= 0) refuse(PyExc_ValueError, kernel_name, p.name, p.must, v);
            return;
        case Kind::Flag:
            if (is_bool(o)) return;
            if (!integer_value(o, n, overflow)) refuse(PyExc_TypeError, kernel_name, p.name, p.must, v);
            if (overflow || (n != 0 && n != 1)) refuse(PyExc_ValueError, kernel_name, p.name, p.must, v);
            return;
        case Kind::Channel: {
            if (!PyUnicode_Check(o)) refuse(PyExc_TypeError, kernel_name, p.name, p.must, v);
            // The waits read the sample rate under "<type>_srate".
            py::object key = srate_key(o);
            const int held = PyDict_Contains(params.ptr(), key.ptr());
            if (held < 0) throw py::error_already_set();
            if (held) return;
            PyErr_Format(PyExc_ValueError,
                         "in kernel %U: compile parameter target_chnl_type %U names the sample rate %U, which the "
                         "compile parameters do not hold",
                         kernel_name.ptr(), brief_repr(v).ptr(), brief_repr(key).ptr());
            throw py::error_already_set();
        }
    }
}

// The position of the parameter `key` names in kParams, or -1.
int param_of(PyObject* key) {
    static PyObject* const* const names = [] {
        static PyObject* n[kParamCount];
        for (int i = 0; i < kParamCount; ++i) n[i] = intern(kParams[i].name);
        return n;
    }();
    if (!PyUnicode_Check(key)) return -1;
    for (int i = 0; i < kParamCount; ++i)
        if (key == names[i]) return i;  // the defaults' own keys
    for (int i = 0; i < kParamCount; ++i)
        if (PyUnicode_CompareWithASCIIString(key, kParams[i].name) == 0) return i;
    return -1;
}

// Every pass the kernel's pass parameters name is one of this package's:
// then a key none of the known ones is read by nothing.
bool own_passes(py::handle kernel) {
    static const std::string package = [] {
        std::string own(kModule);
        return own.substr(0, own.rfind('.') + 1);
    }();
    py::object passes = lookup_attr(kernel, TVK_NAME("pass_params"));
    if (!passes || !PyDict_Check(passes.ptr())) return false;
    bool own = true;
    auto judge = [&](py::handle cls) {
        py::object module = lookup_attr(cls, TVK_NAME("__module__"));
        own = own && module && PyUnicode_Check(module.ptr()) &&
              std::string(PyUnicode_AsUTF8(module.ptr())).rfind(package, 0) == 0;
    };
    py::object values = steal(PyDict_Values(passes.ptr()));
    for_each(values, [&](py::handle v) {
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))
            for_each(v, judge);
        else
            judge(v);
    });
    return own;
}

// Warns once a kernel of each key nothing reads.
void warn_unread(py::handle kernel, py::handle kernel_name, const std::vector<py::object>& unread) {
    if (!own_passes(kernel)) return;
    py::object said = lookup_attr(kernel, TVK_NAME("_unread_params_said"));
    if (!said || !PySet_Check(said.ptr())) {
        said = steal(PySet_New(nullptr));
        if (PyObject_SetAttr(kernel.ptr(), TVK_NAME("_unread_params_said"), said.ptr()) < 0) PyErr_Clear();
    }
    std::string list;
    int count = 0;
    for (const py::object& key : unread) {
        const int known = PySet_Contains(said.ptr(), key.ptr());
        if (known < 0) PyErr_Clear();
        if (known == 1) continue;
        if (PySet_Add(said.ptr(), key.ptr()) < 0) PyErr_Clear();
        list += (list.empty() ? "" : ", ") + text_of(brief_repr(key));
        ++count;
    }
    if (!count) return;
    std::string known;
    for (const Param& p : kParams) known += (known.empty() ? "" : ", ") + std::string(p.name);
    std::string message = "in kernel " + text_of(kernel_name) + ": compile parameter" + (count > 1 ? "s " : " ") +
                          list + (count > 1 ? " are" : " is") + " read by nothing (the compile parameters are " +
                          known + ")";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace

void check_compile_params(py::handle kernel) {
    py::object params = getattr(kernel, TVK_NAME("compile_params"));
    if (!PyDict_Check(params.ptr())) return;
    // Items taken first: a key's own comparison runs no code of ours.
    py::object items = steal(PyDict_Items(params.ptr()));
    py::object kernel_name = py_str(getattr(kernel, TVK_NAME("name")));
    py::object channel;
    std::vector<py::object> unread;
    double srate = 0, clock = 0;
    bool have_srate = false, have_clock = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        py::handle key = PyTuple_GET_ITEM(item, 0), value = PyTuple_GET_ITEM(item, 1);
        const int at = param_of(key.ptr());
        if (at < 0) {
            unread.push_back(py::reinterpret_borrow<py::object>(key));
            continue;
        }
        const Param& p = kParams[at];
        check_value(p, value, params, kernel_name);
        if (p.kind == Kind::Channel) channel = py::reinterpret_borrow<py::object>(value);
        if (p.kind == Kind::Seconds) have_clock = real_value(value.ptr(), clock);
        if (p.kind == Kind::Rate && p.name[0] == 'd') have_srate = real_value(value.ptr(), srate);
    }
    // A play reads round(da_srate * base_clock) samples a cycle.
    if (have_srate && have_clock && std::nearbyint(srate * clock) < 1) {
        py::object s = steal(PyFloat_FromDouble(srate)), c = steal(PyFloat_FromDouble(clock));
        PyErr_Format(PyExc_ValueError,
                     "in kernel %U: compile parameters da_srate %R and base_clock %R give round(da_srate * "
                     "base_clock) = 0 samples a base-clock cycle; a cycle must hold at least one sample",
                     kernel_name.ptr(), s.ptr(), c.ptr());
        throw py::error_already_set();
    }
    if (unread.empty()) return;
    // The sample rate the channel type names is read too.
    if (channel) {
        py::object key = srate_key(channel.ptr());
        std::vector<py::object> rest;
        for (py::object& k : unread)
            if (!(PyUnicode_Check(k.ptr()) && PyUnicode_Compare(k.ptr(), key.ptr()) == 0)) rest.push_back(k);
        unread.swap(rest);
    }
    if (!unread.empty()) warn_unread(kernel, kernel_name, unread);
}

}  // namespace tvk::conveyor
