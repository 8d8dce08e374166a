#pragma once

#include <QProgressBar>

namespace zarvek::installer {

// The window's thin determinate bar: a rounded track with a rounded fill, no
// text, in the palette's colours, whatever the style. It fills from the
// start of its layout direction: from the left, or from the right in a
// right-to-left layout (inverted appearance turns either round). Its
// accessible interface is Qt's own for a progress bar (value 0 to 100).
class FlatProgressBar : public QProgressBar {
 public:
  explicit FlatProgressBar(QWidget* parent);

  bool fillsFromTheRight() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zarvek::installer
