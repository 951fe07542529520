#pragma once
// The failure type of the video unit and its message form for failed library calls.
#include <stdexcept>
#include <string>

namespace kelvo {

// Every failure of the encoder, decoder and recorder is raised as this type.
class EKelvoMF : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<step> failed (0x%.8x)": the step is the library call or option that failed, the code the
// library's (negative) error code shown as an unsigned 32-bit number.
std::string FailedCallText(const std::string& step, int code);
[[noreturn]] void RaiseFailedCall(const std::string& step, int code);

// printf-style text for the messages that carry numbers ("Bad picture size %d x %d").
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelvo
