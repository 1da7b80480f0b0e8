"""The DDR play optimizer: trigger-wait blocks opened, the waits of a block
adding up into the DDR play after them, delays dropped."""
import numpy as np
import pytest

from tarvok.zelvo import _ir
from tarvok.zelvo._optimizations import PlayDDROptimizer


def ddr_play(mode=0):
    p = _ir.IRPlayDDRImm(_ir.IRArbWaveform("w", np.zeros(8)))
    p.mode = mode
    return p


def trig(*block):
    w = _ir.IRWaitTrig()
    w.ir_sub = list(block)
    return w


def test_trigger_block_opened_and_wait_folded():
    p, nop, wait = ddr_play(), _ir.IRNop(), _ir.IRWait(1e-6)
    out = PlayDDROptimizer().optimize_ir([trig(wait, p), nop])
    assert out == [p, nop] and p.wave_delay == 1e-6 and p.mode == 2


def test_waits_add_up_into_the_next_play_of_their_block():
    p1, p2 = ddr_play(mode=1), ddr_play()
    d = _ir.IRDelay(8e-9)
    cond = _ir.IRJumpConditional(1, 1, 1)
    cond.ir_sub = [_ir.IRWait(5e-6)]  # walked too: its wait goes
    nops = [_ir.IRNop() for _ in range(3)]
    # The wait before the first trigger and the one after p1 end at a trigger
    # wait; the one after p2, the last play, lands nowhere.
    items = [_ir.IRWait(1e-6), trig(nops[0], _ir.IRWait(2e-6), d, _ir.IRWait(3e-7), p1, nops[1], _ir.IRWait(9e-6)),
             cond, trig(_ir.IRWait(3e-6)), nops[2], p2, _ir.IRWait(4e-6)]
    o = PlayDDROptimizer()
    out = o.optimize_ir(items, kernel=None, base_clock=4e-9)
    assert out == [nops[0], p1, nops[1], cond, nops[2], p2]
    assert (p1.wave_delay, p1.mode) == (2e-6 + 3e-7, 3)
    assert (p2.wave_delay, p2.mode) == (3e-6, 2)
    assert o.enable is True and cond.ir_sub == []


def test_one_wait_before_a_play_is_its_delay_itself():
    width = 2e-7
    p = ddr_play()
    PlayDDROptimizer().optimize_ir([trig(_ir.IRWait(width), p)])
    assert p.wave_delay is width


def test_program_without_ddr_play_comes_back_untouched():
    items = [_ir.IRWait(1e-6), trig(_ir.IRDelay(1e-6), _ir.IRNop())]
    o = PlayDDROptimizer()
    assert o.optimize_ir(items) is items and o.enable is False
    # A tuple cannot be handed back as the list.
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        o.optimize_ir(tuple(items))
    p = ddr_play()
    assert o.optimize_ir((trig(p),)) == [p]
    # Once a DDR play was met the object rewrites every later list.
    nop = _ir.IRNop()
    assert o.optimize_ir([_ir.IRWait(1e-6), nop]) == [nop]


def test_a_play_that_is_also_a_wait_counts_its_own_width():
    class Both(_ir.IRWait, _ir.IRPlayDDRImm):
        pass

    b, p = Both.__new__(Both), ddr_play()
    b.width, b.wave_delay, b.mode = 7e-6, 0, 0
    out = PlayDDROptimizer().optimize_ir([_ir.IRWait(1e-6), b, _ir.IRWait(2e-6), p])
    assert out == [p] and b.wave_delay == 1e-6 + 7e-6 and b.mode == 2 and p.wave_delay == 2e-6


def test_failures():
    with pytest.raises(TypeError):
        PlayDDROptimizer().optimize_ir(5)
    head = trig()
    head.ir_sub = None
    with pytest.raises(TypeError):
        PlayDDROptimizer().optimize_ir([head])
    p = ddr_play()
    p.mode = "x"
    with pytest.raises(TypeError):
        PlayDDROptimizer().optimize_ir([_ir.IRWait(1e-6), p])


def test_long_program_folds_every_wait():
    # Each wait lands on the next play: the pending waits are carried, not
    # searched for again at every wait.
    items, plays = [], []
    for i in range(20000):
        p = ddr_play()
        items += [_ir.IRWait(i * 1e-9), _ir.IRNop(), p]
        plays.append(p)
    out = PlayDDROptimizer().optimize_ir(items)
    assert len(out) == 40000 and [p.wave_delay for p in plays[:3]] == [0.0, 1e-9, 2e-9]


def random_ddr_program(rng):
    """A DDR program with run-time ifs, register loops and while True loops
    (the body once, then again behind a landing that the back jump goes to),
    laid out as the front-end lays them and nested as the rules nest them:
    each trigger wait and conditional jump heads the block of what follows it."""
    count = [0]

    def ins(cls, *args):
        x = cls(*args)
        count[0] += 1
        x.tag = f"{count[0]:010x}"
        return x

    def statements(depth, out):
        for _ in range(rng.randint(0, 4)):
            kind = rng.choices(["wait", "play", "nop", "delay", "trig", "loop", "if", "while"],
                               [4, 3, 1, 1, 1, 2 if depth < 2 else 0, 2 if depth < 2 else 0,
                                1 if depth < 2 else 0])[0]
            if kind == "wait":
                out.append(ins(_ir.IRWait, rng.choice([1e-7, 2e-7, 3e-7, 1e-6, 2])))
            elif kind == "play":
                out.append(ddr_play(rng.choice([0, 0, 1])))
            elif kind == "nop":
                out.append(ins(_ir.IRNop))
            elif kind == "delay":
                out.append(ins(_ir.IRDelay, 4e-8))
            elif kind == "trig":
                out.append(ins(_ir.IRWaitTrig))
            elif kind == "loop":
                land = ins(_ir.IRPlaceholder)
                out.append(land)
                statements(depth + 1, out)
                out.append(ins(_ir.IRLoop, rng.choice([1, 2, 3, 7]), land))
            elif kind == "while":
                body = rng.getstate()
                statements(depth + 1, out)
                land = ins(_ir.IRPlaceholder)
                out.append(land)
                rng.setstate(body)
                statements(depth + 1, out)
                out.append(ins(_ir.IRJumpImmNormal, land))
            else:
                jump = ins(_ir.IRJumpConditional, 1, 1, 1)
                out.append(jump)
                statements(depth + 1, out)
                over = ins(_ir.IRJumpInside)
                out += [over, ins(_ir.IRPlaceholder)]
                out[-1].tag = jump.tag
                statements(depth + 1, out)
                out.append(ins(_ir.IRPlaceholder))
                out[-1].tag = over.tag
        return out

    flat = statements(0, [ins(_ir.IRWaitTrig), ddr_play()])
    top = []
    for x in flat:
        if isinstance(x, (_ir.IRWaitTrig, _ir.IRJumpConditional)):
            x.ir_sub = []
            top.append(x)
        else:
            (top[-1].ir_sub if top else top).append(x)
    return top + [ins(_ir.IRNop)]


@pytest.mark.parametrize("seed", range(0, 600, 100))
def test_matches_its_python_version_over_loops_and_ifs(seed):
    import random

    from reference.pipeline import TwinPlayDDROptimizer

    for s in range(seed, seed + 100):
        results = []
        for optimizer in (PlayDDROptimizer, TwinPlayDDROptimizer):
            program = random_ddr_program(random.Random(s))
            heads = [x for x in program if isinstance(x, _ir.IRJumpConditional)]
            flat = [y for x in program for y in [x] + list(getattr(x, "ir_sub", []))]
            out = optimizer().optimize_ir(program)
            index = {id(x): i for i, x in enumerate(flat)}
            results.append(([index[id(x)] for x in out], [[index[id(y)] for y in h.ir_sub] for h in heads],
                            [(x.wave_delay, x.mode) for x in flat if isinstance(x, _ir.IRPlayDDRImm)]))
        assert results[0] == results[1], s
