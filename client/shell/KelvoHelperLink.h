#pragma once
// THelperLink: one additional helper session while this PC already helps another one (tabbed
// mode). It runs a relay client of its own for the same relay, connects to its target once that
// client has an ID, and makes a helper session when connected. It gives up when the target has
// not answered 45 s after the start.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/TickClock.h"
#include "client/shell/KelvoLink.h"
#include "client/shell/KelvoProgramLog.h"
#include "client/shell/KelvoSessionHost.h"

namespace kelvo {

// Log lines of one additional session: "Help <ID>: " before every line.
class TPrefixedLog final : public IKelvoLog {
 public:
  TPrefixedLog(IKelvoLog& ABase, std::string APrefix) : FBase(ABase), FPrefix(std::move(APrefix)) {}
  void Log(std::string_view AText) override { FBase.Log(FPrefix + std::string(AText)); }

 private:
  IKelvoLog& FBase;
  std::string FPrefix;
};

class THelperLink {
 public:
  static constexpr std::uint64_t KGiveUpMs = 45000;
  static constexpr int KCheckMs = 500;

  // AMakeSession makes the helper session on the link once it is connected.
  using TMakeSession = std::function<std::unique_ptr<IKelvoSession>(IKelvoLink& ALink, IKelvoLog& ALog)>;
  THelperLink(std::string ATarget, std::unique_ptr<IKelvoLink> ALink, TMakeSession AMakeSession, IKelvoLog& ALog,
              const ITickClock& AClock);
  ~THelperLink();
  THelperLink(const THelperLink&) = delete;
  THelperLink& operator=(const THelperLink&) = delete;

  // Starts the client; a failure raises OnFailed ("Could not start: ...").
  void Start();
  // The check every 500 ms: gives up when not connected 45 s after the start.
  void Tick();

  const std::string& Target() const { return FTarget; }
  bool Connected() const { return FSession != nullptr; }
  IKelvoLink& Link() { return *FLink; }

  // Raised once: the attempt failed (the reason), or the session ended (no reason). The owner
  // frees the link afterwards, never from inside the handler.
  std::function<void(const std::string& AReason)> OnFailed;
  std::function<void()> OnEnded;

 private:
  void Fail(const std::string& AReason);
  std::string FTarget;
  std::unique_ptr<IKelvoLink> FLink;
  TMakeSession FMakeSession;
  TPrefixedLog FLog;
  const ITickClock& FClock;
  std::uint64_t FStarted = 0;
  bool FAsked = false, FDone = false;
  std::unique_ptr<IKelvoSession> FSession;
};

}  // namespace kelvo
