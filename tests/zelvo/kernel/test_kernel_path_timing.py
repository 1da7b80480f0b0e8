"""Every path through a jump keeps time: bodies (branches, register loops,
endless loops) times endings, each compiled and then run line by line over
the program text, for every value the registers tested can hold. The same
ending shifts every path alike, runs on every path and pass, and every pass
of a loop lasts as long as the first."""
import textwrap

import pytest

from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo._errors import TimingError
from tarvok.zelvo.kernel import form_kernel

from test_kernel_order import HEAD

NEXT = 32767    # the amplitude field of the statement after the body, zv.play(f0, e0, 1.0)
OWN_PLAY = 983  # the amplitude field of an ending's own plays, zv.play(f0, e0, 0.03)
TAKEN = 4       # a taken jump: its line and the three cycles after it
OWN = {"plyi": 2, "plyic": 2, "capi": 1, "nop": 1, "movi": 1, "jmov": 1, "nlw": 1, "elw": 1, "eclr": 1,
       "drst": 1, "Fmai": 2}


def run(text, regs, limit=40):
    """The plays the sequencer starts, as (cycle, amplitude field), from the
    trigger wait to the next statement's play (or `limit` plays besides the
    endings' own): a line
    lasts its own cycles, a "witi n" n + 2, a taken jump 4 wherever it
    lands, a register loop's "lopi" jumps back until its count is spent, a
    "beqi" on a register jumps when the register holds its value (on an
    event it never does)."""
    lines = [line.split("#")[0].split() for line in text.splitlines()]
    at = next(i for i, line in enumerate(lines) if line[0] == "wtg") + 1
    t, plays, passes, ran = 0, [], {}, []
    for _ in range(100000):
        op, *f = lines[at]
        ran.append(" ".join(lines[at]))
        if op in ("plyi", "plyic"):
            plays.append((t, int(f[3])))
            if int(f[3]) == NEXT or sum(p[1] != OWN_PLAY for p in plays) >= limit:
                return plays, ran
        if op == "jali" or (op == "beqi" and f[1].startswith("0xae") and regs.get(f[0]) == int(f[1][-4:], 16)):
            t, at = t + TAKEN, int(f[-1].lstrip("$"))
            continue
        if op == "lopi":
            passes[at] = passes.get(at, 0) + 1
            if passes[at] < int(f[0]):
                t, at = t + TAKEN, int(f[1].lstrip("$"))
                continue
            passes[at] = 0
        t += int(f[0]) + 2 if op == "witi" else OWN.get(op, 1)
        at += 1
    raise AssertionError("the program never reached the next statement")


def branches(*bodies):
    out = []
    for i, body in enumerate(bodies):
        out.append("else:" if i == len(bodies) - 1 and i else f"{'if' if i == 0 else 'elif'} r == {i + 1}:")
        out.append(textwrap.indent(body, "    "))
    return "\n".join(out)


def pulse(amp, end="{E}"):
    return f"zv.play(f0, e0, {amp})\nzv.wait(1e-7)\n{end}"


# name: (body with {E} where each path or pass ends, register values of each
# path, amplitude fields of the plays the ending follows)
BODIES = {
    "if/elif/else": (branches(pulse(0.5), pulse(0.25), pulse(0.125)),
                     [{"%A0": 1}, {"%A0": 2}, {"%A0": 3}], {16384, 8192, 4096}),
    "elif without else": (branches(pulse(0.5), pulse(0.25)).replace("else:", "elif r == 2:"),
                          [{"%A0": 1}, {"%A0": 2}, {"%A0": 3}], {16384, 8192}),
    "if nested at the end of a branch": (
        "if r == 1:\n" + textwrap.indent(pulse(0.5, "") + "\nif s == 1:\n" + textwrap.indent(pulse(0.25), "    ")
                                         + "\nelse:\n" + textwrap.indent(pulse(0.125), "    "), "    ")
        + "\nelse:\n" + textwrap.indent(pulse(0.0625), "    "),
        [{"%A0": 1, "%A1": 1}, {"%A0": 1, "%A1": 2}, {"%A0": 2, "%A1": 1}], {8192, 4096, 2048}),
    "register loop": ("for n in zv.repeat(3):\n" + textwrap.indent(pulse(0.5), "    "), [{}], {16384}),
    "register loops two deep": (
        "for n in zv.repeat(2):\n" + textwrap.indent(
            pulse(0.5, "") + "\nfor m in zv.repeat(3):\n" + textwrap.indent(pulse(0.25), "    "), "    "),
        [{}], {8192}),
    "register loops three deep": (
        "for n in zv.repeat(2):\n" + textwrap.indent(
            pulse(0.5, "") + "\nfor m in zv.repeat(2):\n" + textwrap.indent(
                pulse(0.25, "") + "\nfor q in zv.repeat(2):\n" + textwrap.indent(pulse(0.125), "    "), "    "),
            "    "),
        [{}], {4096}),
    "while True": ("while True:\n" + textwrap.indent(pulse(0.5), "    "), [{}], {16384}),
}

# name: (statements, the line each run of the ending prints first, or None)
ENDINGS = {
    "play": ("zv.play(f0, e0, 0.03)", "plyi 0 0 2 983 0 0 0"),
    "wait": ("zv.wait(2e-8)", None),
    "delay": ("zv.delay(1e-7)", None),
    "receive": ("b = zv.receive(1)", "nlw %A2"),
    "capture into a register": ("b = zv.capture([1], 1e-7)", "jmov %A2"),
    "event load": ("zv.load_event(b)", "elw %A2"),
    "clear": ("zv.clear_event('e0')", "eclr e0"),
    "load and clear": ("zv.load_event(b)\nzv.clear_event('e0')", "eclr e0"),
    "frame add and reset": ("zv.frame_add([0], 1e6, 0.25)\nzv.wait(1e-7)\nzv.frame_reset()", "drst"),
    "jump on an event": ("zv.jump_event(b, 'ev', f0)", "beqi %A2 ev $0"),
    "register loop": ("for b in zv.repeat(4):\n    zv.play(f0, e0, 0.03)\n    zv.wait(1e-7)", "lopi 4"),
}


def program(body, ending):
    lines = body.splitlines()
    out = []
    for line in lines:
        pad = line[:len(line) - len(line.lstrip())]
        out.append(textwrap.indent(ending, pad) if line.strip() == "{E}" else line)
    source = HEAD + textwrap.indent("\n".join(out) + "\nzv.play(f0, e0, 1.0)\n", "    ")
    return conveyor(form_kernel(source))[4]


@pytest.mark.parametrize("ending", ENDINGS, ids=list(ENDINGS))
@pytest.mark.parametrize("body", BODIES, ids=list(BODIES))
def test_every_path_is_shifted_alike_by_the_same_ending(body, ending):
    source, paths, tails = BODIES[body]
    statements, mark = ENDINGS[ending]
    plain, ended = program(source.replace("{E}", "pass"), ""), program(source, statements)
    shifts = set()
    for regs in paths:
        before, _ = run(plain, regs)
        after, ran = run(ended, regs)
        ours = [p for p in after if p[1] != OWN_PLAY]
        assert [p[1] for p in ours] == [p[1] for p in before], regs
        gaps = [(b[0] - a[0]) - (d[0] - c[0]) for a, b, c, d in zip(ours, ours[1:], before, before[1:])]
        shifts |= set(gaps) - {0}
        # the ending ran after each of its plays (an endless loop's last one stopped before it)
        tail_runs = sum(1 for p in ours if p[1] in tails) - (after[-1][1] != NEXT)
        if mark:
            assert sum(1 for line in ran if line.startswith(mark)) == tail_runs * (4 if "loop" in ending else 1), regs
        if body.startswith("while") or "loop" in body:
            # every pass lasts as long as the first: one period a loop level
            for amp in tails:
                times = [p[0] for p in ours if p[1] == amp]
                assert len({b - a for a, b in zip(times, times[1:])}) <= max(1, source.count("for ")), regs
    assert len(shifts) <= 1, shifts


def test_an_active_reset_whose_branches_end_in_a_receive():
    # a pi pulse on each qubit found excited (both in turn when both are),
    # then the feedback read: every path reads it, and every path that plays
    # reaches the next statement as long after its last pulse
    body = branches(pulse(0.5, "b = zv.receive(1)"), pulse(0.4, "b = zv.receive(1)"),
                    "zv.play(f0, e0, 0.5)\n" + pulse(0.4, "b = zv.receive(1)"), "zv.wait(1e-7)\nb = zv.receive(1)")
    text = program(body, "")
    ends = set()
    for value in (1, 2, 3, 4):
        plays, ran = run(text, {"%A0": value})
        assert "nlw %A2" in ran and plays[-1][1] == NEXT
        if value < 4:
            ends.add(plays[-1][0] - plays[-2][0])
    assert len(ends) == 1, ends


def test_an_endless_loop_without_a_trigger_wait_has_the_period_written():
    # its period read from the program: a 64-sample play (4 cycles) and a
    # 200 ns wait (50 cycles) up to the next pass's first line, the first
    # pass included
    text = conveyor(form_kernel(textwrap.dedent("""\
        def k():
            f0: zv.Frame = zv.frame(1e8, 0.0, 0)
            e0: zv.Envelope = zv.envelope(np.hanning(64))
            zv.wait_trig()
            while True:
                zv.play(f0, e0, 0.5)
                zv.wait(2e-7)
        """)))[4]
    plays, _ = run(text, {}, limit=6)
    assert {b[0] - a[0] for a, b in zip(plays, plays[1:])} == {4 + 50}


E256 = "    e1: zv.Envelope = zv.envelope(np.hanning(256))\n    e2: zv.Envelope = zv.envelope(np.hanning(192))\n"


@pytest.mark.parametrize("end", ["zv.play(f0, e1, 0.3)", "zv.play(f0, e2, 0.3)", "zv.wait(2.4e-8)", "zv.wait(3.6e-8)",
                                 "zv.wait(1.6e-8)", "zv.delay(1e-7)", "zv.wait(1e-7)\nzv.jump_event(b, 'ev', f0)"])
@pytest.mark.parametrize("shape", ["elif", "elif without else", "else"])
def test_a_chain_whose_branch_ends_short_compiles_and_keeps_time(shape, end):
    # the chains the elif mend refused, and their else-branch forms
    ends = {"elif": [None, end, None], "elif without else": [None, end], "else": [None, None, end]}[shape]
    bodies = [f"zv.play(f0, e0, {amp})\n" + (e or "zv.wait(1e-7)") for amp, e in zip((0.5, 0.25, 0.125), ends)]
    if shape == "elif without else":
        source = branches(*bodies).replace("else:", "elif r == 2:")
    else:
        source = branches(*bodies)
    text = conveyor(form_kernel(HEAD.replace("    r: zv.Reg", E256 + "    r: zv.Reg", 1)
                                + textwrap.indent(source + "\nzv.play(f0, e0, 1.0)\n", "    ")))[4]
    reference = conveyor(form_kernel(HEAD.replace("    r: zv.Reg", E256 + "    r: zv.Reg", 1) + textwrap.indent(
        "if r == 1:\n    zv.play(f0, e0, 0.25)\n    " + end.replace("\n", "\n    ") + "\nzv.play(f0, e0, 1.0)\n",
        "    ")))[4]
    # the short branch reaches the next statement as the same statements do on an if's path
    def from_branch(plays, amp):
        times = dict((a, t) for t, a in plays)
        return times[NEXT] - times[amp]
    amp = 4096 if shape == "else" else 8192
    path = 3 if shape == "else" else 2
    assert from_branch(run(text, {"%A0": path})[0], amp) == from_branch(run(reference, {"%A0": 1})[0], 8192), text


def test_a_branch_whose_last_play_leaves_the_jump_too_little_room_is_refused_at_that_play():
    source = branches(pulse(0.5, ""), "zv.play(f0, e0, 0.25)") + "\nzv.play(f0, e0, 1.0)\n"
    with pytest.raises(TimingError, match=r'line 19, "zv.play\(f0, e0, 0.25\)":\n.*IRJumpInside does not fit, '
                                          r'2 cycles missing'):
        conveyor(form_kernel(HEAD + textwrap.indent(source, "    ")))
