// velbrin-fcgi, the resident FastCGI server: the records its parts share. The master (pool.cc)
// keeps a pool of worker processes (worker.cc), static or started on demand, that accept
// FastCGI connections on one listening socket (listen.cc) and run each request through the same
// request cycle as the CGI program; the framing of the protocol is in protocol.cc.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry of --allow: an address and how many leading bits of it must match.
struct FcgiAllow {
  int family;                 // AF_INET or AF_INET6
  unsigned char addr[16];
  int bits;
};

// The server's settings, from the command line.
struct FcgiConfig {
  std::string listen;         // unix:/path or host:port
  int workers = 0;            // the pool's size; on demand, the most workers it starts
  bool ondemand = false;      // workers start when connections wait and end when idle
  double idle_timeout = 10;   // seconds an on-demand worker waits for a connection before it ends
  long max_requests = 10000;  // requests a worker serves before it is replaced; 0: no limit
  double request_timeout = 300;  // seconds a request may run before its worker is killed; 0: none
  double slow_log = 0;        // seconds after which a request is logged as slow; 0: off
  double stop_timeout = 30;   // seconds running requests get at a stop before they are killed
  std::vector<FcgiAllow> allow;  // clients allowed on a TCP socket; empty: every client
  std::string status_path;    // SCRIPT_NAME answered with the pool's figures; empty: none
  int socket_mode = 0660;     // of a unix socket
  std::string socket_owner;   // USER[:GROUP] of a unix socket; empty: the server's
  std::string site_dir;       // the working directory each request starts in
  long max_body_mb = 1024;    // MiB of request body a worker takes in; a longer one is not served
  long page_cache_mb = 32;    // MiB of pages a worker keeps warm between requests; 0: none
  const char *program = "velbrin-fcgi";  // argv[0] of every request's cycle
  bool unix_socket = false;
  std::string unix_path;
};

// The scoreboard, shared by the master and its workers (an anonymous shared mapping made before
// the first fork). A worker writes its own slot; the master reads every slot to enforce the time
// limit, and the status answer reads them all.
struct FcgiSlot {
  std::atomic<int> pid;       // 0: the slot is free
  std::atomic<int> busy;      // a request is running
  std::atomic<int64_t> since_ms;  // monotonic time the running request started
  std::atomic<int> killed;    // the master killed the worker for its time limit
  std::atomic<int> waiting;   // starting, or waiting for a connection: free to take the next one
  char what[160];             // SCRIPT_NAME of the running request, for the log lines
};

struct FcgiBoard {
  std::atomic<uint64_t> served;    // requests answered, by every worker since the start
  std::atomic<uint64_t> restarts;  // workers replaced (limit reached, crashed or killed)
  std::atomic<uint64_t> slow;      // requests that ran longer than --slow-log
  std::atomic<uint64_t> timeouts;  // requests killed at the time limit
  std::atomic<uint64_t> next_id;   // the request ids handed out (see worker.cc)
  int nslots;
  FcgiSlot slot[1];                // nslots of them
};

int64_t fcgi_now_ms();

// The exit status of an on-demand worker that waited longer than --idle-timeout.
constexpr int FCGI_EXIT_IDLE = 3;

// listen.cc: the listening socket and the address checks.
int fcgi_listen(FcgiConfig &cfg);
bool fcgi_parse_allow(const char *text, FcgiAllow &out);
bool fcgi_allowed(const FcgiConfig &cfg, const struct sockaddr_storage &peer);

// pool.cc: runs the master until a stop; returns the exit status.
int fcgi_pool(const FcgiConfig &cfg, int listen_fd);

// worker.cc: serves connections until the master's control pipe closes or the request limit is
// reached; never returns.
[[noreturn]] void fcgi_worker(const FcgiConfig &cfg, FcgiBoard *board, int slot, int listen_fd, int ctl_fd);

// protocol.cc: FastCGI records. The server frames the protocol itself: it is a few record
// types, and owning the framing lets a worker answer FCGI_GET_VALUES, refuse a second request
// on a connection (multiplexing is off), see FCGI_ABORT_REQUEST while a page runs and relay a
// page's output in as few records as the pipe delivers.
enum : unsigned char {
  FCGI_BEGIN_REQUEST = 1,
  FCGI_ABORT_REQUEST = 2,
  FCGI_END_REQUEST = 3,
  FCGI_PARAMS = 4,
  FCGI_STDIN = 5,
  FCGI_STDOUT = 6,
  FCGI_GET_VALUES = 9,
  FCGI_GET_VALUES_RESULT = 10,
  FCGI_UNKNOWN_TYPE = 11,
};
enum { FCGI_RESPONDER = 1, FCGI_KEEP_CONN = 1 };
enum { FCGI_REQUEST_COMPLETE = 0, FCGI_CANT_MPX_CONN = 1, FCGI_UNKNOWN_ROLE = 3 };
constexpr size_t FCGI_HEADER = 8;
constexpr size_t FCGI_MAX_CONTENT = 65535;

struct FcgiRecord {
  unsigned char type;
  unsigned id;
  const unsigned char *data;  // valid until the next read on the connection
  size_t len;
};

// A connection's read side: records are cut from one buffer that holds at least a whole record.
struct FcgiConn {
  int fd = -1;
  size_t beg = 0, end = 0;
  unsigned char buf[2 * (FCGI_HEADER + FCGI_MAX_CONTENT + 255)];
};

// The next record: 1 when one is there, 0 at the end of the connection, -1 on an error or a
// record of another protocol version.
int fcgi_read(FcgiConn &c, FcgiRecord &rec);
// Takes what the connection has without waiting: 1 (perhaps nothing), 0 at its end, -1 on an
// error.
int fcgi_fill_nowait(FcgiConn &c);
// True when a whole record is already buffered (the next fcgi_read does not block).
bool fcgi_buffered(const FcgiConn &c);
// Writes the 8-byte header of a record into h.
void fcgi_header(unsigned char *h, unsigned char type, unsigned id, size_t len);
// Writes all of the n bytes to a file, or to a socket without raising SIGPIPE; false on an
// error (the connection is gone).
bool fcgi_write(int fd, const void *p, size_t n, bool socket);
bool fcgi_send(int fd, const void *p, size_t n);
// Sends data as records of the type (an empty record when n is 0).
bool fcgi_send_stream(int fd, unsigned char type, unsigned id, const void *p, size_t n);
bool fcgi_end_request(int fd, unsigned id, uint32_t app_status, unsigned char protocol_status);
// Answers a management record: FCGI_GET_VALUES with the variables it knows, any other type with
// FCGI_UNKNOWN_TYPE.
bool fcgi_management(int fd, const FcgiRecord &rec, int max_conns);
// Splits name-value pairs: calls pair(name, nlen, value, vlen) for each; false when malformed.
template <class F> bool fcgi_pairs(const unsigned char *p, size_t n, F pair) {
  size_t i = 0;
  auto length = [&](size_t &out) {
    if (i >= n) return false;
    if (p[i] < 0x80) {
      out = p[i++];
      return true;
    }
    if (n - i < 4) return false;
    out = ((size_t)(p[i] & 0x7f) << 24) | ((size_t)p[i + 1] << 16) | ((size_t)p[i + 2] << 8) | p[i + 3];
    i += 4;
    return true;
  };
  while (i < n) {
    size_t nl, vl;
    if (!length(nl) || !length(vl) || nl > n - i || vl > n - i - nl) return false;
    pair(reinterpret_cast<const char *>(p + i), nl, reinterpret_cast<const char *>(p + i + nl), vl);
    i += nl + vl;
  }
  return true;
}
