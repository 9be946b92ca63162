// Shared memory variables (src/commands/shm.cc).
//
// A shared-memory variable is a V_USER with fixed == 2 whose first value points into an attached
// System V segment, at most cookie bytes long. The area need not hold a zero byte: readers must
// not run strlen over it. <@shmat> guarantees that the cookie bytes from the value pointer lie
// inside the attached segment, so reading at most cookie bytes is always safe.
#pragma once
#include <cstddef>

#include "velbrin/store.h"

constexpr int V_SHM_MAX = 16;      // rows in v_SHM
constexpr int V_SHM_NAMELEN = 32;  // name field: names of at most 31 characters are accepted

struct V_SHM {
  char name[V_SHM_NAMELEN];  // the variable bound to this attachment
  void *shm;                 // attach address; null when the row is free
  size_t size;               // size of the attached segment in bytes
};

extern V_SHM v_SHM[V_SHM_MAX];

// Length of the first value of u: for a shared-memory variable the bytes up to the first zero
// byte within its cookie bytes (never past its area); otherwise strlen of the first value.
// 0 for null or for a variable without a first value.
size_t V_shm_value_len(const V_USER *u);
// Copy the first value of u into out (cap bytes, always terminated, cut to fit) within the
// bounds above; returns the number of characters copied.
size_t V_shm_value_copy(const V_USER *u, char *out, size_t cap);
