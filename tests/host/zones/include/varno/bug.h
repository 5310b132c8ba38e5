/*
 * Host build of the zone set-up code: assertions and text-less warnings go
 * to the test's recorder instead of trapping, so warning paths can be run
 * and counted. Everything else is the kernel's own header.
 */
#pragma once
#include_next <varno/bug.h>

#ifdef __cplusplus
extern "C" {
#endif
void host_warn_hit(const char *file, int line);
[[noreturn]] void host_bug_hit(const char *file, int line);
#ifdef __cplusplus
}
#endif

#undef __WARN
#define __WARN() host_warn_hit(__FILE__, __LINE__)
#undef BUG
#define BUG() host_bug_hit(__FILE__, __LINE__)
