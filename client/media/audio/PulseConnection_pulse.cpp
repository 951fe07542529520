/*
 * Wraps one context on its own threaded main loop. Each blocking wait goes through WaitFor, which
 * sleeps on the loop's condition until a callback calls Signal or a timer fires. Callers hold
 * TLock while they wait; pa_threaded_mainloop_wait releases the lock so the loop thread can run
 * the callbacks. The constructor connects and waits for READY. Close disconnects the context under
 * the lock before stopping and freeing the loop.
 */
#include "client/media/audio/PulseConnection_pulse.h"

#include "client/media/audio/AudioConvert.h"

namespace kelvo {
namespace {

void OnContextState(pa_context*, void* AUser) { static_cast<TPulseConnection*>(AUser)->Signal(); }

// Lives on WaitFor's stack; the timer callback marks it expired and wakes the waiter.
struct TTimeout {
  TPulseConnection* Owner;
  bool Expired = false;
};

void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* AUser) {
  auto* t = static_cast<TTimeout*>(AUser);
  t->Expired = true;
  t->Owner->Signal();
}

}  // namespace

TPulseConnection::TPulseConnection(const char* AName, const std::string& AFailText) {
  FLoop = pa_threaded_mainloop_new();
  if (!FLoop) throw EKelvoAudio(AFailText);
  FContext = pa_context_new(pa_threaded_mainloop_get_api(FLoop), AName);
  if (!FContext) {
    pa_threaded_mainloop_free(FLoop);
    throw EKelvoAudio(AFailText);
  }
  pa_context_set_state_callback(FContext, OnContextState, this);
  // NOAUTOSPAWN starts no server when none is running. The loop thread starts only after the
  // connect request has been issued.
  bool ok = pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
            pa_threaded_mainloop_start(FLoop) >= 0;
  if (ok) {
    // Tells Close whether a loop thread exists, so that locking and stopping the loop are valid.
    FStarted = true;
    TLock lock(*this);
    ok = WaitFor(
             [this] {
               const pa_context_state_t s = pa_context_get_state(FContext);
               return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
             },
             kWaitMs) &&
         pa_context_get_state(FContext) == PA_CONTEXT_READY;
  }
  if (!ok) {
    Close();
    throw EKelvoAudio(AFailText);
  }
}

TPulseConnection::~TPulseConnection() { Close(); }

void TPulseConnection::Close() {
  if (FContext) {
    if (FStarted) pa_threaded_mainloop_lock(FLoop);
    pa_context_set_state_callback(FContext, nullptr, nullptr);
    pa_context_disconnect(FContext);
    pa_context_unref(FContext);
    FContext = nullptr;
    if (FStarted) pa_threaded_mainloop_unlock(FLoop);
  }
  if (FLoop) {
    if (FStarted) pa_threaded_mainloop_stop(FLoop);
    pa_threaded_mainloop_free(FLoop);
    FLoop = nullptr;
  }
}

bool TPulseConnection::Alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(FContext)); }

bool TPulseConnection::WaitFor(const std::function<bool()>& ADone, int AMs) {
  // Checking first avoids creating a timer when the condition already holds.
  if (ADone()) return true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(FLoop);
  TTimeout timeout{this};
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, pa_usec_t(AMs) * PA_USEC_PER_MSEC);
  pa_time_event* ev = api->time_new(api, &tv, OnTimeout, &timeout);
  while (!ADone() && !timeout.Expired) pa_threaded_mainloop_wait(FLoop);
  api->time_free(ev);
  // Returns the condition itself, so success that coincides with the timer still gives true.
  return ADone();
}

bool TPulseConnection::Run(pa_operation* AOperation, int AMs) {
  if (!AOperation) return false;
  pa_operation_set_state_callback(
      AOperation, [](pa_operation*, void* AUser) { static_cast<TPulseConnection*>(AUser)->Signal(); }, this);
  const bool done =
      WaitFor([AOperation] { return pa_operation_get_state(AOperation) != PA_OPERATION_RUNNING; }, AMs);
  // Cancelling stops the operation from calling back into the caller's state after this returns.
  if (!done) pa_operation_cancel(AOperation);
  pa_operation_unref(AOperation);
  return done;
}

}  // namespace kelvo
