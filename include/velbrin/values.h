// Value references, expressions and the argument tokenizer (src/values).
#pragma once
#include <cstddef>

// values/refs.cc: evaluate the text of one $( ... ) reference into out (cap bytes) or to the output.
int V_transvalue(const char *name, char *out, size_t cap);
long GetDDT();
int date_YEAR(char *date);
int date_MONTH(char *date);
int date_DAY(char *date);
int V_crypt(const char *in, char *out);
int trim_buff(char *buff);
int getword(const char *buff, int no, char *word);

// values/expr.cc: arithmetic expressions. 1: integer result in *v_int; 2: floating result in
// *v_float; -1: not a valid expression.
int EXPR_parser(const char *expr, int *v_int, float *v_float);

// values/tokenizer.cc: split argument text into words and quoted arguments
int V_arg_string(const char *buff, char *val);
int V_arg_string_sep(const char *buff, char *val, const char *sep);
char stop_char(char ch);
int stop_sep(char ch, const char *sep);
