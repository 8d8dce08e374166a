#pragma once

#include <string>

namespace zarvek::testing {

// The virtual display (Xvfb) of the in-process display tests, ":N"; empty
// when Xvfb is not installed (the tests skip) or could not be started (a
// failure is recorded too). The QApplication of the run is connected to it.
const std::string& TestDisplayName();

}  // namespace zarvek::testing
