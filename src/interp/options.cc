// Interpreter options and small commands: <@option> NAME VALUE, <@compile>, <@html>, <@sleep>,
// <@usleep> and <@chdir>.
//
// Every handler receives the expansion of the text after its tag, acts and returns 0. <@option>
// and <@compile> change the caller's compile flag, so a change holds for the rest of the
// running page or block only.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velbrin/commands.h"
#include "velbrin/db.h"
#include "velbrin/functions.h"
#include "velbrin/interp.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/values.h"

namespace {

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

int set(int &setting, int v) {
  setting = v;
  return 0;
}

// off -> 0, on -> 1, anything else -> -1.
int on_off(const char *v) { return is(v, "off") ? 0 : is(v, "on") ? 1 : -1; }

// A signal given as a number from 1 to V_SIG_MAX or by one of the supported names; 0 when neither.
int signal_number(const char *v) {
  int n = V_int_wrapping(v);
  if (n >= 1 && n <= V_SIG_MAX) return n;
  static const struct {
    const char *name;
    int sig;
  } names[] = {{"sigterm", SIGTERM}, {"sigint", SIGINT},   {"sighup", SIGHUP},   {"sigalrm", SIGALRM},
               {"sigpipe", SIGPIPE}, {"sigusr1", SIGUSR1}, {"sigusr2", SIGUSR2}, {"sigchld", SIGCHLD}};
  for (const auto &e : names)
    if (is(v, e.name)) return e.sig;
  return 0;
}

// A whole decimal number of seconds (digits only, at most kAlarmDigits of them), or -1.
constexpr size_t kAlarmDigits = 9;
long seconds(const char *v) {
  long n = -1;
  if (strlen(v) > kAlarmDigits || !V_whole_digits(v, &n)) return -1;
  return n;
}

// The decimal integer at the start of the text (leading white space skipped); 0 when none.
long leading_number(const char *s) {
  V_number n = V_read_long(s);
  if (n.overflow) return n.value > 0 ? LONG_MAX : 0;
  return n.value;
}

void pause_for(long secs, long usecs) {
  struct timespec ts;
  ts.tv_sec = secs + usecs / 1000000;
  ts.tv_nsec = (usecs % 1000000) * 1000;
  // A trapped signal ends the pause; its page function runs as soon as the pause is over.
  V_out_sync();
  nanosleep(&ts, nullptr);
  V_run_pending_signals();
}

}  // namespace

int V_option(V_cmd &cmd) {
  int *compile = cmd.compile;
  const char *buf = cmd.text;
  char name[V_LINE], value[V_LINE], third[V_LINE];
  const char *p = buf;
  p += V_arg_string(p, name);
  p += V_arg_string(p, value);
  bool has_third = V_arg_string(p, third) > 0;
  lowercase(name);
  lowercase(value);

  int v = on_off(value);
  if (is(name, "fflush") || is(name, "flush")) {
    V_out_sync();  // what the old setting let go is not held back by the new one
    MY_fflush = v;
    return 0;
  }
  if (is(name, "sql_names")) {
    if (is(value, "lowercase")) return set(V_sqlcase, 0);
    if (is(value, "uppercase")) return set(V_sqlcase, 1);
  } else if (is(name, "sql_transactions")) {
    if (v >= 0) return set(V_sqlTRANS, v);
  } else if (is(name, "sql_trap")) {
    if (v >= 0) return set(V_sqlTRAP, v);
    if (is(value, "off_transactions")) return set(V_sqlTRANS, 0);
    if (is(value, "on_transactions")) return set(V_sqlTRANS, 1);
    if (is(value, "function")) {
      V_sqlFUNC = 0;
      if (has_third) {
        memset(TRAPfunc, 0, sizeof TRAPfunc);
        vb_copyn(TRAPfunc, third, sizeof TRAPfunc - 2);
        V_sqlFUNC = 1;
        V_sqlTRAP = 0;
      }
      return 0;
    }
  } else if (is(name, "signal")) {
    int sig = signal_number(value);
    if (!sig) {
      ERRMSG("## Wrong or unsupported signal name: %s !!", value);
      return -1;
    }
    V_out_sync();  // the page may now wait for the signal
    SignalFUNC[sig][0] = 0;
    V_trap_install(sig, false);
    if (has_third && third[0]) {
      vb_copyn(SignalFUNC[sig], third, V_SIG_NAME_MAX);
      V_trap_install(sig, true);
    }
    return 0;
  } else if (is(name, "alarm")) {
    long s = seconds(value);
    if (s >= 0) {
      alarm((unsigned)s);
      V_rq.alarm_set = true;
      return 0;
    }
  } else if (is(name, "latin_html")) {
    if (v >= 0) return set(HTML, v);
  } else if (is(name, "ignore_empty_lines")) {
    if (v >= 0) return set(IgnoreEmpty, v);
  } else if (is(name, "translate")) {
    if (v >= 0) return set(*compile, v);
  } else if (is(name, "debug")) {
    if (v >= 0) return set(Debug, v);
  }
  ERRMSG("Unknown option: %s", buf);
  return -1;  // reached only when the message was dropped: the line is declined
}

int V_compile(V_cmd &cmd) {
  if (strstr(cmd.text, "OFF")) *cmd.compile = 0;
  if (strstr(cmd.text, "ON")) *cmd.compile = 1;
  return 0;
}

int V_html(V_cmd &cmd) {
  if (strstr(cmd.text, "OFF")) HTML = 0;
  if (strstr(cmd.text, "ON")) HTML = 1;
  return 0;
}

int V_sleep(V_cmd &cmd) {
  long n = leading_number(cmd.text);
  if (n > 0) pause_for(n > INT_MAX ? INT_MAX : n, 0);
  return 0;
}

int V_usleep(V_cmd &cmd) {
  long n = leading_number(cmd.text);
  if (n > 0) pause_for(0, n);
  return 0;
}

int V_chdir(V_cmd &cmd) {
  // A cut path may name another directory: the working directory stays, as after a failure.
  if (cmd.cut) return 0;
  char dir[V_LINE];
  V_arg_string(cmd.text, dir);
  if (chdir(dir) != 0) {
    // A directory that cannot be entered leaves the working directory as it is.
  }
  return 0;
}
