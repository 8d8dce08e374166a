/*
 * Builds one fixed-size window from the facts it is handed. The constructor stacks the painted
 * header, a form of name and value labels, and a footer with the bundle path and a button that
 * closes the window. Small helpers supply the fonts, colours and placeholder texts, so a missing
 * fact looks the same in each row. The facts are read during construction; nothing here updates
 * the labels afterwards.
 */
#include "sample_window.h"

#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace zarvek::sample {
namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 330;
constexpr int kHeaderHeight = 112;

const QColor kInk(0x13, 0x44, 0x67);       // headings and values
const QColor kMuted(0x5b, 0x6b, 0x7a);     // field names and the footer
const QColor kHeaderFrom(0x2a, 0x78, 0xcc);
const QColor kHeaderTo(0x46, 0xa9, 0xe8);

// Sizes are in pixels, not points, so the text keeps its proportion to the fixed pixel layout
// whatever the screen's DPI setting.
QFont PixelFont(int pixels, bool bold = false) {
  QFont font;
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QString OrPlaceholder(const std::string& value, const char* placeholder) {
  return value.empty() ? QString::fromUtf8(placeholder) : QString::fromStdString(value);
}

// The blue band with the product's mark and name.
class Header : public QWidget {
 public:
  explicit Header(QWidget* parent) : QWidget(parent) { setFixedHeight(kHeaderHeight); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 0, width(), 0);
    band.setColorAt(0, kHeaderFrom);
    band.setColorAt(1, kHeaderTo);
    p.fillRect(rect(), band);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 28));
    // In a 520-pixel window the centre is at (480, 10), so the disc of radius 90 runs past the top
    // and right edges and only part of it shows.
    p.drawEllipse(QPointF(width() - 40, 10), 90, 90);

    const QRectF mark(28, 26, 60, 60);
    QPainterPath tile;
    tile.addRoundedRect(mark, 15, 15);
    p.fillPath(tile, QColor(255, 255, 255, 235));
    p.setBrush(kHeaderFrom);
    p.drawEllipse(mark.center() + QPointF(-7, -5), 15, 15);
    p.setBrush(QColor(0x46, 0xa9, 0xe8, 170));
    p.drawEllipse(mark.center() + QPointF(9, 9), 13, 13);

    p.setPen(Qt::white);
    p.setFont(PixelFont(30, true));
    p.drawText(QRectF(108, 24, width() - 130, 38), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Zarvek"));
    p.setPen(QColor(255, 255, 255, 210));
    p.setFont(PixelFont(14));
    p.drawText(QRectF(109, 60, width() - 130, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Sample application"));
  }
};

// A fact's value; a missing one is shown by its placeholder in the muted colour.
QLabel* Value(const std::string& value, const char* placeholder, QWidget* parent) {
  auto* label = new QLabel(OrPlaceholder(value, placeholder), parent);
  label->setFont(PixelFont(15, !value.empty()));
  // name() gives the "#rrggbb" form that a style sheet accepts, so a present value yields "color:
  // #134467;".
  label->setStyleSheet(QStringLiteral("color: %1;").arg((value.empty() ? kMuted : kInk).name()));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QLabel* Name(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(PixelFont(14));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(kMuted.name()));
  return label;
}

}  // namespace

SampleWindow::SampleWindow(const BundleFacts& facts, bool inBundle) {
  setWindowTitle(QStringLiteral("Zarvek"));
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new Header(this));

  auto* form = new QFormLayout;
  form->setContentsMargins(32, 22, 32, 8);
  form->setHorizontalSpacing(24);
  form->setVerticalSpacing(10);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // An empty fact inside a bundle means something different from having no bundle, so the
  // placeholder is chosen here once for all three rows.
  const char* missing = inBundle ? "not set" : "not in a bundle";
  form->addRow(Name(QStringLiteral("Version"), this), Value(facts.version, missing, this));
  form->addRow(Name(QStringLiteral("Channel"), this), Value(facts.channel, missing, this));
  form->addRow(Name(QStringLiteral("Identifier"), this), Value(facts.identifier, missing, this));
  column->addLayout(form);
  // The stretch takes the spare height, which keeps the footer at the bottom.
  column->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(32, 0, 24, 22);
  auto* location = Name(QString(), this);
  location->setFont(PixelFont(12));
  const QString path = OrPlaceholder(facts.bundlePath, "Running outside an application bundle");
  // The font has to be set before this line, since fontMetrics() measures with the label's current
  // font. The path is cut in the middle to at most 320 pixels (520 - 200), which leaves room for
  // the margins and the button; the tooltip holds it in full.
  location->setText(location->fontMetrics().elidedText(path, Qt::ElideMiddle, kWidth - 200));
  location->setToolTip(path);
  footer->addWidget(location, 1);
  auto* quit = new QPushButton(QStringLiteral("Quit"), this);
  quit->setFont(PixelFont(14));
  quit->setMinimumWidth(96);
  quit->setDefault(true);
  connect(quit, &QPushButton::clicked, this, &QWidget::close);
  footer->addWidget(quit);
  column->addLayout(footer);
}

}  // namespace zarvek::sample
