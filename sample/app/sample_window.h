#pragma once

#include <QWidget>

#include "bundle_facts.h"

namespace zarvek::sample {

// The sample application's only window: a header with the product name and
// the facts of its own bundle (version, channel, identifier, location).
// Fixed size; closing it ends the program.
class SampleWindow : public QWidget {
 public:
  // facts: what ReadOwnBundleFacts found; inBundle false shows that the
  // program runs outside a bundle.
  SampleWindow(const BundleFacts& facts, bool inBundle);
};

}  // namespace zarvek::sample
