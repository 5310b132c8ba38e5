/*
 * STAND-IN definitions of the services the log takes from subsystems that
 * are not built yet (declared in internal.h). All are
 * weak: the owner's definition replaces each one without further change.
 * Most do nothing because what they serve does not exist yet.
 */
#include <varno/kernel.h>
#include <varno/console.h>
#include <varno/jiffies.h>
#include <varno/smp.h>
#include <generated/version.h>
#include "internal.h"

/* STAND-IN: no tasks exist yet; every processor runs its boot context. */
extern "C" __weak struct task_struct *current_task_standin(void)
{
	return reinterpret_cast<struct task_struct *>(raw_cpu_ptr(&cpu_number));
}
extern "C" __weak int task_pid_nr_standin(struct task_struct *task)
{
	return 0;
}
extern "C" __weak const char *task_comm_standin(struct task_struct *task)
{
	return "swapper";
}
extern "C" __weak void *task_stack_standin(struct task_struct *task)
{
	return nullptr;
}
/* STAND-IN: no affinity masks or migrate-disable counts yet; nothing is pinned. */
extern "C" __weak bool task_pinned_to_cpu_standin(struct task_struct *task, unsigned int cpu)
{
	return false;
}
extern "C" __weak unsigned int task_migrate_disable_count_standin(struct task_struct *task)
{
	return 0;
}

/* STAND-IN: only processors that run code call this, and no processor can go offline yet. */
extern "C" __weak bool cpu_online_standin(unsigned int cpu)
{
	return true;
}

/* STAND-IN until processor masks exist: possible processors are 0 .. nr_cpu_ids-1. */
extern "C" __weak unsigned int num_possible_cpus_standin(void)
{
	return nr_cpu_ids;
}

/* STAND-IN: nothing migrates tasks yet (there is no scheduler), so pinning is implied. */
extern "C" __weak void migrate_disable_standin(void) {}
extern "C" __weak void migrate_enable_standin(void) {}

/* STAND-IN: without wait queues no reader can sleep on the log, so there is none to wake. */
extern "C" __weak bool log_wait_active_standin(void)
{
	return false;
}
extern "C" __weak void wake_up_log_readers_standin(void) {}

/*
 * STAND-IN: interrupt work does not exist yet. The pending bits stay set;
 * output held back by printk_deferred() goes out with the next console
 * unlock, as it would if the work ran late.
 */
extern "C" __weak void queue_klogd_work_standin(void) {}

/* STAND-IN: no console devices in sysfs, no virtual terminals yet. */
extern "C" __weak void console_sysfs_notify(void) {}
extern "C" __weak void unblank_screen(void) {}

/* STAND-IN: the braille driver is not built; a braille console cannot be set up. */
extern "C" __weak int braille_register_console(struct console *con, int index,
					       char *console_options, char *braille_options)
{
	return -ENODEV;
}
extern "C" __weak int braille_unregister_console(struct console *con)
{
	return -ENODEV;
}

/* STAND-IN: no stack unwinder yet; a stack dump has its identification lines only. */
extern "C" __weak void show_stack(struct task_struct *task, unsigned long *sp) {}

/* STAND-IN: there is no uts name record yet; the build revision stands for the version. */
extern "C" __weak const char *uts_version_standin(void)
{
	return VARNO_BUILD_REV;
}

/* STAND-IN: no crash-dump note exists to describe the log in. */
extern "C" __weak void vmcoreinfo_append_str(const char *fmt, ...) {}

/* STAND-IN: no delay calibration; no processor speed is preset. */
extern "C" {
__weak unsigned long preset_lpj;
}

/*
 * STAND-IN for the calibrated delay: xloops is seconds scaled by 2^32; spin
 * one pause (a few nanoseconds to a few tens) per 4 ns asked for, which is
 * never shorter than asked on current processors.
 */
extern "C" __weak void __const_udelay(unsigned long xloops)
{
	unsigned long long ns = ((unsigned long long)xloops * 1000000000ULL) >> 32;
	for (unsigned long long i = 0; i < ns / 4 + 1; i++)
		cpu_relax();
}

