#pragma once
// Local stream sockets bound to a path in a fixed folder (never the abstract namespace). Both
// ends can read the other's credentials from the kernel; reads and writes have time-outs, so a
// peer that stops answering cannot hang a caller.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelvo {

// The other end of a connection as the kernel saw it when the connection was made.
struct TPeerCredentials {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// One connected socket; closes itself. Moves only.
class TLocalSocket {
 public:
  TLocalSocket() = default;
  explicit TLocalSocket(int AFd) : FFd(AFd) {}
  ~TLocalSocket();
  TLocalSocket(TLocalSocket&& AOther) noexcept : FFd(AOther.Release()) {}
  TLocalSocket& operator=(TLocalSocket&& AOther) noexcept;
  TLocalSocket(const TLocalSocket&) = delete;
  TLocalSocket& operator=(const TLocalSocket&) = delete;

  bool Valid() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  int Release();
  void Close();

  // The peer's process, user and group; false when the kernel cannot tell.
  bool PeerCredentials(TPeerCredentials& ACred) const;

  // Moves all of the bytes or fails: an error, the peer's end (zero bytes moved) or more than
  // ATimeoutMs without progress. A failure leaves the socket open; callers close it.
  bool WriteAll(std::span<const std::uint8_t> AData, int ATimeoutMs);
  bool ReadAll(std::span<std::uint8_t> AData, int ATimeoutMs);
  // Ends this side's sending; the peer's next read sees the end after the bytes already sent.
  bool ShutdownWrite();

 private:
  int FFd = -1;
};

// Connects to the socket at APath. A server that does not accept within ATimeoutMs (its queue
// is full, or it is not there) is a failure; AError then says why (errno text) and AErrno holds
// the error number.
TLocalSocket ConnectLocal(const std::string& APath, int ATimeoutMs, std::string* AError = nullptr,
                          int* AErrno = nullptr);

// Sends ARequest, ends the sending side, and reads the answer until the peer closes: one
// exchange per connection for tools that need nothing more. False on a time-out, an error, or
// an answer longer than AMaxReply.
bool ExchangeLocal(const std::string& APath, std::span<const std::uint8_t> ARequest, std::string& AReply,
                   std::size_t AMaxReply, int ATimeoutMs, std::string* AError = nullptr);

// A listening socket at a path; the path is removed when it is closed.
class TLocalListener {
 public:
  TLocalListener() = default;
  ~TLocalListener();
  TLocalListener(const TLocalListener&) = delete;
  TLocalListener& operator=(const TLocalListener&) = delete;

  // Replaces whatever socket is at APath (any other kind of file there is a failure), binds
  // with mode AMode and, when AOwner is not -1, gives the socket to that user. The folder must
  // exist. False with AError on failure.
  bool Listen(const std::string& APath, mode_t AMode, uid_t AOwner, std::string* AError);
  bool Listening() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  void Close();

  // Waits up to ATimeoutMs (-1: without limit) for a connection, or until Wake is called.
  // An invalid socket when none came; AWoken then tells whether Wake ended the wait.
  TLocalSocket Accept(int ATimeoutMs, bool* AWoken = nullptr);
  // Ends a wait in Accept from another thread (and the next one, if none runs now).
  void Wake();

 private:
  int FFd = -1;
  int FWake[2] = {-1, -1};
  std::string FPath;
};

// Makes the folder for sockets: created when missing with mode 0755, owned by this process's
// user (root for the broker). A folder with another owner or writable by group or others is
// refused: someone else could place or replace sockets in it. False with AError.
bool PrepareSocketFolder(const std::string& AFolder, std::string* AError);

}  // namespace kelvo
