// The injector's arithmetic and rules on a recording device: normalised numbers, clamping,
// buttons, the wheel, keys, releases, the broker hand-over and the held-press rule.
#include <gtest/gtest.h>

#include "FakeInputDevice.h"
#include "client/media/capture/DesktopState.h"
#include "client/media/input/KelvoInput.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace kelvo::testing {

// Keycodes 8 to 255 give 248 rows of two keysym columns. Row evdev holds keycode evdev + 8, and
// only column 0 is set. A later pair with the same evdev overwrites an earlier one.
TKeymap MakeKeymap(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& AKeys) {
  TKeymap m;
  m.MinKeycode = 8;
  m.MaxKeycode = 255;
  m.KeysymsPerKeycode = 2;
  m.Keysyms.assign(std::size_t(248) * 2, 0);
  for (auto [sym, evdev] : AKeys) m.Keysyms[std::size_t(evdev) * 2] = sym;
  return m;
}

TKeymap UsKeymap() {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> keys;
  for (int vk = 1; vk < 256; ++vk)
    if (VkToKeysym(std::uint16_t(vk))) keys.emplace_back(VkToKeysym(std::uint16_t(vk)), VkToEvdev(std::uint16_t(vk)));
  return MakeKeymap(keys);
}

}  // namespace kelvo::testing

namespace {

TInputEvent Ev(std::uint8_t kind, int x, int y, std::int32_t data = 0) {
  // X and Y are cut to 16 bits, so test coordinates must fit that range.
  return TInputEvent{0, kind, std::int16_t(x), std::int16_t(y), data};
}

struct TInjectorFixture : ::testing::Test {
  std::shared_ptr<TFakeInputDevice> Device = std::make_shared<TFakeInputDevice>();
  TInputInjector Injector{Device};
  // The capture area and desktop probe are global; resetting them before and after keeps each test
  // starting from the primary screen.
  void SetUp() override { SetCaptureArea(TRect{}); }
  void TearDown() override {
    SetCaptureArea(TRect{});
    SetDesktopProbe(nullptr);
  }
  // Returns the recorded calls and leaves the list empty for the next step.
  std::vector<std::string> Take() { return std::exchange(Device->Calls, {}); }
};

using Calls = std::vector<std::string>;

// With an empty area the primary is mapped: 0 to 1919 scaled by MulDiv(x, 65535, 1919). With the
// area (1920..3840), point (0, 0) is desktop x 1920, which gives MulDiv(1920, 65535, 3839) = 32776
// on the whole virtual desk.
TEST(Normalise, PartCasesAndCorners) {
  const TRect primary{0, 0, 1920, 1080};
  const TRect twoScreens{0, 0, 3840, 1080};
  struct {
    int X, Y;
    TRect Area;
    TNormalisedPoint Want;
  } cases[] = {
      {1919, 1079, {}, {65535, 65535, false}},
      {0, 0, {}, {0, 0, false}},
      {960, 540, {}, {MulDiv(960, 65535, 1919), MulDiv(540, 65535, 1079), false}},
      {0, 0, {1920, 0, 3840, 1080}, {32776, 0, true}},
      {1919, 1079, {1920, 0, 3840, 1080}, {65535, 65535, true}},
  };
  for (const auto& c : cases) {
    const TNormalisedPoint p = NormalisePoint(c.X, c.Y, c.Area, primary, twoScreens);
    EXPECT_EQ(p.X, c.Want.X) << c.X << "," << c.Y;
    EXPECT_EQ(p.Y, c.Want.Y) << c.X << "," << c.Y;
    EXPECT_EQ(p.VirtualDesk, c.Want.VirtualDesk);
  }
  EXPECT_EQ(MulDiv(1920, 65535, 3839), 32776);
  // 1 * 3 / 2 = 1.5 rounds to 2 and -1.5 to -2; a divisor of 0 yields -1.
  EXPECT_EQ(MulDiv(1, 3, 2), 2);  // halves round away from zero
  EXPECT_EQ(MulDiv(-1, 3, 2), -2);
  EXPECT_EQ(MulDiv(5, 5, 0), -1);
}

TEST(ExtendedKeys, MembersAndNeighbours) {
  // Each listed key is an extended key; the second list holds the codes next to those ranges,
  // which must not be.
  for (int vk : {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2C, 0x2D, 0x2E, 0x5B, 0x5C, 0x5D, 0x6F, 0x90,
                 0xA3, 0xA5})
    EXPECT_TRUE(IsExtendedKey(std::uint16_t(vk))) << std::hex << vk;
  for (int vk : {0x20, 0x29, 0x2B, 0x2F, 0x5A, 0x5E, 0x6E, 0x70, 0x8F, 0x91, 0xA2, 0xA4, 0xA6, 0x0D, 0x00})
    EXPECT_FALSE(IsExtendedKey(std::uint16_t(vk))) << std::hex << vk;
}

TEST_F(TInjectorFixture, PointsAreClampedToTheSharedRectangle) {
  struct {
    TRect Area;
    int X, Y;
    const char* Want;
  } cases[] = {
      {{}, 0, 0, "move 0 0"},
      {{}, 1919, 1079, "move 1919 1079"},
      {{}, -5, 2000, "move 0 1079"},
      {{}, 32767, -32768, "move 1919 0"},
      {{1920, 0, 3840, 1080}, 0, 0, "move 1920 0"},
      {{1920, 0, 3840, 1080}, -1, 5000, "move 1920 1079"},
      {{1920, 0, 3840, 1080}, 1919, 1079, "move 3839 1079"},
  };
  // Points are clamped to the area's size and then offset by its origin. With (1920..3840), (-1,
  // 5000) becomes (0, 1079) and then (1920, 1079).
  for (const auto& c : cases) {
    SetCaptureArea(c.Area);
    Injector.Inject(Ev(ikMove, c.X, c.Y));
    EXPECT_EQ(Take(), Calls{c.Want}) << c.X << "," << c.Y;
  }
  // With no primary screen reachable, the event is dropped without any call.
  Device->Reachable = false;  // no display: nothing to do
  SetCaptureArea(TRect{});
  Injector.Inject(Ev(ikMove, 1, 1));
  EXPECT_TRUE(Take().empty());
}

// Data 0, 1 and 2 become X buttons 1, 3 and 2, each after a move to the event's point. Other data
// only moves, and unknown kinds do nothing.
TEST_F(TInjectorFixture, ButtonsMapToXButtonsAndOthersOnlyMove) {
  struct {
    std::uint8_t Kind;
    std::int32_t Data;
    Calls Want;
  } cases[] = {
      {ikButtonDown, 0, {"move 5 6", "button 1 down"}}, {ikButtonUp, 0, {"move 5 6", "button 1 up"}},
      {ikButtonDown, 1, {"move 5 6", "button 3 down"}}, {ikButtonUp, 1, {"move 5 6", "button 3 up"}},
      {ikButtonDown, 2, {"move 5 6", "button 2 down"}}, {ikButtonUp, 2, {"move 5 6", "button 2 up"}},
      {ikButtonDown, 3, {"move 5 6"}},                  {ikButtonUp, -1, {"move 5 6"}},
      {0, 0, {}},                                       {7, 0, {}},
  };
  for (const auto& c : cases) {
    Injector.Inject(Ev(c.Kind, 5, 6, c.Data));
    EXPECT_EQ(Take(), c.Want) << int(c.Kind) << " " << c.Data;
  }
}

TEST_F(TInjectorFixture, WheelClicksPerNotchWithRemainderAndCap) {
  // Counts button 4 presses as up and button 5 presses as down; one notch is 120.
  auto clicks = [&](std::int32_t amount) {
    Injector.Inject(Ev(ikWheel, 0, 0, amount));
    int up = 0, down = 0;
    for (const auto& c : Take()) {
      up += c == "button 4 down";
      down += c == "button 5 down";
    }
    return up - down;
  };
  EXPECT_EQ(clicks(120), 1);
  EXPECT_EQ(clicks(-240), -2);
  EXPECT_EQ(clicks(60), 0);  // half a notch is kept...
  EXPECT_EQ(clicks(60), 1);  // ...and completed by the next event
  EXPECT_EQ(clicks(100000000), kMaxWheelClicksPerEvent);
  // Hitting the cap also drops the leftover part of a notch: the next 60 starts a new half notch,
  // and -60 cancels it.
  EXPECT_EQ(clicks(60), 0);  // the excess beyond the cap is not carried over
  EXPECT_EQ(clicks(-60), 0);
  // The most negative amount is capped the same way, without overflowing on negation.
  EXPECT_EQ(clicks(std::numeric_limits<std::int32_t>::min()), -kMaxWheelClicksPerEvent);
  EXPECT_EQ(clicks(0), 0);
}

TEST_F(TInjectorFixture, KeysByKeycodeAndReleaseAllLetsGoOfWhatIsDown) {
  // Control is evdev 29, so keycode 37; 'C' is evdev 46, so keycode 54.
  Injector.Inject(Ev(ikKeyDown, 0, 0, 0x11));             // Control: evdev 29
  Injector.Inject(Ev(ikKeyDown, 0, 0, 0x10043));          // 'C', high bits ignored: evdev 46
  Injector.Inject(Ev(ikButtonDown, 3, 4, 0));
  Injector.Inject(Ev(ikKeyDown, 0, 0, 0x07));             // unmapped: nothing
  EXPECT_EQ(Take(), (Calls{"key 37 down", "key 54 down", "move 3 4", "button 1 down"}));
  EXPECT_TRUE(Injector.AnyDown());
  // The keymap changes while the key is held: its release still goes to the keycode pressed.
  Device->Map = MakeKeymap({{'c', 1}});
  Injector.Inject(Ev(ikKeyUp, 0, 0, 0x43));
  // The release goes to keycode 54 remembered at the press, not to what the new map would give.
  EXPECT_EQ(Take(), Calls{"key 54 up"});
  Injector.Inject(Ev(ikKeyDown, 0, 0, 0x43));
  // In the new map 'c' is at evdev 1, so keycode 9.
  EXPECT_EQ(Take(), Calls{"key 9 down"});
  Injector.ReleaseAll();
  // Keys come out in ascending keycode order and then the button, and each is released once.
  EXPECT_EQ(Take(), (Calls{"key 9 up", "key 37 up", "button 1 up"}));
  EXPECT_FALSE(Injector.AnyDown());
  Injector.ReleaseAll();
  EXPECT_TRUE(Take().empty());
}

// Answers every event with Answer and records how often it was asked and with which area.
struct TScriptedBroker : IInputBroker {
  TResult Answer = brNotUsed;
  int Calls = 0;
  TRect Area;
  TResult Deliver(const TInputEvent&, const TRect& AArea) override {
    ++Calls;
    Area = AArea;
    return Answer;
  }
};

struct TFixedProbe : IDesktopProbe {
  bool Normal = true;
  bool IsNormalDesktop() override { return Normal; }
};

// Done means the broker handled the event and nothing is injected here. Failed falls back to local
// injection only on a normal desktop, and NotUsed always injects locally.
TEST_F(TInjectorFixture, BrokerHandOver) {
  auto broker = std::make_shared<TScriptedBroker>();
  auto probe = std::make_shared<TFixedProbe>();
  Injector.SetBroker(broker);
  SetDesktopProbe(probe);
  SetCaptureArea(TRect{1920, 0, 3840, 1080});
  struct {
    IInputBroker::TResult Answer;
    bool Normal;
    bool Local;
  } cases[] = {
      {IInputBroker::brDone, true, false},    {IInputBroker::brDone, false, false},
      {IInputBroker::brFailed, true, true},   {IInputBroker::brFailed, false, false},
      {IInputBroker::brNotUsed, true, true},  {IInputBroker::brNotUsed, false, true},
  };
  for (const auto& c : cases) {
    broker->Answer = c.Answer;
    probe->Normal = c.Normal;
    Injector.Inject(Ev(ikMove, 1, 2));
    EXPECT_EQ(!Take().empty(), c.Local) << c.Answer << " " << c.Normal;
  }
  EXPECT_EQ(broker->Area, (TRect{1920, 0, 3840, 1080}));
  // The stand-in declines, so everything is injected here.
  EXPECT_EQ(TNoInputBroker().Deliver(Ev(ikMove, 0, 0), TRect{}), IInputBroker::brNotUsed);
}

// A press on the own window (x < 100) is held back, moves during the hold are dropped, and the
// release sends the held press and then the release at the release point. A release of another
// button also releases the held one. Presses elsewhere, keys and the wheel pass at once.
TEST(HeldPress, SequencesOnTheProgramsOwnWindow) {
  auto press = [](int data, int x) { return Ev(ikButtonDown, x, 0, data); };
  auto release = [](int data, int x) { return Ev(ikButtonUp, x, 0, data); };
  auto move = [](int x) { return Ev(ikMove, x, 0); };
  // The own window covers x < 100.
  const auto own = [](const TInputEvent& e) { return e.X < 100; };
  auto text = [](const TInputEvent& e) {
    return std::to_string(e.Kind) + ":" + std::to_string(e.X) + ":" + std::to_string(e.Data);
  };
  struct {
    const char* Name;
    std::vector<TInputEvent> In;
    std::vector<std::string> Out;
  } cases[] = {
      {"press on own window, moves, release elsewhere",
       {press(0, 10), move(50), move(150), release(0, 200), move(210)},
       {"2:10:0", "3:200:0", "1:210:0"}},
      {"press elsewhere goes through at once",
       {press(0, 150), move(160), release(0, 170)},
       {"2:150:0", "1:160:0", "3:170:0"}},
      {"release of another button releases the held one too",
       {press(0, 10), release(1, 20)},
       {"2:10:0", "3:20:0", "3:20:1"}},
      {"keys and wheel pass while a press is held",
       {press(1, 10), Ev(ikKeyDown, 0, 0, 0x41), Ev(ikWheel, 5, 0, 120), release(1, 10)},
       {"5:0:65", "4:5:120", "2:10:1", "3:10:1"}},
  };
  for (const auto& c : cases) {
    THeldPressRule rule(own);
    std::vector<std::string> out;
    for (const auto& e : c.In) rule.Apply(e, [&](const TInputEvent& x) { out.push_back(text(x)); });
    EXPECT_EQ(out, c.Out) << c.Name;
    EXPECT_FALSE(rule.HasHeldDown()) << c.Name;
  }
}

// True only when one of the given windows is among those the device reports at the point; an empty
// list gives false.
TEST_F(TInjectorFixture, OwnWindowTestLooksAtTheClampedPoint) {
  Device->WindowsAtPoint = {42};
  EXPECT_TRUE(Injector.IsWindowAt(Ev(ikButtonDown, 10, 10), {7, 42}));
  EXPECT_FALSE(Injector.IsWindowAt(Ev(ikButtonDown, 10, 10), {7}));
  EXPECT_FALSE(Injector.IsWindowAt(Ev(ikButtonDown, 10, 10), {}));
}

}  // namespace
