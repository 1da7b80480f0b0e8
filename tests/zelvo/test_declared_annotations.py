"""The annotations that members of the passes and the instructions are
declared with: texts stay texts (never evaluated), a bare type is the type."""
import types

import pytest

from tarvok.zelvo import _checkers, _ir, _translate


@pytest.mark.parametrize("member, expected", [
    (_ir.IRBase._pack_cmd, {"return": "str"}),
    (_ir.SimulationIR.sim_data, {"return": "np.ndarray"}),
    (_ir.IRCapture.__init__,
     {"freq_list": "list", "acq_width": "float", "delay_width": "float", "play_width": "float"}),
    (_ir.IRCapture.duration.fget, {"return": "int"}),
    (_ir.IRCapture._pack_cmd, {"return": "str"}),
    (_ir.IRFrameAdd.__init__, {"frames": "list", "frequency": "float", "phase": "float"}),
    (_ir.IRJumpImmediate.__init__, {"idx": "int"}),
    (_ir.IRArbWaveform.__init__, {"name": "str"}),
    (_ir.IRFreqlist.__init__, {"freq_list": "list"}),
    (_translate.NormalTranslator.translate_ir, {"ir_list": list}),
    (_translate.NormalTranslator.gen_program, {"kernel": "Kernel"}),
    (_translate.PlayDDRTranslator.translate_ir, {"ir_list": list, "return": "tuple[list[str], str]"}),
    (_checkers.BaseChecker.check_ir, {"IR_list": list, "return": list}),
    (_checkers.SequenceChecker.check_ir, {"ir_list": list, "return": list}),
    (_checkers.OverlapChecker.check_ir, {"ir_list": list}),
])
def test_declared_annotations(member, expected):
    assert member.__annotations__ == expected


def test_annotated_members_still_work():
    # The property whose getter carries annotations reads as before, the
    # abstract member is still abstract, and the inherited translator method
    # is the base class's own.
    kernel = types.SimpleNamespace(compile_params={"ad_srate": 4e9}, instr_target_map={})
    capture = _ir.IRCapture([1e8], 1e-6, 0.0, 0.0, kernel=kernel)
    assert capture.duration == 4000
    assert _ir.IRBase.__abstractmethods__ >= {"_pack_cmd"}
    with pytest.raises(TypeError):
        _ir.IRBase()
    assert _translate.PlayDDRTranslator.gen_program is _translate.NormalTranslator.gen_program
