// Preloaded into the loader by the crash campaign: counts the file
// operations that concern the watched folders and, at the k-th one, kills
// the process, makes the call fail, or stops the process (SIGSTOP) until
// the campaign has acted and lets it go on with the call.
//
//   MIREVAULT_FAULT_ROOT    folders to watch, separated by ':'
//   MIREVAULT_FAULT_SKIP    file names never counted (the log, the lock), ':'
//   MIREVAULT_FAULT_STATE   the counter file shared by every process of a run
//   MIREVAULT_FAULT_OP      the kind of call that k counts, or "any"
//   MIREVAULT_FAULT_AT      k; 0 or unset only counts
//   MIREVAULT_FAULT_ACTION  kill | stop | fail:ENOSPC | fail:EIO | fail:EACCES
//   MIREVAULT_FAULT_MATCH   only calls whose "kind path" text holds this
//                           count towards k (optional)
//   MIREVAULT_FAULT_TRACE   a file that gets "kind path" of every counted
//                           call, a line each (optional)
//
// The counter file is shared and updated on every call, since the loader
// ends through _exit and a self-update runs in three processes one after
// the other; its layout is struct shared_state below.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The values index kind_names and per_kind, so a new kind goes before K_KINDS, with its name at
// the same place in the table. It also changes the size of shared_state.
enum kind {
    K_OPEN, K_WRITE, K_RENAME, K_UNLINK, K_RMDIR, K_MKDIR, K_CLOSE, K_FSYNC, K_FDATASYNC, K_SYNCFS,
    K_SYNC_FILE_RANGE, K_CHMOD, K_TRUNCATE, K_LINK, K_KINDS
};
// These words are what MIREVAULT_FAULT_OP is compared with, and they open the trace lines and
// fired_call, so MIREVAULT_FAULT_MATCH can hold them too.
static const char* const kind_names[K_KINDS] = {
    "open", "write", "rename", "unlink", "rmdir", "mkdir", "close", "fsync", "fdatasync", "syncfs",
    "sync_file_range", "chmod", "truncate", "link",
};

#define MAX_PIDS 64
#define STATE_MAGIC 0x4d564653u // "MVFS"

// Read by the campaign driver: keep in step with its decoder.
struct shared_state {
    uint32_t magic;
    uint32_t kinds;
    // Counts the calls that pass both the kind and the match filter, over the processes sharing
    // the file. This is the number compared with k.
    uint64_t selected;           // calls of the chosen kind so far
    uint64_t per_kind[K_KINDS];  // calls of each kind so far
    uint32_t fired;              // the action has been taken
    // Goes on rising after pids is full, so a reader must stop at MAX_PIDS entries: the 65th
    // process gets slot 64, which is counted but not stored.
    uint32_t pid_count;
    uint32_t pids[MAX_PIDS];     // processes that loaded the shim
    char fired_call[512];        // "kind path" of the call that fired
    uint32_t fired_pid;          // the process it fired in
};

#define MAX_ROOTS 4
#define MAX_SKIPS 8
#define MAX_FDS 65536
enum { FD_NONE = 0, FD_READ = 1, FD_WRITE = 2 };

// Filled once by init and only read afterwards, which is why the wrappers use it without a lock. A
// null state turns counting, tracing and faults off.
static struct {
    char roots[MAX_ROOTS][PATH_MAX];
    size_t root_len[MAX_ROOTS];
    int root_count;
    char skips[MAX_SKIPS][NAME_MAX + 1];
    int skip_count;
    int op; // -1: any
    uint64_t at;
    int kill;
    int stop;
    int error;
    char match[PATH_MAX];
    int trace; // descriptor, or -1
    struct shared_state* state;
} cfg;

// Indexed by descriptor number and zero at start, which is FD_NONE. A descriptor inherited from
// another program image, or numbered MAX_FDS or higher, is therefore not tracked, and calls
// through it are passed on uncounted.
static unsigned char fd_kind[MAX_FDS];
static __thread int inside; // our own calls are never counted
static pthread_once_t once = PTHREAD_ONCE_INIT;

// ---- The real functions ----

#define REAL(name, ret, ...)                                                                   \
    static ret (*real_##name)(__VA_ARGS__);                                                    \
    static ret (*get_##name(void))(__VA_ARGS__)                                                \
    {                                                                                          \
        if (!real_##name)                                                                      \
            real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name);                        \
        return real_##name;                                                                    \
    }

// Each line makes get_name(), which looks the function up behind this library on first use and
// keeps the pointer. Calling the plain name here would come back to the wrapper. As the lookup
// waits for the first use, a function that the C library lacks does no harm until it is called.
REAL(open, int, const char*, int, ...)
REAL(open64, int, const char*, int, ...)
REAL(openat, int, int, const char*, int, ...)
REAL(openat64, int, int, const char*, int, ...)
REAL(__open_2, int, const char*, int)
REAL(__open64_2, int, const char*, int)
REAL(__openat_2, int, int, const char*, int)
REAL(__openat64_2, int, int, const char*, int)
REAL(creat, int, const char*, mode_t)
REAL(creat64, int, const char*, mode_t)
REAL(write, ssize_t, int, const void*, size_t)
REAL(pwrite, ssize_t, int, const void*, size_t, off_t)
REAL(pwrite64, ssize_t, int, const void*, size_t, off_t)
REAL(writev, ssize_t, int, const struct iovec*, int)
REAL(rename, int, const char*, const char*)
REAL(renameat, int, int, const char*, int, const char*)
REAL(renameat2, int, int, const char*, int, const char*, unsigned)
REAL(unlink, int, const char*)
REAL(unlinkat, int, int, const char*, int)
REAL(rmdir, int, const char*)
REAL(mkdir, int, const char*, mode_t)
REAL(mkdirat, int, int, const char*, mode_t)
REAL(close, int, int)
REAL(fcntl, int, int, int, ...)
REAL(fcntl64, int, int, int, ...)
REAL(fsync, int, int)
REAL(fdatasync, int, int)
REAL(syncfs, int, int)
REAL(sync_file_range, int, int, off_t, off_t, unsigned)
REAL(chmod, int, const char*, mode_t)
REAL(fchmod, int, int, mode_t)
REAL(fchmodat, int, int, const char*, mode_t, int)
REAL(truncate, int, const char*, off_t)
REAL(ftruncate, int, int, off_t)
REAL(ftruncate64, int, int, off_t)
REAL(link, int, const char*, const char*)
REAL(linkat, int, int, const char*, int, const char*, int)
REAL(symlink, int, const char*, const char*)
REAL(symlinkat, int, const char*, int, const char*)

// ---- Set-up ----

static void split(const char* text, char* out, size_t width, int max, int* count, int resolve)
{
    // Empty items and items that do not fit the slot are dropped without taking a place: "/a::/b"
    // gives two slots, "/a" and "/b". Items beyond max are ignored.
    while (text && *text && *count < max) {
        const char* end = strchr(text, ':');
        size_t n = end ? (size_t)(end - text) : strlen(text);
        if (n > 0 && n < width) {
            char item[PATH_MAX];
            memcpy(item, text, n);
            item[n] = '\0';
            char* slot = out + (size_t)*count * width;
            // Roots are resolved because the paths from getcwd and /proc/self/fd come with links
            // already resolved, and would not match a root named through a link. Where realpath
            // fails, as for a folder not yet made, the text is taken as given.
            if (!resolve || !realpath(item, slot))
                strcpy(slot, item);
            ++*count;
        }
        text = end ? end + 1 : NULL;
    }
}

static void init(void)
{
    // The ftruncate further down is this file's own wrapper. With inside set, ready() turns it
    // away at once; otherwise it would enter pthread_once again from within init and wait for
    // itself.
    inside++;
    split(getenv("MIREVAULT_FAULT_ROOT"), &cfg.roots[0][0], PATH_MAX, MAX_ROOTS, &cfg.root_count, 1);
    for (int i = 0; i < cfg.root_count; ++i)
        cfg.root_len[i] = strlen(cfg.roots[i]);
    split(getenv("MIREVAULT_FAULT_SKIP"), &cfg.skips[0][0], NAME_MAX + 1, MAX_SKIPS, &cfg.skip_count, 0);

    // The word "any" is no kind name, so it leaves -1 standing, as does an unset or unknown name.
    cfg.op = -1;
    const char* op = getenv("MIREVAULT_FAULT_OP");
    for (int k = 0; op && k < K_KINDS; ++k)
        if (strcmp(op, kind_names[k]) == 0)
            cfg.op = k;
    const char* at = getenv("MIREVAULT_FAULT_AT");
    cfg.at = at ? strtoull(at, NULL, 10) : 0;
    const char* action = getenv("MIREVAULT_FAULT_ACTION");
    // Kill is the default when no action is set. For fail:... both flags stay 0, and counted()
    // falls through to setting errno.
    cfg.kill = !action || strcmp(action, "kill") == 0;
    cfg.stop = action && strcmp(action, "stop") == 0;
    const char* match = getenv("MIREVAULT_FAULT_MATCH");
    if (match && strlen(match) < sizeof cfg.match)
        strcpy(cfg.match, match);
    cfg.trace = -1;
    const char* trace = getenv("MIREVAULT_FAULT_TRACE");
    // Opened by a raw system call, so the descriptor is not entered in fd_kind even if the trace
    // file lies in a watched folder. A failed open gives -1, the same as no trace.
    if (trace && *trace)
        cfg.trace = (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (action && strncmp(action, "fail:", 5) == 0) {
        const char* e = action + 5;
        // Whatever follows "fail:" other than ENOSPC or EACCES gives EIO.
        cfg.error = strcmp(e, "ENOSPC") == 0 ? ENOSPC : strcmp(e, "EACCES") == 0 ? EACCES : EIO;
    }

    const char* path = getenv("MIREVAULT_FAULT_STATE");
    if (path && *path) {
        int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // A new file grows to the full size filled with zeros, and touching a mapping past the end
        // of the file would raise SIGBUS. A file that already has this size keeps its contents, so
        // a later process of the run goes on from the counts it finds.
        if (fd >= 0 && ftruncate(fd, sizeof(struct shared_state)) == 0) {
            // Shared, so that an update reaches the file's pages at once: the counts outlive a
            // SIGKILL and are seen by the other processes.
            void* map = mmap(NULL, sizeof(struct shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED)
                cfg.state = map;
        }
        // The mapping stays valid without its descriptor, and closing it leaves the loader's
        // descriptor numbers undisturbed.
        if (fd >= 0)
            syscall(SYS_close, fd);
    }
    if (cfg.state) {
        struct shared_state* s = cfg.state;
        // The exchange succeeds just where the field is still zero, so the first process writes
        // the magic and later ones leave it as it is.
        uint32_t expected = 0;
        __atomic_compare_exchange_n(&s->magic, &expected, STATE_MAGIC, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        s->kinds = K_KINDS;
        uint32_t slot = __atomic_fetch_add(&s->pid_count, 1, __ATOMIC_SEQ_CST);
        if (slot < MAX_PIDS)
            __atomic_store_n(&s->pids[slot], (uint32_t)getpid(), __ATOMIC_SEQ_CST);
    }
    inside--;
}

__attribute__((constructor)) static void shim_start(void)
{
    // Running at load time records the process in pids even if it makes no file call that concerns
    // the watched folders.
    pthread_once(&once, init);
}

static int ready(void)
{
    // Must come before pthread_once, for the thread that is running init. The call to pthread_once
    // covers wrappers reached before shim_start, for example from another library's constructor.
    if (inside)
        return 0;
    pthread_once(&once, init);
    return cfg.root_count > 0;
}

// ---- Which calls count ----

// The absolute, lexically normal form of a path given relative to dirfd.
static int absolute(int dirfd, const char* path, char* out)
{
    char base[PATH_MAX];
    if (!path)
        return 0;
    // An absolute path ignores dirfd. The empty base makes the joined text start with two slashes,
    // which the splitting below drops.
    if (path[0] == '/') {
        base[0] = '\0';
    } else if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return 0;
    } else {
        // The kernel's link for the descriptor names the folder it is open on. readlink adds no
        // terminator, so one byte is held back for it.
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0)
            return 0;
        base[n] = '\0';
    }
    char joined[2 * PATH_MAX + 2];
    snprintf(joined, sizeof joined, "%s/%s", base, path);

    // Drop empty, "." and ".." elements.
    size_t len = 0;
    // Works on the text alone, so the path need not exist. With base "/data" and path
    // "a/../b/./c", out grows to "/data/a", falls back to "/data", then becomes "/data/b/c". A
    // link inside the path is not followed.
    out[0] = '\0';
    for (char* save = NULL, *element = strtok_r(joined, "/", &save); element; element = strtok_r(NULL, "/", &save)) {
        if (strcmp(element, ".") == 0)
            continue;
        if (strcmp(element, "..") == 0) {
            // Walks back to the slash that began the last element: "/data/a" has length 7 and is
            // cut at 5, leaving "/data". At length 0 nothing is cut, so ".." at the top stays
            // there.
            while (len > 0 && out[len] != '/')
                --len;
            out[len] = '\0';
            continue;
        }
        size_t n = strlen(element);
        // Counts the slash, the element and the terminator. A path that would not fit is reported
        // as failed, and its call then goes through uncounted.
        if (len + 1 + n >= PATH_MAX)
            return 0;
        out[len++] = '/';
        memcpy(out + len, element, n + 1);
        len += n;
    }
    if (len == 0)
        strcpy(out, "/");
    return 1;
}

static int watched(const char* abs)
{
    for (int i = 0; i < cfg.root_count; ++i) {
        size_t n = cfg.root_len[i];
        // The character after the root must end the path or be a slash: the root "/data/m" covers
        // "/data/m" and "/data/m/x", but not "/data/mx".
        if (strncmp(abs, cfg.roots[i], n) == 0 && (abs[n] == '\0' || abs[n] == '/')) {
            // The result of absolute() begins with a slash, so strrchr finds one here.
            const char* name = strrchr(abs, '/') + 1;
            // Skipping goes by the last element, at whatever depth below the root. As opening asks
            // this too, a skipped file is not tracked, and writes through its descriptor stay
            // uncounted as well.
            for (int s = 0; s < cfg.skip_count; ++s)
                if (strcmp(name, cfg.skips[s]) == 0)
                    return 0;
            return 1;
        }
    }
    return 0;
}

static int watched_at(int dirfd, const char* path, char* abs)
{
    return absolute(dirfd, path, abs) && watched(abs);
}

// Asks the kernel at the time of the call, so a file renamed while open is reported under its new
// name. If the link cannot be read the text is empty, and the call is still counted.
static const char* fd_path(int fd, char* out)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    out[n < 0 ? 0 : n] = '\0';
    return out;
}

static int tracked(int fd, int writable_only)
{
    if (fd < 0 || fd >= MAX_FDS)
        return 0;
    unsigned char k = __atomic_load_n(&fd_kind[fd], __ATOMIC_SEQ_CST);
    // Close asks for writable descriptors only; the other descriptor calls take those opened for
    // reading as well.
    return writable_only ? k == FD_WRITE : k != FD_NONE;
}

// Counts the call; 1 when it must fail (errno set), never returns when it
// must die. Stopped, it returns 0 once continued: the call is then made.
static int counted(enum kind k, const char* what)
{
    struct shared_state* s = cfg.state;
    if (!s)
        return 0;
    // The count by kind and the trace come before the filters, so a run aimed at one kind still
    // records the others.
    __atomic_fetch_add(&s->per_kind[k], 1, __ATOMIC_SEQ_CST);
    if (cfg.trace >= 0) {
        // One write a line, appended: the lines of several threads and
        // processes never mix.
        char line[2 * PATH_MAX + 32];
        // snprintf returns the length it wanted, not what it wrote. A line cut short is therefore
        // sent as the buffer's size less the terminator, and loses its newline.
        int n = snprintf(line, sizeof line, "%s %s\n", kind_names[k], what ? what : "");
        if (n > 0)
            syscall(SYS_write, cfg.trace, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    if (cfg.op != -1 && cfg.op != (int)k)
        return 0;
    if (cfg.match[0] && (!what || !strstr(what, cfg.match)))
        return 0;
    // Adding and reading are one atomic step, so each selected call gets its own number, across
    // threads and processes. With k = 3 the third call fires, and the fourth sees 4 and passes.
    uint64_t n = __atomic_add_fetch(&s->selected, 1, __ATOMIC_SEQ_CST);
    if (cfg.at == 0 || n != cfg.at)
        return 0;
    // Text and process number are written first and fired last, so a reader that sees fired set
    // finds the other two filled in. Text longer than the field is cut.
    snprintf(s->fired_call, sizeof s->fired_call, "%s %s", kind_names[k], what ? what : "");
    __atomic_store_n(&s->fired_pid, (uint32_t)getpid(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&s->fired, 1, __ATOMIC_SEQ_CST);
    if (cfg.stop) {
        // Sent to this very thread, which then stops before its next
        // instruction, and every other thread with it (sent to the process,
        // another thread may take it, and this one would make the call
        // first). The campaign acts, then sends SIGCONT (or SIGKILL).
        syscall(SYS_tgkill, getpid(), (pid_t)syscall(SYS_gettid), SIGSTOP);
        return 0;
    }
    if (cfg.kill) {
        // The loop keeps this thread from returning and making the real call should the signal
        // take a moment to arrive.
        syscall(SYS_kill, getpid(), SIGKILL);
        for (;;)
            pause();
    }
    // The wrapper returns -1 on this without making the real call, so the caller sees an error
    // while the disk is unchanged.
    errno = cfg.error;
    return 1;
}

static int counted_fd(enum kind k, int fd, int writable_only)
{
    if (!ready() || !tracked(fd, writable_only))
        return 0;
    char path[PATH_MAX];
    return counted(k, fd_path(fd, path));
}

static int counted_path(enum kind k, int dirfd, const char* path)
{
    char abs[PATH_MAX];
    if (!ready() || !watched_at(dirfd, path, abs))
        return 0;
    return counted(k, abs);
}

static int counted_pair(enum kind k, int fromfd, const char* from, int tofd, const char* to)
{
    char a[PATH_MAX], b[PATH_MAX];
    if (!ready())
        return 0;
    // Both sides are worked out first, since one watched side is enough: a move into or out of a
    // watched folder counts, and counts once. The unwatched side is printed as the caller gave it,
    // because its buffer may not be filled.
    int wa = watched_at(fromfd, from, a), wb = watched_at(tofd, to, b);
    if (!wa && !wb)
        return 0;
    char both[2 * PATH_MAX + 4];
    snprintf(both, sizeof both, "%s -> %s", wa ? a : from, wb ? b : to);
    return counted(k, both);
}

// ---- Opening ----

static int writes(int flags)
{
    // O_CREAT and O_TRUNC are tested as well because they can change the disk even when the
    // descriptor itself is for reading.
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

static int before_open(int dirfd, const char* path, int flags, int* watch)
{
    char abs[PATH_MAX];
    *watch = ready() && watched_at(dirfd, path, abs);
    // A plain open for reading is neither counted nor failed, but watch is set, so its descriptor
    // gets tracked. The order of the tests matters: abs is filled only when watch is true.
    return *watch && writes(flags) && counted(K_OPEN, abs);
}

static int after_open(int fd, int watch, int flags)
{
    // Goes by the access mode alone: O_RDONLY | O_CREAT was counted as an open, yet is tracked as
    // FD_READ, so its close will not count. A failed open returns -1 and marks nothing.
    if (watch && fd >= 0 && fd < MAX_FDS)
        __atomic_store_n(&fd_kind[fd], (flags & (O_WRONLY | O_RDWR)) ? FD_WRITE : FD_READ, __ATOMIC_SEQ_CST);
    return fd;
}

static mode_t mode_arg(int flags, va_list args)
{
    // The mode may be read only if the caller passed one. O_TMPFILE shares bits with O_DIRECTORY,
    // so the whole mask is compared; testing for a nonzero result would take a plain folder open
    // for one with a mode.
    return ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(args, int) : 0;
}

// Counting comes before the real open, so a kill or a failure here leaves no new or truncated
// file. Marking comes after it, when the descriptor number is known.
#define OPEN_WRAPPER(name)                                                      \
    int name(const char* path, int flags, ...)                                  \
    {                                                                           \
        va_list args;                                                           \
        va_start(args, flags);                                                  \
        mode_t mode = mode_arg(flags, args);                                    \
        va_end(args);                                                           \
        int watch;                                                              \
        if (before_open(AT_FDCWD, path, flags, &watch))                         \
            return -1;                                                          \
        return after_open(get_##name()(path, flags, mode), watch, flags);       \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                    \
    int name(int dirfd, const char* path, int flags, ...)                       \
    {                                                                           \
        va_list args;                                                           \
        va_start(args, flags);                                                  \
        mode_t mode = mode_arg(flags, args);                                    \
        va_end(args);                                                           \
        int watch;                                                              \
        if (before_open(dirfd, path, flags, &watch))                            \
            return -1;                                                          \
        return after_open(get_##name()(dirfd, path, flags, mode), watch, flags); \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

#define OPEN2_WRAPPER(name)                                                     \
    int name(const char* path, int flags)                                       \
    {                                                                           \
        int watch;                                                              \
        if (before_open(AT_FDCWD, path, flags, &watch))                         \
            return -1;                                                          \
        return after_open(get_##name()(path, flags), watch, flags);             \
    }
OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)

#define OPENAT2_WRAPPER(name)                                                   \
    int name(int dirfd, const char* path, int flags)                            \
    {                                                                           \
        int watch;                                                              \
        if (before_open(dirfd, path, flags, &watch))                            \
            return -1;                                                          \
        return after_open(get_##name()(dirfd, path, flags), watch, flags);      \
    }
OPENAT2_WRAPPER(__openat_2)
OPENAT2_WRAPPER(__openat64_2)

#define CREAT_WRAPPER(name)                                                     \
    int name(const char* path, mode_t mode)                                     \
    {                                                                           \
        const int flags = O_WRONLY | O_CREAT | O_TRUNC;                         \
        int watch;                                                              \
        if (before_open(AT_FDCWD, path, flags, &watch))                         \
            return -1;                                                          \
        return after_open(get_##name()(path, mode), watch, flags);              \
    }
CREAT_WRAPPER(creat)
CREAT_WRAPPER(creat64)

// ---- Descriptors ----

ssize_t write(int fd, const void* data, size_t size)
{
    // One call is one count whatever its size, and a failure writes nothing: there are no partial
    // writes.
    return counted_fd(K_WRITE, fd, 0) ? -1 : get_write()(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    return counted_fd(K_WRITE, fd, 0) ? -1 : get_pwrite()(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
{
    return counted_fd(K_WRITE, fd, 0) ? -1 : get_pwrite64()(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    return counted_fd(K_WRITE, fd, 0) ? -1 : get_writev()(fd, iov, count);
}

// A second descriptor of a watched file is watched as the first is: a
// flush through it counts, and can fail, like one through the first.
static int after_dup(int from, int fd)
{
    // FD_NONE is copied too, so a duplicate of an unwatched file clears whatever mark its number
    // had. A failed duplication gives -1 and is left out by the range test.
    if (fd >= 0 && fd < MAX_FDS && from >= 0 && from < MAX_FDS)
        __atomic_store_n(&fd_kind[fd], __atomic_load_n(&fd_kind[from], __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
    return fd;
}

// The third argument, where there is one, is an int or a pointer: passed on
// as a pointer, either arrives whole.
#define FCNTL_WRAPPER(name)                                                      \
    int name(int fd, int cmd, ...)                                               \
    {                                                                            \
        va_list args;                                                            \
        va_start(args, cmd);                                                     \
        void* arg = va_arg(args, void*);                                         \
        va_end(args);                                                            \
        int result = get_##name()(fd, cmd, arg);                                 \
        return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? after_dup(fd, result) : result; \
    }
// Of the commands, the two that duplicate a descriptor get extra work; the rest are passed on, and
// none is counted.
FCNTL_WRAPPER(fcntl)
FCNTL_WRAPPER(fcntl64)

int close(int fd)
{
    // When this fails the real close is not made: the descriptor stays open and keeps its mark, so
    // a second close is counted again.
    if (counted_fd(K_CLOSE, fd, 1))
        return -1;
    // Forgotten before the descriptor is free for another thread to reuse.
    if (fd >= 0 && fd < MAX_FDS)
        __atomic_store_n(&fd_kind[fd], FD_NONE, __ATOMIC_SEQ_CST);
    return get_close()(fd);
}

int fsync(int fd)
{
    // Descriptors opened for reading count here, which takes in the flush of a folder, since a
    // folder cannot be opened for writing.
    return counted_fd(K_FSYNC, fd, 0) ? -1 : get_fsync()(fd);
}

int fdatasync(int fd)
{
    return counted_fd(K_FDATASYNC, fd, 0) ? -1 : get_fdatasync()(fd);
}

int syncfs(int fd)
{
    // The flush covers a whole file system, but it is counted only when the descriptor given
    // belongs to a watched file.
    return counted_fd(K_SYNCFS, fd, 0) ? -1 : get_syncfs()(fd);
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned flags)
{
    return counted_fd(K_SYNC_FILE_RANGE, fd, 0) ? -1 : get_sync_file_range()(fd, offset, count, flags);
}

int fchmod(int fd, mode_t mode)
{
    // Shares its kind with chmod and fchmodat, so k runs over the three together.
    return counted_fd(K_CHMOD, fd, 0) ? -1 : get_fchmod()(fd, mode);
}

int ftruncate(int fd, off_t length)
{
    return counted_fd(K_TRUNCATE, fd, 0) ? -1 : get_ftruncate()(fd, length);
}

int ftruncate64(int fd, off_t length)
{
    return counted_fd(K_TRUNCATE, fd, 0) ? -1 : get_ftruncate64()(fd, length);
}

// ---- Paths ----

int rename(const char* from, const char* to)
{
    return counted_pair(K_RENAME, AT_FDCWD, from, AT_FDCWD, to) ? -1 : get_rename()(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to)
{
    return counted_pair(K_RENAME, fromfd, from, tofd, to) ? -1 : get_renameat()(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags)
{
    // The flags do not alter the counting: an exchange of two names is one rename, like a plain
    // move.
    return counted_pair(K_RENAME, fromfd, from, tofd, to) ? -1 : get_renameat2()(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to)
{
    return counted_pair(K_LINK, AT_FDCWD, from, AT_FDCWD, to) ? -1 : get_link()(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags)
{
    return counted_pair(K_LINK, fromfd, from, tofd, to) ? -1 : get_linkat()(fromfd, from, tofd, to, flags);
}

int symlink(const char* target, const char* path)
{
    // Only the new name is looked at. The target is mere text stored in the link, and need not be
    // a path from the current folder.
    return counted_path(K_LINK, AT_FDCWD, path) ? -1 : get_symlink()(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path)
{
    return counted_path(K_LINK, dirfd, path) ? -1 : get_symlinkat()(target, dirfd, path);
}

int unlink(const char* path)
{
    return counted_path(K_UNLINK, AT_FDCWD, path) ? -1 : get_unlink()(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    // One function does two jobs, so the flag picks the kind: removing a folder this way counts as
    // rmdir, the same as a call to rmdir itself.
    enum kind k = (flags & AT_REMOVEDIR) ? K_RMDIR : K_UNLINK;
    return counted_path(k, dirfd, path) ? -1 : get_unlinkat()(dirfd, path, flags);
}

int rmdir(const char* path)
{
    return counted_path(K_RMDIR, AT_FDCWD, path) ? -1 : get_rmdir()(path);
}

int mkdir(const char* path, mode_t mode)
{
    // Counted before the outcome is known, so a mkdir that then fails because the folder exists
    // has used up a number all the same.
    return counted_path(K_MKDIR, AT_FDCWD, path) ? -1 : get_mkdir()(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
    return counted_path(K_MKDIR, dirfd, path) ? -1 : get_mkdirat()(dirfd, path, mode);
}

int chmod(const char* path, mode_t mode)
{
    return counted_path(K_CHMOD, AT_FDCWD, path) ? -1 : get_chmod()(path, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags)
{
    return counted_path(K_CHMOD, dirfd, path) ? -1 : get_fchmodat()(dirfd, path, mode, flags);
}

int truncate(const char* path, off_t length)
{
    // Counted by path, as no descriptor is involved; ftruncate adds to the same kind through its
    // descriptor.
    return counted_path(K_TRUNCATE, AT_FDCWD, path) ? -1 : get_truncate()(path, length);
}
