// The broker thread and the GUI's client over a real socket, with a fake display behind the
// broker. The test program is both: it serves itself, so it is the "installed program file".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "client/broker/BrokerClient.h"
#include "client/broker/PrivilegedDesktopThread.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

using test::TTempFolder;

// The reply's first byte tells whether a full picture was asked for and the second is always 42; a
// positive *FFailCaptures refuses that many captures first, counting down.
struct TFakeDesktop : IBrokerDesktop {
  TFakeDesktop(std::atomic<int>* AInjected, std::atomic<int>* AFailCaptures)
      : FInjected(AInjected), FFailCaptures(AFailCaptures) {}
  bool Capture(bool AFull, const TRect&, TBytes& AUpdate) override {
    if (FFailCaptures && *FFailCaptures > 0) {
      --*FFailCaptures;
      return false;
    }
    AUpdate = {AFull ? std::uint8_t{1} : std::uint8_t{0}, 42};
    return true;
  }
  bool Inject(const TInputEvent&, const TRect&) override {
    if (FInjected) ++*FInjected;
    return true;
  }
  std::atomic<int>* FInjected;
  std::atomic<int>* FFailCaptures;
};

// Starts the broker thread as soon as it is built; the log callback runs on that thread, so the
// lines are kept under a lock and handed out as copies.
class TBroker {
 public:
  TBroker(const std::string& AFolder, const std::string& AProgram, const ITickClock& AClock,
          std::atomic<int>* AInjected = nullptr, std::atomic<int>* AFailCaptures = nullptr) {
    TBrokerThreadSetup setup;
    setup.SessionId = "c7";
    // The broker serves the user running the test, so the socket is expected to belong to geteuid.
    setup.SessionUid = geteuid();
    setup.SocketFolder = AFolder;
    // Clients whose executable path differs from AProgram are refused; most tests pass the test
    // binary itself so that this process is accepted.
    setup.Program = AProgram;
    setup.CreateDesktop = [AInjected, AFailCaptures] { return std::make_unique<TFakeDesktop>(AInjected, AFailCaptures); };
    setup.Log = [this](const std::string& AText) {
      std::lock_guard<std::mutex> lock(FLock);
      FLines.push_back(AText);
    };
    setup.Clock = &AClock;
    FThread = std::make_unique<TPrivilegedDesktopThread>(std::move(setup));
    FThread->Start();
  }
  TPrivilegedDesktopThread& Thread() { return *FThread; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }
  // Waits (bounded) until at least ACount lines were logged.
  std::vector<std::string> WaitLines(std::size_t ACount) {
    // Up to 500 polls 10 ms apart, about five seconds; it returns whatever was logged, even when
    // fewer than ACount lines came.
    for (int i = 0; i < 500 && Lines().size() < ACount; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Lines();
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
  std::unique_ptr<TPrivilegedDesktopThread> FThread;
};

std::string SelfProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TBrokerClientSetup ClientSetup(const TTempFolder& ADir, const ITickClock& AClock) {
  TBrokerClientSetup setup;
  // The same folder and session id that TBroker uses, so that the client finds the broker's
  // socket.
  setup.SocketPath = BrokerSocketPath(ADir / "run", "c7");
  setup.LogPath = ADir / "state/kelvo/KelvoBroker.log";
  setup.Clock = &AClock;
  return setup;
}

const TRect KArea{0, 0, 640, 480};

TEST(BrokerThread, SessionSwitchesTheBrokerOnAndOffAroundCaptures) {
  TTempFolder dir;
  TManualTickClock clock;
  TBroker broker(dir / "run", SelfProgram(), clock);
  ASSERT_EQ(broker.WaitLines(1), std::vector<std::string>{"Desktop broker pipe ready in session c7"});
  struct stat st{};
  ASSERT_EQ(lstat(BrokerSocketPath(dir / "run", "c7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  TBrokerClient client(ClientSetup(dir, clock));
  TBytes update;
  // Pings are answered while the flag is clear, and a refused capture leaves the connection open
  // for the next request.
  EXPECT_TRUE(client.BrokerPing()) << "a ping is answered while not allowed";
  EXPECT_FALSE(client.CaptureThroughBroker(true, KArea, update)) << "no session wants the broker yet";
  EXPECT_FALSE(client.BrokerRequest(bkCapture, CaptureRequestPayload(true, KArea), update));
  EXPECT_TRUE(client.BrokerRequest(bkPing, {}, update)) << "a refusal leaves the connection open";

  client.BrokerSessionActive(true);
  EXPECT_TRUE(client.Allowed());
  ASSERT_TRUE(client.CaptureThroughBroker(true, KArea, update));
  EXPECT_EQ(update, (TBytes{1, 42}));
  EXPECT_EQ(client.DeliverInput(TInputEvent{1, 1, 5, 5, 0}, KArea), IInputBroker::brDone);

  // Another session of the same process keeps it on until the last one ends.
  client.BrokerSessionActive(true);
  client.BrokerSessionActive(false);
  EXPECT_TRUE(client.Allowed());
  client.BrokerSessionActive(false);
  EXPECT_FALSE(client.Allowed());
  EXPECT_FALSE(client.CaptureThroughBroker(true, KArea, update));
  EXPECT_EQ(client.DeliverInput(TInputEvent{1, 1, 5, 5, 0}, KArea), IInputBroker::brNotUsed);
  // The extra "off" leaves the count at zero, so one "on" afterwards is enough to be allowed
  // again.
  client.BrokerSessionActive(false);  // never below zero
  client.BrokerSessionActive(true);
  EXPECT_TRUE(client.Allowed());

  // A length above 16 MiB ends the connection; the next call opens a new one, not allowed.
  client.BrokerClose();
  TLocalSocket raw = ConnectLocal(BrokerSocketPath(dir / "run", "c7"), 1000);
  ASSERT_TRUE(raw.Valid());
  // 17 << 20 is 17 MiB, over the 16 MiB limit; the broker is expected to close without answering,
  // so ReadAll fails within five seconds.
  ASSERT_TRUE(raw.WriteAll(EncodeBrokerHeader(bkPing, 17u << 20), 1000));
  std::uint8_t header[KBrokerHeaderSize];
  EXPECT_FALSE(raw.ReadAll(header, 5000));
  raw.Close();
  // After BrokerClose the client reports not allowed, even though one session was still counted
  // before it.
  EXPECT_FALSE(client.Allowed());
  EXPECT_TRUE(client.BrokerRequest(bkPing, {}, update));
  EXPECT_FALSE(client.BrokerRequest(bkCapture, CaptureRequestPayload(false, KArea), update))
      << "the allowed flag starts clear on every connection";
}

struct TFixedProbe : IDesktopProbe {
  bool IsNormalDesktop() override { return Normal; }
  std::atomic<bool> Normal{true};
};

// The GUI's input goes to the broker only while a login or lock screen is in front: the user's
// own desktop takes it from the GUI directly.
TEST(BrokerThread, InputGoesThroughTheBrokerOnlyOffTheNormalDesktop) {
  TTempFolder dir;
  TManualTickClock clock;
  std::atomic<int> injected{0};
  TBroker broker(dir / "run", SelfProgram(), clock, &injected);
  broker.WaitLines(1);
  TBrokerClient client(ClientSetup(dir, clock));
  client.BrokerSessionActive(true);
  ASSERT_TRUE(client.Allowed());
  auto probe = std::make_shared<TFixedProbe>();
  // The probe is process-wide, so it is reset to nullptr at the end to keep it from other tests.
  SetDesktopProbe(probe);
  TBrokerInputHandOver handOver(client);
  const TInputEvent move{1, 1, 5, 5, 0};
  // While the probe reports the normal desktop, input stays with the GUI and nothing reaches the
  // broker.
  EXPECT_EQ(handOver.Deliver(move, KArea), IInputBroker::brNotUsed);
  EXPECT_EQ(injected.load(), 0);
  probe->Normal = false;
  EXPECT_EQ(handOver.Deliver(move, KArea), IInputBroker::brDone);
  EXPECT_EQ(injected.load(), 1);
  SetDesktopProbe(nullptr);
}

// A complete picture the session asked for once is not lost when that capture fails: the next
// capture through the broker asks for it again.
TEST(BrokerThread, AFailedFullCaptureIsAskedForAgain) {
  TTempFolder dir;
  TManualTickClock clock;
  std::atomic<int> fail{1};
  // The fake refuses exactly one capture, the first.
  TBroker broker(dir / "run", SelfProgram(), clock, nullptr, &fail);
  broker.WaitLines(1);
  TBrokerClient client(ClientSetup(dir, clock));
  client.BrokerSessionActive(true);
  TBytes update;
  EXPECT_FALSE(client.CaptureThroughBroker(true, KArea, update));
  // The broker is expected to remember the failed full request: this incremental capture comes
  // back with the full flag byte 1.
  ASSERT_TRUE(client.CaptureThroughBroker(false, KArea, update));
  EXPECT_EQ(update, (TBytes{1, 42})) << "asked for in full";
  ASSERT_TRUE(client.CaptureThroughBroker(false, KArea, update));
  // Once a full picture has gone through, an incremental request gives 0 again.
  EXPECT_EQ(update, (TBytes{0, 42}));
}

TEST(BrokerThread, OneClientAtATimeAndAStoppedBrokerFailsItsClient) {
  TTempFolder dir;
  TManualTickClock clock;
  TBroker broker(dir / "run", SelfProgram(), clock);
  broker.WaitLines(1);
  TBrokerClient first(ClientSetup(dir, clock));
  TBrokerClient second(ClientSetup(dir, clock));
  first.BrokerSessionActive(true);
  ASSERT_TRUE(first.Allowed());
  // While the first client holds the connection, the second one is expected to fail its ping.
  EXPECT_FALSE(second.BrokerPing()) << "the second client is let in and closed at once";
  first.BrokerSessionActive(false);
  // Ending the first client's last session releases its connection, so the second gets in.
  EXPECT_TRUE(second.BrokerPing());

  first.BrokerSessionActive(true);
  ASSERT_TRUE(first.Allowed());
  broker.Thread().Stop();  // wakes the thread waiting for the client's next request
  EXPECT_FALSE(broker.Thread().Running());
  TBytes update;
  // After the stop, the capture and the ping fail and the client is no longer allowed; its own log
  // records that the socket path no longer exists (error 2).
  EXPECT_FALSE(first.CaptureThroughBroker(false, KArea, update));
  EXPECT_FALSE(first.Allowed());
  EXPECT_FALSE(first.BrokerPing());
  const std::string log = test::ReadText(dir / "state/kelvo/KelvoBroker.log");
  EXPECT_NE(log.find("  No available broker pipe " + BrokerSocketPath(dir / "run", "c7") + " (error 2)\r\n"),
            std::string::npos)
      << log;
}

TEST(BrokerThread, ClientOfAnotherProgramIsRejectedAndLoggedSpaced) {
  TTempFolder dir;
  TManualTickClock clock;
  // The broker's program is a plain file at another path, so this test binary is refused as a
  // client.
  test::WriteText(dir / "Kelvo", "installed program");
  TBroker broker(dir / "run", dir / "Kelvo", clock);
  broker.WaitLines(1);
  TBrokerClient client(ClientSetup(dir, clock));
  // Two refusals within ten seconds log only one line after the "ready" line.
  EXPECT_FALSE(client.BrokerPing());
  EXPECT_FALSE(client.BrokerPing());
  std::vector<std::string> lines = broker.WaitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Desktop broker rejected a client: Client PID " + std::to_string(getpid()) + " path \"", 0),
            0u)
      << lines[1];
  EXPECT_NE(lines[1].find("\" differs from broker path \"" + dir / "Kelvo" + "\""), std::string::npos);
  // Once the clock has moved ten seconds, the next refusal is logged again.
  clock.Advance(10000);
  EXPECT_FALSE(client.BrokerPing());
  EXPECT_EQ(broker.WaitLines(3).size(), 3u);
}

TEST(BrokerThread, SocketCreationFailuresAreLoggedEveryTenSeconds) {
  TTempFolder dir;
  TManualTickClock clock;
  // A file takes the place of the socket folder, so the broker cannot create its socket.
  test::WriteText(dir / "run", "a file where the folder should be");
  TBroker broker(dir / "run", SelfProgram(), clock);
  std::vector<std::string> lines = broker.WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Desktop broker pipe creation failed in session c7: ", 0), 0u) << lines[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // one silent retry
  // The manual clock has not moved, so the retry's failure is not logged a second time.
  EXPECT_EQ(broker.Lines().size(), 1u);
  // Moving the clock ten seconds lets the next failed attempt be logged.
  clock.Advance(10000);
  EXPECT_EQ(broker.WaitLines(2).size(), 2u);
  broker.Thread().Stop();  // also ends its wait between two attempts
}

}  // namespace
}  // namespace kelvo
