// Output translation: the one routine through which page text becomes output or argument text.
//
// V_transline replaces the $( ... ) references of a text by their values (unless the compile
// flag is 0) and either writes the result to the output stream, with accented Latin-1 letters
// as HTML entities while HTML is on, or copies it, untranslated, into a caller's buffer. This
// file also owns the output stream choice, the flush rule, the entity table and the value
// writer transvalue that the reference evaluator uses. Nothing here allocates.
//
// The flush rule decides where the response's text is handed to the system; for standard output
// the hand-over may wait (see "Handing the output over" below), in the same order.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/values.h"

struct HTML_code {
  const char *html;
  const char *text;
};

static constexpr HTML_code HTML_tab[] = {
    {"&aacute;", "\xE1"}, {"&eacute;", "\xE9"}, {"&iacute;", "\xED"}, {"&oacute;", "\xF3"},
    {"&uacute;", "\xFA"}, {"&yacute;", "\xFD"}, {"&Oacute;", "\xD3"}, {"&Aacute;", "\xC1"},
    {"&Iacute;", "\xCD"}, {"&Eacute;", "\xC9"}, {"&Uacute;", "\xDA"}, {"&Yacute;", "\xDD"},
    {"&agrave;", "\xE0"}, {"&egrave;", "\xE8"}, {"&igrave;", "\xEC"}, {"&ograve;", "\xF2"},
    {"&ugrave;", "\xF9"}, {"&Agrave;", "\xC0"}, {"&Egrave;", "\xC8"}, {"&Igrave;", "\xCC"},
    {"&Ograve;", "\xD2"}, {"&Ugrave;", "\xD9"},
    {"&auml;", "\xE4"},   {"&euml;", "\xEB"},   {"&iuml;", "\xEF"},   {"&ouml;", "\xF6"},
    {"&uuml;", "\xFC"},   {"&Auml;", "\xC4"},   {"&Euml;", "\xCB"},   {"&Iuml;", "\xCF"},
    {"&Ouml;", "\xD6"},   {"&Uuml;", "\xDC"},
    {"&acirc;", "\xE2"},  {"&ecirc;", "\xEA"},  {"&icirc;", "\xEE"},  {"&ocirc;", "\xF4"},
    {"&ucirc;", "\xFB"},  {"&Acirc;", "\xC2"},  {"&Ecirc;", "\xCA"},  {"&Icirc;", "\xCE"},
    {"&Ocirc;", "\xD4"},  {"&Ucirc;", "\xDB"},
    {"&atilde;", "\xE3"}, {"&ntilde;", "\xF1"}, {"&otilde;", "\xF5"}, {"&Atilde;", "\xC3"},
    {"&Ntilde;", "\xD1"}, {"&Otilde;", "\xD5"},
    {"&ccedil;", "\xE7"}, {"&Ccedil;", "\xC7"},
    {"&oslash;", "\xF8"}, {"&iquest;", "\xBF"},
    {nullptr, nullptr},
};

// The entity of every character code, or null when the character is written unchanged. Built
// from HTML_tab by the compiler, so the first translated character costs nothing extra.
struct html_index {
  const char *e[256];
};
static constexpr html_index make_index() {
  html_index x{};
  for (const HTML_code *row = HTML_tab; row->html; row++) x.e[(unsigned char)row->text[0]] = row->html;
  return x;
}
static constexpr html_index HTML_char = make_index();

// V_value_flush: while the reference of an output line is evaluated, the value it writes leaves
// its flush there instead of doing it at once; V_transline does it before the next reference
// that could run commands, or at the line's end, whichever comes first (see
// next_may_run_commands). Null everywhere else (V_transline and V_dispatch clear it for what
// they run), so every other value write flushes at once.

// Nesting of reference names expanded inside names; deeper names are taken literally.
constexpr int V_NAMENEST = 64;

// Every byte as a text of its own, for the characters that have no entity.
struct single_chars {
  char s[256][2];
  constexpr single_chars() : s{} {
    for (int c = 0; c < 256; c++) s[c][0] = (char)c;
  }
};
constexpr single_chars kSingleChars;

const char *HTML_string(int ch) {
  if (const char *e = HTML_char.e[(unsigned char)ch]) return e;
  return kSingleChars.s[(unsigned char)ch];
}

static inline void put_html(FILE *fp, unsigned char ch) {
  const char *e = HTML_char.e[ch];
  if (e && HTML)
    fputs_unlocked(e, fp);
  else
    putc_unlocked(ch, fp);
}

// Characters a text run stops at on its way to the output: the terminator, '$' (a reference
// may start there) and every character that has an entity.
struct stop_index {
  bool stop[256];
};
static constexpr stop_index make_stops() {
  stop_index x{};
  x.stop[0] = true;
  x.stop[(unsigned char)'$'] = true;
  for (int c = 0; c < 256; c++)
    if (HTML_char.e[c]) x.stop[c] = true;
  return x;
}
static constexpr stop_index out_stop = make_stops();

// ---------------------------------------------------------------------------------------------
// Handing the output over.
//
// The flush rule (MY_fflush, DO_fflush) says after which lines the output is flushed. For
// standard output such a flush only marks the text then buffered as owed to the system; owed
// text is handed over (a) before anything else may write to the same output (V_out_share),
// (b) before anything that waits (V_out_sync), (c) at a line end once it has waited kWaitMs, or
// when more than kOweMax bytes are owed. Text written after the last flush of the rule stays
// behind, as it did with a flush after every line: the hand-over writes the owed bytes alone and
// keeps the rest buffered. For that standard output gets a buffer of ours, whose first bytes are
// always the oldest unwritten ones, and owed text never fills more than half of it, so that the
// text of one line after it (at most 8191 characters, each at most an 8-byte entity) never makes
// stdio write it on its own. While standard output is a terminal, or another process or stream
// writes to it too, every flush of the rule is done at once.
//
// The buffered bytes are read and cut through the fields of the C library's FILE (glibc's
// _IO_write_base and _IO_write_ptr): no call of its own tells them or writes a part of them.
#ifndef __GLIBC__
#error "the output hand-over reads and cuts glibc's FILE buffer fields"
#endif

namespace {

constexpr long kWaitMs = 20;
constexpr size_t kOutBuf = size_t{1} << 17;
constexpr size_t kOweMax = kOutBuf / 2;
static_assert(kOweMax + 8 * (V_LINE - 1) < kOutBuf);

char out_buf[kOutBuf];  // standard output's buffer (process state: installed once)

long now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The bytes buffered for standard output and not yet written.
inline size_t stdout_pending() { return (size_t)(stdout->_IO_write_ptr - stdout->_IO_write_base); }

// Whether the rule flushes the output at a line end now.
inline bool rule_flushes() { return MY_fflush != 0 && (DO_fflush != 0 || MY_fflush == 1); }

// A flush of standard output that the rule asks for here.
__attribute__((noinline)) void stdout_due() {
  size_t pending = stdout_pending();
  if (V_proc.out_mode != V_OUT_MAY_WAIT || V_rq.out_shared || pending > kOweMax) {
    fflush(stdout);
    V_rq.out_owed = 0;
    return;
  }
  long now = now_ms();
  if (!V_rq.out_owed) V_rq.out_since = now;
  V_rq.out_owed = pending;
  // A clock set back counts as time gone by.
  if (now - V_rq.out_since >= kWaitMs || now < V_rq.out_since) {
    fflush(stdout);
    V_rq.out_owed = 0;
  }
}

// Writes the n owed bytes at the start of standard output's buffer and keeps the rest buffered.
void write_owed(size_t n) {
  char *owed_end = stdout->_IO_write_base + n;
  size_t rest = (size_t)(stdout->_IO_write_ptr - owed_end);
  char kept[8 * V_LINE];
  if (rest > sizeof kept) {  // not while owed text is bounded; the whole is written then
    fflush(stdout);
    return;
  }
  memcpy(kept, owed_end, rest);
  stdout->_IO_write_ptr = owed_end;
  fflush(stdout);
  fwrite_unlocked(kept, 1, rest, stdout);
}

}  // namespace

void V_out_setup() {
  if (V_proc.out_mode != V_OUT_UNDECIDED) return;
  struct termios t;
  if (ioctl(STDOUT_FILENO, TCGETS, &t) == 0) {  // a terminal
    V_proc.out_mode = V_OUT_AT_ONCE;
    return;
  }
  V_proc.out_mode = setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf) == 0 ? V_OUT_MAY_WAIT : V_OUT_AT_ONCE;
}

void V_out_flushed() {
  if (rule_flushes())
    stdout_due();
  else
    fflush(stdout);  // the text after it will not be owed: it must not wait with it
}

void V_out_sync() {
  size_t owed = V_rq.out_owed;
  if (!owed) return;
  V_rq.out_owed = 0;
  size_t pending = stdout_pending();
  if (pending > owed)
    write_owed(owed);
  else if (pending == owed)
    fflush(stdout);
}

void V_out_share() {
  if (V_rq.hdr_state == 1) V_header();
  V_out_sync();
}

FILE *V_response() {
  if (__builtin_expect(V_rq.hdr_state == 1, 0)) V_header();
  return stdout;
}

bool V_out_same_file(FILE *fp) {
  struct stat a, b;
  return fstat(fileno(fp), &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void V_out_shared_begin() {
  V_out_share();
  V_rq.out_shared++;
}

void V_out_shared_end() {
  if (V_rq.out_shared > 0) V_rq.out_shared--;
}

// The stream for a write of page output: the redirection, or standard output with the header
// block closed before its first byte.
static inline FILE *out_stream() {
  FILE *fp = V_out();
  if (__builtin_expect(V_rq.hdr_state == 1, 0) && fp == stdout) V_header();
  return fp;
}

void V_putchar(int ch) { put_html(out_stream(), (unsigned char)ch); }

void V_fflush(FILE *fp) {
  if (!rule_flushes()) return;
  if (fp == stdout)
    stdout_due();
  else
    fflush(fp);
}

// n bytes on their way to fp: straight into the stream's buffer when that has room, as
// putc_unlocked does per character (a line-buffered or unbuffered stream never shows room, so it
// takes fwrite), which for the short texts of a page line costs far less than the library's fwrite.
// Texts of up to 16 bytes, most values, are moved in two overlapping words each way, with no call.
static inline void put_bytes(FILE *fp, const char *s, size_t n) {
  if (fp->_IO_write_ptr && (size_t)(fp->_IO_write_end - fp->_IO_write_ptr) >= n) {
    char *d = fp->_IO_write_ptr;
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      memcpy(&a, s, 8);
      memcpy(&b, s + n - 8, 8);
      memcpy(d, &a, 8);
      memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      memcpy(&a, s, 4);
      memcpy(&b, s + n - 4, 4);
      memcpy(d, &a, 4);
      memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
      for (size_t k = 0; k < n; k++) d[k] = s[k];
    } else {
      memcpy(d, s, n);
    }
    fp->_IO_write_ptr = d + n;
    return;
  }
  if (n) fwrite_unlocked(s, 1, n, fp);
}

int transvalue(const char *val, char *out, size_t cap) {
  if (!val) val = "";
  if (out) {
    if (cap == 0) return 0;
    size_t lim = cap - 1;
    if (V_len > 0 && (size_t)V_len < lim) lim = (size_t)V_len;
    size_t k = 0;
    if (out <= val || out > val + lim) {
      // Most values are short: a byte loop costs less than measuring and copying them.
      const size_t m = lim < 16 ? lim : 16;
      while (k < m && val[k]) {
        out[k] = val[k];
        k++;
      }
    }
    if (val[k]) {  // more to copy, or (k == lim) a text that does not fit
      size_t n = k + strnlen(val + k, lim - k);
      // A text that goes on past the limit was cut there; unless the "cut:" limit, the value's
      // own, was the nearer one, the limit is the end of out (n + 1 == cap). Looked at before
      // the move, which may overwrite the value when the two overlap.
      if (val[n] && !(V_len > 0 && (size_t)V_len <= n)) V_cut_note(out, n + 1);
      memmove(out + k, val + k, n - k);
      k = n;
    }
    out[k] = '\0';
    return (int)k;
  }
  FILE *fp = out_stream();
  size_t n;
  if (V_len > 0) {
    n = strnlen(val, (size_t)V_len);
    if (HTML)
      for (size_t k = 0; k < n; k++) put_html(fp, (unsigned char)val[k]);
    else
      fwrite_unlocked(val, 1, n, fp);
  } else if (HTML) {
    const char *p = val;
    // As putc_unlocked per character up to the first that stops the run, with the room of the
    // stream's buffer tested in the loop and not a call at its end; a full buffer, an unbuffered
    // or line-buffered stream (which never shows room) and the rest go the ordinary way.
    if (char *d = fp->_IO_write_ptr) {
      const size_t room = (size_t)(fp->_IO_write_end - d);
      size_t k = 0;
      // Four characters a step while four bytes of room remain, then one at a time.
      // No character is read past the first that stops the run (the terminator among them).
      for (; k + 4 <= room; k += 4) {
        if (out_stop.stop[(unsigned char)p[k]]) goto stopped;
        d[k] = p[k];
        if (out_stop.stop[(unsigned char)p[k + 1]]) {
          k += 1;
          goto stopped;
        }
        d[k + 1] = p[k + 1];
        if (out_stop.stop[(unsigned char)p[k + 2]]) {
          k += 2;
          goto stopped;
        }
        d[k + 2] = p[k + 2];
        if (out_stop.stop[(unsigned char)p[k + 3]]) {
          k += 3;
          goto stopped;
        }
        d[k + 3] = p[k + 3];
      }
      while (k < room && !out_stop.stop[(unsigned char)p[k]]) {
        d[k] = p[k];
        k++;
      }
    stopped:
      fp->_IO_write_ptr = d + k;
      p += k;
    }
    for (;; p++) {
      while (!out_stop.stop[(unsigned char)*p]) putc_unlocked(*p++, fp);
      if (!*p) break;
      put_html(fp, (unsigned char)*p);
    }
    n = (size_t)(p - val);
  } else {
    n = strlen(val);
    put_bytes(fp, val, n);
  }
  if (V_value_flush)
    *V_value_flush = fp;
  else
    V_fflush(fp);
  return (int)n;
}

void V_printvalue(const char *name) { V_transvalue(name, nullptr, 0); }

// The end of the buffer that the innermost running V_transline into a destination fills. A
// writer that has to stop short of its text at that end clears it (V_cut_note): that is how the
// expansion learns that its text was cut. Each such V_transline puts the enclosing one's value
// back when it ends, so a command run by a "call:" reference in the middle of an expansion
// neither sees nor hides the cut of the text around it.
static const char *&cut_end = V_rq.cut_end;

void V_cut_note(const char *out, size_t cap) {
  if (out + cap == cut_end) cut_end = nullptr;
}

// Collects the name of the reference whose text starts at p (just after "$("): up to the ")"
// that closes it, nested parentheses counted, or to the end of the text. The name is cut to
// V_NAMELEN - 1 characters. Returns the position of that ")" (or of the terminator); *nested
// tells whether the stored name holds a "$(".
static const char *collect_name(const char *p, char (&name)[V_NAMELEN], bool *nested) {
  size_t nl = 0;
  int depth = 0;
  bool inner = false;
  for (; *p; p++) {
    char c = *p;
    if (c == '(') {
      depth++;
      if (nl && nl < sizeof name - 1 && name[nl - 1] == '$') inner = true;
    } else if (c == ')') {
      if (depth == 0) break;
      depth--;
    }
    if (nl < sizeof name - 1) name[nl++] = c;  // a longer name is cut, never overrun
  }
  name[nl] = '\0';
  *nested = inner;
  return p;
}

// The flush a value written by the line's current reference still owes, or null.

FILE **V_value_settle() {
  FILE **owed = V_value_flush;
  if (owed) {
    if (*owed) V_fflush(*owed);
    *owed = nullptr;
    V_value_flush = nullptr;
  }
  return owed;
}

// Evaluates an expanded reference name into d (cap bytes), or to the output when d is null.
static inline void evaluate(const char *use, char *d, size_t cap) {
  if (d) {
    V_transvalue(use, d, cap);
  } else {
    V_value_flush = &V_rq.line_flush;
    V_transvalue(use, nullptr, 0);
    V_value_flush = nullptr;
  }
}

// A name that holds references: they are replaced first, then the result is evaluated.
__attribute__((noinline)) static void nested_reference(const char *name, char *d, size_t cap, int compile) {
  char expanded[V_NAMELEN];
  V_rq.name_depth++;
  V_transline(name, expanded, compile, sizeof expanded);
  V_rq.name_depth--;
  evaluate(expanded, d, cap);
}

// Evaluates the reference whose text starts at p (just after "$(") into d (cap bytes left, d
// null for the output) and returns the position after it: after its ")", or at the terminator
// when the text ended first.
static const char *reference(const char *p, char *d, size_t cap, int compile) {
  char name[V_NAMELEN];
  bool nested;
  const char *start = p;
  p = collect_name(p, name, &nested);
  const char *next = *p ? p + 1 : p;  // after the ")", or the terminator
  if (!*p && p > start && p[-1] == '\n') {
    // An unclosed reference at the end of a text line names what stands before the line
    // feed, and the line feed still ends the line.
    size_t nl = strlen(name);
    if (nl && name[nl - 1] == '\n') name[nl - 1] = '\0';
    next = p - 1;
  }
  // A name without "$(" expands to itself.
  if (nested && V_rq.name_depth < V_NAMENEST)
    nested_reference(name, d, cap, compile);
  else
    evaluate(name, d, cap);
  return next;
}

// Whether the next reference of the text at p could run page commands while it is evaluated:
// a user function call ("call:", also as the operand of another function), or a name with
// references inside, whose expansion may form anything. Until such a reference comes, nothing
// but the line's own text reaches the stream, so the flush a value owes may wait: for the next
// value or the line's end. Before it, the flush is done at once, so that what the called
// commands write straight to the process's output (a shell command) comes after the value and
// before the text that follows it, as with a flush after every value.
__attribute__((always_inline)) static inline bool next_may_run_commands(const char *p) {
  const char *q = strstr(p, "$(");
  if (!q) return false;
  int depth = 0;
  for (q += 2; *q; q++) {
    if (*q == '$' && q[1] == '(') return true;
    if (*q == 'c' && strncmp(q, "call:", 5) == 0) return true;
    if (*q == '(') {
      depth++;
    } else if (*q == ')') {
      if (depth == 0) break;
      depth--;
    }
  }
  return false;
}

// The expansion of t into d (cap bytes); true when some of it had to be cut to fit.
static bool transline_into(const char *t, char *d, int compile, size_t cap) {
  if (cap == 0) return t[0] != '\0';  // nothing fits
  const char *outer = cut_end, *end = d + cap;
  cut_end = end;
  bool cut = false;
  if (!compile) {
    transvalue(t, d, cap);
  } else {
    // Runs up to the next '$' are copied whole; what does not fit is dropped, but the
    // references after it are still evaluated.
    const char *p = t;
    size_t used = 0;
    for (;;) {
      const char *dollar = strchrnul(p, '$');
      size_t run = (size_t)(dollar - p);
      size_t room = cap - 1 - used;
      size_t k = run;
      if (k > room) {
        k = room;
        cut = true;
      }
      memcpy(d + used, p, k);
      used += k;
      p = dollar;
      if (!*p) break;
      if (p[1] != '(') {
        if (used + 1 < cap) d[used++] = '$';
        else cut = true;
        p++;
        continue;
      }
      d[used] = '\0';
      p = reference(p + 2, d + used, cap - used, compile);
      used += strnlen(d + used, cap - used);
      if (used >= cap) used = cap - 1;
    }
    d[used] = '\0';
  }
  cut |= cut_end != end;
  cut_end = outer;
  return cut;
}

// The cut of the name of r, a reference whose name t[at, at + nl) holds references, into nodes
// taken below *top: false (nothing taken) when one of them holds references too, or when
// they do not fit above the nodes in use (n).
static bool cut_name(const char *t, size_t at, size_t nl, V_parse *P, V_ref_node &r, int n, int *top) {
  if (t[at] == '\n') return false;  // an empty-line text, which IgnoreEmpty expands to nothing
  struct inner {
    size_t lit, lit_len, at, nl;
  } in[V_PARSE_REFS];
  int k = 0;
  const char *end = t + at + nl, *q = t + at;
  size_t run = at;
  while (const char *p = static_cast<const char *>(memchr(q, '$', (size_t)(end - q)))) {
    if (p + 1 >= end || p[1] != '(') {
      q = p + 1;
      continue;
    }
    char name[V_NAMELEN];
    bool nested;
    const char *s = p + 2, *e = collect_name(s, name, &nested);
    if (nested || e >= end || k == V_PARSE_REFS) return false;
    in[k++] = {run, (size_t)(p - t) - run, (size_t)(s - t), (size_t)(e - s)};
    q = e + 1;
    run = (size_t)(q - t);
  }
  if (k == 0 || *top - k < n) return false;
  *top -= k;
  r.sub = (unsigned char)*top;
  r.sub_n = (unsigned char)k;
  r.sub_tail = (unsigned char)run;
  r.sub_tail_len = (unsigned char)(at + nl - run);
  for (int i = 0; i < k; i++) {
    P->names[in[i].at + in[i].nl] = '\0';
    V_ref_node &c = P->ref[*top + i];
    c = V_ref_node{};
    c.lit = (unsigned char)in[i].lit;
    c.lit_len = (unsigned char)in[i].lit_len;
    c.name = (unsigned char)in[i].at;
    c.plain = V_plain_name(P->names + in[i].at);
  }
  return true;
}

bool V_parse_text(const char *t, size_t len, V_parse *P) {
  if (len >= sizeof P->names) return false;
  memcpy(P->names, t, len + 1);
  // The references are found as transline_into finds them: a '$' not followed by "(" stays in
  // the literal run around it.
  int n = 0, top = V_PARSE_REFS;  // nodes of the text from the start, of cut names from the end
  size_t run = 0;
  unsigned entities = 0;
  P->runs = false;
  auto note_run = [&](size_t from, size_t to, int k) {
    for (size_t i = from; i < to; i++)
      if (HTML_char.e[(unsigned char)t[i]]) entities |= 1u << k;
  };
  for (const char *p = t;;) {
    p = strchrnul(p, '$');
    if (!*p) break;
    if (p[1] != '(') {
      p++;
      continue;
    }
    if (n == top) return false;
    const bool runs = next_may_run_commands(p);
    char name[V_NAMELEN];
    bool nested;
    const char *s = p + 2, *e = collect_name(s, name, &nested);
    const char *next = *e ? e + 1 : e;
    size_t nl = (size_t)(e - s);
    if (!*e && e > s && e[-1] == '\n') {  // as reference() reads an unclosed name
      nl--;
      next = e - 1;
    }
    size_t at = (size_t)(s - t);
    P->names[at + nl] = '\0';
    V_ref_node &r = P->ref[n];
    r = V_ref_node{nullptr, 0, (unsigned char)run, (unsigned char)((size_t)(p - t) - run), (unsigned char)at,
                   !runs && V_plain_name(P->names + at), runs, runs, nested, false, (unsigned char)nl, 0, 0, 0, 0};
    if (nested) cut_name(t, at, nl, P, r, n + 1, &top);
    if (runs) {
      P->runs = true;
      if (n > 0) {
        V_ref_node &before = P->ref[n - 1];
        before.flush_next = before.special = true;
        before.plain = false;
      }
    }
    note_run(run, (size_t)(p - t), n);
    n++;
    p = next;
    run = (size_t)(p - t);
  }
  P->nrefs = (unsigned char)n;
  P->tail = (unsigned char)run;
  P->tail_len = (unsigned char)(len - run);
  note_run(run, len, n);
  P->entities = (unsigned short)entities;
  return true;
}

namespace {

template <bool Spans>
bool parsed_into_walk(const char *t, V_parse *P, int from, int to, size_t tail, size_t tail_len, char *d,
                      size_t cap, V_span *spans = nullptr);

// A reference of a cut that runs, or is followed by one that does: as V_transline's own walk
// takes it. A name with references is expanded first; on the way to the output, the flush the
// value owes is done before a reference that runs, and the stream is chosen anew after one.
__attribute__((noinline)) long evaluate_special(V_parse *P, const V_ref_node &r, const char *name, char *d,
                                                size_t cap) {
  if (!r.nested) {
    evaluate(name, d, cap);
  } else if (!r.sub_n) {
    if (V_rq.name_depth < V_NAMENEST)
      nested_reference(name, d, cap, 1);
    else
      evaluate(name, d, cap);
  } else if (V_rq.name_depth < V_NAMENEST) {
    // nested_reference from the name's cut.
    char expanded[V_NAMELEN];
    V_rq.name_depth++;
    parsed_into_walk<false>(P->names, P, r.sub, r.sub + r.sub_n, r.sub_tail, r.sub_tail_len, expanded, sizeof expanded);
    V_rq.name_depth--;
    evaluate(expanded, d, cap);
  } else {
    // The name as it stands: its references' names are given their ")" back.
    char whole[V_PARSE_TEXT];
    memcpy(whole, name, r.name_len);
    whole[r.name_len] = '\0';
    for (int k = r.sub; k < r.sub + r.sub_n; k++) {
      const char *inner = P->names + P->ref[k].name;
      whole[inner - name + strlen(inner)] = ')';
    }
    evaluate(whole, d, cap);
  }
  if (!d) {
    if (r.flush_next && V_rq.line_flush) {
      V_fflush(V_rq.line_flush);
      V_rq.line_flush = nullptr;
    }
    if (r.runs) out_stream();
  }
  return -1;
}

// Evaluates reference r of a cut into d (cap bytes), or to the output when d is null. Into d it
// returns the length of the text left there when the evaluation tells it (a plain variable with
// the trace off: the value writer's count), else -1.
inline long evaluate_node(V_parse *P, V_ref_node &r, char *d, size_t cap) {
  const char *name = P->names + r.name;
  if (!r.plain) {
    if (__builtin_expect(r.special, 0)) return evaluate_special(P, r, name, d, cap);
    evaluate(name, d, cap);
    return -1;
  }
  if (d) {
    bool counted = !Trace;  // the traced evaluation takes other paths
    int n = V_transvalue_kept(name, &r.u, &r.gen, d, cap);
    return counted ? n : -1;
  } else {
    V_value_flush = &V_rq.line_flush;
    V_transvalue_kept(name, &r.u, &r.gen, nullptr, 0);
    V_value_flush = nullptr;
  }
  return -1;
}

// A literal run of a cut on its way to the output: one copy (put_bytes), unless HTML is on and
// the run holds a letter that has an entity.
inline void put_run(FILE *fp, const char *s, size_t n, bool entities) {
  if (entities && HTML) {
    for (const char *end = s + n; s < end; s++) put_html(fp, (unsigned char)*s);
    return;
  }
  put_bytes(fp, s, n);
}

// transline_into for the nodes [from, to) of a cut and the literal run after them, with the
// compile flag set; with Spans, where each reference's value went.
template <bool Spans>
bool parsed_into_walk(const char *t, V_parse *P, int from, int to, size_t tail, size_t tail_len, char *d,
                      size_t cap, V_span *spans) {
  if (cap == 0) return t[0] != '\0';
  const char *outer = cut_end, *end = d + cap;
  cut_end = end;
  bool cut = false;
  size_t used = 0;
  auto copy_run = [&](size_t at, size_t run) {
    size_t room = cap - 1 - used;
    if (run > room) {
      run = room;
      cut = true;
    }
    memcpy(d + used, t + at, run);
    used += run;
  };
  for (int k = from; k < to; k++) {
    V_ref_node &r = P->ref[k];
    copy_run(r.lit, r.lit_len);
    d[used] = '\0';
    long n = evaluate_node(P, r, d + used, cap - used);
    size_t at = used;
    used += n >= 0 ? (size_t)n : strnlen(d + used, cap - used);
    if (used >= cap) used = cap - 1;
    if constexpr (Spans) spans[k] = V_span{(unsigned short)at, (unsigned short)(used - at)};
  }
  copy_run(tail, tail_len);
  d[used] = '\0';
  cut |= cut_end != end;
  cut_end = outer;
  return cut;
}

// transline_into for a text expanded from its cut, with the compile flag set.
bool parsed_into(const char *t, V_parse *P, char *d, size_t cap) {
  return parsed_into_walk<false>(t, P, 0, P->nrefs, P->tail, P->tail_len, d, cap);
}

// The output branch of V_transline for a text expanded from its cut, with the compile flag set.
void parsed_out(const char *t, V_parse *P) {
  FILE **owed = V_value_settle();
  FILE *fp = out_stream();  // a warm page's first line may come from its cut
  const unsigned ent = P->entities;
  for (int k = 0; k < P->nrefs; k++) {
    V_ref_node &r = P->ref[k];
    put_run(fp, t + r.lit, r.lit_len, ent >> k & 1);
    evaluate_node(P, r, nullptr, 0);
    fp = V_out();
  }
  put_run(fp, t + P->tail, P->tail_len, ent >> P->nrefs & 1);
  fp = V_out();
  if (V_rq.line_flush && V_rq.line_flush != fp) V_fflush(V_rq.line_flush);
  V_fflush(fp);
  V_rq.line_flush = nullptr;
  V_value_flush = owed;
}

}  // namespace

bool V_transline(const char *t, char *d, int compile, size_t cap) {
  if (IgnoreEmpty && t[0] == '\n') {
    if (d && cap) d[0] = '\0';
    return false;
  }
  if (t == V_parsed_text && compile) {
    if (V_parse *P = const_cast<V_parse *>(V_prepared_parse(t))) {
      if (d) return parsed_into(t, P, d, cap);
      parsed_out(t, P);
      return false;
    }
  }
  if (d) return transline_into(t, d, compile, cap);
  if (!compile) {
    FILE **owed = V_value_settle();
    transvalue(t, nullptr, 0);
    if (owed) V_value_flush = owed;
    return false;
  }
  const char *p = t;
  // A line written from inside a reference (a function body run by it) owes its own flushes.
  FILE **owed = V_value_settle();
  FILE *fp = out_stream();
  for (;;) {
    while (!out_stop.stop[(unsigned char)*p]) putc_unlocked(*p++, fp);
    unsigned char c = (unsigned char)*p;
    if (c == '\0') break;
    if (c == '$' && p[1] == '(') {
      p = reference(p + 2, nullptr, 0, compile);
      if (V_rq.line_flush && next_may_run_commands(p)) {
        V_fflush(V_rq.line_flush);
        V_rq.line_flush = nullptr;
      }
      fp = out_stream();  // a reference may run commands; the stream is chosen anew per write
      continue;
    }
    put_html(fp, c);
    p++;
  }
  fp = V_out();
  if (V_rq.line_flush && V_rq.line_flush != fp) V_fflush(V_rq.line_flush);
  V_fflush(fp);
  V_rq.line_flush = nullptr;
  V_value_flush = owed;
  return false;
}

bool V_transline_spans(const char *t, V_parse *P, char *d, size_t cap, V_span *spans) {
  return parsed_into_walk<true>(t, P, 0, P->nrefs, P->tail, P->tail_len, d, cap, spans);
}

char *lowercase(char *s) {
  for (; *s; s++) *s = (char)tolower((unsigned char)*s);
  return s;
}

char *uppercase(char *s) {
  for (; *s; s++) *s = (char)toupper((unsigned char)*s);
  return s;
}
