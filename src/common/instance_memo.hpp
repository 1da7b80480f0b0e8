// The memo behind is_instance (pyops.hpp, instance_test.hpp): the answers of
// abc instance tests per (type, class), kept while the three version tags of
// type, class and metaclass and the ABC cache token hold, and only inside
// the scope of the thread that asked. Its hit path is inline, since every pass asks it for every
// instruction; a miss goes to instance_test.cpp.
#pragma once

#include "call.hpp"
#include "insides.hpp"
#include "pinned.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace tvk::instance_memo {

struct Entry {
    PyTypeObject* type = nullptr;
    PyObject* cls = nullptr;
    unsigned int type_tag = 0, cls_tag = 0, meta_tag = 0;
    // The ABC cache token's epoch it serves every scope of, or the number
    // of the one scope it serves (both drawn from one count).
    std::uint64_t epoch = 0;
    bool result = false;
};

constexpr std::size_t kEntries = 8192;  // a power of two
inline const unsigned long long kNoCount = 0;

// Plain memory for the process: entries hold no references (a version tag
// is never handed out twice, so a type that died cannot be mistaken for a
// new one at its address).
struct State {
    Entry table[kEntries];
    std::uint64_t last_id = 0;  // the last epoch or scope number handed out
    // The count behind the ABC cache token, read in place (a count of
    // nothing, never moving, when it cannot be read: then no scope keeps
    // anything); the count a scope last read and its epoch (none while
    // `known` is false).
    const unsigned long long* token_count = &kNoCount;
    unsigned long long count = 0;
    bool known = false;
    std::uint64_t token_epoch = 0;
    PyObject* get_token = nullptr;  // abc.get_cache_token
    PyObject* abc_meta = nullptr;   // abc.ABCMeta
    PyObject* object_class = nullptr;
    // ABCMeta's __instancecheck__ and __subclasscheck__, pinned as the module
    // loads: functions of abc, whose code decides every answer kept.
    PinnedFunction abc_checks[2];
};

// Plain data, initialised before any code runs (no guard on each use); one
// per module, as the static library is linked into each.
extern State g_state;

// The scopes of one thread: how deep, the token epoch read as the
// innermost one opened, and the number of its outermost scope, which the
// answers that may change without a new token (a virtual subclass, which
// _abc_registry_clear() takes back) serve alone. All zero outside a scope.
struct Scope {
    int depth;
    std::uint64_t epoch;
    std::uint64_t id;
    unsigned long long count;  // the ABC token's count of that epoch
    bool unpinned;  // ABCMeta's checks run other code: nothing is kept
};
extern thread_local Scope t_scope;
// The thread that loaded the module keeps its scopes in plain data: every
// pass asks for every instruction, and a thread-local read from a loaded
// module is a call each time. Other threads use t_scope. A thread is told
// by its thread pointer, read inline where the compiler can.
inline const void* this_thread() {
#if defined(__x86_64__) && defined(__GNUC__) && __GNUC__ >= 11
    return __builtin_thread_pointer();
#else
    return reinterpret_cast<const void*>(pthread_self());
#endif
}
extern Scope g_loader_scope;
extern const void* const g_loader_thread;
inline Scope& this_thread_scope() { return this_thread() == g_loader_thread ? g_loader_scope : t_scope; }

// Two slots a pair may take, the second next to the first. Classes are
// made one after the other, so their addresses differ by about the size of
// a class: the mix spreads such pairs over the whole table.
inline std::size_t slot(PyTypeObject* tp, PyObject* cls) {
    auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tp) >> 4);
    auto b = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cls) >> 4);
    std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>(h >> 40) & (kEntries - 2);
}

// tp has the version tag `tag` (never 0: an entry is only kept with tags).
inline bool valid_tag(PyTypeObject* tp, unsigned int tag) { return insides::has_version(tp, tag); }

// The answer for a class made by ABCMeta itself inside a scope, from the
// table; anything else is asked of the interpreter (and kept when it may be).
bool miss(PyObject* obj, PyObject* cls);
// The ABC cache token's count now: one load. Code run while a scope is
// open may register a virtual subclass, which moves it: every answer kept
// is used only while it is the count its epoch was read at.
[[gnu::always_inline]] inline unsigned long long token_count() {
    return __atomic_load_n(g_state.token_count, __ATOMIC_RELAXED);
}
// Gives the scope the epoch of the count now, a new one when it moved since
// an epoch was last drawn.
void follow_token(Scope& scope);

}  // namespace tvk::instance_memo

namespace tvk {

inline bool is_instance(py::handle object, py::handle class_) {
    namespace m = instance_memo;
    PyObject* obj = object.ptr();
    PyObject* cls = class_.ptr();
    PyTypeObject* tp = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(tp) == cls) return true;
    m::State& s = m::g_state;
    const m::Scope& scope = m::this_thread_scope();
    // Only ABCMeta itself is known to answer alike for every instance of a
    // type; any other metaclass may look at the instance.
    if (scope.depth != 0 && Py_TYPE(cls) == reinterpret_cast<PyTypeObject*>(s.abc_meta)) {
        auto* c = reinterpret_cast<PyTypeObject*>(cls);
        const std::size_t at = m::slot(tp, cls);
        // The answer kept for this pair while all three tags hold, read
        // without giving any type a tag.
        for (std::size_t k = at; k < at + 2; ++k) {
            const m::Entry& e = s.table[k];
            if (e.type == tp && e.cls == cls && (e.epoch == scope.epoch || e.epoch == scope.id) && m::valid_tag(tp, e.type_tag) &&
                m::valid_tag(c, e.cls_tag) && m::valid_tag(Py_TYPE(cls), e.meta_tag) && m::token_count() == scope.count)
                return e.result;
        }
    }
    return m::miss(obj, cls);
}

}  // namespace tvk
