/* A client library that reports its version. */
const char* velna_get_version(void) { return "9.8.7 stub"; }
