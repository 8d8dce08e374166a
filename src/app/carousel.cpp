#include "app/carousel.h"

#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include "app/window_layout.h"

namespace zarvek::installer {

Carousel::Slides Carousel::SlidesForLayout(bool rightToLeft) {
  Slides slides;
  for (const CarouselSlide& slide : kCarouselSlides) {
    // Each slide adds one entry to all three lists, so a position means the same slide in each;
    // updateCarouselSlide relies on that.
    slides.backgrounds.push_back(rightToLeft ? slide.imageRightToLeft : slide.imageLeftToRight);
    slides.captionIds.push_back(slide.captionId);
    slides.captionFrames.push_back(
        CaptionFrame(rightToLeft ? slide.captionRightToLeft : slide.captionLeftToRight));
  }
  return slides;
}

Carousel::Carousel(QLabel* background, QLabel* caption, Slides slides, bool rightToLeft,
                   ImageLoader loadImage, qreal devicePixelRatio, Localizer localize,
                   QObject* parent)
    : QObject(parent),
      background_(background),
      caption_(caption),
      slides_(std::move(slides)),
      rightToLeft_(rightToLeft),
      loadImage_(std::move(loadImage)),
      devicePixelRatio_(devicePixelRatio),
      localize_(std::move(localize)),
      pictures_(slides_.backgrounds.size()) {}

void Carousel::startCarousel() {
  // Deleting the old timer ends its ticks, so a restart never leaves two timers advancing one
  // index.
  delete carouselTimer_;
  carouselTimer_ = nullptr;
  carouselIndex_ = 0;
  updateCarouselSlide();
  carouselTimer_ = new QTimer(this);
  carouselTimer_->setInterval(kCarouselIntervalMs);
  carouselTimer_->setSingleShot(false);
  connect(carouselTimer_, &QTimer::timeout, this, &Carousel::advanceCarousel);
  carouselTimer_->start();
}

void Carousel::advanceCarousel() {
  ++carouselIndex_;
  updateCarouselSlide();
}

void Carousel::updateCarouselSlide() {
  if (slides_.backgrounds.empty()) return;
  const std::size_t slide =
      static_cast<std::size_t>(static_cast<std::uint64_t>(carouselIndex_) %
                               slides_.backgrounds.size());
  // A missing or unreadable image leaves the white page behind the caption.
  const QPixmap& picture = pictureOf(slide);
  if (picture.isNull()) {
    background_->clear();
  } else {
    background_->setPixmap(picture);
  }
  caption_->setText(QString::fromStdString(localize_(slides_.captionIds[slide])));
  caption_->setGeometry(slides_.captionFrames[slide]);
  if (rightToLeft_) {
    caption_->setLayoutDirection(Qt::RightToLeft);
    caption_->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignTop);
  }
}

const QPixmap& Carousel::pictureOf(std::size_t slide) {
  std::optional<QPixmap>& picture = pictures_[slide];
  if (!picture) {
    const QImage image = loadImage_(slides_.backgrounds[slide], devicePixelRatio_);
    // fromImage keeps the image's device-pixel ratio.
    picture = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
  }
  return *picture;
}

}  // namespace zarvek::installer
