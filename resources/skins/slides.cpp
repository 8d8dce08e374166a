/*
 * Holds the table of carousel slides and the functions that paint them. A caller takes the table
 * from Slides and passes an entry to PaintSlide, which prepares the image and calls the entry's
 * paint function with the left-to-right caption frame. The three paint functions share one order:
 * background gradient, glows, dots and waves, then the calm area under the caption, and the
 * artwork last, so that the white glow never washes out the artwork. They work without a pen by
 * default, and whatever sets one for strokes has to clear it before the next filled ellipse.
 */
#include "slides.h"

#include <QConicalGradient>
#include <QLinearGradient>
#include <QPen>

#include <array>
#include <cmath>
#include <numbers>

#include "skin_kit.h"

namespace zarvek::skins {
namespace {

// The sine is subtracted because y grows downwards, so angles run counter-clockwise from the
// right, as Qt's arcs and conical gradients do: 90 degrees is straight above the centre.
QPointF Polar(QPointF centre, double radius, double degrees) {
  const double angle = degrees * std::numbers::pi / 180.0;
  return {centre.x() + radius * std::cos(angle), centre.y() - radius * std::sin(angle)};
}

// A grid of small dots: texture for an empty corner.
void DotGrid(QPainter& painter, QPointF origin, int columns, int rows, double step,
             const QColor& colour) {
  // `origin` is the centre of the first dot, not a corner of the grid: 7 columns at step 30 from x
  // 96 end with a dot centred on 276.
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      painter.drawEllipse(origin + QPointF(c * step, r * step), 3.2, 3.2);
  painter.restore();
}

void Waves(QPainter& painter, const QColor& back, const QColor& front, double phase) {
  painter.save();
  painter.setPen(Qt::NoPen);
  // The back wave stays between 582 and 614 and the front one between 615 and 641, so a strip of
  // the back wave shows along the whole width. Swapping the two calls would tint the front wave
  // with the back colour.
  painter.fillPath(WaveBand(598, 16, 900, phase), back);
  painter.fillPath(WaveBand(628, 13, 700, phase + 260), front);
  painter.restore();
}

// Slide 1, blues: an application window card with its icon on the right.
void PaintWelcome(QPainter& p, const QRectF& caption) {
  FillLinear(p, QRectF(0, 0, kWidth, kHeight), {0, 0}, {kWidth, kHeight}, Rgb(0xe6f1fb),
             Rgb(0xf8fbff));
  Glow(p, {1080, 180}, 620, Rgb(0xa9d3f5, 0.75));
  Glow(p, {120, -60}, 420, Rgb(0xd2ecfb, 0.9));
  p.setPen(Qt::NoPen);
  p.setBrush(Rgb(0x3d8fd6, 0.10));
  p.drawEllipse(QPointF(1180, 560), 300, 300);
  p.setBrush(Rgb(0x56b6ea, 0.10));
  p.drawEllipse(QPointF(1250, 70), 190, 190);
  DotGrid(p, {96, 86}, 7, 4, 30, Rgb(0x2f7dc4, 0.22));
  Waves(p, Rgb(0xcfe4f6, 0.85), Rgb(0xb4d6f1, 0.7), 0);
  CalmArea(p, caption, 0.85);

  // The artwork has to stay right of the caption, whose frame ends at x 638; its leftmost part is
  // the chip, which starts at 688.
  const QRectF card(744, 128, 420, 312);
  SoftShadow(p, Rounded(card, 30), {0, 18}, 44, Rgb(0x1c4f80, 0.28));
  p.fillPath(Rounded(card, 30), Rgb(0xffffff));
  // Intersecting with the card's outline rounds the header's upper corners and leaves its lower
  // edge straight.
  QPainterPath header = Rounded(card, 30).intersected(
      Rounded(QRectF(card.left(), card.top(), card.width(), 64), 0));
  QLinearGradient headerFill(card.topLeft(), card.topRight());
  headerFill.setColorAt(0, Rgb(0x2a78cc));
  headerFill.setColorAt(1, Rgb(0x46a9e8));
  p.fillPath(header, headerFill);
  for (int i = 0; i < 3; ++i) {
    p.setBrush(Rgb(0xffffff, 0.85 - i * 0.2));
    p.drawEllipse(QPointF(card.left() + 36 + i * 26, card.top() + 32), 8, 8);
  }

  const QRectF icon(card.left() + 40, card.top() + 100, 136, 136);
  SoftShadow(p, Rounded(icon, 32), {0, 8}, 22, Rgb(0x1b5fa8, 0.35));
  QLinearGradient iconFill(icon.topLeft(), icon.bottomRight());
  iconFill.setColorAt(0, Rgb(0x1f6fc4));
  iconFill.setColorAt(1, Rgb(0x36b4e6));
  p.fillPath(Rounded(icon, 32), iconFill);
  p.setBrush(Rgb(0xffffff, 0.9));
  p.drawEllipse(icon.center() + QPointF(-18, -10), 34, 34);
  p.setBrush(Rgb(0xffffff, 0.45));
  p.drawEllipse(icon.center() + QPointF(22, 20), 30, 30);

  const std::array<double, 4> bars = {184, 140, 164, 96};
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // The bars share a left edge at x 954 and lie 32 apart from y 242. The widest ends at 1138,
    // inside the card's right edge at 1164, and the last one ends at 352, above the button at 378.
    const QRectF bar(icon.right() + 34, icon.top() + 14 + i * 32, bars[i], 14);
    p.fillPath(Rounded(bar, 7), Rgb(i == 0 ? 0x9ccaf0 : 0xdbe9f6));
  }
  const QRectF button(icon.right() + 34, card.bottom() - 62, 132, 34);
  p.fillPath(Rounded(button, 17), Rgb(0x2f86d6));

  // The centre lies just inside the card's corner, so the badge sticks out by 40 pixels above and
  // to the right.
  const QPointF badge(card.right() - 6, card.top() + 6);
  QPainterPath badgePath;
  badgePath.addEllipse(badge, 46, 46);
  SoftShadow(p, badgePath, {0, 8}, 24, Rgb(0x1b5fa8, 0.3));
  QLinearGradient badgeFill(badge - QPointF(46, 46), badge + QPointF(46, 46));
  badgeFill.setColorAt(0, Rgb(0x5cc8f2));
  badgeFill.setColorAt(1, Rgb(0x2a86d8));
  p.fillPath(badgePath, badgeFill);
  QPen star(Rgb(0xffffff), 7, Qt::SolidLine, Qt::RoundCap);
  p.setPen(star);
  for (int i = 0; i < 4; ++i) {
    const double angle = 45.0 * i;
    // Each line runs through the centre to the opposite side, so four lines at 45 degree steps
    // give a star with eight rays.
    p.drawLine(Polar(badge, 20, angle), Polar(badge, 20, angle + 180));
  }
  // Without this the chip's dot below would get a white outline 7 pixels wide.
  p.setPen(Qt::NoPen);

  // A small progress chip overlapping the card's lower-left corner.
  const QRectF chip(card.left() - 56, card.bottom() - 38, 196, 64);
  SoftShadow(p, Rounded(chip, 20), {0, 10}, 26, Rgb(0x1c4f80, 0.25));
  p.fillPath(Rounded(chip, 20), Rgb(0xffffff));
  p.setBrush(Rgb(0x45b0e8));
  p.drawEllipse(QPointF(chip.left() + 32, chip.center().y()), 13, 13);
  const QRectF track(chip.left() + 58, chip.center().y() - 5, 116, 10);
  p.fillPath(Rounded(track, 5), Rgb(0xdbe9f6));
  // The filled part is 0.68 of the 116 pixel track, about 79 pixels, and starts at the same left
  // edge.
  p.fillPath(Rounded(QRectF(track.left(), track.top(), track.width() * 0.68, track.height()), 5),
             Rgb(0x2f86d6));
}

// Slide 2, warm tones: a grid of module tiles on the left.
void PaintModules(QPainter& p, const QRectF& caption) {
  FillLinear(p, QRectF(0, 0, kWidth, kHeight), {0, 0}, {0, kHeight}, Rgb(0xfff5ee),
             Rgb(0xffede3));
  Glow(p, {300, 330}, 520, Rgb(0xffc9ae, 0.7));
  Glow(p, {1220, -20}, 380, Rgb(0xffd0c2, 0.8));
  p.setPen(Qt::NoPen);
  // Four curves that end where they began, at (40, 180), so the outline closes without a straight
  // edge.
  QPainterPath blob;
  blob.moveTo(40, 180);
  blob.cubicTo(60, 40, 330, 10, 470, 80);
  blob.cubicTo(620, 150, 600, 380, 520, 500);
  blob.cubicTo(430, 640, 150, 620, 70, 500);
  blob.cubicTo(0, 400, 25, 290, 40, 180);
  p.fillPath(blob, Rgb(0xffdccb, 0.7));
  DotGrid(p, {1060, 520}, 6, 3, 30, Rgb(0xe0775a, 0.22));
  Waves(p, Rgb(0xffe0d2, 0.9), Rgb(0xffceb9, 0.75), 420);
  // The extra 60 pixels on the right serve the mirrored image. There the area spans x 70 to 690
  // and holds the right-to-left caption, 78 to 390; without them it would begin only at 130.
  CalmArea(p, caption.adjusted(0, 0, 60, 0), 0.9);

  struct Tile {
    unsigned from, to;
    int glyph;  // 0 circle, 1 bars, 2 triangle, 3 ring, 4 plus, 5 wave, 6 squares
  };
  const std::array<Tile, 9> tiles = {{
      {0xff8a5c, 0xff6b6b, 0}, {0xffc15e, 0xff9a3d, 1}, {0xf7667f, 0xe84a6f, 2},
      {0xffb36b, 0xff8a4c, 3}, {0xff6f61, 0xf2545b, 4}, {0xffd26e, 0xffae42, 5},
      {0xf58a7a, 0xf06a6a, 6}, {0xff9d5c, 0xff7a45, 0}, {0xffc97a, 0xffa354, 3},
  }};
  const double size = 118;
  const double gap = 26;
  const QPointF origin(96, 96);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Tiles fill the grid row by row, 144 pixels apart: index 5 is row 1, column 2, at (384, 240).
    // Index 4, the middle one, sits 10 pixels higher with a deeper, darker shadow, so it seems to
    // float above the others.
    const int row = static_cast<int>(i / 3);
    const int column = static_cast<int>(i % 3);
    const double lift = (i == 4) ? -10 : 0;
    const QRectF tile(origin.x() + column * (size + gap), origin.y() + row * (size + gap) + lift,
                      size, size);
    SoftShadow(p, Rounded(tile, 28), {0, i == 4 ? 16.0 : 9.0}, i == 4 ? 34 : 22,
               Rgb(0xb44a2a, i == 4 ? 0.34 : 0.22));
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, Rgb(tiles[i].from));
    fill.setColorAt(1, Rgb(tiles[i].to));
    p.fillPath(Rounded(tile, 28), fill);
    const QPointF c = tile.center();
    const QColor white = Rgb(0xffffff, 0.92);
    // Set again for each tile, because the ring and wave glyphs leave the painter without a brush.
    // Glyphs drawn with fillPath depend on neither brush nor pen.
    p.setBrush(white);
    QPen stroke(white, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (tiles[i].glyph) {
      case 0: p.drawEllipse(c, 24, 24); break;
      case 1:
        // The bars keep one left edge and shrink by 14 each: 60, 46 and 32 wide.
        for (int b = 0; b < 3; ++b)
          p.fillPath(Rounded(QRectF(c.x() - 30, c.y() - 22 + b * 18, 60 - b * 14, 9), 4.5), white);
        break;
      case 2: {
        QPainterPath t;
        t.moveTo(c + QPointF(0, -28));
        t.lineTo(c + QPointF(28, 22));
        t.lineTo(c + QPointF(-28, 22));
        t.closeSubpath();
        p.fillPath(t, white);
        break;
      }
      case 3:
        p.setBrush(Qt::NoBrush);
        p.setPen(stroke);
        p.drawEllipse(c, 24, 24);
        break;
      case 4:
        p.setPen(stroke);
        p.drawLine(c + QPointF(-24, 0), c + QPointF(24, 0));
        p.drawLine(c + QPointF(0, -24), c + QPointF(0, 24));
        break;
      case 5: {
        QPainterPath w;
        w.moveTo(c + QPointF(-32, 6));
        w.cubicTo(c + QPointF(-16, -22), c + QPointF(0, 30), c + QPointF(14, -4));
        w.cubicTo(c + QPointF(20, -14), c + QPointF(28, -10), c + QPointF(32, -6));
        // With a brush set, drawPath would also fill the area between the open curve and the line
        // joining its ends.
        p.setBrush(Qt::NoBrush);
        p.setPen(stroke);
        p.drawPath(w);
        break;
      }
      case 6:
        p.fillPath(Rounded(QRectF(c.x() - 28, c.y() - 28, 24, 24), 6), white);
        p.fillPath(Rounded(QRectF(c.x() + 4, c.y() - 28, 24, 24), 6), Rgb(0xffffff, 0.6));
        p.fillPath(Rounded(QRectF(c.x() - 28, c.y() + 4, 24, 24), 6), Rgb(0xffffff, 0.6));
        p.fillPath(Rounded(QRectF(c.x() + 4, c.y() + 4, 24, 24), 6), white);
        break;
    }
    // The stroked glyphs leave their pen set, and a circle glyph on a later tile would then be
    // drawn with a thick outline.
    p.setPen(Qt::NoPen);
  }
}

// Slide 3, greens: a nearly complete progress ring with a check mark.
void PaintReady(QPainter& p, const QRectF& caption) {
  FillLinear(p, QRectF(0, 0, kWidth, kHeight), {0, 0}, {kWidth, 0}, Rgb(0xf3fcf8),
             Rgb(0xe3f6ee));
  Glow(p, {960, 300}, 560, Rgb(0xbfeedd, 0.8));
  Glow(p, {60, 40}, 360, Rgb(0xdcf5ea, 0.9));
  p.setPen(Qt::NoPen);
  DotGrid(p, {110, 80}, 8, 3, 30, Rgb(0x1f9c82, 0.2));
  Waves(p, Rgb(0xd3efe3, 0.9), Rgb(0xb6e4d2, 0.75), 140);
  CalmArea(p, caption, 0.85);

  const QPointF centre(950, 296);
  p.setBrush(Qt::NoBrush);
  // The outer circle reaches left to x 658, just clear of the caption, which ends at 652. A larger
  // radius or a centre further left would run into the text.
  for (double radius : {236.0, 292.0}) {
    p.setPen(QPen(Rgb(0x1f9c82, radius < 250 ? 0.18 : 0.1), 3));
    p.drawEllipse(centre, radius, radius);
  }
  const std::array<double, 5> dots = {28, 74, 152, 214, 322};
  p.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < dots.size(); ++i) {
    p.setBrush(Rgb(i % 2 ? 0x2fb38f : 0x7fd6a8, 0.75));
    // Even dots sit on the inner circle with radius 9, odd ones on the outer circle with radius 6;
    // the radii must match the two circles above.
    p.drawEllipse(Polar(centre, i % 2 ? 292 : 236, dots[i]), 9 - i % 2 * 3.0, 9 - i % 2 * 3.0);
  }

  const double ring = 176;
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Rgb(0xd2efe3), 30, Qt::SolidLine, Qt::RoundCap));
  p.drawEllipse(centre, ring, ring);
  // The gradient's seam lies in the ring's gap, away from both round caps.
  QConicalGradient sweep(centre, 120);
  // Stops run counter-clockwise from 120 degrees, so the arc starts near the last colour, at
  // 330/360 or about 0.92, and ends near the first, at 30/360 or about 0.08.
  sweep.setColorAt(0, Rgb(0x12a39a));
  sweep.setColorAt(0.5, Rgb(0x2fbf8f));
  sweep.setColorAt(1, Rgb(0x6ad48a));
  p.setPen(QPen(QBrush(sweep), 30, Qt::SolidLine, Qt::RoundCap));
  const QRectF ringBox(centre.x() - ring, centre.y() - ring, 2 * ring, 2 * ring);
  // Angles are in sixteenths of a degree and a negative span runs clockwise: from 90 at the top
  // through 300 degrees to 150, which leaves a gap of 60 degrees centred on 120.
  p.drawArc(ringBox, 90 * 16, -300 * 16);

  QPainterPath disc;
  disc.addEllipse(centre, 122, 122);
  SoftShadow(p, disc, {0, 12}, 34, Rgb(0x0f6b55, 0.25));
  p.setPen(Qt::NoPen);
  p.fillPath(disc, Rgb(0xffffff));
  QPainterPath check;
  check.moveTo(centre + QPointF(-52, 4));
  check.lineTo(centre + QPointF(-14, 42));
  check.lineTo(centre + QPointF(56, -38));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Rgb(0x22b07f), 24, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(check);
  p.setPen(Qt::NoPen);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers must not free
// it. Its order matters: make_skins.cpp uses the index to pick the sample captions, so a new slide
// needs an entry in both of those arrays too.
const Slide* Slides(int& count) {
  // Caption frames of the window, left to right and right to left.
  static const Slide kSlides[] = {
      {"bg1", CaptionRectInImage(39, 130, 280, 80), CaptionRectInImage(321, 130, 280, 80),
       PaintWelcome},
      {"bg2", CaptionRectInImage(295, 185, 280, 80), CaptionRectInImage(39, 185, 156, 80),
       PaintModules},
      {"bg3", CaptionRectInImage(46, 150, 280, 80), CaptionRectInImage(314, 150, 280, 80),
       PaintReady},
  };
  count = static_cast<int>(std::size(kSlides));
  return kSlides;
}

QImage PaintSlide(const Slide& slide) {
  // The format has no alpha channel, and a new QImage holds undefined pixels until it is filled.
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Only the left-to-right frame is passed on; the right-to-left picture is made by mirroring the
  // result.
  slide.paint(painter, slide.captionLtr);
  return image;
}

}  // namespace zarvek::skins
