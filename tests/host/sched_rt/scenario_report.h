/*
 * The failed checks of a kernel-side scenario, gathered as text for the
 * host test to print: the scenarios cannot reach the test framework, whose
 * headers clash with the kernel records they work on.
 */
#pragma once
#include <varno/sprintf.h>

struct scenario_report {
	char text[4096];
	int len;

	void reset()
	{
		len = 0;
		text[0] = 0;
	}

	void note(int line, const char *what, long long a, long long b)
	{
		if (len < (int)sizeof(text) - 128)
			len += snprintf(text + len, sizeof(text) - len, "line %d: %s (%lld vs %lld)\n", line,
					what, a, b);
	}
};

/* Both expect a scenario_report named `report` in scope. */
#define CHECK_EQ(x, y)                                                    \
	do {                                                              \
		long long cx_ = (long long)(x);                           \
		long long cy_ = (long long)(y);                           \
		if (cx_ != cy_)                                           \
			report.note(__LINE__, #x " == " #y, cx_, cy_);    \
	} while (0)
#define CHECK(c) CHECK_EQ(!!(c), 1)
