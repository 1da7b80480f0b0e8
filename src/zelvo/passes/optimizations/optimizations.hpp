// Shared declarations of module tarvok.zelvo._optimizations.
#pragma once

#include "common/kit.hpp"
#include "common/instance_test.hpp"
#include "common/type_tests.hpp"
#include "common/walk.hpp"

namespace tvk::optimizations {

inline constexpr const char* kModule = "tarvok.zelvo._optimizations";

// The instruction classes the optimizers test; taken from _ir at init (the
// module holds the classes for the process).
enum Cat { kUnfix, kPlay, kPlayIQ, kWaitTrig, kWait, kDelay, kLoadDDR, kJumpCond, kJumpInside, kPlaceholder,
           kLoop, kJumpNormal, kNumCats };
inline constexpr const char* kCatNames[kNumCats] = {
    "UnfixIR", "IRPlayImm",         "IRPlaycImm",   "IRWaitTrig",    "IRWait", "IRDelay",
    "LoadDDRIR", "IRJumpConditional", "IRJumpInside", "IRPlaceholder", "IRLoop", "IRJumpImmNormal"};

struct Registry {
    PyObject* cats[kNumCats];
    PyObject* BaseOptimizer;
    // numpy's float64, the __round__ it finds, and the builtin round.
    PyObject *np_float64, *np_round, *round;
    // numpy's rint, and the entry of numpy's table of number operations
    // that holds it (nullptr: not found).
    PyObject* np_rint;
    PyObject* const* np_rint_slot;
};
inline Registry& reg() { return module_registry<Registry>(); }

// The module's walks' answers per type, numbered by Cat.
inline WalkTypes walk_types;

// isinstance(obj, <class of c>), remembered by the walk of `t`; the entry
// points run inside an InstanceTestScope.
[[gnu::always_inline]] inline bool is(TypeTests& t, py::handle obj, Cat c) { return t.is(obj.ptr(), c, reg().cats[c]); }

// One item's tests against a few categories in one look.
template <std::uint32_t Mask>
using Kinds = KindsOf<const NumberedTests, Mask>;

// Item i of `seq` (a new reference), or nullptr past the end: a list read
// directly, anything else through len() and indexing.
py::object item_at(py::handle seq, Py_ssize_t i, Py_ssize_t fixed_len);

void register_base(py::module_& m);
void register_amp(py::module_& m);
// Finds numpy's table entry of rint (Registry::np_rint_slot).
void find_numpy_rint(py::handle numpy);
void register_ddr(py::module_& m);

}  // namespace tvk::optimizations
