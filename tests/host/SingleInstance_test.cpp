// One host per pane: the hand-over between two processes, and the checks that keep another
// user's processes out of it. The holders run in forked children; those that stand for another
// user drop to "nobody" (which needs root, as CI runs). The user's runtime folder is a 0700
// folder of the case's own.

#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/RunLoop.h"
#include "Foundation/UserRuntimeFolder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A forked child that runs `body` and says so on a pipe once it is ready (body calls ready()).
class Holder {
 public:
  explicit Holder(const std::function<void(const std::function<void()>& ready)>& body) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      body([&] { (void)!::write(ends[1], "r", 1); });
      std::fflush(stdout);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(ends[1]);
    ready_.reset(ends[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool waitReady() {
    pollfd ready{ready_.get(), POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, static_cast<int>(kt::test::hangGuard().count())) == 1 &&
           ::read(ready_.get(), &byte, 1) == 1;
  }

  // Whether the child has ended, without waiting.
  bool ended() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = 0;
    }
    return pid_ == 0;
  }

  // The child's exit status, waiting for it to end.
  int status() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = 0;
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  kt::FileDescriptor ready_;
};

bool becomeNobody() {
  passwd* nobody = ::getpwnam("nobody");
  return nobody && ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
         ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}

// The address of the socket at `path`, or in the abstract namespace with a leading '@'.
struct Address {
  sockaddr_un address{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

Address addressOf(const std::string& path) {
  Address a;
  a.address.sun_family = AF_UNIX;
  std::memcpy(a.address.sun_path, path.data(), std::min(path.size(), sizeof a.address.sun_path - 1));
  if (path.starts_with('@')) {
    a.address.sun_path[0] = '\0';
    a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    a.size = static_cast<socklen_t>(sizeof a.address);
  }
  return a;
}

// Listens on `path` with a backlog it has filled itself, so that every later connect waits (a
// blocking one for ever). Fails the case when it cannot.
kt::FileDescriptor listenWithFullBacklog(const std::string& path, std::vector<kt::FileDescriptor>& queued) {
  const Address address = addressOf(path);
  kt::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(listening.get(), address.get(), address.size), 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(::listen(listening.get(), 0), 0);
  for (;;) {
    kt::FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(client.get(), address.get(), address.size) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      return listening;
    }
    queued.push_back(std::move(client));
  }
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
    previous_ = kt::UserRuntimeFolder::setPathForTesting(&runtime_.path());
  }
  void TearDown() override { kt::UserRuntimeFolder::setPathForTesting(previous_); }

  // Where a host of this user keeps the name.
  std::string inRuntimeFolder(const std::string& suffix) const {
    return runtime_ / ("morvanta/" + name_ + suffix);
  }

  kt::test::ScopedTempHome home_;
  kt::test::TempDir runtime_;
  // Unique to the case (its home folder is), so that cases running side by side never meet.
  const std::string name_ = SingleInstance::nameFor("com.example.single-instance-test");

 private:
  const std::string* previous_ = nullptr;
};

// The second claim hands over to the first, whose window is raised once; a claim once the first
// has gone takes the name, though the first ended without removing its socket.
TEST_F(SingleInstanceTest, ALaterClaimHandsOverToTheHolder) {
  Holder holder([&](const std::function<void()>& ready) {
    auto claimed = SingleInstance::claim(name_, 1s);
    ASSERT_TRUE(claimed) << claimed.error().message;
    auto& instance = std::get<std::unique_ptr<SingleInstance>>(*claimed);
    int raised = 0;
    instance->onHandOver([&] { ++raised; });
    ready();
    EXPECT_TRUE(kt::RunLoop::main().runUntil([&] { return raised > 0; }, kt::test::hangGuard()));
    kt::RunLoop::main().runFor(50ms);  // a second request would have come by now
    EXPECT_EQ(raised, 1);
  });
  ASSERT_TRUE(holder.waitReady());
  auto later = SingleInstance::claim(name_, kt::test::hangGuard());
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*later));
  EXPECT_EQ(holder.status(), 0);

  auto next = SingleInstance::claim(name_, 1s);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

// A holder that takes the connection and never answers: the claim gives up at its patience and
// says so, rather than waiting for ever or showing nothing.
TEST_F(SingleInstanceTest, AHolderThatDoesNotAnswerIsReported) {
  Holder holder([&](const std::function<void()>& ready) {
    auto claimed = SingleInstance::claim(name_, 1s);
    ASSERT_TRUE(claimed);
    ready();
    ::pause();  // never runs its loop
  });
  ASSERT_TRUE(holder.waitReady());
  auto later = SingleInstance::claim(name_, 300ms);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message.find("does not answer"), std::string::npos) << later.error().message;
}

// Fault caught: handing over to a process of another user. Only root can put one behind the
// name (another user cannot reach the folder), here by binding the socket and listening on it
// as nobody, the way a process handed the socket would.
TEST_F(SingleInstanceTest, NeverHandsOverToAnotherUsersProcess) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a holder as another user";
  }
  Holder impostor([&](const std::function<void()>& ready) {
    ASSERT_EQ(::mkdir((runtime_ / "morvanta").c_str(), 0700), 0);
    kt::FileDescriptor lock(::open(inRuntimeFolder(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const Address address = addressOf(inRuntimeFolder(".socket"));
    kt::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listening.get(), address.get(), address.size), 0);
    ASSERT_TRUE(becomeNobody());
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    ready();
    ::pause();
  });
  ASSERT_TRUE(impostor.waitReady());
  auto later = SingleInstance::claim(name_, 1s);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message.find("held by another user's process"), std::string::npos)
      << later.error().message;
}

// Fault caught: another user's process raising our window, or learning that the pane is open.
TEST_F(SingleInstanceTest, AnotherUserCannotReachTheName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to ask as another user";
  }
  auto claimed = SingleInstance::claim(name_, 1s);
  ASSERT_TRUE(claimed) << claimed.error().message;
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*claimed);
  int raised = 0;
  instance->onHandOver([&] { ++raised; });

  Holder stranger([&](const std::function<void()>&) {
    ASSERT_TRUE(becomeNobody());
    const Address address = addressOf(instance->socketPath());
    kt::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_NE(::connect(socket.get(), address.get(), address.size), 0) << "the stranger reached the host";
    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    EXPECT_LT(::open(inRuntimeFolder(".lock").c_str(), O_RDONLY | O_CLOEXEC), 0)
        << "the stranger opened the lock";
  });
  EXPECT_TRUE(kt::RunLoop::main().runUntil([&] { return stranger.ended(); }, kt::test::hangGuard()));
  EXPECT_EQ(stranger.status(), 0);
  EXPECT_EQ(raised, 0);
}

// A squatter that takes what it can of the name and listens with a full backlog, so that a
// blocking connect would wait for ever: the start goes on within a moment. Another user can
// take only an abstract socket of the same name, and the claim is not held back by it at all;
// the user's own process (a host that hangs) makes the claim give up at once and say so.
enum class Squatter { AnotherUser, SameUser };

class SingleInstanceSquatter : public SingleInstanceTest, public ::testing::WithParamInterface<Squatter> {};

TEST_P(SingleInstanceSquatter, DoesNotHoldTheStartBack) {
  const bool stranger = GetParam() == Squatter::AnotherUser;
  if (stranger && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a squatter as another user";
  }
  Holder squatter([&](const std::function<void()>& ready) {
    std::vector<kt::FileDescriptor> queued;
    kt::FileDescriptor lock, listening;
    if (stranger) {
      ASSERT_TRUE(becomeNobody());
      // What the name would be without the runtime folder, open to anyone.
      listening = listenWithFullBacklog("@" + name_, queued);
      EXPECT_LT(::open(inRuntimeFolder(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), 0);
    } else {
      ASSERT_EQ(::mkdir((runtime_ / "morvanta").c_str(), 0700), 0);
      lock.reset(::open(inRuntimeFolder(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
      listening = listenWithFullBacklog(inRuntimeFolder(".socket"), queued);
    }
    ready();
    ::pause();
  });
  ASSERT_TRUE(squatter.waitReady());

  // In a child, so that a connect that blocks fails the case rather than hanging it.
  kt::test::runInChild([&] {
    const auto start = std::chrono::steady_clock::now();
    auto claimed = SingleInstance::claim(name_, kt::test::hangGuard());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (stranger) {
      ASSERT_TRUE(claimed) << claimed.error().message;
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*claimed));
    } else {
      ASSERT_FALSE(claimed);
      EXPECT_NE(claimed.error().message.find("takes no connection at " + inRuntimeFolder(".socket")),
                std::string::npos)
          << claimed.error().message;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(SingleInstance, SingleInstanceSquatter,
                         ::testing::Values(Squatter::AnotherUser, Squatter::SameUser), [](const auto& info) {
                           return info.param == Squatter::AnotherUser ? "AnotherUser" : "SameUser";
                         });

// Without a runtime folder of the user's own there is no name only the user can reach: the claim
// fails, saying why, rather than taking one that anyone could.
TEST_F(SingleInstanceTest, WithoutAPrivateRuntimeFolderThereIsNoSingleInstance) {
  struct Case {
    const char* name;
    std::function<void(const std::string& runtime, const std::string& elsewhere)> make;
    const char* says;
  };
  const Case cases[] = {
      {"missing", [](const std::string& runtime, const std::string&) { ::rmdir(runtime.c_str()); },
       "there is no runtime folder"},
      {"open to others",
       [](const std::string& runtime, const std::string&) { ::chmod(runtime.c_str(), 0755); },
       "with mode 0755"},
      {"a link to a private folder",
       [](const std::string& runtime, const std::string& elsewhere) {
         ::rmdir(runtime.c_str());
         ASSERT_EQ(::symlink(elsewhere.c_str(), runtime.c_str()), 0);
       },
       "is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::test::TempDir parent;
    const std::string runtime = parent / "runtime", elsewhere = parent / "elsewhere";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    c.make(runtime, elsewhere);
    const std::string* previous = kt::UserRuntimeFolder::setPathForTesting(&runtime);
    auto claimed = SingleInstance::claim(name_, 1s);
    kt::UserRuntimeFolder::setPathForTesting(previous);
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().message.find("cannot see whether it runs already"), std::string::npos)
        << claimed.error().message;
    EXPECT_NE(claimed.error().message.find(c.says), std::string::npos) << claimed.error().message;
    EXPECT_TRUE(kt::test::listFolder(elsewhere).empty()) << "made the name through the link";
  }
}

}  // namespace
