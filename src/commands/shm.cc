// Shared memory variables: <@shmat> binds a variable to a piece of a System V shared memory
// segment, <@shmdt> unbinds it; the attachments are the 16 rows of v_SHM.
//
// The variable is an ordinary store record switched to mode 2: fixed = 2, cookie = the length of
// its area, and its first value pointing at the area inside the attached segment. The store's put
// writes such a variable with a bounded copy of cookie bytes; readers use V_shm_value_len, since
// a full area carries no terminating zero. An area is only bound when it lies wholly inside the
// segment, so nothing here or in the store reads or writes past a segment's end.
//
// Segments are created owner-only (0600) unless the environment variable V_SHM_MODE gives another
// octal mode; this system never removes a segment, so its contents outlive the process.
#include "velbrin/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/streams.h"

V_SHM v_SHM[V_SHM_MAX];

namespace {

constexpr size_t ARGBUF = 1000;
constexpr long long AREA_MAX = INT16_MAX;  // cookie is a 16-bit field

constexpr char MSG_MAX[] = "## Reached MAX SHM list value";
constexpr char MSG_GET[] = "## Cannot get SHM...";
constexpr char MSG_ATTACH[] = "## Cannot attach SHM...";
constexpr char MSG_ASSIGN[] = "## Cannot assign SHM Variable...";

// Permissions of segments this process creates.
int segment_mode() {
  const char *m = getenv("V_SHM_MODE");
  if (!m || !*m) return 0600;
  char *end = nullptr;
  errno = 0;
  long v = strtol(m, &end, 8);
  if (errno || *end || v < 0 || v > 0777) return 0600;
  return static_cast<int>(v);
}

// The leading decimal number of s, 0 when there is none (as atoi reads it, without overflow).
long long lead_number(const char *s) { return V_long_saturating(s); }

bool fits_int(long long v) { return v >= INT_MIN && v <= INT_MAX; }

void free_row(V_SHM &row) {
  shmdt(row.shm);
  row.shm = nullptr;
  row.size = 0;
  row.name[0] = '\0';
}

bool points_into(const V_SHM &row, const char *p) {
  const char *base = static_cast<const char *>(row.shm);
  return p >= base && p < base + row.size;
}

int fail(const char *msg) {
  vb_copy(V_ERRMSG, msg);
  return -1;
}

// Detach the attachment bound to name and remove its variable. A row whose name is in use by a
// record that does not point into it (the shared variable is shadowed by a user function's
// argument of the same name) is left attached, since the shadowed record still points into it.
void SHM_del(const char *name) {
  V_USER *u = V_USER_get(name);
  if (u && u->fixed == 2 && u->var.value) {
    for (V_SHM &row : v_SHM) {
      if (row.shm && strcmp(row.name, name) == 0 && points_into(row, u->var.value)) {
        V_USER_del(name);
        free_row(row);
        return;
      }
    }
  }
  for (V_SHM &row : v_SHM) {
    if (row.shm && strcmp(row.name, name) == 0) {
      if (!u) free_row(row);
      return;
    }
  }
}

// Attach segment key (created with size bytes when absent) and bind name to len bytes at offset.
int SHM_att(const char *name, long long key, long long size, long long offset, long long len) {
  if (!*name || strlen(name) >= V_SHM_NAMELEN) return fail(MSG_ATTACH);
  V_SHM *row = nullptr;
  for (V_SHM &r : v_SHM) {
    if (!r.shm) {
      row = &r;
      break;
    }
  }
  if (!row) return fail(MSG_MAX);
  // Key 0 asks for a new private segment that no other process could ever find again and that
  // nobody would remove.
  if (key == 0 || !fits_int(key) || size < 0 || size > INT_MAX) return fail(MSG_GET);
  int id = shmget(static_cast<key_t>(key), static_cast<size_t>(size), IPC_CREAT | segment_mode());
  if (id < 0) return fail(MSG_GET);
  void *addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) return fail(MSG_ATTACH);
  struct shmid_ds ds {};
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    shmdt(addr);
    return fail(MSG_ATTACH);
  }
  // The area must lie inside the segment and hold at least one byte (a reader of an empty
  // area would otherwise look at the bytes after it).
  long long segsz = static_cast<long long>(ds.shm_segsz);
  if (offset < 0 || len < 1 || len > AREA_MAX || offset >= segsz || len > segsz - offset) {
    shmdt(addr);
    return fail(MSG_ATTACH);
  }
  row->shm = addr;
  row->size = static_cast<size_t>(segsz);
  vb_copy(row->name, name);

  V_put_value(name, "", 0, 0);
  V_USER *u = V_USER_get(name);
  // A fixed variable keeps its protection: it is not turned into a writable shared one.
  if (!u || (u->fixed != 0 && u->fixed != 2)) {
    free_row(*row);
    return fail(MSG_ASSIGN);
  }
  u->var.value = static_cast<char *>(addr) + offset;
  u->var.next = nullptr;
  u->fixed = 2;
  u->cookie = static_cast<int16_t>(len);
  return 0;
}

}  // namespace

size_t V_shm_value_len(const V_USER *u) {
  if (!u || !u->var.value) return 0;
  if (u->fixed == 2) return u->cookie > 0 ? strnlen(u->var.value, static_cast<size_t>(u->cookie)) : 0;
  return strlen(u->var.value);
}

size_t V_shm_value_copy(const V_USER *u, char *out, size_t cap) {
  if (cap == 0) return 0;
  size_t n = V_shm_value_len(u);
  if (n > cap - 1) n = cap - 1;
  if (n) memcpy(out, u->var.value, n);
  out[n] = '\0';
  return n;
}

int V_shmat(V_cmd &cmd) {
  V_ARGS<ARGBUF> a;
  V_args_take(a, cmd.text, 6);
  const char *name = a.arg[0], *st = a.arg[5];
  if (!a.fits) {
    fail(MSG_ATTACH);
    return V_put_status(st, false);
  }
  SHM_del(name);
  int r = SHM_att(name, lead_number(a.arg[1]), lead_number(a.arg[2]), lead_number(a.arg[3]),
                  lead_number(a.arg[4]));
  return V_put_status(st, r == 0);
}

int V_shmdt(V_cmd &cmd) {
  V_ARGS<ARGBUF> a;
  V_args_take(a, cmd.text, 2);
  if (a.fits) SHM_del(a.arg[0]);
  return V_put_status(a.arg[1], true);
}
