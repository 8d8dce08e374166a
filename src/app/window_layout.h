#pragma once

#include <QColor>
#include <QRect>

#include <array>
#include <cstdint>

namespace zarvek::installer {

// The installer window's design: frames, carousel slides, colours and type
// sizes. Frames are written as the design gives them, (x, y, width, height)
// in the holding view with the origin at its bottom-left corner; ToQtFrame
// is the one place that turns them into Qt's top-left geometry.

struct DesignRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Qt geometry of a bottom-left frame inside a parent of parentHeight.
QRect ToQtFrame(const DesignRect& frame, int parentHeight);

inline constexpr int kWindowWidth = 640;
inline constexpr int kWindowHeight = 400;

enum class WindowView {
  kInstallPage,         // in the window
  kCarouselBackground,  // in the install page
  kBottomPanel,         // in the install page
  kProgressBar,         // in the bottom panel
  kProgressTip,         // in the bottom panel
  kProgressPercent,     // in the bottom panel
  kCloseButton,         // in the window, over the page: the circle
  kMinimizeButton,      // in the window, over the page: the circle
  kCloseHitArea,        // in the window: where the close button takes presses
  kMinimizeHitArea,     // in the window: where the minimise button takes presses
};

// The Qt geometry of a view in the left-to-right or right-to-left layout.
QRect ViewFrame(WindowView view, bool rightToLeft);

// One slide of the carousel: image file names, caption text id and caption
// frames (in the install page) for both directions.
struct CarouselSlide {
  const char* imageLeftToRight;
  const char* imageRightToLeft;
  std::int32_t captionId;
  DesignRect captionLeftToRight;
  DesignRect captionRightToLeft;
};
inline constexpr std::array<CarouselSlide, 3> kCarouselSlides{{
    {"bg1.jpg", "bg1.RTL.jpg", 19, {39, 130, 280, 80}, {321, 130, 280, 80}},
    {"bg2.jpg", "bg2.RTL.jpg", 20, {295, 185, 280, 80}, {39, 185, 156, 80}},
    {"bg3.jpg", "bg3.RTL.jpg", 21, {46, 150, 280, 80}, {314, 150, 280, 80}},
}};
// Qt geometry of a caption frame in the install page.
QRect CaptionFrame(const DesignRect& frame);

enum class PaletteRole {
  kPage,             // the install page behind the images
  kCaption,          // carousel caption text
  kProgressLabel,    // tip and percent texts
  kProgressTrack,    // the empty part of the progress bar
  kProgressFill,     // the filled part
  kCloseButton,      // close circle
  kMinimizeButton,   // minimise circle
  kButtonRim,        // the thin ring around both circles
  kButtonGlyph,      // the mark shown on a circle under the pointer
  kFocusRing,        // the ring around a circle that has the keyboard focus
  kFocusHalo,        // the light edge that keeps the ring visible on dark images
};
QColor PaletteColor(PaletteRole role);

// Type sizes in pixels (the design's points on a 1:1 screen).
inline constexpr int kProgressLabelPixelSize = 12;
inline constexpr int kCaptionPixelSize = 20;

// Interval of the carousel in milliseconds.
inline constexpr int kCarouselIntervalMs = 3000;

}  // namespace zarvek::installer
