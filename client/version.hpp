#pragma once
// The library's version, also under a plain C name so that a program can find it with dlsym alone.

#include "client/export.hpp"

namespace vq::velna {

// "1.0.1": a static text that lives as long as the library; the same pointer on every call.
VELNA_EXPORT const char* get_version();

}  // namespace vq::velna

extern "C" VELNA_EXPORT const char* velna_get_version();
