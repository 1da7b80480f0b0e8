// Shared declarations of module tarvok.zelvo._translate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/kit.hpp"
#include "common/instance_test.hpp"
#include "common/type_tests.hpp"
#include "common/walk.hpp"

namespace tvk::translate {

inline constexpr const char* kModule = "tarvok.zelvo._translate";

// The instruction classes the translators test, in the bit order of Cat.
enum Cat {
    kUnfix, kJumpImm, kFix, kPre, kOverlap, kNop, kDelay, kWait, kPlaceholder, kConditional, kInside,
    kEnvelope, kWaveform, kFreqlist, kDemodule, kArb, kLoadDDR, kLoadDDRImm, kNumCats
};
inline constexpr const char* kCatNames[kNumCats] = {
    "UnfixIR", "JumpImmIR", "FixIR", "PreIR", "OverlapIR", "IRNop", "IRDelay", "IRWait", "IRPlaceholder",
    "IRJumpConditional", "IRJumpInside", "IREnvelope", "IRWaveform", "IRFreqlist", "IRDemodule", "IRArbWaveform",
    "LoadDDRIR", "IRLoadDDRImm",
};
inline constexpr std::uint32_t bit(Cat c) { return std::uint32_t{1} << c; }

// The module's registry (common/module.hpp).
struct Registry {
    PyObject* cats[kNumCats];
    PyObject *np_frombuffer, *np_ndarray;
    // IRBase's own __len__ / __format__: an instruction whose class keeps them
    // has str() as its text for both.
    PinnedFunction base_len, base_format;
    // IRBase's own __str__, and the entry of its _check_attr (which checks
    // nothing): together, str() is the line of the class's _pack_cmd.
    PinnedFunction base_str;
    RawFn no_check_attr;
    PyObject* NormalTranslator;
    PinnedFunction get_longest_len;  // NormalTranslator's static method itself
};
inline Registry& reg() { return module_registry<Registry>(); }

// The module's walks' answers per type, numbered by Cat.
inline WalkTypes walk_types;

// isinstance(obj, <class of c>), remembered by the walk of `t`; the entry
// points run inside an InstanceTestScope.
[[gnu::always_inline]] inline bool is(TypeTests& t, py::handle obj, Cat c) { return t.is(obj.ptr(), c, reg().cats[c]); }

// The types of a walk's items known to be none of some categories (bit(Cat)
// values) from the answers the walk keeps (TypeTests::kept): an item of
// such a type is told at one look, where the walk would have asked each
// category and been told no. A kept answer cannot change while no Python
// code runs, so this holds only while none runs between the items so told:
// the caller runs none for them and walks an exact list or tuple (no
// iterator's code, no item freed under it; else `usable` is false and every
// item is asked). Any other item (a category, or an answer not kept) makes
// it forget every type before the caller goes on, as the caller may run
// code for that item.
class NoneOf {
public:
    NoneOf(TypeTests& tests, bool usable) : tests_(tests), usable_(usable) {}
    NoneOf(const NoneOf&) = delete;
    NoneOf& operator=(const NoneOf&) = delete;

    // obj is of none of the categories `wanted`, known without asking
    // anything.
    [[gnu::always_inline]] bool none(py::handle obj, std::uint32_t wanted) {
        PyTypeObject* tp = Py_TYPE(obj.ptr());
        Seen& s = seen_[home(tp)];
        return (s.type == tp && (s.none & wanted) == wanted) || learn(obj.ptr(), tp, s, wanted);
    }
    void forget() {
        for (Seen& s : seen_) s = Seen{};
    }

private:
    struct Seen {
        PyTypeObject* type = nullptr;
        std::uint32_t none = 0;  // the categories it is none of
    };
    static constexpr std::size_t kSeen = 16;
    static std::size_t home(const PyTypeObject* tp) {
        const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tp));
        return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 60);
    }
    static_assert(kSeen == 16, "home() gives four bits");
    bool learn(PyObject* obj, PyTypeObject* tp, Seen& s, std::uint32_t wanted) {
        if (!usable_) return false;  // nothing is ever kept
        std::uint32_t none = s.type == tp ? s.none : 0;
        for (std::uint32_t left = wanted & ~none; left; left &= left - 1) {
            const int c = __builtin_ctz(left);
            PyObject* cls = reg().cats[c];
            // what is() answers without running anything
            if (reinterpret_cast<PyObject*>(tp) == cls || tests_.kept(obj, c, cls) != 0) {
                forget();
                return false;
            }
            none |= 1u << c;
        }
        s.type = tp;
        s.none = none;
        return true;
    }

    TypeTests& tests_;
    const bool usable_;
    Seen seen_[kSeen];
};

// ---- flattening ----

// The flat program and the tags that map to a position without being borne
// there (landing placeholders whose tag went to a jump that keeps its own,
// all but the last of a run, and those at the very end).
struct Flat {
    py::list program;
    std::vector<std::pair<py::object, std::size_t>> aliases;  // (tag, position), by position
};
// unfold_ir with the placeholders' tags accounted for; `ir_list` must be a list.
Flat flatten(py::handle ir_list);

// ---- translation ----

// translate_ir(self, ir_list, **kwargs) of both translators, bound: the list
// must be a list and the kernel keyword present and not None.
struct TranslateCall {
    py::handle self, ir_list;
    py::object kernel, kwargs;
};
TranslateCall bind_translate(const Call& c);
// Unpacks a method's (value, rest) result; rest must be a list.
std::pair<py::object, py::object> value_and_rest(py::handle result);

void register_flatten(py::module_& m);
void register_normal(py::module_& m);
void register_ddr(py::module_& m);

}  // namespace tvk::translate
