// Program entry of velbrin-fcgi: reads the options, opens the listening socket and runs the
// pool (pool.cc) until it is stopped.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fcgi.h"

namespace {

// Collects the command line into one FcgiConfig, then passes it to fcgi_listen and after that to
// fcgi_pool. The order matters: fcgi_listen also fills in unix_socket, which the workers use for
// the allow check and the pool uses when it removes the socket file. Numeric values pass through
// number or count before they are stored, and a refused one leaves main through bad with status 2,
// before the socket is opened. Status 1 means that the working directory or the socket failed.
const char USAGE[] =
    "usage: velbrin-fcgi --listen ADDRESS [options]\n"
    "\n"
    "A resident FastCGI server that runs Velbrin pages as the CGI program does.\n"
    "\n"
    "  --listen ADDRESS         unix:/path/to/socket, host:port, or systemd for the socket the\n"
    "                           service manager passed (required)\n"
    "  --workers N              worker processes of the pool, on demand the most of them\n"
    "                           (default: the number of CPUs)\n"
    "  --pm static|ondemand     static: the pool keeps its workers (default); ondemand: a worker\n"
    "                           starts when a connection waits and no worker is free\n"
    "  --idle-timeout SEC       on demand, a worker idle this long ends (default 10)\n"
    "  --max-requests N         requests a worker serves before it is replaced (default 10000; 0: none)\n"
    "  --request-timeout SEC    a request running longer has its worker killed (default 300; 0: none)\n"
    "  --slow-log SEC           log a request that runs at least this long (default 0: off)\n"
    "  --stop-timeout SEC       at SIGTERM, time the running requests get (default 30)\n"
    "  --allow ADDR[/BITS]      a TCP client allowed to connect; repeatable (default: every client)\n"
    "  --status-path PATH       answer requests with this SCRIPT_NAME with the pool's figures\n"
    "  --socket-mode OCTAL      mode of a unix socket (default 0660)\n"
    "  --socket-owner USER[:GROUP]  owner of a unix socket\n"
    "  --chdir DIR              working directory each request starts in (default: the current one)\n"
    "  --max-body-mb N          MiB of request body a request may bring (default 1024); a longer one\n"
    "                           is not served: its connection closes and a line is logged\n"
    "  --page-cache-mb N        MiB of read and prepared pages a worker keeps (default 32; 0: none)\n"
    "  --help                   this text\n"
    "  --version                the version\n"
    "\n"
    "A time in seconds (SEC) may have a fraction and is at most 2000000 (23 days).\n"
    "\n"
    "Signals: SIGHUP starts new workers and lets the running requests finish; SIGTERM and SIGINT\n"
    "stop accepting and let the running requests finish within --stop-timeout.\n";

// 2000000 s is 2000000000 ms, just under INT_MAX (2147483647). A worker casts its idle time in
// milliseconds to int for epoll_wait, so a larger bound could overflow there.
constexpr double kMaxSeconds = 2000000;

// The whole text must be a number: "1.5" passes, while "5s" stops at the s and "" fails on *s.
// "inf" fails the upper bound and "nan" fails both comparisons. out is written even when the value
// is refused, so callers test the result first.
bool number(const char *s, double &out) {
  char *end;
  // strtod sets errno on a range error but does not clear it on success, so an old error would
  // refuse a good value.
  errno = 0;
  out = strtod(s, &end);
  // At most 23 days (the span of a poll timeout in milliseconds): a time taken to
  // milliseconds must fit the integers it is counted in.
  return *s && !*end && !errno && out >= 0 && out <= kMaxSeconds;
}

// Whole decimal numbers from 0 to INT_MAX, so a later cast to int keeps the value. Zero passes,
// because --max-requests and --page-cache-mb give it a meaning; callers that need at least 1 test
// for it themselves.
bool count(const char *s, long &out) {
  char *end;
  errno = 0;
  out = strtol(s, &end, 10);
  return *s && !*end && !errno && out >= 0 && out <= INT_MAX;
}

// Returns the exit status for a usage error, so that main can report and leave in one statement.
int bad(const char *opt, const char *val) {
  fprintf(stderr, "velbrin-fcgi: invalid value for --%s: %s\n", opt, val);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  FcgiConfig cfg;
  // The last field is only the case label in the switch below. getopt_long gets an empty
  // short-option string, so -l is not accepted for --listen. The row of zeros ends the table.
  static const struct option opts[] = {
      {"listen", required_argument, nullptr, 'l'},        {"workers", required_argument, nullptr, 'w'},
      {"max-requests", required_argument, nullptr, 'm'},  {"request-timeout", required_argument, nullptr, 't'},
      {"slow-log", required_argument, nullptr, 's'},      {"stop-timeout", required_argument, nullptr, 'T'},
      {"allow", required_argument, nullptr, 'a'},         {"status-path", required_argument, nullptr, 'S'},
      {"socket-mode", required_argument, nullptr, 'M'},   {"socket-owner", required_argument, nullptr, 'o'},
      {"chdir", required_argument, nullptr, 'C'},         {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},             {"page-cache-mb", required_argument, nullptr, 'P'},
      {"max-body-mb", required_argument, nullptr, 'B'},   {"pm", required_argument, nullptr, 'p'},
      {"idle-timeout", required_argument, nullptr, 'i'},
      {nullptr, 0, nullptr, 0}};
  long workers = sysconf(_SC_NPROCESSORS_ONLN);
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    long n;
    double d;
    switch (c) {
      case 'l': cfg.listen = optarg; break;
      case 'w':
        // The pool makes two slots per worker and two more: 2000 workers need 4002, which fits the
        // 4096 entries of the master's gen_of with room for a full second pool during a reload.
        if (!count(optarg, n) || n < 1 || n > 2000) return bad("workers", optarg);
        workers = n;
        break;
      case 'p':
        if (strcmp(optarg, "static") != 0 && strcmp(optarg, "ondemand") != 0) return bad("pm", optarg);
        // Only the two accepted words get here, so the first letter tells them apart.
        cfg.ondemand = optarg[0] == 'o';
        break;
      case 'i':
        // At least a millisecond.
        if (!number(optarg, d) || d < 0.001) return bad("idle-timeout", optarg);
        cfg.idle_timeout = d;
        break;
      case 'm':
        if (!count(optarg, n)) return bad("max-requests", optarg);
        cfg.max_requests = n;
        break;
      case 't':
        if (!number(optarg, d)) return bad("request-timeout", optarg);
        cfg.request_timeout = d;
        break;
      case 's':
        if (!number(optarg, d)) return bad("slow-log", optarg);
        cfg.slow_log = d;
        break;
      case 'T':
        if (!number(optarg, d)) return bad("stop-timeout", optarg);
        cfg.stop_timeout = d;
        break;
      case 'a': {
        FcgiAllow a;
        if (!fcgi_parse_allow(optarg, a)) return bad("allow", optarg);
        cfg.allow.push_back(a);
        break;
      }
      case 'S': cfg.status_path = optarg; break;
      case 'M': {
        char *end;
        // Read as octal with or without a leading zero: "660" and "0660" give the same mode, and
        // "680" stops at the 8 and is refused. The bound leaves only permission bits, no set-id or
        // sticky bit.
        long m = strtol(optarg, &end, 8);
        if (!*optarg || *end || m < 0 || m > 0777) return bad("socket-mode", optarg);
        cfg.socket_mode = (int)m;
        break;
      }
      case 'o': cfg.socket_owner = optarg; break;
      case 'C': cfg.site_dir = optarg; break;
      case 'P':
        // The shift binds before the comparison, so the limit is 1048576 MiB. The worker shifts
        // the value left by 20 to get bytes, at most 2 to the power 40.
        if (!count(optarg, n) || n > 1 << 20) return bad("page-cache-mb", optarg);
        cfg.page_cache_mb = n;
        break;
      case 'B':
        if (!count(optarg, n) || n < 1 || n > 1 << 20) return bad("max-body-mb", optarg);
        cfg.max_body_mb = n;
        break;
      case 'h': fputs(USAGE, stdout); return 0;
      case 'V': printf("velbrin-fcgi %s\n", VELBRIN_VERSION); return 0;
      default:
        fputs(USAGE, stderr);
        return 2;
    }
  }
  // getopt_long moves words that are not options to the end, so a stray one anywhere on the line
  // shows up here.
  if (optind < argc || cfg.listen.empty()) {
    fputs(USAGE, stderr);
    return 2;
  }
  // sysconf gives -1 when it cannot tell the number of CPUs; the pool then gets one worker.
  cfg.workers = (int)(workers > 0 ? workers : 1);
  // Workers change to site_dir again before each page they run. The default is therefore stored as
  // a full path: "." would mean whatever directory the previous page had moved to.
  if (cfg.site_dir.empty()) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      perror("velbrin-fcgi: working directory");
      return 1;
    }
    cfg.site_dir = cwd;
  }
  // A program can be started with an empty argument list, and this name becomes argv[0] of each
  // page request.
  if (!argv[0] || !argv[0][0]) argv[0] = const_cast<char *>("velbrin-fcgi");
  cfg.program = argv[0];
  int fd = fcgi_listen(cfg);
  if (fd < 0) return 1;
  return fcgi_pool(cfg, fd);
}
