/*
 * Kernel-side environment of the scatterlist tests: log and warnings kept,
 * the running task's page-fault count and migration pinning observable.
 */
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

// The one task the tests run as; current_task points here, so the page-fault helpers below act on
// its count.
static struct task_struct sg_test_task;

extern "C" {
char sg_test_log[4096];
int sg_test_warnings;
// Goes up and down with the pair below, so it reads zero whenever the calls are balanced.
int sg_test_migrate_disabled;
DEFINE_PER_CPU(struct task_struct *, current_task) = &sg_test_task;

void migrate_disable(void) { sg_test_migrate_disabled++; }
void migrate_enable(void) { sg_test_migrate_disabled--; }
int sg_test_pagefault_disabled(void) { return pagefault_disabled(); }
void sg_test_pagefault_enable(void) { pagefault_enable(); }
void sg_test_pagefault_disable(void) { pagefault_disable(); }

int printk(const char *fmt, ...)
{
	// Messages are appended until a test empties the string. Passing only the space left makes
	// vscnprintf cut a long message short and still terminate it.
	size_t used = strlen(sg_test_log);
	va_list args;

	va_start(args, fmt);
	vscnprintf(sg_test_log + used, sizeof(sg_test_log) - used, fmt, args);
	va_end(args);
	return 0;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	sg_test_warnings++;
}
void warn_slowpath_null(const char *file, const int line) { sg_test_warnings++; }
}
