/*
 * Compares two pictures pixel by pixel, after bringing both to one 32-bit layout, and averages the
 * distances of red, green and blue.
 */
#include "picture_difference.h"

#include <cstdint>
#include <cstdlib>

namespace zarvek::testing {

double MeanChannelDifference(const QImage& a, const QImage& b) {
  if (a.isNull() || b.isNull() || a.size() != b.size()) return 255;
  const QImage p = a.convertToFormat(QImage::Format_RGB32);
  const QImage q = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int y = 0; y < p.height(); ++y) {
    const auto* rowP = reinterpret_cast<const std::uint32_t*>(p.constScanLine(y));
    const auto* rowQ = reinterpret_cast<const std::uint32_t*>(q.constScanLine(y));
    for (int x = 0; x < p.width(); ++x) {
      sum += std::abs(qRed(rowP[x]) - qRed(rowQ[x])) +
             std::abs(qGreen(rowP[x]) - qGreen(rowQ[x])) +
             std::abs(qBlue(rowP[x]) - qBlue(rowQ[x]));
    }
  }
  // Three channels per pixel: when one red value of a 2 by 1 picture differs by 60, the result is
  // 60 / 6 = 10.
  return sum / (3.0 * p.width() * p.height());
}

}  // namespace zarvek::testing
