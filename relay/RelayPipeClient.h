#pragma once
// The client's end of the control socket, used by the manager and by tests.
#include <stdexcept>
#include <string>

namespace kelvo {

class ERelayPipe : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends ARequest and returns the whole reply. While the socket is missing or the relay is busy
// it retries every 100 ms until ATimeoutMs has passed, then throws ERelayPipe with
// KControlNotAnswering; other failures throw ERelayPipe with the system's text. Before sending
// anything it checks that the server runs as root or as the owner of the socket's folder.
std::string RelayPipeCall(const std::string& ASocketPath, const std::string& ARequest, int ATimeoutMs);

// Whether the socket file exists (no connection is made).
bool RelayPipeExists(const std::string& ASocketPath);

}  // namespace kelvo
