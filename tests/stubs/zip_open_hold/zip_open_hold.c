/* Loaded into a test's process (LD_PRELOAD) in front of libzip. libzip 1.7 fills, on the first
 * zip_open_from_source of a process, two function-local statics with no lock: the operations a source
 * must support to be read, then those it must support to be written, each the result of a call of
 * zip_source_make_command_bitmap. An open made between the two sees the first filled and the second
 * not, and takes any source for one that cannot be written.
 *
 * Once armed, this library holds the first open of the process between the two: in the call made for the
 * second static, until an open of another thread has come and gone, or for at most the time given to
 * the arm. It does not race: the hold ends at once when the other open has been made, and the bound
 * ends it only where no other open comes, as where a lock keeps the other one out. A test asks whether
 * the open was held: another libzip, which fills no such statics through this function, is never held.
 * Everything else is libzip's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>
#include <zip.h>

/* The call made inside an open that fills the second static. */
enum { filling_call_to_hold = 2 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
static pthread_once_t changed_made = PTHREAD_ONCE_INIT;
/* Guarded by the mutex. */
static int armed;
static long hold_limit_ms;
static int calls_inside_opens; /* of zip_source_make_command_bitmap, since the process began */
static int opens_made;         /* by zip_open_from_source, returned */
static int holding;
static int held;

static __thread int inside_open;

static void make_changed(void) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

static struct timespec after_ms(long milliseconds) {
    struct timespec when;
    clock_gettime(CLOCK_MONOTONIC, &when);
    when.tv_sec += milliseconds / 1000;
    when.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

/* Called with the mutex held. */
static void hold_until_another_open(void) {
    const struct timespec limit = after_ms(hold_limit_ms);
    const int made_before = opens_made;
    holding = 1;
    pthread_cond_broadcast(&changed);
    while (opens_made == made_before) {
        if (pthread_cond_timedwait(&changed, &mutex, &limit) == ETIMEDOUT) break;
    }
    holding = 0;
    held = 1;
    pthread_cond_broadcast(&changed);
}

zip_int64_t zip_source_make_command_bitmap(zip_source_cmd_t first, ...) {
    zip_int64_t bitmap = 0;
    va_list commands;
    va_start(commands, first);
    for (int command = (int)first; command >= 0; command = va_arg(commands, int)) {
        bitmap |= ZIP_SOURCE_MAKE_COMMAND_BITMASK(command);
    }
    va_end(commands);
    if (inside_open) {
        pthread_once(&changed_made, make_changed);
        pthread_mutex_lock(&mutex);
        if (++calls_inside_opens == filling_call_to_hold && armed) hold_until_another_open();
        pthread_mutex_unlock(&mutex);
    }
    return bitmap;
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    zip_t* (*const libzip_open)(zip_source_t*, int, zip_error_t*) =
        (zip_t * (*)(zip_source_t*, int, zip_error_t*)) dlsym(RTLD_NEXT, "zip_open_from_source");
    inside_open = 1;
    zip_t* const archive = libzip_open(source, flags, error);
    inside_open = 0;
    pthread_once(&changed_made, make_changed);
    pthread_mutex_lock(&mutex);
    ++opens_made;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    return archive;
}

/* Arms the hold of the first open, for at most `limit_ms`; 0 when an open was made already in this
 * process, whose statics are then filled. */
int velna_zip_open_hold_arm(long limit_ms) {
    pthread_once(&changed_made, make_changed);
    pthread_mutex_lock(&mutex);
    const int first_open_to_come = calls_inside_opens == 0 && opens_made == 0;
    if (first_open_to_come) {
        armed = 1;
        hold_limit_ms = limit_ms;
    }
    pthread_mutex_unlock(&mutex);
    return first_open_to_come;
}

/* Waits, for at most `limit_ms`, until the armed open is held or an open was made without a hold: 1 when
 * the open was held (it may be held still), 0 when not, -1 when neither came. */
int velna_zip_open_hold_wait(long limit_ms) {
    pthread_once(&changed_made, make_changed);
    const struct timespec limit = after_ms(limit_ms);
    pthread_mutex_lock(&mutex);
    while (!holding && !held && opens_made == 0) {
        if (pthread_cond_timedwait(&changed, &mutex, &limit) == ETIMEDOUT) break;
    }
    const int outcome = holding || held ? 1 : opens_made > 0 ? 0 : -1;
    pthread_mutex_unlock(&mutex);
    return outcome;
}
