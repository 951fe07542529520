/*
 * Carries the session's side tools over one message channel. Incoming pieces are joined per kind
 * by HandleMessage, up to KMaxPartsBytes. Dispatch then routes each whole message by kind, and
 * FIsViewer decides which side acts on it. Outgoing messages go through SafePost, which turns
 * channel exceptions into log lines. Tick drives file sending and, on the helped side, the
 * thumbnail rounds. Announce sends the helped PC's description and monitor list; the viewer stores
 * the list and checks thumbnails against it, while the helped side checks picks against its own
 * copy.
 */
#include "client/session/KelvoTools.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/SanitizeText.h"

namespace kelvo {

namespace {

// Kind bytes of the tool messages; Dispatch ignores any other value.
enum : std::uint8_t {
  ckChat = 1,
  ckClip = 2,
  ckFileStart = 3,
  ckFileData = 4,
  ckFileEnd = 5,
  ckFileCancel = 6,
  ckMonitors = 7,
  ckPick = 8,
  ckRestartPC = 9,
  ckInfo = 10,
  ckThumbsWanted = 13,
  ckThumb = 14,
  ckHelperProfile = 15,
  ckHelperPicture = 16,
  ckElevateAsk = 18,
  ckElevateAnswer = 19,
};

// One monitor record: four little-endian 32-bit values (left, top, width, height) and one
// primary-flag byte, 4 × 4 + 1 = 17 bytes.
constexpr std::size_t KMonitorRecord = 17;


// '|' separates the description fields, so it is replaced to keep a name from adding a field.
std::string NoBars(std::string AText) {
  for (char& c : AText)
    if (c == '|') c = '/';
  return AText;
}

}  // namespace

TSessionTools::TSessionTools(const TToolsSetup& ASetup, TToolsEnv AEnv)
    : FChannel(ASetup.Channel),
      FIsViewer(ASetup.IsViewer),
      FPartnerID(ASetup.PartnerID),
      FPartnerName(ASetup.PartnerName),
      FEnv(std::move(AEnv)),
      FBasic(ASetup) {
  // Without an injected wall clock the system clock is used. FStart takes the session's start time
  // from it.
  if (!FEnv.WallMs)
    FEnv.WallMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  FStart = FEnv.WallMs();
  // A non-empty helper name from the profile replaces the partner name used in chat lines.
  FBasic.OnProfile = [this] {
    if (!FBasic.HelperName().empty()) FPartnerName = FBasic.HelperName();
    if (OnProfile) OnProfile();
  };
}

TSessionTools::~TSessionTools() {
  WriteHistory();
  FinishSend();
  while (!FRx.empty()) RxDrop(FRx.begin()->first, {});
}

std::uint64_t TSessionTools::Now() const {
  // An injected clock wins; otherwise the steady clock is used, so thumbnail intervals are
  // unaffected by wall-clock changes.
  if (FEnv.NowMs) return FEnv.NowMs();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void TSessionTools::Log(const std::string& AText, bool AShow) {
  if (OnLog) OnLog(AText, AShow);
}

bool TSessionTools::SafePost(std::uint8_t AKind, TByteView AData) {
  // With no channel this returns false without a log line.
  if (!FChannel) return false;
  try {
    FChannel->PostBytes(AKind, AData);
    return true;
  } catch (const std::exception& e) {
    Log(std::string("Not sent: ") + e.what(), true);
    return false;
  }
}

bool TSessionTools::SafePostText(std::uint8_t AKind, const std::string& AText, const char* AWhat) {
  // Text over the receiver's join limit is refused here, because HandleMessage on the other side
  // would drop it anyway.
  if (AText.size() > KMaxPartsBytes) {
    Log(std::string(AWhat) + " not sent: it is larger than " + ToolsSizeText(KMaxPartsBytes) + ".", true);
    return false;
  }
  return SafePost(AKind, TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()));
}

// Pieces of one kind are joined; a message that lost a piece to the size bound is dropped
// whole rather than handed on cut.
void TSessionTools::HandleMessage(const TChannelMsg& AMsg) {
  // Pieces are keyed by kind only, so one message of each kind can be under assembly at a time.
  TPart& part = FParts[AMsg.Kind];
  if (!part.Dropped) {
    if (part.Data.size() + AMsg.Data.size() <= KMaxPartsBytes) {
      part.Data.insert(part.Data.end(), AMsg.Data.begin(), AMsg.Data.end());
    } else {
      part.Dropped = true;
      // The swap frees the buffer's capacity. Further pieces are skipped until the last one
      // arrives.
      TBytes().swap(part.Data);
    }
  }
  if (AMsg.More) return;
  bool dropped = part.Dropped;
  // The entry is erased even for a dropped message, so the next message of that kind starts empty.
  TChannelMsg whole{AMsg.Kind, false, std::move(part.Data)};
  FParts.erase(AMsg.Kind);
  if (dropped) return;
  try {
    // A failing handler is logged and does not reach the caller.
    Dispatch(whole);
  } catch (const std::exception& e) {
    Log(std::string("Message ignored: ") + e.what());
  }
}

void TSessionTools::Dispatch(const TChannelMsg& AMsg) {
  const TBytes& d = AMsg.Data;
  switch (AMsg.Kind) {
    case ckChat:
      ReceiveChat(BytesToString(d));
      return;
    case ckClip:
      ReceiveClip(BytesToString(d));
      return;
    case ckFileStart:
      RxStart(d);
      return;
    case ckFileData:
      RxData(d);
      return;
    case ckFileEnd:
    case ckFileCancel:
      RxEnd(d, AMsg.Kind == ckFileCancel);
      return;
    case ckMonitors:
      if (FIsViewer) ReceiveMonitors(d);
      return;
    case ckPick:
      // Only the helped side acts. The index must be one of the monitors it announced.
      if (!FIsViewer && !d.empty() && d[0] < FMonitors.size() && OnPickMonitor) OnPickMonitor(FMonitors[d[0]]);
      return;
    case ckRestartPC:
      if (!FIsViewer) Restart();
      return;
    case ckInfo:
      if (FIsViewer) ReceiveInfo(BytesToString(d));
      return;
    case ckThumbsWanted:
      if (!FIsViewer && !d.empty()) {
        FThumbsOn = d[0] != 0;
        // Clearing the last time makes the next Tick send a round at once.
        FLastThumbs.reset();
      }
      return;
    case ckThumb:
      if (FIsViewer) ReceiveThumb(d);
      return;
    case ckHelperProfile:
    case ckHelperPicture:
      FBasic.HandleMessage(AMsg);
      return;
    case ckElevateAsk:
      if (!FIsViewer) Elevate();
      return;
    case ckElevateAnswer:
      if (FIsViewer) ElevateAnswer(d);
      return;
    default:
      return;
  }
}

void TSessionTools::Tick() {
  // File sending runs first, then thumbnails if the partner asked for them.
  SendStep();
  if (FThumbsOn) SendThumbs();
}

// --- chat and clipboard ---

bool TSessionTools::SendChat(const std::string& AText) {
  // Leading and trailing space is trimmed. FChats counts only messages that were actually posted.
  std::string text = Trim(AText);
  if (text.empty() || !SafePostText(ckChat, text, "Message")) return false;
  ++FChats;
  Log("You: " + text);
  return true;
}

void TSessionTools::ReceiveChat(const std::string& AText) {
  ++FChats;
  // Received text and the partner name are sanitized before they reach the log.
  std::string text = SanitizeText(AText);
  if (FIsViewer)
    Log("Other PC: " + text, true);
  else if (!FPartnerName.empty())
    Log(SanitizeText(FPartnerName) + ": " + text, true);
  else
    Log("Helper: " + text, true);
}

void TSessionTools::ClipboardChanged() {
  if (!FShareClip || !FEnv.Clipboard) return;
  std::optional<std::string> text;
  try {
    text = FEnv.Clipboard->Text();
  } catch (...) {
    return;
  }
  // ReceiveClip stores FLastClip before SetText. The change notice that SetText triggers then sees
  // the same text and does not echo it back.
  if (!text || text->empty() || *text == FLastClip) return;
  // A text is shared only if it is within the byte limit and CutUtf8 at KMaxClipChars leaves it
  // unchanged; otherwise it is silently skipped.
  if (text->size() > KMaxPartsBytes || CutUtf8(*text, KMaxClipChars).size() != text->size()) return;
  if (SafePostText(ckClip, *text, "Clipboard")) FLastClip = *text;
}

void TSessionTools::ReceiveClip(const std::string& AText) {
  // Text that is not valid UTF-8 is ignored, and errors from SetText are swallowed.
  if (!FShareClip || !FEnv.Clipboard || !IsValidUtf8(AText)) return;
  FLastClip = AText;
  try {
    FEnv.Clipboard->SetText(AText);
  } catch (...) {
  }
}

// --- description, monitors, thumbnails ---

void TSessionTools::Announce() {
  if (FIsViewer || !FEnv.Platform) return;
  IToolsPlatform& p = *FEnv.Platform;
  std::string computer = p.ComputerName();
  if (computer.empty()) computer = "?";
  // Format: computer|user|description. An empty computer name is sent as "?".
  SafePostText(ckInfo, NoBars(computer) + "|" + NoBars(p.UserName()) + "|" + NoBars(p.SystemDescription()),
               "Description");
  int primary = 0;
  std::vector<TRect> monitors = p.Monitors(primary);
  // Capped at 16, so the count fits in byte 0 and passes the viewer's check.
  if (monitors.size() > KMaxMonitors) monitors.resize(KMaxMonitors);
  FMonitors = monitors;
  // A primary index outside the list falls back to 0.
  FPrimary = primary >= 0 && static_cast<std::size_t>(primary) < monitors.size() ? primary : 0;
  // For example, 2 monitors give 1 + 2 × 17 = 35 bytes.
  TBytes msg(1 + monitors.size() * KMonitorRecord);
  msg[0] = static_cast<std::uint8_t>(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    std::uint8_t* r = &msg[1 + i * KMonitorRecord];
    const TRect& m = monitors[i];
    // Signed coordinates travel as uint32; ReceiveMonitors casts them back to int32.
    PutU32LE(r, static_cast<std::uint32_t>(m.Left));
    PutU32LE(r + 4, static_cast<std::uint32_t>(m.Top));
    PutU32LE(r + 8, static_cast<std::uint32_t>(m.Width()));
    PutU32LE(r + 12, static_cast<std::uint32_t>(m.Height()));
    r[16] = static_cast<int>(i) == FPrimary ? 1 : 0;
  }
  SafePost(ckMonitors, msg);
}

void TSessionTools::ReceiveInfo(const std::string& AText) {
  FRemoteInfo = SanitizeText(AText);
  auto f = SplitBars(FRemoteInfo);
  // The remote info is stored even with fewer than three fields; only the log line needs all
  // three.
  if (f.size() >= 3) Log("Connected to " + f[0] + " (user " + f[1] + "), " + f[2]);
}

void TSessionTools::ReceiveMonitors(TByteView AData) {
  // The count must be at most 16 and the data long enough. For a count of 2 that is at least 35
  // bytes; extra bytes are ignored.
  if (AData.empty() || AData[0] > KMaxMonitors || AData.size() < 1 + AData[0] * KMonitorRecord) return;
  std::vector<TRect> monitors;
  int primary = 0;
  for (int i = 0; i < AData[0]; ++i) {
    const std::uint8_t* r = &AData[1 + i * KMonitorRecord];
    auto left = static_cast<std::int32_t>(GetU32LE(r)), top = static_cast<std::int32_t>(GetU32LE(r + 4));
    auto w = static_cast<std::int32_t>(GetU32LE(r + 8)), h = static_cast<std::int32_t>(GetU32LE(r + 12));
    // Right and bottom are summed in 64 bits before narrowing. For example, left -1920 and width
    // 1920 give right 0.
    monitors.push_back(TRect{left, top, static_cast<std::int32_t>(std::int64_t{left} + w),
                             static_cast<std::int32_t>(std::int64_t{top} + h)});
    // The last record flagged 1 becomes primary. With none flagged, monitor 0 is primary.
    if (r[16] == 1) primary = i;
  }
  FMonitors = std::move(monitors);
  FPrimary = primary;
  // Thumbnails of monitors that no longer exist go.
  for (auto it = FThumbs.begin(); it != FThumbs.end();)
    it = it->first >= static_cast<int>(FMonitors.size()) ? FThumbs.erase(it) : std::next(it);
  if (OnMonitors) OnMonitors();
}

void TSessionTools::WantThumbnails(bool AOn) {
  std::uint8_t b = AOn ? 1 : 0;
  SafePost(ckThumbsWanted, TByteView(&b, 1));
}

void TSessionTools::SendThumbs() {
  // Sent only with at least two monitors and a channel backlog under 8, and at most once per 1500
  // ms.
  if (!FEnv.Platform || FMonitors.size() < 2 || !FChannel || FChannel->Backlog() >= KThumbBacklog) return;
  std::uint64_t now = Now();
  if (FLastThumbs && now - *FLastThumbs < KThumbMs) return;
  // The time is stored before sending, so a failed round still waits a full interval.
  FLastThumbs = now;
  for (std::size_t i = 0; i < FMonitors.size(); ++i) {
    const TRect& m = FMonitors[i];
    // Empty monitors are skipped, which also keeps Width() from being 0 in the division below.
    if (m.IsEmpty()) continue;
    int w = 192;
    // Width is fixed at 192 and height keeps the aspect ratio. For example, 1920×1080 gives 192 ×
    // 1080 / 1920 = 108, clamped to 8..1024.
    int h = static_cast<int>(std::lround(192.0 * static_cast<double>(m.Height()) / static_cast<double>(m.Width())));
    h = std::clamp(h, 8, 1024);
    TBytes bgr;
    try {
      if (!FEnv.Platform->Thumbnail(m, w, h, bgr) || bgr.size() != static_cast<std::size_t>(w) * h * 3) continue;
      TBytes packed = PackPicture(w, h, bgr);
      if (packed.empty()) continue;
      // The monitor index is put in front, as ReceiveThumb expects.
      packed.insert(packed.begin(), static_cast<std::uint8_t>(i));
      // If the channel cannot take every piece of this picture, the round ends. The remaining
      // monitors wait for the next interval.
      if (FChannel->Room() < TMsgChannel::PiecesFor(packed.size())) return;
      FChannel->PostBytes(ckThumb, packed);
    } catch (...) {
    }
  }
}

// Only indexes of announced monitors are kept, so at most 16 pictures of 1024 x 1024.
void TSessionTools::ReceiveThumb(TByteView AData) {
  // The message needs the index byte plus more than 4 bytes, and the index must be an announced
  // monitor. UnpackPicture gets 1024 as its size bound.
  if (AData.size() <= 5 || AData[0] >= FMonitors.size()) return;
  TThumb t;
  if (!UnpackPicture(AData.subspan(1), t.W, t.H, t.Bgr, 1024)) return;
  int index = AData[0];
  FThumbs[index] = std::move(t);
  if (OnThumb) OnThumb(index);
}

const TSessionTools::TThumb* TSessionTools::Thumb(int AIndex) const {
  // The pointer stays valid until the thumbnail is replaced, or erased by ReceiveMonitors.
  auto it = FThumbs.find(AIndex);
  return it == FThumbs.end() ? nullptr : &it->second;
}

void TSessionTools::PickMonitor(int AIndex) {
  // The index must fit the one-byte message. The helped side checks it against its own monitor
  // list.
  if (AIndex < 0 || AIndex > 255) return;
  std::uint8_t b = static_cast<std::uint8_t>(AIndex);
  SafePost(ckPick, TByteView(&b, 1));
}

// --- profile, restart, elevation ---

void TSessionTools::SendProfile() {
  try {
    FBasic.SendProfile();
  } catch (const std::exception& e) {
    Log(std::string("Not sent: ") + e.what());
  }
}

void TSessionTools::RequestRestart() {
  // Both request flags make RestartAsked true. ElevateAnswer clears only FElevateAsked.
  FRestartAsked = true;
  SafePost(ckRestartPC, {});
}

void TSessionTools::RequestElevate() {
  FElevateAsked = true;
  SafePost(ckElevateAsk, {});
}

void TSessionTools::Restart() {
  Log("Your helper is restarting this PC. Kelvo Out starts again after you sign in.", true);
  if (!FEnv.Platform) return;
  std::string error;
  // Arming the start after sign-in comes before the restart. If arming fails, it is logged and the
  // restart is still attempted.
  if (!FEnv.Platform->ArmRunOnce(error)) Log("The start after the restart could not be arranged: " + error);
  if (!FEnv.Platform->Restart(error)) Log("The restart was refused: " + error, true);
}

// No prompt exists to raise rights here: the answer says whether admin windows can be driven.
void TSessionTools::Elevate() {
  // The answer is 1 only when a platform exists and reports it can drive admin windows.
  std::uint8_t yes = FEnv.Platform && FEnv.Platform->CanDriveAdmin() ? 1 : 0;
  if (!yes) Log("Admin rights not given.", true);
  SafePost(ckElevateAnswer, TByteView(&yes, 1));
}

void TSessionTools::ElevateAnswer(TByteView AData) {
  if (AData.empty()) return;
  FElevateAsked = false;
  // Any byte other than 1 counts as not given.
  if (AData[0] == 1)
    Log("Admin support is already available on the other PC.", true);
  else
    Log("Admin rights were not given on the other PC (the Windows prompt was declined).", true);
}

std::function<std::unique_ptr<ISessionTools>(const TToolsSetup&)> MakeToolsFactory(
    TToolsEnv AEnv, std::function<void(TSessionTools&)> AOnCreated) {
  // Each instance gets its own copy of AEnv. AOnCreated runs before the instance is returned, so
  // handlers are attached before it is used.
  return [AEnv = std::move(AEnv), AOnCreated = std::move(AOnCreated)](const TToolsSetup& ASetup) {
    auto tools = std::make_unique<TSessionTools>(ASetup, AEnv);
    if (AOnCreated) AOnCreated(*tools);
    return std::unique_ptr<ISessionTools>(std::move(tools));
  };
}

}  // namespace kelvo
