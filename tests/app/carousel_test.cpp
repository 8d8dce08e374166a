// The carousel: slides by index, its one timer, missing images, the
// right-to-left captions.
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/carousel.h"
#include "window_harness.h"

namespace zarvek::testing {
namespace {

using installer::Carousel;
using installer::QtInstallerWindow;

// The image is the skin's file name, from which SkinColor gives the colour to expect; the caption
// is compared letter for letter.
struct SlideRow {
  const char* image;
  const char* caption;
};

// The slides, per layout, with the shipped English and Arabic texts of ids
// 19, 20 and 21.
const SlideRow kLeftToRight[] = {
    {"bg1.jpg", "Welcome to Zarvek"},
    {"bg2.jpg", "Everything you need in one app"},
    {"bg3.jpg", "Ready in just a moment"},
};
// The order must match the left-to-right rows, as tests pick a slide by the same index in either
// table.
const SlideRow kRightToLeft[] = {
    {"bg1.RTL.jpg", "مرحبًا بك في Zarvek"},
    {"bg2.RTL.jpg", "كل ما تحتاجه في تطبيق واحد"},
    {"bg3.RTL.jpg", "سيكون جاهزًا خلال لحظات"},
};

// Points of the carousel area that no caption covers, in window coordinates.
const QPoint kOpenPoints[] = {{600, 10}, {5, 330}, {630, 330}};

// Checks the slide on show without moving the carousel. A failed ASSERT leaves only this helper,
// so the calling test still goes on to its next step.
void ExpectSlide(QtInstallerWindow& window, const SlideRow& slide, bool rightToLeft) {
  const QLabel* background = window.carouselBackgroundView();
  ASSERT_FALSE(background->pixmap().isNull()) << slide.image;
  // One pixel from the middle identifies the image, which works as long as each slide's picture
  // has a colour of its own.
  const QImage shown = background->pixmap().toImage();
  EXPECT_TRUE(SameColor(shown.pixelColor(shown.width() / 2, shown.height() / 2),
                        SkinColor(slide.image)))
      << "expected " << slide.image;

  // The caption lies on the carousel, clear of the bottom panel, and leaves
  // the points no caption covers open.
  const QLabel* caption = window.carouselCaptionLabel();
  EXPECT_EQ(caption->text().toStdString(), slide.caption);
  EXPECT_FALSE(caption->geometry().isEmpty());
  EXPECT_TRUE(window.carouselBackgroundView()->geometry().contains(caption->geometry()));
  EXPECT_FALSE(caption->geometry().intersects(window.bottomPanel()->geometry()));
  // The missing-image test reads the background at these same points, so a caption reaching one of
  // them would spoil its colours.
  for (const QPoint& point : kOpenPoints) {
    EXPECT_FALSE(caption->geometry().contains(point)) << point.x() << "," << point.y();
  }
  if (rightToLeft) {
    EXPECT_EQ(caption->layoutDirection(), Qt::RightToLeft);
    // Under a right-to-left layout Qt swaps left and right alignment unless AlignAbsolute is set;
    // AlignRight alone would put the text on the left.
    EXPECT_EQ(caption->alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignRight | Qt::AlignAbsolute);
  }
}

class CarouselTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter is a C string, so it is wrapped before comparing; == on the bare pointers would
  // compare addresses.
  bool rightToLeft() const { return std::string(GetParam()) == "ar"; }
  const SlideRow* slides() const { return rightToLeft() ? kRightToLeft : kLeftToRight; }
};

TEST_P(CarouselTest, TicksZeroOneThreeShowSlidesOneTwoOne) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  Carousel& carousel = *window.carousel();

  // Construction alone already shows the first slide, before any tick.
  EXPECT_EQ(carousel.carouselIndex(), 0);
  ExpectSlide(window, slides()[0], rightToLeft());
  const QRect first = window.carouselCaptionLabel()->geometry();

  // Each slide places its caption anew.
  carousel.advanceCarousel();
  EXPECT_EQ(carousel.carouselIndex(), 1);
  ExpectSlide(window, slides()[1], rightToLeft());
  const QRect second = window.carouselCaptionLabel()->geometry();
  EXPECT_NE(second, first);

  carousel.advanceCarousel();
  EXPECT_EQ(carousel.carouselIndex(), 2);
  ExpectSlide(window, slides()[2], rightToLeft());
  EXPECT_NE(window.carouselCaptionLabel()->geometry(), second);

  // The index keeps counting while the slide repeats every three: 3 % 3 is 0, so the first image
  // and caption return.
  carousel.advanceCarousel();
  EXPECT_EQ(carousel.carouselIndex(), 3);  // not wrapped
  ExpectSlide(window, slides()[0], rightToLeft());
  // A caption's place depends on its slide alone, not on the caption shown before it.
  EXPECT_EQ(window.carouselCaptionLabel()->geometry(), first);
}

// The first slide's caption in the right-to-left layout is the mirror of the
// left-to-right one; the others keep their line and height.
TEST(CarouselMirrorTest, CaptionsKeepTheirLinesAndTheFirstIsMirrored) {
  WindowHarness leftToRight(WindowSetup::In("en"));
  WindowHarness rightToLeft(WindowSetup::In("ar"));
  for (int slide = 0; slide < 3; ++slide) {
    SCOPED_TRACE("slide " + std::to_string(slide + 1));
    if (slide > 0) {
      // Both windows step together, so each pass compares the same slide; the first pass compares
      // them as constructed.
      leftToRight.window().carousel()->advanceCarousel();
      rightToLeft.window().carousel()->advanceCarousel();
    }
    const QRect ltr = leftToRight.window().carouselCaptionLabel()->geometry();
    const QRect rtl = rightToLeft.window().carouselCaptionLabel()->geometry();
    EXPECT_EQ(rtl.top(), ltr.top());
    EXPECT_EQ(rtl.height(), ltr.height());
    // On the other half of the carousel.
    const int middle = leftToRight.window().width() / 2;
    // Each side asks whether a caption's centre is in the left half, and the answers must differ.
    // In a window 640 wide, centres at 200 and 440 give true and false.
    EXPECT_NE(ltr.center().x() < middle, rtl.center().x() < middle);
    if (slide == 0) {
      // Mirroring turns the distance from the left edge into the distance from the right one. In a
      // window 640 wide, a caption at 40 that is 200 wide moves to 640 - 40 - 200 = 400.
      EXPECT_EQ(rtl.x(), leftToRight.window().width() - ltr.x() - ltr.width());
      EXPECT_EQ(rtl.width(), ltr.width());
    }
  }
}

TEST_P(CarouselTest, StartingTwiceLeavesOneTimerAndStartsAtTheFirstSlide) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  Carousel& carousel = *window.carousel();
  // Moving to the third slide first makes the later check for index 0 meaningful: only a restart
  // can bring it back.
  carousel.advanceCarousel();
  carousel.advanceCarousel();

  carousel.startCarousel();
  carousel.startCarousel();

  // The search covers everything below the window, so a timer left over from the first start would
  // be counted too. The ASSERT stops the test before front() is called on an empty list.
  const QList<QTimer*> timers = window.findChildren<QTimer*>();
  ASSERT_EQ(timers.size(), 1);
  EXPECT_TRUE(timers.front()->isActive());
  EXPECT_FALSE(timers.front()->isSingleShot());
  EXPECT_EQ(timers.front()->interval(), 3000);
  EXPECT_EQ(carousel.carouselTimer(), timers.front());
  EXPECT_EQ(carousel.carouselIndex(), 0);
  ExpectSlide(window, slides()[0], rightToLeft());
}

TEST_P(CarouselTest, MissingSecondImageLeavesTheWhitePageOnlyOnTheSecondSlide) {
  // Each layout has its own file; leaving out the other layout's image would change nothing on
  // this window.
  const char* missing = rightToLeft() ? "bg2.RTL.jpg" : "bg2.jpg";
  WindowHarness harness(WindowSetup::In(GetParam()).Without(missing));
  QtInstallerWindow& window = harness.window();
  Carousel& carousel = *window.carousel();

  for (int slide = 0; slide < 3; ++slide) {
    SCOPED_TRACE("slide " + std::to_string(slide + 1));
    if (slide > 0) carousel.advanceCarousel();
    // The whole window is grabbed because a null pixmap has no pixels to read; what counts is the
    // page that shows through.
    const QImage painted = window.grab().toImage();
    // Slides count from 0 here, so 1 is the second. The third pass shows that the gap does not
    // carry over to the next image.
    const QColor expected = slide == 1 ? QColor(Qt::white) : SkinColor(slides()[slide].image);
    EXPECT_EQ(window.carouselBackgroundView()->pixmap().isNull(), slide == 1);
    // Any image fills the whole 640 x 335 area, stretched.
    for (const QPoint& point : kOpenPoints) {
      EXPECT_TRUE(SameColor(painted.pixelColor(point), expected))
          << point.x() << "," << point.y() << ": "
          << painted.pixelColor(point).name().toStdString();
    }
    // The caption is there either way.
    EXPECT_EQ(window.carouselCaptionLabel()->text().toStdString(), slides()[slide].caption);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CarouselTest, ::testing::Values("en", "ar"),
                         [](const auto& info) {
                           // These words become part of the test names, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(info.param) == "ar" ? "RightToLeft" : "LeftToRight";
                         });

// Nothing starts the carousel here, so its timer must be running since construction. The wait
// processes events, which lets the timer fire, and ends as soon as the index moves.
TEST(CarouselTimerTest, TheTimerMovesToTheSecondSlide) {
  WindowHarness harness;
  QtInstallerWindow& window = harness.window();
  // Three seconds of timer; the limit only guards against a timer that never fires.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.carousel()->carouselIndex() >= 1; }, 20000));
  // A slow machine may have passed several slides by now, so the index is reduced first: 4 % 3 is
  // 1, the second caption. No events run between the two reads, so index and caption belong
  // together.
  const std::int64_t index = window.carousel()->carouselIndex();
  EXPECT_EQ(window.carouselCaptionLabel()->text().toStdString(), kLeftToRight[index % 3].caption);
}

}  // namespace
}  // namespace zarvek::testing
