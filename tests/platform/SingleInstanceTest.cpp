#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/SingleInstance.h"
#include "platform/UserPaths.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

// flock locks belong to open file descriptions, so two markers taken in one process behave
// like two processes.
TEST(SingleInstance, SecondHolderSeesTheFirstUntilItGoes) {
  test::TTempFolder dir;
  const std::string folder = dir / "kelvo";
  EXPECT_FALSE(IsSingleInstanceHeld(folder, "KelvoOutGui"));
  auto first = CreateSingleInstance(folder, "KelvoOutGui");
  EXPECT_FALSE(first->AlreadyExisted());
  EXPECT_TRUE(IsSingleInstanceHeld(folder, "KelvoOutGui"));
  {
    auto second = CreateSingleInstance(folder, "KelvoOutGui");
    EXPECT_TRUE(second->AlreadyExisted());
    auto other = CreateSingleInstance(folder, "SomethingElse");
    EXPECT_FALSE(other->AlreadyExisted());
  }
  // The second one going does not hide the first.
  EXPECT_TRUE(IsSingleInstanceHeld(folder, "KelvoOutGui"));
  first.reset();
  EXPECT_FALSE(IsSingleInstanceHeld(folder, "KelvoOutGui"));
  EXPECT_FALSE(CreateSingleInstance(folder, "KelvoOutGui")->AlreadyExisted());
}

// The quit request reaches the listening copy once; sockets of copies that ended are cleared
// away, and names that only look alike are left alone.
TEST(SingleInstance, QuitRequestReachesTheRunningCopy) {
  test::TTempFolder dir;
  const std::string folder = dir / "kelvo";
  EXPECT_EQ(SendQuitRequests(folder, "KelvoOutQuit"), 0) << "no folder, nobody to reach";
  auto listener = ListenForQuitRequests(folder, "KelvoOutQuit");
  EXPECT_FALSE(listener->TakeRequest()) << "nothing asked yet";
  {
    // A copy that ended without removing its socket.
    auto gone = ListenForQuitRequests(folder + "/other", "KelvoOutQuit");
    std::rename((folder + "/other/KelvoOutQuit." + std::to_string(getpid())).c_str(),
                (folder + "/KelvoOutQuit.999999999").c_str());
  }
  std::ofstream(folder + "/KelvoOutQuit.notes") << "x";
  EXPECT_EQ(SendQuitRequests(folder, "KelvoOutQuit"), 1);
  EXPECT_TRUE(listener->TakeRequest());
  EXPECT_FALSE(listener->TakeRequest()) << "one request, one quit";
  EXPECT_FALSE(std::filesystem::exists(folder + "/KelvoOutQuit.999999999"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/KelvoOutQuit.notes"));
  const std::string own = folder + "/KelvoOutQuit." + std::to_string(getpid());
  EXPECT_TRUE(std::filesystem::exists(own));
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(own));
}

TEST(UserPaths, RuntimeFolderIsPrivateAndRefusedOtherwise) {
  test::TTempFolder dir;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
  std::string folder = KelvoRuntimeFolder();
  EXPECT_EQ(folder, dir / "kelvo");
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(folder.c_str(), 0777);  // somebody else could plant lock files here
  EXPECT_THROW(KelvoRuntimeFolder(), std::runtime_error);
  // A relative value is not a valid runtime folder and is ignored.
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(RuntimeHome().rfind("/tmp/kelvo-runtime-", 0), 0u);
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace kelvo
