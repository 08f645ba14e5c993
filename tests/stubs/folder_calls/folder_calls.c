/* Loaded into the program by an end-to-end test (LD_PRELOAD). It watches the calls that change the
 * folder VELNA_EMULATION_DIR: a file created in it (open with O_CREAT), unlinked or removed from it, or
 * renamed in it; and the folder itself given to fsync, which writes its names to disk. With
 * VELNA_TEST_FOLDER_CALLS_LOG set, it appends one line a call to that file: "create PATH", "unlink PATH",
 * "remove PATH", "rename FROM TO synced" where the file renamed had been given to fsync before
 * ("unsynced" when not), or "fsync FOLDER". With VELNA_TEST_KILL_AFTER_FOLDER_CALL set to N, the process
 * kills itself with SIGKILL right after the Nth of the calls that change the folder: a kill after its
 * fsync leaves what a kill before it leaves, so fsync counts for none. Everything else, and every call on
 * other folders, is the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Files that fsync wrote out, by device and inode; a start makes a few. The program makes its cards on
 * one thread. */
enum { max_synced = 256 };
static struct {
    dev_t device;
    ino_t inode;
} synced[max_synced];
static int synced_count;
static int folder_calls;

static void* system_call(const char* name) { return dlsym(RTLD_NEXT, name); }

static int in_folder(const char* path) {
    const char* folder = getenv("VELNA_EMULATION_DIR");
    const char* slash = strrchr(path, '/');
    if (folder == NULL || slash == NULL) return 0;
    size_t length = strlen(folder);
    while (length > 1 && folder[length - 1] == '/') --length;
    return (size_t)(slash - path) == length && strncmp(path, folder, length) == 0;
}

static int was_synced(const char* path) {
    struct stat status;
    if (lstat(path, &status) != 0) return 0;
    for (int i = 0; i < __atomic_load_n(&synced_count, __ATOMIC_ACQUIRE) && i < max_synced; ++i) {
        if (synced[i].device == status.st_dev && synced[i].inode == status.st_ino) return 1;
    }
    return 0;
}

/* Whether `status` is that of the folder itself. */
static int is_folder(const struct stat* status) {
    const char* folder = getenv("VELNA_EMULATION_DIR");
    struct stat folder_status;
    return folder != NULL && stat(folder, &folder_status) == 0 && folder_status.st_dev == status->st_dev &&
           folder_status.st_ino == status->st_ino;
}

static void record(const char* line) {
    const char* log = getenv("VELNA_TEST_FOLDER_CALLS_LOG");
    if (log == NULL) return;
    int (*const system_open)(const char*, int, ...) = (int (*)(const char*, int, ...))system_call("open");
    const int fd = system_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, strlen(line)) < 0) abort();
        close(fd);
    }
}

/* A call that changed the folder: recorded, and counted for the kill. */
static void note(const char* line) {
    record(line);
    const char* kill_after = getenv("VELNA_TEST_KILL_AFTER_FOLDER_CALL");
    if (kill_after != NULL && __atomic_add_fetch(&folder_calls, 1, __ATOMIC_ACQ_REL) == atoi(kill_after)) {
        raise(SIGKILL);
    }
}

static void note_path(const char* call, const char* path) {
    char line[8192];
    snprintf(line, sizeof line, "%s %s\n", call, path);
    note(line);
}

static int opened(const char* name, const char* path, int flags, mode_t mode) {
    int (*const system_open)(const char*, int, ...) = (int (*)(const char*, int, ...))system_call(name);
    const int fd = system_open(path, flags, mode);
    if ((flags & O_CREAT) != 0 && in_folder(path)) note_path("create", path);
    return fd;
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return opened("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return opened("open64", path, flags, mode);
}

int unlink(const char* path) {
    const int result = ((int (*)(const char*))system_call("unlink"))(path);
    if (in_folder(path)) note_path("unlink", path);
    return result;
}

int remove(const char* path) {
    const int result = ((int (*)(const char*))system_call("remove"))(path);
    if (in_folder(path)) note_path("remove", path);
    return result;
}

int rename(const char* from, const char* to) {
    const int synced_before = was_synced(from);
    const int result = ((int (*)(const char*, const char*))system_call("rename"))(from, to);
    if (in_folder(from) || in_folder(to)) {
        char line[16384];
        snprintf(line, sizeof line, "rename %s %s %s\n", from, to, synced_before ? "synced" : "unsynced");
        note(line);
    }
    return result;
}

int fsync(int fd) {
    const int result = ((int (*)(int))system_call("fsync"))(fd);
    struct stat status;
    if (result != 0 || fstat(fd, &status) != 0) return result;
    if (S_ISDIR(status.st_mode)) {
        if (is_folder(&status)) {
            char line[8192];
            snprintf(line, sizeof line, "fsync %s\n", getenv("VELNA_EMULATION_DIR"));
            record(line);
        }
    } else {
        const int slot = __atomic_load_n(&synced_count, __ATOMIC_ACQUIRE);
        if (slot < max_synced) {
            synced[slot].device = status.st_dev;
            synced[slot].inode = status.st_ino;
            __atomic_store_n(&synced_count, slot + 1, __ATOMIC_RELEASE);
        }
    }
    return result;
}
