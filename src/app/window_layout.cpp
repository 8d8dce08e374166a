#include "app/window_layout.h"

namespace zarvek::installer {
namespace {

struct ViewFrameRow {
  WindowView view;
  int parentHeight;
  DesignRect leftToRight;
  DesignRect rightToLeft;
};

constexpr int kBottomPanelHeight = 65;

// The design's frames. The close and minimise circles take the place of the
// platform's standard buttons over the top-left corner, in both directions.
// Each circle answers to a 24-point square around it (the smallest target
// a pointer should be asked to hit); the two squares meet between the
// circles without overlapping.
constexpr ViewFrameRow kViewFrames[] = {
    {WindowView::kInstallPage, kWindowHeight, {0, 0, 640, 400}, {0, 0, 640, 400}},
    {WindowView::kCarouselBackground, kWindowHeight, {0, 65, 640, 335}, {0, 65, 640, 335}},
    {WindowView::kBottomPanel, kWindowHeight, {0, 0, 640, 65}, {0, 0, 640, 65}},
    {WindowView::kProgressBar, kBottomPanelHeight, {20, 33, 600, 8}, {20, 33, 600, 8}},
    {WindowView::kProgressTip, kBottomPanelHeight, {20, 12, 420, 16}, {20, 12, 600, 16}},
    {WindowView::kProgressPercent, kBottomPanelHeight, {540, 12, 80, 16}, {20, 12, 56, 16}},
    {WindowView::kCloseButton, kWindowHeight, {12, 376, 12, 12}, {12, 376, 12, 12}},
    {WindowView::kMinimizeButton, kWindowHeight, {32, 376, 12, 12}, {32, 376, 12, 12}},
    {WindowView::kCloseHitArea, kWindowHeight, {4, 370, 24, 24}, {4, 370, 24, 24}},
    {WindowView::kMinimizeHitArea, kWindowHeight, {28, 370, 24, 24}, {28, 370, 24, 24}},
};

struct PaletteRow {
  PaletteRole role;
  float red, green, blue, alpha;
};

constexpr PaletteRow kPalette[] = {
    {PaletteRole::kPage, 1.0f, 1.0f, 1.0f, 1.0f},
    {PaletteRole::kCaption, 0.075f, 0.267f, 0.404f, 1.0f},
    // The design's grey without its transparency: #696969 on the white
    // page, 5.5:1, where 65 % of it gave 2.7:1 (at least 4.5:1 for 12-pixel text).
    {PaletteRole::kProgressLabel, 0.41f, 0.41f, 0.41f, 1.0f},
    {PaletteRole::kProgressTrack, 0.075f, 0.267f, 0.404f, 0.12f},
    {PaletteRole::kProgressFill, 0.118f, 0.459f, 0.878f, 1.0f},
    {PaletteRole::kCloseButton, 1.0f, 0.373f, 0.341f, 1.0f},
    {PaletteRole::kMinimizeButton, 0.996f, 0.737f, 0.180f, 1.0f},
    {PaletteRole::kButtonRim, 0.0f, 0.0f, 0.0f, 0.14f},
    {PaletteRole::kButtonGlyph, 0.0f, 0.0f, 0.0f, 0.55f},
    {PaletteRole::kFocusRing, 0.075f, 0.267f, 0.404f, 1.0f},
    {PaletteRole::kFocusHalo, 1.0f, 1.0f, 1.0f, 1.0f},
};

}  // namespace

QRect ToQtFrame(const DesignRect& frame, int parentHeight) {
  return QRect(frame.x, parentHeight - frame.y - frame.height, frame.width, frame.height);
}

QRect ViewFrame(WindowView view, bool rightToLeft) {
  for (const ViewFrameRow& row : kViewFrames) {
    if (row.view == view) {
      return ToQtFrame(rightToLeft ? row.rightToLeft : row.leftToRight, row.parentHeight);
    }
  }
  return QRect();
}

QRect CaptionFrame(const DesignRect& frame) { return ToQtFrame(frame, kWindowHeight); }

QColor PaletteColor(PaletteRole role) {
  for (const PaletteRow& row : kPalette) {
    if (row.role == role) return QColor::fromRgbF(row.red, row.green, row.blue, row.alpha);
  }
  return QColor();
}

}  // namespace zarvek::installer
