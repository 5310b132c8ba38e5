/*
 * Output and checks of the C-library test programs (*_m32.c, *_mx32.c): each
 * failed check prints "<CHECK_PREFIX>: FAIL line N: ..." and marks the run
 * failed, and the program goes on to its next check. Define CHECK_PREFIX
 * before including this.
 */
#ifndef TESTS_USER_LIBC_CHECKS_H
#define TESTS_USER_LIBC_CHECKS_H

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

static void out(const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (write(1, line, (size_t)n) != n)
		_exit(99);
}

static int failed;

#define CHECK(cond)                                                              \
	do {                                                                     \
		if (!(cond)) {                                                   \
			out(CHECK_PREFIX ": FAIL line %d: %s\n", __LINE__, #cond); \
			failed = 1;                                              \
		}                                                                \
	} while (0)

#define CHECK_EQ(a, b)                                                                  \
	do {                                                                            \
		long _a = (long)(a), _b = (long)(b);                                    \
		if (_a != _b) {                                                         \
			out(CHECK_PREFIX ": FAIL line %d: %s is %ld, not %ld\n", __LINE__, \
			    #a, _a, _b);                                                \
			failed = 1;                                                     \
		}                                                                       \
	} while (0)

#endif
