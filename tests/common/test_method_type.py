"""The method type of the shared layer: its calls count against the
recursion limit as the interpreter's own calls do, and it carries
__annotations__ as a function does."""
import pytest

from crashcheck import run_isolated
from tarvok.zelvo import _ir, _rules


# Each body reaches one of our members again from inside itself, without end
# or deeper than the C stack allows; each must stop with RecursionError.
@pytest.mark.parametrize("body", [
    pytest.param("""
        from tarvok.compiler.ostrane import QNumber
        q = QNumber()
        q.value = q
        for convert in (float, int, bool):
            try:
                convert(q)
            except RecursionError:
                print("RecursionError")
    """, id="box-holding-itself"),
    pytest.param("""
        from tarvok.compiler.ostrane import QNumber
        q = QNumber()
        q.value = 1.5
        for _ in range(100000):
            outer = QNumber()
            outer.value = q
            q = outer
        for convert in (float, int, bool):
            try:
                convert(q)
            except RecursionError:
                print("RecursionError")
    """, id="chain-of-boxes"),
    # A limit raised far beyond what the C stack holds under our calls, and
    # a thread with a small stack: the stack runs out before the count does.
    pytest.param("""
        import sys
        sys.setrecursionlimit(1_000_000)
        from tarvok.compiler.ostrane import QNumber
        q = QNumber()
        q.value = 1.5
        for _ in range(300000):
            outer = QNumber()
            outer.value = q
            q = outer
        try:
            float(q)
        except RecursionError:
            print("RecursionError")
    """, id="chain-under-a-high-limit"),
    pytest.param("""
        import threading
        from tarvok.compiler.ostrane import QNumber
        threading.stack_size(256 * 1024)

        def convert():
            q = QNumber()
            q.value = q
            try:
                float(q)
            except RecursionError:
                print("RecursionError")

        worker = threading.Thread(target=convert)
        worker.start()
        worker.join()
    """, id="thread-with-a-small-stack"),
    pytest.param("""
        from tarvok.compiler.zel_wave import InsChannel
        ch = InsChannel(freqs=[1e8])
        with ch.ins_loop(3) as loop:
            loop.channel = loop
            try:
                loop.ins_variable("count", 1)
            except RecursionError:
                print("RecursionError")
    """, id="block-its-own-channel"),
    pytest.param("""
        import sys
        sys.setrecursionlimit(10000)
        from tarvok.zelvo.kernel import form_kernel
        try:
            form_kernel("def k():\\n    zv.wait(1e-7)" + ".real" * 26000 + "\\n")
        except RecursionError:
            print("RecursionError")
    """, id="deep-kernel-expression"),
])
def test_endless_or_deep_recursion_raises(body):
    lines = run_isolated(body).split()
    assert lines and set(lines) == {"RecursionError"}


def test_recursion_limit_leaves_no_count_behind():
    # Every call that entered the check has left it: after many refused and
    # finished calls a recursion just under the limit still runs.
    out = run_isolated("""
        import sys
        from tarvok.compiler.ostrane import QNumber
        q = QNumber()
        q.value = q
        for _ in range(50):
            try:
                float(q)
            except RecursionError:
                pass
        box = QNumber()
        box.value = 2.5
        for _ in range(sys.getrecursionlimit() // 4):
            outer = QNumber()
            outer.value = box
            box = outer
        print(float(box))
    """)
    assert out.split() == ["2.5"]


def test_annotations_kept_as_a_function_keeps_them():
    declared = _ir.IRBase._pack_cmd
    assert declared.__annotations__ == {"return": "str"}
    # each member its own dict, undeclared ones an empty one
    bare = _ir.IRNop._pack_cmd
    assert bare.__annotations__ == {}
    assert bare.__annotations__ is bare.__annotations__
    assert bare.__annotations__ is not _ir.IRFrame._pack_cmd.__annotations__
    # the function type alike, even where two members were declared alike
    assert _rules.BaseRule.__init__.__annotations__ == {}
    assert _rules.acq_olp_index.__annotations__ == _rules.order_process.__annotations__
    assert _rules.acq_olp_index.__annotations__ is not _rules.order_process.__annotations__
    # bound through an instance, the method reads the member's dict
    assert _ir.IRCapture([], 1e-6, 0.0, 0.0)._pack_cmd.__annotations__ == {"return": "str"}

    before = dict(bare.__annotations__)
    try:
        bare.__annotations__ = {"return": int}
        assert bare.__annotations__ == {"return": int}
        with pytest.raises(TypeError, match="^__annotations__ must be set to a dict object$"):
            bare.__annotations__ = ["return"]
        assert bare.__annotations__ == {"return": int}
        del bare.__annotations__
        assert bare.__annotations__ == {}
        bare.__annotations__ = None
        assert bare.__annotations__ == {}
    finally:
        bare.__annotations__ = before
    assert declared.__annotations__ == {"return": "str"}
