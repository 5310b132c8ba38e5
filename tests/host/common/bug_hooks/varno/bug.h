/*
 * For host tests that want to run warning paths: text-less warnings and BUG()
 * go to the recorder of printk_host.cpp instead of trapping, so they can be
 * counted (and a BUG ends the test with its place). An area opts in by putting
 * tests/host/common/bug_hooks ahead on its include path. Everything else is
 * the kernel's own header.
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
