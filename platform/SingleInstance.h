#pragma once
// A named single-instance marker shared by the processes of one user: every holder keeps it
// while it runs, and a newcomer learns whether someone else already holds it.
#include <memory>
#include <string>

namespace kelvo {

class ISingleInstance {
 public:
  virtual ~ISingleInstance() = default;
  // True when another process held the marker at the moment this one was taken.
  virtual bool AlreadyExisted() const = 0;
};

// Takes the marker AName in AFolder (created when missing). Released when the object goes or
// the process ends. Throws std::runtime_error when the lock file cannot be opened.
std::unique_ptr<ISingleInstance> CreateSingleInstance(const std::string& AFolder,
                                                      const std::string& AName);
// True when some process holds the marker AName in AFolder.
bool IsSingleInstanceHeld(const std::string& AFolder, const std::string& AName);

}  // namespace kelvo
