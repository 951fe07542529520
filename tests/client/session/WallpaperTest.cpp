// The wallpaper keeper: order under a slow back end, the state file across a crash, the null
// back end, and the GNOME back end on an in-memory settings store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/FileRead.h"
#include "client/session/Wallpaper.h"
#include "tests/base/TempDir.h"

namespace kelvo {
namespace {

// Takes its time over every read and change, and remembers what was set.
class TSlowBackend final : public IWallpaperBackend {
 public:
  explicit TSlowBackend(std::string AValue) : Value(std::move(AValue)) {}
  bool Supported() const override { return true; }
  std::string Read() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Value;
  }
  void Apply(const std::string& AValue) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Value = AValue;
    Applied.push_back(AValue);
  }
  std::string Value;
  std::vector<std::string> Applied;
};

TEST(Wallpaper, HideAndRestoreKeepTheirOrderUnderASlowBackend) {
  test::TTempDir dir;
  auto backend = std::make_unique<TSlowBackend>("file:///pics/sea.jpg");
  TSlowBackend* b = backend.get();
  TWallpaperKeeper keeper(std::move(backend), dir.Path() / "wallpaper.state");
  // A short session: hide and restore asked back to back, twice.
  keeper.Hide();
  keeper.Restore();
  keeper.Hide();
  keeper.Restore();
  keeper.Flush();
  EXPECT_EQ(b->Value, "file:///pics/sea.jpg");
  EXPECT_EQ(b->Applied, (std::vector<std::string>{"", "file:///pics/sea.jpg", "", "file:///pics/sea.jpg"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "wallpaper.state"));
  // A second hide while hidden keeps the original, not the empty picture.
  keeper.Hide();
  keeper.Hide();
  keeper.Restore();
  keeper.Flush();
  EXPECT_EQ(b->Value, "file:///pics/sea.jpg");
}

TEST(Wallpaper, AHiddenWallpaperIsPutBackAtTheNextStart) {
  test::TTempDir dir;
  const auto state = dir.Path() / "wallpaper.state";
  {
    auto backend = std::make_unique<TSlowBackend>("file:///pics/hill.png");
    TWallpaperKeeper keeper(std::move(backend), state);
    keeper.Hide();
    keeper.Flush();  // the program ends here without restoring
  }
  std::string kept;
  ASSERT_TRUE(ReadFileText(state, kept));
  EXPECT_EQ(kept, "file:///pics/hill.png");
  auto backend = std::make_unique<TSlowBackend>("");
  TSlowBackend* b = backend.get();
  TWallpaperKeeper keeper(std::move(backend), state);
  keeper.Flush();
  EXPECT_EQ(b->Value, "file:///pics/hill.png");
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(Wallpaper, NullBackendLogsOnceAndChangesNothing) {
  test::TTempDir dir;
  std::vector<std::string> lines;
  TWallpaperKeeper keeper(CreateNullWallpaper(), dir.Path() / "wallpaper.state",
                          [&](const std::string& l) { lines.push_back(l); });
  keeper.Hide();
  keeper.Restore();
  keeper.Hide();
  keeper.Flush();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not supported"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "wallpaper.state"));
}

TEST(Wallpaper, GnomeBackendOnAnInMemoryStore) {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto gnome = CreateGnomeWallpaper();
  if (!gnome->Supported()) GTEST_SKIP() << "the org.gnome.desktop.background schema is not installed";
  gnome->Apply("file:///a.png\nfile:///a-dark.png");
  std::string v = gnome->Read();
  EXPECT_EQ(v.substr(0, v.find('\n')), "file:///a.png");
  test::TTempDir dir;
  {
    TWallpaperKeeper keeper(CreateGnomeWallpaper(), dir.Path() / "wallpaper.state");
    keeper.Hide();
    keeper.Flush();
    EXPECT_EQ(gnome->Read().substr(0, 1), v.find('\n') == std::string::npos ? "" : "\n");
    keeper.Restore();
    keeper.Flush();
  }
  EXPECT_EQ(gnome->Read(), v);
}

}  // namespace
}  // namespace kelvo
