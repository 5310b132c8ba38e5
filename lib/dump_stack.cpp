/*
 * Stack dumps and the identification lines that head every stack and
 * register dump.
 *
 * Dumps from different processors are serialised so their lines do not
 * interleave; a dump that nests on the same processor (a fault while
 * dumping) goes ahead instead of waiting for itself.
 */
#include <varno/kernel.h>
#include <varno/atomic.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/utsname.h>
#include <varno/workqueue.h>
#include <asm/kdebug.h>
#include <generated/version.h>

extern "C" {
char dump_stack_arch_desc_str[128];
}

/* The processor currently dumping; -1 when none. */
static atomic_t dump_lock = ATOMIC_INIT(-1);

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	struct task_struct *task = current;
	const char *version = uts_version();

	printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s%s\n", log_lvl, raw_smp_processor_id(),
	       task_pid_nr(task), task->comm, print_tainted(), VARNO_RELEASE,
	       (int)strcspn(version, " "), version, " " VARNO_BUILD_REV);

	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);

	print_worker_info(log_lvl, task);
}

void show_regs_print_info(const char *log_lvl)
{
	struct task_struct *task = current;

	dump_stack_print_info(log_lvl);
	printk("%stask: %p task.stack: %p\n", log_lvl, task, task_stack_page(task));
}

void dump_stack(void)
{
	unsigned long flags;
	bool owner;

retry:
	local_irq_save(flags);
	{
		int cpu = raw_smp_processor_id();
		int old = atomic_cmpxchg(&dump_lock, -1, cpu);
		if (old == -1) {
			owner = true;
		} else if (old == cpu) {
			owner = false; /* nested on this processor */
		} else {
			local_irq_restore(flags);
			cpu_relax();
			goto retry;
		}
	}

	dump_stack_print_info(KERN_DEFAULT);
	show_stack(nullptr, nullptr);

	if (owner)
		atomic_set(&dump_lock, -1);
	local_irq_restore(flags);
}
