"""Every checker against its pure-Python twin over random two-level programs
of real instructions."""
import math

import numpy as np
from hypothesis import given, settings, strategies as st

from checkers_build import Build
from helpers import FakeKernel
from reference import checkers as twins
from tarvok.zelvo import _checkers as ck
from tarvok.zelvo import _ir as ir

B = Build()
MARK = ir.IRPlaceholder()   # the landing mark of the loops drawn below
EXIT, END = ir.IRJumpInside(), ir.IRPlaceholder()   # the jump out of a branch and its if's end mark
END.tag = EXIT.tag
FRAMED = FakeKernel()       # a kernel whose frame table sets frame 1 only
FRAMED.frame_symbol = {"f1": ir.IRFrame(1e8, 0.0, 1)}
values = st.sampled_from([0, 0.5, 1, 1.0001, -2, -32767.5, 32767, 32767.5, 32768, 40000, 1e10, 1.2e10, math.nan, 2 ** 70])


@st.composite
def instruction(draw, top):
    kind = draw(st.sampled_from(["play", "frame", "prot", "wave", "capture", "rst", "wait", "delay", "nop",
                                 "ddr", "env", "points", "overlap", "written", "mark", "loop", "framed", "iq",
                                 "freqs", "numbers", "event jump", "back", "exit", "end"] + (["trig", "jump"] if top else [])))
    if kind == "written":
        d = B.delay(draw(st.sampled_from([0, 4e-9, 4e-8])))
        d.written = True
        return d
    if kind in ("exit", "end"):
        return EXIT if kind == "exit" else END
    if kind in ("mark", "loop"):
        return MARK if kind == "mark" else ir.IRLoop(2, MARK, kernel=B.kernel)
    if kind == "framed":
        return ir.IRPlayImm(draw(st.sampled_from([0, 1])), B.env(np.zeros(64)), 1, 0, 0, 0, kernel=FRAMED)
    if kind == "iq":
        k = FakeKernel(da_srate=draw(st.sampled_from([8e9, 4e9])))
        return ir.IREnvelope(np.zeros(32), np.zeros(32), kernel=k)
    if kind == "freqs":
        return ir.IRFreqlist([1e8, 2e8])
    if kind == "numbers":
        return ir.IRCapture([0, draw(st.sampled_from([1, 2, 7]))], 1.6e-8, 0.0, 0.0, kernel=B.kernel)
    if kind == "play":
        p = B.play(draw(st.sampled_from([0, 31, 32, 63, 64, 96, 320])))
        p.amp = draw(values)
        return p
    if kind == "frame":
        return B.frame(draw(values))
    if kind == "prot":
        x = B.prot(0j)
        x.rotation_real, x.rotation_imag = draw(values), draw(values)
        return x
    if kind == "wave":
        return B.waveform(np.zeros(draw(st.sampled_from([(2, 3), (3, 3), (2,), (5,)]))))
    if kind == "capture":
        return B.capture(draw(st.sampled_from([1.6e-8, 2e-8, 3.2e-8, 1.60000004e-8, 16.5e-9, 0.0])))
    if kind == "env":
        return ir.IREnvelope(np.full(draw(st.sampled_from([0, 3, 70000])), draw(st.sampled_from([0.5, 1, 1.5]))))
    if kind in ("trig", "jump"):
        block = draw(st.lists(instruction(top=False), max_size=6))
        return B.trig(*block) if kind == "trig" else B.jump(*block)
    return {"rst": ir.IRFrameRst, "wait": B.wait, "delay": B.delay, "nop": ir.IRNop, "ddr": B.ddr,
            "points": lambda: ir.IRWaitPoints(32, kernel=B.kernel), "overlap": lambda: ir.IRNsw(0),
            "event jump": lambda: ir.IRJumpEvent(0, "ev", MARK), "back": lambda: ir.IRJumpImmNormal(MARK)}[kind]()


@settings(max_examples=300, deadline=None)
@given(st.lists(instruction(top=True), max_size=10))
def test_every_checker_matches_its_twin(lst):
    for name, twin in twins.TWINS.items():
        ours, theirs = outcome(getattr(ck, name)().check_ir, lst), outcome(twin().check_ir, lst)
        if isinstance(theirs, type):
            assert ours is theirs, name
        else:
            assert twins.same(ours, theirs), name


def outcome(fn, arg):
    try:
        return fn(arg)
    except Exception as e:  # noqa: BLE001 - compared by class
        return type(e)
