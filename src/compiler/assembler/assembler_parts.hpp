// What the files of the Assembler share: the records it makes or tells
// apart, tags, numpy calls, and the methods each file defines for the class
// (assembler.cpp registers them all).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/walk.hpp"
#include "ostrane.hpp"

namespace tvk::assembler {

struct Records {
    py::handle envelop, frame, capture, wait_trig, play_zero, p_wait, p_delay, p_jump, qnumber;
    static Records load() {
        const Registry& g = reg();
        return {g.QInsEnvelop, g.QInsFrame,     g.QInsCapture,    g.QInsWaitTrig, g.QInsPlayZero,
                g.QInsPWaitTrig, g.QInsPTrigDelay, g.QInsPJump, g.QNumber};
    }
};

inline py::object tag_of(py::handle rec) { return read_attr(rec, TVK_NAME("tag")); }
inline py::object fresh_tag(py::handle self) { return generate_tag_of(self, reg().tag_property); }

// fn(*args, dtype=dtype), for the array library's constructors.
py::object with_dtype(py::handle fn, std::initializer_list<py::handle> args, py::handle dtype);
// Samples of one envelope memory: global_config["envelope_cache"] // 2.
py::object envelope_samples();

// ---- assembler.cpp: what a load leaves for assemble() ----------------------

// What set_chnl_cmdq notes of the last load of a drive channel, in
// `_loads[drive channel]` (loads in order, a reload moving to the end).
struct LoadNote {
    py::object drive_ch;
    bool captures = false, triggers = false;
    // Whether each delay was set (not 0) when the channel was linked: a delay
    // of 0 makes no delay words, so setting it later would be lost.
    bool drive_delay = false, probe_delay = false;
    // ((key, value), ...): the steps and rates of global_config the load
    // timed its program with, those its program reads.
    py::object timing;
    py::object probe_delay_value;  // the probe delay's value then
    py::object probe_queue;        // the probe queue it made (the very list)
    // The probe words before their delays merged (records, and each delay as
    // a 1-tuple), kept when the probe delay is in them and linking is all
    // this module's own; None otherwise.
    py::object unmerged;
    // The captures' tags as the list gave them, in probe queue order; None
    // when linking was not this module's own.
    py::object capture_tags;
};

// The notes of the loads in order.
std::vector<LoadNote> load_notes(py::handle self);

// AssemblyError when `delay`, as a float, is below 0, and, if `finite`,
// WordNumberError when it is NaN or infinite (no word holds it); what
// converts to no float is left to encoding.
void check_delay_value(const char* which, const std::string& channel, py::handle delay, bool finite);

// ---- linking.cpp: the delay sum and linking ---------------------------------

// The class _DelaySum, set when it is registered.
extern PyObject* g_delay_sum;
py::object delay_sum_init(const Call& c);
py::object delay_sum_value(py::handle self);

// divide_cmd and the four steps of linking it runs (_link_wave,
// _optimize_drive_q, _optimize_probe_q, _link_jump), in that order.
void add_linking_methods(ClassBuilder& b);

// divide_cmd(ch_id, cmdq) called through the instance, as set_chnl_cmdq
// calls it: the 4-tuple, and, when the probe queue in it is the one this
// module's divide_cmd made, the captures' tags in the list (probe order) and,
// if `keep_unmerged`, the probe words before merging (see LoadNote); both
// stay null otherwise.
struct Linked {
    py::object result, capture_tags, unmerged;
};
Linked link_for_load(py::handle self, py::handle ch_id, py::handle cmdq, bool keep_unmerged);

// The probe queue the load that kept `unmerged` would have made with the
// value `holder` (the probe delay) has now: its delay runs merged again. Its
// captures are copies bearing `capture_tags`, their tags in the list.
py::object remerge_probe(py::handle self, py::handle unmerged, py::handle holder, py::handle capture_tags);

// ---- images.cpp -------------------------------------------------------------

py::object assemble(const Call& c);

}  // namespace tvk::assembler
