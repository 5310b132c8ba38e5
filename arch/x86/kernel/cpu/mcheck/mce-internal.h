/*
 * What the machine-check files share among themselves: the core's state
 * that the log, the device and the graders reach, and the hooks between
 * them. Everything others call is in asm/mce.h.
 */
#pragma once
#include <asm/mce.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>
#include <varno/irq_work.h>
#include <varno/swork.h>
#include <varno/hrtimer.h>

struct syscore_ops;

extern "C" {
extern struct mutex mce_chrdev_read_mutex;
extern unsigned long mce_need_notify;
extern struct work_struct mce_work;
extern struct irq_work mce_irq_work;
extern struct swork_event notify_work;
extern bool notify_work_ready;
extern ssize_t (*mce_write)(struct file *filp, const char *ubuf, size_t usize, loff_t *off);
extern atomic_t mce_panicked;
extern atomic_t mce_fake_panicked;
extern int cpu_missing;
extern struct syscore_ops mce_syscore_ops;
extern struct notifier_block mce_cpu_notifier;

/* Per-CPU set-up and teardown the device code and the hotplug notifier share. */
int mce_device_create(unsigned int cpu);
void mce_device_remove(unsigned int cpu);
void mce_disable_cmci(void *data);
void mce_enable_ce(void *all);
void mce_timer_delete_all(void);
void wait_for_panic(void);
/* The news of records found in the exception: readers and the record work, deferred. */
void mce_report_event(void);
/* The poll timer's span for an interval in jiffies, and check_interval in jiffies. */
ktime_t mce_jiffies_ktime(unsigned long j);
unsigned long mce_check_interval_jiffies(void);
}

/* Each CPU's poll timer. */
DECLARE_PER_CPU(struct hrtimer, mce_timer);

/* Whether bit b of the 32-bit bank mask is set. */
static inline bool mce_bank_in(const mce_banks_t *mask, int b)
{
	return (*mask >> b) & 1;
}

/* The current CPU's record of the boot CPU's vendor. */
bool mce_boot_cpu_is_intel();
bool mce_boot_cpu_is_amd();
