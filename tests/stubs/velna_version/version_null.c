/* A client library whose version function answers null. */
#include <stddef.h>

const char* velna_get_version(void) { return NULL; }
