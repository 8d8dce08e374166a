#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QRect>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QTimer;

namespace zarvek::installer {

// The promotional slides over the upper part of the window: one repeating
// timer moves to the next slide every three seconds for as long as the
// carousel lives. Each slide's image is asked of the loader at most once in
// the carousel's life, the first time the slide is shown, and kept (a null
// image is kept as missing: the slide shows the white page from then on).
// Main thread only. The labels belong to the window and must outlive the
// carousel (it is a child of the window).
class Carousel : public QObject {
 public:
  struct Slides {
    std::vector<std::string> backgrounds;     // skin image file names
    std::vector<std::int32_t> captionIds;     // text ids
    std::vector<QRect> captionFrames;         // Qt geometry in the install page
  };
  // The image of `name` for a screen of `devicePixelRatio`, with its own
  // ratio set (skinImageNamed); a null image when there is none.
  using ImageLoader = std::function<QImage(const std::string& name, qreal devicePixelRatio)>;
  using Localizer = std::function<std::string(std::int32_t id)>;

  // The slides of the left-to-right or right-to-left layout.
  static Slides SlidesForLayout(bool rightToLeft);

  // `devicePixelRatio`: of the screen the background is painted on; every
  // image is asked for at this ratio. `background` should scale its contents:
  // a picture of any size then fills it.
  Carousel(QLabel* background, QLabel* caption, Slides slides, bool rightToLeft,
           ImageLoader loadImage, qreal devicePixelRatio, Localizer localize, QObject* parent);

  // Stops any running timer, shows the first slide and starts a new timer.
  void startCarousel();
  // The timer's action: the next slide (the index is never wrapped).
  void advanceCarousel();
  // Shows the slide of the current index, loading its image the first time.
  void updateCarouselSlide();

  std::int64_t carouselIndex() const { return carouselIndex_; }
  const QTimer* carouselTimer() const { return carouselTimer_; }
  const Slides& slides() const { return slides_; }

 private:
  // The picture of one slide, loaded on its first showing (null: missing).
  const QPixmap& pictureOf(std::size_t slide);

  QLabel* background_;
  QLabel* caption_;
  Slides slides_;
  bool rightToLeft_;
  ImageLoader loadImage_;
  qreal devicePixelRatio_;
  Localizer localize_;
  std::vector<std::optional<QPixmap>> pictures_;  // per slide; empty until first shown
  QTimer* carouselTimer_ = nullptr;  // child of this carousel
  std::int64_t carouselIndex_ = 0;
};

}  // namespace zarvek::installer
