from helpers import import_test_module

_common_probe = import_test_module(__file__, "_common_probe")
