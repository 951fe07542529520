#pragma once
// A PulseAudio client context on a threaded main loop: the connection both sound classes use.
#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace kelvo {

class TPulseConnection {
 public:
  // Connects to the default server ($PULSE_SERVER or the user's; never starts one). Raises
  // EKelvoAudio(AFailText) when no server answers within a few seconds.
  TPulseConnection(const char* AName, const std::string& AFailText);
  ~TPulseConnection();
  TPulseConnection(const TPulseConnection&) = delete;
  TPulseConnection& operator=(const TPulseConnection&) = delete;

  pa_threaded_mainloop* Loop() const { return FLoop; }
  pa_context* Context() const { return FContext; }
  // The context is still connected. Call with the lock held.
  bool Alive() const;

  // Holds the main loop's lock for a scope.
  class TLock {
   public:
    explicit TLock(const TPulseConnection& AOwner) : FLoop(AOwner.FLoop) { pa_threaded_mainloop_lock(FLoop); }
    ~TLock() { pa_threaded_mainloop_unlock(FLoop); }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    pa_threaded_mainloop* FLoop;
  };

  // With the lock held: waits until ADone is true, for at most AMs milliseconds. Callbacks that
  // change what ADone looks at must call Signal().
  bool WaitFor(const std::function<bool()>& ADone, int AMs);
  // Wakes WaitFor (from a callback on the loop's thread).
  void Signal() { pa_threaded_mainloop_signal(FLoop, 0); }
  // With the lock held: runs an operation to its end (false on time-out or failure to start).
  bool Run(pa_operation* AOperation, int AMs);

  static constexpr int kWaitMs = 5000;

 private:
  void Close();

  pa_threaded_mainloop* FLoop = nullptr;
  pa_context* FContext = nullptr;
  bool FStarted = false;
};

}  // namespace kelvo
