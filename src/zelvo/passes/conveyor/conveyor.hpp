// Module tarvok.zelvo._conveyor: the pass pipeline.
#pragma once

#include "common/kit.hpp"

namespace tvk::conveyor {

inline constexpr const char* kModule = "tarvok.zelvo._conveyor";

void register_conveyor(py::module_& m);

// The compile parameters of a kernel of the front-end, checked before a run
// (params.cpp): a known one of the wrong kind or out of range is refused,
// naming it and its value; a key nothing reads is warned of once a kernel.
void check_compile_params(py::handle kernel);

}  // namespace tvk::conveyor
