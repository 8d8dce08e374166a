#include "app/window_buttons.h"

#include <QKeyEvent>
#include <QPainter>

#include "app/window_layout.h"

namespace zarvek::installer {
namespace {

constexpr int kDiameter = 12;
// The focus ring: its width, and its gap from the circle's rim.
constexpr qreal kRingWidth = 2.0;
constexpr qreal kRingGap = 1.5;

}  // namespace

WindowButton::WindowButton(Kind kind, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), circle_(0, 0, kDiameter, kDiameter) {
  // Tab reaches it; a click must not leave a ring behind.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::ArrowCursor);
  setAttribute(Qt::WA_Hover);
  setObjectName(kind_ == Kind::kClose ? "closeButton" : "minimizeButton");
}

void WindowButton::setCircleFrame(const QRect& frame) {
  circle_ = frame;
  update();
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

void WindowButton::keyPressEvent(QKeyEvent* event) {
  // Space is the button's own key; Return and Enter press it too.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    animateClick();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void WindowButton::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  update();
}

void WindowButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  update();
}

void WindowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle = QRectF(circle_).adjusted(0.5, 0.5, -0.5, -0.5);

  if (hasFocus()) {
    // A dark ring with a light edge on both sides: visible on the light
    // page and on any part of the images behind the corner.
    const qreal inset = -(kRingGap + kRingWidth / 2.0);
    const QRectF ring = circle.adjusted(inset, inset, -inset, -inset);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(PaletteColor(PaletteRole::kFocusHalo), kRingWidth + 2.0));
    painter.drawEllipse(ring);
    painter.setPen(QPen(PaletteColor(PaletteRole::kFocusRing), kRingWidth));
    painter.drawEllipse(ring);
  }

  QColor fill =
      PaletteColor(kind_ == Kind::kClose ? PaletteRole::kCloseButton : PaletteRole::kMinimizeButton);
  if (isDown()) fill = fill.darker(118);
  painter.setPen(QPen(PaletteColor(PaletteRole::kButtonRim), 1.0));
  painter.setBrush(fill);
  painter.drawEllipse(circle);

  if (!underMouse() && !isDown() && !hasFocus()) return;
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
