/*
 * Paints a progress bar by hand as two filled paths, track and fill, bypassing the style.
 * paintEvent derives the filled fraction from the range and value QProgressBar holds, and
 * fillsFromTheRight picks the end it grows from.
 */
#include "app/flat_progress_bar.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "app/window_layout.h"

namespace zarvek::installer {

FlatProgressBar::FlatProgressBar(QWidget* parent) : QProgressBar(parent) {
  setTextVisible(false);
  setRange(0, 100);
  setValue(0);
  setInvertedAppearance(false);
}

bool FlatProgressBar::fillsFromTheRight() const {
  // Right-to-left layout and inverted appearance each flip the side, so both together cancel out.
  return (layoutDirection() == Qt::RightToLeft) != invertedAppearance();
}

void FlatProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = rect();
  const qreal radius = track.height() / 2.0;

  QPainterPath trackPath;
  trackPath.addRoundedRect(track, radius, radius);
  painter.fillPath(trackPath, PaletteColor(PaletteRole::kProgressTrack));

  const int span = maximum() - minimum();
  // The span test also prevents a division by zero when minimum and maximum are equal.
  if (span <= 0 || value() <= minimum()) return;
  const qreal fraction = static_cast<qreal>(value() - minimum()) / span;
  // The fill is the track cut at the fraction, so its starting end keeps the
  // track's rounding and its leading end is rounded once it is wide enough.
  const qreal width = track.width() * fraction;
  // The shape is never narrower than the track is high, so its ends stay round; the clip below
  // cuts it to the true width. On a 400 by 8 track, 1% draws an 8 wide shape and shows 4 of it.
  const qreal rounded = std::max(width, track.height());
  const bool fromRight = fillsFromTheRight();
  QPainterPath fillPath;
  fillPath.addRoundedRect(QRectF(fromRight ? track.right() - rounded : track.left(), track.top(),
                                 rounded, track.height()),
                          radius, radius);
  painter.setClipRect(QRectF(fromRight ? track.right() - width : track.left(), track.top(), width,
                             track.height()));
  painter.fillPath(fillPath.intersected(trackPath), PaletteColor(PaletteRole::kProgressFill));
}

}  // namespace zarvek::installer
