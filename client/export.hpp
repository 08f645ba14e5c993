#pragma once
// What the library exports. It is built with hidden visibility, so only what carries this mark is part
// of its interface; the rest (the HTTP client, the driver door) stays inside.

#define VELNA_EXPORT __attribute__((visibility("default")))
