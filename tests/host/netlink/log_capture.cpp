/*
 * Kernel-side environment of the netlink tests: the log keeps each message
 * rendered by the kernel's formatter, the clock is a plain counter, and the
 * task is the boot task.
 */
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>

extern "C" {
char netlink_test_log[8192];
int netlink_test_log_count;
int netlink_test_warnings;
volatile unsigned long jiffies;
}
DEFINE_PER_CPU(int, __preempt_count);

/* The task the leftover warning names. */
static struct task_struct boot_task;
extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task);
}
static bool boot_task_named = [] {
	strlcpy(boot_task.comm, "swapper", sizeof(boot_task.comm));
	current_task = &boot_task;
	return true;
}();

/* Both log entry points append the rendered message to the captured log. */
static int capture(const char *fmt, va_list args)
{
	size_t used = strlen(netlink_test_log);

	netlink_test_log_count++;
	return vscnprintf(netlink_test_log + used, sizeof(netlink_test_log) - used, fmt, args);
}

extern "C" {

int printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int n = capture(fmt, args);
	va_end(args);
	return n;
}

int printk_deferred(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int n = capture(fmt, args);
	va_end(args);
	return n;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { netlink_test_warnings++; }
void warn_slowpath_null(const char *file, const int line) { netlink_test_warnings++; }
}
