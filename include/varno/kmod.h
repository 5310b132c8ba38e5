/* Loading a module on demand. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* wait: return after the loader finished. 0 or a negative error. */
__printf(2, 3) int __request_module(bool wait, const char *name, ...);

#ifdef __cplusplus
}
#endif

#define request_module(...)        __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)
