// Instance tests of the walks, remembered per exact type. A walk asks a few
// classes of every item, and its items are of a few types: the answer for a
// type is kept where it cannot differ between objects of that type (their
// class is their type: the generic attribute access and object's own
// __class__) and the class's test is the interpreter's own or ABCMeta's
// pinned one. A kept answer is used while the type and ABCMeta keep the
// version tags they had when it was asked: a change to a class in the
// type's MRO (its __bases__, a hook) is a change to the type, and the test
// of a class outside it is decided by its metaclass and abc's own caches,
// which answer again what they answered once until a registration, which
// the walk's scope answers for (instance_test.hpp). Answers are taken from
// walk to walk (WalkTypes) only in one epoch of the ABC cache token, while
// ABCMeta, its checks and each class keep their tags and metaclasses; a yes
// the type's MRO does not give is never kept. Every answer kept is used
// only while the token keeps the count it was asked at, so that a
// registration made by code the walk runs is seen at once. Anything else goes to
// is_instance (and its memo) every time. Without version tags (the generic
// build) nothing is kept.
#pragma once

#include <cstdint>

#include "instance_memo.hpp"

namespace tvk {

// Where a type's slot is in a table of 64 (a power of two): it starts at
// its home slot and takes the next free one; a table keeps one free slot at
// least, which ends every search.
namespace type_slots {
constexpr int kSlots = 64;
// Types lie a few hundred bytes apart: the multiply spreads them over the
// whole table.
inline std::size_t home(const PyTypeObject* tp) {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tp));
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 58) & (kSlots - 1);
}
static_assert(kSlots == 64, "home() gives six bits");
// The slot tp has taken, or nullptr. Types that share a home are common
// enough with a dozen types: the one that came second is found here too.
template <class Slot>
[[gnu::always_inline]] inline const Slot* lookup(const Slot* slots, const PyTypeObject* tp) {
    for (std::size_t h = home(tp);; h = (h + 1) & (kSlots - 1)) {
        const Slot& s = slots[h];
        if (s.type == tp) return &s;
        if (!s.type) return nullptr;
    }
}
// The slot of tp, taken now if it has none (`*fresh` says so); nullptr
// once `used` has reached `max`.
template <class Slot>
Slot* take(Slot* slots, int& used, int max, PyTypeObject* tp, bool* fresh) {
    if (fresh) *fresh = false;
    const std::size_t h = home(tp);
    for (int k = 0; k < kSlots; ++k) {
        Slot& s = slots[(h + k) & (kSlots - 1)];
        if (s.type == tp) return &s;
        if (s.type) continue;
        if (used >= max) return nullptr;
        s.type = tp;
        ++used;
        if (fresh) *fresh = true;
        return &s;
    }
    return nullptr;
}
}  // namespace type_slots

// The slots of one walk's table, one per exact type met. A type taken is
// held while the table lives; past `Max` types none is taken. `Slot` has a
// member `PyTypeObject* type` and starts empty.
template <class Slot, int Max>
class TypeSlots {
public:
    static constexpr int kSlots = type_slots::kSlots;
    static_assert(Max < kSlots, "free slots left");

    TypeSlots() = default;
    TypeSlots(const TypeSlots&) = delete;
    TypeSlots& operator=(const TypeSlots&) = delete;
    ~TypeSlots() {
        for (Slot& s : slots_) Py_XDECREF(reinterpret_cast<PyObject*>(s.type));
    }

    [[gnu::always_inline]] const Slot* lookup(const PyTypeObject* tp) const { return type_slots::lookup(slots_, tp); }
    Slot* find(PyTypeObject* tp, bool* fresh = nullptr) {
        bool taken;
        Slot* s = type_slots::take(slots_, used_, Max, tp, &taken);
        if (taken) Py_INCREF(tp);
        if (fresh) *fresh = taken;
        return s;
    }

private:
    Slot slots_[kSlots];
    int used_ = 0;
};

// What the walks of one module have learnt of its types, kept from walk to
// walk and from call to call: plain data for the process (all zero until a
// walk keeps something; define it at namespace scope), one per numbering of
// classes, which is then fixed for the process. Types are not held: a
// version tag is never handed out twice, so a type that died is not taken
// for a new one at its address. The table holds the answers of one
// generation: a walk takes them up when they were asked in the same state
// (TypeTests::TypeTests), else starts a new generation and an empty table.
struct WalkTypes {
    static constexpr int kClasses = 32;  // class numbers 0..31
    static constexpr int kMax = 40;      // types kept at once
    struct Slot {
        PyTypeObject* type;  // not held
        unsigned tag;
        std::uint32_t known, member;
        bool plain;  // at `tag`: its objects report it as their class
    };
    Slot slots[type_slots::kSlots];
    int used;
    // The state the answers of generation `gen` were asked in: the ABC
    // cache token's epoch, ABCMeta's tag, and per class number the class
    // (held), its metaclass and tag.
    std::uint64_t gen, epoch;
    unsigned abc_tag;
    std::uint32_t kept;  // class numbers with a class
    PyObject* classes[kClasses];
    PyObject* metas[kClasses];
    unsigned class_tags[kClasses];
};

// Lets go of the classes of a memo that does not last for the process.
void release(WalkTypes& memo);

class TypeTests {
public:
    static constexpr int kClasses = WalkTypes::kClasses;

    explicit TypeTests(WalkTypes& memo);
    TypeTests(const TypeTests&) = delete;
    TypeTests& operator=(const TypeTests&) = delete;

    // isinstance(obj, cls), `k` being the number the memo's walks give cls:
    // one class a number, for the process.
    [[gnu::always_inline]] bool is(PyObject* obj, int k, PyObject* cls) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls) return true;
        const int r = kept(obj, k, cls);
        if (r >= 0) return r != 0;
        return ask(obj, k, cls);
    }
    // The answer kept for obj's type and class number k, cls being the
    // class of that number (1 or 0); -1 when none holds.
    [[gnu::always_inline]] int kept(PyObject* obj, int k, PyObject* cls) const {
        PyTypeObject* tp = Py_TYPE(obj);
        const WalkTypes::Slot* s = slot_of(tp);
        const std::uint32_t bit = 1u << (k & (kClasses - 1));  // k is checked below
        // Every slot taken is of the walk's generation. A kept tag is never
        // 0, and a modified type's tag is 0 until it is given a new one:
        // equal tags are unchanged types (the class's metaclass too: ABCMeta
        // as the walk began, or type).
        // The ABC token too: code run during the walk may register a
        // virtual subclass, which changes no tag.
        if (static_cast<unsigned>(k) < kClasses && s && (s->known & bit) && s->tag == tp->tp_version_tag &&
            holds(k, cls) && token_now() == count_)
            return (s->member & bit) != 0;
        return -1;
    }
    bool is(py::handle obj, int k, py::handle cls) { return is(obj.ptr(), k, cls.ptr()); }
    // kept() for the class numbers in Mask at once (those in `also`),
    // classes[k] being the class of number k: `known` gets the numbers whose
    // answer holds, and the result their answers (bit k: a member).
    template <std::uint32_t Mask>
    [[gnu::always_inline]] std::uint32_t kept(PyObject* obj, std::uint32_t also, PyObject* const* classes,
                                              std::uint32_t& known) const {
        known = 0;
        PyTypeObject* tp = Py_TYPE(obj);
        const WalkTypes::Slot* s = slot_of(tp);
        if (!s || s->tag != tp->tp_version_tag || token_now() != count_) return 0;
        known = holding<Mask>(classes, s->known & also & Mask);
        return s->member & known;
    }

private:
    // The class's metaclass is still, unchanged, the one its kept answers
    // were asked under (code run during the walk may give the class another,
    // or change ABCMeta). Read only for a class number with an answer kept,
    // which has its tag set.
    [[gnu::always_inline]] bool holds(int k, PyObject* cls) const {
        return Py_TYPE(cls)->tp_version_tag == meta_tags_[k];
    }
    // The numbers of `asked` (within M) whose class still has the metaclass
    // its answers were asked under.
    template <std::uint32_t M>
    [[gnu::always_inline]] std::uint32_t holding(PyObject* const* classes, std::uint32_t asked) const {
        if constexpr (M == 0) {
            return 0;
        } else {
            constexpr int k = __builtin_ctz(M);
            constexpr std::uint32_t bit = 1u << k;
            return ((asked & bit) && holds(k, classes[k]) ? bit : 0u) | holding<M & (M - 1)>(classes, asked);
        }
    }
    bool ask(PyObject* obj, int k, PyObject* cls);
    // instance_memo::token_count(), through the count's place as the walk
    // began: it is set once, before any walk (prepare_instance_tests).
    [[gnu::always_inline]] unsigned long long token_now() const { return __atomic_load_n(token_, __ATOMIC_RELAXED); }
    // The slot of tp: a walk asks of runs of items of one type, so the slot
    // last found is looked at first (it holds tp still, or it is passed by).
    [[gnu::always_inline]] const WalkTypes::Slot* slot_of(const PyTypeObject* tp) const {
        if (last_->type == tp) return last_;
        const WalkTypes::Slot* s = type_slots::lookup(slots_, tp);
        if (s) last_ = s;
        return s;
    }
    bool class_plain(int k, PyObject* cls);
    // No answer kept yet.
    void clear();
    bool take_up_classes(const WalkTypes& memo);
    // The answer into a table of slots.
    void keep(WalkTypes::Slot* slots, int& used, PyTypeObject* tp, unsigned tag, bool plain, std::uint32_t bit,
              bool result);

    WalkTypes& memo_;
    std::uint64_t gen_ = 0;  // 0: nothing is kept
    // The walk's own copy of the memo's slots as it began, and what it has
    // asked since: read here, every item is read at the walk's own place.
    WalkTypes::Slot slots_[type_slots::kSlots];
    int used_ = 0;
    mutable const WalkTypes::Slot* last_ = slots_;
    // Per class number: the metaclass its test was last judged under
    // (`asked_` says which are), whether that test looks at nothing but the
    // type, and the tag (never 0) of the last metaclass judged so.
    std::uint32_t asked_ = 0, plain_ = 0;
    PyObject* asked_meta_[kClasses];
    unsigned meta_tags_[kClasses];
    PyTypeObject* abc_meta_;  // ABCMeta
    unsigned abc_tag_;        // its tag as the walk began
    unsigned long long count_ = 0;  // the ABC token's count every answer kept was asked at
    const unsigned long long* token_;  // where the count is read
};

// One object's instance tests against a few class numbers (Mask, bit k for
// number k): the answers `tests` keeps, read in one look through
// tests.kept<Mask>(obj, known), and any other asked through tests.is(obj, k)
// when the caller asks for it. Asking may run code, after which no answer
// read in the look holds: they are all asked from then on. The caller runs
// no code of its own between the look and the tests, or forget()s after.
template <class Tests, std::uint32_t Mask>
class KindsOf {
public:
    KindsOf(Tests& tests, PyObject* obj) : tests_(tests), obj_(obj) {
        member_ = tests.template kept<Mask>(obj, known_);
    }
    template <class K>
    [[gnu::always_inline]] bool is(K k) const {
        const std::uint32_t bit = 1u << static_cast<int>(k);
        if (known_ & bit) return (member_ & bit) != 0;
        known_ = 0;
        return tests_.is(obj_, k);
    }
    void forget() { known_ = 0; }

private:
    Tests& tests_;
    PyObject* obj_;
    mutable std::uint32_t known_;
    std::uint32_t member_;
};

// A walk's TypeTests with its classes by number (classes[k] the class of
// number k), as KindsOf asks them.
struct NumberedTests {
    TypeTests& tests;
    PyObject* const* classes;
    template <std::uint32_t Mask>
    [[gnu::always_inline]] std::uint32_t kept(PyObject* obj, std::uint32_t& known) const {
        return tests.kept<Mask>(obj, Mask, classes, known);
    }
    template <class K>
    bool is(PyObject* obj, K k) const {
        return tests.is(obj, static_cast<int>(k), classes[static_cast<int>(k)]);
    }
};

// The mask of some class numbers.
constexpr std::uint32_t class_bits() { return 0; }
template <class K, class... More>
constexpr std::uint32_t class_bits(K k, More... more) {
    return (1u << static_cast<int>(k)) | class_bits(more...);
}

}  // namespace tvk
