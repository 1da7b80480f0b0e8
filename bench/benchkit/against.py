"""This tree's figures against another commit's, on one machine in one run.

    /usr/bin/python3 bench/benchkit/against.py [--base c9be9ea] [--rounds 10] [--base-tree DIR]

The base commit is checked out in a temporary worktree and built there once
(`git worktree add` and `make build JOBS=2`), unless --base-tree names a
tree already built. Each round then runs this tree's bench_compile.py
--sweeps and bench_ir.py --whole once against either build (TARVOK_TREE), the
two taking turns and the one that goes first alternating from round to
round, so that the load other processes put on the machine falls on both
alike. Printed: each round's figures, the medians, and this tree over the
base: the sweep compile's geometric mean over the literal evaluation floor,
and str() of the IR instructions in ns per instruction. Figures only."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
PYTHON = sys.executable

# name -> (script and options, what to read of its output, True when larger is better)
FIGURES = {
    "sweep compile, x the floor": (["bench_compile.py", "--sweeps"],
                                   r"geometric mean: ([0-9.]+)x the literal evaluation floor", True),
    "IR str(), ns per instruction": (["bench_ir.py", "--whole"], r"^str\(\)\s+([0-9.]+)", False),
}


def built_tree(base, tree):
    if tree:
        return tree
    tree = os.path.join(tempfile.gettempdir(), f"tarvok-base-{base}")
    if not os.path.isdir(tree):
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, base], check=True)
    # make build leaves a built tree as it is
    subprocess.run(["make", "-C", tree, "build", "JOBS=2", f"PYTHON={PYTHON}"], check=True,
                   stdout=subprocess.DEVNULL)
    return tree


def figure(name, tree, base):
    args, pattern, _ = FIGURES[name]
    env = dict(os.environ, TARVOK_TREE=tree, BENCH_COMPILE_SWEEPS="0")
    if base:
        env["BENCH_NO_TWIN_CHECK"] = "1"
    out = subprocess.run([PYTHON, os.path.join(BENCH, args[0]), *args[1:]], env=env, check=True,
                         capture_output=True, text=True).stdout
    found = re.search(pattern, out, re.M)
    if not found:
        raise SystemExit(f"{args[0]} printed no figure:\n{out}")
    return float(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", default="c9be9ea")
    parser.add_argument("--base-tree", default=None)
    parser.add_argument("--rounds", type=int, default=10)
    opts = parser.parse_args()
    trees = {"base": built_tree(opts.base, opts.base_tree), "this": ROOT}
    runs = {(name, side): [] for name in FIGURES for side in trees}
    for r in range(opts.rounds):
        order = ["base", "this"] if r % 2 == 0 else ["this", "base"]
        line = []
        for name in FIGURES:
            for side in order:
                runs[name, side].append(figure(name, trees[side], side == "base"))
            line.append(f"{name}: base {runs[name, 'base'][-1]:.2f}, this {runs[name, 'this'][-1]:.2f}")
        print(f"round {r + 1:>2}: " + "; ".join(line), flush=True)
    print(f"\nmedians over {opts.rounds} rounds, this tree against {opts.base}:")
    for name, (_, _, larger_better) in FIGURES.items():
        base, this = statistics.median(runs[name, "base"]), statistics.median(runs[name, "this"])
        speed = this / base if larger_better else base / this
        print(f"  {name:<30} base {base:8.3f}  this {this:8.3f}  speed this/base {speed:.3f}")


if __name__ == "__main__":
    main()
