// help() texts of the builder classes (docs/builder.md is the guide).
#pragma once

#include "common/helptext.hpp"

namespace tvk::builder {

// Help entries for InstructionQ, passed to its ClassBuilder by register_queue. Each entry gives a
// member name, its call signature and its text; a null signature, as for length, marks a member
// that is read as a property rather than called. Worked example for evlp_gaussian: a width of 1e-6
// at the default 8e9 rate gives round(8000 + 1) = 8001 samples, 8000 intervals apart, so playback
// lasts 8001 / 8e9 = 1.000125e-6 s. For play_wave, amp 0.5 encodes as 16384 and the upper bound 2
// as 65536. For capture, the largest width of 2.048e-6 is 128 steps of 16 ns.
inline constexpr MemberDoc kQueueDocs[] = {
    {"__init__", "(self, freqs=None, envelopes=None)",
     "A queue. A channel files each frequency of `freqs` (hertz) as a frame and each envelope of "
     "`envelopes` as an envelope, numbered 0, 1, 2, ...; a plain queue refuses both."},
    {"__enter__", "(self)", "Returns the queue itself, for with statements."},
    {"__exit__", "(self, exc_type, exc_val, exc_tb)", "Does nothing; an exception in the with block goes on."},
    {"clear", "(self)", "Empty the program and the variable table; frames and envelopes stay."},
    {"length", nullptr, "Number of recorded items; a nested block counts as one."},
    {"ins_frame", "(self, freq, idx=None)",
     "Refused here (RuntimeError): frames are declared on the channel, InsChannel.ins_frame."},
    {"ins_envelope", "(self, envelope, idx=None)",
     "Refused here (RuntimeError): envelopes are declared on the channel, InsChannel.ins_envelope."},
    {"evlp_gaussian", "(self, width, srate=8000000000.0)",
     "Declare a Gaussian envelope, peak 1 in the middle and 1/16 at the ends, whose first and last samples "
     "lie `width` seconds apart; returns its Envelope. Without the waveforms library it has "
     "round(width * srate + 1) samples at `srate` samples per second, so played at that rate it lasts one "
     "sample longer than `width`."},
    {"evlp_cospulse", "(self, width)",
     "Declare a cosine-pulse envelope `width` seconds long (needs the waveforms library)."},
    {"evlp_square", "(self, width)", "Declare a square envelope `width` seconds long (needs the waveforms library)."},
    {"wait_for_trigger", "(self)",
     "Record a trigger wait (QInsWaitTrig): the program stops here until the next trigger."},
    {"ins_variable", "(self, reg, value)",
     "Set the variable named `reg` (a str) to the integer `value` (QInsMov \"=\"); a new name takes "
     "the next of the channel's 16 registers. A number with a fraction, NaN or an infinity is refused "
     "(TypeError)."},
    {"ins_add", "(self, reg, value)", "Add the integer `value` to the variable named `reg` (QInsMov \"+\")."},
    {"ins_reset_frame", "(self, flag, frame)",
     "Reset the frame of the Frame handle `frame`; `flag` is \"all\", \"single\" or \"phase\" (QInsResetF)."},
    {"inc_phase", "(self, frame, phase)", "Add `phase` radians to the Frame handle `frame` (QInsIncPhase)."},
    {"play_wave", "(self, wave, amp=1, freq=0, phase=0)",
     "Play the Signal `wave` (a Frame times an Envelope) at `amp`, a fraction of full scale from 0 up to "
     "2 (encoded times 32768), with `freq` hertz and `phase` radians added (QInsPlayWave)."},
    {"play_zero", "(self, width)",
     "Hold the output at zero for `width` seconds, in steps of 4 ns (QInsPlayZero): the timed pause; a "
     "width of fewer than 0 or more than 4294967295 steps, NaN or an infinity is refused (ValueError)."},
    {"wait", "(self)",
     "Record a wait (QInsWait), a command word that takes no output time; for a timed pause use play_zero."},
    {"end", "(self)",
     "Record the program's end (QInsEnd), after a wait unless the last item is one. On a channel nothing "
     "can be recorded after it (RuntimeError) until clear(); compile() and lookup() record it too."},
    {"capture", "(self, width, delay=0)",
     "Capture `width` seconds (at most 2.048e-6, in steps of 16 ns), starting `delay` seconds later on the "
     "probe side (QInsCapture); refused inside if, else and loop blocks. A width that counts no steps "
     "(negative, NaN, infinite) is refused when the channel is loaded (AssemblyError)."},
    {"_compile", "(self)", "The program as a flat list: copies of the records, blocks laid out."},
    {"compile", "(self)",
     "The command list for Assembler.set_chnl_cmdq: frames, envelopes, the program with its blocks laid "
     "out, then a wait and an end where the program lacks them (an empty channel compiles to the two)."},
    {"lookup", "(self)", "Print the compiled list as indented JSON; returns None."},
};

// Help entries for the channel's own members, which extend the queue's. The channel overrides
// ins_frame and ins_envelope, whose refusals kQueueDocs describes, and it adds the three block
// openers. Worked example of the index rule: with frames filed at 0 and 3, an ins_frame call
// without idx files at 4, and 1 and 2 stay free.
inline constexpr MemberDoc kChannelDocs[] = {
    {"__init__", "(self, freqs=None, envelopes=None)",
     "The program of one drive channel, with a frame for each frequency of `freqs` (hertz) and an "
     "envelope for each item of `envelopes`, numbered from 0."},
    {"clear", "(self)", "Start a new program on the same frames and envelopes."},
    {"ins_frame", "(self, freq, idx=None)",
     "File a new Frame of `freq` hertz under the integer `idx` and return it; when None, `idx` is one above "
     "the highest index in use (0 for none), so lower free indices stay free."},
    {"ins_envelope", "(self, envelope, idx=None)",
     "File a new Envelope of the samples `envelope` (a one-dimensional array of real fractions of full "
     "scale, read when the channel is loaded) under the integer `idx` and return it; when None, `idx` is one "
     "above the highest index in use (0 for none), so lower free indices stay free."},
    {"ins_if", "(self, formula)",
     "Open an if block on the formula \"[name] == [value]\": a channel variable and an integer, or a "
     "judgement bit FREQ_0 ... FREQ_5 and 0 or 1. Returns the block, for a with statement."},
    {"ins_else", "(self)",
     "Open the else block of the if block recorded last; returns it. On an if block, ins_else is no call "
     "but the block's field: its else block, or None."},
    {"ins_loop", "(self, times)", "Open a block that runs `times` times, an integer from 1 to 4294967295; returns it."},
};

// Help entries for the if block. Like the else and loop tables, it lists from_channel and a
// capture that refuses, because capture is not allowed inside a branch or a loop. formula carries
// no signature because it is assigned rather than called.
inline constexpr MemberDoc kIfDocs[] = {
    {"__init__", "(self, freqs=None, envelopes=None)", "An if block; made by InsChannel.ins_if."},
    {"from_channel", "(cls, channel)", "A new block of this class on `channel`."},
    {"formula", nullptr,
     "Write-only: \"[name] == [value]\" on a channel variable or a judgement bit FREQ_0 ... FREQ_5."},
    {"__enter__", "(self)",
     "Return the block; until the with statement ends, the channel refuses to record on itself."},
    {"__exit__", "(self, exc_type, exc_val, exc_tb)", "The channel records on itself again."},
    {"capture", "(self, width, delay=0)", "Refused: no capture in a branch (RuntimeError)."},
};

// The else table has the same shape as the if table without formula. The block is reached through
// InsChannel.ins_else, or through the if block's ins_else field once it is set.
inline constexpr MemberDoc kElseDocs[] = {
    {"__init__", "(self, freqs=None, envelopes=None)", "An else block; made by InsChannel.ins_else."},
    {"from_channel", "(cls, channel)", "A new block of this class on `channel`."},
    {"__enter__", "(self)",
     "Return the block; until the with statement ends, the channel refuses to record on itself."},
    {"__exit__", "(self, exc_type, exc_val, exc_tb)", "The channel records on itself again."},
    {"capture", "(self, width, delay=0)", "Refused: no capture in a branch (RuntimeError)."},
};

// Unlike if and else, entering a loop block also marks the channel as looping, and that mark is
// what bars a second loop. The allowed range of times, 1 to 4294967295, is stated on ins_loop in
// kChannelDocs.
inline constexpr MemberDoc kLoopDocs[] = {
    {"__init__", "(self, freqs=None, envelopes=None)", "A loop block; made by InsChannel.ins_loop."},
    {"from_channel", "(cls, channel)", "A new block of this class on `channel`."},
    {"__enter__", "(self)",
     "Mark the channel as looping (no second loop on it, and no recording on the channel itself) and "
     "return the block."},
    {"__exit__", "(self, exc_type, exc_val, exc_tb)", "Mark the channel as no longer looping."},
    {"capture", "(self, width, delay=0)", "Refused: no capture in a loop (RuntimeError)."},
};

// Wave is the base of Frame, Envelope and Signal in handles.cpp. wave_init requires ins_id to be
// exactly a dict and stores ins_obj as the instruction attribute, which __repr__ prints and
// __mul__ compares.
inline constexpr MemberDoc kWaveDocs[] = {
    {"__init__", "(self, ins_obj, ins_id)", "A handle of the queue `ins_obj`; `ins_id` must be a dict."},
    {"__repr__", "(self)", "The handle's class and its queue, as <class::queue>."},
};

// The freq setter (value_set) stores the value and builds a fresh QInsFrame under the frame's tag,
// so format returns the record for the latest frequency. At construction, ins_id is checked as an
// integer but not kept.
inline constexpr MemberDoc kFrameDocs[] = {
    {"__init__", "(self, ins_obj, ins_id, freq)",
     "The frame `ins_id` of the queue `ins_obj` at `freq` hertz; made by InsChannel.ins_frame."},
    {"freq", nullptr, "Carrier frequency, hertz; setting it gives the frame a new QInsFrame record."},
    {"__mul__", "(self, other)", "Frame * Envelope (or * Signal): the Signal that play_wave plays."},
    {"format", "(self)", "The frame's current QInsFrame record."},
};

// Envelope follows the same scheme as Frame, using the record class QInsEnvelop and its field
// named envelop. content is stored exactly as given, with no conversion, unlike freq, which is
// converted to a float.
inline constexpr MemberDoc kEnvelopeDocs[] = {
    {"__init__", "(self, ins_obj, ins_id, content)",
     "The envelope `ins_id` of the queue `ins_obj` with the samples `content`; made by InsChannel.ins_envelope."},
    {"content", nullptr, "The envelope; setting it gives the handle a new QInsEnvelop record."},
    {"__mul__", "(self, other)", "Envelope * Frame (or * Signal): the Signal that play_wave plays."},
    {"format", "(self)", "The envelope's current QInsEnvelop record."},
};

// signal_init leaves frame and envelope as None, and __mul__ fills them in. When one operand is
// already a Signal, the product takes that Signal's envelope (Frame on the left) or its frame
// (Envelope on the left).
inline constexpr MemberDoc kSignalDocs[] = {
    {"__init__", "(self, ins_obj, ins_id)", "An empty Signal of the queue `ins_obj`; made by Frame * Envelope."},
};

}  // namespace tvk::builder
