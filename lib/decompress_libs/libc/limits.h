/* The compiler's limits.h alone: there is no C library's to chain to. */
#ifndef VARNO_DEPS_LIMITS_H
#define VARNO_DEPS_LIMITS_H
#define _LIBC_LIMITS_H_ 1
#include_next <limits.h>
#endif
