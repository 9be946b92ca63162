// Output translation: the one routine through which page text becomes output or argument text.
//
// V_transline replaces the $( ... ) references of a text by their values (unless the compile
// flag is 0) and either writes the result to the output stream, with accented Latin-1 letters
// as HTML entities while HTML is on, or copies it, untranslated, into a caller's buffer. This
// file also owns the output stream choice, the flush rule, the entity table and the value
// writer transvalue that the reference evaluator uses. Nothing here allocates.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "velbrin/interp.h"
#include "velbrin/values.h"

int HTML = 1;
int IgnoreEmpty = 1;
int MY_fflush = -1;
int DO_fflush = 1;
int V_len = -1;
FILE *V_stdout;
FILE *V_fp;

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

// > 0 while V_transline writes a line: the values it writes are flushed with the line.
static int in_line;
// Nesting of reference names expanded inside names; deeper names are taken literally.
static int name_depth;
constexpr int V_NAMENEST = 64;

const char *HTML_string(int ch) {
  static char one[2];
  if (const char *e = HTML_char.e[(unsigned char)ch]) return e;
  one[0] = (char)ch;
  one[1] = '\0';
  return one;
}

static inline void put_html(FILE *fp, unsigned char ch) {
  const char *e = HTML_char.e[ch];
  if (e && HTML)
    fputs_unlocked(e, fp);
  else
    putc_unlocked(ch, fp);
}

void V_putchar(int ch) { put_html(V_out(), (unsigned char)ch); }

void V_fflush(FILE *fp) {
  if (MY_fflush != 0 && (DO_fflush != 0 || MY_fflush == 1)) fflush(fp);
}

int transvalue(const char *val, char *out, size_t cap) {
  if (!val) val = "";
  size_t n = V_len > 0 ? strnlen(val, (size_t)V_len) : strlen(val);
  if (out) {
    if (cap == 0) return 0;
    vb_copyn(out, cap, val, n);
    return (int)(n < cap ? n : cap - 1);
  }
  FILE *fp = V_out();
  if (HTML) {
    for (size_t k = 0; k < n; k++) put_html(fp, (unsigned char)val[k]);
  } else {
    fwrite_unlocked(val, 1, n, fp);
  }
  if (!in_line) V_fflush(fp);
  return (int)n;
}

void V_printvalue(const char *name) { V_transvalue(name, nullptr, 0); }

void V_transline(const char *t, char *d, int compile, size_t cap) {
  if (d && cap == 0) return;
  if (IgnoreEmpty && t[0] == '\n') {
    if (d) d[0] = '\0';
    return;
  }
  if (!compile) {
    transvalue(t, d, cap);
    return;
  }
  size_t used = 0;
  const char *p = t;
  while (*p) {
    if (p[0] == '$' && p[1] == '(') {
      p += 2;
      char name[V_NAMELEN];
      size_t nl = 0;
      int depth = 0;
      for (; *p; p++) {
        if (*p == '(') {
          depth++;
        } else if (*p == ')') {
          if (depth == 0) break;
          depth--;
        }
        if (nl < sizeof name - 1) name[nl++] = *p;  // a longer name is cut, never overrun
      }
      name[nl] = '\0';
      bool ended = *p == '\0';

      // References inside the name are replaced first. A name without "$(" expands to itself.
      char expanded[V_NAMELEN];
      const char *use = name;
      if (IgnoreEmpty && name[0] == '\n') {
        use = "";
      } else if (strstr(name, "$(") && name_depth < V_NAMENEST) {
        name_depth++;
        V_transline(name, expanded, compile, sizeof expanded);
        name_depth--;
        use = expanded;
      }
      if (d) {
        V_transvalue(use, d + used, cap - used);
        used += strnlen(d + used, cap - used);
      } else {
        in_line++;
        V_transvalue(use, nullptr, 0);
        in_line--;
      }
      if (ended) break;
      p++;  // past the closing ")"
    } else if (d) {
      if (used + 1 < cap) d[used++] = *p;
      p++;
    } else {
      put_html(V_out(), (unsigned char)*p++);
    }
  }
  if (d)
    d[used < cap ? used : cap - 1] = '\0';
  else
    V_fflush(V_out());
}

char *lowercase(char *s) {
  for (; *s; s++) *s = (char)tolower((unsigned char)*s);
  return s;
}

char *uppercase(char *s) {
  for (; *s; s++) *s = (char)toupper((unsigned char)*s);
  return s;
}
