#include "app/window_buttons.h"

#include <QPainter>

#include "app/window_layout.h"

namespace zarvek::installer {
namespace {

constexpr int kDiameter = 12;

}  // namespace

WindowButton::WindowButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  setAttribute(Qt::WA_Hover);
  const bool close = kind_ == Kind::kClose;
  setObjectName(close ? "closeButton" : "minimizeButton");
  setAccessibleName(close ? "Close" : "Minimise");
  setToolTip(close ? "Close" : "Minimise");
}

QSize WindowButton::sizeHint() const { return QSize(kDiameter, kDiameter); }

void WindowButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  update();
}

void WindowButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  update();
}

void WindowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

  QColor fill =
      PaletteColor(kind_ == Kind::kClose ? PaletteRole::kCloseButton : PaletteRole::kMinimizeButton);
  if (isDown()) fill = fill.darker(118);
  painter.setPen(QPen(PaletteColor(PaletteRole::kButtonRim), 1.0));
  painter.setBrush(fill);
  painter.drawEllipse(circle);

  if (!underMouse() && !isDown()) return;
  QPen mark(PaletteColor(PaletteRole::kButtonGlyph), 1.2);
  mark.setCapStyle(Qt::RoundCap);
  painter.setPen(mark);
  const QPointF c = circle.center();
  const qreal r = circle.width() * 0.22;
  if (kind_ == Kind::kClose) {
    painter.drawLine(QPointF(c.x() - r, c.y() - r), QPointF(c.x() + r, c.y() + r));
    painter.drawLine(QPointF(c.x() - r, c.y() + r), QPointF(c.x() + r, c.y() - r));
  } else {
    painter.drawLine(QPointF(c.x() - r * 1.25, c.y()), QPointF(c.x() + r * 1.25, c.y()));
  }
}

}  // namespace zarvek::installer
