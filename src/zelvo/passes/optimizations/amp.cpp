// The amplitude optimizer: immediate plays, plyi and the I/Q plyic, get
// whole-number amplitudes, at the top level and one block deep.
#include "optimizations.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace tvk::optimizations {

namespace {

template <class K>
bool is_play(const K& k) {
    return k.is(kPlay) || k.is(kPlayIQ);
}

// numpy keeps its table of number operations in its own static memory,
// which it hands out only as a new dict per call (set_numeric_ops() with no
// argument), far too dear for every play. The table is found once, as the
// module loads, in the writable segments of numpy's core module: the one
// place holding the run of operations floor .. clip as that dict gives them;
// then its rint entry is one load. Not found (another numpy), every round
// goes to numpy.
struct RintSearch {
    ElfW(Addr) base;
    PyObject* run[8];
    PyObject* const* found;
    int hits;
};

int search_segments(struct dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<RintSearch*>(data);
    if (info->dlpi_addr != s->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
        auto begin = (info->dlpi_addr + ph.p_vaddr + 7) & ~ElfW(Addr){7};
        auto end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        for (auto a = begin; a + sizeof s->run <= end; a += sizeof(PyObject*)) {
            if (std::memcmp(reinterpret_cast<const void*>(a), s->run, sizeof s->run) != 0) continue;
            s->found = reinterpret_cast<PyObject* const*>(a) + 4;
            ++s->hits;
        }
    }
    return 1;
}

}  // namespace

void find_numpy_rint(py::handle numpy) {
    Registry& r = reg();
    r.np_rint_slot = nullptr;
    if (!insides::usable()) return;
    PyObject* got = PyObject_GetAttrString(numpy.ptr(), "set_numeric_ops");
    if (!got) {
        PyErr_Clear();
        return;
    }
    py::object getter = steal(got);
    py::object table = steal(PyObject_CallNoArgs(getter.ptr()));
    if (!PyDict_Check(table.ptr())) return;
    RintSearch s{};
    const char* names[8] = {"floor", "ceil", "maximum", "minimum", "rint", "conjugate", "matmul", "clip"};
    for (int i = 0; i < 8; ++i) {
        s.run[i] = PyDict_GetItemString(table.ptr(), names[i]);
        if (!s.run[i]) return;
    }
    r.np_rint = keep(numpy, "rint");
    Dl_info where{};
    if (s.run[4] != r.np_rint || !PyCFunction_Check(getter.ptr()) ||
        !dladdr(reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(getter.ptr())), &where) || !where.dli_fbase)
        return;
    s.base = reinterpret_cast<ElfW(Addr)>(where.dli_fbase);
    dl_iterate_phdr(search_segments, &s);
    if (s.hits == 1) r.np_rint_slot = s.found;
}

namespace {

// numpy's table still gives its own rint.
bool numpy_rint_holds() {
    const Registry& r = reg();
    return r.np_rint_slot && *static_cast<PyObject* const volatile*>(r.np_rint_slot) == r.np_rint;
}

// round(x) for a numpy float64 while round is the builtin, the type's
// __round__ numpy's own and the rint of numpy's table of number operations
// (which that __round__ calls) numpy's own rint: that rounds halves to even
// and makes an int of it, raising for NaN and infinities what int() of a
// float raises, as the float's own round does. Anything else goes to
// py_round.
py::object round_of(py::handle x) {
    const Registry& r = reg();
    PyObject* o = x.ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != r.np_float64) return py_round(x);
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* round = builtins ? PyDict_GetItemWithError(builtins, TVK_NAME("round")) : nullptr;
    if (round != r.round || !r.np_round || !numpy_rint_holds() ||
        insides::type_lookup(reinterpret_cast<PyTypeObject*>(o->ob_type), TVK_NAME("__round__")) != r.np_round) {
        PyErr_Clear();
        return py_round(x);
    }
    return steal(PyLong_FromDouble(num::round_half_even(PyFloat_AS_DOUBLE(o))));
}

void round_amp(py::handle play) {
    setattr(play, TVK_NAME("amp"), round_of(getattr(play, TVK_NAME("amp"))));
}

py::object amp_optimize(const Call& c) {
    static const Signature sig("optimize_ir", {"self", "ir_list"}, 2);
    auto b = bind<2>(sig, c);
    check_list(b[1], "ir_list");
    py::handle list = b[1];
    TypeTests tests(walk_types);
    const NumberedTests t{tests, reg().cats};
    for (Py_ssize_t i = 0;; ++i) {
        py::object ir = item_at(list, i, 0);
        if (!ir) break;
        const Kinds<class_bits(kPlay, kPlayIQ, kUnfix)> k(t, ir.ptr());
        if (is_play(k)) {
            round_amp(ir);
            continue;
        }
        if (!k.is(kUnfix)) continue;
        py::object sub = getattr(ir, TVK_NAME("ir_sub"));
        Py_ssize_t n = 0;
        if (!PyList_CheckExact(sub.ptr())) {
            n = PyObject_Size(sub.ptr());
            if (n < 0) throw py::error_already_set();
        }
        for (Py_ssize_t j = 0;; ++j) {
            py::object inner = item_at(sub, j, n);
            if (!inner) break;
            if (is_play(Kinds<class_bits(kPlay, kPlayIQ)>(t, inner.ptr()))) round_amp(inner);
        }
    }
    return py::reinterpret_borrow<py::object>(list);
}

}  // namespace

void register_amp(py::module_& m) {
    define_class(m, kModule, "PlyiAmpOptimizer", {reg().BaseOptimizer}, [](ClassBuilder& b) {
        b.method("__init__", method<init_only>()).method("optimize_ir", method<with_instance_cache<amp_optimize>>());
    });
}

}  // namespace tvk::optimizations
