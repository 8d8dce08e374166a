#pragma once

#include <QImage>

namespace zarvek::testing {

// Mean absolute difference per colour channel (red, green, blue; 0 to 255)
// of two pictures, whatever their pixel formats: 0 for the same picture,
// about 20 and more between two of the installer's slides. 255 when the
// sizes differ or either picture is empty.
double MeanChannelDifference(const QImage& a, const QImage& b);

}  // namespace zarvek::testing
