#include "type_tests.hpp"

#include "instance_test.hpp"

namespace tvk {

TypeTests::TypeTests() {
    prepare_instance_tests();
    abc_meta_ = reinterpret_cast<PyTypeObject*>(instance_memo::g_state.abc_meta);
    abc_tag_ = insides::tagged_type_version(abc_meta_);
}

// test_sees_type_only(cls), asked once a walk.
bool TypeTests::class_plain(int k, PyObject* cls) {
    const std::uint32_t bit = 1u << k;
    if (!(classes_asked_ & bit)) {
        classes_asked_ |= bit;
        if (test_sees_type_only(cls)) classes_plain_ |= bit;
    }
    return (classes_plain_ & bit) != 0;
}

bool TypeTests::ask(PyObject* obj, int k, PyObject* cls) {
    PyTypeObject* tp = Py_TYPE(obj);
    const std::uint32_t bit = 1u << k;
    const bool numbered = k >= 0 && k < kClasses && (!classes_[k] || classes_[k] == cls);
    Slot* s = abc_tag_ && numbered && PyType_Check(cls) ? slots_.find(tp) : nullptr;
    if (!s) return is_instance(obj, cls);
    // The tag given now, so that the answer can be kept.
    const unsigned tag = insides::tagged_type_version(tp);
    if (!tag) return is_instance(obj, cls);
    if (s->tag != tag) {
        // A new type at this slot, or the type changed: nothing kept holds.
        s->tag = tag;
        s->known = s->member = 0;
        s->plain = class_is_type(tp);
    }
    if ((s->known & bit) && abc_meta_->tp_version_tag == abc_tag_) return (s->member & bit) != 0;
    const bool result = is_instance(obj, cls);
    // Kept only when the test (which may have run Python code) left the type
    // and ABCMeta as they were.
    if (!s->plain || insides::type_version(tp) != tag || abc_meta_->tp_version_tag != abc_tag_ ||
        !class_plain(k, cls))
        return result;
    classes_[k] = cls;
    s->known |= bit;
    if (result) s->member |= bit;
    return result;
}

}  // namespace tvk
