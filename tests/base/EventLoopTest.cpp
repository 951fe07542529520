#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/EventLoop.h"
#include "base/TickClock.h"

using namespace kelvo;

TEST(TickClock, ManualClockMovesBothClocksAndRealClockNeverGoesBack) {
  TManualTickClock clock(500, 1'500);
  clock.Advance(700);
  EXPECT_EQ(clock.TickMs(), 1200u);
  EXPECT_EQ(clock.UnixMs(), 2200);
  EXPECT_EQ(clock.UnixSeconds(), 2);
  clock.SetUnixMs(-1);
  EXPECT_EQ(clock.UnixSeconds(), -1);  // rounded down, also before 1970

  const auto& real = RealTickClock();
  std::uint64_t last = real.TickMs();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = real.TickMs();
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(real.UnixSeconds(), 1'600'000'000);
}

TEST(EventLoop, TimersFollowTheInjectedClock) {
  TManualTickClock clock(10'000);
  TEventLoop loop(clock);
  std::vector<std::string> calls;
  const TTimerId fast = loop.AddTimer(200, [&] { calls.push_back("fast@" + std::to_string(clock.TickMs())); });
  loop.AddTimer(1000, [&] { calls.push_back("slow@" + std::to_string(clock.TickMs())); });
  loop.PostDelayed(300, [&] { calls.push_back("once@" + std::to_string(clock.TickMs())); });

  loop.RunPending();
  EXPECT_TRUE(calls.empty());  // the first call comes one period from now
  for (int step = 0; step < 5; ++step) {
    clock.Advance(200);
    loop.RunPending();
  }
  // Due timers run in the order they fell due (the one-shot was due at 10300), ties in the
  // order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"fast@10200", "once@10400", "fast@10400", "fast@10600", "fast@10800",
                                             "fast@11000", "slow@11000"}));
  // A stalled loop makes one call per timer, not a burst, and keeps the period afterwards.
  calls.clear();
  clock.Advance(5000);
  loop.RunPending();
  EXPECT_EQ(calls, (std::vector<std::string>{"fast@16000", "slow@16000"}));
  calls.clear();
  EXPECT_TRUE(loop.RemoveTimer(fast));
  EXPECT_FALSE(loop.RemoveTimer(fast));
  clock.Advance(1000);
  loop.RunPending();
  EXPECT_EQ(calls, (std::vector<std::string>{"slow@17000"}));
}

TEST(EventLoop, HandlersMayRemoveTimersAndFailuresDoNotStopThem) {
  TManualTickClock clock;
  TEventLoop loop(clock);
  std::vector<std::string> errors;
  loop.SetOnError([&](const std::string& e) { errors.push_back(e); });
  int a = 0, b = 0, failing = 0;
  TTimerId idB = 0;
  // Both are due in the same step; the first removes the second, which must not run.
  const TTimerId idA = loop.AddTimer(100, [&] {
    ++a;
    loop.RemoveTimer(idB);
  });
  idB = loop.AddTimer(100, [&] { ++b; });
  loop.AddTimer(100, [&] {
    ++failing;
    throw std::runtime_error("boom");
  });
  for (int i = 0; i < 3; ++i) {
    clock.Advance(100);
    loop.RunPending();
  }
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(failing, 3);
  EXPECT_EQ(errors, (std::vector<std::string>{"boom", "boom", "boom"}));
  loop.RemoveTimer(idA);
}

TEST(EventLoop, RunsWorkPostedFromOtherThreadsInOrderUntilQuit) {
  TEventLoop loop;
  constexpr int KThreads = 4, KItems = 500;
  std::vector<std::vector<int>> seen(KThreads);  // touched only on the loop's thread
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < KThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < KItems; ++i) loop.Post([&, t, i] { seen[t].push_back(i); });
      if (++done == KThreads) loop.Post([&] { loop.Quit(); });
    });
  int ticks = 0;
  loop.AddTimer(1, [&] { ++ticks; });
  loop.Run();  // returns only through the posted Quit
  for (auto& p : posters) p.join();
  for (int t = 0; t < KThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(KItems));
    for (int i = 0; i < KItems; ++i) ASSERT_EQ(seen[t][i], i);
  }

  // A Quit made before Run makes it return at once; RunFor ends by itself.
  loop.Quit();
  loop.Run();
  loop.RunFor(30);

  std::atomic<bool> ran{false};
  {
    TEventLoopThread thread;
    thread.Loop().Post([&] { ran = true; });
    thread.Loop().AddTimer(5, [] {});
  }  // quits and joins
  EXPECT_TRUE(ran);
}
