"""Every path of a run-time if/elif/else chain reaches the statement after it
with the cycles its branch wrote: the cycles from each branch's last play to
the next statement's play, walked over the program text."""
import textwrap

import pytest

from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import form_kernel

HEAD = """\
def k():
    f0: zv.Frame = zv.frame(1e8, 0.0, 0)
    f1: zv.Frame = zv.frame(2e8, 0.0, 1)
    e0: zv.Envelope = zv.envelope(np.hanning(64))
    e1: zv.Envelope = zv.envelope(np.hanning(640))
    r: zv.Reg = 0
    s: zv.Reg = 0
    zv.wait_trig()
    r = zv.capture([0, 1], 1e-6)
    zv.wait(1.2e-6)
"""
NEXT = 32767    # the amplitude field of the statement after the chain, zv.play(f0, e0, 1.0)


def cycles_to_next(lines, start):
    """Cycles from the line `start` to the next statement's play, along the
    only path the sequencer can take from there: a play lasts 2 cycles, a
    "witi n" n + 2, a nop 1, and a jump 4 (its line and the three nops after
    it) before the line it names."""
    at, total = start, 0
    for _ in range(len(lines)):
        op, *fields = lines[at].split()
        if op == "plyi" and at != start and fields[3] == str(NEXT):
            return total
        if op == "jali":
            assert lines[at + 1:at + 4] == ["nop"] * 3, lines[at:at + 4]
            total += 4
            at = int(fields[0].lstrip("$"))
            continue
        assert op in ("plyi", "witi", "nop"), f"line {at}: {lines[at]!r} on the way to the next statement"
        total += {"plyi": 2, "nop": 1}.get(op) or int(fields[0]) + 2
        at += 1
    raise AssertionError("no way to the next statement")


def play(amp, wait="1e-7", env="e0", frame="f0"):
    return f"zv.play({frame}, {env}, {amp})" + (f"\nzv.wait({wait})" if wait else "")


def chain(*branches, reg="r"):
    """if r == 1: ... elif r == 2: ... [else: ...], the last branch the
    else-branch when it is given as ("else", body)."""
    out = []
    for i, body in enumerate(branches):
        if isinstance(body, tuple):
            out.append("else:")
            body = body[1]
        else:
            out.append(f"{'if' if i == 0 else 'elif'} {reg} == {i + 1}:")
        out.append(textwrap.indent(body, "    "))
    return "\n".join(out)


# (chain, {amplitude field of a branch's last play: cycles to the next
# statement's play}). The cycles a branch writes are those of the if-branch of
# a plain if/else: 29 for a 64-sample play and a 100 ns wait, 54 with a 200 ns
# wait, 22 for a 640-sample play alone.
CASES = {
    "if/else": (chain(play(0.5), ("else", play(0.25))), {16384: 29, 8192: 29}),
    "if without else": (chain(play(0.5)), {16384: 29}),
    "if/elif/else": (chain(play(0.5), play(0.25), ("else", play(0.125))), {16384: 29, 8192: 29, 4096: 29}),
    "if/elif": (chain(play(0.5), play(0.25)), {16384: 29, 8192: 29}),
    "two elifs": (chain(play(0.5), play(0.25), play(0.125), ("else", play(0.0625))),
                  {16384: 29, 8192: 29, 4096: 29, 2048: 29}),
    "three elifs": (chain(play(0.5), play(0.25), play(0.125), play(0.0625), ("else", play(0.03125))),
                    {16384: 29, 8192: 29, 4096: 29, 2048: 29, 1024: 29}),
    "branches of different lengths": (
        chain(play(0.5, "2e-7"), play(0.25, None, "e1"), play(0.75) + "\n" + play(0.125),
              ("else", play(0.0625, None, "e1"))),
        {16384: 54, 8192: 22, 4096: 29, 2048: 22}),
    "waits before the plays": (
        chain("zv.wait(1e-7)\n" + play(0.5), "zv.wait(3e-7)\n" + play(0.25), ("else", play(0.125, "2e-7"))),
        {16384: 29, 8192: 29, 4096: 54}),
    "an if nested in an elif": (
        chain(play(0.5), chain(play(0.25), ("else", play(0.125)), reg="s"), ("else", play(0.0625))),
        {16384: 29, 8192: 29, 4096: 29, 2048: 29}),
    "an if nested at the end of the if-branch": (
        chain(play(0.75) + "\n" + chain(play(0.25), ("else", play(0.125)), reg="s"), ("else", play(0.0625))),
        {8192: 29, 4096: 29, 2048: 29}),
    "an if/elif nested in an elif": (
        chain(play(0.5), chain(play(0.25), play(0.125), reg="s"), ("else", play(0.0625))),
        {16384: 29, 8192: 29, 4096: 29, 2048: 29}),
    # an active reset on two captured bits: a pi pulse on the qubit found
    # excited, both in turn when both are, nothing when neither is
    "active reset on two bits": (
        chain(play(0.5), play(0.5, frame="f1"), play(0.25) + "\n" + play(0.25, frame="f1"),
              ("else", "zv.wait(1e-7)")),
        {"0 0 2 16384": 29, "1 0 2 16384": 29, "1 0 2 8192": 29}),
}


@pytest.mark.parametrize("source, expected", CASES.values(), ids=CASES.keys())
def test_every_path_of_a_chain_keeps_its_branch_cycles(source, expected):
    text = conveyor(form_kernel(HEAD + textwrap.indent(source + "\n" + play(1.0, None), "    ")))[4]
    lines = [line.split("#")[0].strip() for line in text.splitlines()]
    for play_of, cycles in expected.items():
        key = play_of if isinstance(play_of, str) else None
        starts = [i for i, line in enumerate(lines) if line.startswith("plyi ")
                  and (" ".join(line.split()[1:5]) == key if key else line.split()[4] == str(play_of))]
        assert len(starts) == 1, (play_of, text)
        assert cycles_to_next(lines, starts[0]) == cycles, (play_of, text)
