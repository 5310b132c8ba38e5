/* Loading a module on demand: "modprobe" run as a user-mode helper. */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

/* Longest modprobe_path, its terminating zero included. */
#define KMOD_PATH_LEN 256
#ifndef MODULE_NAME_LEN
/* Longest module name, its terminating zero included. */
#define MODULE_NAME_LEN 56
#endif

#ifdef __cplusplus
extern "C" {
#endif

extern char modprobe_path[KMOD_PATH_LEN];

/*
 * Runs modprobe for the formatted name. wait: until modprobe exits (its
 * wait status, 0 when it loaded the module), else until it was executed.
 * 0 without doing anything when modprobe_path is empty; a negative error.
 */
__printf(2, 3) int __request_module(bool wait, const char *name, ...);

/* How many module requests may be in flight at once. */
int kmod_concurrent_max(void);

#ifdef __cplusplus
}
#endif

#define request_module(...)        __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)
