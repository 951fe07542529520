#pragma once
// Helpers shared by the start-up, settings, update and platform tests: a private temporary
// folder and running a program with its own environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo::test {

class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    FPath = made;
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }

 private:
  std::string FPath;
};

inline void WriteText(const std::string& APath, const std::string& AText) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AText;
}

inline std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string BinFolder() {
  const char* dir = std::getenv("KELVO_BIN_DIR");
  return dir ? dir : "";
}

struct TRun {
  int ExitCode = -1;   // -1 when it did not end normally
  std::string Output;  // standard error and standard output together
};

// A started child process whose output goes to a file.
class TChild {
 public:
  // AEnv: extra "NAME=value" entries that replace those of this process.
  TChild(const std::string& AProgram, const std::vector<std::string>& AArgs,
         const std::vector<std::string>& AEnv, const std::string& AOutputFile)
      : FOutputFile(AOutputFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : AEnv)
        replaced = replaced || entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), AEnv.begin(), AEnv.end());
    std::vector<char*> argv{const_cast<char*>(AProgram.c_str())};
    for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&FPid, AProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TChild() {
    if (FPid > 0 && !FDone) {
      kill(FPid, SIGKILL);
      Wait();
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }
  // True when the process has ended (reaped) within AMs milliseconds.
  bool WaitFor(int AMs) {
    for (int waited = 0; waited <= AMs; waited += 10) {
      if (Poll()) return true;
      usleep(10000);
    }
    return Poll();
  }
  TRun Wait() {
    if (!FDone && FPid > 0) {
      int status = 0;
      while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
      }
      Finish(status);
    }
    return Result();
  }
  TRun Result() const { return {FExitCode, ReadText(FOutputFile)}; }

 private:
  bool Poll() {
    if (FDone || FPid <= 0) return true;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
    Finish(status);
    return true;
  }
  void Finish(int AStatus) {
    FDone = true;
    FExitCode = WIFEXITED(AStatus) ? WEXITSTATUS(AStatus) : -1;
  }
  std::string FOutputFile;
  pid_t FPid = -1;
  bool FDone = false;
  int FExitCode = -1;
};

// Runs a program to its end (killed after 60 s so a hang fails instead of blocking).
inline TRun RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                       const std::vector<std::string>& AEnv, const std::string& AOutputFile) {
  TChild child(AProgram, AArgs, AEnv, AOutputFile);
  if (!child.WaitFor(60000)) kill(child.Pid(), SIGKILL);
  return child.Wait();
}

}  // namespace kelvo::test
