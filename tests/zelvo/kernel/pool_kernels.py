"""A kernel defined at module level, for the process-pool test: the pool's
children find it again by its module and name."""
from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import kernel


@kernel
def rabi(amp: 'zv.Var' = 0.5):
    f0: zv.Frame = zv.frame(1e8, 0.0, 0)
    e0: zv.Envelope = zv.envelope(np.hanning(64))
    zv.wait_trig()
    zv.play(f0, e0, amp)
    zv.wait(1e-7)


def program(kernel_function, amp):
    """The program text of the kernel `kernel_function` makes for `amp`."""
    return conveyor(kernel_function(amp))[4]
