// The carousel: slides by index, its one timer, missing images, the
// right-to-left captions; each image read once, at the screen's ratio; the
// skin images of both ratios, as the bundle gives them and as the build
// paints them.
#include <QLabel>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/carousel.h"
#include "app/skin_images.h"
#include "installer_bundle.h"
#include "picture_difference.h"
#include "platform/bundle.h"
#include "temp_dir.h"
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

// ---- Each image read once ----

namespace fs = std::filesystem;

// A skin file of a test bundle: a plain colour of `size` pixels, or, with an
// empty size, bytes that hold no image.
struct SkinFile {
  std::string name;
  QSize size;
  QColor colour;
};

// A bundle of resources alone whose skin folder holds `files`.
class SkinBundle {
 public:
  explicit SkinBundle(const std::vector<SkinFile>& files) {
    InstallerBundleOptions options;
    options.identifier = "com.example.zarvekinstaller.skins-" + std::to_string(::getpid());
    options.languages = {};
    options.config = InstallerBundleOptions::Config::kNone;
    MakeInstallerBundle(path(), options);
    fs::create_directories(folder());
    for (const SkinFile& file : files) {
      if (file.size.isEmpty()) {
        WriteFile(folder() + "/" + file.name, "not a picture");
        continue;
      }
      QImage image(file.size, QImage::Format_RGB32);
      image.fill(file.colour);
      EXPECT_TRUE(image.save(QString::fromStdString(folder() + "/" + file.name), "JPG", 100))
          << file.name;
    }
  }

  std::string path() const { return dir_ / "Installer.app"; }
  std::string folder() const {
    return path() + "/Contents/Resources/" + installer::kSkinSubdirectory;
  }
  std::optional<installer::platform::Bundle> bundle() const {
    return installer::platform::Bundle::bundleWithPath(path());
  }

 private:
  TempDir dir_;
};

// The window's loader (skinImageNamed on the bundle), counting what it is
// asked for.
struct CountingLoader {
  explicit CountingLoader(std::optional<installer::platform::Bundle> skins)
      : bundle(std::move(skins)) {}

  std::optional<installer::platform::Bundle> bundle;
  std::map<std::string, int> calls;
  std::vector<qreal> ratios;

  Carousel::ImageLoader loader() {
    return [this](const std::string& name, qreal ratio) {
      ++calls[name];
      ratios.push_back(ratio);
      return installer::skinImageNamed(bundle, name, ratio);
    };
  }
};

const QColor kOneXColour(200, 40, 40);
const QColor kTwoXColour(40, 160, 40);
const QColor kOtherColour(40, 40, 200);

// A carousel of the left-to-right slides on labels of its own, the
// background scaling its contents as the window's does.
struct StandaloneCarousel {
  QWidget page;
  QLabel* background = new QLabel(&page);
  QLabel* caption = new QLabel(&page);
  Carousel carousel;

  StandaloneCarousel(Carousel::ImageLoader loader, qreal ratio)
      : carousel(background, caption, Carousel::SlidesForLayout(false), false, std::move(loader),
                 ratio, [](std::int32_t id) { return "text " + std::to_string(id); }, &page) {
    page.resize(640, 400);
    background->setGeometry(0, 0, 640, 335);
    background->setScaledContents(true);
  }
};

// Over ten rounds of the slides, at either ratio, each image is asked for
// once, when its slide first shows; a missing one too, and its slide stays
// white every round.
TEST(CarouselLoadingTest, EachImageIsAskedForOnceWhateverIsMissing) {
  struct Case {
    const char* label;
    std::vector<std::string> present;  // of bg1.jpg, bg2.jpg, bg3.jpg
    qreal ratio;
  };
  const Case cases[] = {
      {"all there, ratio 1", {"bg1.jpg", "bg2.jpg", "bg3.jpg"}, 1.0},
      {"all there, ratio 2", {"bg1.jpg", "bg2.jpg", "bg3.jpg"}, 2.0},
      {"second missing", {"bg1.jpg", "bg3.jpg"}, 1.0},
      {"first missing", {"bg2.jpg", "bg3.jpg"}, 2.0},
      {"none there", {}, 1.0},
  };
  const std::vector<std::string> names = {"bg1.jpg", "bg2.jpg", "bg3.jpg"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SkinFile> files;
    for (const std::string& name : c.present) files.push_back({name, {64, 32}, kOneXColour});
    SkinBundle skins(files);
    CountingLoader loading(skins.bundle());
    StandaloneCarousel view(loading.loader(), c.ratio);
    EXPECT_TRUE(loading.calls.empty()) << "asked before the first slide shows";

    // The first paint needs the first slide alone.
    view.carousel.startCarousel();
    EXPECT_EQ(loading.calls, (std::map<std::string, int>{{"bg1.jpg", 1}}));

    for (int tick = 1; tick <= 30; ++tick) {
      view.carousel.advanceCarousel();
      if (tick == 15) view.carousel.startCarousel();  // restarting reads nothing again
      view.carousel.updateCarouselSlide();            // nor does showing the slide again
      const std::string& shown = names[view.carousel.carouselIndex() % 3];
      const bool present =
          std::find(c.present.begin(), c.present.end(), shown) != c.present.end();
      EXPECT_EQ(view.background->pixmap().isNull(), !present) << "tick " << tick << " " << shown;
    }
    for (const std::string& name : names) EXPECT_EQ(loading.calls[name], 1) << name;
    for (qreal ratio : loading.ratios) EXPECT_EQ(ratio, c.ratio);
  }
}

// The window's own carousel keeps what it read: files removed from the
// bundle after their slide showed still show, and one added after its slide
// was found missing stays missing.
TEST(CarouselLoadingTest, TheWindowKeepsWhatItReadForTheCarouselsLife) {
  WindowHarness harness(WindowSetup::In("en").Without("bg3.jpg"));
  QtInstallerWindow& window = harness.window();
  Carousel& carousel = *window.carousel();
  carousel.advanceCarousel();
  carousel.advanceCarousel();  // every slide shown once
  const fs::path skins =
      fs::path(harness.bundlePath()) / "Contents/Resources" / installer::kSkinSubdirectory;
  for (const char* name : {"bg1.jpg", "bg2.jpg"}) fs::remove(skins / name);
  QImage late(64, 32, QImage::Format_RGB32);
  late.fill(kOtherColour);
  ASSERT_TRUE(late.save(QString::fromStdString((skins / "bg3.jpg").string()), "JPG", 100));

  for (int tick = 0; tick < 6; ++tick) {
    carousel.advanceCarousel();
    const int slide = static_cast<int>(carousel.carouselIndex() % 3);
    SCOPED_TRACE("slide " + std::to_string(slide + 1));
    const QPixmap shown = window.carouselBackgroundView()->pixmap();
    ASSERT_EQ(shown.isNull(), slide == 2);
    if (slide == 2) continue;
    const QImage image = shown.toImage();
    EXPECT_TRUE(SameColor(image.pixelColor(image.width() / 2, image.height() / 2),
                          SkinColor(kLeftToRight[slide].image)));
  }
}

// ---- Skin images for a device-pixel ratio ----

TEST(SkinImageRatioTest, TheHighDpiTwinAboveRatioOneElseThePlainFile) {
  struct Case {
    const char* label;
    std::vector<SkinFile> files;
    const char* name;
    qreal ratio;
    QColor colour;          // invalid: a null image
    qreal imageRatio;
    QSize logicalSize;      // of the image painted, in points
  };
  const SkinFile oneX{"bg1.jpg", {64, 32}, kOneXColour};
  const SkinFile twoX{"bg1@2x.jpg", {128, 64}, kTwoXColour};
  const SkinFile brokenTwoX{"bg1@2x.jpg", {}, {}};
  const Case cases[] = {
      {"both, ratio 1", {oneX, twoX}, "bg1.jpg", 1.0, kOneXColour, 1.0, {64, 32}},
      {"both, ratio 2", {oneX, twoX}, "bg1.jpg", 2.0, kTwoXColour, 2.0, {64, 32}},
      {"both, ratio 1.5", {oneX, twoX}, "bg1.jpg", 1.5, kTwoXColour, 2.0, {64, 32}},
      {"no twin, ratio 2", {oneX}, "bg1.jpg", 2.0, kOneXColour, 1.0, {64, 32}},
      {"unreadable twin", {oneX, brokenTwoX}, "bg1.jpg", 2.0, kOneXColour, 1.0, {64, 32}},
      {"twin alone, ratio 2", {twoX}, "bg1.jpg", 2.0, kTwoXColour, 2.0, {64, 32}},
      {"twin alone, ratio 1", {twoX}, "bg1.jpg", 1.0, {}, 0, {}},
      {"nothing, ratio 2", {}, "bg1.jpg", 2.0, {}, 0, {}},
      {"unreadable both", {{"bg1.jpg", {}, {}}, brokenTwoX}, "bg1.jpg", 2.0, {}, 0, {}},
      // Split at the last dot: the twin of bg1.RTL.jpg is bg1.RTL@2x.jpg.
      {"right to left",
       {{"bg1.RTL.jpg", {64, 32}, kOneXColour},
        {"bg1.RTL@2x.jpg", {128, 64}, kTwoXColour},
        {"bg1@2x.RTL.jpg", {128, 64}, kOtherColour}},
       "bg1.RTL.jpg", 2.0, kTwoXColour, 2.0, {64, 32}},
      {"other file's twin", {oneX, {"bg2@2x.jpg", {128, 64}, kOtherColour}}, "bg1.jpg", 2.0,
       kOneXColour, 1.0, {64, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SkinBundle skins(c.files);
    const QImage image = installer::skinImageNamed(skins.bundle(), c.name, c.ratio);
    ASSERT_EQ(image.isNull(), !c.colour.isValid());
    if (image.isNull()) continue;
    EXPECT_TRUE(SameColor(image.pixelColor(image.width() / 2, image.height() / 2), c.colour));
    EXPECT_EQ(image.devicePixelRatio(), c.imageRatio);
    EXPECT_EQ(image.deviceIndependentSize().toSize(), c.logicalSize);
  }
}

// The plain name's loader stays what it was: the named file, whatever twin
// lies beside it; nothing without a bundle.
TEST(SkinImageRatioTest, ThePlainNameIgnoresTheTwin) {
  SkinBundle skins({{"bg1.jpg", {64, 32}, kOneXColour}, {"bg1@2x.jpg", {128, 64}, kTwoXColour}});
  const QImage plain = installer::skinImageNamed(skins.bundle(), "bg1.jpg");
  ASSERT_FALSE(plain.isNull());
  EXPECT_EQ(plain.size(), QSize(64, 32));
  EXPECT_EQ(plain.devicePixelRatio(), 1.0);
  EXPECT_TRUE(installer::skinImageNamed(std::nullopt, "bg1.jpg").isNull());
  EXPECT_TRUE(installer::skinImageNamed(std::nullopt, "bg1.jpg", 2.0).isNull());
}

// ---- The images the build paints ----

const char* const kBuiltBases[] = {"bg1", "bg2", "bg3", "bg1.RTL", "bg2.RTL", "bg3.RTL"};

// Each carousel image is there at the 640 x 335 pixels the view paints and
// at twice that for ratio 2, the same artwork in both.
TEST(BuiltSkinsTest, EveryImageComesInBothSizesOfOnePainting) {
  for (const char* base : kBuiltBases) {
    SCOPED_TRACE(base);
    const QString folder = QString::fromUtf8(ZARVEK_SKIN_FOLDER) + "/";
    const QImage oneX(folder + base + ".jpg");
    const QImage twoX(folder + base + "@2x.jpg");
    ASSERT_EQ(oneX.size(), QSize(640, 335));
    ASSERT_EQ(twoX.size(), QSize(1280, 670));
    const QImage halved =
        twoX.scaled(oneX.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(MeanChannelDifference(halved, oneX), 2.0);
  }
}

// The window's loader over a bundle of the built images: at ratio 2 the
// carousel shows the 1280 x 670 twin, at ratio 1 the 640 x 335 file, both
// filling the 640 x 335 view with the same picture.
TEST(BuiltSkinsTest, TheCarouselShowsTheSizeOfItsRatio) {
  SkinBundle skins({});
  for (const char* base : kBuiltBases) {
    for (const std::string suffix : {".jpg", "@2x.jpg"}) {
      fs::copy_file(fs::path(ZARVEK_SKIN_FOLDER) / (base + suffix),
                    fs::path(skins.folder()) / (base + suffix));
    }
  }
  struct Case {
    qreal ratio;
    QSize pixels;
  };
  std::vector<QImage> painted;
  for (const Case& c : {Case{1.0, {640, 335}}, Case{2.0, {1280, 670}}}) {
    SCOPED_TRACE("ratio " + std::to_string(c.ratio));
    CountingLoader loading(skins.bundle());
    StandaloneCarousel view(loading.loader(), c.ratio);
    view.carousel.startCarousel();
    const QPixmap shown = view.background->pixmap();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), c.pixels);
    EXPECT_EQ(shown.deviceIndependentSize().toSize(), QSize(640, 335));
    painted.push_back(view.background->grab().toImage());
    EXPECT_EQ(painted.back().size(), QSize(640, 335));
  }
  ASSERT_EQ(painted.size(), 2u);
  EXPECT_LT(MeanChannelDifference(painted[0], painted[1]), 2.0);
}

}  // namespace
}  // namespace zarvek::testing
