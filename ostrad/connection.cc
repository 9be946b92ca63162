// ostrad connection: serves one client in its own child process. Reads the one request, logs
// the Connect line, lets check_command answer and start the command, streams the command's
// output to the client and logs the Exit line. A client that stops taking data gets the
// command's whole process tree killed.
#include "ostrad.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

ssize_t Nread(int sock, char *buf, size_t size) {
  if (size == 0) return -1;
  if (os_wait_fd(sock, POLLIN, -1) < 0) return -1;
  ssize_t n;
  do n = read(sock, buf, size - 1);
  while (n < 0 && errno == EINTR);
  if (n >= 0) buf[n] = '\0';
  return n;
}

ssize_t Nwrite(int sock, const char *buf, size_t len) {
  size_t off = 0;
  while (off < len) {
    if (os_wait_fd(sock, POLLOUT, -1) < 0) return -1;
    ssize_t w = write(sock, buf + off, len - off);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return w;
    off += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(len);
}

// ctime form of now, line end included.
static const char *os_time(char *buf, size_t cap) {
  time_t now = time(nullptr);
  if (cap < 26 || ctime_r(&now, buf) == nullptr) return "\n";
  return buf;
}

// Closes the connection so that the answer survives: the part of a request beyond the one
// read is still unread here, and closing over unread data would reset the connection, which
// can throw away the answer at the client. So: end our side, drop what has arrived, close.
static void os_close_client(int sock) {
  shutdown(sock, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 64; i++) {
    ssize_t n = read(sock, sink, sizeof sink); // the socket does not block
    if (n <= 0) break;
  }
  close(sock);
}

void Ostrad(int sock, const char *client, int port) {
  char request[1024];
  char head[40];
  char tbuf[64];
  int pid = static_cast<int>(getpid());

  errno = 0;
  if (Nread(sock, request, sizeof request) <= 0) {
    if (os_got_term) os_terminate();
    err("Nread");
  }
  os_log("Ostrad-%d:%d> Connect -> [%s] CMD= \"%s\" TIME: %s", pid, port, client, request,
         os_time(tbuf, sizeof tbuf));
  size_t hn = strnlen(request, sizeof head - 1);
  memcpy(head, request, hn);
  head[hn] = '\0';

  OSTRAD_CMD *cmd = check_command(request, client, port, sock);
  if (cmd != nullptr) {
    char line[1024];
    for (;;) {
      ssize_t n = os_cmd_line(cmd, line, sizeof line);
      if (n <= 0) break;
      if (Nwrite(sock, line, static_cast<size_t>(n)) <= 0) {
        if (os_got_term) break;
        kill_chld();
        break;
      }
    }
    if (!os_got_term) os_cmd_close(cmd);
  }
  if (os_got_term) os_terminate();
  os_close_client(sock);
  fd_cmd = -1;
  os_log("Ostrad-%d:%d> Exit -> [%s] CMD= \"%s\" TIME: %s", pid, port, client, head,
         os_time(tbuf, sizeof tbuf));
}
