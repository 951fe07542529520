#include "client/shell/KelvoRealSession.h"

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "client/session/HeadlessViewer.h"
#include "client/session/KelvoConsent.h"
#include "client/session/KelvoSession.h"
#include "client/session/KelvoToolsPlatform.h"
#include "client/session/KelvoToolsWindow_qt.h"
#include "client/session/KelvoViewer.h"
#include "client/session/QtSessionScheduler.h"
#include "client/session/SessionAdapters.h"
#include "client/session/UnattendedChallenge.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoEventLog.h"
#include "client/shell/KelvoLink.h"
#include "client/shell/KelvoProgramLog.h"
#include "platform/UserPaths.h"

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
  // Adds the same "[sess] " prefix that TProgramLog::LogSession uses, here for any IKelvoLog.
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
    // The setup record holds pointers into this object's members.
    TSessionSetup s;
    s.Link = &FLink;
    s.Scheduler = &FScheduler;
    s.Log = &FLog;
    s.IsViewer = AParams.Viewer;
    s.Media = RealSessionMedia();
    auto create = AOptions.CreateViewer;
    s.CreateViewer = [this, create](const std::string& ACaption) {
      std::unique_ptr<IViewerSurface> viewer =
          create ? create(ACaption) : std::unique_ptr<IViewerSurface>(std::make_unique<THeadlessViewer>(ACaption));
      // Null for any surface that is not a TViewerForm, such as the headless viewer; JoinViewer
      // then leaves the tools without a tool bar.
      FViewerForm = dynamic_cast<TViewerForm*>(viewer.get());
      return viewer;
    };
    // Only the helping side sends a profile, read fresh each time a session is built.
    if (AParams.Viewer && AOptions.Profile) s.Profile = AOptions.Profile();
    FPlatform = CreateLinuxToolsPlatform();
    TToolsEnv env;
    env.Clipboard = FWindow.Clipboard();
    env.Platform = FPlatform.get();
    FWindow.OnLine = [this](const std::string& AText) { Event("TOOLS " + AText); };
    s.CreateTools = MakeToolsFactory(env, [this](TSessionTools& ATools) {
      FWindow.Attach(ATools);
      ATools.OnFileReceived = [this](const std::string& APath, std::int64_t ADone, std::int64_t ASize) {
        Event("RECEIVED " + APath + " " + std::to_string(ADone) + " OF " + std::to_string(ASize));
      };
      JoinViewer(ATools);
    });
    if (AOptions.ConsentBrand) FConsent.Brand = AOptions.ConsentBrand();
    s.Consent = &FConsent;
    if (!AParams.Viewer) s.Injector = &FInjector;
    // The helped side reaches login and lock screens through the desktop broker.
    if (!AParams.Viewer) s.Host = &FHost;
    // The stored password is read only for the helped side in unattended mode; s.Unattended is
    // false whenever no record comes back.
    if (!AParams.Viewer && AParams.Unattended && AOptions.StoredPassword) s.Password = AOptions.StoredPassword();
    s.Unattended = s.Password.has_value();
    s.Gate = &AGate;
    FSession = std::make_unique<TKelvoSession>(std::move(s));
    // The session callbacks test the outer callbacks at each call, so the owner may set them after
    // construction.
    FSession->OnHelperInfo = [this] {
      if (OnHelperInfo) OnHelperInfo(FSession->HelperName());
    };
    FSession->OnAllowed = [this] {
      if (OnAllowed) OnAllowed();
    };
    FSession->OnEvent = [this](const std::string& ALine) { Event(ALine); };
  }
  ~TRealSession() override {
    // The viewer may outlive the session a little (a dialog of its own): it no longer reaches
    // the tools.
    if (FViewerForm) {
      // The form's callbacks capture this object and the tools by reference; clearing them keeps a
      // surviving viewer from calling into freed objects.
      FViewerForm->OnChat = nullptr;
      FViewerForm->OnSendFiles = nullptr;
      FViewerForm->OnRestart = nullptr;
      FViewerForm->OnElevate = nullptr;
      FViewerForm->OnPickScreen = nullptr;
      FViewerForm->OnShowThumbs = nullptr;
      FViewerForm->OnCancelSend = nullptr;
      FViewerForm->OnGetThumb = nullptr;
    }
  }
  bool AskedRestart() const override { return FSession->RestartAsked(); }
  void ShowTools() override { FWindow.ShowTools(); }

 private:
  // The session's machine-readable lines go to the program's event lines (KELVO_EVENT_LOG).
  void Event(const std::string& ALine) {
    // FEvents may be null; the lines are then dropped.
    if (FEvents) FEvents->Line(ALine);
  }

  // The viewer's tool bar on the helper's side: chat and files, sending, restart, admin rights.
  void JoinViewer(TSessionTools& ATools) {
    // Runs when the tools are created; with no viewer form there is no tool bar to connect.
    if (!FViewerForm) return;
    FViewerForm->OnChat = [this] { FWindow.ShowTools(); };
    FViewerForm->OnSendFiles = [&ATools](const std::vector<std::string>& AFiles) { ATools.SendFiles(AFiles); };
    FViewerForm->OnRestart = [&ATools] { ATools.RequestRestart(); };
    FViewerForm->OnElevate = [&ATools] { ATools.RequestElevate(); };
    // The screen list, the thumbnail strip and the transfer panel.
    // The session may free the viewer before the tools: a guarded pointer.
    QPointer<TViewerForm> viewer(FViewerForm);
    ATools.OnMonitors = [viewer, &ATools] {
      if (viewer) viewer->SetScreens(static_cast<int>(ATools.Monitors().size()), ATools.PrimaryMonitor());
    };
    ATools.OnThumb = [viewer](int AIndex) {
      if (viewer) viewer->ThumbChanged(AIndex);
    };
    ATools.OnSendProgress = [viewer](const std::string& AName, std::int64_t ADone, std::int64_t ATotal, int ALeft) {
      if (viewer) viewer->SetTransfer(AName, ADone, ATotal, ALeft);
    };
    FViewerForm->OnPickScreen = [&ATools](int AIndex) { ATools.PickMonitor(AIndex); };
    FViewerForm->OnShowThumbs = [&ATools](bool AOn) { ATools.WantThumbnails(AOn); };
    FViewerForm->OnCancelSend = [&ATools] { ATools.CancelSend(); };
    FViewerForm->OnGetThumb = [&ATools](int AIndex) {
      const TSessionTools::TThumb* thumb = ATools.Thumb(AIndex);
      // An empty image stands for a missing or zero-sized thumbnail.
      if (!thumb || thumb->W < 1 || thumb->H < 1) return QImage();
      // The image wraps the thumbnail's buffer with a stride of three bytes per pixel, and copy()
      // gives it pixels of its own, independent of that buffer.
      return QImage(thumb->Bgr.data(), thumb->W, thumb->H, thumb->W * 3, QImage::Format_BGR888).copy();
    };
  }

  TClientSessionLink FLink;
  TProgramSessionLog FLog;
  TQtSessionScheduler FScheduler;
  TConsentPromptQt FConsent;
  // The function itself is passed, so the window list is taken whenever the injector asks, not
  // once here.
  TRealInputInjector FInjector{OwnTopLevelWindows};
  TBrokerSessionHost FHost;
  std::unique_ptr<TEventLog> FEvents = TEventLog::FromEnvironment();
  std::unique_ptr<IToolsPlatform> FPlatform;
  // Goes after the session: the tools still write to the window while they are freed.
  TToolsWindow FWindow;
  QPointer<TViewerForm> FViewerForm;  // null once the viewer is gone
  // Declared last so it is destroyed first, while every member its setup points at still exists.
  std::unique_ptr<TKelvoSession> FSession;
};

}  // namespace

bool LoadProfilePicture(const std::string& APath, TSessionProfile& AProfile, int AMaxSide) {
  QImage picture;
  if (APath.empty() || !picture.load(QString::fromStdString(APath)) || picture.width() < 1 || picture.height() < 1)
    return false;
  // With AMaxSide 96: a 400x300 picture gives scaled = round(96*300/400) = 72, so 96x72; 300x400
  // gives 72x96; 1000x5 rounds to 0 and is raised to 1.
  const int longer = std::max(picture.width(), picture.height());
  const int shorter = std::min(picture.width(), picture.height());
  const int scaled = std::max(1, static_cast<int>(std::lround(double(AMaxSide) * shorter / longer)));
  const int w = picture.width() >= picture.height() ? AMaxSide : scaled;
  const int h = picture.width() >= picture.height() ? scaled : AMaxSide;
  const QImage small = picture.convertToFormat(QImage::Format_RGB888)
                           .scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_BGR888);
  // Rejects any result whose size differs from the requested one before bytes are copied into a
  // buffer sized from w and h.
  if (small.width() != w || small.height() != h) return false;
  AProfile.PictureW = w;
  AProfile.PictureH = h;
  AProfile.PictureBgr.resize(static_cast<std::size_t>(w) * h * 3);
  // Copied row by row because QImage scanlines are padded to 4 bytes, while the profile holds w*3
  // bytes per row with no padding.
  for (int y = 0; y < h; ++y)
    std::copy_n(small.constScanLine(y), static_cast<std::size_t>(w) * 3,
                AProfile.PictureBgr.data() + static_cast<std::size_t>(y) * w * 3);
  return true;
}

TSessionProfile ReadSessionProfile(const TKelvoConfig& AConfig) {
  TSessionProfile p;
  p.Name = AConfig.ReadUserString("Profile", "Name", UserName());
  p.Company = AConfig.ReadUserString("Profile", "Company", "");
  p.Email = AConfig.ReadUserString("Profile", "Email", "");
  p.Phone = AConfig.ReadUserString("Profile", "Phone", "");
  // A picture that fails to load leaves the picture fields as the default profile has them.
  LoadProfilePicture(AConfig.ReadUserString("Profile", "Picture", ""), p);
  return p;
}

TSessionFactory RealSessionFactory(TRealSessionOptions AOptions) {
  ClearRunOnce();
  // One gate for all sessions of this factory, kept alive by the copies of the returned function.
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
