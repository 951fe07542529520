// The manager's window offscreen against a scripted relay: the status report in the overview,
// the lists keeping their selection, the log across a relay restart and its trimming, and the
// header for each state of the service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QAbstractButton>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QTabWidget>

#include "manager/ManagerMain.h"
#include "tests/manager/ManagerTestSupport.h"

namespace kelvo {
namespace {

std::string StatusText(const std::string& AStarted, const std::vector<std::string>& AClientRows,
                       const std::vector<std::string>& ASessions = {}, const std::vector<std::string>& AWarnings = {}) {
  // Builds a relay STATUS reply: CRLF-separated key=value lines, then the [clients], [sessions]
  // and [warnings] sections, each row after a CRLF. online always equals the number of client
  // rows, and an empty section is just its heading.
  std::string T = "version=1.4\r\nport=47800\r\nlistening=True\r\ntcpport=8443,443\r\ntcp.listening=True\r\n"
                  "tcp.ports=8443\r\nfwd.packets=12\r\nfwd.bytes=3.0 KB\r\nfwd.dropped=1\r\nfwd.pairs=1\r\n"
                  "started=" + AStarted + "\r\nuptime=01:02:03\r\nconsole=False\r\nserverkey=AB12 CD34 EF56 7890\r\n"
                  "datadir=/var/lib/kelvo-relay\r\nvia=198.51.100.1 (2)\r\nonline=" +
                  std::to_string(AClientRows.size()) +
                  "\r\ninsession=1\r\npeak=3\r\nsecure=2\r\nuniqueips=2\r\nhandshakes=9\r\nconnects=4\r\n"
                  "introduced=3\r\nwrongid=1\r\nbrand.name=\r\nbrand.logo=\r\nbytesin=1.5 KB\r\npacketsin=20\r\n"
                  "memory=5.0 MB\r\n[clients]";
  for (const auto& R : AClientRows) T += "\r\n" + R;
  T += "\r\n[sessions]";
  for (const auto& S : ASessions) T += "\r\n" + S;
  T += "\r\n[warnings]";
  for (const auto& W : AWarnings) T += "\r\n" + W;
  return T;
}

std::string Row(const std::string& AId) {
  // Seven tab-separated columns; the client list shows the second address in column 2 and the last
  // field in column 6.
  return AId + "\t198.51.100.1:4000\t192.168.1.5:5000\t00:01:00\t2 s\twaiting\t00:09:00";
}

std::map<std::string, std::string> Overview(QTreeWidget* AList) {
  // Maps each overview row's label (column 0) to its value (column 1); a repeated label keeps its
  // last value.
  std::map<std::string, std::string> M;
  for (int i = 0; i < AList->topLevelItemCount(); ++i)
    M[AList->topLevelItem(i)->text(0).toStdString()] = AList->topLevelItem(i)->text(1).toStdString();
  return M;
}

class ManagerForm : public ::testing::Test {
 protected:
  // The offscreen platform needs no display, yet grab() still renders the window for the
  // screenshots.
  void SetUp() override { test::App("offscreen"); }
};

TEST_F(ManagerForm, StatusFillsTheOverviewAndListsKeepTheirSelection) {
  test::TManagerWorld World;
  std::string Status = StatusText("2026-12-14 10:00", {Row("111 111 111"), Row("222 222 222")},
                                  {"333 333 333\t222 222 222\t00:05:00"}, {"No packets for 10 minutes."});
  // The handler gets each request split into fields, with F[0] as the command. Captured state that
  // changes while the form runs is changed under World.Lock().
  World.Serve([&](const std::vector<std::string>& F) -> std::string {
    if (F[0] == "STATUS") return Status;
    if (F[0] == "EVENTS") return "NEXT\t0";
    return "ERR\tunexpected";
  });
  TManagerForm Form(false);
  Form.resize(1000, 760);
  Form.Tick();
  // console=False in the reply makes the relay show as the system service.
  EXPECT_EQ(Form.HeaderText(), "Service running");
  auto* List = Form.findChild<QTreeWidget*>("overview");
  auto Rows = Overview(List);
  EXPECT_EQ(List->topLevelItem(0)->text(0), "Relay version");
  EXPECT_EQ(Rows["Relay version"], "1.4");
  EXPECT_EQ(Rows["Running as"], "the system service (kelvo-relay.service)");
  // Only tcp.ports (8443) appears here, not the configured tcpport list 8443,443.
  EXPECT_EQ(Rows["Listening"], "47800, TCP 8443 (fallback)");
  EXPECT_EQ(Rows["Passed on (no direct path)"], "12 packets, 3.0 KB   (sessions now 1, dropped 1)");
  EXPECT_EQ(Rows["Clients online"], "2   (peak 3)");
  // Built from connects, introduced and wrongid.
  EXPECT_EQ(Rows["Connect requests"], "4   (introduced 3, wrong ID 1)");
  // brand.name and brand.logo are both empty in this reply.
  EXPECT_EQ(Rows["Company name shown in Kelvo Out"], "(none), no logo");
  EXPECT_EQ(Rows["Uptime, last 24 hours"], "-");
  EXPECT_EQ(Rows["Memory"], "5.0 MB");
  auto* Clients = Form.findChild<QTreeWidget*>("clients");
  ASSERT_EQ(Clients->topLevelItemCount(), 2);
  EXPECT_EQ(Clients->topLevelItem(1)->text(2), "192.168.1.5:5000");
  EXPECT_EQ(Clients->topLevelItem(1)->text(6), "00:09:00");
  auto* Sessions = Form.findChild<QTreeWidget*>("sessions");
  ASSERT_EQ(Sessions->topLevelItemCount(), 1);
  EXPECT_EQ(Sessions->topLevelItem(0)->text(1), "222 222 222");
  EXPECT_NE(Form.findChild<QLabel*>("warnings")->text().toStdString().find("No packets for 10 minutes."),
            std::string::npos);
  Form.grab().save(QString::fromStdString(test::Screenshots() + "/manager-overview-offscreen.png"));

  // A new client arrives first in the list: the selection stays on the same ID.
  Clients->setCurrentItem(Clients->topLevelItem(1));
  {
    std::lock_guard<std::mutex> Guard(World.Lock());
    Status = StatusText("2026-12-14 10:00", {Row("999 999 999"), Row("111 111 111"), Row("222 222 222")});
  }
  Form.Tick();
  ASSERT_EQ(Clients->topLevelItemCount(), 3);
  ASSERT_NE(Clients->currentItem(), nullptr);
  EXPECT_EQ(Clients->currentItem()->text(0), "222 222 222");
  EXPECT_TRUE(Clients->currentItem()->isSelected());
  EXPECT_EQ(Clients->selectedItems().size(), 1);
}

// Events numbered per run: a restarted relay counts from 1 again and may already be past the
// number the manager saw last.
TEST_F(ManagerForm, RelayRestartShowsTheLineOnceAndEveryEventOfTheNewRun) {
  test::TManagerWorld World;
  std::string Started = "2026-12-14 10:00";
  std::vector<std::string> Events;
  for (int i = 1; i <= 5; ++i) Events.push_back("old run " + std::to_string(i));
  World.Serve([&](const std::vector<std::string>& F) -> std::string {
    if (F[0] == "STATUS") return StatusText(Started, {});
    if (F[0] != "EVENTS") return "ERR\tunexpected";
    // The last number the manager saw comes in F[1], and a missing or empty field counts as 0. The
    // reply gives the total as NEXT, then only the events after that number.
    const std::size_t After = F.size() > 1 && !F[1].empty() ? std::stoul(F[1]) : 0;
    std::string Reply = "NEXT\t" + std::to_string(Events.size());
    for (std::size_t i = After; i < Events.size(); ++i) Reply += "\r\n" + Events[i];
    return Reply;
  });
  TManagerForm Form(false);
  Form.Tick();
  // The first run's five events.
  ASSERT_EQ(Form.Log().Lines().size(), 5u);
  {
    std::lock_guard<std::mutex> Guard(World.Lock());
    // The relay restarts with a new start time and numbers from 1 again, and 8 events are already
    // past the 5 the manager saw. Asking after 5 alone would therefore return only new runs 6 to
    // 8.
    Started = "2026-12-14 10:07";
    Events.clear();
    for (int i = 1; i <= 8; ++i) Events.push_back("new run " + std::to_string(i));
  }
  Form.Tick();
  // A second Tick must not repeat the restart line or any event.
  Form.Tick();
  std::vector<std::string> Lines(Form.Log().Lines().begin(), Form.Log().Lines().end());
  std::vector<std::string> Want;
  for (int i = 1; i <= 5; ++i) Want.push_back("old run " + std::to_string(i));
  Want.push_back("----- the relay started again at 2026-12-14 10:07 -----");
  for (int i = 1; i <= 8; ++i) Want.push_back("new run " + std::to_string(i));
  EXPECT_EQ(Lines, Want);
  EXPECT_EQ(Form.findChild<QPlainTextEdit*>("log")->toPlainText().toStdString(),
            [&] {
              std::string All;
              // The widget holds the same lines joined by single newlines, with no trailing
              // newline.
              for (const auto& L : Want) All += (All.empty() ? "" : "\n") + L;
              return All;
            }());
}

TEST_F(ManagerForm, LogTrimsPast5000LinesIntoTheDailyFile) {
  struct TCase {
    const char* Name;
    bool LogsFolderBlocked;
  } Cases[] = {{"saved", false}, {"save fails", true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    test::TManagerWorld World;
    // A regular file at the Logs path makes the daily log file impossible to write.
    if (C.LogsFolderBlocked) std::ofstream(World.Dir() + "/Logs") << "a file where the folder belongs";
    World.Serve([&](const std::vector<std::string>& F) -> std::string {
      if (F[0] == "STATUS") return StatusText("2026-12-14 10:00", {});
      if (F[0] != "EVENTS") return ControlNotAvailable(F[0]);
      // Every reply claims 5001 events, but only a request after 0 carries them, so a repeated
      // request adds nothing.
      std::string Reply = "NEXT\t5001";
      if (F[1] == "0")
        for (int i = 1; i <= 5001; ++i) Reply += "\r\nevent " + std::to_string(i);
      return Reply;
    });
    TManagerForm Form(false);
    Form.Tick();
    const auto& Lines = Form.Log().Lines();
    // With 5001 lines, the oldest 1001 move out and 4000 remain (event 1002 to event 5001), behind
    // one note line at index 0, making 4001 in all.
    ASSERT_EQ(Lines.size(), 4001u);
    EXPECT_EQ(Lines[1], "event 1002");
    EXPECT_EQ(Lines.back(), "event 5001");
    const std::string File = Form.Log().TodayFile();
    if (C.LogsFolderBlocked) {
      // When saving fails, the note names the file and the error, and points to the relay's own
      // log.
      EXPECT_EQ(Lines[0].rfind("(1001 older lines could not be saved to " + File + ": ", 0), 0u) << Lines[0];
      EXPECT_NE(Lines[0].find("The relay's own log file still has them.)"), std::string::npos);
      continue;
    }
    EXPECT_EQ(Lines[0], "(1001 older lines are in " + File + ")");
    std::ifstream In(File);
    std::vector<std::string> Saved;
    for (std::string L; std::getline(In, L);) Saved.push_back(L);
    ASSERT_EQ(Saved.size(), 1001u);
    // getline splits only at LF, so the trailing CR shows the saved file uses CRLF line ends.
    EXPECT_EQ(Saved.front(), "event 1\r");
    EXPECT_EQ(Saved.back(), "event 1001\r");
    // The visible log holds the same 4001 lines, note included.
    EXPECT_EQ(Form.findChild<QPlainTextEdit*>("log")->blockCount(), 4001);
  }
}

TEST_F(ManagerForm, HeaderFollowsTheServiceState) {
  test::TManagerWorld World;
  World.Serve([](const std::vector<std::string>& F) -> std::string {
    // Every request other than STATUS gets an empty EVENTS reply.
    return F[0] == "STATUS" ? StatusText("2026-12-14 10:00", {}) : "NEXT\t0";
  });
  TManagerForm Form(false);
  struct TCase {
    const char* Load;
    const char* Active;
    const char* Header;
  } Cases[] = {
      {"not-found", "inactive", "Service not installed"}, {"loaded", "inactive", "Service stopped"},
      {"loaded", "failed", "Service stopped"},            {"loaded", "activating", "Service starting..."},
      {"loaded", "deactivating", "Service stopping..."},  {"loaded", "reloading", "Service busy..."},
      {"loaded", "active", "Service running"},
  };
  for (const TCase& C : Cases) {
    // SetService sets the load and active states the form reads. failed shows as stopped, and
    // reloading as busy.
    World.SetService(C.Load, C.Active);
    Form.Tick();
    EXPECT_EQ(Form.HeaderText().toStdString(), C.Header) << C.Load << " " << C.Active;
  }
  // With systemctl broken, the header starts with a fixed prefix followed by the error.
  World.BreakSystemctl();
  Form.Tick();
  EXPECT_EQ(Form.HeaderText().toStdString().rfind("Service state unknown: ", 0), 0u);

  // Running, but nobody answers on the socket.
  World.SetService("loaded", "active");
  // The service state still says active, but the control socket no longer answers.
  World.StopServing();
  Form.Tick();
  EXPECT_EQ(Form.HeaderText().toStdString(), std::string("Service running, but not answering: ") + KControlNotAnswering);
  std::ifstream Calls(World.Dir() + "/systemctl.calls");
  std::string First;
  std::getline(Calls, First);
  // The first recorded systemctl call is the state query, with both properties asked for in one
  // show command.
  EXPECT_EQ(First, "show --property=LoadState,ActiveState kelvo-relay.service");
}

// The brand sheet is there only when the relay keeps a brand; Save sends the name and the
// chosen picture, and the name shows in the overview with the next status report.
TEST_F(ManagerForm, BrandSheetFollowsWhatTheRelayServes) {
  test::TManagerWorld World;
  bool HasBrand = false;
  std::string Name = "Old Name", Logo;
  std::vector<std::string> Sets;
  World.Serve([&](const std::vector<std::string>& F) -> std::string {
    if (F[0] == "STATUS") {
      std::string S = StatusText("2026-12-14 10:00", {});
      // "brand.name=" is 11 characters long, so the empty value after it is replaced by the
      // current Name.
      return S.replace(S.find("brand.name="), 11, "brand.name=" + Name);
    }
    if (F[0] == "EVENTS") return "NEXT\t0";
    // Without a brand store, every other command gets the not-available answer.
    if (!HasBrand) return ControlNotAvailable(F[0]);
    // Tab-separated: the name, a hash marker present only when a logo is held, then the logo
    // itself.
    if (F[0] == "BRANDGET") return Name + "\t" + (Logo.empty() ? "" : "HASH") + "\t" + Logo;
    if (F[0] == "BRANDSET") {
      // BRANDSET must carry exactly a name and a logo field. The logo field is "-" to remove the
      // logo, empty to keep it, and anything else to replace it.
      Sets.push_back(F.size() == 3 ? F[1] + "|" + F[2] : "bad field count");
      Name = F[1];
      if (F[2] == "-") Logo.clear();
      else if (!F[2].empty()) Logo = F[2];
      return "OK";
    }
    return "ERR\tunexpected";
  });
  {
    // This form is destroyed at the end of the block, and a fresh one is built after HasBrand
    // changes.
    TManagerForm Form(false);
    Form.Tick();
    auto* Sheets = Form.findChild<QTabWidget*>("settings");
    EXPECT_FALSE(Sheets->isTabVisible(2)) << "a relay without a brand store";
  }
  {
    std::lock_guard<std::mutex> Guard(World.Lock());
    HasBrand = true;
  }
  TManagerForm Form(false);
  Form.Tick();
  auto* Sheets = Form.findChild<QTabWidget*>("settings");
  ASSERT_TRUE(Sheets->isTabVisible(2));
  Form.findChild<QTabWidget*>("tabs")->setCurrentIndex(2);
  Sheets->setCurrentIndex(2);
  EXPECT_EQ(Form.findChild<QLineEdit*>("brandName")->text(), "Old Name");

  const std::string Png = World.Dir() + "/logo.png";
  QImage Picture(40, 20, QImage::Format_RGB32);
  Picture.fill(Qt::darkCyan);
  ASSERT_TRUE(Picture.save(QString::fromStdString(Png)));
  Form.ChooseLogoFile(QString::fromStdString(Png));
  // The tab would split the request's fields, and Sets[0] shows the name arrives with a space in
  // its place.
  Form.findChild<QLineEdit*>("brandName")->setText("Acme\tHelp");
  Form.findChild<QAbstractButton*>("brandSave")->click();
  QFile File(QString::fromStdString(Png));
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  ASSERT_EQ(Sets.size(), 1u);
  // The logo is sent as the base64 of the file's bytes, which are read back from the same file for
  // the comparison.
  EXPECT_EQ(Sets[0], "Acme Help|" + File.readAll().toBase64().toStdString());
  EXPECT_EQ(Form.findChild<QLabel*>("brandInfo")->text().toStdString().rfind("Saved.", 0), 0u);
  Form.grab().save(QString::fromStdString(test::Screenshots() + "/manager-settings-brand-offscreen.png"));

  // Saving again without a new picture keeps the logo.
  Form.findChild<QAbstractButton*>("brandSave")->click();
  ASSERT_EQ(Sets.size(), 2u);
  EXPECT_EQ(Sets[1], "Acme Help|");
  Form.Tick();
  // The scripted reply always has an empty brand.logo, so the overview says no logo even though
  // the handler holds one.
  EXPECT_EQ(Overview(Form.findChild<QTreeWidget*>("overview"))["Company name shown in Kelvo Out"],
            "Acme Help, no logo") << "the scripted status has no logo hash";
}

// A request that takes longer than the ordinary time-out gets its answer, with the busy
// indicator up and the refresh leaving the relay alone meanwhile.
TEST_F(ManagerForm, LongRequestWaitsWithABusyIndicator) {
  test::TManagerWorld World;
  // Counts STATUS requests; it is read under World.Lock(), because the handler updates it while
  // the test runs.
  int Statuses = 0;
  World.Serve([&](const std::vector<std::string>& F) -> std::string {
    if (F[0] == "SUPPORTARCHIVE") {
      // Sleeps past the ordinary time-out, so only the long time-out can get this answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(TManagerForm::KRequestTimeoutMs + 500));
      return "OK\t/var/lib/kelvo-relay/SupportSessions-archive.zip";
    }
    if (F[0] == "STATUS") ++Statuses;
    return F[0] == "STATUS" ? StatusText("2026-12-14 10:00", {}) : "NEXT\t0";
  });
  TManagerForm Form(false);
  Form.Tick();
  std::string Reply;
  // Failed starts as true, so the check fails unless the callback clears it.
  bool Done = false, Failed = true;
  Form.RequestInBackground("SupportArchive", TManagerForm::KLongRequestTimeoutMs,
                           [&](const std::string& AReply, bool AFailed) {
                             Reply = AReply;
                             Failed = AFailed;
                             Done = true;
                           });
  EXPECT_TRUE(Form.Busy());
  EXPECT_FALSE(Form.findChild<QWidget*>("busy")->isHidden());
  const int Before = [&] {
    std::lock_guard<std::mutex> Guard(World.Lock());
    return Statuses;
  }();
  // A Tick while the request is busy must not send STATUS; Before is compared at the end.
  Form.Tick();
  // Waits for the callback to set Done, over up to 600 rounds of event handling plus a 25 ms sleep
  // each, at least 15 seconds of sleeping in all.
  for (int i = 0; i < 600 && !Done; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(Done);
  EXPECT_FALSE(Failed) << Reply;
  EXPECT_EQ(Reply, "OK\t/var/lib/kelvo-relay/SupportSessions-archive.zip");
  EXPECT_FALSE(Form.Busy());
  EXPECT_TRUE(Form.findChild<QWidget*>("busy")->isHidden());
  std::lock_guard<std::mutex> Guard(World.Lock());
  EXPECT_EQ(Statuses, Before) << "no refresh while the long request ran";
}

}  // namespace
}  // namespace kelvo
