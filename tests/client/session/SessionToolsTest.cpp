// Two session tools joined by two message channels over a lossy, reordering link in virtual
// time, each with its own download folder and history file in a temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "client/frames/FramePackets.h"
#include "client/session/KelvoTools.h"
#include "crypto/KelvoCrypto.h"
#include "tests/base/TempDir.h"
#include "tests/client/frames/LossyLink.h"

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

// Keeps the last text set and counts SetText calls, so a test can tell a received text was applied
// exactly once and never echoed.
class TFakeClipboard : public IToolsClipboard {
 public:
  std::optional<std::string> Text() override { return Value; }
  void SetText(const std::string& AText) override {
    Value = AText;
    ++Sets;
  }
  std::optional<std::string> Value;
  int Sets = 0;
};

// Fixed answers for one side. The '|' in the computer name tests how RemoteInfo joins fields. The
// primary index is 1. Thumbnails are filled with 0x40. Restart always fails with "not allowed",
// and ArmRunOnce and Restart count their calls.
class TFakePlatform : public IToolsPlatform {
 public:
  std::string ComputerName() override { return "desk|1"; }
  std::string UserName() override { return "ann"; }
  std::string SystemDescription() override { return "Debian GNU/Linux 12"; }
  std::vector<TRect> Monitors(int& APrimary) override {
    APrimary = 1;
    return Screens;
  }
  bool Thumbnail(const TRect&, int AW, int AH, TBytes& ABgr) override {
    ABgr.assign(static_cast<std::size_t>(AW) * AH * 3, 0x40);
    return true;
  }
  bool ArmRunOnce(std::string&) override {
    ++Armed;
    return true;
  }
  bool Restart(std::string& AError) override {
    ++Restarts;
    AError = "not allowed";
    return false;
  }
  bool CanDriveAdmin() override { return false; }
  // The monitor test expects thumbnail heights 108 and 154, which equal 192 * height / width for
  // these rects (1920x1080 and 1280x1024), rounded.
  std::vector<TRect> Screens{{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  int Armed = 0, Restarts = 0;
};

// One end of the session. Log collects every OnLog line, and Received() is the subfolder where
// incoming files must land.
struct TSide {
  TMsgChannel Channel;
  TFakeClipboard Clip;
  TFakePlatform Platform;
  std::unique_ptr<TSessionTools> Tools;
  std::vector<std::string> Log;
  fs::path Downloads, History;
  fs::path Received() const { return Downloads / "Kelvo Out"; }
};

class TToolsRig {
 public:
  explicit TToolsRig(std::uint32_t ASeed = 7, std::string AHelperName = "Helpdesk")
      : FLinks{sim::TLossyLink(ASeed, {}), sim::TLossyLink(ASeed + 1, {})} {
    for (int i = 0; i < 2; ++i) {
      TSide& s = Sides[i];
      // Side 0 is the helper and side 1 the helped, each with its own downloads and history paths
      // under the temporary tree.
      s.Downloads = Dir / (i == 0 ? "helper" : "helped") / "Downloads";
      s.History = Dir / (i == 0 ? "helper" : "helped") / "kelvo" / "Sessions.csv";
      // The helped side's partner name comes from AHelperName, which lets the chat test pass a
      // name with CR, LF and ';'.
      Open(i, i == 0 ? "Ann" : AHelperName);
    }
  }
  TSide& Helper() { return Sides[0]; }
  TSide& Helped() { return Sides[1]; }

  void Open(int AIndex, const std::string& APartner) {
    TSide& s = Sides[AIndex];
    // Only index 0 is marked as the helper; "123456789" is the partner ID that later appears in
    // the history file.
    TToolsSetup setup{&s.Channel, APartner, "123456789", AIndex == 0, {}};
    // The monotonic clock is Now; the wall clock is Wall plus Now. Advancing Now therefore moves
    // both, e.g. the 125 000 ms that becomes "2" minutes in the history.
    TToolsEnv env{&s.Clip, &s.Platform, [this] { return Now; }, [this] { return Wall + static_cast<std::int64_t>(Now); },
                  s.Downloads.string(), s.History.string()};
    s.Tools = std::make_unique<TSessionTools>(setup, env);
    // Capturing the side by reference is valid because Sides is a fixed array inside the rig.
    s.Tools->OnLog = [&s](const std::string& t, bool) { s.Log.push_back(t); };
  }

  // Runs 10 ms steps until the condition holds or the virtual time is used up.
  bool Run(const std::function<bool()>& ADone, std::uint64_t AMaxMs = 120'000) {
    // Each step first ticks both tools and pushes their outgoing packets into the links, then
    // delivers whatever each link releases at this time.
    for (std::uint64_t end = Now + AMaxMs; Now < end; Now += 10) {
      for (int i = 0; i < 2; ++i) {
        // Tools may have been reset; the channels are still pumped so acknowledgements keep
        // flowing.
        if (Sides[i].Tools) Sides[i].Tools->Tick();
        FLinks[i].Send(Sides[i].Channel.Poll(Now), Now);
      }
      for (int i = 0; i < 2; ++i) {
        TSide& to = Sides[1 - i];
        for (const TBytes& p : FLinks[i].Receive(Now)) {
          if (p.empty()) continue;
          // Acknowledgements only update the sending channel. Any other packet may complete zero
          // or more messages once reordered pieces are joined.
          if (p[0] == pkChannelAck) {
            to.Channel.HandleAck(p);
            continue;
          }
          for (const TChannelMsg& m : to.Channel.HandleMsg(p))
            if (to.Tools) to.Tools->HandleMessage(m);
        }
      }
      if (ADone()) return true;
    }
    // Checked once more after the time runs out, so a condition reached on the last step still
    // counts.
    return ADone();
  }
  bool Settle() {
    // Settled means neither channel has anything left in its backlog.
    return Run([this] { return Sides[0].Channel.Backlog() == 0 && Sides[1].Channel.Backlog() == 0; });
  }
  bool Logged(int AIndex, const std::string& AText) const {
    for (const std::string& l : Sides[AIndex].Log)
      if (l.find(AText) != std::string::npos) return true;
    return false;
  }

  // Declared before Sides, so the folder outlives the tools; destroying the tools writes the
  // history file into it.
  test::TTempDir Dir;
  TSide Sides[2];
  std::uint64_t Now = 0;
  std::int64_t Wall = 1'700'000'000'000;

 private:
  sim::TLossyLink FLinks[2];
};

TBytes Pattern(std::size_t ASize, std::uint32_t ASeed) {
  std::mt19937 r(ASeed);
  TBytes b(ASize);
  for (auto& x : b) x = static_cast<std::uint8_t>(r());
  return b;
}

TBytes ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& APath, TByteView AData) {
  std::ofstream out(APath, std::ios::binary);
  out.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

// Layout: 4-byte little-endian ID, 8-byte little-endian size, then the raw name with no
// terminator.
TBytes FileStart(std::uint32_t AID, std::int64_t ASize, const std::string& AName) {
  TBytes m(12);
  PutU32LE(m.data(), AID);
  PutU64LE(m.data() + 4, static_cast<std::uint64_t>(ASize));
  m.insert(m.end(), AName.begin(), AName.end());
  return m;
}

// With no data this is just the ID, as the tests send it for kinds 5 and 6, which the test
// comments describe as end and cancel.
TBytes FileMsg(std::uint32_t AID, TByteView AData = {}) {
  TBytes m(4);
  PutU32LE(m.data(), AID);
  m.insert(m.end(), AData.begin(), AData.end());
  return m;
}

std::vector<std::string> Names(const fs::path& AFolder) {
  std::vector<std::string> r;
  if (!fs::exists(AFolder)) return r;
  for (const auto& e : fs::directory_iterator(AFolder)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// Hands a payload to the tools as the channel delivers it: pieces flagged "more".
void FeedPieces(TSessionTools& ATools, std::uint8_t AKind, TByteView AData) {
  // A do-while, so an empty payload still produces one final empty piece. Every piece but the last
  // is flagged as having more to follow.
  std::size_t at = 0;
  do {
    std::size_t n = std::min(TMsgChannel::kPieceBytes, AData.size() - at);
    TBytes piece(AData.begin() + static_cast<std::ptrdiff_t>(at), AData.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    ATools.HandleMessage(TChannelMsg{AKind, at < AData.size(), std::move(piece)});
  } while (at < AData.size());
}

}  // namespace

TEST(SessionTools, ReceivedNamesStayInsideTheFolder) {
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "\xC3\xA9";  // 300 bytes
  const struct {
    std::string sent, saved;
  } cases[] = {
      {"../../x.txt", "x.txt"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"", "file"},
      {"..", "file"},
      {".", "file"},
      {std::string("n\0l.txt", 7), "n_l.txt"},
      {"line\r\nbreak", "line__break"},
      {longName, longName.substr(0, 254)},
  };
  // Only the part after the last '/' or '\' is kept. Empty, "." and ".." become "file". NUL, CR
  // and LF become '_'. The 300-byte name is cut to 254 bytes, 127 whole characters.
  for (const auto& c : cases) EXPECT_EQ(SafeReceivedName(c.sent), c.saved) << c.saved;
  EXPECT_EQ(NumberedName("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(NumberedName(".bashrc", 3), ".bashrc (3)");
  // Even with " (12)" and ".txt" added, the numbered name stays within 255 bytes.
  EXPECT_LE(NumberedName(longName + ".txt", 12).size(), 255u);

  // Over the link: every name lands in the folder, a clash gets the next free number, and a
  // symbolic link planted under the wanted name is neither followed nor replaced.
  TToolsRig rig;
  fs::create_directories(rig.Helped().Received());
  // The link target does not exist; if the receiver followed the link, writing x.txt would create
  // outside.txt.
  fs::create_symlink(rig.Dir / "outside.txt", rig.Helped().Received() / "x.txt");
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    // Each case is sent as start, one data byte 'z', then end.
    rig.Helper().Channel.PostBytes(3, FileStart(id, 1, c.sent));
    rig.Helper().Channel.PostBytes(4, FileMsg(id, TBytes{'z'}));
    rig.Helper().Channel.PostBytes(5, FileMsg(id++));
  }
  for (int i = 0; i < 2; ++i) {
    rig.Helper().Channel.PostBytes(3, FileStart(id, 0, "report.pdf"));
    rig.Helper().Channel.PostBytes(5, FileMsg(id++));
  }
  ASSERT_TRUE(rig.Settle());
  EXPECT_FALSE(fs::exists(rig.Dir / "outside.txt"));
  EXPECT_TRUE(fs::is_symlink(rig.Helped().Received() / "x.txt"));
  auto names = Names(rig.Helped().Received());
  // "../../x.txt" clashes with the planted link and becomes "x (2).txt". The two c.txt names and
  // the three "file" names take the next free numbers.
  for (const char* n : {"x (2).txt", "c.txt", "c (2).txt", "file", "file (2)", "file (3)", "n_l.txt", "line__break",
                        "report.pdf", "report (2).pdf"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_NE(std::find(names.begin(), names.end(), longName.substr(0, 254)), names.end());
  for (const auto& n : names) EXPECT_LE(n.size(), 255u);
}

TEST(SessionTools, FilesArriveWholeOverALossyLink) {
  TToolsRig rig;
  const std::size_t sizes[] = {0, 1146, 10 * 1024 * 1024};
  std::vector<std::string> paths;
  std::vector<TBytes> digests;
  for (std::size_t size : sizes) {
    auto path = rig.Dir / ("f" + std::to_string(size) + ".bin");
    // The seed is the size, so each file's content is fixed; its SHA-256 is compared after
    // arrival.
    TBytes data = Pattern(size, static_cast<std::uint32_t>(size));
    WriteAll(path, data);
    paths.push_back(path.string());
    digests.push_back(Sha256(data));
  }
  // Folders and pipes are never queued (a pipe would block the reader).
  ::mkfifo((rig.Dir / "pipe").c_str(), 0600);
  paths.push_back((rig.Dir / "pipe").string());
  // The folder itself, which must be skipped like the pipe.
  paths.push_back(rig.Dir.Path().string());
  std::vector<std::int64_t> progress;
  bool finalReport = false;
  rig.Helper().Tools->OnSendProgress = [&](const std::string& n, std::int64_t d, std::int64_t t, int) {
    // A report with an empty name and zero total marks the end of sending.
    if (n.empty() && t == 0) finalReport = true;
    if (t == 10 * 1024 * 1024) progress.push_back(d);
  };
  // Three of the five paths are regular files, so only those three are queued.
  EXPECT_EQ(rig.Helper().Tools->SendFiles(paths), 3);
  // Ten minutes of virtual time for 10 MiB over the lossy link.
  ASSERT_TRUE(rig.Run([&] { return rig.Logged(1, "Received f10485760.bin") && rig.Helper().Channel.Backlog() == 0; },
                      600'000));
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = rig.Helped().Received() / ("f" + std::to_string(sizes[i]) + ".bin");
    EXPECT_EQ(Sha256(ReadAll(got)), digests[i]) << sizes[i];
  }
  EXPECT_TRUE(rig.Logged(1, "Received f0.bin (in Downloads/Kelvo Out)"));
  EXPECT_TRUE(finalReport);
  ASSERT_GT(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(SessionTools, BrokenTransfersLeaveNoPartialFile) {
  TToolsRig rig;
  TSide& tx = rig.Helper();
  // Data past the announced size ends that transfer as a write error.
  tx.Channel.PostBytes(3, FileStart(1, 4, "short.txt"));
  tx.Channel.PostBytes(4, FileMsg(1, TBytes{'a', 'b', 'c'}));
  tx.Channel.PostBytes(4, FileMsg(1, TBytes{'d', 'e'}));
  tx.Channel.PostBytes(5, FileMsg(1));
  // An end before all data is reported incomplete.
  tx.Channel.PostBytes(3, FileStart(2, 10, "cut.txt"));
  tx.Channel.PostBytes(4, FileMsg(2, TBytes{'a'}));
  tx.Channel.PostBytes(5, FileMsg(2));
  // A start reusing an open ID drops the earlier file; a cancel deletes.
  tx.Channel.PostBytes(3, FileStart(3, 10, "first.txt"));
  tx.Channel.PostBytes(3, FileStart(3, 10, "second.txt"));
  tx.Channel.PostBytes(3, FileStart(4, 10, "cancelled.txt"));
  tx.Channel.PostBytes(6, FileMsg(4));
  ASSERT_TRUE(rig.Settle());
  EXPECT_TRUE(rig.Logged(1, "Could not save short.txt: more data than announced"));
  EXPECT_TRUE(rig.Logged(1, "Received cut.txt (incomplete: 1 bytes of 10 bytes)"));
  EXPECT_TRUE(rig.Logged(1, "Cancelled: cancelled.txt"));
  // short.txt was deleted after its error, while cut.txt is kept though incomplete.
  EXPECT_EQ(Names(rig.Helped().Received()), (std::vector<std::string>{"cut.txt", "second.txt"}));

  // Twenty announced files: at most eight are open, the rest are refused.
  for (std::uint32_t id = 10; id < 30; ++id) tx.Channel.PostBytes(3, FileStart(id, 100, "many.txt"));
  ASSERT_TRUE(rig.Settle());
  // The eight include second.txt, still open. After all twenty IDs are cancelled only it remains
  // open, so seven of the twenty were accepted.
  EXPECT_EQ(rig.Helped().Tools->OpenReceiveFiles(), 8u);
  EXPECT_TRUE(rig.Logged(1, "Could not save many.txt: too many files at once"));

  for (std::uint32_t id = 10; id < 30; ++id) tx.Channel.PostBytes(6, FileMsg(id));
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(rig.Helped().Tools->OpenReceiveFiles(), 1u);  // second.txt

  // The session ends in the middle of a real transfer: nothing partial stays.
  auto big = rig.Dir / "big.bin";
  WriteAll(big, Pattern(2 * 1024 * 1024, 3));
  tx.Tools->SendFiles({big.string()});
  ASSERT_TRUE(rig.Run([&] { return rig.Logged(1, "Receiving big.bin"); }));
  // Two hundred more milliseconds so part of big.bin is written before the session ends.
  rig.Run([] { return false; }, 200);
  // Destroying the helped tools removes both the partial big.bin and the still-open second.txt.
  rig.Helped().Tools.reset();
  EXPECT_EQ(Names(rig.Helped().Received()), std::vector<std::string>{"cut.txt"});
}

TEST(SessionTools, ClipboardTextsArriveWholeOrNotAtAllAndAreNotEchoed) {
  TToolsRig rig;
  TSide& a = rig.Helper();
  TSide& b = rig.Helped();
  a.Clip.Value = "h\xC3\xA9llo";
  a.Tools->ClipboardChanged();
  a.Tools->ClipboardChanged();  // the same text again is not sent again
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(b.Clip.Value, a.Clip.Value);
  // Two change notices for the same text led to one SetText.
  EXPECT_EQ(b.Clip.Sets, 1);
  b.Tools->ClipboardChanged();  // the notice caused by setting it is not echoed back
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(a.Clip.Sets, 0);

  // 600 000 x "é": within the character limit but twice that in bytes. The sender refuses it
  // and a receiver fed the pieces anyway delivers nothing cut.
  std::string big;
  // 600 000 two-byte characters make 1 200 000 bytes.
  for (int i = 0; i < 600'000; ++i) big += "\xC3\xA9";
  a.Clip.Value = big;
  a.Tools->ClipboardChanged();
  // The sender refuses the text before posting anything, so the backlog stays empty.
  EXPECT_EQ(a.Channel.Backlog(), 0u);
  // Feeding the pieces directly skips the sender's check; the receiver must drop the whole text
  // and keep the old value.
  FeedPieces(*b.Tools, 2, Utf8Bytes(big));
  EXPECT_EQ(b.Clip.Value, "h\xC3\xA9llo");
  // The largest text that fits arrives whole.
  std::string fits;
  while (fits.size() + 2 <= TSessionTools::KMaxPartsBytes) fits += "\xC3\xA9";
  a.Clip.Value = fits;
  a.Tools->ClipboardChanged();
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(b.Clip.Value, fits);
}

TEST(SessionTools, ThumbnailsAreBoundedByTheAnnouncedMonitors) {
  TToolsRig rig;
  // The helped side announces its monitors and system details, which the viewer receives.
  rig.Helped().Tools->Announce();
  int picked = -1;
  rig.Helped().Tools->OnPickMonitor = [&](const TRect& r) { picked = r.Left; };
  ASSERT_TRUE(rig.Settle());
  TSessionTools& viewer = *rig.Helper().Tools;
  ASSERT_EQ(viewer.Monitors().size(), 2u);
  EXPECT_EQ(viewer.Monitors()[1], (TRect{1920, 0, 3200, 1024}));
  EXPECT_EQ(viewer.PrimaryMonitor(), 1);
  // The '|' inside the computer name is replaced by '/', and the fields are joined with '|'.
  EXPECT_EQ(viewer.RemoteInfo(), "desk/1|ann|Debian GNU/Linux 12");
  viewer.PickMonitor(1);
  // Index 7 is outside the two announced monitors; the pick stays at monitor 1, whose left edge is
  // 1920.
  viewer.PickMonitor(7);
  viewer.WantThumbnails(true);
  ASSERT_TRUE(rig.Run([&] { return viewer.Thumb(1) != nullptr; }));
  EXPECT_EQ(picked, 1920);
  EXPECT_EQ(viewer.Thumb(0)->H, 108);
  EXPECT_EQ(viewer.Thumb(1)->H, 154);

  // A peer sending 256 large thumbnails: only the announced indexes are kept.
  TBytes px(1024u * 1024u * 3u, 0x11);
  TBytes packed = PackPicture(1024, 1024, px);
  for (int i = 0; i < 256; ++i) {
    TBytes m = packed;
    // The first byte is the monitor index, and kind 14 carries a thumbnail.
    m.insert(m.begin(), static_cast<std::uint8_t>(i));
    FeedPieces(viewer, 14, m);
  }
  EXPECT_EQ(viewer.Thumb(1)->W, 1024);
  // Index 1 was replaced by the large picture, and index 0 was too (checked below). No index past
  // the two announced monitors is stored.
  for (int i = 2; i < 256; ++i) ASSERT_EQ(viewer.Thumb(i), nullptr) << i;
  // A picture that inflates beyond its announced size is refused.
  TBytes over = PackPicture(16, 16, TBytes(16 * 16 * 3 + 1, 1));
  over.insert(over.begin(), 0);
  viewer.HandleMessage(TChannelMsg{14, false, over});
  EXPECT_EQ(viewer.Thumb(0)->W, 1024);
}

TEST(SessionTools, ChatRestartAdminAndHistory) {
  TToolsRig rig(11, "Bob\r\nEvil;Corp");
  TSide& helper = rig.Helper();
  TSide& helped = rig.Helped();
  // Whitespace only is refused; the text that is sent is trimmed, as the log lines show.
  EXPECT_FALSE(helper.Tools->SendChat("   "));
  EXPECT_TRUE(helper.Tools->SendChat(" hi there "));
  EXPECT_TRUE(helped.Tools->SendChat("hello"));
  helper.Tools->RequestRestart();
  helper.Tools->RequestElevate();
  EXPECT_TRUE(helper.Tools->RestartAsked());
  ASSERT_TRUE(rig.Settle());
  EXPECT_TRUE(rig.Logged(0, "You: hi there"));
  // CR and LF each become a space, giving two spaces between "Bob" and "Evil".
  EXPECT_TRUE(rig.Logged(1, "Bob  Evil;Corp: hi there"));
  EXPECT_TRUE(rig.Logged(0, "Other PC: hello"));
  // The restart request made the helped side arm the run-once start and then call Restart, which
  // failed.
  EXPECT_EQ(helped.Platform.Armed, 1);
  EXPECT_EQ(helped.Platform.Restarts, 1);
  EXPECT_TRUE(rig.Logged(1, "The restart was refused: not allowed"));
  // The fake platform's CanDriveAdmin is false, so the request for admin rights is answered as
  // refused.
  EXPECT_TRUE(rig.Logged(0, "Admin rights were not given on the other PC"));

  // A full channel never throws into the caller: it logs "not sent".
  TMsgChannel tiny(1);
  TToolsSetup setup{&tiny, "x", "1", true, {}};
  // No clipboard, platform or clocks; sending chat needs none of them.
  TSessionTools small(setup, TToolsEnv{nullptr, nullptr, {}, {}, rig.Dir.Path().string(),
                                       (rig.Dir / "h.csv").string()});
  std::vector<std::string> log;
  small.OnLog = [&](const std::string& t, bool) { log.push_back(t); };
  EXPECT_TRUE(small.SendChat("one"));
  EXPECT_NO_THROW(EXPECT_FALSE(small.SendChat("two")));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("Not sent"), std::string::npos);

  // 125 000 ms is 2 minutes 5 seconds, written as 2 minutes.
  rig.Now += 125'000;
  // Destroying the tools writes this session's history row.
  helped.Tools.reset();
  rig.Open(1, "Bob");  // a second session appends under the same header
  helped.Tools.reset();
  std::ifstream in(helped.History);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One header line and one row per session.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Start;End;Minutes;Role;Partner ID;Partner;Remote PC;Files sent;Files received;Chat messages");
  // ';' separates fields, so the one in the partner name became ','. The remote PC is empty; then
  // come 0 files sent, 0 received and 2 chat messages.
  EXPECT_NE(lines[1].find(";2;Helped;123456789;Bob  Evil,Corp;;0;0;2"), std::string::npos) << lines[1];
}
