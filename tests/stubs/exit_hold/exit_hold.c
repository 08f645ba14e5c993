/* Loaded into the program by an end-to-end test (LD_PRELOAD): the process stops itself (SIGSTOP) in
 * an exit handler, which runs once main has returned and the program's static objects are destroyed,
 * and goes on to its end at SIGCONT. The test looks at what the process still holds meanwhile. */
#include <signal.h>
#include <stdlib.h>

static void stop_on_the_way_out(void) { raise(SIGSTOP); }

/* Registered before the program's own static objects, so it runs after their destructors. */
__attribute__((constructor)) static void register_stop(void) { atexit(stop_on_the_way_out); }
