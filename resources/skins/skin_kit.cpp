/*
 * Builds the soft shapes that the slides and the icon are made of. Shadows are drawn small,
 * blurred in memory and stretched back to size, while glows are radial gradients squeezed by the
 * painter's transform. The path builders paint nothing and return shapes in pixels, with y growing
 * downwards. Functions that change the pen, brush, transform or hints do so between save and
 * restore, so callers can set a pen or brush once and keep it across these calls.
 */
#include "skin_kit.h"

#include <QImage>
#include <QLinearGradient>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace zarvek::skins {
namespace {

// Shadows are painted at a quarter of the size, blurred, and scaled back up.
constexpr double kShadowDownscale = 4.0;
// These two and kScale must agree with kHeight: 335 points times 2 is 670 pixels.
constexpr double kImageViewBottom = 65.0;   // points above the window's bottom
constexpr double kImageViewHeight = 335.0;  // points

// One horizontal and one vertical pass of a box blur over every channel of
// a premultiplied image.
void BoxBlurPass(QImage& image, int radius) {
  const int w = image.width();
  const int h = image.height();
  // Running sums of red, green, blue and alpha over the window, so the work per pixel does not
  // grow with the radius.
  std::vector<int> sums(4);
  // Results go to a second image because the window still has to subtract unblurred pixels it has
  // passed; the vertical pass then reads the horizontal result.
  QImage out(image.size(), image.format());
  for (int pass = 0; pass < 2; ++pass) {
    const bool horizontal = pass == 0;
    const int lines = horizontal ? h : w;
    const int length = horizontal ? w : h;
    for (int line = 0; line < lines; ++line) {
      auto at = [&](const QImage& img, int i) -> QRgb {
        // Positions beyond an edge repeat the edge pixel, so a window always holds `span` samples:
        // with radius 1, pixel 0 averages pixels 0, 0 and 1.
        const int clamped = std::clamp(i, 0, length - 1);
        return horizontal ? img.pixel(clamped, line) : img.pixel(line, clamped);
      };
      std::fill(sums.begin(), sums.end(), 0);
      for (int i = -radius; i <= radius; ++i) {
        const QRgb p = at(image, i);
        sums[0] += qRed(p); sums[1] += qGreen(p); sums[2] += qBlue(p); sums[3] += qAlpha(p);
      }
      const int span = 2 * radius + 1;
      for (int i = 0; i < length; ++i) {
        const QRgb value = qRgba(sums[0] / span, sums[1] / span, sums[2] / span, sums[3] / span);
        if (horizontal) out.setPixel(i, line, value); else out.setPixel(line, i, value);
        const QRgb leaving = at(image, i - radius);
        const QRgb entering = at(image, i + radius + 1);
        sums[0] += qRed(entering) - qRed(leaving);
        sums[1] += qGreen(entering) - qGreen(leaving);
        sums[2] += qBlue(entering) - qBlue(leaving);
        sums[3] += qAlpha(entering) - qAlpha(leaving);
      }
    }
    image = out;
  }
}

}  // namespace

QColor Rgb(unsigned hex, double alpha) {
  QColor colour((hex >> 16) & 0xff, (hex >> 8) & 0xff, hex & 0xff);
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

void FillLinear(QPainter& painter, const QRectF& rect, QPointF p1, QPointF p2,
                const QColor& from, const QColor& to) {
  QLinearGradient gradient(p1, p2);
  gradient.setColorAt(0, from);
  gradient.setColorAt(1, to);
  painter.fillRect(rect, gradient);
}

void Glow(QPainter& painter, QPointF centre, double radius, const QColor& colour,
          double aspect) {
  painter.save();
  painter.translate(centre);
  // The scale applies to the gradient as well as the ellipse, so the fade reaches zero exactly at
  // the squeezed outline.
  painter.scale(1.0, aspect);
  QRadialGradient gradient(QPointF(0, 0), radius);
  QColor clear = colour;
  clear.setAlpha(0);
  QColor half = colour;
  // A straight fade would still have 0.55 of the alpha at this stop; 0.45 makes the glow fall off
  // faster near its centre.
  half.setAlphaF(colour.alphaF() * 0.45f);
  gradient.setColorAt(0, colour);
  gradient.setColorAt(0.45, half);
  gradient.setColorAt(1, clear);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(QPointF(0, 0), radius, radius);
  painter.restore();
}

void SoftShadow(QPainter& painter, const QPainterPath& path, QPointF offset, double blur,
                const QColor& colour) {
  // The margin gives the blur room to spread: blur 44 yields radius 5, and three passes reach 15
  // small pixels, or 60 full-size ones, within the margin of 88.
  const QRectF area = path.boundingRect().translated(offset).adjusted(-2 * blur, -2 * blur,
                                                                      2 * blur, 2 * blur);
  const QSize small(static_cast<int>(std::ceil(area.width() / kShadowDownscale)),
                    static_cast<int>(std::ceil(area.height() / kShadowDownscale)));
  QImage layer(small, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(1.0 / kShadowDownscale, 1.0 / kShadowDownscale);
    // The scale was set first, so this shift is in full-size pixels and puts the corner of `area`
    // at the layer's origin.
    p.translate(-area.topLeft() + offset);
    p.fillPath(path, colour);
  }
  const int radius = std::max(1, static_cast<int>(blur / kShadowDownscale / 2));
  for (int i = 0; i < 3; ++i) BoxBlurPass(layer, radius);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(area, layer);
  painter.restore();
}

QPainterPath WaveBand(double baseY, double amplitude, double wavelength, double phase) {
  QPainterPath path;
  path.moveTo(0, kHeight + 1);
  constexpr int kSteps = 160;
  for (int i = 0; i <= kSteps; ++i) {
    const double x = kWidth * static_cast<double>(i) / kSteps;
    const double angle = 2 * std::numbers::pi * (x + phase) / wavelength;
    // The weights add up to 1, so the curve stays within `amplitude` of baseY.
    const double y = baseY + amplitude * (0.75 * std::sin(angle) + 0.25 * std::sin(2.3 * angle + 1.1));
    path.lineTo(x, y);
  }
  path.lineTo(kWidth, kHeight + 1);
  path.closeSubpath();
  return path;
}

QPainterPath Rounded(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

void CalmArea(QPainter& painter, const QRectF& captionRect, double strength) {
  // A caption of 560 x 160 widens to 640 x 220, which gives a glow with radii of 480 across and
  // 264 down.
  const QRectF wide = captionRect.adjusted(-40, -30, 40, 30);
  Glow(painter, wide.center(), wide.width() * 0.75, Rgb(0xffffff, strength),
       wide.height() / wide.width() * 1.6);
}

QRectF CaptionRectInImage(double x, double y, double width, double height) {
  // Flips the y axis: a frame at y 130 with height 80 has its top at 335 - (130 - 65 + 80) = 190
  // points, which is 380 pixels.
  const double top = kImageViewHeight - (y - kImageViewBottom + height);
  return QRectF(x * kScale, top * kScale, width * kScale, height * kScale);
}

}  // namespace zarvek::skins
