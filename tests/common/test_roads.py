"""Every memo and fast path against its plain road: for each, a row per
thing the plain road reads (a function it calls and the module holding it,
an attribute and the class giving it, the warnings filters, a registry,
another thread). Each row warms the fast path, changes that one thing, and
compares the fast answer with the plain road's answer in the same state.

Rows:
- the source memo (inspect.getsource): inspect's getsourcelines; the list
  of extension suffixes it reads, changed in place;
- the tree memo (ast.parse): builtins.compile; the warnings filters;
- the code memo (astor.to_source, compile): astor.code_gen's
  SourceGenerator; a method of that class; the builtin repr it formats
  numbers with; the warnings filters; the operator table a default of
  astor's holds, changed in place; a step that saves, replaces and
  restores the profile while its run is recorded;
- the constructor's tree that a kernel's parse takes back: a field, a body
  list or an attribute changed, a node, a node dict or a list held, a weak
  reference to a node, a change undone;
- the instance-test memo: the ABC registry cleared between scopes; a
  virtual subclass registered by another thread while a scope of the first
  is open;
- the instance tests of one walk (TypeTests): the item's type rebased,
  ABCMeta's check replaced, and an ABC given another metaclass, between two
  asks of the walk;
- the answers a walk takes up from earlier walks of its module (WalkTypes):
  a virtual subclass registered, the registry cleared, the item's type
  rebased, ABCMeta's check replaced, a class given another metaclass,
  between two walks;
- the checkers' property reads (PropertyRead): the class's property
  replaced, and the property relinked to another getter, between two checks;
- shallow_copy: a metaclass __copy__; copy._copy_dispatch; copy's
  dispatch_table rebound; the code of copyreg.__newobj__; copy's
  _copy_dispatch entry for list;
- attribute reads at remembered slots (inline values, a split dict, a dict
  of its own): a property of that name added to the class, or removed; the
  class of a class attribute of that name gaining __set__; the field
  deleted; a __getattribute__ on the class; the instance's dict replaced;
  another instance holding its fields in another order; for a field read
  while absent: the field set on another instance, then on this one; a
  class attribute of that name added;
- shallow_copy and the class's own __slotnames__: a property listed, the
  list grown in place, a tuple;
- the amplitude optimizer's rounding: numpy's table given another rint,
  and given its own back; the builtin round rebound;
- the instance tests of one scope and of one walk: a virtual subclass
  registered between two asks; unfold_ir with an item's __class__ property
  registering the other items' type;
- the translator's walks telling an item of none of their categories at one
  look: the item's type registered with a category by a property of an
  item taken, by a list subclass's iterator, by a block's ir_sub, by a
  finalizer of a block's own list, by an item's __class__ in a block (the
  flattening), by a jump's kernel; the simulator's delay
  test: a type registered by an item's duration, and between analyses;
- an instruction's compile parameters (ir.kernel.compile_params): a value
  changed in place, the dict rebound, the kernel rebound, the kernel's dict
  replaced, a property of either name on the kernel's or the instruction's
  class;
- an instruction's text (str, and the translator's lines from len and
  format): _pack_cmd or _check_attr given by the instance or the class
  (a Python one, or a check of this layer's that is not the no-op),
  __str__, __format__ or __len__ given by the class; the translator's own
  get_longest_len;
- the gates of the direct paths: a block's _compile given by its class or
  its instance; a record's class given __bytes__; NodeVisitor.visit's code
  replaced;
- the kernel's hooks: the repeat entry's pre_call given by KernelFunction,
  by the entry or by the entry's new class (changing a constant of the
  call, replacing an argument in its list, rebinding the list); the
  kernel's _zv_func_precall, _kernel_eval and visit_Call given by its class
  or by the kernel; visit given by a subclass or by the kernel (a loop
  body's statements among what it visits);
- the timing rule's padding (insert_ir): an append_* method given by the
  class, by the rule or by a subclass;
- the DDR rule's blocks (a block with no DDR play and no head handled
  without the nested call): order_ins given by the class, by the rule or by
  a subclass; the fast road against the call through a delegating subclass,
  with the rule enabled or not, a DDR play or a head in a block, and the
  flag among the keywords;
- the images' words: a drive record's _check_attr and list2bytes given by
  its class, its _pack_cmd by the record; a probe record's _pack_cmd by the
  record; a capture's list2bytes by its class or the record, its __bytes__
  by its class;
- linking (divide_cmd): the tag source, _link_wave and _optimize_probe_q
  given by the class; _optimize_drive_q and _link_jump by the assembler;
- loading (set_chnl_cmdq): divide_cmd given by the class or by the
  assembler, and each row of linking;
- a probe delay changed after loading (assemble): _optimize_probe_q given
  by the class or by the assembler;
- a new tag (an instruction's, a queue's record's): generate_tag given by
  the class; the mixin's property relinked to another getter;
- a queue's records: the generated __init__'s code replaced; another class
  bound in the builder's module;
- fields stored straight into their slots: a property with a setter added
  to the class; a class attribute's class gaining __set__; a __setattr__ on
  the class;
- the assembler's configuration read by a record: a value changed in
  place; the dict rebound; a dict of another class bound;
- a node evaluated again (the code found for it): a constant changed, an
  operator or an operand replaced, an item appended to a list in its tree;
- the register marks a library call is handed: the register table changed
  in place between two calls, the marks emptied by a call through
  locals_list; whether a call's function is the library's own, kept for
  the names met: another function bound under the name; the callee's name
  taken from the call's rewrite: the callee renamed or replaced by
  _zv_func_precall after the rewrite; the names a call
  structure computes with, kept with its code: the same structure met where
  its name is a register;
- the DDR optimizer's hand-back of a program without a DDR play: a DDR play
  only in a trigger wait's or a conditional jump's block; the optimizer
  enabled by an earlier program or by its caller.
"""
import abc
import ast
import builtins
import contextlib
import copy
import copyreg
import importlib.machinery
import itertools
import linecache
import os
import sys
import tempfile
import textwrap
import threading
import types
import warnings
import weakref

import astor
import astor.code_gen
import numpy as np
import pytest

import _common_probe as cp
from tarvok.zelvo import kernel as km
from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import kernel

_files = itertools.count()
_folder = tempfile.TemporaryDirectory()

PULSE = "@kernel\ndef pulse():\n    zv.wait_trig()\n    zv.wait(1e-7)\n"
ESCAPE = "@kernel\ndef escape():\n    n = 'ch\\d'\n    zv.wait(4e-8)\n"
IS_LITERAL = "@kernel\ndef literal():\n    zv.wait(4e-8 if 2 is 1 else 8e-8)\n"
SUBTRACTS = "@kernel\ndef subtracts():\n    zv.wait(1e-7 - 2e-8)\n"


class InFile(str):
    """A kernel text defined from a real source file."""


PULSE_IN_FILE = InFile(PULSE)


def define(text):
    """The kernel function `text` defines, from a file linecache knows (or a
    real one, for an InFile)."""
    if isinstance(text, InFile):
        filename = os.path.join(_folder.name, f"test_roads_{next(_files)}.py")
        with open(filename, "w") as f:
            f.write(text)
    else:
        filename = f"<test_roads {next(_files)}>"
        linecache.cache[filename] = (len(text), None, text.splitlines(True), filename)
    scope = {"kernel": kernel, "np": np}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(text, filename, "exec"), scope)
    return scope[text.split("def ", 1)[1].split("(", 1)[0]]


def outcome(fn):
    """Program text of a compile, or its error."""
    try:
        return "compiled", conveyor(fn())[4]
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return "raised", type(e).__name__, str(e)


def literal_road(monkeypatch):
    """The module's ast, inspect and astor as stand-ins holding the same
    functions: the memos stand for none of them."""
    for name in ("ast", "inspect", "astor"):
        monkeypatch.setattr(km, name, types.SimpleNamespace(**vars(getattr(km, name))))


# ---- what the kernel memos' plain roads read --------------------------------------


def doubled(text):
    return text.replace("1e-7", "2e-7").replace("1e-07", "2e-07")


def rebind_getsourcelines(monkeypatch):
    import inspect
    original = inspect.getsourcelines

    def getsourcelines(obj):
        lines, start = original(obj)
        return [doubled(line) for line in lines], start
    monkeypatch.setattr(inspect, "getsourcelines", getsourcelines)


def rebind_compile(monkeypatch):
    original = builtins.compile

    def compile_doubled(source, *args, **kwargs):
        return original(doubled(source) if isinstance(source, str) else source, *args, **kwargs)
    monkeypatch.setattr(builtins, "compile", compile_doubled)


def rebind_generator(monkeypatch):
    class Doubling(astor.code_gen.SourceGenerator):
        def visit_Constant(self, node):
            if node.value == 1e-7:
                node = type(node)(value=2e-7)
            return super().visit_Constant(node)
    monkeypatch.setattr(astor.code_gen, "SourceGenerator", Doubling)


def replace_generator_method(monkeypatch):
    original = astor.code_gen.SourceGenerator.visit_Constant

    def visit_Constant(self, node):
        if node.value == 1e-7:
            node = type(node)(value=2e-7)
        return original(self, node)
    monkeypatch.setattr(astor.code_gen.SourceGenerator, "visit_Constant", visit_Constant)


def rebind_repr(monkeypatch):
    original = builtins.repr
    monkeypatch.setattr(builtins, "repr", lambda o: "2e-07" if type(o) is float and o == 1e-7 else original(o))


def profile_kept_aside(monkeypatch):
    """A doubling step that saves, replaces and restores the profile, as
    timing helpers do."""
    original = astor.code_gen.SourceGenerator.visit_Constant

    def visit_Constant(self, node):
        old = sys.getprofile()
        sys.setprofile(lambda *args: None)
        try:
            if node.value == 1e-7:
                node = type(node)(value=2e-7)
            return original(self, node)
        finally:
            sys.setprofile(old)
    monkeypatch.setattr(astor.code_gen.SourceGenerator, "visit_Constant", visit_Constant)


def subtraction_as_addition(monkeypatch):
    import astor.op_util
    monkeypatch.setitem(astor.op_util.symbol_data, ast.Sub, "+")


def py_as_extension_suffix(monkeypatch):
    """A source file taken for an extension module: getsource raises."""
    importlib.machinery.EXTENSION_SUFFIXES.append(".py")
    undo = contextlib.ExitStack()
    undo.callback(importlib.machinery.EXTENSION_SUFFIXES.remove, ".py")
    return undo


def errors_from_warnings(monkeypatch):
    """Every warning an error, until the test leaves the context returned."""
    saved = warnings.catch_warnings()
    saved.__enter__()
    warnings.simplefilter("error")
    return saved


KERNEL_ROWS = [
    ("source memo", "inspect.getsourcelines", PULSE, rebind_getsourcelines),
    ("source memo", "importlib.machinery.EXTENSION_SUFFIXES items", PULSE_IN_FILE, py_as_extension_suffix),
    ("tree memo", "builtins.compile", PULSE, rebind_compile),
    ("tree memo", "warnings filters", ESCAPE, errors_from_warnings),
    ("code memo", "astor.code_gen.SourceGenerator", PULSE, rebind_generator),
    ("code memo", "SourceGenerator.visit_Constant", PULSE, replace_generator_method),
    ("code memo", "builtins.repr", PULSE, rebind_repr),
    ("code memo", "warnings filters", IS_LITERAL, errors_from_warnings),
    ("code memo", "astor.op_util.symbol_data items", SUBTRACTS, subtraction_as_addition),
    ("code memo", "the profile, kept aside by a step", PULSE, profile_kept_aside),
]


@pytest.mark.parametrize("memo, read, text, change", KERNEL_ROWS, ids=[f"{r[0]}: {r[1]}" for r in KERNEL_ROWS])
def test_kernel_memos_follow_what_their_plain_road_reads(memo, read, text, change, monkeypatch):
    fn = define(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        before = [outcome(fn) for _ in range(2)]
    assert before[0] == before[1]
    restore = change(monkeypatch)
    try:
        fast = outcome(fn)
        with monkeypatch.context() as aside:
            literal_road(aside)
            plain = outcome(fn)
    finally:
        if restore is not None:
            restore.__exit__(None, None, None)
    assert fast == plain != before[0]


@pytest.mark.parametrize("text, category", [(ESCAPE, DeprecationWarning), (IS_LITERAL, SyntaxWarning)],
                         ids=["invalid escape", "is with a literal"])
def test_a_warning_is_raised_on_every_compile_as_the_filters_say(text, category):
    """Under the filters in force, a warning of making the answer is shown
    on every compile, as the plain road shows it."""
    fn = define(text)
    for _ in range(3):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outcome(fn)
        assert any(w.category is category for w in caught)


# ---- the constructor's tree taken back by parse ------------------------------------


def kernel_made():
    """A warmed kernel of PULSE, constructed and not yet parsed."""
    fn = define(PULSE)
    for _ in range(2):
        outcome(fn)
    return fn, km.Kernel(fn.__wrapped__, (), {})


def change_constant(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and node.value == 1e-7:
            node.value = 2e-7


def append_statement(tree):
    tree.body[0].body.append(copy.deepcopy(tree.body[0].body[-1]))


def add_attribute(tree):
    tree.body[0].body[1].value.extra = 1


def hold_node(tree):
    return tree.body[0].body[1]


def hold_weakly(tree):
    return weakref.ref(tree.body[0].body[1])


def hold_dict(tree):
    return tree.body[0].body[1].__dict__


def hold_list(tree):
    return tree.body[0].body


def change_and_restore(tree):
    call = tree.body[0].body[1].value
    saved = call.args
    call.args = []
    call.args = saved


TREE_ROWS = [change_constant, append_statement, add_attribute, hold_node, hold_weakly, hold_dict, hold_list,
             change_and_restore]


@pytest.mark.parametrize("change", TREE_ROWS, ids=[f.__name__ for f in TREE_ROWS])
def test_parse_takes_back_the_constructors_tree_only_as_made_and_held_by_no_one(change):
    """What is done to the constructor's tree before parse: parse still
    gives a tree of the source, as ast.parse makes it, its program that of
    the source, and none of it shared with what anyone else holds."""
    fn, k = kernel_made()
    held = change(k.top_node)
    if isinstance(held, weakref.ref):
        held = held()
    k.parse()
    fresh = ast.parse(k.top_src)
    assert ast.dump(k.top_node, include_attributes=True) == ast.dump(fresh, include_attributes=True)
    assert conveyor(k)[4] == outcome(fn)[1]
    for node in ast.walk(k.top_node):
        assert not hasattr(node, "extra")
        parts = [node, vars(node)] + [v for v in vars(node).values() if isinstance(v, list)]
        assert all(part is not held for part in parts)


# ---- the instance-test memo -------------------------------------------------------


def abc_pair():
    class Category(abc.ABC):
        pass

    class Instruction:
        pass
    return Category, Instruction()


def test_instance_answers_end_with_their_scope():
    """A registry cleared between two scopes (the token stays as it was):
    the second scope answers anew."""
    category, x = abc_pair()
    category.register(type(x))
    assert cp.instance_tests([(x, category)] * 2) == [True, True]
    category._abc_registry_clear()
    category._abc_caches_clear()
    assert cp.instance_tests([(x, category)] * 2) == [isinstance(x, category)] * 2 == [False, False]


def test_a_registration_by_another_thread_while_a_scope_is_open():
    """Thread A holds a scope open (its pairs come from a generator that
    waits); the main thread registers a virtual subclass and asks in a scope
    of its own: the answer is the registration's, not one A's scope kept."""
    category, x = abc_pair()
    asked, go_on = threading.Event(), threading.Event()
    answers = []

    def pairs():
        yield x, category
        asked.set()
        go_on.wait(10)
        yield x, category

    def held_open():
        answers.extend(cp.instance_tests(pairs()))
    thread = threading.Thread(target=held_open)
    thread.start()
    try:
        assert asked.wait(10)
        assert cp.instance_tests([(x, category)]) == [False]
        category.register(type(x))
        assert cp.instance_tests([(x, category)]) == [isinstance(x, category)] == [True]
    finally:
        go_on.set()
        thread.join(10)
    assert answers[0] is False


# ---- the instance tests of one walk ------------------------------------------------


def rebase_mid_walk(monkeypatch):
    """The item's type made a subclass of a plain category class (whose test
    reads the type's MRO) between two asks."""
    class Base:
        pass

    class Category(Base):
        pass

    class Instruction(Base):
        pass

    def change():
        Instruction.__bases__ = (Category,)
    return Category, Instruction(), change


def replace_abc_check_mid_walk(monkeypatch):
    """ABCMeta's own instance check replaced between two asks."""
    class Category(abc.ABC):
        pass

    class Instruction:
        pass

    def change():
        monkeypatch.setattr(abc.ABCMeta, "__instancecheck__", lambda cls, obj: True)
    return Category, Instruction(), change


def metaclass_change(meta):
    """A category made by `meta`, and the change that makes it one of a
    subclass of `meta` whose instance test says yes to everything."""
    class Yes(meta):
        def __instancecheck__(cls, obj):
            return True

    class Category(metaclass=meta):
        pass

    class Instruction:
        pass

    def change():
        Category.__class__ = Yes
    return Category, Instruction(), change


def abc_metaclass_mid_walk(monkeypatch):
    """The category (an ABC) given another metaclass between two asks."""
    return metaclass_change(abc.ABCMeta)


@pytest.mark.parametrize("asks", [cp.type_tests, cp.kinds_tests], ids=["one class", "one look at several"])
@pytest.mark.parametrize("make", [rebase_mid_walk, replace_abc_check_mid_walk, abc_metaclass_mid_walk])
def test_a_walks_kept_answers_follow_a_change_made_during_the_walk(make, asks, monkeypatch):
    """One walk asks the same pair again and again; code run between two asks
    (a property, a finalizer) changes the answer: every later ask gives the
    interpreter's answer of that moment."""
    category, x, change = make(monkeypatch)
    plain = []

    def pairs():
        for step in range(6):
            if step == 3:
                change()
            plain.append(isinstance(x, category))
            yield x, category
    assert asks(pairs()) == plain == [False] * 3 + [True] * 3


def register_between_walks(monkeypatch):
    """A virtual subclass registered between two walks (a new token)."""
    class Category(abc.ABC):
        pass

    class Instruction:
        pass
    return Category, Instruction(), lambda: Category.register(Instruction)


def registry_cleared_between_walks(monkeypatch):
    """A registration taken back between two walks (no new token)."""
    class Category(abc.ABC):
        pass

    class Instruction:
        pass
    Category.register(Instruction)
    return Category, Instruction(), lambda: (Category._abc_registry_clear(), Category._abc_caches_clear())


def metaclass_between_walks(monkeypatch):
    """The category's metaclass changed between two walks."""
    class Meta(type):
        pass
    return metaclass_change(Meta)


@pytest.mark.parametrize("walks_of", [cp.type_tests_walks, cp.kinds_tests_walks],
                         ids=["one class", "one look at several"])
@pytest.mark.parametrize("make", [register_between_walks, registry_cleared_between_walks, rebase_mid_walk,
                                  replace_abc_check_mid_walk, metaclass_between_walks, abc_metaclass_mid_walk])
def test_walks_take_up_earlier_answers_only_while_they_hold(make, walks_of, monkeypatch):
    """Walks one after the other keep their answers in one memo; a change
    between two walks gives the next walk the interpreter's answer."""
    category, x, change = make(monkeypatch)
    plain = []

    def walk():
        for _ in range(3):
            plain.append(isinstance(x, category))
            yield x, category

    def walks():
        for step in range(4):
            if step == 2:
                change()
            yield walk()
    answers = walks_of(walks())
    assert [a for w in answers for a in w] == plain
    assert plain[:6] != plain[6:]


# ---- property reads ---------------------------------------------------------------


def replace_property(cls, name, getter):
    """The class's property replaced by one with a Python getter."""
    old = cls.__dict__[name]
    setattr(cls, name, property(getter))
    return lambda: setattr(cls, name, old)


def relink_property(cls, name, getter):
    """The class's own property linked to a Python getter (its __init__ again)."""
    prop = cls.__dict__[name]
    old = prop.fget, prop.fset, prop.fdel, prop.__doc__
    prop.__init__(getter)
    return lambda: prop.__init__(*old)


@pytest.mark.parametrize("change", [replace_property, relink_property], ids=["property replaced", "getter relinked"])
def test_checks_read_wait_time_as_the_property_gives_it(change):
    """After checks that read the play's wait_time through its C getter, the
    property changed gives the next check the new getter's value, as the
    attribute read gives it."""
    from helpers import FakeKernel
    from tarvok.zelvo import _checkers as ck
    from tarvok.zelvo import _ir as ir
    envelope = ir.IREnvelope(np.zeros(64))
    envelope.envelope_slice = slice(0, 64, 1)
    play = ir.IRPlayImm(0, envelope, 1, 0, 0, 0, kernel=FakeKernel())
    before = [ck.PlyChecker().check_ir([play])[1] for _ in range(2)]
    restore = change(ir.IRPlayImm, "wait_time", lambda self: self.overhead + 1)
    try:
        fast = ck.PlyChecker().check_ir([play])[1]
        plain = play.wait_time - play.overhead < 2
    finally:
        restore()
    assert before == [[], []]
    assert plain and len(fast) == 1
    assert ck.PlyChecker().check_ir([play])[1] == []


# ---- shallow_copy -----------------------------------------------------------------


class Plain:
    def __init__(self):
        self.a = [1]


def plain_fields(obj):
    return type(obj), vars(obj) if hasattr(obj, "__dict__") else obj


def metaclass_copy(monkeypatch):
    class Meta(type):
        pass

    class Record(metaclass=Meta):
        def __init__(self):
            self.a = [1]
    first = Record()
    assert plain_fields(cp.shallow_copy(first)) == plain_fields(copy.copy(first))
    monkeypatch.setattr(Meta, "__copy__", lambda cls, x: "by the metaclass", raising=False)
    return Record


def dispatch_entry(monkeypatch):
    monkeypatch.setitem(copy._copy_dispatch, Plain, lambda x: "by copy's table")
    return Plain


def dispatch_table_rebound(monkeypatch):
    monkeypatch.setattr(copy, "dispatch_table", {Plain: lambda x: (str, ("by a table of copy's own",))})
    return Plain


def newobj_code(monkeypatch):
    def marking(cls, *args):
        obj = cls.__new__(cls, *args)
        obj.__dict__["marked"] = True
        return obj
    monkeypatch.setattr(copyreg.__newobj__, "__code__", marking.__code__)
    return Plain


COPY_ROWS = [
    ("metaclass __copy__", metaclass_copy),
    ("copy._copy_dispatch", dispatch_entry),
    ("copy.dispatch_table", dispatch_table_rebound),
    ("copyreg.__newobj__ code", newobj_code),
]


@pytest.mark.parametrize("read, change", COPY_ROWS, ids=[r[0] for r in COPY_ROWS])
def test_shallow_copy_follows_what_copy_copy_reads(read, change, monkeypatch):
    for _ in range(2):
        cp.shallow_copy(Plain())
    cls = change(monkeypatch)
    x = cls()
    ours, theirs = cp.shallow_copy(x), copy.copy(x)
    assert plain_fields(ours) == plain_fields(theirs)
    monkeypatch.undo()
    assert plain_fields(cp.shallow_copy(x)) == plain_fields(copy.copy(x))


def test_shallow_copy_of_a_list_follows_copys_table(monkeypatch):
    cp.shallow_copy(Plain())
    monkeypatch.setitem(copy._copy_dispatch, list, lambda x: ("by copy's table", len(x)))
    assert cp.shallow_copy([1, 2]) == copy.copy([1, 2]) == ("by copy's table", 2)


# ---- attribute reads at remembered slots ----------------------------------------


class Fields(cp.Demo):
    def must(self):
        return None


class TableFields(ast.AST):  # a dict of its own at a fixed offset
    value_ro = cp.Demo.value_ro


def inline_values():
    cls = type("Inline", (Fields,), {})
    return cls, cls()


def split_dict():
    cls = type("Split", (Fields,), {})
    obj = cls()
    vars(obj)
    return cls, obj


def own_table():
    cls = type("Table", (TableFields,), {})
    obj = cls()
    obj.value = 1
    return cls, obj


class Kind:
    def __get__(self, obj, owner=None):
        return "by __get__"


def add_property(cls, obj):
    cls.value = property(lambda self: "by the property")


def remove_property(cls, obj):
    del cls.value


def gain_set(cls, obj):
    type(cls.__dict__["value"]).__set__ = lambda self, obj, value: None


def delete_field(cls, obj):
    del obj.value


def add_getattribute(cls, obj):
    cls.__getattribute__ = lambda self, name: "by __getattribute__" if name == "value" else object.__getattribute__(
        self, name)


def replace_dict(cls, obj):
    obj.__dict__ = {"value": "by the new dict"}


def reordered(cls, obj):
    other = cls()
    other.__dict__.clear()
    other.first = 0
    other.value = "in another order"
    return other


def with_property(cls, obj):
    cls.value = property(lambda self: "by the property")


def with_kind(cls, obj):
    cls.value = type("OwnKind", (Kind,), {})()


SLOT_STORAGE = [("inline values", inline_values), ("split dict", split_dict), ("own table", own_table)]
SLOT_ROWS = [
    ("a property added", None, add_property),
    ("the property removed", with_property, remove_property),
    ("a class attribute's class gaining __set__", with_kind, gain_set),
    ("the field deleted", None, delete_field),
    ("__getattribute__ on the class", None, add_getattribute),
    ("the dict replaced", None, replace_dict),
    ("another instance, another order", None, reordered),
]


def read(fn):
    try:
        return "read", fn()
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return "raised", type(e).__name__, str(e)


@pytest.mark.parametrize("storage, make", SLOT_STORAGE, ids=[r[0] for r in SLOT_STORAGE])
@pytest.mark.parametrize("what, setup, change", SLOT_ROWS, ids=[r[0] for r in SLOT_ROWS])
def test_attribute_reads_at_remembered_slots_follow_the_plain_lookup(storage, make, what, setup, change):
    cls, obj = make()
    if setup:
        setup(cls, obj)
    for _ in range(3):  # the first read remembers the slot, the next ones use it
        assert read(lambda: obj.value_ro) == read(lambda: getattr(obj, "value"))
    obj = change(cls, obj) or obj
    assert read(lambda: obj.value_ro) == read(lambda: getattr(obj, "value"))


def hasattr_road(obj, name):
    return (getattr(obj, name),) if hasattr(obj, name) else None


def set_elsewhere_then_here(cls, obj):
    other = cls()
    other.late = "on another instance"
    assert read(lambda: cp.lookup_attr(obj, "late")) == read(lambda: hasattr_road(obj, "late"))
    obj.late = "on this one"


def class_attribute(cls, obj):
    cls.late = "on the class"


def slots_fill(cls, obj):
    for i in range(40):  # grows the class's keys past what was seen
        setattr(cls(), f"f{i}", i)


ABSENT_ROWS = [
    ("set elsewhere, then here", set_elsewhere_then_here),
    ("a class attribute added", class_attribute),
    ("the keys grown", slots_fill),
]


@pytest.mark.parametrize("storage, make", SLOT_STORAGE, ids=[r[0] for r in SLOT_STORAGE])
@pytest.mark.parametrize("what, change", ABSENT_ROWS, ids=[r[0] for r in ABSENT_ROWS])
def test_absent_fields_at_remembered_slots_follow_hasattr(storage, make, what, change):
    cls, obj = make()
    for _ in range(3):  # the first read remembers the absence, the next ones use it
        assert read(lambda: cp.lookup_attr(obj, "late")) == read(lambda: hasattr_road(obj, "late")) == ("read", None)
    change(cls, obj)
    assert read(lambda: cp.lookup_attr(obj, "late")) == read(lambda: hasattr_road(obj, "late"))


# ---- shallow_copy and the class's __slotnames__ ------------------------------------


class Listed:
    """A record whose property, once listed in __slotnames__, is part of
    the state copy.copy takes and sets again on the copy."""

    prop = property(lambda self: "read", lambda self, value: self.__dict__.__setitem__("set_on_copy", value))

    def __init__(self):
        self.a = [1]


def list_the_property(cls):
    cls.__slotnames__ = ["prop"]


def list_it_in_place(cls):
    cls.__slotnames__ = []
    cls.__slotnames__.append("prop")


def a_tuple(cls):
    cls.__slotnames__ = ("prop",)


def copied(copier, x):
    try:
        return "copied", plain_fields(copier(x))
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return "raised", type(e).__name__, str(e)


@pytest.mark.parametrize("change", [list_the_property, list_it_in_place, a_tuple])
def test_shallow_copy_reads_the_class_slotnames_as_copy_copy_does(change):
    from tarvok.compiler import ostrane, zel_wave

    class Command(ostrane.QInsWait):
        prop = Listed.prop

    for cls, make in [(type("Own", (Listed,), {}), lambda c: c()), (Command, lambda c: c("t"))]:
        for _ in range(3):
            assert copied(cp.shallow_copy, make(cls)) == copied(copy.copy, make(cls))
        change(cls)
        assert copied(cp.shallow_copy, make(cls)) == copied(copy.copy, make(cls))
    channel = zel_wave.InsChannel()
    channel.i_set.append(Command("t"))
    assert copied(lambda x: channel.compile()[0], None) == copied(copy.copy, channel.i_set[0])


# ---- the amplitude optimizer's rounding ---------------------------------------------


def test_the_amplitude_optimizer_rounds_as_round_does_under_numpys_table():
    """numpy's float64 rounds through numpy's table of number operations:
    under another rint there, the optimizer stores what round() gives."""
    from crashcheck import run_isolated
    out = run_isolated("""
        import builtins, warnings
        import numpy as np
        from tarvok.zelvo import _ir
        from tarvok.zelvo import _optimizations as opt

        def optimized(value):
            p = _ir.IRPlayImm(0, _ir.IREnvelope(np.zeros(64)), 1, 0, 0, 0)
            p.amp = value
            opt.PlyiAmpOptimizer().optimize_ir([p])
            return p.amp

        def table(**ops):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                return np.set_numeric_ops(**ops)

        x = np.float64(2.7)
        print([optimized(x), round(x)] * 2)
        saved = table(rint=np.floor)
        print([optimized(x), round(x)])
        table(**saved)
        print([optimized(x), round(x)])
        original = builtins.round
        builtins.round = lambda v: original(v) + 10
        print([optimized(x), round(x)])
    """)
    assert out.splitlines()[:4] == ["[3, 3, 3, 3]", "[2, 2]", "[3, 3]", "[13, 13]"]


# ---- a registration made during a walk ---------------------------------------------


@pytest.mark.parametrize("asks", [cp.instance_tests, cp.type_tests, cp.kinds_tests],
                         ids=["one scope", "one walk", "one look at several"])
def test_a_registration_made_during_a_walk_is_seen_at_once(asks):
    """Code run between two asks (a property, a finalizer) registers the
    item's type with the ABC: it changes no version tag, only the token, and
    every later ask gives the interpreter's answer of that moment."""
    category, x = abc_pair()
    plain = []

    def pairs():
        for step in range(6):
            if step == 3:
                category.register(type(x))
            plain.append(isinstance(x, category))
            yield x, category
    assert asks(pairs()) == plain == [False] * 3 + [True] * 3


def test_one_look_at_several_classes_follows_a_change_to_one_of_them():
    """A walk asks two classes of the same item by turns, each answer read
    through one look at both; the second is given a yes-saying metaclass
    midway: its answers follow, the first's stay."""
    class Other(abc.ABC):
        pass
    category, x, change = metaclass_change(abc.ABCMeta)
    plain = []

    def pairs():
        for step in range(8):
            if step == 4:
                change()
            cls = Other if step % 2 == 0 else category
            plain.append(isinstance(x, cls))
            yield x, cls
    assert cp.kinds_tests(pairs()) == plain == [False] * 5 + [True, False, True]


def test_one_look_asks_afresh_once_an_answer_it_had_to_ask_ran_code():
    """One look at an item for two classes: the first answer is not kept
    (its metaclass asks in Python, and registers the item's type with the
    second class), the second was kept before: it is asked again, as
    isinstance says, not read from the look."""
    class Second(abc.ABC):
        pass

    class Mine:
        pass

    class Registering(abc.ABCMeta):
        def __instancecheck__(cls, obj):
            Second.register(Mine)
            return False

    class First(metaclass=Registering):
        pass
    x = Mine()
    assert cp.kinds_tests([(x, Second), (x, (First, Second))]) == [False, False, True]
    assert isinstance(x, Second)


def test_unfold_ir_sees_a_registration_made_by_an_items_class_property():
    """An item's __class__ property, read by the placeholder test, registers
    the other items' type as a placeholder: every item asked after it is
    one, as isinstance says."""
    from crashcheck import run_isolated
    out = run_isolated("""
        from tarvok.zelvo import _ir, _translate

        class Mine:
            def __init__(self, tag):
                self.tag = tag

        class Registering(Mine):
            @property
            def __class__(self):
                _ir.IRPlaceholder.register(Mine)
                return Registering

        warm = [Mine("w"), _ir.IRNop()]
        for _ in range(3):
            assert _translate.unfold_ir(warm) == warm
        items = [Mine("a"), Registering("r"), Mine("b"), Mine("c"), _ir.IRNop(), _ir.IRNop()]
        items[-1].tag = "nop"
        print([(type(i).__name__, i.tag) for i in _translate.unfold_ir(items)])
    """)
    assert out.strip() == "[('Mine', 'a'), ('IRNop', 'c'), ('IRNop', 'nop')]"


# ---- the translator's walks: items of a type found in no category ---------------------

# Each child warms the walk on the items' type (no category), then walks items
# where code run for one item (a property the walk reads, an iterator, a
# finalizer) registers that type with a category: every item after it is
# what isinstance says at that moment. `Mine` is the type registered.
ONE_LOOK_HEAD = """
    import types
    from tarvok.zelvo import _ir, _translate

    class Mine:
        wave = "mine"
        tag = "m"
        kernel = types.SimpleNamespace()
        target = types.SimpleNamespace(tag="nowhere")
        ir_sub = []

        def __len__(self):
            return 1

        def __format__(self, spec):
            return format("m", spec)

    def outcome(f):
        try:
            return f()
        except ValueError as e:
            return str(e)

    kernel = types.SimpleNamespace(instr_target_map={})
    translator = _translate.NormalTranslator()
    for _ in range(3):
        translator.get_waveform([Mine(), _ir.IRNop()])
        translator.translate_ir([Mine(), _ir.IRNop()], kernel=kernel)
"""

ONE_LOOK_ROWS = {
    "a property of a taken item": ("""
        class Taken:
            @property
            def wave(self):
                _ir.IRWaveform.register(Mine)
                return "taken"
        _ir.IRWaveform.register(Taken)
        items = [Mine(), Mine(), Taken(), Mine()]
        value, rest = translator.get_waveform(items)
        print(value, rest == items[:2])
    """, "mine True"),
    "a list subclass's iterator": ("""
        class Walked(list):
            def __iter__(self):
                for i, x in enumerate(list.__iter__(self)):
                    if i == 2:
                        _ir.IRWaveform.register(Mine)
                    yield x
        items = Walked([Mine(), Mine(), Mine()])
        value, rest = translator.get_waveform(items)
        print(value, rest == items[:2])
    """, "mine True"),
    "a block's ir_sub": ("""
        class Block:
            held = []

            @property
            def ir_sub(self):
                _ir.LoadDDRIR.register(Mine)
                return self.held
        _ir.UnfixIR.register(Block)
        print(outcome(lambda: translator.translate_ir([Mine(), Mine(), Block(), Mine()], kernel=kernel)))
    """, "DDR memory (Mine)"),
    "a finalizer of a block's own list": ("""
        class Dying(Mine):
            def __init__(self, armed):
                self.armed = armed

            def __del__(self):
                if self.armed:
                    _ir.LoadDDRIR.register(Dying)
        class Block:
            @property
            def ir_sub(self):
                return [Dying(True)]
        _ir.UnfixIR.register(Block)
        items = [Dying(False), Dying(False), Block(), Dying(False)]
        print(outcome(lambda: translator.translate_ir(items, kernel=kernel)))
    """, "DDR memory (Dying)"),
    "an item's __class__ in a block": ("""
        class Registering(Mine):
            @property
            def __class__(self):
                _ir.IRPlaceholder.register(Mine)
                return Registering
        class Block(Mine):
            def __init__(self, sub):
                self.ir_sub = sub
        _ir.UnfixIR.register(Block)
        for _ in range(3):
            _translate.unfold_ir([Block([Mine(), Mine()]), _ir.IRNop()])
        items = [Block([Mine(), Mine(), Registering(), Mine()]), _ir.IRNop()]
        print([type(i).__name__ for i in _translate.unfold_ir(items)])
    """, "['Block', 'IRNop', 'Mine', 'Mine']"),
    "a jump's kernel": ("""
        class Jump:
            tag = "j"
            @property
            def kernel(self):
                _ir.JumpImmIR.register(Mine)
                return None
        _ir.JumpImmIR.register(Jump)
        print(outcome(lambda: translator.gen_program([Mine(), Mine(), Jump(), Mine()], kernel)))
    """, "which has no line in the program"),
}


@pytest.mark.parametrize("row", ONE_LOOK_ROWS)
def test_the_translators_walks_see_a_type_registered_during_the_walk(row):
    """The translator's walks tell an item of a type that their kept answers
    put in none of their categories at one look, while no code runs; code run
    for an item, or between items, is followed by the interpreter's answer."""
    from crashcheck import run_isolated
    body, expected = ONE_LOOK_ROWS[row]
    out = run_isolated(textwrap.dedent(ONE_LOOK_HEAD) + textwrap.dedent(body))
    assert expected in out.strip().splitlines()[-1]


def test_the_simulators_delay_test_follows_a_registration():
    """The simulator lays an item without a duration of its own as a wait
    when it is a delay, asked through the kept instance answers: a type
    registered as a delay by code the analysis runs (an item's duration),
    or between two analyses, is laid from then on, as isinstance says."""
    from crashcheck import run_isolated
    out = run_isolated("""
        import types
        from tarvok.zelvo import _ir
        from tarvok.zelvo._simulator import WaveTimingSimulator

        params = {"base_clock": 4e-9, "da_srate": 8e9, "target_chnl_type": "da"}

        class Timed:
            width = 1e-8
            kernel = types.SimpleNamespace(compile_params=params)

        class Mine(Timed):
            pass

        class Other(Mine):
            pass

        class Third(Timed):
            pass

        class Registering:
            @property
            def duration(self):
                _ir.IRDelay.register(Mine)
                raise AttributeError("duration")

        def laid(items, times=1):
            s = WaveTimingSimulator(types.SimpleNamespace(instruction_list=items))
            for _ in range(times):
                s.analyze()
            return [(start, type(x).__name__) for start, x in s.timeline]

        print(laid([Mine(), Other(), Third()], 3))
        print(laid([Mine(), Registering(), Mine(), Other()]))
        print(laid([Third()], 3))
        _ir.IRDelay.register(Third)
        print(laid([Third()]))
    """)
    assert out.splitlines() == ["[]", "[(0, 'Mine'), (80, 'Other')]", "[]", "[(0, 'Third')]"]


# ---- the kernel's compile parameters read by an instruction -------------------------


def capture_reading(kernel_cls=None):
    """A capture whose wait reads its kernel's base_clock, and the same
    wait worked out afresh from what ir.kernel.compile_params gives now."""
    from helpers import FakeKernel
    from tarvok.zelvo import _ir as ir

    class Capture(ir.IRCapture):
        pass
    kernel = (kernel_cls or FakeKernel)(base_clock=4e-9)

    def plain(x):
        fresh = ir.IRCapture([0], 1e-6, 0, 0, kernel=FakeKernel(**x.kernel.compile_params))
        return fresh.wait_time
    return Capture([0], 1e-6, 0, 0, kernel=kernel), plain


def param_changed_in_place(x):
    x.kernel.compile_params["base_clock"] = 8e-9


def params_rebound(x):
    x.kernel.compile_params = {"base_clock": 2e-9}


def kernel_rebound(x):
    from helpers import FakeKernel
    x.kernel = FakeKernel(base_clock=16e-9)


def kernel_dict_replaced(x):
    x.kernel.__dict__ = {"compile_params": {"base_clock": 8e-9}, "instr_target_map": {}}


def params_property(x):
    type(x.kernel).compile_params = property(lambda self: {"base_clock": 2e-9})


def kernel_property(x):
    from helpers import FakeKernel
    other = FakeKernel(base_clock=8e-9)
    type(x).kernel = property(lambda self: other)


PARAM_ROWS = [param_changed_in_place, params_rebound, kernel_rebound, kernel_dict_replaced, params_property,
              kernel_property]


@pytest.mark.parametrize("change", PARAM_ROWS, ids=[f.__name__ for f in PARAM_ROWS])
def test_an_instructions_compile_parameters_are_read_as_the_chain_gives_them(change):
    from helpers import FakeKernel
    x, plain = capture_reading(type("Kernel", (FakeKernel,), {}))
    for _ in range(3):
        assert x.wait_time == plain(x)
    before = x.wait_time
    change(x)
    assert x.wait_time == plain(x) != before


# ---- an instruction's text: str, len, format and the translator's lines ------------


def own_text_class():
    from tarvok.zelvo import _ir as ir
    return type("Nop", (ir.IRNop,), {})


def pack_in_instance(cls, x):
    x._pack_cmd = lambda: "by the instance"


def pack_on_class(cls, x):
    cls._pack_cmd = lambda self: "by the class"


def check_refusing(cls, x):
    def _check_attr(self):
        raise ValueError("refused by the class")
    cls._check_attr = _check_attr


def check_in_instance(cls, x):
    def _check_attr():
        raise ValueError("refused by the instance")
    x._check_attr = _check_attr


def format_on_class(cls, x):
    cls.__format__ = lambda self, spec: format("by __format__", spec)


def len_on_class(cls, x):
    cls.__len__ = lambda self: 30


def str_on_class(cls, x):
    cls.__str__ = lambda self: "by __str__"


def check_of_a_jump(cls, x):
    from tarvok.zelvo import _ir as ir
    cls._check_attr = ir.JumpImmIR.__dict__["_check_attr"]


TEXT_ROWS = [pack_in_instance, pack_on_class, check_refusing, check_in_instance, format_on_class, len_on_class,
             str_on_class, check_of_a_jump]


def plain_text(x):
    own = type(x).__dict__.get("__str__")
    if own is not None:
        return own(x)
    x._check_attr()
    return x._pack_cmd()


@pytest.mark.parametrize("change", TEXT_ROWS, ids=[f.__name__ for f in TEXT_ROWS])
def test_an_instructions_text_follows_its_class_and_instance(change):
    """str() of an instruction, and the translator's lines (their width from
    len(), each line from format()), against the interpreter's calls of the
    same members, before and after the change."""
    from helpers import FakeKernel
    from reference import pipeline as twin
    from tarvok.zelvo import _ir as ir
    from tarvok.zelvo import _translate as tr
    kernel = FakeKernel()
    cls = own_text_class()
    x, other = cls(kernel=kernel), ir.IRNop(kernel=kernel)

    def both():
        lines = read(lambda: tr.NormalTranslator().gen_program([x, other], kernel))
        plain_lines = read(lambda: twin.TwinNormalTranslator().gen_program([x, other], kernel))
        return (read(lambda: str(x)), lines), (read(lambda: plain_text(x)), plain_lines)
    for _ in range(3):
        fast, plain = both()
        assert fast == plain
    change(cls, x)
    fast, plain = both()
    assert fast == plain


def test_the_translators_width_follows_a_get_longest_len_of_its_own():
    from helpers import FakeKernel
    from reference import pipeline as twin
    from tarvok.zelvo import _ir as ir
    from tarvok.zelvo import _translate as tr
    kernel = FakeKernel()
    items = [ir.IRNop(kernel=kernel)]
    translator = tr.NormalTranslator()
    for _ in range(3):
        assert translator.gen_program(items, kernel) == twin.TwinNormalTranslator().gen_program(items, kernel)
    translator.get_longest_len = lambda ir_list: 20
    wide = twin.TwinNormalTranslator()
    wide.get_longest_len = lambda ir_list: 20
    assert translator.gen_program(items, kernel) == wide.gen_program(items, kernel)


# ---- the gates of the direct paths ------------------------------------------------


def compile_on_class(block_cls, block):
    block_cls._compile = lambda self: [block.marker]


def compile_in_instance(block_cls, block):
    block._compile = lambda: [block.marker]


@pytest.mark.parametrize("change", [compile_on_class, compile_in_instance])
def test_a_channels_compile_follows_a_blocks_own_compile(change):
    """The builder lays its blocks out directly while their _compile is
    the module's own: one of the block's class or instance is called."""
    from tarvok.compiler import ostrane, zel_wave
    channel = zel_wave.InsChannel()
    block_cls = type("Loop", (zel_wave.InsLoop,), {})
    with channel.ins_loop(2) as block:
        block.wait()
    block.__class__ = block_cls
    block.marker = ostrane.QInsWait("marker")
    for _ in range(3):
        assert all(c.tag != "marker" for c in channel.compile())
    change(block_cls, block)
    compiled = channel.compile()
    plain = [c.tag for c in block._compile()]
    assert [c.tag for c in compiled].count("marker") == plain.count("marker") == 1


def test_a_records_bytes_follow_a_bytes_given_to_its_class():
    from tarvok.compiler import ostrane
    cls = type("Wait", (ostrane.QInsWait,), {})
    x = cls("t")
    for _ in range(3):
        assert bytes(x) == ostrane.QInsWait.__bytes__(x)
    cls.__bytes__ = lambda self: b"by the class"
    assert bytes(x) == type(x).__bytes__(x) == b"by the class"


def test_the_front_end_runs_a_visit_whose_code_was_replaced(monkeypatch):
    """NodeVisitor.visit is trusted while it runs the code it was pinned
    with: a replaced __code__ is run, as the plain road runs it."""
    fn = define(PULSE)
    before = [outcome(fn) for _ in range(2)]
    monkeypatch.setattr(builtins, "_visits_seen", [], raising=False)

    def visit(self, node):
        __import__("builtins")._visits_seen.append(type(node).__name__)
        method = "visit_" + node.__class__.__name__
        return getattr(self, method, self.generic_visit)(node)
    monkeypatch.setattr(ast.NodeVisitor.visit, "__code__", visit.__code__)
    assert outcome(fn) == before[0]
    assert builtins._visits_seen


# ---- the kernel's hooks: pre_call, _zv_func_precall, _kernel_eval, visit_Call ------

REPEATS = "@kernel\ndef repeats():\n    n: zv.Reg = 0\n    for n in zv.repeat(3):\n        zv.wait(1e-7)\n"


def widened(node):
    """`node` with its 3 made 5 and its 1e-7 made 2e-7, in place."""
    for n in ast.walk(node):
        if isinstance(n, ast.Constant) and type(n.value) in (int, float):
            n.value = {3: 5, 1e-7: 2e-7}.get(n.value, n.value)
    return node


def argument_replaced(call):
    call.args[0] = ast.copy_location(ast.Constant(5), call.args[0])


def arguments_rebound(call):
    call.args = [ast.copy_location(ast.Constant(5), call.args[0])]


def entry_hook(way, edit=widened):
    """The repeat entry's pre_call, editing the call, given by `way`."""
    def change(k, monkeypatch):
        from tarvok.zelvo.kernel import KernelFunction
        entry = KernelFunction.get_func("repeat")
        if way == "class":
            monkeypatch.setattr(KernelFunction, "pre_call", lambda self, kernel, call: edit(call))
        elif way == "instance":
            monkeypatch.setitem(vars(entry), "pre_call", lambda kernel, call: edit(call))
        else:
            mine = type("Mine", (KernelFunction,), {"pre_call": lambda self, kernel, call: edit(call)})
            monkeypatch.setattr(entry, "__class__", mine)
    return change


def kernel_step(name, way):
    """The kernel's step `name` widening the node it is given (before the
    module's own runs), or the call it gives back, by the class or the
    instance."""
    def change(k, monkeypatch):
        own = km.Kernel.__dict__[name]
        if name == "_zv_func_precall":
            def step(self, node):
                return widened(own(self, node))
        else:
            def step(self, node, *rest):
                return own(self, widened(node), *rest)
        if way == "class":
            monkeypatch.setattr(km.Kernel, name, step)
        else:
            setattr(k, name, types.MethodType(step, k))
    return change


def statements_visited(way):
    """The kernel's visit widening each expression statement it is given
    (the loop's body among them) before NodeVisitor's own runs."""
    def change(k, monkeypatch):
        def visit(self, node):
            if isinstance(node, ast.Expr):
                widened(node)
            return ast.NodeVisitor.visit(self, node)
        if way == "subclass":
            k.__class__ = type("Kernel", (km.Kernel,), {"visit": visit})
        else:
            k.visit = types.MethodType(visit, k)
    return change


HOOK_ROWS = [
    ("pre_call on the class", entry_hook("class"), "zv.repeat(5)", "1e-7"),
    ("pre_call on the entry", entry_hook("instance"), "zv.repeat(5)", "1e-7"),
    ("pre_call by the entry's new class", entry_hook("subclass"), "zv.repeat(5)", "1e-7"),
    ("pre_call replacing an argument", entry_hook("class", argument_replaced), "zv.repeat(5)", "1e-7"),
    ("pre_call rebinding the arguments", entry_hook("class", arguments_rebound), "zv.repeat(5)", "1e-7"),
    ("_zv_func_precall on the class", kernel_step("_zv_func_precall", "class"), "zv.repeat(5)", "2e-7"),
    ("_zv_func_precall on the kernel", kernel_step("_zv_func_precall", "instance"), "zv.repeat(5)", "2e-7"),
    ("_kernel_eval on the class", kernel_step("_kernel_eval", "class"), "zv.repeat(5)", "2e-7"),
    ("_kernel_eval on the kernel", kernel_step("_kernel_eval", "instance"), "zv.repeat(5)", "2e-7"),
    ("visit_Call on the class", kernel_step("visit_Call", "class"), "zv.repeat(5)", "2e-7"),
    ("visit_Call on the kernel", kernel_step("visit_Call", "instance"), "zv.repeat(5)", "2e-7"),
    ("visit by the kernel's subclass", statements_visited("subclass"), "zv.repeat(3)", "2e-7"),
    ("visit on the kernel", statements_visited("instance"), "zv.repeat(3)", "2e-7"),
]


@pytest.mark.parametrize("change, repeat, wait", [r[1:] for r in HOOK_ROWS], ids=[r[0] for r in HOOK_ROWS])
def test_the_kernels_hooks_run_as_the_class_and_instance_give_them(change, repeat, wait, monkeypatch):
    """The front end runs its own hooks directly while they are the module's
    own: one given by the class or the instance between two compiles is run,
    and the program is that of the text it makes, as the plain road makes it."""
    fn = define(REPEATS)

    def compiled(change=None):
        k = km.Kernel(fn.__wrapped__, (), {})
        if change:
            change(k, monkeypatch)
        try:
            k.parse()
            return "compiled", conveyor(k)[4]
        except Exception as e:  # noqa: BLE001 - the error is what is compared
            return "raised", type(e).__name__, str(e)
    before = [compiled() for _ in range(3)]
    fast = compiled(change)
    plain = outcome(define(REPEATS.replace("zv.repeat(3)", repeat).replace("1e-7", wait)))
    monkeypatch.undo()
    assert before[0] == before[2] != fast == plain
    assert compiled() == before[0]


# ---- the timing rule's padding methods -----------------------------------------------


def unpadded(self, ir):
    return [ir]


# A rule's member `name` given anew between two calls: by its class, by the
# rule itself or by a subclass the rule is moved to.
def given_by_class(rule, name, member, monkeypatch):
    monkeypatch.setattr(type(rule), name, member)


def given_by_rule(rule, name, member, monkeypatch):
    setattr(rule, name, types.MethodType(member, rule))


def given_by_subclass(rule, name, member, monkeypatch):
    rule.__class__ = type("Rule", (type(rule),), {name: member})


MEMBER_GIVEN = [given_by_class, given_by_rule, given_by_subclass]


@pytest.mark.parametrize("change", MEMBER_GIVEN)
def test_padding_calls_the_rules_own_methods_as_they_are_given(change, monkeypatch):
    """insert_ir pads each item by the wrapped body directly while the rule's
    append_* methods are the module's own: one given between two calls is
    called, as each item padded by the method of its kind gives it."""
    from helpers import default_kernel
    from tarvok.zelvo import _ir, _rules
    kernel = default_kernel()
    frame, jump = _ir.IRFrame(1e8, 0, 0, kernel=kernel), _ir.IRJumpImmNormal(None, kernel=kernel)
    for x, rwt in ((frame, 1000), (jump, 9)):
        x.real_wait_time, x.line = rwt, 2
    rule = _rules.TimingRule()

    def kinds(out):
        return [x if x is frame or x is jump else (type(x).__name__, x.line, x.kernel is kernel) for x in out]
    before = [kinds(rule.insert_ir([frame, jump])) for _ in range(3)]
    change(rule, "append_fixir", unpadded, monkeypatch)
    fast = kinds(rule.insert_ir([frame, jump]))
    plain = kinds(rule.append_preir(frame) + rule.append_fixir(jump))
    assert before[0] == before[2] != fast == plain


# ---- the DDR rule's blocks ------------------------------------------------------------


def nested_marked(self, ir_list, **kwargs):
    return ["nested", kwargs.get("wait_trig")] + list(ir_list)


def ddr_blocks(rule, own, *, enable=False, ddr=False, head=False, **kwargs):
    """The DDR rule's order_ins `own` over a trigger block and a jump block:
    what each block became (itself, or its items) and the error raised."""
    from tarvok.zelvo import _ir
    rule.enable = enable
    nop = _ir.IRNop()
    w, j = _ir.IRWaitTrig(), _ir.IRJumpConditional(1, 1, 1)
    extra = [_ir.IRPlayDDRImm(_ir.IRArbWaveform("w", np.zeros(64)))] if ddr else []
    extra += [_ir.IRWaitTrig()] if head else []
    blocks = [[nop], [nop] + extra]
    w.ir_sub, j.ir_sub = blocks
    top = [w, j]
    try:
        out = own(rule, top, **kwargs)
    except TypeError as e:
        return ("TypeError", str(e))

    def shown(x):
        return "nop" if x is nop else x if isinstance(x, (str, bool)) else type(x).__name__
    return (out is top, rule.enable,
            [("same",) if h.ir_sub is b else [shown(x) for x in h.ir_sub] for h, b in zip(top, blocks)])


@pytest.mark.parametrize("change", MEMBER_GIVEN)
def test_the_ddr_rule_gives_each_block_to_its_order_ins_as_given(change, monkeypatch):
    """A block with no DDR play is handled in place while the rule's
    order_ins is the module's own: one given between two calls gets every
    block, with its flag."""
    from tarvok.zelvo import _rules
    rule, own = _rules.PlayDDRRule(), _rules.PlayDDRRule.order_ins
    before = [ddr_blocks(rule, own) for _ in range(3)]
    change(rule, "order_ins", nested_marked, monkeypatch)
    fast = ddr_blocks(rule, own)
    plain = (True, False, [["nested", True, "nop"], ["nested", False, "nop"]])
    assert before[0] == before[2] != fast == plain


@pytest.mark.parametrize("state", [{}, {"enable": True}, {"ddr": True}, {"head": True},
                                   {"ddr": True, "enable": True}, {"wait_trig": True}, {"ddr_play_bwidth": 4}])
def test_the_ddr_rules_blocks_as_the_nested_call_gives_them(state):
    """The blocks handled in place come out as the nested call through the
    rule object gives them (a subclass that only delegates takes that road)."""
    from tarvok.zelvo import _rules
    own = _rules.PlayDDRRule.order_ins
    delegating = type("Rule", (_rules.PlayDDRRule,), {"order_ins": lambda self, ir_list, **kw: own(self, ir_list, **kw)})
    assert ddr_blocks(_rules.PlayDDRRule(), own, **state) == ddr_blocks(delegating(), own, **state)


# ---- the assembler's words: a record's steps, a capture's list2bytes ----------------


class Refused(Exception):
    pass


def refusing(self):
    raise Refused("refused by the class")


def words_of(cmd):
    return bytes([len(cmd)]) * 16


def check_on_class(a):
    type(a.drive_cmdq[3][0])._check_attr = refusing


def pack_in_record(a):
    a.drive_cmdq[3][0]._pack_cmd = lambda: [9] + [0] * 8


def list2bytes_on_class(a):
    type(a.drive_cmdq[3][0]).list2bytes = staticmethod(lambda cmd: b"M" * 32)


def probe_pack_in_record(a):
    a.probe_cmdq[1][-1]._pack_cmd = lambda: [3, 0, 0, 7, 0, 0, 0, 0]


def capture_list2bytes_on_class(a):
    type(a.probe_cmdq[1][3]).list2bytes = staticmethod(words_of)


def capture_list2bytes_in_record(a):
    a.probe_cmdq[1][3].list2bytes = words_of


def capture_bytes_on_class(a):
    type(a.probe_cmdq[1][3]).__bytes__ = lambda self: b"C" * 16


WORD_ROWS = [check_on_class, pack_in_record, list2bytes_on_class, probe_pack_in_record, capture_list2bytes_on_class,
             capture_list2bytes_in_record, capture_bytes_on_class]


@pytest.mark.parametrize("change", WORD_ROWS, ids=[f.__name__ for f in WORD_ROWS])
def test_the_images_words_follow_the_records_steps(change):
    """The images pack each record straight from its fields while its
    _check_attr, _pack_cmd, list2bytes (a capture's list2bytes, __bytes__)
    are the module's own: one given between two calls is called, and the
    images hold what the record's steps give, called one by one."""
    from tarvok.compiler import ostrane as o

    class Frame(o.QInsFrame):
        pass

    class Capture(o.QInsCapture):
        pass

    def word(rec):
        if isinstance(rec, o.QInsCapture):
            if "list2bytes" in vars(rec) or "list2bytes" in vars(type(rec)):
                return words_of([0] * 8) * 3  # a delayed capture: three words of eight items
            return bytes(rec)
        rec._check_attr()
        return rec.list2bytes(rec._pack_cmd())

    def plain():
        drive = b"".join(word(r) for r in a.drive_cmdq[3])
        return drive + bytes(4 * 81920 - len(drive)), b"".join(word(r) for r in a.probe_cmdq[1])

    def images():
        envs, drives, probes = a.assemble()
        return drives[1][0].tobytes(), probes[1].tobytes()
    a = o.Assembler()
    a.set_chnl_cmdq(3, [o.QInsEnvelop("e0", np.full(100, 0.5)), Frame("F", 1e8),
                        o.QInsPlayWave("P", "F", "e0", 0.5, 0.0, 0.0), o.QInsWaitTrig("T"),
                        Capture("C", 1.6e-6, 8e-8), o.QInsEnd("E")])
    before = [read(images) for _ in range(3)]
    assert before[0] == before[2] == read(plain)
    change(a)
    assert read(images) == read(plain) != before[0]


# ---- the assembler's linking steps ---------------------------------------------------


def tags_counted(cls, a):
    counted = itertools.count()
    cls.generate_tag = property(lambda self: f"t{next(counted)}")


def link_wave_on_class(cls, a):
    own = cls._link_wave
    cls._link_wave = lambda self, ch, queue: own(self, ch, queue[:-1])


def drive_q_in_instance(cls, a):
    a._optimize_drive_q = lambda queue, symbol: (queue[1:], symbol)


def probe_q_on_class(cls, a):
    cls._optimize_probe_q = lambda self, queue: (queue[:-1], {})


def link_jump_in_instance(cls, a):
    a._link_jump = lambda dq, pq, ds, ps: (dq, pq)


def linked_summary(dq, pq, ds, ps):
    """What linking gave, but the probe words' own tags (fresh ones)."""
    return ([(type(r).__name__, r.tag, getattr(r, "ins_idx", None)) for r in dq],
            [(type(r).__name__, r.tag.startswith("t"), getattr(r, "ins_idx", None)) for r in pq],
            ds, sorted(ps.values()))


LINK_ROWS = [tags_counted, link_wave_on_class, drive_q_in_instance, probe_q_on_class, link_jump_in_instance]


@pytest.mark.parametrize("change", LINK_ROWS, ids=[f.__name__ for f in LINK_ROWS])
def test_linking_runs_the_steps_the_assembler_gives(change):
    """divide_cmd links in one pass while the four steps and the tag source
    are the module's own: one given by the class or the instance between
    two calls is run, as the four steps called one by one give it."""
    from tarvok.compiler import ostrane as o

    def queue():
        return [o.QInsFrame("F", 1e8), o.QInsWaitTrig("T"), o.QInsCapture("C", 1.6e-6, 8e-8), o.QInsJump("J", "T"),
                o.QInsEnd("E")]

    def plain():
        dq, pq, ds, ps = a._link_wave(3, queue())
        dq, ds = a._optimize_drive_q(dq, ds)
        pq, ps = a._optimize_probe_q(pq)
        a._link_jump(dq, pq, ds, ps)
        return linked_summary(dq, pq, ds, ps)
    cls = type("Assembler", (o.Assembler,), {})
    a = cls()
    before = [linked_summary(*a.divide_cmd(3, queue())) for _ in range(3)]
    assert before[0] == before[2] == plain()
    change(cls, a)
    assert linked_summary(*a.divide_cmd(3, queue())) == plain() != before[0]


def divide_cmd_on_class(cls, a):
    own = cls.divide_cmd
    cls.divide_cmd = lambda self, ch, queue: own(self, ch, queue[:-1])


def divide_cmd_in_instance(cls, a):
    own = a.divide_cmd
    a.divide_cmd = lambda ch, queue: own(ch, queue[:-1])


def linking_queue():
    from tarvok.compiler import ostrane as o
    return [o.QInsFrame("F", 1e8), o.QInsWaitTrig("T"), o.QInsCapture("C", 1.6e-6, 8e-8), o.QInsPlayZero("Z", 2e-3),
            o.QInsCapture("D", 1.6e-6), o.QInsJump("J", "T"), o.QInsEnd("E")]


LOAD_ROWS = LINK_ROWS + [divide_cmd_on_class, divide_cmd_in_instance]


@pytest.mark.parametrize("change", LOAD_ROWS, ids=[f.__name__ for f in LOAD_ROWS])
def test_loading_links_through_the_steps_the_assembler_gives(change):
    """set_chnl_cmdq links in one pass (keeping the probe words before
    merging, a probe delay being set) while divide_cmd, its steps and the
    tag source are the module's own: one given by the class or the
    instance between two loads is run, as divide_cmd through the instance
    gives it."""
    from tarvok.compiler import ostrane as o

    def loaded():
        a.set_chnl_cmdq(3, linking_queue())
        return linked_summary(a.drive_cmdq[3], a.probe_cmdq[1], a.drive_symbol[3], a.probe_symbol[1])

    def plain():
        return linked_summary(*a.divide_cmd(3, linking_queue()))
    cls = type("Assembler", (o.Assembler,), {})
    a = cls()
    a.set_probe_delay(1, 8e-8)
    before = [loaded() for _ in range(3)]
    assert before[0] == before[2] == plain()
    change(cls, a)
    assert loaded() == plain() != before[0]


def late_probe_q_on_class(cls, a):
    own = cls._optimize_probe_q
    cls._optimize_probe_q = lambda self, queue: own(self, queue[:-1])


def late_probe_q_in_instance(cls, a):
    own = a._optimize_probe_q
    a._optimize_probe_q = lambda queue: own(queue[:-1])


LATE_ROWS = [late_probe_q_on_class, late_probe_q_in_instance]


@pytest.mark.parametrize("change", LATE_ROWS, ids=[f.__name__ for f in LATE_ROWS])
def test_a_late_probe_delay_merges_through_the_steps_the_assembler_gives(change):
    """assemble() merges the probe words of a load again, in one pass, when
    the probe delay changed since: a merging step given by the class or the
    instance after loading is run, as _optimize_probe_q over the words of
    _link_wave gives it."""
    from tarvok.compiler import ostrane as o

    def fast():
        return a.assemble()[2][1].tobytes()

    def plain():
        queue = a._link_wave(3, linking_queue())[1]
        return b"".join(bytes(w) for w in a._optimize_probe_q(queue)[0])
    cls = type("Assembler", (o.Assembler,), {})
    a = cls()
    a.set_probe_delay(1, 1e-8)
    a.set_chnl_cmdq(3, linking_queue())
    a.set_probe_delay(1, 2e-3)
    before = [fast() for _ in range(3)]
    assert before[0] == before[2] == plain()
    change(cls, a)
    assert fast() == plain() != before[0]


# ---- tags drawn, and records made by the builder -----------------------------------


def tag_on_class(mixin, cls):
    cls.generate_tag = property(lambda self: "by the class")
    return lambda: None


def mixin_relinked(mixin, cls):
    return relink_property(mixin, "generate_tag", lambda self: "relinked")


def ir_tag():
    from tarvok.zelvo import _ir
    return _ir.GenTagMixin, type("Nop", (_ir.IRNop,), {}), lambda cls: cls()


def queue_tag():
    from tarvok.compiler import zel_wave as z
    return z.GenTagMixin, type("Queue", (z.InstructionQ,), {}), lambda cls: cls().wait()


@pytest.mark.parametrize("change", [tag_on_class, mixin_relinked])
@pytest.mark.parametrize("maker", [ir_tag, queue_tag])
def test_a_new_tag_is_what_generate_tag_gives(maker, change):
    """An instruction (a record a queue makes) draws its tag directly while
    generate_tag is the mixin's own property: one given by the class, or the
    property linked to another getter, gives the next tag, as reading
    generate_tag gives it."""
    mixin, cls, make = maker()
    for _ in range(3):
        tag = make(cls).tag
        assert len(tag) == 10 and int(tag, 16) >= 0
    restore = change(mixin, cls)
    try:
        fast, plain = make(cls).tag, cls().generate_tag
    finally:
        restore()
    assert fast == plain in ("by the class", "relinked")


def init_code_replaced(z, monkeypatch):
    def __init__(self, tag, width):
        self.tag, self.width = tag, width * 2
    monkeypatch.setattr(z.QInsPlayZero.__init__, "__code__", __init__.__code__)


def class_rebound(z, monkeypatch):
    class PlayZero(z.QInsPlayZero):
        def __init__(self, tag, width):
            super().__init__(tag, -width)
    monkeypatch.setattr(z, "QInsPlayZero", PlayZero)


@pytest.mark.parametrize("change", [init_code_replaced, class_rebound])
def test_a_queues_records_are_made_as_their_class_makes_them(change, monkeypatch):
    """A queue replays a record's generated __init__ directly while the class
    its module holds runs the code it was read from: a replaced code, or
    another class bound there, makes the next record, as calling the class
    the module holds makes it."""
    from tarvok.compiler import zel_wave as z
    q = z.InstructionQ()
    for _ in range(3):
        r = q.play_zero(1e-7)
        assert (type(r), vars(r)) == (z.QInsPlayZero, {"tag": r.tag, "width": 1e-7})
    change(z, monkeypatch)
    r = q.play_zero(1e-7)
    plain = z.QInsPlayZero(tag=r.tag, width=1e-7)
    assert (type(r), vars(r)) == (type(plain), vars(plain)) != (z.QInsPlayZero, {"tag": r.tag, "width": 1e-7})


# ---- fields stored straight into their slots -----------------------------------------


def line_property(cls, seen):
    cls.line = property(lambda self: "read", lambda self, value: seen.append(value))


def line_kind_gains_set(cls, seen):
    type(cls.__dict__["line"]).__set__ = lambda self, obj, value: seen.append(value)


def class_setattr(cls, seen):
    def __setattr__(self, name, value):
        if name == "line":
            seen.append(value)
        else:
            object.__setattr__(self, name, value)
    cls.__setattr__ = __setattr__


@pytest.mark.parametrize("change", [line_property, line_kind_gains_set, class_setattr])
def test_a_new_instructions_fields_are_stored_as_setattr_stores_them(change):
    """A constructor stores its fields straight into the instance's slots
    while the class's lookup of those names finds no data descriptor: one
    gained between two constructions takes the store, as setattr gives it
    the value."""
    from tarvok.zelvo import _ir
    cls = type("Nop", (_ir.IRNop,), {"line": type("Kind", (), {})()})
    for _ in range(3):
        x = cls()
        assert vars(x)["line"] == 0
    seen = []
    change(cls, seen)
    x = cls()
    assert seen == [0] and "line" not in vars(x)


# ---- the assembler's configuration, read by a record ---------------------------------


class Config(dict):
    pass


@pytest.mark.parametrize("change", [
    lambda o, monkeypatch: monkeypatch.setitem(o.global_config, "capture_step", 3.2e-8),
    lambda o, monkeypatch: monkeypatch.setattr(o, "global_config", dict(o.global_config, capture_step=8e-9)),
    lambda o, monkeypatch: monkeypatch.setattr(o, "global_config", Config(o.global_config, capture_step=4e-9)),
], ids=["a value changed in place", "the dict rebound", "a dict of another class bound"])
def test_a_records_configuration_is_read_as_the_module_holds_it(change, monkeypatch):
    from tarvok.compiler import ostrane as o
    capture = o.QInsCapture("c", 1.6e-6)
    for _ in range(3):
        assert len(capture) == round(1.6e-6 / o.global_config["capture_step"]) == 100
    change(o, monkeypatch)
    assert len(capture) == round(1.6e-6 / o.global_config["capture_step"]) != 100


# ---- a node evaluated again ------------------------------------------------------------


def constant_changed(node):
    node.elts[1].value = 5


def operator_replaced(node):
    node.elts[0].op = ast.Add()


def operand_replaced(node):
    node.elts[0].left = ast.copy_location(ast.Constant(7), node.elts[0].left)


def item_appended(node):
    node.elts.append(ast.copy_location(ast.Constant(4), node.elts[1]))


@pytest.mark.parametrize("change", [constant_changed, operator_replaced, operand_replaced, item_appended])
def test_a_node_evaluated_again_is_evaluated_as_it_is_now(change):
    """The code found for a node is kept while its tree stays as it was: a
    change anywhere in the tree between two evaluations gives what compiling
    the tree as it is now gives."""
    k = km.Kernel()
    node = ast.parse("[x * 2, 3]", mode="eval").body
    names = {"x": 3}

    def plain():
        return eval(compile(ast.Expression(node), "<plain>", "eval"), {}, dict(names))
    for _ in range(3):
        assert k._kernel_eval(node, [names]) == plain() == [6, 3]
    change(node)
    assert k._kernel_eval(node, [names]) == plain() != [6, 3]


# ---- the register marks and the names a call computes with -----------------------------


def looped(name, *lines):
    """A kernel with the register r and the statements `lines`, those
    indented once more inside a compile-time loop of four passes."""
    body = "".join(f"    {line}\n" for line in lines)
    return (f"@kernel\ndef {name}():\n    r: zv.Reg = 0\n    xs: zv.Var = [1, 2, 3, 4]\n    x: zv.Var = 0\n"
            f"    for x in xs:\n{body}")


RENUMBERED = looped("renumbered", "    zv.wait(self.register_symbol.__setitem__('r', x) or 1e-7)",
                    "    zv.load_event(r)")
MARKS_EMPTIED = looped("emptied", "    zv.wait(locals_list[-1].clear() or 1e-7)", "zv.wait(r)")
AS_VARIABLE = "@kernel\ndef as_variable():\n    x: zv.Var = 1e-7\n    zv.wait(x * 1)\n"
AS_REGISTER = "@kernel\ndef as_register():\n    x: zv.Reg = 0\n    zv.wait(x * 1)\n"


WAITS_ON_REGISTER = "@kernel\ndef waits_on_register():\n    r: zv.Reg = 0\n    zv.wait(r)\n"


def test_a_function_bound_in_the_librarys_place_gets_plain_values(monkeypatch):
    fn = define(WAITS_ON_REGISTER)
    for _ in range(3):
        assert "cannot be the register `r`" in outcome(fn)[-1]
    monkeypatch.setattr(km, "wait", lambda width: km.IRWait(width + 1e-7))
    fast = [outcome(fn) for _ in range(2)]
    with monkeypatch.context() as aside:
        literal_road(aside)
        plain = outcome(fn)
    assert fast == [plain] * 2 and plain[0] == "compiled"


def callee_renamed(call):
    call.func.id = "plain_wait"


def callee_replaced(call):
    call.func = ast.copy_location(ast.Name("plain_wait", ast.Load()), call.func)


@pytest.mark.parametrize("edit", [callee_renamed, callee_replaced], ids=["callee renamed", "callee replaced"])
def test_the_marks_follow_the_callee_the_rewrite_holds_now(edit, monkeypatch):
    """The library's test of a call takes its callee's name from the rewrite
    it was made by; changed by the kernel's _zv_func_precall after the
    rewrite, the call reaches a function of the kernel's own, which gets
    plain values."""
    fn = define(WAITS_ON_REGISTER)
    for _ in range(3):
        assert "cannot be the register `r`" in outcome(fn)[-1]
    monkeypatch.setattr(km, "plain_wait", lambda width: km.IRWait(width + 1e-7), raising=False)
    own = km.Kernel.__dict__["_zv_func_precall"]

    def step(self, node):
        call = own(self, node)
        edit(call)
        return call
    monkeypatch.setattr(km.Kernel, "_zv_func_precall", step)
    fast = [outcome(fn) for _ in range(2)]
    with monkeypatch.context() as aside:
        literal_road(aside)
        plain = outcome(fn)
    assert fast == [plain] * 2 and plain[0] == "compiled"


@pytest.mark.parametrize("warm, text, expected", [
    ([], RENUMBERED, "elw %A4"),
    ([], MARKS_EMPTIED, "wait() argument 'width' cannot be the register `r`"),
    ([AS_VARIABLE], AS_REGISTER, "wait() cannot compute with the register `x`"),
], ids=["register table changed in place", "marks emptied through locals_list", "structure seen where no register"])
def test_a_library_call_is_screened_as_its_kernel_stands_now(warm, text, expected, monkeypatch):
    for source in warm:
        for _ in range(3):
            assert outcome(define(source))[0] == "compiled"
    fn = define(text)
    fast = [outcome(fn) for _ in range(3)]
    with monkeypatch.context() as aside:
        literal_road(aside)
        plain = outcome(fn)
    assert fast == [plain] * 3 and expected in plain[-1]


REPEAT_STATEMENT = "@kernel\ndef repeat_statement():\n    zv.repeat(2)\n"


def test_a_statement_is_named_by_the_library_as_it_stands_now(monkeypatch):
    """A builtin bound in the place of zv.repeat between compiles: the
    statement is no longer the register loop's iterable but its value."""
    fn = define(REPEAT_STATEMENT)
    for _ in range(3):
        assert "iterable of a register loop" in outcome(fn)[-1]
    monkeypatch.setattr(km, "repeat", abs)
    fast = [outcome(fn) for _ in range(2)]
    with monkeypatch.context() as aside:
        literal_road(aside)
        plain = outcome(fn)
    assert fast == [plain] * 2 and "gives int 2" in plain[-1]


def ddr_program(place):
    """A program of waits, delays and blocks, its one DDR play (if any) at
    the top level, in a trigger wait's block or in a conditional jump's."""
    from tarvok.zelvo import _ir
    play = _ir.IRPlayDDRImm(_ir.IRArbWaveform("w", np.zeros(8)))
    trig, jump = _ir.IRWaitTrig(), _ir.IRJumpConditional(1, 1, 1)
    trig.ir_sub = [_ir.IRWait(1e-6), _ir.IRNop()] + ([play] if place == "trigger block" else [])
    jump.ir_sub = [_ir.IRDelay(8e-9)] + ([play] if place == "jump block" else [])
    return [_ir.IRWait(2e-6), trig, jump, _ir.IRNop()] + ([play] if place == "top" else [])


@pytest.mark.parametrize("enabled", ["no", "by an earlier program", "by its caller"])
@pytest.mark.parametrize("place", [None, "top", "trigger block", "jump block"])
def test_the_ddr_optimizer_hands_back_only_what_its_plain_road_hands_back(place, enabled):
    """The optimizer looks only for a DDR play before it hands a program back
    untouched; wherever one stands, or once the optimizer is enabled, it
    rewrites the program as its twin does."""
    from reference.pipeline import TwinPlayDDROptimizer
    from tarvok.zelvo import _ir, _optimizations as opt
    results = []
    for make in (opt.PlayDDROptimizer, TwinPlayDDROptimizer):
        optimizer = make()
        if enabled == "by an earlier program":
            optimizer.optimize_ir(ddr_program("top"))
        elif enabled == "by its caller":
            optimizer.enable = True
        program = ddr_program(place)
        flat = [y for x in program for y in [x] + list(getattr(x, "ir_sub", []))]
        out = optimizer.optimize_ir(program)
        index = {id(x): i for i, x in enumerate(flat)}
        results.append((out is program, [index[id(x)] for x in out],
                        [[index[id(y)] for y in x.ir_sub] for x in program if hasattr(x, "ir_sub")],
                        [(getattr(x, "wave_delay", None), x.mode) for x in flat if isinstance(x, _ir.IRPlayDDRImm)],
                        optimizer.enable))
    assert results[0] == results[1]
    assert results[0][0] == (place is None and enabled == "no")
