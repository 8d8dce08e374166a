// The tools' names for the handle owners of src/platform/unique_fd.h.
#pragma once

#include "platform/unique_fd.h"

namespace zarvek::tools {

using installer::platform::UniqueDir;
using installer::platform::UniqueFd;
using installer::platform::UniqueFile;

}  // namespace zarvek::tools
