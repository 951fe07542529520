/*
 * Builds the unit's error messages and raises them as EKelvoMF.
 */
#include "client/media/video/MFError.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace kelvo {

std::string FormatText(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Text longer than 511 characters is cut off.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string FailedCallText(const std::string& step, int code) {
  // The code is shown as an unsigned 32-bit number: -22 prints as 0xffffffea.
  return FormatText("%s failed (0x%.8x)", step.c_str(), static_cast<unsigned>(static_cast<std::uint32_t>(code)));
}

void RaiseFailedCall(const std::string& step, int code) { throw EKelvoMF(FailedCallText(step, code)); }

}  // namespace kelvo
