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

// The quit request to running copies (a setup closes them before it replaces the program). Each
// copy listens on a datagram socket "<AName>.<pid>" of its own in the private folder AFolder;
// only requests from the same user or root count.
class IQuitListener {
 public:
  virtual ~IQuitListener() = default;
  // The socket to watch for reading.
  virtual int Fd() const = 0;
  // Reads what arrived; true when it held a quit request from an allowed sender.
  virtual bool TakeRequest() = 0;
};

// Throws std::runtime_error when the socket cannot be made.
std::unique_ptr<IQuitListener> ListenForQuitRequests(const std::string& AFolder, const std::string& AName);
// Sends the request to every copy listening in AFolder; returns how many were reached. Sockets
// left behind by copies that ended are removed.
int SendQuitRequests(const std::string& AFolder, const std::string& AName);

}  // namespace kelvo
