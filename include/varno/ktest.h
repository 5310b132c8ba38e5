/*
 * In-kernel test suites and micro-benchmarks.
 *
 * A suite is a table of cases registered in the "ktest_suites" section; the
 * boot option "ktest=all" or "ktest=<suite>[,<suite>...]" runs them at the
 * end of start-up. A suite's lines lie between "ktest: suite <suite> (<n> cases)"
 * and "ktest: suite <suite> end", so a host can judge each suite of a run
 * that has many. Each case prints one line the host side parses:
 *
 *   ktest: <suite>.<case> PASS
 *   ktest: <suite>.<case> FAIL
 *   ktest: <suite>.<case> SKIP    (the case needs a boot the run does not have)
 *
 * preceded, on failure, by "ktest:   <file>:<line>: <what failed>" lines. A
 * selected name no suite has prints "ktest: no suite named '<name>'" and
 * counts as a failure. The run ends with "ktest: summary passed=<n>
 * failed=<m>", after which the kernel ends the virtual machine through the
 * ISA debug-exit port (status 1 when every case passed, 3 otherwise). "kbench" runs the benchmarks, each
 * printing "kbench: <name>: <value> <unit>".
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

struct ktest {
	const char *suite;
	const char *name;
	int failures;
	const char *skipped; /* reason, when the case could not run */
};

struct ktest_case {
	const char *name;
	void (*run)(struct ktest *t);
};

struct ktest_suite {
	const char *name;
	const struct ktest_case *cases;
	size_t nr_cases;
	int (*init)(void); /* optional; non-zero skips the suite as failed */
};

struct kbench {
	const char *name;
	void (*run)(const struct kbench *b);
};

extern "C" {
__printf(4, 5) void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...);
void kbench_report(const struct kbench *b, const char *unit, u64 value);
u64 kbench_clock_ns(void);
bool ktest_running(void);
/* The boot asked for suites or benchmarks ("ktest=", "kbench"): they will run. */
bool ktest_will_run(void);
/* Runs the selected final suites and ends the run; returns when none was selected. */
void ktest_run_final(void);
/*
 * Reports the case watchdog made so far: a case still running past the
 * limit ("ktest_watchdog=<seconds>", 60 by default) gets one report of
 * what the machine is doing ("ktest: watchdog: <suite>.<case> ...").
 */
unsigned int ktest_watchdog_reports(void);
/* The run names this suite (not just "all"): for suites that warn by design. */
bool ktest_named(const char *suite);
}

/*
 * The calls the core kernel makes into the test runner. Only the test image
 * links the runner (kernel/ktest.cpp), which puts its hooks in the
 * "test_hooks" section; the production image's section is empty, so the
 * calls do nothing there and no test symbol is needed to satisfy them.
 */
struct test_hooks {
	void (*panic)(void);     /* a run in progress reports the abort and ends the machine */
	void (*run_final)(void); /* the final suites (ktest_run_final) */
};

extern "C" const struct test_hooks __start_test_hooks[], __stop_test_hooks[];

/* From panic, last thing before the restart or the halt. */
static __always_inline void test_hooks_panic(void)
{
	for (const struct test_hooks *h = __start_test_hooks; h < __stop_test_hooks; h++)
		h->panic();
}

/* At the end of start-up, once init memory is freed and the image is write-protected. */
static __always_inline void test_hooks_run_final(void)
{
	for (const struct test_hooks *h = __start_test_hooks; h < __stop_test_hooks; h++)
		h->run_final();
}

#define KTEST_SUITE(sname, ...)                                                    \
	static const struct ktest_case __ktest_cases_##sname[] = { __VA_ARGS__ };      \
	[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]      \
	constinit static const struct ktest_suite __ktest_suite_##sname = {            \
		#sname, __ktest_cases_##sname,                                         \
		sizeof(__ktest_cases_##sname) / sizeof(__ktest_cases_##sname[0]), nullptr }

/*
 * A suite that runs at the very end of start-up, after init memory is freed
 * and the image is write-protected (just before the first user program).
 * Its code and data must not be __init.
 */
#define KTEST_FINAL_SUITE(sname, ...)                                              \
	static const struct ktest_case __ktest_cases_##sname[] = { __VA_ARGS__ };      \
	[[gnu::used, gnu::retain, gnu::section("ktest_final"), gnu::aligned(8)]]       \
	constinit static const struct ktest_suite __ktest_suite_##sname = {            \
		#sname, __ktest_cases_##sname,                                         \
		sizeof(__ktest_cases_##sname) / sizeof(__ktest_cases_##sname[0]), nullptr }

#define KTEST_CASE(fn) { #fn, fn }

#define KBENCH(bname, fn)                                                         \
	[[gnu::used, gnu::retain, gnu::section("kbench"), gnu::aligned(8)]]            \
	constinit static const struct kbench __kbench_##bname = { #bname, fn }

/* Ends the case as skipped: it needs a boot set-up this run does not have. */
#define KTEST_SKIP(t, reason)                                                      \
	do {                                                                       \
		(t)->skipped = (reason);                                           \
		return;                                                            \
	} while (0)

#define KTEST_EXPECT(t, cond)                                                      \
	do {                                                                       \
		if (!(cond))                                                       \
			ktest_fail((t), __FILE__, __LINE__, "expected %s", #cond); \
	} while (0)

#define KTEST_ASSERT(t, cond)                                                      \
	do {                                                                       \
		if (!(cond)) {                                                     \
			ktest_fail((t), __FILE__, __LINE__, "assertion %s", #cond); \
			return;                                                    \
		}                                                                  \
	} while (0)

#define KTEST_EXPECT_EQ(t, a, b)                                                   \
	do {                                                                       \
		long long __a = (long long)(a), __b = (long long)(b);              \
		if (__a != __b)                                                    \
			ktest_fail((t), __FILE__, __LINE__, "%s == %s (%lld vs %lld)", \
				   #a, #b, __a, __b);                              \
	} while (0)

/* A table case's mismatch, named by the case. */
#define KTEST_CASE_EQ(t, name, a, b)                                                        \
	do {                                                                                \
		long long __a = (long long)(a), __b = (long long)(b);                       \
		if (__a != __b)                                                             \
			ktest_fail((t), __FILE__, __LINE__, "%s: %s == %s (%lld vs %lld)", \
				   (name), #a, #b, __a, __b);                               \
	} while (0)

#define KTEST_EXPECT_STREQ(t, a, b)                                                \
	do {                                                                       \
		const char *__a = (a), *__b = (b);                                 \
		if (strcmp(__a, __b))                                              \
			ktest_fail((t), __FILE__, __LINE__, "%s == %s (\"%s\" vs \"%s\")", \
				   #a, #b, __a, __b);                              \
	} while (0)
