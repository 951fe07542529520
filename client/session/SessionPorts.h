#pragma once
// What the session needs from the world around it, each behind a small interface so that the
// session logic runs on a virtual clock in tests: the peer link, timers and the GUI thread's
// queue, the log, the screen capturer, the H.264 encoder and decoder, input injection, sound,
// the consent prompt, the desktop broker and the wallpaper. The viewer surface has a header of
// its own (ViewerSurface.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/frames/InputEvents.h"
#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

// ------------------------------------------------------------------ peer link
// The part of the rendezvous client a session uses (TKelvoClient through TClientSessionLink).
class ISessionLink {
 public:
  virtual ~ISessionLink() = default;
  virtual bool SendData(TByteView AData) = 0;
  // Ends the peer link; the owner frees the session once the link reports it is down.
  virtual void Disconnect() = 0;
  virtual std::string PartnerID() const = 0;
  virtual std::string PartnerName() const = 0;
  virtual std::string CheckNumber() const = 0;
  virtual std::string PeerAddress() const = 0;
  virtual bool ViaRelay() const = 0;
  // The partner's public address from the introduction ("ip:port"), empty when unknown.
  virtual std::string PartnerPublicAddress() const = 0;
  // The two session public keys of this link (64 bytes each).
  virtual TBytes SessionPublicKey() const = 0;
  virtual TBytes PartnerSessionKey() const = 0;
  // Received session packets go to this handler (null unregisters it).
  virtual void SetDataHandler(std::function<void(TByteView)> AHandler) = 0;
};

// ------------------------------------------------------------------ timers and queue
class ISessionTimer {
 public:
  virtual ~ISessionTimer() = default;  // stops the timer
};

// Timers and the GUI thread's queue. Qt timers (Qt::PreciseTimer) in the program, the event
// loop of base/ in the headless tool, and a manual clock in tests.
class ISessionScheduler {
 public:
  virtual ~ISessionScheduler() = default;
  virtual std::uint64_t NowMs() = 0;
  // Calls AOnTick every APeriodMs until the returned timer is freed.
  virtual std::unique_ptr<ISessionTimer> StartTimer(std::uint64_t APeriodMs, std::function<void()> AOnTick) = 0;
  // Runs AWork later on the same thread, after the current handler has returned.
  virtual void Post(std::function<void()> AWork) = 0;
};

// ------------------------------------------------------------------ log
// The session log: one line per call, written by the owner's rolling log with its time stamp
// and the "[sess]" mark.
class ISessionLog {
 public:
  virtual ~ISessionLog() = default;
  virtual void Log(const std::string& AText) = 0;
};

// ------------------------------------------------------------------ capture and video
class ISessionCapturer {
 public:
  virtual ~ISessionCapturer() = default;
  virtual TBytes CaptureUpdate(bool AFull) = 0;
  virtual bool CaptureVideo(bool AFull, const std::uint8_t*& ABits, std::ptrdiff_t& AStride, int& AW, int& AH) = 0;
  virtual void SetArea(const TRect& ARect) = 0;
  virtual std::string Diag() const = 0;
};

class IVideoEncoder {
 public:
  virtual ~IVideoEncoder() = default;
  // Raises on failure.
  virtual TBytes Encode(const std::uint8_t* ABgra, std::ptrdiff_t AStride, bool AForceKey) = 0;
  virtual std::string Name() const = 0;
};

class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;
  // True when a picture was written into ADest; raises on failure.
  virtual bool Decode(TByteView AData, std::uint8_t* ADest, std::ptrdiff_t AStride) = 0;
};

// ------------------------------------------------------------------ input and sound
// Input injection on the helped PC (the input library's InjectInput and release-all call).
class IInputInjector {
 public:
  virtual ~IInputInjector() = default;
  virtual void Inject(const TInputEvent& AEvent) = 0;
  // Releases every key and button this injector pressed and has not released.
  virtual void ReleaseAll() = 0;
  // True when the window at this screen point belongs to this program (a press there is
  // held back until its release).
  virtual bool IsOwnWindowAt(int /*AX*/, int /*AY*/) { return false; }
};

// Recording the speakers: 320-byte µ-law blocks. Poll raises when recording failed.
class ISoundCapture {
 public:
  virtual ~ISoundCapture() = default;
  virtual std::vector<TBytes> Poll() = 0;
};

// Playing the partner's sound blocks.
class ISoundPlayer {
 public:
  virtual ~ISoundPlayer() = default;
  virtual void Play(TByteView AData) = 0;
  virtual void Clear() = 0;
};

// ------------------------------------------------------------------ consent
enum TConsentAnswer { caDeny, caViewOnly, caControl };

struct TConsentRequest {
  std::string Helper;       // display name, may be empty
  std::string Address;      // where the helper connects from
  std::string CheckNumber;
  int PictureW = 0, PictureH = 0;
  TBytes PictureBgr;        // PictureW x PictureH x 3, rows top to bottom; empty for none
};

// Asks the person at the helped PC. The answer comes back once through ADone (on the GUI
// thread, possibly long after the session has gone).
class IConsentPrompt {
 public:
  virtual ~IConsentPrompt() = default;
  virtual void Ask(const TConsentRequest& ARequest, std::function<void(TConsentAnswer)> ADone) = 0;
};

// ------------------------------------------------------------------ host state
// The process and its desktop broker.
class ISessionHost {
 public:
  virtual ~ISessionHost() = default;
  virtual bool IsElevated() { return false; }
  virtual bool BrokerPing() { return false; }
  virtual void BrokerSessionActive(bool /*AOn*/) {}
  virtual bool IsNormalDesktop() { return true; }
};

// ------------------------------------------------------------------ wallpaper
// Hides the desktop wallpaper for the session and puts it back; never blocks the caller.
class ISessionWallpaper {
 public:
  virtual ~ISessionWallpaper() = default;
  virtual void Hide() = 0;
  virtual void Restore() = 0;
};

// ------------------------------------------------------------------ factories
// Everything the session creates on demand. A factory that raises (std::exception) reports
// that the thing cannot be had; its text is logged.
struct TSessionMedia {
  std::function<std::unique_ptr<ISessionCapturer>()> Capturer;
  std::function<std::unique_ptr<IVideoEncoder>(int AW, int AH, int AFps, int AKbps)> Encoder;
  std::function<std::unique_ptr<IVideoDecoder>(int AW, int AH)> Decoder;
  std::function<std::unique_ptr<ISoundCapture>()> SoundCapture;
  std::function<std::unique_ptr<ISoundPlayer>()> SoundPlayer;
  // True when this side can decode H.264 (the helper announces video from it); may raise.
  std::function<bool()> VideoReady;
};

}  // namespace kelvo
