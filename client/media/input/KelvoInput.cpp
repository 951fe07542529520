#include "client/media/input/KelvoInput.h"

#include <mutex>

namespace kelvo {
namespace {

struct TProcessInjector {
  std::mutex Lock;
  std::shared_ptr<TInputInjector> Injector;
};

TProcessInjector& Process() {
  static TProcessInjector state;
  return state;
}

// Runs AWork on the process's injector under its lock, creating it on first use.
template <typename F>
auto WithInjector(F AWork) {
  TProcessInjector& p = Process();
  std::lock_guard<std::mutex> lock(p.Lock);
  if (!p.Injector) p.Injector = std::make_shared<TInputInjector>(CreateX11InputDevice());
  return AWork(*p.Injector);
}

}  // namespace

void SetInputInjector(std::shared_ptr<TInputInjector> AInjector) {
  TProcessInjector& p = Process();
  std::lock_guard<std::mutex> lock(p.Lock);
  p.Injector = std::move(AInjector);
}

void InjectInput(const TInputEvent& AEvent) {
  WithInjector([&](TInputInjector& AInjector) { AInjector.Inject(AEvent); });
}

void ReleaseInjectedInput() {
  WithInjector([](TInputInjector& AInjector) { AInjector.ReleaseAll(); });
}

bool IsInputPointOnWindows(const TInputEvent& AEvent, const std::vector<std::uint32_t>& AWindows) {
  return WithInjector([&](TInputInjector& AInjector) { return AInjector.IsWindowAt(AEvent, AWindows); });
}

}  // namespace kelvo
