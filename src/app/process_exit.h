#pragma once

namespace zarvek::installer {

// The process's last step once the event loop has ended and the controller
// is gone: gives background report posts and workers a few seconds to end,
// then returns status for main to return. When some are still running, the
// process ends here at once with status (static destructors would pull the
// libraries out from under them).
int FinishProcess(int status);

}  // namespace zarvek::installer
