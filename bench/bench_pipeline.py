"""The whole default pass pipeline against the same passes written in pure
Python.

Runs a valid trigger-wait program of about 1 000 and 5 000 instructions
(counted after padding, in the program text) through `conveyor` with the
default passes and through the pure-Python pipeline, checks once that both
give the same translation, then times both. Prints ns per instruction for the
whole pipeline and for the optimizers and the translator alone, the scaling
ratio (ns per instruction at 5 000 over that at 1 000) and the speed-up.

Then the scaling of the whole pipeline over plain trigger-wait shots at top
level (one frame, one 64-sample envelope; each shot a trigger wait, 400 ns,
a play, a wait, the same play at another phase, a wait, a 1 us capture and
2 us), about 500 and 4 000 instructions given to the passes: ns per given
instruction, ours and the twin's, and the ratio of the two sizes, with the
interpreter's cycle collector as it comes, after a collection, and paused
for the run; then ours over the same shots written in a kernel's source.
`bench_pipeline.py shots` prints that part alone.

The pure-Python passes live in tests/reference/, the reference of the
differential tests of the pipeline."""
import gc
import os
import random
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.append(os.path.join(ROOT, "tests"))
from benchkit.speedups import Speedups  # noqa: E402
from reference.pipeline import PipelineKernel, ProgramBuilder, default_passes, twin_conveyor  # noqa: E402


def trigger_program(kernel, n):
    """A valid trigger-wait program of about n instructions once scheduled:
    each shot a trigger wait, a frame reset, two plays and a capture."""
    import tarvok.zelvo._ir as ir
    b = ProgramBuilder(kernel, random.Random(1))
    while len(b.out) * 9 < n * 2:  # a shot of 7 pads to about 31 lines
        b.line += 1
        b.add(ir.IRWaitTrig)
        b.add(ir.IRFrameRst)
        b.play()
        b.add(ir.IRWait, 1e-7)
        b.play()
        b.add(ir.IRCapture, [1e8], 6.4e-8, 0.0, 1.6e-8)
        b.add(ir.IRJmov, 2)
    kernel.instruction_list = b.out
    return b.out


def shots_program(kernel, n):
    """About n instructions: one frame, one envelope, then shots of eight,
    every instruction with its kernel and line."""
    import tarvok.zelvo._ir as ir
    out = []

    def add(cls, *args, line):
        ins = cls(*args, kernel=kernel)
        ins.line = line
        out.append(ins)
        return ins

    add(ir.IRFrame, 1.5e8, 0.0, 0, line=1)
    envelope = add(ir.IREnvelope, np.hanning(64), line=2)
    for line in range(3, 3 + (n - 2) // 8):
        add(ir.IRWaitTrig, line=line)
        add(ir.IRWait, 4e-7, line=line)
        add(ir.IRPlayImm, 0, envelope, 0.5, 0, 0.0, 0.0, line=line)
        add(ir.IRWait, 1e-7, line=line)
        add(ir.IRPlayImm, 0, envelope, 0.5, 0, 0.0, 1.5, line=line)
        add(ir.IRWait, 1e-7, line=line)
        add(ir.IRCapture, [1e8], 1e-6, 0.0, 1.6e-8, line=line)
        add(ir.IRWait, 2e-6, line=line)
    kernel.instruction_list = out
    return out


# ---- running ------------------------------------------------------------------------

SIZES = (1_000, 5_000)
REPEAT = 5


def build(ours, n, program=trigger_program):
    kernel = PipelineKernel(default_passes(ours))
    program(kernel, n)
    return kernel


def scheduled(ours, n):
    """A kernel and its list after the rules, ready for the optimizers."""
    kernel = build(ours, n)
    ir_list = list(kernel.instruction_list)
    for cls in kernel.pass_params["rules"]:
        ir_list = cls().order_ins(ir_list, **dict(kernel.compile_params, kernel=kernel))
    return kernel, ir_list


def optimize_and_translate(arg):
    kernel, ir_list = arg
    for cls in kernel.pass_params["optimizers"]:
        ir_list = cls().optimize_ir(ir_list)
    return kernel.pass_params["translate"]().translate_ir(ir_list, **dict(kernel.compile_params, kernel=kernel))


# How the interpreter's cycle collector meets a run: as it comes (a full
# collection, whose cost is the whole heap's, falls into a run now and then:
# into every run of a large program, into few of a small one, and the best
# of several runs skips it), from a heap collected just before, or paused for
# the run (the passes' own work alone).
COLLECTOR = ("as it comes", "heap collected first", "collector paused")


def best(make, run, repeat=REPEAT, collector=COLLECTOR[0]):
    """The shortest of `repeat` runs, each on a program made fresh (the passes
    change the instructions they are given)."""
    times = []
    for _ in range(repeat):
        arg = make()
        if collector != COLLECTOR[0]:
            gc.collect()
        if collector == COLLECTOR[2]:
            gc.disable()
        try:
            t = time.perf_counter()
            run(arg)
            times.append(time.perf_counter() - t)
        finally:
            gc.enable()
    return min(times)


SHOTS = (500, 4_000)
SHOT_REPEAT = 9


def shots_best(ours, n, collector):
    """ns per given instruction, the shortest of SHOT_REPEAT runs."""
    from tarvok.zelvo import _conveyor
    size = len(build(ours, n, shots_program).instruction_list)
    return best(lambda: build(ours, n, shots_program), _conveyor.conveyor if ours else twin_conveyor,
                SHOT_REPEAT, collector) / size * 1e9


def shots_scaling():
    from tarvok.zelvo import _conveyor
    print("\ntrigger-wait shots at top level, whole pipeline, ns per given instruction")
    print(f"{'collector':22s} {'instructions':>12s} {'lines':>7s} {'ours':>9s} {'python':>9s} {'speed-up':>9s}")
    per = {}
    for n in SHOTS:
        a, b = _conveyor.conveyor(build(True, n, shots_program)), twin_conveyor(build(False, n, shots_program))
        assert a[4] == b[4] and np.array_equal(a[0], b[0]), "outputs differ"
        size, lines = len(build(True, n, shots_program).instruction_list), a[4].count("\n") + 1
        for collector in COLLECTOR:
            ours, twin = per[collector, n] = shots_best(True, n, collector), shots_best(False, n, collector)
            print(f"{collector:22s} {size:12d} {lines:7d} {ours:9.1f} {twin:9.1f} {twin / ours:8.1f}x")
    print(f"scaling, ns per instruction at {SHOTS[1]} over that at {SHOTS[0]}:")
    for collector in COLLECTOR:
        small, large = per[collector, SHOTS[0]], per[collector, SHOTS[1]]
        print(f"  {collector:22s} ours {large[0] / small[0]:.2f}, python {large[1] / small[1]:.2f}")
    print("\nthe same shots written in a kernel's source, parsed afresh before each run (ours alone):")
    for collector in COLLECTOR:
        small, large = (source_shots_best(n, collector) for n in SHOTS)
        print(f"  {collector:22s} {small:9.1f} {large:9.1f} ns per instruction, scaling {large / small:.2f}")


def shots_source(n):
    """The shots of shots_program as a kernel's statements at top level."""
    shot = ["zv.wait_trig()", "zv.wait(4e-7)", "zv.play(f0, e0, 0.5)", "zv.wait(1e-7)",
            "zv.play(f0, e0, 0.5, 0, 0.0, 1.5)", "zv.wait(1e-7)", "zv.capture([1], 1e-6, 0.0, 1.6e-8)",
            "zv.wait(2e-6)"]
    lines = ["def shots():", "f0: zv.Frame = zv.frame(1.5e8, 0.0, 0)", "e0: zv.Envelope = zv.envelope(np.hanning(64))"]
    lines += shot * ((n - 2) // 8)
    return "\n    ".join(lines) + "\n"


def source_shots_best(n, collector):
    """ns per given instruction of conveyor over the kernel of shots_source(n),
    the shortest of SHOT_REPEAT runs."""
    from tarvok.zelvo import _conveyor
    from tarvok.zelvo.kernel import form_kernel
    k = form_kernel(shots_source(n))

    def parsed():
        k.parse()
        return k
    return best(parsed, _conveyor.conveyor, SHOT_REPEAT, collector) / len(k.instruction_list) * 1e9


def main():
    from tarvok.zelvo import _conveyor
    table = Speedups("stage", 26)
    for n in SIZES:
        a, b = _conveyor.conveyor(build(True, n)), twin_conveyor(build(False, n))
        assert a[4] == b[4] and np.array_equal(a[0], b[0]), "outputs differ"
        size = a[4].count("\n") + 1
        print(f"\n{size} instructions in the program text (outputs equal)")
        table.header()
        rows = [("whole pipeline", lambda ours: (lambda: build(ours, n)),
                 lambda ours: _conveyor.conveyor if ours else twin_conveyor),
                ("optimizers + translator", lambda ours: (lambda: scheduled(ours, n)),
                 lambda ours: optimize_and_translate)]
        for name, make, run in rows:
            table.row(name, best(make(True), run(True)), best(make(False), run(False)), size)
    table.scaling(SIZES)
    shots_scaling()


if __name__ == "__main__":
    if sys.argv[1:] == ["shots"]:  # the shots' scaling alone
        shots_scaling()
    else:
        main()
