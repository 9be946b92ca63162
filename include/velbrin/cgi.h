// CGI input decoding: query string, URL-encoded and multipart forms, uploads, escapes (src/cgi).
#pragma once
#include <cstdio>

struct entry {
  char *name;
  char *val;
};

constexpr int V_MAXENT = 10000;  // 9999 pairs and the terminator
extern entry ent[V_MAXENT];      // request pairs, terminated by an entry with a null name
extern const char *POST_errmsg;  // message of the last failing decoder

int GetMethod();
int CheckEnctypeMethod();
int GET_parser(entry *ent, const char *pagevar);
int GET_path(entry *ent, const char *pagevar);
int POST_parser(entry *ent);
int E_POST_parser(entry *ent);
// The two body decoders on a given stream instead of standard input (tests and fuzzing).
int POST_parser_stream(entry *ent, FILE *in);
int E_POST_parser_stream(entry *ent, FILE *in);
// Reads one line of at most size-1 characters; a carriage return is replaced by the character
// after it; line feed and byte 4 end the line unstored. 1 when the stream is at its end after it.
int getline(char *s, int size, FILE *f);
char *makeword(const char *line, char stop);
char *fmakeword(FILE *f, char stop, long *cl);
char x2c(const char *what);
void unescape_url(char *url);
void plustospace(char *str);
// Writes the escaped form of src into dst (cap bytes, cut to fit, always terminated).
void escape_url(const char *src, char *dst, size_t cap);
// Escapes shell metacharacters in place; the buffer holds cap bytes. Returns false when the
// escaped text did not fit and was cut (never inside an escape).
bool escape_shell_cmd(char *cmd, size_t cap);
const char *GETenv(const char *name);
// A zero-terminated copy of the first n bytes of s, from the system allocator: entry-table
// strings live until the process exits.
char *cgi_dupn(const char *s, size_t n);
int ind(const char *s, char c);
