/*
 * Paints the icon in layers on a transparent square: the shadow first, then the blue tile with its
 * highlight, then the white arrow and tray. Each layer covers the one before, so the order of the
 * calls decides what stays visible.
 */
#include "app_icon.h"

#include <QPainter>
#include <QPainterPath>

#include "skin_kit.h"

namespace zarvek::skins {

QImage PaintAppIcon() {
  QImage image(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);

  // The tile, in the blues of the progress bar and the captions.
  const QRectF tile(12, 12, kIconSize - 24, kIconSize - 24);
  SoftShadow(painter, Rounded(tile, 52), QPointF(0, 6), 10, Rgb(0x0b2a40, 0.35));
  // The gradient and the glow ignore the tile's round corners, so the clip cuts them to shape;
  // restore lifts it again before the arrow is drawn.
  painter.save();
  painter.setClipPath(Rounded(tile, 52));
  FillLinear(painter, tile, tile.topLeft(), tile.bottomRight(), Rgb(0x3d95f0), Rgb(0x134467));
  Glow(painter, QPointF(tile.left() + tile.width() * 0.3, tile.top() + tile.height() * 0.25),
       tile.width() * 0.6, Rgb(0xffffff, 0.28));
  painter.restore();

  // The arrow and the tray.
  const double c = kIconSize / 2.0;
  QPen pen(Qt::white, 20, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawLine(QPointF(c, 58), QPointF(c, 150));
  QPainterPath head;
  head.moveTo(c - 44, 110);
  head.lineTo(c, 154);
  head.lineTo(c + 44, 110);
  painter.drawPath(head);
  // The pen is 20 wide, so the tray's lower edge lies at 200, well inside the tile, which ends at
  // 244.
  QPainterPath tray;
  tray.moveTo(c - 72, 156);
  tray.lineTo(c - 72, 190);
  tray.lineTo(c + 72, 190);
  tray.lineTo(c + 72, 156);
  painter.drawPath(tray);
  return image;
}

}  // namespace zarvek::skins
