#include "base/PathLock.h"

#include <map>
#include <string>

namespace kelvo {
namespace {

std::string PathKey(const std::filesystem::path& APath) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(APath, ec);
  if (ec) p = std::filesystem::absolute(APath, ec).lexically_normal();
  return p.string();
}

struct TPathMutexes {
  std::mutex Lock;
  std::map<std::string, std::weak_ptr<std::mutex>> Map;
};

TPathMutexes& Registry() {
  static TPathMutexes r;
  return r;
}

}  // namespace

std::shared_ptr<std::mutex> PathMutex(const std::filesystem::path& APath) {
  const std::string key = PathKey(APath);
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  // Drop entries nobody holds any more, so the map stays as small as the set of open files.
  for (auto it = r.Map.begin(); it != r.Map.end();) {
    if (it->second.expired())
      it = r.Map.erase(it);
    else
      ++it;
  }
  auto& slot = r.Map[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

}  // namespace kelvo
