#!/bin/sh
# The first stage of the profile-guided build, for make build and setup.py:
#
#     bench/benchkit/pgo_stage.sh PYTHON GEN_BUILD USE_BUILD JOBS
#
# builds the modules instrumented in GEN_BUILD (into GEN_BUILD/tree, with the
# package's Python files), runs train.py on them once, and copies the counts
# that run leaves beside the objects of USE_BUILD, at the same paths, where
# the build configured with TVK_PGO=use reads them. Stale counts are removed
# from both builds first, so a source no training reaches is compiled
# without a profile rather than with an old one.
set -eu
python=$1; gen=$(realpath -m "$2"); use=$(realpath -m "$3"); jobs=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$gen" -G Ninja -DPYTHON="$python" -DTVK_PGO=generate \
  -DTVK_OUTPUT_ROOT="$gen/tree" -DTVK_TEST_MODULES=OFF > /dev/null
cmake --build "$gen" -j "$jobs"
(cd "$root/tarvok" && find . -name '*.py' | while read -r f; do install -D -m 644 "$f" "$gen/tree/tarvok/$f"; done)
find "$gen" "$use" -name '*.gcda' -delete 2>/dev/null || true
TARVOK_TREE="$gen/tree" "$python" "$root/bench/benchkit/train.py"
(cd "$gen" && find . -name '*.gcda' | while read -r f; do install -D -m 644 "$f" "$use/$f"; done)
