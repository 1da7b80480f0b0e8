#include "instance_test.hpp"

#include <pybind11/pybind11.h>

#include "insides.hpp"
#include "keep.hpp"

namespace tvk {

namespace instance_memo {

State g_state;
thread_local Scope t_scope;
Scope g_loader_scope;
const void* const g_loader_thread = this_thread();

namespace {

// The type's version tag, assigned by a lookup when it has none yet.
bool version(PyTypeObject* tp, unsigned int& tag) {
    tag = insides::tagged_type_version(tp);
    return tag != 0;
}

bool interpreter_test(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

void follow_token(Scope& scope) {
    State& s = g_state;
    const unsigned long long now = token_count();
    if (!s.known || now != s.count) {
        s.token_epoch = ++s.last_id;
        s.count = now;
        s.known = true;
    }
    scope.epoch = s.token_epoch;
    scope.count = now;
}

bool miss(PyObject* obj, PyObject* cls) {
    State& s = g_state;
    Scope& scope = this_thread_scope();
    if (scope.depth == 0 || scope.unpinned || Py_TYPE(cls) != reinterpret_cast<PyTypeObject*>(s.abc_meta))
        return interpreter_test(obj, cls);
    // A registration since the scope's epoch was read (by code the scope
    // ran): the answers of the new count are kept under an epoch of its own.
    if (token_count() != scope.count) follow_token(scope);
    const unsigned long long count = scope.count;
    const std::uint64_t epoch = scope.epoch;
    PyTypeObject* tp = Py_TYPE(obj);
    auto* c = reinterpret_cast<PyTypeObject*>(cls);
    unsigned int type_tag, cls_tag, meta_tag;
    if (!version(tp, type_tag) || !version(c, cls_tag) || !version(Py_TYPE(cls), meta_tag))
        return interpreter_test(obj, cls);
    bool result = interpreter_test(obj, cls);
    // Only a type whose instances report it as their __class__ answers the
    // same for all of them; and the answer is kept only when the test
    // (which ran Python code) left all three classes and the ABC token as
    // they were.
    unsigned int type_after, cls_after, meta_after;
    if (class_is_type(tp) && version(tp, type_after) &&
        version(c, cls_after) && version(Py_TYPE(cls), meta_after) && type_after == type_tag &&
        cls_after == cls_tag && meta_after == meta_tag && token_count() == count) {
        // The first slot for a new pair; the one it held moves to the second.
        // A yes for a class outside the type's MRO comes of a registration
        // (or the class's hook): it may be taken back with no new token,
        // so it serves this scope alone.
        const std::uint64_t serves = result && !PyType_IsSubtype(tp, c) ? scope.id : epoch;
        const std::size_t at = slot(tp, cls);
        s.table[at + 1] = s.table[at];
        s.table[at] = Entry{tp, cls, type_tag, cls_tag, meta_tag, serves, result};
    }
    return result;
}

}  // namespace instance_memo

void prepare_instance_tests() {
    instance_memo::State& s = instance_memo::g_state;
    if (s.get_token) return;
    py::module_ abc = py::module_::import("abc");
    PyObject* get_token = keep(abc, "get_cache_token");
    s.abc_meta = keep(abc, "ABCMeta");
    py::object checks = py::handle(s.abc_meta).attr("__dict__");
    s.abc_checks[0] = pin(checks["__instancecheck__"]);
    s.abc_checks[1] = pin(checks["__subclasscheck__"]);
    s.object_class = insides::type_lookup(&PyBaseObject_Type, TVK_NAME("__class__"));
    Py_XINCREF(s.object_class);
    py::object data = abc.attr("ABC").attr("_abc_impl");
    if (const unsigned long long* count = insides::abc_token_count(get_token, data.ptr())) s.token_count = count;
    s.get_token = get_token;  // only once the rest is kept too
}

bool abc_checks_unchanged() {
    const instance_memo::State& s = instance_memo::g_state;
    return s.abc_checks[0].unchanged() && s.abc_checks[1].unchanged();
}

bool class_is_type(PyTypeObject* tp) {
    return tp->tp_getattro == PyObject_GenericGetAttr &&
           insides::type_lookup(tp, TVK_NAME("__class__")) == instance_memo::g_state.object_class;
}

bool test_sees_type_only(PyObject* cls) {
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(cls));
    return meta == reinterpret_cast<PyObject*>(&PyType_Type) ||
           (meta == instance_memo::g_state.abc_meta && abc_checks_unchanged());
}

InstanceTestScope::InstanceTestScope() {
    instance_memo::State& s = instance_memo::g_state;
    instance_memo::Scope& scope = instance_memo::this_thread_scope();
    prepare_instance_tests();
    // The token, read as each scope opens, nested ones too: a new one (a
    // registration by any thread since) starts a new epoch for every
    // thread that reads it.
    instance_memo::follow_token(scope);
    if (s.token_count == &instance_memo::kNoCount || !abc_checks_unchanged()) {
        // Nothing kept so far is used either, now or once they are back.
        scope.unpinned = true;
        scope.epoch = ++s.last_id;
        s.known = false;
    }
    if (scope.depth++ == 0) scope.id = ++s.last_id;
}

InstanceTestScope::~InstanceTestScope() {
    instance_memo::Scope& scope = instance_memo::this_thread_scope();
    if (--scope.depth == 0) scope = instance_memo::Scope{};
}

}  // namespace tvk
