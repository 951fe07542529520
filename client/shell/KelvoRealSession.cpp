#include "client/shell/KelvoRealSession.h"

#include <QApplication>
#include <QWidget>

#include "client/session/HeadlessViewer.h"
#include "client/session/KelvoConsent.h"
#include "client/session/KelvoSession.h"
#include "client/session/QtSessionScheduler.h"
#include "client/session/SessionAdapters.h"
#include "client/session/UnattendedChallenge.h"
#include "client/shell/KelvoLink.h"
#include "client/shell/KelvoProgramLog.h"

namespace kelvo {
namespace {

// The program's own visible top-level windows, for the held-press rule of injected input.
std::vector<std::uint32_t> OwnTopLevelWindows() {
  std::vector<std::uint32_t> ids;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) ids.push_back(static_cast<std::uint32_t>(w->winId()));
  return ids;
}

class TProgramSessionLog final : public ISessionLog {
 public:
  explicit TProgramSessionLog(IKelvoLog& ALog) : FLog(ALog) {}
  void Log(const std::string& AText) override { FLog.Log("[sess] " + AText); }

 private:
  IKelvoLog& FLog;
};

// Owns the session and everything it points at; members are destroyed session first.
class TRealSession final : public IKelvoSession {
 public:
  TRealSession(TKelvoClient& AClient, const TSessionParams& AParams, IKelvoLog& ALog, const TRealSessionOptions& AOptions,
               TUnattendedGate& AGate)
      : FLink(AClient), FLog(ALog) {
    TSessionSetup s;
    s.Link = &FLink;
    s.Scheduler = &FScheduler;
    s.Log = &FLog;
    s.IsViewer = AParams.Viewer;
    s.Media = RealSessionMedia();
    s.CreateViewer = AOptions.CreateViewer ? AOptions.CreateViewer : [](const std::string& ACaption) {
      return std::unique_ptr<IViewerSurface>(std::make_unique<THeadlessViewer>(ACaption));
    };
    s.Consent = &FConsent;
    if (!AParams.Viewer) s.Injector = &FInjector;
    if (!AParams.Viewer && AParams.Unattended && AOptions.StoredPassword) s.Password = AOptions.StoredPassword();
    s.Unattended = s.Password.has_value();
    s.Gate = &AGate;
    FSession = std::make_unique<TKelvoSession>(std::move(s));
    FSession->OnHelperInfo = [this] {
      if (OnHelperInfo) OnHelperInfo(FSession->HelperName());
    };
    FSession->OnAllowed = [this] {
      if (OnAllowed) OnAllowed();
    };
  }
  bool AskedRestart() const override { return FSession->RestartAsked(); }

 private:
  TClientSessionLink FLink;
  TProgramSessionLog FLog;
  TQtSessionScheduler FScheduler;
  TConsentPromptQt FConsent;
  TRealInputInjector FInjector{OwnTopLevelWindows};
  std::unique_ptr<TKelvoSession> FSession;
};

}  // namespace

TSessionFactory RealSessionFactory(TRealSessionOptions AOptions) {
  auto gate = std::make_shared<TUnattendedGate>();
  TSessionFactory standIn = StandInSessionFactory();
  return [AOptions = std::move(AOptions), gate, standIn](IKelvoLink& ALink, const TSessionParams& AParams,
                                                         IKelvoLog& ALog) -> std::unique_ptr<IKelvoSession> {
    TKelvoClient* client = ALink.Client();
    if (!client) return standIn(ALink, AParams, ALog);
    return std::make_unique<TRealSession>(*client, AParams, ALog, AOptions, *gate);
  };
}

}  // namespace kelvo
