// Which field of a record each item of its word comes from, and what that
// field may hold, for the errors that name a value a word cannot hold. No
// Python here.
#pragma once

#include <cstddef>

namespace tvk::assembler::word_fields {

enum class Record { PlayWave, Frame, Jump, IncPhase, JumpWithReg, JumpWithJudge, ResetF, Mov, PlayZero, TrigDelay,
                    ProbeJump, Other };

struct Rule {
    const char* field = nullptr;  // the record's attribute; null when no field is known
    const char* range = nullptr;  // what it must be, completing "<field> must be ..."
    bool steps = false;           // a time: the range is a number of steps, said with the step
};

inline constexpr const char* kFrameNumber = "a frame number from 0 to 63 (the word holds it times 4 in one byte)";
inline constexpr const char* kPosition = "a queue position from 0 to 4294967295";
// Each of the value and the mask of a jump on judgement bits.
inline constexpr const char* kJudgeHalf =
    "an integer from 0 to 65535 (the word holds the mask in the upper and the value in the lower 16 bits of one "
    "32-bit item)";
inline constexpr const char* kWord32 = "an integer from 0 to 4294967295 (32 bits, no sign)";

// The rule of item `item` of the word of a record of kind `r`.
inline Rule rule(Record r, std::size_t item) {
    switch (r) {
        case Record::PlayWave:
            if (item == 1) return {"frame_idx", kFrameNumber};
            if (item == 2 || item == 3)
                return {"envelop_slice", "a place and length in envelope memory of 0 to 4294967295 envelope steps"};
            if (item == 4)
                return {"amp",
                        "a fraction of full scale from 0 up to, not including, 2 (the word holds amp times 32768, "
                        "truncated, in 16 bits)"};
            break;
        case Record::Frame:
        case Record::IncPhase:
        case Record::ResetF:
            if (item == 1) return {"frame_idx", kFrameNumber};
            break;
        case Record::Jump:
            if (item == 3) return {"ins_idx", kPosition};
            break;
        case Record::JumpWithReg:
            if (item == 1) return {"reg", "a register number from 0 to 255"};
            if (item == 2) return {"value", kWord32};
            if (item == 3) return {"ins_idx", kPosition};
            break;
        case Record::JumpWithJudge:
            if (item == 3) return {"ins_idx", kPosition};
            break;
        case Record::Mov:
            if (item == 1) return {"reg", "a register number from 0 to 255"};
            if (item == 2) return {"value", kWord32};
            break;
        case Record::PlayZero:
            if (item == 3) return {"width", "0 to 4294967295", true};
            break;
        case Record::TrigDelay:
            if (item == 7) return {"delay", "0 to 65535", true};
            break;
        case Record::ProbeJump:
            if (item == 3) return {"ins_idx", "a queue position from 0 to 65535"};
            break;
        case Record::Other:
            break;
    }
    return {};
}

}  // namespace tvk::assembler::word_fields
