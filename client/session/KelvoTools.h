#pragma once
// Everything of a session that is not the picture, the input or the sound: chat, clipboard
// sharing, file transfer, the helped PC's description, monitors and thumbnails, the helper's
// profile, restart and administrator requests, and the session history line. No Qt: the
// clipboard and the platform facilities are reached through the interfaces below.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/session/SessionTools.h"

namespace kelvo {

// The desktop clipboard (CLIPBOARD selection, text only).
class IToolsClipboard {
 public:
  virtual ~IToolsClipboard() = default;
  // The text on the clipboard, or nothing when it holds no text.
  virtual std::optional<std::string> Text() = 0;
  virtual void SetText(const std::string& AText) = 0;
};

// The helped PC's facilities the tools use.
class IToolsPlatform {
 public:
  virtual ~IToolsPlatform() = default;
  virtual std::string ComputerName() = 0;
  virtual std::string UserName() = 0;
  virtual std::string SystemDescription() = 0;
  // The monitors (at most 16 are used) and the primary one's index.
  virtual std::vector<TRect> Monitors(int& APrimary) = 0;
  // The area stretched into AW x AH pixels, 24-bit, rows top to bottom, blue-green-red.
  virtual bool Thumbnail(const TRect& AArea, int AW, int AH, TBytes& ABgr) = 0;
  // Arranges one start of this program after the next sign-in.
  virtual bool ArmRunOnce(std::string& AError) = 0;
  // Asks the system to restart; false with the reason when it refused.
  virtual bool Restart(std::string& AError) = 0;
  // True when this program can drive administrator windows (root, or the broker answers).
  virtual bool CanDriveAdmin() = 0;
};

struct TToolsEnv {
  IToolsClipboard* Clipboard = nullptr;  // null: no clipboard sharing
  IToolsPlatform* Platform = nullptr;    // null: nothing to announce, restart or elevate
  std::function<std::uint64_t()> NowMs;  // monotonic; null: a steady clock
  std::function<std::int64_t()> WallMs;  // Unix time; null: the system clock
  std::string DownloadFolder;            // empty: the XDG download folder
  std::string HistoryFile;               // empty: Sessions.csv next to the user INI
};

// The XDG download folder ($XDG_DOWNLOAD_DIR, user-dirs.dirs, else ~/Downloads).
std::string XdgDownloadFolder();
// Sessions.csv in the user's settings folder.
std::string DefaultHistoryFile();

// A received file name made safe to create in one folder: the last element after "/" or "\",
// control characters as "_", at most 255 bytes (cut between characters), "", "." and ".." as
// "file".
std::string SafeReceivedName(const std::string& AName);
// The name with " (n)" before its extension, kept within 255 bytes.
std::string NumberedName(const std::string& AName, int AN);
// "%d bytes", "%.0f KB" or "%.1f MB".
std::string ToolsSizeText(std::int64_t ASize);
// One field of the history file: ";" as "," and control characters as spaces.
std::string HistoryField(const std::string& AText);

class TSessionTools final : public ISessionTools {
 public:
  static constexpr std::size_t KMaxPartsBytes = TBasicTools::KMaxPartsBytes;
  static constexpr std::size_t KMaxClipChars = 1'048'576;
  static constexpr std::size_t KFileChunk = 1146;
  static constexpr std::size_t KFileBacklog = 47;
  static constexpr std::size_t KThumbBacklog = 8;
  static constexpr std::size_t KMaxOpenFiles = 8;
  static constexpr std::size_t KMaxMonitors = 16;
  static constexpr std::uint64_t KThumbMs = 1500;

  TSessionTools(const TToolsSetup& ASetup, TToolsEnv AEnv);
  ~TSessionTools() override;
  TSessionTools(const TSessionTools&) = delete;
  TSessionTools& operator=(const TSessionTools&) = delete;

  // ISessionTools
  void HandleMessage(const TChannelMsg& AMsg) override;
  void Tick() override;
  void Announce() override;
  void SendProfile() override;
  bool ProfileDone() const override { return FBasic.ProfileDone(); }
  std::string HelperName() const override { return FBasic.HelperName(); }
  std::string HelperCompany() const override { return FBasic.HelperCompany(); }
  void HelperPicture(int& AW, int& AH, TBytes& ABgr) const override { FBasic.HelperPicture(AW, AH, ABgr); }
  bool RestartAsked() const override { return FRestartAsked || FElevateAsked; }

  // Chat: false when the text was empty or could not be sent (logged).
  bool SendChat(const std::string& AText);
  // The clipboard changed (the clipboard adapter calls this).
  void ClipboardChanged();
  void SetShareClipboard(bool AOn) { FShareClip = AOn; }
  bool ShareClipboard() const { return FShareClip; }
  // Queues the regular files among the paths; returns how many were queued.
  int SendFiles(const std::vector<std::string>& AFiles);
  void CancelSend();
  void PickMonitor(int AIndex);
  void RequestRestart();
  void RequestElevate();
  // Helper's side: ask the helped PC for monitor thumbnails.
  void WantThumbnails(bool AOn);

  struct TThumb {
    int W = 0, H = 0;
    TBytes Bgr;
  };
  // The thumbnail of a monitor, or null.
  const TThumb* Thumb(int AIndex) const;
  const std::vector<TRect>& Monitors() const { return FMonitors; }
  int PrimaryMonitor() const { return FPrimary; }
  const std::string& RemoteInfo() const { return FRemoteInfo; }
  const std::string& PartnerName() const { return FPartnerName; }
  const std::string& PartnerID() const { return FPartnerID; }
  std::size_t OpenReceiveFiles() const { return FRx.size(); }
  std::string ReceiveFolder() const;

  // A line for the window's log; AShow: bring the window up when hidden.
  std::function<void(const std::string& AText, bool AShow)> OnLog;
  // The window's progress text ("" clears it).
  std::function<void(const std::string& AText)> OnProgressText;
  std::function<void(const std::string& AName, std::int64_t ADone, std::int64_t ATotal, int ALeft)> OnSendProgress;
  std::function<void()> OnMonitors;
  std::function<void(int AIndex)> OnThumb;
  // A file arrived whole or in part (ADone of the announced ASize bytes) and is kept at APath.
  std::function<void(const std::string& APath, std::int64_t ADone, std::int64_t ASize)> OnFileReceived;

 private:
  struct TRxFile {
    int Fd = -1;
    std::string Path, Name;
    std::int64_t Size = 0, Done = 0;
  };
  struct TPart {
    TBytes Data;
    bool Dropped = false;
  };

  void Dispatch(const TChannelMsg& AMsg);
  void Log(const std::string& AText, bool AShow = false);
  std::uint64_t Now() const;
  // Posts without letting a full channel escape; false (logged) when it did not go.
  bool SafePost(std::uint8_t AKind, TByteView AData);
  bool SafePostText(std::uint8_t AKind, const std::string& AText, const char* AWhat);

  void ReceiveChat(const std::string& AText);
  void ReceiveClip(const std::string& AText);
  void ReceiveInfo(const std::string& AText);
  void ReceiveMonitors(TByteView AData);
  void ReceiveThumb(TByteView AData);
  void SendThumbs();
  void Restart();
  void Elevate();
  void ElevateAnswer(TByteView AData);

  // Files (KelvoToolsFiles.cpp).
  void SendStep();
  void StartNextFile();
  void FinishSend();
  void SendProgress(bool AForce);
  void RxStart(TByteView AData);
  void RxData(TByteView AData);
  void RxEnd(TByteView AData, bool ACancelled);
  void RxDrop(std::uint32_t AID, const std::string& AError);
  int CreateFree(const std::string& AName, std::string& APath, std::string& AError);
  void WriteHistory();

  TMsgChannel* FChannel;
  bool FIsViewer;
  std::string FPartnerID, FPartnerName;
  TToolsEnv FEnv;
  TBasicTools FBasic;  // the helper's profile, both ways
  std::map<std::uint8_t, TPart> FParts;
  bool FShareClip = true;
  std::string FLastClip;

  std::vector<std::string> FSendQueue;
  int FTx = -1;
  std::uint32_t FTxID = 0;
  std::string FTxName;
  std::int64_t FTxSize = 0, FTxDone = 0;
  std::uint32_t FNextFileID = 1;
  std::map<std::uint32_t, TRxFile> FRx;
  std::uint64_t FLastProgress = 0, FLastRxProgress = 0, FLastSendProgress = 0;
  bool FProgressShown = false;

  std::vector<TRect> FMonitors;
  int FPrimary = 0;
  bool FThumbsOn = false;
  std::optional<std::uint64_t> FLastThumbs;
  std::map<int, TThumb> FThumbs;
  bool FRestartAsked = false, FElevateAsked = false;
  std::int64_t FStart = 0;
  int FFilesSent = 0, FFilesReceived = 0, FChats = 0;
  std::string FRemoteInfo;
};

// What the session's CreateTools takes: full tools on AEnv; AOnCreated lets the owner attach
// its window and clipboard notices to each new instance.
std::function<std::unique_ptr<ISessionTools>(const TToolsSetup&)> MakeToolsFactory(
    TToolsEnv AEnv, std::function<void(TSessionTools&)> AOnCreated = {});

}  // namespace kelvo
