// The listening socket of velbrin-fcgi (a unix socket with its mode and owner, TCP, or one a
// service manager opened and handed over) and the check of a TCP client against the --allow list.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fcgi.h"

static int fail(const char *what, const char *arg) {
  fprintf(stderr, "velbrin-fcgi: %s %s: %s\n", what, arg, strerror(errno));
  return -1;
}

static int owner_ids(const std::string &spec, uid_t &uid, gid_t &gid) {
  std::string user = spec, group;
  if (size_t colon = spec.find(':'); colon != std::string::npos) {
    user = spec.substr(0, colon);
    group = spec.substr(colon + 1);
  }
  uid = (uid_t)-1;
  gid = (gid_t)-1;
  if (!user.empty()) {
    struct passwd *pw = getpwnam(user.c_str());
    if (!pw) return -1;
    uid = pw->pw_uid;
    if (group.empty()) gid = pw->pw_gid;
  }
  if (!group.empty()) {
    struct group *gr = getgrnam(group.c_str());
    if (!gr) return -1;
    gid = gr->gr_gid;
  }
  return 0;
}

static int listen_unix(FcgiConfig &cfg) {
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (cfg.unix_path.empty() || cfg.unix_path.size() >= sizeof sa.sun_path) {
    fprintf(stderr, "velbrin-fcgi: socket path too long or empty: %s\n", cfg.unix_path.c_str());
    return -1;
  }
  memcpy(sa.sun_path, cfg.unix_path.c_str(), cfg.unix_path.size() + 1);
  // A socket left by an earlier server goes; any other file at the path is kept and refused.
  struct stat st;
  if (lstat(sa.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sa.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", sa.sun_path);
  // Created owner-only, then given the configured mode: no client connects in between.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
  umask(old);
  if (rc != 0) return fail("bind", sa.sun_path);
  if (!cfg.socket_owner.empty()) {
    uid_t uid;
    gid_t gid;
    if (owner_ids(cfg.socket_owner, uid, gid) != 0) {
      fprintf(stderr, "velbrin-fcgi: unknown socket owner: %s\n", cfg.socket_owner.c_str());
      return -1;
    }
    if (chown(sa.sun_path, uid, gid) != 0) return fail("chown", sa.sun_path);
  }
  if (chmod(sa.sun_path, (mode_t)cfg.socket_mode) != 0) return fail("chmod", sa.sun_path);
  return fd;
}

static int listen_tcp(FcgiConfig &cfg) {
  std::string host = cfg.listen, port;
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) {
    fprintf(stderr, "velbrin-fcgi: address without a port: %s\n", cfg.listen.c_str());
    return -1;
  }
  port = host.substr(colon + 1);
  host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  int rc = getaddrinfo(host.empty() || host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    fprintf(stderr, "velbrin-fcgi: address %s: %s\n", cfg.listen.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return fail("socket", cfg.listen.c_str());
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  rc = bind(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) return fail("bind", cfg.listen.c_str());
  return fd;
}

// The one listening socket a service manager passed as descriptor 3, named for this process by
// LISTEN_PID and LISTEN_FDS (systemd's socket activation). The manager owns the socket file: the
// server does not change its mode or remove it at a stop. The variables are taken out of the
// environment, so that nothing the server starts takes the socket for its own.
static int inherited(FcgiConfig &cfg) {
  const char *pid = getenv("LISTEN_PID"), *fds = getenv("LISTEN_FDS");
  char *end = nullptr;
  long owner = pid ? strtol(pid, &end, 10) : 0;
  if (!pid || *end || owner != (long)getpid() || !fds || strcmp(fds, "1") != 0) {
    fprintf(stderr, "velbrin-fcgi: --listen systemd: no socket was passed (LISTEN_FDS must be 1 and LISTEN_PID this process)\n");
    return -1;
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  const int fd = 3;
  int accepting = 0, type = 0;
  socklen_t len = sizeof accepting;
  struct sockaddr_storage sa = {};
  socklen_t salen = sizeof sa;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting ||
      (len = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len)) != 0 || type != SOCK_STREAM ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen) != 0) {
    fprintf(stderr, "velbrin-fcgi: --listen systemd: descriptor 3 is not a listening stream socket\n");
    return -1;
  }
  cfg.unix_socket = sa.ss_family == AF_UNIX;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int fcgi_listen(FcgiConfig &cfg) {
  int fd;
  if (cfg.listen == "systemd") {
    if ((fd = inherited(cfg)) < 0) return -1;
  } else {
    cfg.unix_socket = cfg.listen.rfind("unix:", 0) == 0;
    if (cfg.unix_socket) cfg.unix_path = cfg.listen.substr(5);
    fd = cfg.unix_socket ? listen_unix(cfg) : listen_tcp(cfg);
    if (fd < 0) return -1;
    if (listen(fd, 1024) != 0) return fail("listen", cfg.listen.c_str());
  }
  // Every worker waits on the socket; the one that wins a connection takes it, the others
  // find nothing and wait again.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool fcgi_parse_allow(const char *text, FcgiAllow &out) {
  std::string addr = text;
  int bits = -1;
  if (size_t slash = addr.find('/'); slash != std::string::npos) {
    char *end;
    long b = strtol(addr.c_str() + slash + 1, &end, 10);
    if (*end || end == addr.c_str() + slash + 1 || b < 0) return false;
    bits = (int)b;
    addr.resize(slash);
  }
  memset(&out, 0, sizeof out);
  if (inet_pton(AF_INET, addr.c_str(), out.addr) == 1) {
    out.family = AF_INET;
    out.bits = bits < 0 ? 32 : bits;
    return out.bits <= 32;
  }
  if (inet_pton(AF_INET6, addr.c_str(), out.addr) == 1) {
    out.family = AF_INET6;
    out.bits = bits < 0 ? 128 : bits;
    return out.bits <= 128;
  }
  return false;
}

static bool prefix_match(const unsigned char *a, const unsigned char *b, int bits) {
  int whole = bits / 8, rest = bits % 8;
  if (memcmp(a, b, (size_t)whole) != 0) return false;
  if (!rest) return true;
  unsigned char mask = (unsigned char)(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool fcgi_allowed(const FcgiConfig &cfg, const struct sockaddr_storage &peer) {
  if (cfg.unix_socket || cfg.allow.empty()) return true;
  const unsigned char *a = nullptr;
  int family = peer.ss_family;
  unsigned char mapped[4];
  if (family == AF_INET) {
    a = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in &>(peer).sin_addr);
  } else if (family == AF_INET6) {
    a = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr);
    // An IPv4 client on an IPv6 socket is checked as the IPv4 address it is.
    static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, v4mapped, 12) == 0) {
      memcpy(mapped, a + 12, 4);
      a = mapped;
      family = AF_INET;
    }
  }
  if (!a) return false;
  for (const FcgiAllow &e : cfg.allow)
    if (e.family == family && prefix_match(a, e.addr, e.bits)) return true;
  return false;
}
