// Preloaded into the loader by tests that change the server at an exact
// point of a run: the process stops itself (SIGSTOP) right after the chosen
// write, the test sees it stopped, changes what it likes and lets it go on
// (SIGCONT). Each point stops the process once.
//
//   MIREVAULT_PAUSE_AT_LINE  after writing a log line that holds this text
//   MIREVAULT_PAUSE_AT_FILE  after the first write into a file whose path
//                            ends with this text (a file opened in a folder
//                            held open: that folder's path and its name)
//
// Programs the loader starts inherit nothing of it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 65536

static char pause_line[512];
static char pause_file[512];
static atomic_bool line_done;
static atomic_bool file_done;
static atomic_bool watched[MAX_FDS];

__attribute__((constructor)) static void setup(void)
{
    const char* line = getenv("MIREVAULT_PAUSE_AT_LINE");
    const char* file = getenv("MIREVAULT_PAUSE_AT_FILE");
    if (line != NULL)
        strncpy(pause_line, line, sizeof pause_line - 1);
    if (file != NULL)
        strncpy(pause_file, file, sizeof pause_file - 1);
    unsetenv("LD_PRELOAD");
    unsetenv("MIREVAULT_PAUSE_AT_LINE");
    unsetenv("MIREVAULT_PAUSE_AT_FILE");
}

static int ends_with(const char* path, const char* tail)
{
    size_t n = strlen(path), m = strlen(tail);
    return m > 0 && n >= m && strcmp(path + n - m, tail) == 0;
}

static void note_open(int fd, const char* path)
{
    if (fd >= 0 && fd < MAX_FDS)
        atomic_store(&watched[fd], pause_file[0] != '\0' && ends_with(path, pause_file));
}

// A name opened in a folder held open is matched as the folder's path
// joined with it.
static void note_open_at(int dir, int fd, const char* path)
{
    char link[64];
    char full[4096];
    ssize_t n;
    if (fd < 0 || path[0] == '/' || dir == AT_FDCWD || pause_file[0] == '\0') {
        note_open(fd, path);
        return;
    }
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    n = readlink(link, full, sizeof full - 1);
    if (n <= 0 || (size_t)n + 1 + strlen(path) >= sizeof full) {
        note_open(fd, path);
        return;
    }
    full[n] = '/';
    strcpy(full + n + 1, path);
    note_open(fd, full);
}

static void after_write(int fd, const void* data, ssize_t written)
{
    if (written <= 0)
        return;
    int stop = 0;
    if (pause_line[0] != '\0' && !atomic_load(&line_done) &&
        memmem(data, (size_t)written, pause_line, strlen(pause_line)) != NULL)
        stop = !atomic_exchange(&line_done, 1);
    if (fd >= 0 && fd < MAX_FDS && atomic_load(&watched[fd]) && !atomic_load(&file_done))
        stop |= !atomic_exchange(&file_done, 1);
    if (stop)
        raise(SIGSTOP);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static mode_t mode_of(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    int fd = REAL(open)(path, flags, mode);
    note_open(fd, path);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    int fd = REAL(open64)(path, flags, mode);
    note_open(fd, path);
    return fd;
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    int fd = REAL(openat)(dir, path, flags, mode);
    note_open_at(dir, fd, path);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    int fd = REAL(openat64)(dir, path, flags, mode);
    note_open_at(dir, fd, path);
    return fd;
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_FDS)
        atomic_store(&watched[fd], 0);
    return REAL(close)(fd);
}

ssize_t write(int fd, const void* data, size_t size)
{
    ssize_t written = REAL(write)(fd, data, size);
    after_write(fd, data, written);
    return written;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    ssize_t written = REAL(pwrite)(fd, data, size, offset);
    after_write(fd, data, written);
    return written;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset)
{
    ssize_t written = REAL(pwrite64)(fd, data, size, offset);
    after_write(fd, data, written);
    return written;
}
