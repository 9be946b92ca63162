// Fuzz target for whole CGI requests: every input runs the real request cycle (the program's
// own main) in a forked child, because the cycle ends its process. The input is five lines,
// REQUEST_METHOD, QUERY_STRING, PATH_INFO, CONTENT_TYPE and HTTP_COOKIE (an empty line leaves
// the variable unset), then the text of the page "page.x", then a zero byte and the request
// body, which the child reads on its standard input. A method line that starts with "+" (taken
// off) runs the request with the trace and debug logs on at their highest levels.
//
// The fuzzer makes one scratch directory per run: site/ (the working directory and site root,
// with the files of the page cases copied in at start), home/ (V_HOME), home-log/ (V_HOME with
// the log switch files) and tmp/ (TMP_DIR).
// Before the cycle starts the child confines itself: Landlock lets it create, write or remove
// files only below tmp/ (without Landlock every open for writing is refused instead), and a
// seccomp filter refuses exec, fork, signals to other processes, unlink, rename, chmod and
// chown, chdir, sockets and System V IPC, and makes sleeps return at once.
//
// The parent waits for the child (at most a second) and turns a child that died by a signal,
// or ended with a status the cycle never gives, into a finding of its own: it shows what the
// child wrote on standard error (the sanitizer report) and aborts. A child it had to kill for
// running too long, or one ended by the page's own alarm, is no finding. The child's coverage
// counters are copied back into the parent's, so the fuzzer's guidance sees the whole cycle.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <ftw.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"

int velbrin_main(int argc, char **argv);  // src/runtime/main.cc, compiled under this name

namespace {

constexpr int kChildMillis = 1000;
constexpr int kStatusFatal = 254;  // exit status of a request ended by a message (-2)

std::string root, site, home, home_log, tmp, err_path;
pid_t parent_pid;
uint8_t *shared_counters;  // the child's counters, handed back through a shared mapping

// The inline coverage counters of the whole executable: the section "__sancov_cntrs", found
// in the program's own section table. (The linker's names for its bounds cannot be used from an
// instrumented file: the compiler's references to them would then be resolved to null.)
uint8_t *counters_begin;
size_t counters_len;

size_t counters_size() { return counters_len; }

int main_program_bias(struct dl_phdr_info *info, size_t, void *bias) {
  *static_cast<uintptr_t *>(bias) = info->dlpi_addr;
  return 1;  // the first object is the program itself
}

void find_counters() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) abort();
  void *m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (m == MAP_FAILED) abort();
  const auto *elf = static_cast<const char *>(m);
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(elf);
  const auto *sh = reinterpret_cast<const Elf64_Shdr *>(elf + eh->e_shoff);
  const char *names = elf + sh[eh->e_shstrndx].sh_offset;
  uintptr_t bias = 0;
  dl_iterate_phdr(main_program_bias, &bias);
  for (int i = 0; i < eh->e_shnum; i++)
    if (strcmp(names + sh[i].sh_name, "__sancov_cntrs") == 0) {
      counters_begin = reinterpret_cast<uint8_t *>(bias + sh[i].sh_addr);
      counters_len = sh[i].sh_size;
    }
  munmap(m, static_cast<size_t>(st.st_size));
  if (!counters_begin) abort();
}

// The child ends here: its counters go back to the parent; no exit handler of the fuzzer runs.
[[noreturn]] void child_exit(int code) {
  fflush(nullptr);
  memcpy(shared_counters, counters_begin, counters_size());
  _exit(code);
}

// A sanitizer report in the child ends it by SIGABRT, which the parent sees.
void child_death() {
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// Everything below dir, and dir itself when whole.
void remove_tree(const std::string &dir, bool whole) {
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (!whole) mkdir(dir.c_str(), 0700);
}

int copy_entry(const char *path, const struct stat *st, int type, struct FTW *) {
  std::string to = site + (path + strlen(VB_FUZZ_SITE));
  if (type == FTW_D) return mkdir(to.c_str(), 0700) == 0 || errno == EEXIST ? 0 : -1;
  if (type != FTW_F) return 0;
  int in = open(path, O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st->st_mode & 0700);
  char buf[8192];
  for (ssize_t n; in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0;)
    if (write(out, buf, static_cast<size_t>(n)) != n) break;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return 0;
}

void clean_up() {
  if (getpid() == parent_pid && !root.empty()) remove_tree(root, true);
}

bool put_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// Landlock: creating, writing and removing files only below tmp/. False when the kernel has no
// Landlock.
bool confine_writes() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
  struct landlock_ruleset_attr attr = {};
  attr.handled_access_fs = writes;
  int rules = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (rules < 0) return false;
  struct landlock_path_beneath_attr below = {};
  below.allowed_access = writes;
  below.parent_fd = open(tmp.c_str(), O_PATH | O_CLOEXEC);
  bool ok = below.parent_fd >= 0 &&
            syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &below, 0) == 0 &&
            syscall(SYS_landlock_restrict_self, rules, 0) == 0;
  if (below.parent_fd >= 0) close(below.parent_fd);
  close(rules);
  if (!ok) _exit(3);
  return true;
}

void refuse(scmp_filter_ctx ctx, int call) {
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) _exit(3);
}

// Refused while its first argument is not the child itself.
void refuse_unless_self(scmp_filter_ctx ctx, int call, pid_t self) {
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 1,
                       SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self))) != 0)
    _exit(3);
}

void install_filter(bool writes_confined) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) _exit(3);
  for (int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
                   SCMP_SYS(clone), SCMP_SYS(ptrace), SCMP_SYS(process_vm_writev),
                   SCMP_SYS(pidfd_send_signal), SCMP_SYS(unlink), SCMP_SYS(unlinkat),
                   SCMP_SYS(rmdir), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
                   SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(chmod), SCMP_SYS(fchmod),
                   SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown),
                   SCMP_SYS(fchownat), SCMP_SYS(chdir), SCMP_SYS(fchdir), SCMP_SYS(chroot),
                   SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(shmget), SCMP_SYS(shmat),
                   SCMP_SYS(shmctl), SCMP_SYS(msgget), SCMP_SYS(msgsnd), SCMP_SYS(msgrcv),
                   SCMP_SYS(msgctl), SCMP_SYS(semget), SCMP_SYS(semop), SCMP_SYS(semctl),
                   SCMP_SYS(semtimedop), SCMP_SYS(mq_open), SCMP_SYS(mq_unlink)})
    refuse(ctx, call);
  // clone3 says it does not exist, so that the C library falls back to the refused clone.
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) _exit(3);
  pid_t self = getpid();
  for (int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                   SCMP_SYS(rt_tgsigqueueinfo)})
    refuse_unless_self(ctx, call, self);
  for (int call : {SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep)})
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(0), call, 0) != 0) _exit(3);
  if (!writes_confined) {
    // Without Landlock: no open for writing at all.
    for (int bit : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND}) {
      const scmp_datum_t b = static_cast<scmp_datum_t>(bit);
      if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), 1,
                           SCMP_A1(SCMP_CMP_MASKED_EQ, b, b)) != 0 ||
          seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, b, b)) != 0)
        _exit(3);
    }
    refuse(ctx, SCMP_SYS(creat));
    refuse(ctx, SCMP_SYS(truncate));
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) != 0) _exit(3);
  }
  if (seccomp_load(ctx) != 0) _exit(3);
  seccomp_release(ctx);
}

[[noreturn]] void run_child(std::string input) {
  fz::exit_hook = child_exit;
  __sanitizer_set_death_callback(child_death);
  for (int sig : {SIGABRT, SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPIPE})
    signal(sig, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN);  // a file over the size limit is a failed write, not a death
  struct rlimit fsize = {64 << 20, 64 << 20}, core = {0, 0};
  setrlimit(RLIMIT_FSIZE, &fsize);
  setrlimit(RLIMIT_CORE, &core);

  static const char *const names[] = {"REQUEST_METHOD", "QUERY_STRING", "PATH_INFO",
                                      "CONTENT_TYPE", "HTTP_COOKIE"};
  clearenv();
  bool logs = !input.empty() && input[0] == '+';
  if (logs) input.erase(0, 1);
  for (const char *name : names) {
    std::string v = fz::next_line(input);
    if (!v.empty()) setenv(name, v.c_str(), 1);
  }
  size_t zero = input.find('\0');
  std::string body = zero == std::string::npos ? "" : input.substr(zero + 1);
  input.resize(zero == std::string::npos ? input.size() : zero);
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  setenv("V_HOME", (logs ? home_log : home).c_str(), 1);
  setenv("TMP_DIR", tmp.c_str(), 1);
  setenv("TZ", "UTC", 1);

  if (chdir(site.c_str()) != 0) _exit(3);
  if (!put_file("page.x", input)) _exit(3);
  int in = static_cast<int>(syscall(SYS_memfd_create, "body", 0));
  if (in < 0 || write(in, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
      lseek(in, 0, SEEK_SET) != 0 || dup2(in, 0) != 0)
    _exit(3);
  close(in);
  int out = open("/dev/null", O_WRONLY);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2) _exit(3);
  close(out);
  close(err);

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(3);
  install_filter(confine_writes());
  char prog[] = "velbrin";
  char *argv[] = {prog, nullptr};
  velbrin_main(1, argv);
  child_exit(0);
}

// What the child wrote on standard error, for the report of a finding.
void show_child_stderr() {
  if (FILE *f = fopen(err_path.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) fwrite(buf, 1, n, stderr);
    fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/vbfuzzreq.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  root = tmpl;
  site = root + "/site";
  home = root + "/home";
  tmp = root + "/tmp";
  home_log = root + "/home-log";
  err_path = root + "/stderr";
  for (const std::string &d : {site, home, home_log, tmp})
    if (mkdir(d.c_str(), 0700) != 0) abort();
  if (!put_file(home_log + "/V_LOG3", "") || !put_file(home_log + "/V_DEBUG2", "")) abort();
  nftw(VB_FUZZ_SITE, copy_entry, 16, FTW_PHYS);
  parent_pid = getpid();
  atexit(clean_up);
  find_counters();
  void *m = mmap(nullptr, counters_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) abort();
  shared_counters = static_cast<uint8_t *>(m);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) run_child(std::move(input));

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool killed = false;
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, kChildMillis)) < 0 && errno == EINTR) {
    }
    if (r == 0) killed = kill(pid, SIGKILL) == 0;
    close(pidfd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) abort();

  bool finding = false;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0 || code == kStatusFatal) {
      memcpy(counters_begin, shared_counters, counters_size());
    } else {
      fprintf(stderr, "fuzz_request: the request ended with status %d\n", code);
      finding = true;
    }
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (!(sig == SIGKILL && killed) && sig != SIGALRM) {
      fprintf(stderr, "fuzz_request: the request died by signal %d\n", sig);
      finding = true;
    }
  }
  if (finding) {
    show_child_stderr();
    abort();
  }
  remove_tree(tmp, false);
  unlink((site + "/page.x").c_str());
  return 0;
}
