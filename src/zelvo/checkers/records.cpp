// Error records, the global names a check reads, and the two checkers that
// check nothing.
#include <cmath>

#include "checkers.hpp"
#include "record.hpp"

namespace tvk::checkers {

// The interned "0x1000" is made on the first call and returned on every call after; it is the code
// a record gets when a caller names none, as in append_error_fn and append_program_error.
PyObject* code_default() {
    static PyObject* const code = intern("0x1000");
    return code;
}

// ---- Scope ----------------------------------------------------------------

namespace {
// One text per entry of TVK_CHECKER_GLOBALS, in the macro's order, so that global(n) can intern
// kNames[n].
constexpr const char* kNames[kNameCount] = {
#define TVK_CHK_NAME_TEXT(n) #n,
    TVK_CHECKER_GLOBALS(TVK_CHK_NAME_TEXT)
#undef TVK_CHK_NAME_TEXT
};
}  // namespace

Scope::~Scope() {
    // Slots this Scope never fetched are still null, so the release must tolerate null.
    for (PyObject* o : names_) Py_XDECREF(o);
}

PyObject* Scope::global(Name n) {
    // Each name is looked up in the module's dict once per Scope: a module global rebound while a
    // Scope lives is not seen until the next Scope. The name strings themselves are interned once
    // per process.
    if (!names_[n]) {
        // The names, made once.
        static PyObject* interned[kNameCount] = {};
        if (!interned[n]) interned[n] = intern(kNames[n]);
        names_[n] = module_global(reg().module_dict, interned[n]).release().ptr();
    }
    return names_[n];
}

bool Scope::ask(PyObject* obj, Name cls) {
    PyObject* c = global(cls);
    // The memo's answers for this number are of the class first asked.
    PyObject* first = walk_types.classes[cls];
    if (first && first != c) return is_instance(obj, c);
    const bool r = tests_.is(obj, cls, c);
    // cls's bit is set in shared_ only when the memo's class is the one just tested.
    if (walk_types.classes[cls] == c) shared_ |= 1u << cls;
    return r;
}

// ---- records --------------------------------------------------------------

void index_overflow() {
    PyErr_SetString(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
    throw py::error_already_set();
}

std::optional<RecordPlace> record_place(py::handle list, Py_ssize_t index) {
    PyObject* l = list.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(l);
    // A position at or past the end yields no place, so no record is made. With three items and
    // index 2, previous is item 1, instruction item 2 and next is None; at index 0 previous is
    // None.
    if (index >= n) return std::nullopt;
    PyObject* prev = index > 0 ? item_at(l, index - 1) : Py_None;
    PyObject* next = index < n - 1 ? item_at(l, index + 1) : Py_None;
    PyObject* cur = item_at(l, index);
    return RecordPlace{py::reinterpret_borrow<py::object>(prev), py::reinterpret_borrow<py::object>(cur),
                       py::reinterpret_borrow<py::object>(next)};
}

void append_record(py::handle error, PyObject* msg, const RecordPlace& at, PyObject* type, PyObject* code) {
    PyObject* items[kRecordFields];
    items[kRecordMessage] = msg;
    items[kRecordPrevious] = at.previous.ptr();
    items[kRecordInstruction] = at.instruction.ptr();
    items[kRecordNext] = at.next.ptr();
    items[kRecordClass] = type;
    items[kRecordCode] = code;
    // Each field gets its own reference, so the record holds them independently of the caller. The
    // local reference is dropped whether or not the append succeeds.
    PyObject* rec = PyList_New(kRecordFields);
    if (!rec) throw py::error_already_set();
    for (int k = 0; k < kRecordFields; ++k) PyList_SET_ITEM(rec, k, Py_NewRef(items[k]));
    int rc = PyList_Append(error.ptr(), rec);
    Py_DECREF(rec);
    if (rc < 0) throw py::error_already_set();
}

void append_error(py::handle list, Py_ssize_t index, py::handle error, PyObject* msg, PyObject* type,
                  PyObject* code) {
    check_list(list, "ir_list");
    check_list(error, "error");
    // An out-of-range position adds nothing and raises nothing.
    if (auto at = record_place(list, index)) append_record(error, msg, *at, type, code);
}

void append_program_error(py::handle error, PyObject* msg, PyObject* type) {
    check_list(error, "error");
    const py::object none = py::none();
    // A record about the whole program: previous, instruction and next are all None.
    append_record(error, msg, RecordPlace{none, none, none}, type, code_default());
}

Py_ssize_t position(py::handle index, const char* arg_name, int& overflow) {
    py::object i = to_int_arg(index, arg_name);
    overflow = 0;
    // overflow ends as +1 when the int is above the long long range, -1 when below, 0 when it
    // fits; on overflow v is -1 with no error set, so callers must check overflow before using the
    // result.
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<Py_ssize_t>(v);
}

Py_ssize_t list_position(py::handle index) {
    // With no exception type given, an int outside the Py_ssize_t range is clipped to the nearest
    // bound instead of raising.
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}

namespace {

// value op limit (Py_GT or Py_LT); a NaN is past the limit either way.
bool past_limit(py::handle value, PyObject* limit, double limit_value, int op) {
    PyObject* v = value.ptr();
    auto past = [&](double d) { return op == Py_GT ? d > limit_value : d < limit_value; };
    // Exact floats are compared as doubles; NaN counts as past, so a NaN value is refused against
    // either limit.
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return std::isnan(d) || past(d);
    }
    std::int64_t i;
    // Ints within ±2^53 convert to double exactly; a larger one, say 2**60, goes through the
    // object comparison with limit.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (small_int(v, i) && i <= kExact && i >= -kExact) return past(static_cast<double>(i));
    int r = PyObject_RichCompareBool(v, limit, op);
    if (r < 0) throw py::error_already_set();
    if (r) return true;
    // The comparison says false for NaN, so float subclasses and numpy floating values are tested
    // for NaN afterwards.
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (!is_instance(v, reg().np_floating)) return false;
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(d);
}

}  // namespace

bool over_limit(py::handle value, PyObject* limit, double limit_value) {
    return past_limit(value, limit, limit_value, Py_GT);
}

bool under_limit(py::handle value, PyObject* limit, double limit_value) {
    return past_limit(value, limit, limit_value, Py_LT);
}

namespace {

// append_error(index: int, ir_list: list, error: list, msg, error_type,
// error_code="0x1000") -> error
py::object append_error_fn(const Call& c) {
    static const Signature sig("append_error", {"index", "ir_list", "error", "msg", "error_type", "error_code"}, 5,
                               Signature::None, {code_default()});
    auto b = bind<6>(sig, c);
    int overflow;
    Py_ssize_t index = position(b[0], "index", overflow);
    check_list(b[1], "ir_list");
    check_list(b[2], "error");
    if (overflow < 0) index_overflow();  // what reading the next item at such a position raises
    // A position above the long long range lies past any list, so, as in record_place, no record
    // is made.
    if (overflow == 0) append_error(b[1], index, b[2], b.v[3], b.v[4], b.v[5]);
    return py::reinterpret_borrow<py::object>(b[2]);
}

py::object nothing_init(const Call& c) {
    static const Signature sig("__init__", {"self"}, 1);
    bind<1>(sig, c);
    return py::none();
}

// BaseChecker.check_ir(IR_list) / SequenceChecker.check_ir(ir_list): a
// shallow copy, declared to be a list.
template <bool Upper>
py::object copy_check(const Call& c) {
    CheckArgs a = check_args(c, Upper ? "IR_list" : "ir_list");
    // Upper only picks the parameter name: IR_list for BaseChecker, ir_list for SequenceChecker.
    return check_list_result(shallow_copy(a.list));
}

}  // namespace

ItemCall item_call(const Call& c, const Signature& sig, int list_slot, int index_slot, int error_slot) {
    auto b = bind<3>(sig, c);
    check_list(b[list_slot], "ir_list");
    check_list(b[error_slot], "error");
    // The slots let each caller order its parameters. The item is read as list indexing reads it,
    // so a negative index counts from the end and one out of range raises IndexError.
    return {b[list_slot], b[index_slot], b[error_slot], steal(PyObject_GetItem(b.v[list_slot], b.v[index_slot]))};
}

CheckArgs check_args(const Call& c, const char* param) {
    static const Signature lower("check_ir", {"self", "ir_list"}, 2);
    static const Signature upper("check_ir", {"self", "IR_list"}, 2);
    // The signature is chosen by the first letter of param alone: "IR_list" selects upper and
    // anything not starting with 'I' selects lower.
    auto b = bind<2>(param[0] == 'I' ? upper : lower, c);
    return {b[0], b[1]};
}

PyObject* define_checker(py::module_& m, const char* name, MethodDef check_ir, MethodDef init,
                         const Annotations& annotations) {
    // Every checker subclasses reg().BaseChecker, so register_records must run before any
    // define_checker. A MethodDef with no fn gives the class the init_only __init__.
    return define_class(m, kModule, name, {reg().BaseChecker}, [&](ClassBuilder& b) {
        b.method("__init__", init.fn ? init : method<init_only>()).method("check_ir", check_ir, annotations);
    });
}

void register_records(py::module_& m) {
    add_function(m, "append_error", method<append_error_fn>());

    // Stored before SequenceChecker below, and before the other register_* calls, all of which
    // build on it.
    reg().BaseChecker = define_class(m, kModule, "BaseChecker", {}, [](ClassBuilder& b) {
        // Shared by the class, its subclasses and their objects; nothing reads them.
        b.attr("warnings_instruction", py::list())
            .attr("error_instruction", py::list())
            .attr("IR_list", py::list())
            .method("__init__", method<nothing_init>())
            .method("check_ir", method<copy_check<true>>(), {{"IR_list", &PyList_Type}, {"return", &PyList_Type}});
    });

    define_checker(m, "SequenceChecker", method<copy_check<false>>(), MethodDef{nullptr},
                   {{"ir_list", &PyList_Type}, {"return", &PyList_Type}});
}

}  // namespace tvk::checkers
