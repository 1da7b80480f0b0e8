// The blocks of a channel's program: InsIF and InsElse (a conditional jump
// over an else group to an if group) and InsLoop (a counter register, a
// compare and a back jump), with the layouts they compile into.
#include <pybind11/cast.h>

#include <algorithm>

#include "builder.hpp"
#include "docs.hpp"
#include "common/text.hpp"

namespace tvk::builder {

// Each class is read from the module namespace at call time, so a replaced or patched InsIF,
// InsElse or InsLoop is the one tested, and subclasses of them count too.
bool is_block(py::handle queue) {
    for (PyObject* name : {TVK_NAME("InsIF"), TVK_NAME("InsElse"), TVK_NAME("InsLoop")})
        if (is_instance(queue, global(name))) return true;
    return false;
}

// The constructors leave `channel` as None, and only from_channel sets it. A block built by
// calling its class directly therefore fails here before anything reads the channel's tables or
// registers.
py::object block_channel(py::handle block) {
    py::object channel = getattr(block, TVK_NAME("channel"));
    if (channel.is_none()) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s has no channel: blocks are opened with ins_if, ins_else or ins_loop of a channel",
                     Py_TYPE(block.ptr())->tp_name);
        throw py::error_already_set();
    }
    return channel;
}

namespace {

// The channel constructor with freqs and envelopes, then the block's fields.
py::handle block_init(const Call& c, std::initializer_list<std::pair<PyObject*, py::object>> fields) {
    // freqs and envelopes default to None and are passed on to the next constructor in the MRO.
    static const Signature sig("__init__", {"self", "freqs", "envelopes"}, 1, Signature::None,
                               {py::none(), py::none()});
    auto a = bind<3>(sig, c);
    next_init(c, a[0], a[1], a[2]);
    // A null value (not None) stands for a fresh tag. It is drawn only after next_init has run, so
    // it comes after any tags drawn by the channel's constructor.
    for (auto& [name, value] : fields) setattr(a[0], name, value ? value : fresh_tag(a[0]));
    return a[0];
}

py::object if_init(const Call& c) {
    // key_ins stays None until the formula is set, and if_layout_into refuses to compile while it
    // is None.
    block_init(c, {{TVK_NAME("channel"), py::none()},
                   {TVK_NAME("key_ins"), py::none()},
                   {TVK_NAME("ins_else"), py::none()}});
    return py::none();
}

py::object else_init(const Call& c) {
    block_init(c, {{TVK_NAME("channel"), py::none()}, {TVK_NAME("_if"), py::none()}});
    return py::none();
}

py::object loop_init(const Call& c) {
    // An empty object for `var`: a fresh tag, drawn after the channel's constructor.
    block_init(
        c,
        {{TVK_NAME("channel"), py::none()}, {TVK_NAME("times"), py::none()}, {TVK_NAME("var"), py::object()}});
    return py::none();
}

py::object from_channel(const Call& c) {
    static const Signature sig("from_channel", {"cls", "channel"}, 2);
    auto a = bind<2>(sig, c);
    // The class is called with no arguments, so `channel` is first None, as the constructor sets
    // it, and is then overwritten with the given channel.
    py::object block = steal(PyObject_CallNoArgs(a[0].ptr()));
    setattr(block, TVK_NAME("channel"), a[1]);
    return block;
}

template <const char* Message>
py::object refuse_capture(const Call& c) {
    static const Signature sig("capture", {"self", "width", "delay"}, 2, Signature::None, {py_int(0)});
    // The arguments are bound before refusing, so a call with a missing width raises the binding
    // error rather than the refusal text.
    bind<3>(sig, c);
    throw std::runtime_error(Message);
}
constexpr char kBranchCapture[] = "Capture is not allowed to call in a branch structure";
constexpr char kLoopCapture[] = "Calling capture in a loop construct is not allowed";

// ---- the formula -------------------------------------------------------------

py::object formula_get(py::handle self) {
    // Reading always raises, so the property can only be assigned, which goes through formula_set.
    PyErr_Format(PyExc_RuntimeError, "%s.formula is a static property", Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

py::object contains_get(py::handle mapping, py::handle key) {
    // The mapping is tested with `in` before it is indexed. An absent key gives a null object,
    // which is false, so formula_set can try one table and then the next. A failing `in` raises.
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found ? steal(PyObject_GetItem(mapping.ptr(), key.ptr())) : py::object();
}

// The value text of a formula read as a decimal integer; anything else is
// refused naming the formula, int()'s own words after it.
py::object formula_value(py::handle formula, py::handle value_text) {
    // Base 10 only: "7" gives 7, while "0x7" or "1.5" raises ValueError. The spaces were already
    // stripped by formula_set.
    PyObject* v = PyLong_FromUnicodeObject(value_text.ptr(), 10);
    if (v) return steal(v);
    // Errors other than ValueError pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    // Capturing the error clears it, so the new ValueError can carry it as its cause and quote its
    // text.
    py::error_already_set cause;
    py::object said = steal(PyObject_Str(cause.value().ptr()));
    py::object text = steal(PyUnicode_FromFormat(
        "The format of formula [name] == [value]: the value of %R must be a decimal integer, not %R (%U)",
        formula.ptr(), value_text.ptr(), said.ptr()));
    raise_from(PyExc_ValueError, text_of(text), cause.value());
}

// "[name] == [value]": a register jump on a channel variable, else a jump on
// a judgement bit; the condition record replaces key_ins only on success.
void formula_set(py::handle self, py::handle formula) {
    check_exact_builtin(formula, &PyUnicode_Type, "formula");
    // All spaces are removed first, so "FREQ_ 2 == 1" becomes "FREQ_2==1". The split must then
    // give exactly two parts: "a==b==c" gives three and "a=b" gives one, and both are refused.
    py::object text = steal(PyUnicode_Replace(formula.ptr(), make_str(" ").ptr(), make_str("").ptr(), -1));
    py::object parts = steal(PyUnicode_Split(text.ptr(), make_str("==").ptr(), -1));
    if (PyList_GET_SIZE(parts.ptr()) != 2)
        throw std::runtime_error("The format of formula should be [name] == [value]");
    py::object name = borrow(PyList_GET_ITEM(parts.ptr(), 0));
    py::object value_text = borrow(PyList_GET_ITEM(parts.ptr(), 1));
    // The channel is required before either table is searched, so a block without a channel is
    // refused even for a judgement-bit name.
    py::object channel = block_channel(self);
    py::object key;
    // The channel's variable table is searched first, so a name found both there and in
    // ch_judge_name becomes a register jump.
    if (py::object reg_no = contains_get(getattr(channel, TVK_NAME("symbol_set")), name)) {
        static PyObject* const kw = make_kwnames({"reg", "value", "target", "tag"});
        py::object value = formula_value(formula, value_text);
        key = new_record(TVK_NAME("QInsJumpWithReg"), kw, {reg_no, value, py::none(), fresh_tag(self)});
    } else if (py::object judge = contains_get(getattr(self, TVK_NAME("ch_judge_name")), name)) {
        static PyObject* const kw = make_kwnames({"value", "mask", "target", "tag"});
        py::object value = formula_value(formula, value_text);
        std::int64_t v;
        // Only 0 and 1 pass. A value too large for small_int is refused with the same message.
        if (!small_int(value.ptr(), v) || (v != 0 && v != 1)) {
            PyErr_Format(PyExc_RuntimeError,
                         "The format of formula [name] == [value], value should in [0, 1], not %U",
                         value_text.ptr());
            throw py::error_already_set();
        }
        // Each judgement entry unpacks as (mask, shift). For "FREQ_3==1" the entry is (8, 3),
        // giving value bits 1<<3 = 8 and mask 8. With "==0" the value bits are 0 and the mask is
        // still 8.
        py::object pair = steal(PySequence_Tuple(judge.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)",
                         PyTuple_GET_SIZE(pair.ptr()));
            throw py::error_already_set();
        }
        py::handle mask = PyTuple_GET_ITEM(pair.ptr(), 0), shift = PyTuple_GET_ITEM(pair.ptr(), 1);
        py::object bits = steal(PyNumber_Lshift(value.ptr(), shift.ptr()));
        key = new_record(TVK_NAME("QInsJumpWithJudge"), kw, {bits, mask, py::none(), fresh_tag(self)});
    } else {
        PyErr_Format(PyExc_RuntimeError, "The specified variable %U does not exist", name.ptr());
        throw py::error_already_set();
    }
    // key_ins is assigned only here, so any refusal above leaves the previous condition in place.
    setattr(self, TVK_NAME("key_ins"), key);
}

py::dict judge_names() {
    py::dict d;
    // Six names, FREQ_0 to FREQ_5; name i maps to mask 1<<i and shift i.
    for (int i = 0; i < 6; ++i) d[py::str("FREQ_" + std::to_string(i))] = py::make_tuple(1 << i, i);
    return d;
}

}  // namespace

// W, key_ins, W, W, the else group (at least three records), W, the jump
// over the if group, W, W, the if group, its label. The if group is compiled
// first (its loops take their registers first) straight into `out`, then the
// else group after it; one rotation puts them in their places.
void if_layout_into(py::handle self, Out& out) {
    py::object key = getattr(self, TVK_NAME("key_ins"));
    if (key.is_none()) {
        PyErr_Format(PyExc_RuntimeError, "%s has no condition: set its formula before compiling",
                     Py_TYPE(self.ptr())->tp_name);
        throw py::error_already_set();
    }
    static PyObject* const jump_kw = make_kwnames({"target", "tag"});
    out.push_back(new_wait(self));
    out.push_back(key);
    out.push_back(new_wait(self));
    out.push_back(new_wait(self));
    const std::size_t if_begin = out.size();
    // The if block's own program holds the if group. It is compiled before the else group, so
    // loops inside it take their registers first.
    flatten_into(self, out);
    const std::size_t else_begin = out.size();
    py::object else_block = getattr(self, TVK_NAME("ins_else"));
    // When ins_else is None, or anything that is not an InsElse, the else group starts empty.
    if (is_instance(else_block, global(TVK_NAME("InsElse")))) compile_into(else_block, out);
    while (out.size() - else_begin < 3) out.push_back(new_wait(self));
    py::object label = new_tagged(TVK_NAME("QInsPlaceholder"), self);
    // If the if group is non-empty, the condition targets its first record, read here before the
    // rotation moves it. If it is empty, the condition targets the label, which resolve_labels
    // later moves onto the record after it.
    setattr(key, TVK_NAME("target"), else_begin > if_begin ? tag_of(out[if_begin]) : tag_of(label));
    out.push_back(new_wait(self));
    // After the else group comes a jump to the label, which skips the if group once the else group
    // has run.
    out.push_back(new_record(TVK_NAME("QInsJump"), jump_kw, {tag_of(label), fresh_tag(self)}));
    out.push_back(new_wait(self));
    out.push_back(new_wait(self));
    // The rotation moves the else part in front of the if part. For example, [W K W W | I1 I2 | E1
    // E2 E3 W J W W] becomes [W K W W E1 E2 E3 W J W W I1 I2].
    std::rotate(out.begin() + static_cast<std::ptrdiff_t>(if_begin),
                out.begin() + static_cast<std::ptrdiff_t>(else_begin), out.end());
    // resolve_labels raises when a label is last in the whole list, so some later record (from an
    // enclosing layout or compile's closing records) has to follow this one.
    out.push_back(std::move(label));
}

// Counter set, the body, the increment, W, the exit test, W, W, the back jump
// to the body's first record, the label, W, W.
void loop_layout_into(py::handle self, Out& out) {
    static PyObject* const mov_kw = make_kwnames({"reg", "value", "type", "tag"});
    static PyObject* const test_kw = make_kwnames({"reg", "value", "target", "tag"});
    static PyObject* const jump_kw = make_kwnames({"target", "tag"});
    const std::size_t start = out.size();
    // This slot is reserved before the body so the counter set comes first, and it is filled once
    // the register is known.
    out.emplace_back();  // the counter set, made once the register is known
    flatten_into(self, out);
    // Taken after the body: a nested loop has its register before this one.
    py::object r = call_method(block_channel(self), TVK_NAME("_map_var"), {getattr(self, TVK_NAME("var"))});
    out[start] =
        new_record(TVK_NAME("QInsMov"), mov_kw, {r, py_int(0), py::handle(TVK_NAME("=")), fresh_tag(self)});
    out.push_back(
        new_record(TVK_NAME("QInsMov"), mov_kw, {r, py_int(1), py::handle(TVK_NAME("+")), fresh_tag(self)}));
    // This is the body's first record, or the increment if the body is empty. The back jump
    // returns here rather than to the counter set, so the counter is not reset on each pass.
    py::object first_tag = tag_of(out[start + 1]);
    py::object label = new_tagged(TVK_NAME("QInsPlaceholder"), self);
    // For times=2: the counter is set to 0, the body runs, the counter rises to 1, the test 1==2
    // fails and the loop jumps back; the body runs again, the counter rises to 2, and the test
    // jumps to the label. The body runs twice in all.
    py::object test = new_record(TVK_NAME("QInsJumpWithReg"), test_kw,
                                 {r, getattr(self, TVK_NAME("times")), tag_of(label), fresh_tag(self)});
    py::object back = new_record(TVK_NAME("QInsJump"), jump_kw, {first_tag, fresh_tag(self)});
    out.push_back(new_wait(self));
    out.push_back(std::move(test));
    out.push_back(new_wait(self));
    out.push_back(new_wait(self));
    out.push_back(std::move(back));
    out.push_back(std::move(label));
    out.push_back(new_wait(self));
    out.push_back(new_wait(self));
}

namespace {

// The blocks of a channel open in with statements, innermost last: while
// any is open, the channel refuses to record on its own program.
void note_open(py::handle channel, py::handle block) {
    // A missing `_open_blocks`, or one that is not a plain list, is replaced by a new empty list
    // on the channel.
    py::object open = lookup_attr(channel, TVK_NAME("_open_blocks"));
    if (!open || !PyList_CheckExact(open.ptr())) {
        open = steal(PyList_New(0));
        setattr(channel, TVK_NAME("_open_blocks"), open);
    }
    if (PyList_Append(open.ptr(), block.ptr()) < 0) throw py::error_already_set();
}

void note_closed(py::handle channel, py::handle block) {
    py::object open = lookup_attr(channel, TVK_NAME("_open_blocks"));
    if (!open || !PyList_CheckExact(open.ptr())) return;
    // The list is searched from the end and only the last occurrence is removed, which is the
    // innermost opening of this block.
    for (Py_ssize_t i = PyList_GET_SIZE(open.ptr()); i-- > 0;)
        if (PyList_GET_ITEM(open.ptr(), i) == block.ptr()) {
            if (PyList_SetSlice(open.ptr(), i, i + 1, nullptr) < 0) throw py::error_already_set();
            return;
        }
}

py::object branch_enter(const Call& c) {
    static const Signature sig("__enter__", {"self"}, 1);
    auto a = bind<1>(sig, c);
    py::object channel = getattr(a[0], TVK_NAME("channel"));
    // An if or else block without a channel can still be entered; it is simply not noted as open.
    if (!channel.is_none()) note_open(channel, a[0]);
    return borrow(a[0]);
}

py::object branch_exit(const Call& c) {
    static const Signature sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, 4);
    auto a = bind<4>(sig, c);
    py::object channel = getattr(a[0], TVK_NAME("channel"));
    if (!channel.is_none()) note_closed(channel, a[0]);
    return py::none();
}

py::object loop_enter(const Call& c) {
    static const Signature sig("__enter__", {"self"}, 1);
    auto a = bind<1>(sig, c);
    py::object channel = block_channel(a[0]);
    // While this is True, ins_loop on the channel is refused. Unlike the branches, a loop requires
    // a channel in order to be entered.
    setattr(channel, TVK_NAME("looping"), py::bool_(true));
    note_open(channel, a[0]);
    return borrow(a[0]);
}

py::object loop_exit(const Call& c) {
    static const Signature sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, 4);
    auto a = bind<4>(sig, c);
    py::object channel = block_channel(a[0]);
    // The flag is cleared on every exit, whether or not an exception occurred, and the exception
    // is never suppressed because None is returned.
    setattr(channel, TVK_NAME("looping"), py::bool_(false));
    note_closed(channel, a[0]);
    return py::none();
}

}  // namespace

void register_blocks(py::module_& m) {
    // InsChannel is read from the namespace, so register_channel must already have published it.
    py::object channel = global(TVK_NAME("InsChannel"));
    // ch_judge_name is a class attribute shared by every InsIF. formula_set reads it through self,
    // so a subclass or instance that overrides it is honoured.
    publish(
        m, "InsIF",
        ClassBuilder("InsIF", kModule)
            .base(channel)
            .docs(kIfDocs)
            .attr("ch_judge_name", judge_names())
            .method("__init__", method<if_init>())
            .classmethod("from_channel", method<from_channel>())
            .property("formula", getter<formula_get>(), setter<formula_set>())
            .method("__enter__", method<branch_enter>())
            .method("__exit__", method<branch_exit>())
            .method("_compile", method<compile_method<if_layout_into>>())
            .method("capture", method<refuse_capture<kBranchCapture>>())
            .attr("__doc__",
                  py::str("Commands that run when the formula holds; its else block runs otherwise. Its field "
                          "ins_else holds that else block, or None: on an if block ins_else is no call."))
            .build());
    // InsElse defines no _compile of its own. The if layout compiles it through compile_into,
    // using the method it inherits.
    publish(m, "InsElse",
            ClassBuilder("InsElse", kModule)
                .base(channel)
                .docs(kElseDocs)
                .method("__init__", method<else_init>())
                .classmethod("from_channel", method<from_channel>())
                .method("__enter__", method<branch_enter>())
                .method("__exit__", method<branch_exit>())
                .method("capture", method<refuse_capture<kBranchCapture>>())
                .attr("__doc__", py::str("Commands that run when the formula of its if block does not hold."))
                .build());
    // The loop's _compile is the loop layout, which compile_into recognises and calls directly.
    publish(
        m, "InsLoop",
        ClassBuilder("InsLoop", kModule)
            .base(channel)
            .docs(kLoopDocs)
            .method("__init__", method<loop_init>())
            .classmethod("from_channel", method<from_channel>())
            .method("__enter__", method<loop_enter>())
            .method("__exit__", method<loop_exit>())
            .method("_compile", method<compile_method<loop_layout_into>>())
            .method("capture", method<refuse_capture<kLoopCapture>>())
            .attr("__doc__", py::str("Commands that run `times` times, counted in a register of the channel."))
            .build());
}

}  // namespace tvk::builder
