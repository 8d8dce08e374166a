#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdlib>
#include <string>

#include "core/installer_config.h"
#include "picture_difference.h"
#include "zarvek/deployment_settings.h"

namespace zarvek::installer {
namespace {

using zarvek::testing::MeanChannelDifference;

// The shipped config.plist: the development environment of the deployment
// this build was configured with, channel "official", the project version.
TEST(InstallerResourcesTest, ShippedConfigLoadsForTheDevelopmentService) {
  InstallerConfig config;
  std::string error;
  ASSERT_TRUE(InstallerConfig::LoadFromPlist(
      std::string(ZARVEK_SOURCE_DIR) + "/resources/config.plist", config, error))
      << error;
  EXPECT_EQ(config.environment, "dev");
  EXPECT_EQ(config.channel, "official");
  EXPECT_EQ(config.version, ZARVEK_PROJECT_VERSION);
  EXPECT_EQ(config.installVersion, ZARVEK_PROJECT_VERSION);
  EXPECT_EQ(config.appName, "Zarvek.app");
  EXPECT_EQ(config.apiHost, deployment::kDevEnvironment.apiHost);
  EXPECT_EQ(config.payHost, deployment::kDevEnvironment.payHost);
  EXPECT_EQ(config.downloadHost, deployment::kDevEnvironment.downloadHost);
  EXPECT_EQ(config.appKey, deployment::kDevEnvironment.appKey);
  EXPECT_EQ(config.codesignIdentity, "");
  EXPECT_EQ(config.BuildVersionLatestUrl(),
            std::string(deployment::kDevEnvironment.apiHost) +
                "/api/v1/version/latest?application=zarvek_mac&channel=official&client_type=mac");
}

QImage LoadSkin(const char* name) {
  return QImage(QString::fromUtf8(ZARVEK_SKIN_DIR) + "/" + QString::fromUtf8(name));
}

// The darkest pixel (lightness 0 to 255) inside a rectangle.
int DarkestIn(const QImage& image, const QRect& rect) {
  int darkest = 255;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      darkest = std::min(darkest, QColor(image.pixel(x, y)).lightness());
  return darkest;
}

// A caption frame of the window (points, bottom-left origin, image view
// 65 points above the window's bottom, 335 high) in image pixels.
QRect CaptionPixels(int x, int y, int width, int height, double scale) {
  const int top = 335 - (y - 65 + height);
  return QRect(static_cast<int>(x * scale), static_cast<int>(top * scale),
               static_cast<int>(width * scale), static_cast<int>(height * scale));
}

// Every image is there at the 640 x 335 points it fills and, as its @2x
// twin, at twice that; the right-to-left one is the mirror image of its twin;
// the caption frames of both layouts lie on light ground so the dark blue
// caption stays readable.
TEST(InstallerResourcesTest, SkinImagesAreMirroredPairsWithLightCaptionGround) {
  struct Row {
    const char* ltr;
    const char* rtl;
    QRect captionLtr;  // in points, as the window's caption table gives them
    QRect captionRtl;
  };
  const Row rows[] = {
      {"bg1", "bg1.RTL", {39, 130, 280, 80}, {321, 130, 280, 80}},
      {"bg2", "bg2.RTL", {295, 185, 280, 80}, {39, 185, 156, 80}},
      {"bg3", "bg3.RTL", {46, 150, 280, 80}, {314, 150, 280, 80}},
  };
  struct Size {
    const char* suffix;
    QSize pixels;
  };
  const Size sizes[] = {{".jpg", {640, 335}}, {"@2x.jpg", {1280, 670}}};
  // The caption is bold dark blue (lightness about 60): no pixel of ground
  // under it may be darker than this.
  constexpr int kDarkestGround = 200;
  for (const Size& size : sizes) {
    for (const Row& row : rows) {
      const std::string ltrName = std::string(row.ltr) + size.suffix;
      SCOPED_TRACE(ltrName);
      const QImage ltr = LoadSkin(ltrName.c_str());
      const QImage rtl = LoadSkin((std::string(row.rtl) + size.suffix).c_str());
      ASSERT_FALSE(ltr.isNull());
      ASSERT_FALSE(rtl.isNull());
      EXPECT_EQ(ltr.size(), size.pixels);
      EXPECT_EQ(rtl.size(), size.pixels);
      EXPECT_LT(MeanChannelDifference(ltr.mirrored(true, false), rtl), 2.0);
      EXPECT_GT(MeanChannelDifference(ltr, rtl), 10.0) << "the pair is not mirrored artwork";

      const double scale = ltr.width() / 640.0;
      const QRect& l = row.captionLtr;
      const QRect& r = row.captionRtl;
      EXPECT_GE(DarkestIn(ltr, CaptionPixels(l.x(), l.y(), l.width(), l.height(), scale)),
                kDarkestGround);
      EXPECT_GE(DarkestIn(rtl, CaptionPixels(r.x(), r.y(), r.width(), r.height(), scale)),
                kDarkestGround);
    }
  }
}

}  // namespace
}  // namespace zarvek::installer
