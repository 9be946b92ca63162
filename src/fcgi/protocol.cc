// FastCGI framing of velbrin-fcgi: reading records from a connection, writing records to it and
// the answers to management records.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fcgi.h"

// Cuts the bytes of a connection into FastCGI records and builds the records sent back. Received
// bytes lie in c.buf from c.beg to c.end: fcgi_read and fcgi_fill_nowait add at the end, and
// fcgi_read takes whole records off the front. A record's size is its header, content and padding,
// so length bytes 1 and 2 with 6 bytes of padding give 8 + 258 + 6 = 272. Sending blocks until
// everything is written or an error makes the call return false.
static size_t record_size(const unsigned char *h) {
  return FCGI_HEADER + ((size_t)h[4] << 8 | h[5]) + h[6];
}

// True when the next fcgi_read returns without waiting on the descriptor. The header must be
// complete first, because record_size reads its length bytes.
bool fcgi_buffered(const FcgiConn &c) {
  size_t have = c.end - c.beg;
  return have >= FCGI_HEADER && have >= record_size(c.buf + c.beg);
}

// Returns 1 with a record, 0 when the peer has closed (even in the middle of a record), and -1 on
// a read error or a version other than 1. rec.data points into c.buf and holds only until the next
// fcgi_read or fcgi_fill_nowait, which may move the bytes; callers copy what they keep.
int fcgi_read(FcgiConn &c, FcgiRecord &rec) {
  for (;;) {
    size_t have = c.end - c.beg;
    if (have >= FCGI_HEADER) {
      const unsigned char *h = c.buf + c.beg;
      if (h[0] != 1) return -1;
      size_t size = record_size(h);
      if (have >= size) {
        rec.type = h[1];
        rec.id = (unsigned)h[2] << 8 | h[3];
        rec.len = (size_t)h[4] << 8 | h[5];
        rec.data = h + FCGI_HEADER;
        c.beg += size;
        return 1;
      }
    }
    // Room for at least one whole record after the bytes already here.
    if (c.beg > 0 && sizeof c.buf - c.beg < FCGI_HEADER + FCGI_MAX_CONTENT + 255) {
      memmove(c.buf, c.buf + c.beg, have);
      c.beg = 0;
      c.end = have;
    }
    ssize_t n = read(c.fd, c.buf + c.end, sizeof c.buf - c.end);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    c.end += (size_t)n;
  }
}

// Takes in what has arrived without parsing it. 1 covers both new bytes and nothing to read yet; 0
// is a closed connection and -1 an error.
int fcgi_fill_nowait(FcgiConn &c) {
  if (c.beg > 0) {
    memmove(c.buf, c.buf + c.beg, c.end - c.beg);
    c.end -= c.beg;
    c.beg = 0;
  }
  // A recv with no room would return 0 and look like a closed connection.
  if (c.end == sizeof c.buf) return 1;
  for (;;) {
    ssize_t n = recv(c.fd, c.buf + c.end, sizeof c.buf - c.end, MSG_DONTWAIT);
    if (n > 0) {
      c.end += (size_t)n;
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
  }
}

// Numbers go high byte first: a length of 300 becomes 1 and 44. The length must fit 16 bits, and
// no padding is announced, so none may follow the content.
void fcgi_header(unsigned char *h, unsigned char type, unsigned id, size_t len) {
  h[0] = 1;
  h[1] = type;
  h[2] = (unsigned char)(id >> 8);
  h[3] = (unsigned char)id;
  h[4] = (unsigned char)(len >> 8);
  h[5] = (unsigned char)len;
  h[6] = 0;
  h[7] = 0;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. It needs a
// socket, so the memory file of a request body goes through plain write.
bool fcgi_write(int fd, const void *p, size_t n, bool socket) {
  const char *s = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = socket ? send(fd, s, n, MSG_NOSIGNAL) : write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s += w;
    n -= (size_t)w;
  }
  return true;
}

bool fcgi_send(int fd, const void *p, size_t n) { return fcgi_write(fd, p, n, true); }

// The loop runs at least once: n of 0 sends one empty record, which ends a stream. Data alone does
// not end it, so the caller sends that empty record separately.
bool fcgi_send_stream(int fd, unsigned char type, unsigned id, const void *p, size_t n) {
  const char *s = static_cast<const char *>(p);
  do {
    size_t part = n < FCGI_MAX_CONTENT ? n : FCGI_MAX_CONTENT;
    unsigned char h[FCGI_HEADER];
    fcgi_header(h, type, id, part);
    struct iovec iov[2] = {{h, sizeof h}, {const_cast<char *>(s), part}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = part ? 2 : 1;
    ssize_t w;
    do w = sendmsg(fd, &msg, MSG_NOSIGNAL); while (w < 0 && errno == EINTR);
    if (w < 0) return false;
    size_t sent = (size_t)w;
    // A short write: the rest of the header, then the rest of the data.
    if (sent < sizeof h) {
      if (!fcgi_send(fd, h + sent, sizeof h - sent)) return false;
      sent = sizeof h;
    }
    // With 100 bytes of data and 50 bytes sent, 42 of those were data and 58 remain. After a
    // complete send the count is 0 and nothing is written.
    if (!fcgi_send(fd, s + (sent - sizeof h), part - (sent - sizeof h))) return false;
    s += part;
    n -= part;
  } while (n > 0);
  return true;
}

// The status fills the first four body bytes, high byte first; the last three stay zero from the
// initializer.
bool fcgi_end_request(int fd, unsigned id, uint32_t app_status, unsigned char protocol_status) {
  unsigned char r[FCGI_HEADER + 8] = {};
  fcgi_header(r, FCGI_END_REQUEST, id, 8);
  r[8] = (unsigned char)(app_status >> 24);
  r[9] = (unsigned char)(app_status >> 16);
  r[10] = (unsigned char)(app_status >> 8);
  r[11] = (unsigned char)app_status;
  r[12] = protocol_status;
  return fcgi_send(fd, r, sizeof r);
}

// A length takes one byte only below 128, since a set high bit announces the four-byte form.
static void put_pair(std::string &out, const char *name, const std::string &value) {
  size_t nl = strlen(name);
  out += (char)nl;  // the names here are short, the values too
  out += (char)value.size();
  out.append(name, nl);
  out += value;
}

// Any type but FCGI_GET_VALUES is answered as unknown, with the type echoed. False means that
// sending failed, not that the record was bad.
bool fcgi_management(int fd, const FcgiRecord &rec, int max_conns) {
  if (rec.type != FCGI_GET_VALUES) {
    unsigned char r[FCGI_HEADER + 8] = {};
    fcgi_header(r, FCGI_UNKNOWN_TYPE, 0, 8);
    r[8] = rec.type;
    return fcgi_send(fd, r, sizeof r);
  }
  std::string out;
  bool ok = fcgi_pairs(rec.data, rec.len, [&](const char *n, size_t nl, const char *, size_t) {
    std::string name(n, nl);
    // One connection per worker at a time, one request per connection at a time.
    if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS") put_pair(out, name.c_str(), std::to_string(max_conns));
    else if (name == "FCGI_MPXS_CONNS") put_pair(out, "FCGI_MPXS_CONNS", "0");
  });
  // Malformed pairs get an empty result rather than the part read before the error.
  if (!ok) out.clear();
  return fcgi_send_stream(fd, FCGI_GET_VALUES_RESULT, 0, out.data(), out.size());
}
