"""Every memo and fast path against its plain road: for each, a row per
thing the plain road reads (a function it calls and the module holding it,
an attribute and the class giving it, the warnings filters, a registry,
another thread). Each row warms the fast path, changes that one thing, and
compares the fast answer with the plain road's answer in the same state.

Rows:
- the source memo (inspect.getsource): inspect's getsourcelines;
- the tree memo (ast.parse): builtins.compile; the warnings filters;
- the code memo (astor.to_source, compile): astor.code_gen's
  SourceGenerator; a method of that class; the builtin repr it formats
  numbers with; the warnings filters;
- the instance-test memo: the ABC registry cleared between scopes; a
  virtual subclass registered by another thread while a scope of the first
  is open;
- the instance tests of one walk (TypeTests): the item's type rebased, and
  ABCMeta's check replaced, between two asks of the walk;
- the checkers' property reads (PropertyRead): the class's property
  replaced, and the property relinked to another getter, between two checks;
- shallow_copy: a metaclass __copy__; copy._copy_dispatch; copy's
  dispatch_table rebound; the code of copyreg.__newobj__; copy's
  _copy_dispatch entry for list.
"""
import abc
import builtins
import copy
import copyreg
import itertools
import linecache
import threading
import types
import warnings

import astor
import astor.code_gen
import numpy as np
import pytest

import _common_probe as cp
from tarvok.zelvo import kernel as km
from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import kernel

_files = itertools.count()

PULSE = "@kernel\ndef pulse():\n    zv.wait_trig()\n    zv.wait(1e-7)\n"
ESCAPE = "@kernel\ndef escape():\n    n = 'ch\\d'\n    zv.wait(4e-8)\n"
IS_LITERAL = "@kernel\ndef literal():\n    zv.wait(4e-8 if 2 is 1 else 8e-8)\n"


def define(text):
    """The kernel function `text` defines, from a file linecache knows."""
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


def errors_from_warnings(monkeypatch):
    """Every warning an error, until the test leaves the context returned."""
    saved = warnings.catch_warnings()
    saved.__enter__()
    warnings.simplefilter("error")
    return saved


KERNEL_ROWS = [
    ("source memo", "inspect.getsourcelines", PULSE, rebind_getsourcelines),
    ("tree memo", "builtins.compile", PULSE, rebind_compile),
    ("tree memo", "warnings filters", ESCAPE, errors_from_warnings),
    ("code memo", "astor.code_gen.SourceGenerator", PULSE, rebind_generator),
    ("code memo", "SourceGenerator.visit_Constant", PULSE, replace_generator_method),
    ("code memo", "builtins.repr", PULSE, rebind_repr),
    ("code memo", "warnings filters", IS_LITERAL, errors_from_warnings),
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


@pytest.mark.parametrize("make", [rebase_mid_walk, replace_abc_check_mid_walk])
def test_a_walks_kept_answers_follow_a_change_made_during_the_walk(make, monkeypatch):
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
    assert cp.type_tests(pairs()) == plain == [False] * 3 + [True] * 3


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

    class Yes(Meta):
        def __instancecheck__(cls, obj):
            return True

    class Category(metaclass=Meta):
        pass

    class Instruction:
        pass

    def change():
        Category.__class__ = Yes
    return Category, Instruction(), change


@pytest.mark.parametrize("make", [register_between_walks, registry_cleared_between_walks, rebase_mid_walk,
                                  replace_abc_check_mid_walk, metaclass_between_walks])
def test_walks_take_up_earlier_answers_only_while_they_hold(make, monkeypatch):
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
    answers = cp.type_tests_walks(walks())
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
