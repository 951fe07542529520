#pragma once
// TViewerForm: the helper's window onto the helped PC. It keeps the remote picture at its own
// size, shows it in one of three view modes below a 56-pixel bar, and turns the helper's mouse
// and keyboard into input events. It knows nothing of the network: the session feeds it
// pictures and texts and receives its events.
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "client/media/capture/CaptureTypes.h"
#include "client/session/ViewerSurface.h"

class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QTimer;

namespace kelvo::ui {
class TBarButton;
}

namespace kelvo {

class TMP4Recorder;

enum TViewMode : int { vmFitSmooth = 0, vmFitSharp = 1, vmOriginal = 2 };

class TViewerForm final : public QWidget, public IViewerSurface {
  Q_OBJECT
 public:
  static constexpr int KMaxSide = 8192;
  static constexpr int KBarHeight = 56;
  static constexpr int KNoticeHeight = 44;
  static constexpr int KPanZone = 28;
  static constexpr int KPanMs = 25;
  static constexpr int KRecordFps = 15;
  static constexpr int KRecordMs = 66;
  static constexpr int KRecordMaxWidth = 1920;
  static constexpr int KThumbW = 168, KThumbH = 90, KThumbStep = 176;
  static constexpr int KStripHeight = 118;
  static constexpr int KXferWidth = 360;
  static constexpr int KFsBarMs = 200;

  // AScale is the [Viewer] Scale setting; anything outside 0..2 means smooth fit.
  explicit TViewerForm(const QString& ACaption, int AScale = 0, QWidget* AParent = nullptr);
  ~TViewerForm() override;

  // ---- IViewerSurface
  void ShowUpdate(TByteView AUpdate) override;
  void VideoTarget(int AW, int AH, std::uint8_t*& ABits, std::ptrdiff_t& AStride) override;
  void VideoDone() override;
  void PictureSize(int& AW, int& AH) const override;
  void SetCaption(const std::string& ACaption) override;
  void SetSessionInfo(const std::string& ATitle, const std::string& ASub) override;
  void SetNotice(const std::string& AText) override;
  void AskPassword(std::function<void(std::optional<std::string>)> ADone) override;
  void FreeSafely(std::unique_ptr<IViewerSurface> ASelf) override;

  // ---- further events (optional)
  std::function<void()> OnRestart;
  // The pointer reached the left (-1) or right (+1) edge of the picture at AFracY of its height.
  std::function<void(int ADir, double AFracY)> OnEdge;
  std::function<void()> OnChat;
  std::function<void(const std::vector<std::string>& AFiles)> OnSendFiles;
  std::function<void()> OnElevate;
  // The helper picked another monitor of the helped PC (drop-down list or thumbnail).
  std::function<void(int AIndex)> OnPickScreen;
  // The thumbnail strip was shown (true) or hidden: thumbnails are wanted while it shows.
  std::function<void(bool AValue)> OnShowThumbs;
  // The thumbnail of a monitor; a null image while none has arrived.
  std::function<QImage(int AIndex)> OnGetThumb;
  // "Cancel" on the transfer panel.
  std::function<void()> OnCancelSend;
  // Messages of the viewer (recording); a modal message box unless replaced (tests).
  std::function<void(bool AError, const QString& AText)> OnMessage;

  // ---- the window
  void SetViewMode(int AMode);
  int ViewMode() const { return FViewMode; }
  void SetFullScreen(bool AOn);
  bool FullScreen() const { return FFull; }
  // Closing only hides the window and raises OnUserClose.
  void RequestClose();
  void FocusPicture();
  // Asks whether to restart the other PC; only Yes raises OnRestart.
  void AskRestart();
  // Moves the system pointer just inside the edge the helper came from.
  void WarpToEdge(int ADir, double AFracY);

  // Where the picture is drawn, in client coordinates (empty: nothing drawn, nothing sent).
  QRect Dest() const { return FDest; }
  QPoint Scroll() const { return FScroll; }
  const QString& Notice() const { return FNotice; }
  const QString& InfoTitle() const { return FInfoTitle; }
  const QString& InfoSubText() const { return FInfoSub; }
  // One step of the 1:1 edge panning for a pointer at AClientPos; the pan timer calls it with
  // the pointer's position. True when the picture moved.
  bool PanStep(QPoint AClientPos);
  // Frame rate: pictures in the last second, -1 before the first.
  int Fps() const { return FFps; }

  // ---- the helped PC's monitors
  // ACount monitors ("Screen n", " (main)" on AMain), AMain selected; the list is enabled and
  // the thumbnail strip can show only for more than one.
  void SetScreens(int ACount, int AMain);
  // Selects a monitor without raising OnPickScreen.
  void SelectScreen(int AIndex);
  int CurrentScreen() const { return FCurrentScreen; }
  // The thumbnail of AIndex changed: it is painted again (asking OnGetThumb).
  void ThumbChanged(int AIndex);
  void SetStripOpen(bool AOpen);
  bool StripOpen() const { return FStripOpen; }
  QWidget* Strip() const { return FStrip; }
  QComboBox* ScreenBox() const { return FScreenBox; }

  // ---- file transfer
  // ATotal > 0: "Sending " + name (+ " (+n more)") at ADone / ATotal; ATotal = 0 hides the panel.
  void SetTransfer(const std::string& AName, std::int64_t ADone, std::int64_t ATotal, int ALeft);
  QWidget* TransferPanel() const { return FXfer; }
  QString TransferText() const;
  int TransferPosition() const;

  // ---- recording
  // [Session] RecordFolder; empty: the XDG videos folder + "/Kelvo Out".
  void SetRecordFolder(const std::string& AFolder) { FRecordFolder = QString::fromStdString(AFolder).trimmed(); }
  QString RecordFolder() const;
  // "Record" and "Stop". Errors are shown as messages and end the recording only.
  void StartRecording();
  void StopRecording();
  bool Recording() const { return FRec != nullptr; }
  const QString& RecordFile() const { return FRecFile; }
  // One picture into the recording (the 66 ms timer calls it).
  void RecordFrame();

  // ---- full screen bar: one step of its 200 ms timer with the pointer at AClientPos.
  void FsBarStep(QPoint AClientPos, std::int64_t ANowMs);
  QWidget* FsBar() const { return FFsBar; }
  bool BarShown() const;

  // ---- the tool bar
  // Which layout pass was kept: 1 normal buttons with the info area, 2 compact with it, 3 compact
  // without it.
  int BarPass() const { return FBarPass; }
  int InfoWidth() const { return FInfoW; }
  const std::vector<QRect>& Trays() const { return FTrays; }
  ui::TBarButton* BarButton(const QString& ACaption) const;
  bool Muted() const { return FMuted; }
  void LayoutBar();
  // Files dropped on the window go to OnSendFiles in one list; folders are skipped.
  void DropFiles(const QList<QUrl>& AUrls);

 protected:
  bool event(QEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void wheelEvent(QWheelEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  void keyReleaseEvent(QKeyEvent* AEvent) override;
  void focusOutEvent(QFocusEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  bool focusNextPrevChild(bool ANext) override;
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;

 private:
  void PlacePicture();
  void PictureShown();
  QImage PictureImage() const;
  int AreaTop() const;
  QPoint MapToPicture(QPoint AClient) const;
  void Send(std::uint8_t AKind, QPoint APicture, std::int32_t AData);
  void SendMove(QPoint AClient);
  void EdgeTest(QPoint AClient, Qt::MouseButtons AButtons);
  void ReleaseAll();
  void OnPanTimer();
  // Runs a modal dialog of the viewer; false when the viewer was freed meanwhile (the result
  // must then be ignored; the viewer releases itself once the dialog is gone).
  bool RunDialog(const std::function<void()>& ADialog);
  void ClearEvents();
  void BuildBar();
  ui::TBarButton* AddButton(const QString& ACaption, const QString& AHint, char16_t AGlyph, std::function<void()> AClick);
  void SendFilesClicked();
  void ShowViewMenu();
  void ToggleMute();
  int ItemWidth(QWidget* AItem) const;
  void BuildScreens();
  void BuildTransfer();
  void BuildFsBar();
  void UpdateStrip();
  void PlaceStrip(QPoint ATopLeft);
  void PlaceFsBar();
  void ShowMessage(bool AError, const QString& AText);
  void FinishRecording();
  void ExcludeFromCapture(bool AOn);

  QWidget* FBar = nullptr;
  std::vector<QWidget*> FBarItems;  // nullptr: a separator
  std::vector<QRect> FTrays;
  int FInfoW = 250, FBarPass = 1;
  ui::TBarButton *FViewBtn = nullptr, *FFullBtn = nullptr, *FMuteBtn = nullptr, *FCloseBtn = nullptr;
  ui::TBarButton *FRecBtn = nullptr, *FThumbBtn = nullptr;
  // Screens
  QComboBox* FScreenBox = nullptr;
  int FCurrentScreen = 0, FScreenCount = 0;
  QWidget* FStrip = nullptr;
  std::vector<QWidget*> FThumbBoxes;
  bool FStripOpen = true, FStripShown = false;
  // Transfer
  QWidget* FXfer = nullptr;
  QLabel* FXferLabel = nullptr;
  QProgressBar* FXferBar = nullptr;
  // Recording
  std::unique_ptr<TMP4Recorder> FRec;
  QTimer* FRecTimer = nullptr;
  TBitmap32 FRecFrame;
  QString FRecFile;
  QString FRecordFolder;
  // Full screen bar
  QWidget* FFsBar = nullptr;
  QTimer* FFsTimer = nullptr;
  std::int64_t FFsSeen = 0;
  // The top-level window kept out of this program's own screen capture (0: none).
  std::uint32_t FExcludedWindow = 0;
  QMenu* FViewMenu = nullptr;
  bool FMuted = false;
  QString FInfoTitle = "Connecting...", FInfoSub;
  TBitmap32 FScreen;
  QRect FDest;
  int FLastMoveX = -1, FLastMoveY = -1;
  QString FNotice;
  int FViewMode = vmFitSmooth;
  QPoint FScroll;
  QTimer* FPanTimer = nullptr;
  QTimer* FFpsTimer = nullptr;
  int FFrameCount = 0, FFps = -1;
  bool FFull = false;
  QWidget* FHomeParent = nullptr;
  QRect FHomeBounds;
  Qt::WindowFlags FHomeFlags;
  bool FHomeMaximized = false;
  bool FInDialog = false, FFreeAfterDialog = false;
  std::unique_ptr<IViewerSurface> FSelf;  // held while a dialog is open after FreeSafely
  // What was sent down and not yet up: virtual keys and mouse buttons (0 left, 1 right, 2 middle).
  std::set<int> FKeysDown, FButtonsDown;
};

// The viewer for the session: a window of its own, shown at once. ARecordFolder is the
// [Session] RecordFolder setting (empty: the XDG videos folder + "/Kelvo Out").
std::unique_ptr<IViewerSurface> CreateViewer(const std::string& ACaption, int AScale,
                                             const std::string& ARecordFolder = {});

}  // namespace kelvo
