/*
 * Waits on a pidfd, which polls readable once the process ends. Each pass polls only until a
 * monotonic deadline, and a signal restarts the poll with the time still left.
 */
#include "platform/ProcessWait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo {
namespace {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TProcessWait WaitForProcessEnd(pid_t APid, int ATimeoutMs) {
  if (APid <= 0) return TProcessWait::pwNotOpened;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, APid, 0));
  if (fd < 0) return TProcessWait::pwNotOpened;
  // A pidfd becomes readable when the process has ended (also when it is a zombie).
  const long long deadline = NowMs() + (ATimeoutMs < 0 ? 0 : ATimeoutMs);
  // Stays pwTimedOut unless poll reports readiness or an error other than EINTR.
  TProcessWait result = TProcessWait::pwTimedOut;
  while (true) {
    // Recomputed on every pass. A 5000 ms wait interrupted at 1200 ms polls again for 3800 ms, and
    // a negative timeout polls once with 0.
    long long left = deadline - NowMs();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) {
      result = TProcessWait::pwEnded;
      break;
    }
    if (rc == 0) break;
    // Any other poll error is reported as pwNotOpened.
    if (errno != EINTR) {
      result = TProcessWait::pwNotOpened;
      break;
    }
  }
  close(fd);
  return result;
}

}  // namespace kelvo
