#pragma once

#include <string>
#include <vector>

namespace zarvek::tools {

// Removes the volumes of the attach that made `mountPoint` (every volume of a
// multi-volume image goes together) and lists them in `removed`. Refuses any
// path that is not a mount folder recorded by attach.
bool DetachVolume(const std::string& mountPoint, std::vector<std::string>& removed,
                  std::string& error);

}  // namespace zarvek::tools
