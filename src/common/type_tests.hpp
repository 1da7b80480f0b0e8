// Instance tests of one walk, remembered per exact type. A walk asks a few
// classes of every item, and its items are of a few types: the answer for a
// type is kept where it cannot differ between objects of that type (their
// class is their type: the generic attribute access and object's own
// __class__) and the class's test is the interpreter's own or ABCMeta's
// pinned one. A kept answer is used while the type and ABCMeta keep the
// version tags they had when it was asked: a change to a class in the
// type's MRO (its __bases__, a hook) is a change to the type, and the test
// of a class outside it is decided by its metaclass and abc's own caches,
// which answer again what they answered once until a registration, which
// the walk's scope answers for (instance_test.hpp). Anything else goes to
// is_instance (and its memo) every time. Without version tags (the generic
// build) nothing is kept.
#pragma once

#include <cstdint>

#include "instance_memo.hpp"

namespace tvk {

// The slots of one walk's table, one per exact type met: each type starts
// at its home slot and takes the next free one. A type taken is held while
// the table lives; past `Max` types none is taken. `Slot` has a member
// `PyTypeObject* type` and starts empty.
template <class Slot, int Max>
class TypeSlots {
public:
    static constexpr int kSlots = 64;
    static_assert(Max < kSlots, "free slots left");

    TypeSlots() = default;
    TypeSlots(const TypeSlots&) = delete;
    TypeSlots& operator=(const TypeSlots&) = delete;
    ~TypeSlots() {
        for (Slot& s : slots_) Py_XDECREF(reinterpret_cast<PyObject*>(s.type));
    }

    // The home slot of tp, which may hold another type.
    [[gnu::always_inline]] Slot& home_of(const PyTypeObject* tp) { return slots_[home(tp)]; }
    // The slot of tp, taken now if it has none (`*fresh` says so); nullptr
    // once the table is full.
    Slot* find(PyTypeObject* tp, bool* fresh = nullptr) {
        if (fresh) *fresh = false;
        const std::size_t h = home(tp);
        for (int k = 0; k < kSlots; ++k) {
            Slot& s = slots_[(h + k) & (kSlots - 1)];
            if (s.type == tp) return &s;
            if (s.type) continue;
            if (used_ >= Max) return nullptr;
            Py_INCREF(tp);
            s.type = tp;
            ++used_;
            if (fresh) *fresh = true;
            return &s;
        }
        return nullptr;
    }

private:
    // Types lie a few hundred bytes apart: the multiply spreads them over
    // the whole table.
    static std::size_t home(const PyTypeObject* tp) {
        const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tp));
        return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 58) & (kSlots - 1);
    }
    static_assert(kSlots == 64, "home() gives six bits");

    Slot slots_[kSlots];
    int used_ = 0;
};

class TypeTests {
public:
    static constexpr int kClasses = 32;  // class numbers 0..31

    TypeTests();
    TypeTests(const TypeTests&) = delete;
    TypeTests& operator=(const TypeTests&) = delete;

    // isinstance(obj, cls), `k` being the number the walk gives cls: one
    // class a number, for the life of the object.
    [[gnu::always_inline]] bool is(PyObject* obj, int k, PyObject* cls) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (reinterpret_cast<PyObject*>(tp) == cls) return true;
        const Slot& s = slots_.home_of(tp);
        const std::uint32_t bit = 1u << k;
        // A kept tag is never 0, and a modified type's tag is 0 until it is
        // given a new one: equal tags are unchanged types.
        if (s.type == tp && (s.known & bit) && s.tag == tp->tp_version_tag && abc_tag_ == abc_meta_->tp_version_tag)
            return (s.member & bit) != 0;
        return ask(obj, k, cls);
    }
    bool is(py::handle obj, int k, py::handle cls) { return is(obj.ptr(), k, cls.ptr()); }

private:
    struct Slot {
        PyTypeObject* type = nullptr;  // strong reference while the walk lasts
        unsigned tag = 0;
        std::uint32_t known = 0, member = 0;
        bool plain = false;  // at `tag`: its objects report it as their class
    };
    bool ask(PyObject* obj, int k, PyObject* cls);
    bool class_plain(int k, PyObject* cls);

    TypeSlots<Slot, 40> slots_;
    PyObject* classes_[kClasses] = {};  // compared only
    // Per class number: whether its test looks at nothing but the type.
    std::uint32_t classes_asked_ = 0, classes_plain_ = 0;
    PyTypeObject* abc_meta_;  // ABCMeta
    unsigned abc_tag_;        // its tag as the walk began; 0: nothing is kept
};

}  // namespace tvk
