// make_skins: paints the installer window's carousel images.
//
//   make_skins OUTPUT_FOLDER [--proof PROOF_FOLDER]
//
// Writes bg1.jpg to bg3.jpg (left to right) and bg1.RTL.jpg to bg3.RTL.jpg
// (their mirror images) into OUTPUT_FOLDER at the 640 x 335 pixels the
// window paints, each with its twin for screens of device-pixel ratio 2,
// named the high-DPI way (bg1@2x.jpg, bg1.RTL@2x.jpg: 1280 x 670), all JPEG
// quality 90; and the installer's icon, icon.png (256 x 256, transparent
// corners). Each slide is painted once at 1280 x 670; the 1x image is that
// painting scaled down by half with smoothing, so both sizes show the same
// artwork. The output depends only on this program and the Qt it is built
// with.
// With --proof, also writes PNG proofs (1280 x 670) with sample captions
// drawn into their frames as the window draws them, for judging the artwork
// by eye.
//
// Exit status 0 on success; otherwise 1 with a message on standard error.

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <QTextOption>

#include <cstdio>

#include "app_icon.h"
#include "skin_kit.h"
#include "slides.h"

namespace {

using zarvek::skins::Slide;

constexpr int kJpegQuality = 90;

// Sample captions: the longest English texts and an Arabic one.
const char* const kProofLtr[] = {"Welcome to Zarvek", "Everything you need in one app",
                                 "Ready in just a moment"};
const char* const kProofRtl[] = {"مرحبًا بك في Zarvek", "كل ما تحتاجه في تطبيق واحد",
                                 "سيكون جاهزًا خلال لحظات"};

bool Save(const QImage& image, const QString& path, const char* format, int quality) {
  if (image.save(path, format, quality)) return true;
  std::fprintf(stderr, "make_skins: cannot write %s\n", qPrintable(path));
  return false;
}

// The caption as the window draws it: bold 20 points (40 pixels here), dark
// blue, wrapped inside its frame, right-aligned in the right-to-left layout.
QImage Proof(QImage image, const QRectF& frame, const QString& text, bool rtl) {
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QFont font;
  font.setPixelSize(static_cast<int>(20 * zarvek::skins::kScale));
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(QColor::fromRgbF(0.075f, 0.267f, 0.404f));
  QTextOption option(rtl ? (Qt::AlignRight | Qt::AlignAbsolute) : Qt::AlignLeft);
  option.setWrapMode(QTextOption::WordWrap);
  option.setTextDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
  painter.drawText(frame, text, option);
  painter.setPen(QPen(QColor(255, 0, 128, 90), 2, Qt::DashLine));
  painter.drawRect(frame);
  return image;
}

// The painting at half its size: every 1x pixel the mean of its 2 x 2.
QImage OneX(const QImage& twoX) {
  return twoX.scaled(zarvek::skins::kPointWidth, zarvek::skins::kPointHeight,
                     Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// `base`.jpg at 1x and `base`@2x.jpg from the same painting.
bool SaveBothSizes(const QImage& twoX, const QDir& out, const QString& base) {
  return Save(OneX(twoX), out.filePath(base + ".jpg"), "JPEG", kJpegQuality) &&
         Save(twoX, out.filePath(base + "@2x.jpg"), "JPEG", kJpegQuality);
}

bool WriteSlide(const Slide& slide, int index, const QDir& out, const QDir* proof) {
  const QImage ltr = zarvek::skins::PaintSlide(slide);
  const QImage rtl = ltr.mirrored(true, false);
  if (!SaveBothSizes(ltr, out, slide.fileBase) ||
      !SaveBothSizes(rtl, out, slide.fileBase + ".RTL")) {
    return false;
  }
  if (proof == nullptr) return true;
  return Save(Proof(ltr, slide.captionLtr, QString::fromUtf8(kProofLtr[index]), false),
              proof->filePath(slide.fileBase + ".proof.png"), "PNG", -1) &&
         Save(Proof(rtl, slide.captionRtl, QString::fromUtf8(kProofRtl[index]), true),
              proof->filePath(slide.fileBase + ".RTL.proof.png"), "PNG", -1);
}

bool MakeFolder(const QString& path) {
  if (QDir().mkpath(path)) return true;
  std::fprintf(stderr, "make_skins: cannot create %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Painting needs no display; fonts (proofs only) come from fontconfig.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QString proofPath;
  const qsizetype proofAt = args.indexOf("--proof");
  if (proofAt >= 0 && proofAt + 1 < args.size()) {
    proofPath = args.takeAt(proofAt + 1);
    args.removeAt(proofAt);
  }
  if (args.size() != 1 || args.front().startsWith('-')) {
    std::fputs("usage: make_skins OUTPUT_FOLDER [--proof PROOF_FOLDER]\n", stderr);
    return 1;
  }
  if (!MakeFolder(args.front()) || (!proofPath.isEmpty() && !MakeFolder(proofPath))) return 1;
  const QDir out(args.front());
  const QDir proof(proofPath);
  int count = 0;
  const Slide* slides = zarvek::skins::Slides(count);
  for (int i = 0; i < count; ++i) {
    if (!WriteSlide(slides[i], i, out, proofPath.isEmpty() ? nullptr : &proof)) return 1;
  }
  if (!Save(zarvek::skins::PaintAppIcon(), out.filePath("icon.png"), "PNG", -1)) return 1;
  return 0;
}
