/* Loaded into the program by an end-to-end test (LD_PRELOAD): a start killed while it names the files
 * it made. VELNA_TEST_KILL_AT_RENAME is "before:NAME" or "after:NAME": the process kills itself with
 * SIGKILL at the rename whose new name ends in the file name NAME, before that rename or right after it.
 * Every other rename is the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static int kill_point_is(const char* when, const char* to) {
    const char* setting = getenv("VELNA_TEST_KILL_AT_RENAME");
    const size_t length = strlen(when);
    if (setting == NULL || strncmp(setting, when, length) != 0 || setting[length] != ':') return 0;
    const char* slash = strrchr(to, '/');
    return strcmp(setting + length + 1, slash != NULL ? slash + 1 : to) == 0;
}

int rename(const char* from, const char* to) {
    int (*const system_rename)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (kill_point_is("before", to)) raise(SIGKILL);
    const int result = system_rename(from, to);
    if (kill_point_is("after", to)) raise(SIGKILL);
    return result;
}
