#pragma once

// The three carousel slides of the installer window, left-to-right
// versions. The right-to-left images are their mirror images.

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

namespace zarvek::skins {

struct Slide {
  QString fileBase;     // "bg1" gives bg1.jpg, bg1.RTL.jpg and their @2x twins
  QRectF captionLtr;    // caption frame in the image, pixels, top-left origin
  QRectF captionRtl;
  void (*paint)(QPainter& painter, const QRectF& caption);
};

// Slides 1 to 3, in carousel order.
const Slide* Slides(int& count);

// Paints one slide into a new image of kWidth x kHeight.
QImage PaintSlide(const Slide& slide);

}  // namespace zarvek::skins
