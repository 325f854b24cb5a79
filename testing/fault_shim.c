/* A fault-injecting seam at the system-call boundary, preloaded into the real
 * programs by the fault sweep (LD_PRELOAD, beside libfaketime). It sees the
 * calls the programs make on files inside one directory and, as its own
 * environment variables say, fails one of them, cuts it short or kills the
 * process there. It can also log every such call and keep copies of what each
 * sync made durable, from which the sweep rebuilds what a power loss would leave.
 *
 *   FAULT_DIR     absolute directory whose files are watched (nothing else is)
 *   FAULT_LOG     file to which one line per watched call is appended
 *   FAULT_SNAP    directory for the copies taken at each successful sync
 *   FAULT_KIND    write pwrite fsync fdatasync rename unlink close ftruncate
 *                 open read, or "any" (every counted call but open and read)
 *   FAULT_AT      the call of that kind to act on, counted from 1
 *   FAULT_ACTION  eio enospc short full kill-before kill-after
 *                 short: a real partial write of fewer bytes, its count returned;
 *                 full: that, and from then on a write gets only what fits in
 *                 the file's present size, ENOSPC when nothing does
 *
 * An open counts when it may write (a write mode, O_CREAT or O_TRUNC), a close
 * when its descriptor was opened so; opens and reads are logged and failed by
 * their own kind but are no crash points ("any" leaves them out).
 * Log line: seq kind path detail result errno, tab-separated. `seq` counts the
 * calls that "any" counts; an open carries the seq of the call before it.
 * Built without sanitizers: it must not need a runtime of its own. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum kind {
  K_WRITE, K_PWRITE, K_FSYNC, K_FDATASYNC, K_RENAME, K_UNLINK, K_CLOSE, K_FTRUNCATE,
  K_OPEN, K_READ, K_COUNT
};
static const char* const kind_names[K_COUNT] = {"write",  "pwrite", "fsync", "fdatasync",
                                                "rename", "unlink", "close", "ftruncate",
                                                "open",   "read"};
enum action { A_NONE, A_EIO, A_ENOSPC, A_SHORT, A_FULL, A_KILL_BEFORE, A_KILL_AFTER };

#define MAX_FDS 4096
#define PATH_SIZE 4096

static struct {
  int ready;
  char dir[PATH_SIZE];
  size_t dir_len;
  char log[PATH_SIZE];
  char snap[PATH_SIZE];
  int fault_kind;  /* -1 none, K_COUNT for "any" */
  long fault_at;
  int fault_action;
  long seq;              /* calls counted by "any" */
  long count[K_COUNT];   /* calls per kind */
  int disk_full;
  char* fd_path[MAX_FDS];
  unsigned char fd_dir[MAX_FDS];
  unsigned char fd_writing[MAX_FDS];
} S;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_unlink)(const char*);
static int (*real_close)(int);
static int (*real_ftruncate)(int, off_t);
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);

static void* next_symbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (!p) {
    static const char msg[] = "fault_shim: a symbol is missing\n";
    syscall(SYS_write, 2, msg, sizeof msg - 1);
    syscall(SYS_exit_group, 125);
  }
  return p;
}

static void load_symbols(void) {
  if (real_write) return;
  real_write = next_symbol("write");
  real_pwrite = next_symbol("pwrite");
  real_read = next_symbol("read");
  real_pread = next_symbol("pread");
  real_fsync = next_symbol("fsync");
  real_fdatasync = next_symbol("fdatasync");
  real_rename = next_symbol("rename");
  real_unlink = next_symbol("unlink");
  real_close = next_symbol("close");
  real_ftruncate = next_symbol("ftruncate");
  real_open = next_symbol("open");
  real_openat = next_symbol("openat");
}

static void copy_env(const char* name, char* to) {
  const char* v = getenv(name);
  to[0] = 0;
  if (v && strlen(v) < PATH_SIZE) strcpy(to, v);
}

static void setup(void) {
  if (S.ready) return;
  S.ready = 1;
  load_symbols();
  copy_env("FAULT_DIR", S.dir);
  while (S.dir[0] && S.dir[strlen(S.dir) - 1] == '/') S.dir[strlen(S.dir) - 1] = 0;
  S.dir_len = strlen(S.dir);
  copy_env("FAULT_LOG", S.log);
  copy_env("FAULT_SNAP", S.snap);
  S.fault_kind = -1;
  const char* kind = getenv("FAULT_KIND");
  const char* at = getenv("FAULT_AT");
  const char* act = getenv("FAULT_ACTION");
  if (kind && at && act) {
    if (strcmp(kind, "any") == 0) S.fault_kind = K_COUNT;
    for (int k = 0; k < K_COUNT; ++k)
      if (strcmp(kind, kind_names[k]) == 0) S.fault_kind = k;
    S.fault_at = atol(at);
    static const char* const actions[] = {"", "eio", "enospc", "short",
                                          "full", "kill-before", "kill-after"};
    S.fault_action = A_NONE;
    for (int a = 1; a < 7; ++a)
      if (strcmp(act, actions[a]) == 0) S.fault_action = a;
  }
}

__attribute__((constructor)) static void shim_init(void) { setup(); }

/* An absolute path with "//", "/./" and a trailing "/" taken out. */
static void normalise(int dirfd, const char* path, char* out) {
  char raw[PATH_SIZE];
  raw[0] = 0;
  if (path[0] != '/') {
    if (dirfd != AT_FDCWD && dirfd >= 0 && dirfd < MAX_FDS && S.fd_path[dirfd]) {
      snprintf(raw, sizeof raw, "%s/", S.fd_path[dirfd]);
    } else if (getcwd(raw, sizeof raw - 2)) {
      strcat(raw, "/");
    }
  }
  strncat(raw, path, sizeof raw - strlen(raw) - 1);
  size_t o = 0;
  for (size_t i = 0; raw[i] && o < PATH_SIZE - 1;) {
    if (raw[i] == '/' && raw[i + 1] == '/') { ++i; continue; }
    if (raw[i] == '/' && raw[i + 1] == '.' && (raw[i + 2] == '/' || raw[i + 2] == 0)) {
      i += 2;
      continue;
    }
    out[o++] = raw[i++];
  }
  while (o > 1 && out[o - 1] == '/') --o;
  out[o] = 0;
}

static int watched(const char* abs) {
  if (!S.dir_len) return 0;
  if (strncmp(abs, S.dir, S.dir_len) != 0) return 0;
  return abs[S.dir_len] == 0 || abs[S.dir_len] == '/';
}

static const char* fd_name(int fd) {
  return (fd >= 0 && fd < MAX_FDS) ? S.fd_path[fd] : NULL;
}

static void log_line(const char* kind, const char* path, const char* detail, long result,
                     int err) {
  if (!S.log[0]) return;
  char line[3 * PATH_SIZE];
  int n = snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\t%ld\t%d\n", S.seq, kind, path,
                   detail ? detail : "", result, err);
  if (n <= 0) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, S.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
  syscall(SYS_close, fd);
}

/* The bytes of a file as they are now, copied to FAULT_SNAP/<seq>. */
static void snapshot_file(int fd) {
  if (!S.snap[0]) return;
  char to[PATH_SIZE + 32];
  snprintf(to, sizeof to, "%s/%ld", S.snap, S.seq);
  int out = (int)syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         0644);
  if (out < 0) return;
  /* The descriptor may be write-only: the file is read through a new one. */
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int in = (int)syscall(SYS_openat, AT_FDCWD, self, O_RDONLY | O_CLOEXEC);
  char buf[65536];
  for (off_t at = 0; in >= 0;) {
    ssize_t n = (ssize_t)syscall(SYS_pread64, in, buf, sizeof buf, at);
    if (n <= 0) break;
    syscall(SYS_write, out, buf, (size_t)n);
    at += n;
  }
  if (in >= 0) syscall(SYS_close, in);
  syscall(SYS_close, out);
}

/* The regular files of a directory with their inode numbers, one "name ino" a line. */
static void snapshot_directory(const char* path) {
  if (!S.snap[0]) return;
  char to[PATH_SIZE + 32];
  snprintf(to, sizeof to, "%s/%ld", S.snap, S.seq);
  int out = (int)syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         0644);
  if (out < 0) return;
  DIR* d = opendir(path);
  if (d) {
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_type != DT_REG) continue;
      char line[512];
      int n = snprintf(line, sizeof line, "%s\t%lu\n", e->d_name, (unsigned long)e->d_ino);
      if (n > 0 && n < (int)sizeof line) syscall(SYS_write, out, line, (size_t)n);
    }
    closedir(d);
  }
  syscall(SYS_close, out);
}

static void die(void) {
  syscall(SYS_kill, (pid_t)syscall(SYS_getpid), SIGKILL);
  for (;;) pause();
}

/* Counts one call and says what to do with it. */
static int decide(int kind) {
  if (kind != K_OPEN && kind != K_READ) ++S.seq;
  long n = ++S.count[kind];
  if (S.fault_kind < 0) return A_NONE;
  if (S.fault_kind == K_COUNT) {
    if (kind == K_OPEN || kind == K_READ) return A_NONE;
    n = S.seq;
  } else if (S.fault_kind != kind) {
    return A_NONE;
  }
  if (n != S.fault_at) return A_NONE;
  if (S.fault_action == A_KILL_BEFORE) {
    log_line(kind_names[kind], "-", "killed before", 0, 0);
    die();
  }
  return S.fault_action;
}

/* A failure to inject, or 0 to run the call: errno set when it is a failure. */
static int injected_error(int action) {
  if (action == A_EIO) return EIO;
  if (action == A_ENOSPC) return ENOSPC;
  return 0;
}

static void after(int action, const char* kind) {
  if (action == A_KILL_AFTER) {
    log_line(kind, "-", "killed after", 0, 0);
    die();
  }
}

static void track(int fd, const char* abs, int writing) {
  if (fd < 0 || fd >= MAX_FDS) return;
  free(S.fd_path[fd]);
  S.fd_path[fd] = strdup(abs);
  S.fd_writing[fd] = (unsigned char)writing;
  struct stat st;
  S.fd_dir[fd] = (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

static void untrack(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return;
  free(S.fd_path[fd]);
  S.fd_path[fd] = NULL;
  S.fd_dir[fd] = 0;
  S.fd_writing[fd] = 0;
}

/* ---------------------------------------------------------------- open */

static int opened(int dirfd, const char* path, int flags, mode_t mode, int use_at) {
  setup();
  char abs[PATH_SIZE];
  normalise(dirfd, path, abs);
  if (!watched(abs))
    return use_at ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
  const int writing = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
  int action = A_NONE;
  if (writing) action = decide(K_OPEN);
  int err = injected_error(action);
  if (err) {
    log_line("open", abs, "injected", -1, err);
    errno = err;
    return -1;
  }
  struct stat before;
  const int existed = syscall(SYS_newfstatat, AT_FDCWD, abs, &before, 0) == 0;
  int fd = use_at ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
  int saved = errno;
  if (fd >= 0) {
    track(fd, abs, writing);
    struct stat st;
    char detail[64] = "";
    if (fstat(fd, &st) == 0)
      snprintf(detail, sizeof detail, "%s%s ino=%lu", writing ? "w" : "r",
               (!existed && (flags & O_CREAT)) ? " created" : "", (unsigned long)st.st_ino);
    if (writing || !existed) log_line("open", abs, detail, fd, 0);
  } else if (writing) {
    log_line("open", abs, "", -1, saved);
  }
  after(action, "open");
  errno = saved;
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(AT_FDCWD, path, flags, mode, 0);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(AT_FDCWD, path, flags, mode, 0);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(dirfd, path, flags, mode, 1);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(dirfd, path, flags, mode, 1);
}
int __open_2(const char* path, int flags) { return opened(AT_FDCWD, path, flags, 0, 0); }
int __open64_2(const char* path, int flags) { return opened(AT_FDCWD, path, flags, 0, 0); }
int __openat_2(int dirfd, const char* path, int flags) {
  return opened(dirfd, path, flags, 0, 1);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return opened(dirfd, path, flags, 0, 1);
}

/* ---------------------------------------------------------------- write, pwrite */

/* How much of a write of `size` at `offset` (-1: the descriptor's position)
 * lands inside the file as it is. */
static size_t room_in_file(int fd, off_t offset, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  off_t at = offset;
  if (at < 0) {
    int flags = fcntl(fd, F_GETFL);
    at = (flags >= 0 && (flags & O_APPEND)) ? st.st_size : lseek(fd, 0, SEEK_CUR);
  }
  if (at < 0 || at >= st.st_size) return 0;
  off_t left = st.st_size - at;
  return (off_t)size < left ? size : (size_t)left;
}


static ssize_t written(int kind, int fd, const void* buf, size_t size, off_t offset) {
  setup();
  const char* name = fd_name(fd);
  ssize_t (*w)(int, const void*, size_t) = real_write;
  if (!name || S.fd_dir[fd])
    return kind == K_PWRITE ? real_pwrite(fd, buf, size, offset) : w(fd, buf, size);
  int action = decide(kind);
  char detail[64];
  int err = injected_error(action);
  size_t take = size;
  if (!err && S.disk_full) {
    /* A full disk still takes what fits in the blocks a file already has. */
    take = room_in_file(fd, kind == K_PWRITE ? offset : -1, size);
    if (take == 0 && size > 0) err = ENOSPC;
  }
  if (err) {
    snprintf(detail, sizeof detail, "size=%zu injected", size);
    log_line(kind_names[kind], name, detail, -1, err);
    errno = err;
    return -1;
  }
  if ((action == A_SHORT || action == A_FULL) && size > 1) take = size / 2;
  if (action == A_FULL) S.disk_full = 1;
  ssize_t n = kind == K_PWRITE ? real_pwrite(fd, buf, take, offset) : w(fd, buf, take);
  int saved = errno;
  snprintf(detail, sizeof detail, "size=%zu%s", size, take != size ? " short" : "");
  log_line(kind_names[kind], name, detail, (long)n, n < 0 ? saved : 0);
  after(action, kind_names[kind]);
  errno = saved;
  return n;
}

ssize_t write(int fd, const void* buf, size_t size) { return written(K_WRITE, fd, buf, size, 0); }
ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
  return written(K_PWRITE, fd, buf, size, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
  return written(K_PWRITE, fd, buf, size, offset);
}

/* ---------------------------------------------------------------- read, pread */

static ssize_t got(int fd, void* buf, size_t size, off_t offset, int positioned) {
  setup();
  const char* name = fd_name(fd);
  if (!name || S.fd_dir[fd])
    return positioned ? real_pread(fd, buf, size, offset) : real_read(fd, buf, size);
  int action = decide(K_READ);
  int err = injected_error(action);
  if (err) {
    log_line("read", name, "injected", -1, err);
    errno = err;
    return -1;
  }
  if (action == A_SHORT && size > 1) size /= 2;
  ssize_t n = positioned ? real_pread(fd, buf, size, offset) : real_read(fd, buf, size);
  int saved = errno;
  char detail[64];
  snprintf(detail, sizeof detail, "size=%zu", size);
  log_line("read", name, detail, (long)n, n < 0 ? saved : 0);
  errno = saved;
  return n;
}

ssize_t read(int fd, void* buf, size_t size) { return got(fd, buf, size, 0, 0); }
ssize_t pread(int fd, void* buf, size_t size, off_t offset) {
  return got(fd, buf, size, offset, 1);
}
ssize_t pread64(int fd, void* buf, size_t size, off_t offset) {
  return got(fd, buf, size, offset, 1);
}

/* ---------------------------------------------------------------- fsync, fdatasync */

static int synced(int kind, int fd) {
  setup();
  const char* name = fd_name(fd);
  int (*sync)(int) = kind == K_FSYNC ? real_fsync : real_fdatasync;
  if (!name) return sync(fd);
  int action = decide(kind);
  int err = injected_error(action);
  if (err) {
    log_line(kind_names[kind], name, S.fd_dir[fd] ? "dir injected" : "file injected", -1, err);
    errno = err;
    return -1;
  }
  int r = sync(fd);
  int saved = errno;
  if (r == 0) {
    if (S.fd_dir[fd])
      snapshot_directory(name);
    else
      snapshot_file(fd);
  }
  struct stat st;
  char detail[64];
  snprintf(detail, sizeof detail, "%s ino=%lu", S.fd_dir[fd] ? "dir" : "file",
           fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0ul);
  log_line(kind_names[kind], name, detail, r, r < 0 ? saved : 0);
  after(action, kind_names[kind]);
  errno = saved;
  return r;
}

int fsync(int fd) { return synced(K_FSYNC, fd); }
int fdatasync(int fd) { return synced(K_FDATASYNC, fd); }

/* ---------------------------------------------------------------- rename, unlink */

int rename(const char* from, const char* to) {
  setup();
  char a[PATH_SIZE], b[PATH_SIZE];
  normalise(AT_FDCWD, from, a);
  normalise(AT_FDCWD, to, b);
  if (!watched(a) && !watched(b)) return real_rename(from, to);
  int action = decide(K_RENAME);
  int err = injected_error(action);
  if (err) {
    log_line("rename", a, b, -1, err);
    errno = err;
    return -1;
  }
  int r = real_rename(from, to);
  int saved = errno;
  log_line("rename", a, b, r, r < 0 ? saved : 0);
  after(action, "rename");
  errno = saved;
  return r;
}

int unlink(const char* path) {
  setup();
  char a[PATH_SIZE];
  normalise(AT_FDCWD, path, a);
  if (!watched(a)) return real_unlink(path);
  int action = decide(K_UNLINK);
  int err = injected_error(action);
  if (err) {
    log_line("unlink", a, "injected", -1, err);
    errno = err;
    return -1;
  }
  int r = real_unlink(path);
  int saved = errno;
  log_line("unlink", a, "", r, r < 0 ? saved : 0);
  after(action, "unlink");
  errno = saved;
  return r;
}

/* ---------------------------------------------------------------- close, ftruncate */

int close(int fd) {
  setup();
  const char* name = fd_name(fd);
  if (!name) return real_close(fd);
  char path[PATH_SIZE];
  snprintf(path, sizeof path, "%s", name);
  /* Only the close of a file opened for writing can lose what was written. */
  const int counted = !S.fd_dir[fd] && S.fd_writing[fd];
  untrack(fd);
  int action = counted ? decide(K_CLOSE) : A_NONE;
  int r = real_close(fd);
  int saved = errno;
  int err = injected_error(action);
  if (!counted) return r;
  /* Linux closes the descriptor even when close reports an error. */
  if (err && r == 0) {
    r = -1;
    saved = err;
  }
  log_line("close", path, err ? "injected" : "", r, r < 0 ? saved : 0);
  after(action, "close");
  errno = saved;
  return r;
}

static int truncated(int fd, off_t length) {
  setup();
  const char* name = fd_name(fd);
  if (!name) return real_ftruncate(fd, length);
  int action = decide(K_FTRUNCATE);
  int err = injected_error(action);
  char detail[64];
  snprintf(detail, sizeof detail, "length=%lld", (long long)length);
  if (err) {
    log_line("ftruncate", name, detail, -1, err);
    errno = err;
    return -1;
  }
  int r = real_ftruncate(fd, length);
  int saved = errno;
  log_line("ftruncate", name, detail, r, r < 0 ? saved : 0);
  after(action, "ftruncate");
  errno = saved;
  return r;
}

int ftruncate(int fd, off_t length) { return truncated(fd, length); }
int ftruncate64(int fd, off_t length) { return truncated(fd, length); }
