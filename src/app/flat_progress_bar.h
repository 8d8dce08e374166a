#pragma once

#include <QProgressBar>

namespace zarvek::installer {

// The window's thin determinate bar: a rounded track with a rounded fill
// from the left, no text, in the palette's colours, whatever the style.
class FlatProgressBar : public QProgressBar {
 public:
  explicit FlatProgressBar(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zarvek::installer
