#pragma once
// Waiting for another process to end.
#include <sys/types.h>

namespace kelvo {

enum class TProcessWait { pwEnded, pwTimedOut, pwNotOpened };

// Waits at most ATimeoutMs for process APid to end. A process that cannot be opened (gone
// already, not ours to see, pid 0 or negative) is not waited for: pwNotOpened.
TProcessWait WaitForProcessEnd(pid_t APid, int ATimeoutMs);

}  // namespace kelvo
