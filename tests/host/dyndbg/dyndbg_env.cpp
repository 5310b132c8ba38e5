/*
 * Kernel-side environment of the dynamic debug tests: a log that keeps each
 * message with its level, the preemption count, and the boot task.
 */
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/dynamic_debug.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/sched.h>
#include <varno/debugfs.h>

DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(struct task_struct *, current_task);

extern "C" {
char dyndbg_test_log[1 << 15];
/* The dictionary of the last message stored with one, entries joined by '|'. */
char dyndbg_test_dict[256];
char boot_command_line[COMMAND_LINE_SIZE];
char *saved_command_line;

static void log_append(int level, const char *fmt, va_list args)
{
	size_t used = strlen(dyndbg_test_log);

	if (level >= 0)
		used += scnprintf(dyndbg_test_log + used, sizeof(dyndbg_test_log) - used,
				  "<%d>", level);
	vscnprintf(dyndbg_test_log + used, sizeof(dyndbg_test_log) - used, fmt, args);
}

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
		 const char *fmt, va_list args)
{
	if (dict) {
		size_t n = min(dictlen, sizeof(dyndbg_test_dict) - 1);

		for (size_t i = 0; i < n; i++)
			dyndbg_test_dict[i] = dict[i] ? dict[i] : '|';
		dyndbg_test_dict[n] = '\0';
	}
	log_append(level, fmt, args);
	return 0;
}

int vprintk(const char *fmt, va_list args)
{
	int level = -1;

	if (fmt[0] == '\001' && fmt[1]) {
		level = fmt[1] - '0';
		fmt += 2;
	}
	log_append(level, fmt, args);
	return 0;
}

int printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	return 0;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) {}
void warn_slowpath_null(const char *file, const int line) {}
void add_taint(unsigned int flag, int lockdep_ok) {}

int dyndbg_test_pid = 1;
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	return dyndbg_test_pid;
}

/* User memory is host memory here. */
void *memdup_user_nul(const void *src, size_t len)
{
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));

	if (!p)
		return ERR_PTR(-ENOMEM);
	memcpy(p, src, len);
	p[len] = '\0';
	return p;
}
}

/* A real message site, placed in the descriptor section by the macro. */
extern "C" void dyndbg_env_site(int v)
{
	dynamic_pr_debug("site says %d\n", v);
}

/*
 * debugfs is not part of these tests (they drive the control file's
 * operations directly): start-up's registration of the file, which the
 * tests never run, links against these.
 */
extern "C" {
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return nullptr;
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	return nullptr;
}

void debugfs_remove(struct dentry *dentry)
{
}
}
