#pragma once
// Small helpers of the store tests: a temporary folder, local times, and HTML read back by
// Python's html.parser (an independent parser, not ours).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ChildProcess.h"

namespace kelvo::test {

class TTempDir {
 public:
  TTempDir() {
    char Tmpl[] = "/tmp/kelvo-stores-XXXXXX";
    FPath = ::mkdtemp(Tmpl);
  }
  ~TTempDir() {
    std::error_code Ec;
    std::filesystem::remove_all(FPath, Ec);
  }
  const std::filesystem::path& Path() const { return FPath; }
  std::string Str() const { return FPath.string(); }

 private:
  std::filesystem::path FPath;
};

// Unix seconds of a local date and time (days past the month's end roll over).
inline std::int64_t LocalUnix(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  std::tm Tm{};
  Tm.tm_year = AYear - 1900;
  Tm.tm_mon = AMonth - 1;
  Tm.tm_mday = ADay;
  Tm.tm_hour = AHour;
  Tm.tm_min = AMinute;
  Tm.tm_sec = ASecond;
  Tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&Tm));
}

struct THtml {
  std::set<std::string> Tags;     // every start tag seen
  std::vector<std::string> Rows;  // table rows, cells joined with "|", <br> as LF
  std::string Text;               // all text, entities decoded
  std::string Errors;             // tags closed out of order or left open
};

// Several documents in one run of Python (its start is the slow part).
inline std::vector<THtml> ParseHtmlAll(const std::vector<std::string>& ADocs) {
  static const char* const Script = R"PY(
import sys, html.parser
class P(html.parser.HTMLParser):
    def __init__(s):
        super().__init__(convert_charrefs=True)
        s.tags, s.rows, s.text, s.stack, s.errors = set(), [], [], [], []
        s.row, s.cell = None, None
    def handle_starttag(s, t, a):
        s.tags.add(t)
        if t == 'br':
            if s.cell is not None: s.cell += '\n'
            return
        s.stack.append(t)
        if t == 'tr': s.row = []
        if t in ('td', 'th'): s.cell = ''
    def handle_endtag(s, t):
        if not s.stack or s.stack[-1] != t:
            s.errors.append('unexpected </%s>' % t)
            return
        s.stack.pop()
        if t in ('td', 'th') and s.row is not None:
            s.row.append(s.cell); s.cell = None
        if t == 'tr':
            s.rows.append(s.row); s.row = None
    def handle_data(s, d):
        s.text.append(d)
        if s.cell is not None: s.cell += d
out = sys.stdout
for doc in sys.stdin.read().split('\0'):
    p = P(); p.feed(doc); p.close()
    if p.stack: p.errors.append('open: ' + ' '.join(p.stack))
    out.write('DOC\t\0')
    for t in sorted(p.tags): out.write('TAG\t' + t + '\0')
    for r in p.rows: out.write('ROW\t' + '|'.join(r) + '\0')
    out.write('TEXT\t' + ''.join(p.text) + '\0')
    for e in p.errors: out.write('ERR\t' + e + '\0')
)PY";
  TProcessOptions Options;
  for (std::size_t i = 0; i < ADocs.size(); ++i) Options.StdinText += (i ? std::string(1, '\0') : "") + ADocs[i];
  Options.TimeoutMs = 20000;
  Options.Environment = {{"PYTHONIOENCODING", "utf-8"}};
  const TProcessResult R = RunProcess({"python3", "-c", Script}, Options);
  std::vector<THtml> All;
  if (!R.Succeeded()) {
    All.resize(ADocs.size());
    for (auto& H : All) H.Errors = "python3 failed: " + R.Error + R.Stderr;
    return All;
  }
  std::size_t Pos = 0;
  while (Pos < R.Stdout.size()) {
    const auto End = R.Stdout.find('\0', Pos);
    const std::string Item = R.Stdout.substr(Pos, End - Pos);
    Pos = End == std::string::npos ? R.Stdout.size() : End + 1;
    const auto Tab = Item.find('\t');
    const std::string Kind = Item.substr(0, Tab), Value = Item.substr(Tab + 1);
    if (Kind == "DOC") All.emplace_back();
    if (All.empty()) continue;
    THtml& Out = All.back();
    if (Kind == "TAG") Out.Tags.insert(Value);
    if (Kind == "ROW") Out.Rows.push_back(Value);
    if (Kind == "TEXT") Out.Text = Value;
    if (Kind == "ERR") Out.Errors += Value + "; ";
  }
  All.resize(ADocs.size());
  return All;
}

inline THtml ParseHtml(const std::string& AHtml) { return ParseHtmlAll({AHtml})[0]; }

}  // namespace kelvo::test
