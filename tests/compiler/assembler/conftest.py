import pytest

from helpers import import_test_module, restored
from tarvok.compiler import ostrane

_timing_probe = import_test_module(__file__, "_timing_probe")


@pytest.fixture(autouse=True)
def restore_config():
    """Tests change the process-wide configuration; each starts from the same one."""
    with restored(ostrane.global_config):
        yield
