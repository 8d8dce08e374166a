#pragma once

#include <QAbstractButton>

namespace zarvek::installer {

// One of the small round buttons over the window's top-left corner that take
// the place of the platform's standard close and minimise buttons. It shows
// its mark (a cross or a bar) while the pointer is over it.
class WindowButton : public QAbstractButton {
 public:
  enum class Kind { kClose, kMinimize };

  WindowButton(Kind kind, QWidget* parent);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Kind kind_;
};

}  // namespace zarvek::installer
