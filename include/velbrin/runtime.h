// Request entry and runtime: the request cycle, site configuration, messages and logs, cookies.
#pragma once
#include "velbrin/velbrin.h"

// runtime/main.cc: the request cycle
void V_start();
void V_header();
int V_checkpage(const char *page);
int V_action();
[[noreturn]] void V_exit(int code);

// runtime/config.cc: installation home, v.env, v.config, page resolution
void V_env();
void V_values(const char *prog);
void V_check_name(const char *root, V_USER *var);
int V_default_names(const char *root);
bool regular_file(const char *path);
int root_level(const char *root, const char *path);

// runtime/log.cc: the one fatal-message routine and the two logs
int ERRMSG(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int V_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int V_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintTM(FILE *fp);

// runtime/cookies.cc
void V_set_cookies();
int V_cookie(char *line, int compile, int ignore);
