#include "type_tests.hpp"

#include <cstring>

#include "instance_test.hpp"

namespace tvk {

namespace {

// Generations of this module's memos; each walk that cannot take up the
// last one's answers draws a new one.
std::uint64_t g_last_gen = 0;

// The state now, as the answers of a new generation are asked in it; false
// when a class cannot be given a tag.
bool note_classes(WalkTypes& memo) {
    for (int k = 0; k < WalkTypes::kClasses; ++k) {
        if (!(memo.kept & (1u << k))) continue;
        auto* c = reinterpret_cast<PyTypeObject*>(memo.classes[k]);
        memo.metas[k] = reinterpret_cast<PyObject*>(Py_TYPE(c));
        memo.class_tags[k] = insides::tagged_type_version(c);
        if (!memo.class_tags[k]) return false;
    }
    return true;
}

}  // namespace

void release(WalkTypes& memo) {
    for (int k = 0; k < WalkTypes::kClasses; ++k)
        if (memo.kept & (1u << k)) Py_CLEAR(memo.classes[k]);
    memo.kept = 0;
}

TypeTests::TypeTests(WalkTypes& memo) : memo_(memo) {
    prepare_instance_tests();
    token_ = instance_memo::g_state.token_count;
    abc_meta_ = reinterpret_cast<PyTypeObject*>(instance_memo::g_state.abc_meta);
    abc_tag_ = insides::tagged_type_version(abc_meta_);
    // Without the token's count no answer could be kept safely.
    if (!abc_tag_ || token_ == &instance_memo::kNoCount) {
        clear();
        return;
    }
    // The answers of earlier walks hold in the same epoch of the ABC cache
    // token (a registration starts a new one), inside a scope whose ABCMeta
    // checks are the pinned ones, while ABCMeta and every class kept are as
    // they were.
    instance_memo::Scope& scope = instance_memo::this_thread_scope();
    const bool shared = scope.depth != 0 && !scope.unpinned && abc_checks_unchanged();
    if (shared && instance_memo::token_count() != scope.count) instance_memo::follow_token(scope);
    count_ = shared ? scope.count : instance_memo::token_count();
    if (shared && memo.gen && memo.epoch == scope.epoch && memo.abc_tag == abc_tag_ && take_up_classes(memo)) {
        gen_ = memo.gen;
        std::memcpy(static_cast<void*>(slots_), memo.slots, sizeof slots_);
        used_ = memo.used;
        return;
    }
    clear();
    gen_ = ++g_last_gen;
    // Otherwise the walk keeps answers of its own.
    if (!shared) return;
    // Nothing is taken up from the memo until its state is noted whole.
    memo.gen = 0;
    if (!note_classes(memo)) return;
    // The table holds this generation's answers only.
    std::memset(static_cast<void*>(memo.slots), 0, sizeof memo.slots);
    memo.used = 0;
    memo.gen = gen_;
    memo.epoch = scope.epoch;
    memo.abc_tag = abc_tag_;
}

void TypeTests::clear() { std::memset(static_cast<void*>(slots_), 0, sizeof slots_); }

// Every class kept keeps the metaclass and the tag it had: its test is
// still the one the answers came from, judged plain under that metaclass
// (ABCMeta keeping its tag), as the walk then judges it too.
bool TypeTests::take_up_classes(const WalkTypes& memo) {
    for (std::uint32_t left = memo.kept; left; left &= left - 1) {
        const int k = __builtin_ctz(left);
        auto* c = reinterpret_cast<PyTypeObject*>(memo.classes[k]);
        PyTypeObject* meta = Py_TYPE(c);
        if (reinterpret_cast<PyObject*>(meta) != memo.metas[k] || insides::type_version(c) != memo.class_tags[k])
            return false;
        const unsigned tag = meta == abc_meta_ ? abc_tag_ : insides::tagged_type_version(meta);
        if (!tag) return false;
        asked_meta_[k] = memo.metas[k];
        meta_tags_[k] = tag;
    }
    asked_ = plain_ = memo.kept;
    return true;
}

// test_sees_type_only(cls), asked once a walk and again when the class's
// metaclass is no longer the one it was asked under.
bool TypeTests::class_plain(int k, PyObject* cls) {
    const std::uint32_t bit = 1u << k;
    PyTypeObject* meta = Py_TYPE(cls);
    if (!(asked_ & bit) || asked_meta_[k] != reinterpret_cast<PyObject*>(meta)) {
        asked_ |= bit;
        asked_meta_[k] = reinterpret_cast<PyObject*>(meta);
        plain_ &= ~bit;
        // A tag set stays set (and never 0): answers kept under an earlier
        // metaclass never match another. The metaclass is type or ABCMeta,
        // which is taken as it was when the walk began or not at all: every
        // answer kept was asked under one of the two.
        const unsigned tag = test_sees_type_only(cls) ? insides::tagged_type_version(meta) : 0;
        if (tag && (meta != abc_meta_ || tag == abc_tag_)) {
            meta_tags_[k] = tag;
            plain_ |= bit;
        }
    }
    return (plain_ & bit) != 0;
}

bool TypeTests::ask(PyObject* obj, int k, PyObject* cls) {
    PyTypeObject* tp = Py_TYPE(obj);
    const std::uint32_t bit = 1u << (k & (kClasses - 1));
    WalkTypes& m = memo_;
    const bool numbered = k >= 0 && k < kClasses && (!(m.kept & bit) || m.classes[k] == cls);
    if (!gen_ || !numbered || !PyType_Check(cls)) return is_instance(obj, cls);
    // The tag given now, so that the answer can be kept.
    const unsigned tag = insides::tagged_type_version(tp);
    if (!tag) return is_instance(obj, cls);
    // Kept while the type had no tag yet.
    if (const int r = kept(obj, k, cls); r >= 0) return r != 0;
    PyTypeObject* meta = Py_TYPE(cls);
    const bool result = is_instance(obj, cls);
    // Kept only when the test (which may have run Python code) left the type,
    // ABCMeta and the class's metaclass as they were. A yes that the type's MRO does not give (a
    // virtual subclass, which _abc_registry_clear() takes back without a new
    // token) is asked again each time.
    auto* c = reinterpret_cast<PyTypeObject*>(cls);
    if (insides::type_version(tp) != tag || abc_meta_->tp_version_tag != abc_tag_ || Py_TYPE(cls) != meta ||
        token_now() != count_ || !class_plain(k, cls) || !holds(k, cls) ||
        (result && !PyType_IsSubtype(tp, c)))
        return result;
    if (!(m.kept & bit)) {
        const unsigned class_tag = insides::tagged_type_version(c);
        if (!class_tag) return result;
        m.classes[k] = Py_NewRef(cls);  // held for the process: the number's class
        m.metas[k] = reinterpret_cast<PyObject*>(Py_TYPE(cls));
        m.class_tags[k] = class_tag;
        m.kept |= bit;
    } else if (m.classes[k] != cls) {
        return result;
    }
    const bool plain = class_is_type(tp);
    keep(slots_, used_, tp, tag, plain, bit, result);
    // The memo takes it up for the walks to come while it is of this walk's
    // generation.
    if (m.gen == gen_) keep(m.slots, m.used, tp, tag, plain, bit, result);
    return result;
}

void TypeTests::keep(WalkTypes::Slot* slots, int& used, PyTypeObject* tp, unsigned tag, bool plain,
                     std::uint32_t bit, bool result) {
    WalkTypes::Slot* s = type_slots::take(slots, used, WalkTypes::kMax, tp, nullptr);
    if (!s) {
        // Full of types that may be long gone: the table starts afresh.
        std::memset(static_cast<void*>(slots), 0, sizeof(WalkTypes::Slot) * type_slots::kSlots);
        used = 0;
        s = type_slots::take(slots, used, WalkTypes::kMax, tp, nullptr);
    }
    if (s->tag != tag) {
        // A new type at this slot or a changed type: nothing kept holds.
        s->tag = tag;
        s->known = s->member = 0;
        s->plain = plain;
    }
    if (!s->plain) return;
    s->known |= bit;
    if (result) s->member |= bit;
}

}  // namespace tvk
