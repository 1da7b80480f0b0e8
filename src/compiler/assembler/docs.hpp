// help() texts of the Assembler (docs/builder.md is the guide).
#pragma once

#include "common/helptext.hpp"

namespace tvk::assembler {

// Each entry is a member name, the parameter list shown in help() and the help body. The texts are
// fixed strings that nothing checks against the code, so a change of behaviour or default has to
// be edited here by hand. Some figures follow from global_config's defaults: 102400 int16 samples
// per row is envelope_cache's 204800 bytes at two bytes per int16. The default ch_map and the
// 81920 words per row are stated only here in this table.
inline constexpr MemberDoc kAssemblerDocs[] = {
    {"__init__", "(self, ch_map=None)",
     "An assembler for the channel map `ch_map`, probe channel to its drive channels; by default "
     "{1: [3, 4, 5, 6, 7, 8], 2: [11, 12, 13, 14, 15, 16]}. A drive channel listed more than once gets a "
     "row in the images of each listing and its captures only at the probe channel listing it last, with a "
     "UserWarning saying so."},
    {"set_drive_delay", "(self, ch_id, delay)",
     "Delay the drive channel `ch_id` by `delay` seconds after each trigger wait. Set it before loading "
     "the channel: a delay that is 0 at loading makes no delay words, and assemble() refuses "
     "(AssemblyError) a delay set later until the channel is loaded again; a non-zero delay may be "
     "changed after loading. A channel the map lacks: KeyError; a negative delay: AssemblyError."},
    {"set_probe_delay", "(self, ch_id, delay)",
     "Delay the probe channel `ch_id` by `delay` seconds after each trigger wait. Set it before loading the "
     "drive channel that makes its probe program (the one loaded last): a delay that is 0 at that loading "
     "makes no delay words, and assemble() refuses (AssemblyError) a delay set later until that channel is "
     "loaded again; a non-zero delay may be changed after loading, and is then encoded as if set before it. "
     "A channel the map lacks: KeyError; a negative delay: AssemblyError."},
    {"probe_points", "(self, probe_ch)", "The sum of the capture widths of probe channel `probe_ch`, seconds."},
    {"longest_points", "(self, probe_ch)", "The longest capture width of probe channel `probe_ch`, seconds."},
    {"probe_count", "(self, probe_ch)", "The number of captures of probe channel `probe_ch`."},
    {"probe_list", "(self, probe_ch)",
     "The capture widths of probe channel `probe_ch` in order, seconds, leaving out widths of 0."},
    {"trigger_count", "(self, probe_ch)",
     "The number of trigger waits of the drive channel loaded last for probe channel `probe_ch`; -1 before any."},
    {"set_chnl_cmdq", "(self, ch_id, cmdq)",
     "Load the drive channel `ch_id` with the command list `cmdq` (what InsChannel.compile returns): "
     "lay out its envelopes, number its frames, link it and derive its probe channel's probe queue, in "
     "which each drive command counts as many times as it runs (loop passes, one of two equal branch "
     "paths). The samples of each envelope record are read now, at every load: the record holds the "
     "caller's array itself, so a change to it shows at the next load, not before. Refused with "
     "AssemblyError, naming the record: an envelope that is not a one-dimensional array of real samples "
     "(or a waveform with start and stop), a capture whose width counts no steps, and a capture the probe "
     "queue cannot keep in step with; a channel absent from ch_map (an int) is refused first. A refused load "
     "leaves the assembler as it was before it."},
    {"extract_envelop", "(self, ch_id, cmdq)",
     "Lay the envelope records of `cmdq` into the envelope memory of `ch_id`; returns (envelope table, the "
     "other records copied)."},
    {"extract_frame", "(cmdq)", "Number the frame records of `cmdq` in order; returns the frame table."},
    {"divide_cmd", "(self, ch_id, cmdq)",
     "Link the drive queue of `ch_id` and derive its probe queue; returns (drive queue, probe queue, drive "
     "table, probe table)."},
    {"assemble", "(self)",
     "Encode everything loaded into three dicts keyed by probe channel: the envelope memories (int16, "
     "one row of 102400 samples per drive channel), the drive words (uint32, one row of 81920 words per "
     "drive channel) and the probe words (int32, one dimension). A value a word cannot hold fails with "
     "WordRangeError, a struct.error naming the record, the field, the value and its range; a frequency "
     "below 0 or from OUTSrate up, and a NaN or infinite amplitude, frequency or phase, with its subclass "
     "WordNumberError, also an OverflowError and a ValueError. Refused with AssemblyError: a capture wider "
     "than max_capture_width, and play_zero_step, OUTSrate or capture_step changed since a channel reading "
     "it was loaded."},
};

}  // namespace tvk::assembler
