// A client library whose version function fails with a C++ exception.
#include <stdexcept>

extern "C" const char* velna_get_version() { throw std::runtime_error("version table is corrupt"); }
