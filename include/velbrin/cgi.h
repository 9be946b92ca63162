// CGI input decoding: query string, URL-encoded and multipart forms, uploads, escapes (src/cgi).
#pragma once
#include <cstdio>

#include "velbrin/state.h"

struct entry {
  char *name;
  char *val;
};

constexpr int V_MAXENT = 10000;  // 9999 pairs and the terminator
extern entry ent[V_MAXENT];      // request pairs, terminated by an entry with a null name
inline const char *&POST_errmsg = V_rq.POST_errmsg;  // message of the last failing decoder

// 1 when the request's body is decoded (POST; another method, not GET or HEAD, whose
// CONTENT_TYPE is a URL-encoded or multipart form), 2 when its query string is (GET, HEAD, any
// other method), -1 without REQUEST_METHOD (or with an empty one): a run from a shell.
int GetMethod();
// 0 when CONTENT_TYPE is the URL-encoded form type, in any case and with any parameters; else 1.
int CheckEnctypeMethod();
int GET_parser(entry *ent, const char *pagevar);
int GET_path(entry *ent, const char *pagevar);
int POST_parser(entry *ent);
int E_POST_parser(entry *ent);
// 1 when value is exactly the path of a file that this request's multipart decoder created and
// kept for a part named name; 0 otherwise (also for a null value). A request field or a page
// that sets the same text under the same name never makes it 1 for another path.
int V_is_upload(const char *name, const char *value);
// Defines the fixed variable V_UPLOADS: one value per field name that got a kept upload, in
// the order received, each name once. Nothing when the request kept no upload.
// Forgets the uploads the last multipart body kept (their files stay), as a fresh process has none.
void V_uploads_forget();
void V_put_uploads();
// The two body decoders on a given stream instead of standard input (tests and fuzzing).
int POST_parser_stream(entry *ent, FILE *in);
int E_POST_parser_stream(entry *ent, FILE *in);
// Reads one line of at most size-1 characters; a carriage return is replaced by the character
// after it; line feed and byte 4 end the line unstored. 1 when the stream is at its end after it.
int getline(char *s, int size, FILE *f);
char *makeword(const char *line, char stop);
// Reads one POST pair; a pair cut at 50000 characters leaves its warning to POST_warnings.
char *fmakeword(FILE *f, char stop, long *cl);
// Writes the warning of each pair cut since the last call to standard output, then forgets
// them. V_header calls it right after the version banner: the warnings open the page body.
void POST_warnings();
char x2c(const char *what);
void unescape_url(char *url);
void plustospace(char *str);
// Writes the escaped form of src into dst (cap bytes, cut to fit, always terminated).
void escape_url(const char *src, char *dst, size_t cap);
// Escapes shell metacharacters in place; the buffer holds cap bytes. Returns false when the
// escaped text did not fit and was cut (never inside an escape).
bool escape_shell_cmd(char *cmd, size_t cap);
const char *GETenv(const char *name);
// Whether the first n bytes of a and b are equal, ASCII letters in either case (the C library's
// strncasecmp would follow a locale); a text shorter than n must end where the other does.
bool V_ascii_caseeq(const char *a, const char *b, size_t n);
// Room for n bytes of entry-table text. The text belongs to the request: it lives until
// V_entry_free, which the reset between requests calls (a process serving one request never
// frees it).
char *cgi_alloc(size_t n);
// A zero-terminated copy of the first n bytes of s, in entry-table text (cgi_alloc).
char *cgi_dupn(const char *s, size_t n);
// Gives back every block of entry-table text of the request; the table must be cleared too.
void V_entry_free();
int ind(const char *s, char c);
