#pragma once
// Whether admin support is ready: the session's desktop broker answers a ping. A ping talks to a
// socket (up to a second to connect, five per exchange), so it runs on a thread of its own, one
// at a time, and its answer comes back on the GUI thread. The next check is due 5 s after a
// ready answer and 1 s after any other.
#include <QObject>

#include <cstdint>
#include <functional>
#include <thread>

#include "base/TickClock.h"

namespace kelvo {

inline constexpr std::uint64_t KAdminCheckReadyMs = 5000;
inline constexpr std::uint64_t KAdminCheckNotReadyMs = 1000;

class TAdminSupportCheck : public QObject {
 public:
  // APing runs on the check's thread; empty: there is no broker to ask, never ready.
  TAdminSupportCheck(QObject* AParent, std::function<bool()> APing, const ITickClock& AClock);
  ~TAdminSupportCheck() override;

  // Starts a check unless one is under way or there is nothing to ask.
  void Start();
  // Starts a check when the next one is due.
  void Tick();
  bool Busy() const { return FBusy; }
  bool Ready() const { return FReady; }
  // On the GUI thread, after each check.
  std::function<void(bool AReady)> OnAnswer;

 private:
  void Answered(bool AReady);

  std::function<bool()> FPing;
  const ITickClock& FClock;
  std::thread FThread;
  bool FBusy = false;
  bool FReady = false;
  std::uint64_t FNext = 0;
};

}  // namespace kelvo
