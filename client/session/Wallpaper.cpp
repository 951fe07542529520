/*
 * Runs every wallpaper change on one worker thread, in the order asked. Hide saves the current
 * setting to the state file before blanking it. Restore applies the saved setting and then deletes
 * the file. The file's presence is the only record that the wallpaper is hidden.
 */
#include "client/session/Wallpaper.h"

#include <system_error>

#include "base/AtomicFile.h"
#include "base/FileRead.h"

namespace kelvo {

namespace {
class TNullWallpaper final : public IWallpaperBackend {
 public:
  bool Supported() const override { return false; }
  std::string Read() override { return {}; }
  void Apply(const std::string&) override {}
};
}  // namespace

std::unique_ptr<IWallpaperBackend> CreateNullWallpaper() { return std::make_unique<TNullWallpaper>(); }

std::unique_ptr<IWallpaperBackend> CreateDesktopWallpaper() {
  auto gnome = CreateGnomeWallpaper();
  // The GNOME factory may return null as well as an unsupported back end; both cases fall back to
  // the null one.
  if (gnome && gnome->Supported()) return gnome;
  return CreateNullWallpaper();
}

TWallpaperKeeper::TWallpaperKeeper(std::unique_ptr<IWallpaperBackend> ABackend, std::filesystem::path AStateFile,
                                   std::function<void(const std::string&)> ALog)
    : FBackend(std::move(ABackend)), FState(std::move(AStateFile)), FLog(std::move(ALog)) {
  FThread = std::thread([this] { Run(); });
  std::error_code ec;
  if (std::filesystem::exists(FState, ec)) {
    Log("wallpaper: putting back the wallpaper an earlier session hid");
    // Queued after the worker has started, so any Hide asked later runs behind this restore.
    Queue([this] { DoRestore(); });
  }
}

TWallpaperKeeper::~TWallpaperKeeper() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  FWake.notify_all();
  // Run returns only once the queue is empty, so work already queued still runs before the join.
  FThread.join();
}

void TWallpaperKeeper::Hide() { Queue([this] { DoHide(); }); }
void TWallpaperKeeper::Restore() { Queue([this] { DoRestore(); }); }

void TWallpaperKeeper::Flush() {
  std::unique_lock<std::mutex> g(FLock);
  FIdle.wait(g, [this] { return FWork.empty() && !FBusy; });
}

void TWallpaperKeeper::Queue(std::function<void()> AWork) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FWork.push_back(std::move(AWork));
  }
  FWake.notify_all();
}

void TWallpaperKeeper::Run() {
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FWake.wait(g, [this] { return FStop || !FWork.empty(); });
    if (FWork.empty()) return;  // stopping with nothing left
    auto work = std::move(FWork.front());
    FWork.pop_front();
    FBusy = true;
    // The lock is released while the work runs, so Queue does not block on the back end.
    g.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      Log(std::string("wallpaper: ") + e.what());
    } catch (...) {
    }
    g.lock();
    FBusy = false;
    // Flush is woken only here, when the queue is empty and FBusy is false.
    if (FWork.empty()) FIdle.notify_all();
  }
}

void TWallpaperKeeper::DoHide() {
  if (!FBackend->Supported()) {
    if (!FUnsupportedLogged) Log("wallpaper: this desktop is not supported; the wallpaper stays");
    FUnsupportedLogged = true;
    return;
  }
  std::error_code ec;
  // Hiding again leaves the file untouched, so it still holds the real wallpaper rather than the
  // blank one.
  if (std::filesystem::exists(FState, ec)) return;  // already hidden; the file keeps the original
  std::string old = FBackend->Read();
  std::string error;
  // The old setting is written out before it is blanked, so a stop in between still leaves
  // something to restore.
  if (!WriteFileAtomic(FState, old, 0600, &error)) {
    Log("wallpaper: not hidden, the old one could not be kept: " + error);
    return;
  }
  FBackend->Apply("");
}

void TWallpaperKeeper::DoRestore() {
  std::error_code ec;
  if (!std::filesystem::exists(FState, ec)) return;
  std::string old;
  if (!ReadFileText(FState, old, 64 * 1024)) {
    Log("wallpaper: the kept wallpaper could not be read");
    return;
  }
  FBackend->Apply(old);
  // The file is removed only after Apply, and it stays when it cannot be read.
  std::filesystem::remove(FState, ec);
}

void TWallpaperKeeper::Log(const std::string& AText) {
  if (FLog) FLog(AText);
}

}  // namespace kelvo
