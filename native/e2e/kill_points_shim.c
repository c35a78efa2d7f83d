// The crash harness's hand inside a program under test (tests/support/killPoints.ts), loaded
// with LD_PRELOAD. While the harness has it armed, every call that changes a file below a
// watched folder (a write, a flush, a rename, a link, a removal, a creation) is told to the
// harness first, one at a time across all threads, and waits for its word: go on, die here
// (SIGKILL before the call runs), or fail with an errno instead of running. So the harness
// sees the calls in the order they run and numbers them by the file they touch, whichever
// thread makes them, and a chosen call is hit every time.
//
// Environment: PELMORA_KILL_POINTS_PROGRAM (the executable's name it acts in; anywhere else it
// only passes LD_PRELOAD on), PELMORA_KILL_POINTS_SOCKET (the harness's Unix socket),
// PELMORA_KILL_POINTS_SWITCH (a file whose first byte is '1' while armed), and
// PELMORA_KILL_POINTS_WATCH (the watched folders, separated by ':').
//
// A line to the harness: "c <seq> <tid> <call> <path> <path2> <flags>", fields separated by
// tabs, paths with tab, newline and backslash escaped. Its answer: "g", "k" or "e <errno>".
// After a call that went on: "r <seq> <result> <path of a returned descriptor>".
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static pid_t owner;                 // the process that loaded it and acts; 0 elsewhere
static const volatile char* armed;  // the switch file, mapped
static char watch[8][PATH_MAX];     // the watched folders
static int watch_count;
static char socket_path[108];
static int channel = -1;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long seq;

__attribute__((constructor)) static void start(void) {
    const char* program = getenv("PELMORA_KILL_POINTS_PROGRAM");
    const char* name = program_invocation_short_name;
    if (!program || !name || strcmp(program, name) != 0) return;
    // Its children (web processes, commands) are other programs: they do not load it.
    unsetenv("LD_PRELOAD");
    const char* sock = getenv("PELMORA_KILL_POINTS_SOCKET");
    const char* sw = getenv("PELMORA_KILL_POINTS_SWITCH");
    const char* folders = getenv("PELMORA_KILL_POINTS_WATCH");
    if (!sock || !sw || !folders || strlen(sock) >= sizeof socket_path) return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, sw, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(NULL, 1, PROT_READ, MAP_SHARED, fd, 0);
    syscall(SYS_close, fd);
    if (map == MAP_FAILED) return;
    armed = map;
    strcpy(socket_path, sock);
    for (const char* at = folders; *at && watch_count < 8;) {
        const char* end = strchr(at, ':');
        size_t n = end ? (size_t)(end - at) : strlen(at);
        if (n > 0 && n < PATH_MAX) {
            memcpy(watch[watch_count], at, n);
            watch[watch_count++][n] = '\0';
        }
        at += n + (end ? 1 : 0);
    }
    owner = getpid();
}

static int is_armed(void) { return owner != 0 && armed && armed[0] == '1' && getpid() == owner; }

static void* real(const char* name) { return dlsym(RTLD_NEXT, name); }

static int watched(const char* path) {
    for (int i = 0; i < watch_count; ++i) {
        size_t n = strlen(watch[i]);
        if (strncmp(path, watch[i], n) == 0 && (path[n] == '\0' || path[n] == '/')) return 1;
    }
    return 0;
}

// The path an open descriptor stands for ("" when unknown).
static void fd_path(int fd, char* out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, out, PATH_MAX - 1);
    out[n > 0 ? n : 0] = '\0';
}

// `name` as seen from the folder `dir` (a descriptor or AT_FDCWD).
static void at_path(int dir, const char* name, char* out) {
    if (!name) {
        out[0] = '\0';
        return;
    }
    char base[PATH_MAX];
    if (name[0] == '/') {
        snprintf(out, PATH_MAX, "%s", name);
    } else {
        if (dir == AT_FDCWD) {
            if (syscall(SYS_getcwd, base, sizeof base) < 0) base[0] = '\0';
        } else {
            fd_path(dir, base);
        }
        if (name[0] == '\0' || strcmp(name, ".") == 0) snprintf(out, PATH_MAX, "%s", base);
        else snprintf(out, PATH_MAX, "%s/%s", base, name);
    }
    // A link through /proc/self/fd names the file that descriptor holds.
    int fd;
    char rest;
    if (sscanf(out, "/proc/self/fd/%d%c", &fd, &rest) == 1) fd_path(fd, out);
}

static void send_all(const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = syscall(SYS_sendto, channel, text, n, MSG_NOSIGNAL, NULL, 0);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        text += w;
        n -= (size_t)w;
    }
}

static void escaped(char* out, size_t cap, const char* text) {
    size_t o = 0;
    for (; *text && o + 3 < cap; ++text) {
        char c = *text;
        if (c == '\t' || c == '\n' || c == '\\') {
            out[o++] = '\\';
            c = c == '\t' ? 't' : c == '\n' ? 'n' : '\\';
        }
        out[o++] = c;
    }
    out[o] = '\0';
}

enum verdict { GO, KILL, FAIL };

// Tells the harness of one call and takes its word. For a watched call the lock is taken
// (`*held`) and stays held until done(), so that calls are told in the order they run.
// Unarmed or unconnected, every call goes on.
static enum verdict ask(const char* call, const char* path, const char* path2, const char* flags, int* err, int* held) {
    *err = 0;
    *held = 0;
    if (!is_armed() || !(watched(path) || (path2 && watched(path2)))) return GO;
    pthread_mutex_lock(&lock);
    *held = 1;
    if (channel < 0) {
        int fd = (int)syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {.sun_family = AF_UNIX};
        strcpy(addr.sun_path, socket_path);
        if (fd >= 0 && syscall(SYS_connect, fd, &addr, sizeof addr) == 0) channel = fd;
        else if (fd >= 0) syscall(SYS_close, fd);
    }
    if (channel < 0) return GO;
    static char line[3 * PATH_MAX + 256], a[2 * PATH_MAX], b[2 * PATH_MAX];
    escaped(a, sizeof a, path);
    escaped(b, sizeof b, path2 ? path2 : "");
    int n = snprintf(line, sizeof line, "c\t%lu\t%ld\t%s\t%s\t%s\t%s\n", ++seq, (long)syscall(SYS_gettid), call, a, b,
                     flags ? flags : "");
    send_all(line, (size_t)n);
    char answer[32];
    size_t got = 0;
    while (got < sizeof answer - 1) {
        ssize_t r = syscall(SYS_recvfrom, channel, answer + got, 1, 0, NULL, NULL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || answer[got] == '\n') break;
        ++got;
    }
    answer[got] = '\0';
    if (answer[0] == 'k') {
        syscall(SYS_kill, owner, SIGKILL);
        for (;;) pause();
    }
    if (answer[0] == 'e') {
        *err = atoi(answer + 1);
        return FAIL;
    }
    return GO;
}

// After a watched call: its result, and for a new descriptor the file it holds; the lock goes.
static void done(long result, int new_fd) {
    if (channel < 0) {
        pthread_mutex_unlock(&lock);
        return;
    }
    char path[PATH_MAX] = "", line[2 * PATH_MAX + 64], esc[2 * PATH_MAX];
    if (new_fd >= 0) fd_path(new_fd, path);
    escaped(esc, sizeof esc, path);
    int n = snprintf(line, sizeof line, "r\t%lu\t%ld\t%s\n", seq, result, esc);
    send_all(line, (size_t)n);
    pthread_mutex_unlock(&lock);
}

// Runs `body` under the harness's word for one call; `new_fd` marks calls that return a descriptor.
#define GUARDED(type, call, path, path2, flags, new_fd, body)                  \
    do {                                                                       \
        int err_, held_;                                                       \
        int saved_ = errno;                                                    \
        enum verdict v_ = ask(call, path, path2, flags, &err_, &held_);        \
        if (v_ == FAIL) {                                                      \
            pthread_mutex_unlock(&lock);                                       \
            errno = err_;                                                      \
            return (type)-1;                                                   \
        }                                                                      \
        errno = saved_;                                                        \
        type r_ = body;                                                        \
        if (held_) {                                                           \
            int e_ = errno;                                                    \
            done(r_ < 0 ? -e_ : (long)r_, (new_fd) && r_ >= 0 ? (int)r_ : -1); \
            errno = e_;                                                        \
        }                                                                      \
        return r_;                                                             \
    } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*next)(int, const void*, size_t);
    if (!next) next = real("write");
    if (!is_armed()) return next(fd, buf, n);
    char path[PATH_MAX];
    fd_path(fd, path);
    GUARDED(ssize_t, "write", path, NULL, NULL, 0, next(fd, buf, n));
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    static ssize_t (*next)(int, const void*, size_t, off_t);
    if (!next) next = real("pwrite64");
    if (!is_armed()) return next(fd, buf, n, at);
    char path[PATH_MAX];
    fd_path(fd, path);
    GUARDED(ssize_t, "pwrite64", path, NULL, NULL, 0, next(fd, buf, n, at));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) { return pwrite64(fd, buf, n, at); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static ssize_t (*next)(int, const struct iovec*, int);
    if (!next) next = real("writev");
    if (!is_armed()) return next(fd, iov, count);
    char path[PATH_MAX];
    fd_path(fd, path);
    GUARDED(ssize_t, "writev", path, NULL, NULL, 0, next(fd, iov, count));
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
    static ssize_t (*next)(int, const struct iovec*, int, off_t);
    if (!next) next = real("pwritev");
    if (!is_armed()) return next(fd, iov, count, at);
    char path[PATH_MAX];
    fd_path(fd, path);
    GUARDED(ssize_t, "pwritev", path, NULL, NULL, 0, next(fd, iov, count, at));
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
    static ssize_t (*next)(int, off64_t*, int, off64_t*, size_t, unsigned);
    if (!next) next = real("copy_file_range");
    if (!is_armed()) return next(in, in_at, out, out_at, n, flags);
    char path[PATH_MAX];
    fd_path(out, path);
    GUARDED(ssize_t, "copy_file_range", path, NULL, NULL, 0, next(in, in_at, out, out_at, n, flags));
}

int ftruncate(int fd, off_t size) {
    static int (*next)(int, off_t);
    if (!next) next = real("ftruncate");
    if (!is_armed()) return next(fd, size);
    char path[PATH_MAX];
    fd_path(fd, path);
    GUARDED(int, "ftruncate", path, NULL, NULL, 0, next(fd, size));
}

int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

// "dir" for a descriptor that holds a folder.
static const char* kind_of(int fd) {
    struct stat st;
    return syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISDIR(st.st_mode) ? "dir" : "";
}

#define FLUSH(name)                                                \
    int name(int fd) {                                             \
        static int (*next)(int);                                   \
        if (!next) next = real(#name);                             \
        if (!is_armed()) return next(fd);                          \
        char path[PATH_MAX];                                       \
        fd_path(fd, path);                                         \
        GUARDED(int, #name, path, NULL, kind_of(fd), 0, next(fd)); \
    }
FLUSH(fsync)
FLUSH(fdatasync)
FLUSH(syncfs)

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static int (*next)(int, const char*, int, const char*, unsigned);
    if (!next) next = real("renameat2");
    if (!is_armed()) return next(from_dir, from, to_dir, to, flags);
    char a[PATH_MAX], b[PATH_MAX];
    at_path(from_dir, from, a);
    at_path(to_dir, to, b);
    GUARDED(int, "rename", a, b, NULL, 0, next(from_dir, from, to_dir, to, flags));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static int (*next)(int, const char*, int, const char*);
    if (!next) next = real("renameat");
    if (!is_armed()) return next(from_dir, from, to_dir, to);
    char a[PATH_MAX], b[PATH_MAX];
    at_path(from_dir, from, a);
    at_path(to_dir, to, b);
    GUARDED(int, "rename", a, b, NULL, 0, next(from_dir, from, to_dir, to));
}

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (!next) next = real("rename");
    if (!is_armed()) return next(from, to);
    char a[PATH_MAX], b[PATH_MAX];
    at_path(AT_FDCWD, from, a);
    at_path(AT_FDCWD, to, b);
    GUARDED(int, "rename", a, b, NULL, 0, next(from, to));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static int (*next)(int, const char*, int, const char*, int);
    if (!next) next = real("linkat");
    if (!is_armed()) return next(from_dir, from, to_dir, to, flags);
    char a[PATH_MAX], b[PATH_MAX];
    at_path(from_dir, from, a);
    at_path(to_dir, to, b);
    GUARDED(int, "link", a, b, NULL, 0, next(from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dir, const char* name, int flags) {
    static int (*next)(int, const char*, int);
    if (!next) next = real("unlinkat");
    if (!is_armed()) return next(dir, name, flags);
    char a[PATH_MAX];
    at_path(dir, name, a);
    GUARDED(int, "unlink", a, NULL, (flags & AT_REMOVEDIR) ? "dir" : NULL, 0, next(dir, name, flags));
}

int unlink(const char* name) { return unlinkat(AT_FDCWD, name, 0); }
int rmdir(const char* name) { return unlinkat(AT_FDCWD, name, AT_REMOVEDIR); }

int mkdirat(int dir, const char* name, mode_t mode) {
    static int (*next)(int, const char*, mode_t);
    if (!next) next = real("mkdirat");
    if (!is_armed()) return next(dir, name, mode);
    char a[PATH_MAX];
    at_path(dir, name, a);
    GUARDED(int, "mkdir", a, NULL, NULL, 0, next(dir, name, mode));
}

int mkdir(const char* name, mode_t mode) { return mkdirat(AT_FDCWD, name, mode); }

// Opens: only those that make a file are calls of the harness ("create", with "tmpfile" for an
// unnamed one and "excl" for O_EXCL); the descriptor's file comes back with the result.
static int open_at(const char* which, int dir, const char* name, int flags, mode_t mode) {
    static int (*next_openat)(int, const char*, int, ...);
    if (!next_openat) next_openat = real("openat");
    int creates = (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE;
    if (!creates || !is_armed()) return next_openat(dir, name, flags, mode);
    (void)which;
    char a[PATH_MAX];
    at_path(dir, name, a);
    const char* kind = (flags & __O_TMPFILE) == __O_TMPFILE ? "tmpfile" : (flags & O_EXCL) ? "excl" : "";
    GUARDED(int, "create", a, NULL, kind, 1, next_openat(dir, name, flags, mode));
}

static mode_t mode_of(int flags, va_list ap) {
    return ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dir, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_at("openat", dir, name, flags, mode);
}

int openat64(int dir, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_at("openat64", dir, name, flags, mode);
}

int open(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_at("open", AT_FDCWD, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_at("open64", AT_FDCWD, name, flags, mode);
}

int creat(const char* name, mode_t mode) {
    return open_at("creat", AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
