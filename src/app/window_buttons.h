#pragma once

#include <QAbstractButton>
#include <QRect>

namespace zarvek::installer {

// One of the small round buttons over the window's top-left corner that take
// the place of the platform's standard close and minimise buttons. The
// widget is the button's hit area; the circle is painted at circleFrame()
// inside it. It shows its mark (a cross or a bar) while the pointer is over
// it. It takes the keyboard focus by Tab (never by a click), shows a ring
// around the circle while it has it, and is pressed by Space, Return or
// Enter. Its accessible name and tool tip are set by the window, in the
// window's language.
class WindowButton : public QAbstractButton {
 public:
  enum class Kind { kClose, kMinimize };

  WindowButton(Kind kind, QWidget* parent);

  // Where the circle lies, in the button's own coordinates.
  void setCircleFrame(const QRect& frame);
  QRect circleFrame() const { return circle_; }
  Kind kind() const { return kind_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  Kind kind_;
  QRect circle_;
};

}  // namespace zarvek::installer
