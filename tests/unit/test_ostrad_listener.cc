// ostrad's bounded formatter and its timed wait, tested in-process through the service's own
// library.
#include "ostrad.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

long format(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
long format(char *buf, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  long n = os_vformat(buf, cap, fmt, ap);
  va_end(ap);
  return n;
}

TEST(OstradFormat, ReturnsTheBytesThatAreInTheBuffer) {
  struct Case {
    size_t cap;
    const char *arg;
    long want;
    const char *text;
  } cases[] = {
      {8, "abc", 5, "[abc]"},       // fits with room
      {8, "abcdef", 7, "[abcdef"},  // one byte too long: cut, the terminator in the last byte
      {8, "abcdefghijk", 7, "[abcdef"},
      {1, "abc", 0, ""},
  };
  for (const Case &c : cases) {
    char buf[16];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(format(buf, c.cap, "[%s]", c.arg), c.want) << c.arg << " in " << c.cap;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.cap], 'X') << "written past the buffer";
  }
}

void on_alarm(int) {}

// Waits whose polls keep being interrupted by a signal (every 20 ms) still end as they should: a
// timed one at its deadline (each retry waits only for the time that is left, never the whole
// timeout again), one without a deadline only when its descriptor is ready.
TEST(OstradWait, InterruptedWaitsEndAtTheirDeadlineOrWhenReady) {
  struct Case {
    int timeout_ms;
    int ready_after_ms;  // when the pipe gets a byte; -1: never
    int want;
    long at_least_ms;
  } cases[] = {
      {200, -1, 0, 200},
      {-1, 200, 1, 200},
  };
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: every alarm interrupts the poll
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  sigemptyset(&os_wait_mask);
  for (const Case &c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The helper makes the pipe ready when the case says so and stops the alarms after three
    // seconds in any case, so that a wait that misses its end still returns, late. It never
    // takes an alarm itself.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::atomic<bool> done{false};
    std::thread helper([&done, &c, &p] {
      for (int ms = 0; ms < 3000 && !done; ms += 10) {
        if (ms == c.ready_after_ms) {
          EXPECT_EQ(write(p[1], "x", 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      itimerval off {};
      setitimer(ITIMER_REAL, &off, nullptr);
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    itimerval every {{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    long start = os_now_ms();
    int r = os_wait_fd(p[0], POLLIN, c.timeout_ms);
    long took = os_now_ms() - start;
    done = true;
    helper.join();
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(r, c.want) << "timeout " << c.timeout_ms;
    EXPECT_GE(took, c.at_least_ms) << "timeout " << c.timeout_ms;
    EXPECT_LT(took, 2000) << "timeout " << c.timeout_ms;
  }
  signal(SIGALRM, SIG_DFL);
}

}  // namespace
