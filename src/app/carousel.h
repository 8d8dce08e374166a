#pragma once

#include <QImage>
#include <QObject>
#include <QRect>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QTimer;

namespace zarvek::installer {

// The promotional slides over the upper part of the window: one repeating
// timer moves to the next slide every three seconds for as long as the
// carousel lives. Main thread only. The labels belong to the window and must
// outlive the carousel (it is a child of the window).
class Carousel : public QObject {
 public:
  struct Slides {
    std::vector<std::string> backgrounds;     // skin image file names
    std::vector<std::int32_t> captionIds;     // text ids
    std::vector<QRect> captionFrames;         // Qt geometry in the install page
  };
  using ImageLoader = std::function<QImage(const std::string& name)>;
  using Localizer = std::function<std::string(std::int32_t id)>;

  // The slides of the left-to-right or right-to-left layout.
  static Slides SlidesForLayout(bool rightToLeft);

  Carousel(QLabel* background, QLabel* caption, Slides slides, bool rightToLeft,
           ImageLoader loadImage, Localizer localize, QObject* parent);

  // Stops any running timer, shows the first slide and starts a new timer.
  void startCarousel();
  // The timer's action: the next slide (the index is never wrapped).
  void advanceCarousel();
  // Shows the slide of the current index.
  void updateCarouselSlide();

  std::int64_t carouselIndex() const { return carouselIndex_; }
  const QTimer* carouselTimer() const { return carouselTimer_; }
  const Slides& slides() const { return slides_; }

 private:
  QLabel* background_;
  QLabel* caption_;
  Slides slides_;
  bool rightToLeft_;
  ImageLoader loadImage_;
  Localizer localize_;
  QTimer* carouselTimer_ = nullptr;  // child of this carousel
  std::int64_t carouselIndex_ = 0;
};

}  // namespace zarvek::installer
