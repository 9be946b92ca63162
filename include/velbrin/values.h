// Value references, expressions and the argument tokenizer (src/values).
#pragma once
#include <cstddef>
#include <cstdint>

struct V_USER;

#include "velbrin/state.h"

// values/refs.cc: evaluate the text of one $( ... ) reference into out (cap bytes) or to the output.
int V_transvalue(const char *name, char *out, size_t cap);
// What V_transvalue recognises before a variable, for readers of pages that run nothing: the
// function prefixes (with their colon) and the built-in names (a V_ name also matches as the
// beginning of a reference text). Each list is one text of words separated by a blank: a text
// needs no relocation when a program starts. A row added to V_transvalue is added here.
extern const char V_REF_FUNCTIONS[];
extern const char V_REF_NAMES[];
// Whether the reference text can only name a variable (no escape, function or built-in name).
bool V_plain_name(const char *name);
// V_transvalue of a name for which V_plain_name holds, whose variable record a caller keeps in
// *u as found at store generation *gen (0: never looked up): the lookup is made again only when
// the generation has moved on since.
int V_transvalue_kept(const char *name, V_USER **u, uint64_t *gen, char *out, size_t cap);
// The text V_transvalue_kept writes for such a name into a buffer large enough for it, straight
// from the store ("" for no value), or null when only the writer can tell (the trace, the
// "cut:" limit, the nesting limit, a shared-memory variable).
const char *V_value_kept(const char *name, V_USER **u, uint64_t *gen);
long GetDDT();
int date_YEAR(char *date);
int date_MONTH(char *date);
int date_DAY(char *date);
int V_crypt(const char *in, char *out);
int trim_buff(char *buff);
int getword(const char *buff, int no, char *word);
// Position (0..31) in the key of the next V_crypt step; carried over from one scramble to the next.
inline int &key_p = V_rq.key_p;
// The first value of the variable name, or null when it is absent or holds no text. A
// shared-memory value that fills its whole area has no terminator: it is copied into tmp (cap
// bytes) and tmp is returned.
const char *V_value_of(const char *name, char *tmp, size_t cap);
// V_value_of for a caller that has looked name up itself: u is what V_USER_get(name) returned.
struct V_USER;
const char *V_value_at(V_USER *u, const char *name, char *tmp, size_t cap);
// Page-given formats ("int:", "printf:"). printf_class picks the argument class by the letters
// of fmt: 's' (an s or c anywhere), else 'f' (an f, e or g), else 'd'. check_format returns 0
// when fmt holds exactly one conversion of class cls (flags, width and precision allowed; %%
// is text) and nothing else a printf would act on, else -1.
int printf_class(const char *fmt);
int check_format(const char *fmt, int cls);

// values/expr.cc: arithmetic expressions. 1: integer result in *v_int; 2: floating result in
// *v_float; -1: not a valid expression.
int EXPR_parser(const char *expr, int *v_int, float *v_float);

// values/tokenizer.cc: split argument text into words and quoted arguments
int V_arg_string(const char *buff, char *val);
int V_arg_string_sep(const char *buff, char *val, const char *sep);
// Whether V_arg_string takes the n characters at s, standing between spaces or the text's ends,
// as one word of exactly those characters: at least one, no space, no quote or bracket first,
// no backslash last.
bool V_arg_is_word(const char *s, size_t n);
char stop_char(char ch);
int stop_sep(char ch, const char *sep);
