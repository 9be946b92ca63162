// libFuzzer target for the two request-body decoders. The first byte chooses the decoder
// (URL-encoded or multipart) and, for the URL-encoded one, how CONTENT_LENGTH relates to the
// body; the rest is the body, read from a memory stream. Uploads go to a private directory that
// is emptied after every input.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velbrin/cgi.h"

namespace {

std::string dir;

void empty_dir() {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
}

// The decoders' records are the request's entry text; the fuzzer gives it back between inputs.
void free_records() {
  for (int i = 0; i < V_MAXENT && ent[i].name; ++i) ent[i] = entry{nullptr, nullptr};
  V_entry_free();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/vbfuzzpost.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  setenv("TMP_DIR", dir.c_str(), 1);
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  bool multipart = data[0] & 1;
  std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
  FILE *in = fmemopen(body.empty() ? nullptr : body.data(), body.size(), "r");
  if (!in) return 0;
  if (multipart) {
    E_POST_parser_stream(ent, in);
  } else {
    long n = static_cast<long>(body.size());
    const long lengths[4] = {n, n / 2, n + 10, -1};
    setenv("CONTENT_LENGTH", std::to_string(lengths[(data[0] >> 1) & 3]).c_str(), 1);
    POST_parser_stream(ent, in);
  }
  fclose(in);
  free_records();
  empty_dir();
  return 0;
}
