/*
 * Checks that atomic writes replace a file whole or not at all. A writer killed before committing,
 * an object dropped without Commit, and six threads racing on one target each leave one complete
 * version. After a successful write no ".tmp" sibling remains. It also checks that ReadFileBytes
 * refuses files over a size limit, missing paths and folders.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "TempDir.h"

using namespace kelvo;

namespace {
std::string Content(const std::filesystem::path& APath) {
  std::string text;
  EXPECT_TRUE(ReadFileText(APath, text));
  return text;
}
}  // namespace

TEST(AtomicFile, WriterThatDiesBeforeRenameLeavesTheOldFile) {
  test::TTempDir dir;
  const auto target = dir / "KelvoRelay.key";
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("old"), 0600));

  // The child writes through TAtomicFile and leaves through _exit, so neither Commit nor any
  // destructor runs, which leaves the old content and the temporary file behind.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TAtomicFile f(target, 0600);
    f.Write(std::string_view("new and only half"));
    ::_exit(0);  // dies without Commit and without running destructors
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(Content(target), "old");
  EXPECT_TRUE(std::filesystem::exists(dir / "KelvoRelay.key.tmp"));

  // The stale temporary file does not disturb the next writer.
  std::string error;
  // The next write must succeed with the stale KelvoRelay.key.tmp still present, remove it, and
  // give the target mode 0600.
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("new"), 0600, &error)) << error;
  EXPECT_EQ(Content(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "KelvoRelay.key.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // Destroying an object without Commit keeps the target as it was and removes its temporary
    // file.
    TAtomicFile abandoned(target);
    ASSERT_TRUE(abandoned.Write(std::string_view("never committed")));
  }
  EXPECT_EQ(Content(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "KelvoRelay.key.tmp"));

  // The parent folder does not exist, so the write fails, and the error text names that folder.
  EXPECT_FALSE(WriteFileAtomic(dir / "missing" / "x", std::string_view("x"), 0644, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(AtomicFile, ConcurrentWritersLeaveOneWholeVersion) {
  test::TTempDir dir;
  const auto target = dir / "Brand.ini";
  constexpr int KWriters = 6;
  std::vector<std::string> versions;
  // Each version is 200000 copies of one letter, so an interleaved write would give content that
  // matches none of them.
  for (int w = 0; w < KWriters; ++w) versions.emplace_back(200'000, static_cast<char>('a' + w));
  std::vector<std::thread> threads;
  for (int w = 0; w < KWriters; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < 5; ++round) EXPECT_TRUE(WriteFileAtomic(target, std::string_view(versions[w])));
    });
  for (auto& t : threads) t.join();
  const std::string final = Content(target);
  EXPECT_NE(std::find(versions.begin(), versions.end(), final), versions.end());
  EXPECT_FALSE(std::filesystem::exists(dir / "Brand.ini.tmp"));
}

TEST(FileRead, RefusesMissingOversizedAndNonRegularFiles) {
  test::TTempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", std::string_view("0123456789")));
  TBytes bytes;
  // A limit equal to the file's 10 bytes passes; a limit of 9 fails, empties the output and
  // mentions "larger".
  EXPECT_TRUE(ReadFileBytes(dir / "f", bytes, 10));
  EXPECT_EQ(bytes.size(), 10u);
  std::string error;
  EXPECT_FALSE(ReadFileBytes(dir / "f", bytes, 9, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(error.find("larger"), std::string::npos) << error;
  EXPECT_FALSE(ReadFileBytes(dir / "none", bytes));
  // The path is the temporary folder itself, which is not a regular file.
  EXPECT_FALSE(ReadFileBytes(dir.Path(), bytes));
}
