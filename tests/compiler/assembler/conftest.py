import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# The timing probe module lives here after an in-place build, or in the same
# place of another build's tree (TARVOK_TREE), which then comes first.
_tree = os.environ.get("TARVOK_TREE")
PROBE_DIR = os.path.join(_tree, "tests", "compiler", "assembler") if _tree else HERE
for path in [HERE, PROBE_DIR]:
    if path in sys.path:
        sys.path.remove(path)
    sys.path.insert(0, path)

# Imported now, while the tree's folder comes first.
import _timing_probe  # noqa: E402

assert os.path.dirname(os.path.abspath(_timing_probe.__file__)) == os.path.abspath(PROBE_DIR), (
    f"tests would run the timing probe at {_timing_probe.__file__}, not the one of the tree under test {PROBE_DIR}")

from helpers import restored
from tarvok.compiler import ostrane


@pytest.fixture(autouse=True)
def restore_config():
    """Tests change the process-wide configuration; each starts from the same one."""
    with restored(ostrane.global_config):
        yield
