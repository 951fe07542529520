#pragma once
// The relay's STATUS report as the manager reads it: the key values, the client and session
// rows and the warnings, and the overview rows and summary built from them.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

struct TStatusReport {
  std::map<std::string, std::string> Values;
  std::vector<std::vector<std::string>> Clients;   // 7 fields each
  std::vector<std::vector<std::string>> Sessions;  // helper, helped, running for
  std::vector<std::string> Warnings;
  // The value of AKey, empty when missing.
  std::string Get(const std::string& AKey) const;
  bool Flag(const std::string& AKey) const { return Get(AKey) == "True"; }
};

TStatusReport ParseStatusReport(std::string_view AText);

// The overview list: label and value, in the order the window shows them.
std::vector<std::pair<std::string, std::string>> OverviewRows(const TStatusReport& AReport);

// The line under the header that says how the relay runs.
std::string StatusSummary(const TStatusReport& AReport);

}  // namespace kelvo
