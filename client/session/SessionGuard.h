#pragma once
// A liveness token that outlives the session: work queued to run later holds a reference and
// does nothing once the session has killed it.
#include <memory>

namespace kelvo {

class ISessionGuard {
 public:
  virtual ~ISessionGuard() = default;
  virtual bool IsAlive() const = 0;
  virtual void Kill() = 0;
};

class TSessionGuard final : public ISessionGuard {
 public:
  bool IsAlive() const override { return FAlive; }
  void Kill() override { FAlive = false; }

 private:
  bool FAlive = true;
};

using TSessionGuardRef = std::shared_ptr<ISessionGuard>;

}  // namespace kelvo
