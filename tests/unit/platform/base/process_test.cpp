// The settings of a long unattended run: a write to a closed pipe fails
// instead of ending the process, the open-files limit is raised to the hard
// limit, and stop signals keep their default action. Each case runs in a
// child process (a death test), which it may change freely.
#include "platform/base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace {

TEST(LongRunSetup, BrokenPipeIsHarmlessAndOpenFileLimitIsRaised) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct rlimit lim {};
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_max > 64) {
          lim.rlim_cur = 64;
          setrlimit(RLIMIT_NOFILE, &lim);
        }
        platform::PrepareLongRun();
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur != lim.rlim_max) _exit(3);
        int fds[2];
        if (pipe(fds) != 0) _exit(4);
        close(fds[0]);
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(5);
        struct sigaction sa {};
        sigaction(SIGTERM, nullptr, &sa);
        if (sa.sa_handler != SIG_DFL) _exit(6);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LongRunSetup, StopSignalsKeepTheirDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::PrepareLongRun();
        raise(SIGTERM);
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
