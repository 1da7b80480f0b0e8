"""The sequencer runs what was written, in the order written: every ending of
a loop body or a branch runs on every path and every pass, an instruction
written after a loop or a chain runs after it, and two overlap instructions
acting on the same thing keep their order. The program text is run line by
line with the sequencer's meaning of each line, under both readings of the
three lines after a taken jump (run, or passed over)."""
import itertools
import textwrap

import pytest
from hypothesis import assume, given, settings, strategies as st

from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo._errors import TimingError
from tarvok.zelvo.kernel import form_kernel

HEAD = """\
def k():
    f0: zv.Frame = zv.frame(1e8, 0.0, 0)
    e0: zv.Envelope = zv.envelope(np.hanning(64))
    r: zv.Reg = 0
    s: zv.Reg = 0
    b: zv.Reg = 0
    n: zv.Reg = 0
    m: zv.Reg = 0
    o: zv.Reg = 0
    q: zv.Reg = 0
    zv.wait_trig()
    r = zv.capture([0, 1], 1e-6)
    zv.wait(1.2e-6)
"""
QUIET = {"nop", "witi", "jali", "lopi", "beqi", "jeqi", "wtg", "fmsi", "movi"}


def effect(line):
    op, *fields = line.split()
    if op == "plyi":
        return f"plyi {fields[3]}"
    return op if op in ("capi", "Fmai") else line


def run(text, captures, receives, run_flushed, steps=5000):
    """The effects of the program, in the order the sequencer makes them, up
    to the closing jump (or `steps` lines). `captures` and `receives` give
    what each `jmov` and `nlw` loads; an event loads 0 and is never set, so a
    jump on an event is not taken."""
    lines = [line.split("#")[0].strip() for line in text.splitlines()]
    end = len(lines) - 4                    # the closing "jali $0" and its nops
    regs, left, out = {}, {}, []
    loads = {"jmov": iter(captures), "nlw": iter(receives)}

    def act(line):
        op, *fields = line.split()
        if op in loads:
            regs[fields[0]] = next(loads[op])
        elif op == "elw":
            regs[fields[0]] = 0
        if op not in QUIET:
            out.append(effect(line))

    at = 0
    while at < end and steps:
        steps -= 1
        op, *fields = lines[at].split()
        target = None
        if op == "jali":
            target = fields[0]
        elif op == "lopi":
            count = left.get(at, int(fields[0])) - 1
            if count > 0:
                left[at], target = count, fields[1]
            else:
                left.pop(at, None)
        elif op == "beqi" and fields[1].startswith("0xae"):
            if regs.get(fields[0], 0) == int(fields[1][6:], 16):
                target = fields[2]
        act(lines[at])
        if target is None:
            at += 1
            continue
        if run_flushed:
            for line in lines[at + 1:at + 4]:
                act(line)
        at = int(target.lstrip("$"))
    return out


def nops_after_jumps(text):
    """Whether every jump is followed by three nops."""
    lines = [line.split("#")[0].split() for line in text.splitlines()]
    return all(lines[i + 1:i + 4] == [["nop"]] * 3 for i, line in enumerate(lines)
               if line[0] in ("jali", "lopi", "beqi", "jeqi"))


def play(amp):
    return f"zv.play(f0, e0, {amp})\nzv.wait(1e-7)\n"


def amp(a):
    return f"plyi {round(a * 32767)}"


# ending: (source, effects)
ENDINGS = {
    "play": (play(0.75), [amp(0.75)]),
    "wait": ("zv.wait(1e-7)", []),
    "delay": ("zv.delay(1e-7)", []),
    "receive": ("b = zv.receive(2)", ["nlw %A2"]),
    "capture into a register": ("b = zv.capture([1], 1e-7)", ["capi", "jmov %A2"]),
    "event load": ("zv.load_event(b)", ["elw %A2"]),
    "clear": ("zv.clear_event('ev')", ["eclr ev"]),
    "load and clear": ("zv.load_event(b)\nzv.clear_event('ev')", ["elw %A2", "eclr ev"]),
    "load, wait, clear": ("zv.load_event(b)\nzv.wait(1e-7)\nzv.clear_event('ev')", ["elw %A2", "eclr ev"]),
    "frame add and reset": ("zv.frame_add([0], 1e6, 0.25)\nzv.wait(1e-7)\nzv.frame_reset()", ["Fmai", "drst"]),
    "jump on an event": ("zv.jump_event(b, 'ev', f0)", []),
    "a register loop": ("for q in zv.repeat(2):\n" + textwrap.indent(play(0.75), "    "), [amp(0.75)] * 2),
}


def branch(a, ending):
    return textwrap.indent(play(a) + ending, "    ")


def ifs(tests, ending, reg="r"):
    """if/elif/.../else over `tests` (None: the else-branch), each branch a
    play of its own amplitude and the ending."""
    out, amps = [], [0.5, 0.25, 0.125, 0.0625]
    for i, test in enumerate(tests):
        head = "else:" if test is None else f"{'if' if i == 0 else 'elif'} {reg} == {test}:"
        out.append(head + "\n" + branch(amps[i], ending))
    return "\n".join(out)


def chain_paths(tests, end):
    """{value of r: effects} of a chain of ifs."""
    amps = [0.5, 0.25, 0.125, 0.0625]
    paths = {test: [amp(a)] + end for test, a in zip(tests, amps) if test is not None}
    paths[0] = [amp(amps[tests.index(None)])] + end if None in tests else []
    return paths


def loops(depth, ending, end):
    regs, amps = ["n", "m", "o"], [0.5, 0.25, 0.125]
    src, effects = ending, end
    for d in reversed(range(depth)):
        src = f"for {regs[d]} in zv.repeat(2):\n" + textwrap.indent(play(amps[d]) + src, "    ")
        effects = ([amp(amps[d])] + effects) * 2
    return src, {0: effects}


# body: ending source, ending effects -> (source, {value of r: effects}, closes)
BODIES = {
    "if/else": lambda e, x: (ifs([1, None], e), chain_paths([1, None], x), True),
    "if/elif/else": lambda e, x: (ifs([1, 2, None], e), chain_paths([1, 2, None], x), True),
    "elif without else": lambda e, x: (ifs([1, 2], e), chain_paths([1, 2], x), True),
    "nested at the end of a branch": lambda e, x: (
        "if r == 1:\n" + branch(0.5, ifs([1, None], e, reg="s")) + "\nelse:\n" + branch(0.0625, e),
        {1: [amp(0.5), amp(0.25)] + x, 0: [amp(0.0625)] + x}, True),
    "a register loop": lambda e, x: (*loops(1, e, x), True),
    "register loops two deep": lambda e, x: (*loops(2, e, x), True),
    "register loops three deep": lambda e, x: (*loops(3, e, x), True),
    "while True": lambda e, x: ("while True:\n" + branch(0.5, e), {0: ([amp(0.5)] + x) * 3}, False),
}


@pytest.mark.parametrize("ending", ENDINGS, ids=list(ENDINGS))
@pytest.mark.parametrize("body", BODIES, ids=list(BODIES))
def test_every_ending_runs_on_every_path_and_pass(body, ending):
    source, paths, closes = BODIES[body](*ENDINGS[ending])
    if closes:
        source += "\n" + play(1.0)
    text = conveyor(form_kernel(HEAD + textwrap.indent(source, "    ")))[4]
    assert nops_after_jumps(text), text
    for value, effects in paths.items():
        expected = ["capi", "jmov %A0"] + effects + ([amp(1.0)] if closes else [])
        for run_flushed in (False, True):
            got = run(text, itertools.chain([value], itertools.repeat(3)), itertools.repeat(5), run_flushed)
            assert got[:len(expected)] == expected, (value, run_flushed, text)
            if closes:
                assert len(got) == len(expected), (value, run_flushed, text)


# statements between two plays: the effects in the order the program makes them
# (a jump on an event is not taken: the event is never set)
PAIRS = {
    "load, clear": ("zv.load_event(b)\nzv.clear_event('trig')", ["elw %A2", "eclr trig"]),
    "clear, load": ("zv.clear_event('trig')\nzv.load_event(b)", ["eclr trig", "elw %A2"]),
    "frame add, wait, reset": ("zv.frame_add([0], 0, 1.5)\nzv.wait(1e-7)\nzv.frame_reset()", ["Fmai", "drst"]),
    "reset, frame add": ("zv.frame_reset()\nzv.frame_add([0], 0, 1.5)", ["drst", "Fmai"]),
    "load, receive into it": ("zv.load_event(b)\nb = zv.receive(2)", ["elw %A2", "nlw %A2"]),
    "receive, load into it": ("b = zv.receive(2)\nzv.load_event(b)", ["nlw %A2", "elw %A2"]),
    "capture, receive into it": ("b = zv.capture([1], 1e-7)\nb = zv.receive(2)", ["capi", "jmov %A2", "nlw %A2"]),
    "two receives": ("s = zv.receive(1)\nb = zv.receive(2)", ["nlw %A1", "nlw %A2"]),
    "two clears": ("zv.clear_event('e1')\nzv.clear_event('e2')", ["eclr e1", "eclr e2"]),
    # acting on nothing in common: the longer wait goes first, as it saves cycles
    "load, receive into another": ("zv.load_event(b)\ns = zv.receive(1)", ["nlw %A1", "elw %A2"]),
    "clear, frame add": ("zv.clear_event('ev')\nzv.frame_add([0], 0, 1.5)", ["Fmai", "eclr ev"]),
    "jump on an event, play": ("zv.jump_event(b, 'ev', f0)\n" + play(0.5), [amp(0.5)]),
    "jump on an event, receive": ("zv.jump_event(b, 'ev', f0)\ns = zv.receive(1)", ["nlw %A1"]),
    "loop, receive": ("for n in zv.repeat(2):\n" + textwrap.indent(play(0.5), "    ") + "s = zv.receive(1)",
                      [amp(0.5), amp(0.5), "nlw %A1"]),
    "load, loop": ("zv.load_event(b)\nfor n in zv.repeat(2):\n" + textwrap.indent("zv.clear_event('ev')\n" + play(0.5), "    "),
                   ["elw %A2", "eclr ev", amp(0.5), "eclr ev", amp(0.5)]),
}


@pytest.mark.parametrize("statements, order", PAIRS.values(), ids=PAIRS.keys())
def test_what_stands_between_two_plays_runs_in_the_order_written(statements, order):
    source = play(0.1) + statements + "\n" + play(1.0)
    text = conveyor(form_kernel(HEAD + textwrap.indent(source, "    ")))[4]
    assert nops_after_jumps(text), text
    for run_flushed in (False, True):
        assert run(text, itertools.repeat(3), itertools.repeat(5), run_flushed) == \
            ["capi", "jmov %A0", amp(0.1)] + order + [amp(1.0)], text


def test_a_frame_reset_after_a_frame_add_is_refused_at_its_line():
    # the reset must follow a wait: written after the add, it no longer runs first
    source = play(0.1) + "zv.frame_add([0], 0, 1.5)\nzv.frame_reset()\n" + play(1.0)
    with pytest.raises(TimingError, match='line 17, "zv.frame_reset\\(\\)"(.|\n)*drst position is wrong'):
        conveyor(form_kernel(HEAD + textwrap.indent(source, "    ")))


# ---- random feedback kernels ------------------------------------------------

REGS = {"r": 0, "s": 1, "b": 2}
LOOP_REGS = ["n", "m", "o"]
AMPS = [0.05 * (i + 1) for i in range(12)]


def leaves():
    reg = st.sampled_from(sorted(REGS))
    return st.one_of(
        st.tuples(st.just("play"), st.sampled_from(AMPS)),
        st.tuples(st.just("wait")), st.tuples(st.just("delay")), st.tuples(st.just("frame")),
        st.tuples(st.just("capture"), reg), st.tuples(st.just("receive"), reg),
        st.tuples(st.just("load"), reg), st.tuples(st.just("clear"), st.sampled_from(["e1", "e2"])))


def statements(depth):
    body = st.lists(leaves() if depth == 0 else st.one_of(leaves(), compound(depth - 1)), min_size=1, max_size=4)
    return body


def compound(depth):
    body = statements(depth)
    return st.one_of(
        st.tuples(st.just("if"), st.sampled_from(sorted(REGS)),
                  st.lists(st.tuples(st.integers(0, 2), body), min_size=1, max_size=3, unique_by=lambda x: x[0]),
                  st.none() | body),
        st.tuples(st.just("loop"), body))


def source_of(stmts, depth=0):
    out = []
    for s in stmts:
        kind = s[0]
        if kind == "play":
            out.append(play(s[1]).rstrip("\n"))
        elif kind == "wait":
            out.append("zv.wait(1e-7)")
        elif kind == "delay":
            out.append("zv.delay(1e-7)")
        elif kind == "frame":
            out.append("zv.frame_add([0], 1e6, 0.25)\nzv.wait(1e-7)\nzv.frame_reset()")
        elif kind == "capture":
            out.append(f"{s[1]} = zv.capture([1], 1e-7)\nzv.wait(1e-7)")
        elif kind == "receive":
            out.append(f"{s[1]} = zv.receive(2)")
        elif kind == "load":
            out.append(f"zv.load_event({s[1]})")
        elif kind == "clear":
            out.append(f"zv.clear_event('{s[1]}')")
        elif kind == "loop":
            out.append(f"for {LOOP_REGS[depth]} in zv.repeat(2):\n" + textwrap.indent(source_of(s[1], depth + 1), "    "))
        else:
            _, reg, tests, other = s
            for i, (value, body) in enumerate(tests):
                out.append(f"{'if' if i == 0 else 'elif'} {reg} == {value}:\n" +
                           textwrap.indent(source_of(body, depth), "    "))
            if other is not None:
                out.append("else:\n" + textwrap.indent(source_of(other, depth), "    "))
    return "\n".join(out)


def meaning(stmts, regs, captures, receives, out):
    """The effects the source gives, in order."""
    for s in stmts:
        kind = s[0]
        if kind == "play":
            out.append(amp(s[1]))
        elif kind == "frame":
            out += ["Fmai", "drst"]
        elif kind == "capture":
            regs[s[1]] = next(captures)
            out += ["capi", f"jmov %A{REGS[s[1]]}"]
        elif kind == "receive":
            regs[s[1]] = next(receives)
            out.append(f"nlw %A{REGS[s[1]]}")
        elif kind == "load":
            regs[s[1]] = 0
            out.append(f"elw %A{REGS[s[1]]}")
        elif kind == "clear":
            out.append(f"eclr {s[1]}")
        elif kind == "loop":
            for _ in range(2):
                meaning(s[1], regs, captures, receives, out)
        elif kind == "if":
            _, reg, tests, other = s
            taken = [body for value, body in tests if regs[reg] == value]
            meaning(taken[0] if taken else other or [], regs, captures, receives, out)
    return out


def touches(effect):
    """What an overlap effect acts on (all of them write it), None for a play
    or a capture."""
    op, _, rest = effect.partition(" ")
    if op in ("plyi", "capi"):
        return None
    return {"elw": {rest, "events"}, "nlw": {rest}, "jmov": {rest}, "eclr": {"events"}}.get(op, {"frames"})


def same_meaning(got, expected):
    """The same effects, where each stretch of overlap effects may come in any
    order that keeps every two acting on the same thing as written."""
    def stretches(effects):
        out, run = [], []
        for e in effects + [None]:
            if e is not None and touches(e):
                run.append(e)
                continue
            out += [run, e]
            run = []
        return out
    a, b = stretches(got), stretches(expected)
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if not isinstance(x, list) or not isinstance(y, list):
            if x != y:
                return False
            continue
        if sorted(x) != sorted(y):
            return False
        for i, j in itertools.combinations(range(len(y)), 2):
            if touches(y[i]) & touches(y[j]):
                dependent = [e for e in x if e in (y[i], y[j])]
                if [e for e in y if e in (y[i], y[j])] != dependent:
                    return False
    return True


@settings(max_examples=80, deadline=None)
@given(statements(2), st.lists(st.integers(0, 2), min_size=1, max_size=4),
       st.lists(st.integers(0, 2), min_size=1, max_size=4))
def test_random_feedback_kernels_run_in_the_order_written(stmts, captures, receives):
    source = HEAD + textwrap.indent(source_of(stmts) + "\n" + play(1.0), "    ")
    try:
        text = conveyor(form_kernel(source))[4]
    except TimingError:
        assume(False)
    assert nops_after_jumps(text), text
    caps = itertools.cycle(captures)
    regs = {"r": next(caps), "s": 0, "b": 0}    # r holds the first capture's result
    expected = ["capi", "jmov %A0"] + meaning(stmts, regs, caps, itertools.cycle(receives), []) + [amp(1.0)]
    for run_flushed in (False, True):
        got = run(text, itertools.cycle(captures), itertools.cycle(receives), run_flushed)
        assert same_meaning(got, expected), (run_flushed, source, got, expected)
