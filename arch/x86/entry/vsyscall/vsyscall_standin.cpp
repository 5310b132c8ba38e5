/*
 * STAND-IN until the system-call filter exists: no task has a filter, so
 * the filter never skips an emulated call.
 */
#include <asm/vsyscall_internal.h>

extern "C" int vsyscall_secure_computing(void) { return 0; }
