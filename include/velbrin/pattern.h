// Wildcard patterns: compiled node chains and the matcher (src/cond/pattern.cc).
#pragma once

struct kel_PATT;  // a pattern node; its layout belongs to pattern.cc

kel_PATT *kel_LOADpatt(const char *text);
int kel_EXEpatt(kel_PATT *first, const char *text);
int kel_ORpatt(kel_PATT *node, int ch);
int kel_FREEpatt(kel_PATT *node);
int vp_SYMcmp(const char *s1, const char *s2, int n);
