"""The workload the profile-guided build learns from.

    TARVOK_TREE=<instrumented tree> /usr/bin/python3 bench/benchkit/train.py

`make build` runs it once against the instrumented modules (build-pgo/tree)
and compiles the modules again with the counts it leaves. It runs what users
run most, a few times each: sweep compiles of the benchmark kernels and the
first compiles of kernels never seen, str() and timing of a long IR program,
a channel built, compiled and assembled, and an assembler's program loaded
and assembled. Code it does not reach is optimized as without a profile.
Prints nothing; checks nothing beyond what the workloads assert."""
import os
import sys

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.environ.get("TARVOK_TREE")
if not TREE:
    raise SystemExit("train.py: set TARVOK_TREE to the instrumented tree")
sys.path[:0] = [TREE, BENCH]
sys.argv = sys.argv[:1]

import numpy as np  # noqa: E402

import tarvok  # noqa: E402,F401  (the tree's package, before any benchmark puts the repository on the path)

assert tarvok.__file__.startswith(os.path.abspath(TREE)), tarvok.__file__

import bench_assembler  # noqa: E402
import bench_builder  # noqa: E402
import bench_compile  # noqa: E402
import bench_ir  # noqa: E402


def compiles():
    for name in bench_compile.SOURCES:
        for i in range(30):
            bench_compile.ours(name, i)
        for source in bench_compile.fresh_sources(name, 3):
            fn, _ = bench_compile.define(source)
            bench_compile.conveyor(fn(**bench_compile.SWEEPS[name](0)))


def ir_text():
    bench_ir.N = 20_000
    irs = bench_ir.build(bench_ir.OURS, bench_ir.Kernel())
    for _ in range(3):
        for op in bench_ir.OPS.values():
            op(irs)


def channels():
    for n in (300, 3000):
        ch = bench_builder.build(n)
        compiled = ch.compile()
        asm = bench_builder.z.Assembler({1: [3]})
        asm.set_chnl_cmdq(3, compiled)
        asm.assemble()
    for n in (500, 3000):
        bench_assembler.load_and_assemble(bench_assembler.o.Assembler, bench_assembler.program(n))


if __name__ == "__main__":
    np.seterr(all="ignore")
    compiles()
    ir_text()
    channels()
