// One host per pane: the hand-over between two processes, and the checks that keep another
// user's processes out of it. The holders run in forked children; those that stand for another
// user drop to "nobody" (which needs root, as CI runs).

#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "Foundation/RunLoop.h"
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

class SingleInstanceTest : public ::testing::Test {
 protected:
  kt::test::ScopedTempHome home_;
  // Unique to the case (its home folder is), so that cases running side by side never meet.
  const std::string name_ = SingleInstance::nameFor("com.example.single-instance-test");
};

// The second claim hands over to the first, whose window is raised once; a claim once the first
// has gone takes the name (nothing stale is left).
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

// Fault caught: handing over to a process of another user, who could hold the name on purpose
// to keep the pane from opening, or to see that it is.
TEST_F(SingleInstanceTest, NeverHandsOverToAnotherUsersProcess) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a holder as another user";
  }
  Holder squatter([&](const std::function<void()>& ready) {
    ASSERT_TRUE(becomeNobody());
    auto claimed = SingleInstance::claim(name_, 1s);
    ASSERT_TRUE(claimed);
    ready();
    kt::RunLoop::main().runFor(kt::test::hangGuard());
  });
  ASSERT_TRUE(squatter.waitReady());
  auto later = SingleInstance::claim(name_, 1s);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message.find("held by another user's process"), std::string::npos)
      << later.error().message;
}

// Fault caught: another user's process raising our window, or learning that the pane is open.
TEST_F(SingleInstanceTest, IgnoresRequestsFromAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to ask as another user";
  }
  auto claimed = SingleInstance::claim(name_, 1s);
  ASSERT_TRUE(claimed);
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*claimed);
  int raised = 0;
  instance->onHandOver([&] { ++raised; });

  Holder stranger([&](const std::function<void()>&) {
    ASSERT_TRUE(becomeNobody());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    kt::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size())),
              0);
    // The instance may have closed on it before it asks; either way it gets no answer.
    (void)::send(socket.get(), "raise\n", 6, MSG_NOSIGNAL);
    char answer[16];
    EXPECT_LE(::recv(socket.get(), answer, sizeof answer, 0), 0) << "the stranger got an answer";
  });
  // The instance serves from the loop, which must turn while the stranger asks.
  EXPECT_TRUE(kt::RunLoop::main().runUntil([&] { return stranger.ended(); }, kt::test::hangGuard()));
  EXPECT_EQ(stranger.status(), 0);
  EXPECT_EQ(raised, 0);
}

}  // namespace
