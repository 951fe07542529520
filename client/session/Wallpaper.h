#pragma once
// Hiding the desktop wallpaper during a session. One serial worker reads and changes the
// wallpaper in the order asked, so a restore can never overtake the hide before it; the old
// value stays in a state file until it is put back, so a program that ended mid-session puts
// it back at its next start.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/session/SessionPorts.h"

namespace kelvo {

// Where the wallpaper setting lives on this desktop. Read returns the current setting as one
// text (the back end's own form); Apply sets it back, an empty text hides the picture.
class IWallpaperBackend {
 public:
  virtual ~IWallpaperBackend() = default;
  virtual bool Supported() const = 0;
  virtual std::string Read() = 0;
  virtual void Apply(const std::string& AValue) = 0;
};

// GNOME's GSettings schema org.gnome.desktop.background; the null back end when the schema
// is not installed.
std::unique_ptr<IWallpaperBackend> CreateGnomeWallpaper();
// Changes nothing.
std::unique_ptr<IWallpaperBackend> CreateNullWallpaper();
// The GNOME back end where it works, else the null one.
std::unique_ptr<IWallpaperBackend> CreateDesktopWallpaper();

class TWallpaperKeeper final : public ISessionWallpaper {
 public:
  // A state file left by an earlier run is put back at once (on the worker).
  TWallpaperKeeper(std::unique_ptr<IWallpaperBackend> ABackend, std::filesystem::path AStateFile,
                   std::function<void(const std::string&)> ALog = {});
  // Finishes what was asked, then stops the worker.
  ~TWallpaperKeeper() override;

  void Hide() override;
  void Restore() override;
  // Waits until everything asked so far is done.
  void Flush();

 private:
  void Queue(std::function<void()> AWork);
  void Run();
  void DoHide();
  void DoRestore();
  void Log(const std::string& AText);

  std::unique_ptr<IWallpaperBackend> FBackend;
  std::filesystem::path FState;
  std::function<void(const std::string&)> FLog;
  bool FUnsupportedLogged = false;
  std::mutex FLock;
  std::condition_variable FWake, FIdle;
  std::deque<std::function<void()>> FWork;
  bool FBusy = false;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace kelvo
