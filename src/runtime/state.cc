// The interpreter's state records V_rq and V_proc, and the one reset of the request part.
// What each module owns is described in velbrin/state.h. The reset closes and frees what the
// request opened, empties the tables kept apart from the record, and then gives the record the
// value a fresh process starts with.
#include "velbrin/state.h"

#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "velbrin/cgi.h"
#include "velbrin/commands.h"
#include "velbrin/db.h"
#include "velbrin/functions.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/shm.h"
#include "velbrin/store.h"
#include "velbrin/streams.h"
#include "velbrin/values.h"
#include "velbrin/velbrin.h"

constinit V_REQUEST_STATE V_rq;
V_PROCESS_STATE V_proc;

namespace {

void close_log(FILE *fp) {
  if (fp && fp != stdout && fp != stderr) fclose(fp);
}

}  // namespace

void V_request_reset() {
  // The logs first, so that nothing below writes a trace or debug line.
  Trace = 0;
  Debug = 0;
  close_log(V_rq.trace_fp);
  close_log(V_rq.debug_fp);

  // Signal traps: the default action again, and no alarm pending.
  if (V_rq.alarm_set) alarm(0);
  for (int s = 1; s <= V_SIG_MAX; s++)
    if (SignalFUNC[s][0]) signal(s, SIG_DFL);

  // Streams and shared memory the page opened. Text still buffered for a pipe whose reader
  // has gone fails to be written, as at a process's exit, instead of raising SIGPIPE at the
  // close.
  for (const V_OPEN &s : v_OPEN)
    if (s.fp && s.pipelike) {
      V_streams_flush();
      break;
    }
  for (V_OPEN &s : v_OPEN) {
    if (s.fp) s.pipe ? pclose(s.fp) : fclose(s.fp);
    s = V_OPEN{};
  }
  for (V_SHM &row : v_SHM) {
    if (row.shm) shmdt(row.shm);
    row = V_SHM{};
  }

  // The variable store, then the work heap with the request's page records, the user
  // functions and the command tree that live in it; the prepared lines go with the records
  // they point into (a resident process keeps its warm store of pages and their lines).
  while (avl_t *root = v_BUFFERS.vtree.root) V_USER_del(static_cast<const char *>(root->key));
  V_USER_free_spares();
  bool request_pages = v_BUFFERS.files != nullptr;
  if (v_BUFFERS.hp) V_heap_free(v_BUFFERS.hp);
  v_BUFFERS = V_BUFFERS{};
  V_pages_reset(request_pages);

  // The request's entries and the text they point at.
  // Readers stop at the first entry without a name and every decoder writes its pairs from the
  // first entry on and ends them so: clearing up to that end leaves what a fresh table shows,
  // without touching the whole table on every request.
  for (int i = 0; i < V_MAXENT && (ent[i].name || ent[i].val); i++) ent[i] = entry{nullptr, nullptr};
  V_entry_free();

  // The database layer: options, results, sessions and cursors.
  V_db_reset();

  // What the request record owns, then every field of it to its starting value.
  free(V_rq.V_PAGE);
  free(V_rq.V_ERROR);
  free(V_rq.uploads);
  V_rq = V_REQUEST_STATE{};
}
