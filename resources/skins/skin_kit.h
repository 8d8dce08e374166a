#pragma once

// Drawing helpers for the installer's skin images: soft gradients, glows,
// blurred shadows and wave bands on a QPainter. Every function leaves the
// painter's state as it found it.

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

namespace zarvek::skins {

// The images are drawn at twice the 640 x 335 points the window shows (the
// @2x files); the 1x files are these scaled down by half.
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 670;
inline constexpr double kScale = 2.0;
inline constexpr int kPointWidth = 640;
inline constexpr int kPointHeight = 335;

// 0xRRGGBB with an alpha from 0 to 1.
QColor Rgb(unsigned hex, double alpha = 1.0);

// A linear gradient from `from` to `to` over `rect`, along the line p1 -> p2.
void FillLinear(QPainter& painter, const QRectF& rect, QPointF p1, QPointF p2,
                const QColor& from, const QColor& to);

// A radial glow: `colour` at the centre fading to transparent at `radius`,
// squeezed vertically by `aspect` (height / width).
void Glow(QPainter& painter, QPointF centre, double radius, const QColor& colour,
          double aspect = 1.0);

// The shadow of `path` moved by `offset`, blurred over about `blur` pixels.
void SoftShadow(QPainter& painter, const QPainterPath& path, QPointF offset, double blur,
                const QColor& colour);

// The area below a sine-like wave across the whole width: baseline `baseY`,
// `amplitude`, `wavelength` and `phase` in pixels.
QPainterPath WaveBand(double baseY, double amplitude, double wavelength, double phase);

// A rounded rectangle as a path.
QPainterPath Rounded(const QRectF& rect, double radius);

// Brightens the area where a caption sits with a wide, soft white glow, so
// dark text stays readable whatever lies around it.
void CalmArea(QPainter& painter, const QRectF& captionRect, double strength);

// A caption frame of the window (points, bottom-left origin, in the
// 640 x 400 window whose image view starts 65 points above the bottom) as a
// rectangle of the image in pixels (top-left origin).
QRectF CaptionRectInImage(double x, double y, double width, double height);

}  // namespace zarvek::skins
