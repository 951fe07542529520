#pragma once
// KELVO_EVENT_LOG: when this environment variable names a file, the GUI appends one
// machine-readable line per key event to it (ID, CONNECTING, CONNECTED, FAILED, DISCONNECTED),
// each written with one call and on its way to the file at once. Tests and people debugging a
// set-up read it.
#include <memory>
#include <string>
#include <string_view>

namespace kelvo {

class TEventLog {
 public:
  // Null when the variable is not set or empty, or the file cannot be opened.
  static std::unique_ptr<TEventLog> FromEnvironment();
  explicit TEventLog(int AFd) : FFd(AFd) {}
  ~TEventLog();
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  // One line; line breaks and control characters inside become spaces.
  void Line(std::string_view AText);

 private:
  int FFd;
};

}  // namespace kelvo
