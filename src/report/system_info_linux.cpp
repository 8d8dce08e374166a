#include "report/system_info.h"

namespace zarvek::installer {

// Linux has no desktop-system version of the kind the records describe; the
// records then carry 0.0.0.
OsVersion RunningOsVersion() { return {}; }

}  // namespace zarvek::installer
