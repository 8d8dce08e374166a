#pragma once

#include <string>

namespace zarvek::installer {

// Why a window cannot be shown, or empty when one can. Decided from the
// environment before any Qt object exists, so that a run without a display
// ends with a message instead of Qt's fatal error:
// - QT_QPA_PLATFORM naming a platform that needs no display server
//   (offscreen, minimal, vnc) is always usable;
// - otherwise a display server must be named (DISPLAY for xcb,
//   WAYLAND_DISPLAY for wayland, either when no platform is named) and
//   answer: an X display must accept a connection and answer its set-up
//   request within 2 seconds; a Wayland display's socket must accept a
//   connection.
std::string DisplayProblem();

// The message for a run that has no usable display.
inline constexpr char kNoDisplayMessage[] =
    "No display: run with --silent for an installation without a window.";

}  // namespace zarvek::installer
