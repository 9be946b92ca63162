// ostrad connection: serves one client in its own child process. Reads the one request, logs
// the Connect line, lets check_command answer and start the command, streams the command's
// output to the client and logs the Exit line. A client that stops taking data gets the
// command's whole process tree killed.
#include "ostrad.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The log shows a request as text of printable ASCII only, so that no client can end a log
// line early, start a forged one, move a terminal's cursor or make the log binary: a line
// end, carriage return and tab are written \n, \r, \t; a backslash and a double quote (which
// closes the CMD= field) \\ and \"; every other byte below 0x20 or from 0x7f up is \xHH
// (two lower-case hex digits). Writes src[0..n) into dst (cap bytes, always terminated); a
// text that does not fit is cut at a whole escape and ends in \... (which no request
// produces, since its backslashes are doubled).
//
// os_escape_byte: the escape of byte c into e (at most 4 bytes); returns its length.
static size_t os_escape_byte(unsigned char c, char e[4]) {
  static constexpr char hex[] = "0123456789abcdef";
  e[0] = '\\';
  switch (c) {
  case '\n': e[1] = 'n'; return 2;
  case '\r': e[1] = 'r'; return 2;
  case '\t': e[1] = 't'; return 2;
  case '\\': e[1] = '\\'; return 2;
  case '"': e[1] = '"'; return 2;
  default:
    if (c >= 0x20 && c < 0x7f) {
      e[0] = static_cast<char>(c);
      return 1;
    }
    e[1] = 'x';
    e[2] = hex[c >> 4];
    e[3] = hex[c & 15];
    return 4;
  }
}

static void os_escape(char *dst, size_t cap, const char *src, size_t n) {
  if (cap < 5) {
    if (cap > 0) dst[0] = '\0';
    return;
  }
  char e[4];
  size_t total = 0;
  for (size_t i = 0; i < n; i++) total += os_escape_byte(static_cast<unsigned char>(src[i]), e);
  // When the whole text does not fit, keep room for the cut mark.
  size_t room = total < cap ? cap - 1 : cap - 1 - 4;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    size_t en = os_escape_byte(static_cast<unsigned char>(src[i]), e);
    if (o + en > room) break;
    memcpy(dst + o, e, en);
    o += en;
  }
  if (total >= cap) {
    memcpy(dst + o, "\\...", 4);
    o += 4;
  }
  dst[o] = '\0';
}


// The part of a request beyond the one read is still unread here, and closing over unread
// data would reset the connection, which can throw away the answer at the client. So: end our
// side, drop what has arrived, close.
void os_close_client(int sock) {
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
  char head[39 * 4 + 1];
  char tbuf[64];
  int pid = static_cast<int>(getpid());

  errno = 0;
  // One wait bounds the whole request read: a client that sends nothing, or whose first bytes
  // come late, holds this child no longer than the read timeout.
  ssize_t got = Nread(sock, request, sizeof request, os_read_timeout * 1000);
  if (got <= 0) {
    if (os_got_term) os_terminate();
    err("Nread");
  }
  size_t n = static_cast<size_t>(got);
  {
    // Room for the whole Connect line within one log write, the longest prefix and time
    // included; only a request of mostly escaped bytes is cut.
    char shown[4000];
    os_escape(shown, sizeof shown, request, n);
    os_log("Ostrad-%d:%d> Connect -> [%s] CMD= \"%s\" TIME: %s", pid, port, client, shown,
           os_time(tbuf, sizeof tbuf));
  }
  // The Exit line shows the first 39 bytes as received, escaped the same way.
  os_escape(head, sizeof head, request, n < 39 ? n : 39);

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
