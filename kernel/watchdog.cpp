/*
 * The soft-lockup detector.
 *
 * Each watched CPU has a FIFO-99 thread "watchdog/%u" that stamps the time
 * whenever it gets to run, and an hrtimer, expiring in hard-interrupt
 * context every sample_period, that wakes the thread and checks the stamp.
 * A stamp older than 2 * watchdog_thresh seconds means nothing has been
 * scheduled on the CPU for that long: kernel code is looping with
 * preemption off. The timer also counts its expiries, which the hard-lockup
 * detector's NMI (kernel/watchdog_hld.cpp) checks to catch a CPU whose
 * interrupts have stopped.
 *
 * All reconfiguration runs under get_online_cpus() and watchdog_proc_mutex,
 * in that order.
 */
#define pr_fmt(fmt) "NMI watchdog: " fmt

#include "watchdog.h"
#include <varno/nmi.h>
#include <varno/lockdep.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <asm/irq_regs.h>
#include <asm/kdebug.h>
#include <asm/kvmclock.h>
#include <uapi/varno/sched.h>

extern "C" void print_modules(void);

extern "C" {

unsigned long watchdog_enabled = NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED;
int watchdog_thresh = 10;
int watchdog_running;
int watchdog_suspended;
int watchdog_user_enabled = 1;
int nmi_watchdog_enabled = 1;
int soft_watchdog_enabled = 1;
int softlockup_panic;
int hardlockup_panic;
int sysctl_softlockup_all_cpu_backtrace;
int sysctl_hardlockup_all_cpu_backtrace;
struct cpumask watchdog_cpumask;
u64 sample_period;
atomic_t watchdog_park_in_progress = ATOMIC_INIT(0);

DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
DEFINE_PER_CPU(struct task_struct *, softlockup_watchdog);
DEFINE_PER_CPU(struct hrtimer, watchdog_hrtimer);
DEFINE_PER_CPU(bool, softlockup_touch_sync);
DEFINE_PER_CPU(bool, soft_watchdog_warn);
DEFINE_PER_CPU(unsigned long, hrtimer_interrupts);
DEFINE_PER_CPU(unsigned long, soft_lockup_hrtimer_cnt);
DEFINE_PER_CPU(struct task_struct *, softlockup_task_ptr_saved);
DEFINE_PER_CPU(bool, watchdog_nmi_touch);

} // extern "C"

namespace {

constinit DEFINE_MUTEX(watchdog_proc_mutex);
/* Bit 0: a CPU is dumping every CPU's back trace for a soft lockup. */
constinit unsigned long soft_lockup_nmi_warn;

/* Soft threshold in seconds: twice the hard one. */
int get_softlockup_thresh(void)
{
	return watchdog_thresh * 2;
}

/* Five checks per soft threshold. */
void set_sample_period(void)
{
	sample_period = (u64)get_softlockup_thresh() * ((u64)NSEC_PER_SEC / 5);
}

/* About seconds: 2^30 ns. */
unsigned long get_timestamp(void)
{
	return running_clock() >> 30;
}

void __touch_watchdog(void)
{
	__this_cpu_write(watchdog_touch_ts, get_timestamp());
}

/* Seconds the CPU has been stuck, or 0. */
int is_softlockup(unsigned long touch_ts)
{
	unsigned long now = get_timestamp();

	if ((READ_ONCE(watchdog_enabled) & SOFT_WATCHDOG_ENABLED) && watchdog_thresh) {
		if (time_after(now, touch_ts + (unsigned long)get_softlockup_thresh()))
			return (int)(now - touch_ts);
	}
	return 0;
}

enum hrtimer_restart watchdog_timer_fn(struct hrtimer *hrtimer)
{
	unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
	struct pt_regs *regs = get_irq_regs();
	int softlockup_all_cpu_backtrace = READ_ONCE(sysctl_softlockup_all_cpu_backtrace);
	int duration;

	if (atomic_read(&watchdog_park_in_progress) != 0)
		return HRTIMER_NORESTART;

	/* For the hard-lockup check: interrupts still arrive here. */
	__this_cpu_inc(hrtimer_interrupts);
	wake_up_process(__this_cpu_read(softlockup_watchdog));
	hrtimer_forward_now(hrtimer, ns_to_ktime(sample_period));

	if (touch_ts == 0) {
		if (__this_cpu_read(softlockup_touch_sync)) {
			/* The clock was stopped for long: bring the scheduler clock up to date first. */
			__this_cpu_write(softlockup_touch_sync, false);
			sched_clock_tick();
		}
		/* A paused guest is no lockup: clear the host's flag along with the stamp. */
		kvm_check_and_clear_guest_paused();
		__touch_watchdog();
		return HRTIMER_RESTART;
	}

	duration = is_softlockup(touch_ts);
	if (!duration) {
		__this_cpu_write(soft_watchdog_warn, false);
		return HRTIMER_RESTART;
	}

	if (kvm_check_and_clear_guest_paused())
		return HRTIMER_RESTART;

	if (__this_cpu_read(soft_watchdog_warn)) {
		/*
		 * Reported already. A different task stuck now is a new
		 * lockup: re-arm so it is reported in its own right.
		 */
		if (__this_cpu_read(softlockup_task_ptr_saved) != current) {
			__this_cpu_write(soft_watchdog_warn, false);
			__touch_watchdog();
		}
		return HRTIMER_RESTART;
	}

	if (softlockup_all_cpu_backtrace) {
		/* One all-CPU dump at a time: they would interleave. */
		if (test_and_set_bit(0, &soft_lockup_nmi_warn)) {
			__this_cpu_write(soft_watchdog_warn, true);
			return HRTIMER_RESTART;
		}
	}

	pr_emerg("BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", smp_processor_id(),
		 (unsigned int)duration, current->comm, task_pid_nr(current));
	__this_cpu_write(softlockup_task_ptr_saved, current);
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();

	if (softlockup_all_cpu_backtrace) {
		trigger_allbutself_cpu_backtrace();
		clear_bit(0, &soft_lockup_nmi_warn);
		smp_mb();
	}

	add_taint(TAINT_SOFTLOCKUP, LOCKDEP_STILL_OK);
	if (softlockup_panic)
		panic("softlockup: hung tasks");
	__this_cpu_write(soft_watchdog_warn, true);
	return HRTIMER_RESTART;
}

void watchdog_set_prio(unsigned int policy, unsigned int prio)
{
	struct sched_param param = {};

	param.sched_priority = (int)prio;
	sched_setscheduler(current, (int)policy, &param);
}

/* Runs in the CPU's watchdog thread: at set-up and at every unpark. */
void watchdog_enable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);

	hrtimer_init(hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer->function = watchdog_timer_fn;
	hrtimer->irqsafe = 1;

	watchdog_nmi_enable(cpu);
	hrtimer_start(hrtimer, ns_to_ktime(sample_period), HRTIMER_MODE_REL_PINNED);
	watchdog_set_prio(SCHED_FIFO, MAX_RT_PRIO - 1);
	__touch_watchdog();
}

void watchdog_disable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);

	watchdog_set_prio(SCHED_NORMAL, 0);
	hrtimer_cancel(hrtimer);
	watchdog_nmi_disable(cpu);
}

void watchdog_cleanup(unsigned int cpu, bool online)
{
	watchdog_disable(cpu);
}

int watchdog_should_run(unsigned int cpu)
{
	return __this_cpu_read(hrtimer_interrupts) != __this_cpu_read(soft_lockup_hrtimer_cnt);
}

void watchdog(unsigned int cpu)
{
	__this_cpu_write(soft_lockup_hrtimer_cnt, __this_cpu_read(hrtimer_interrupts));
	__touch_watchdog();

	/* The NMI half may have been switched off (by its own failure, or a sysctl). */
	if (!(READ_ONCE(watchdog_enabled) & NMI_WATCHDOG_ENABLED))
		watchdog_nmi_disable(cpu);
}

constinit struct smp_hotplug_thread watchdog_threads = {
	.store = &softlockup_watchdog,
	.thread_should_run = watchdog_should_run,
	.thread_fn = watchdog,
	.setup = watchdog_enable,
	.cleanup = watchdog_cleanup,
	.park = watchdog_disable,
	.unpark = watchdog_enable,
	.thread_comm = "watchdog/%u",
};

#define for_each_watchdog_cpu(cpu) for_each_cpu_and((cpu), cpu_online_mask, &watchdog_cpumask)

/* While parking, the timers and NMI checks stand still: a parked thread is no lockup. */
int watchdog_park_threads(void)
{
	int cpu, ret = 0;

	atomic_set(&watchdog_park_in_progress, 1);
	for_each_watchdog_cpu(cpu) {
		ret = kthread_park(per_cpu(softlockup_watchdog, cpu));
		if (ret)
			break;
	}
	atomic_set(&watchdog_park_in_progress, 0);
	return ret;
}

void watchdog_unpark_threads(void)
{
	int cpu;

	for_each_watchdog_cpu(cpu)
		kthread_unpark(per_cpu(softlockup_watchdog, cpu));
}

void watchdog_disable_all_cpus(void)
{
	if (watchdog_running) {
		watchdog_running = 0;
		smpboot_unregister_percpu_thread(&watchdog_threads);
	}
}

/* Each unpark re-runs watchdog_enable() with the current settings. */
int update_watchdog_all_cpus(void)
{
	int ret = watchdog_park_threads();

	if (ret)
		return ret;
	watchdog_unpark_threads();
	return 0;
}

int watchdog_enable_all_cpus(void)
{
	int err = 0;

	if (!watchdog_running) {
		err = smpboot_register_percpu_thread_cpumask(&watchdog_threads, &watchdog_cpumask);
		if (err)
			pr_err("Failed to create watchdog threads, disabled\n");
		else
			watchdog_running = 1;
	} else {
		err = update_watchdog_all_cpus();
		if (err) {
			watchdog_disable_all_cpus();
			pr_err("Failed to update lockup detectors, disabled\n");
		}
	}
	if (err)
		watchdog_enabled = 0;
	return err;
}

/* Caller holds watchdog_proc_mutex. */
int proc_watchdog_update(void)
{
	lockdep_assert_held(&watchdog_proc_mutex);
	if (watchdog_enabled && watchdog_thresh)
		return watchdog_enable_all_cpus();
	watchdog_disable_all_cpus();
	return 0;
}

class [[nodiscard]] WatchdogConfigGuard {
public:
	WatchdogConfigGuard()
	{
		get_online_cpus();
		mutex_lock(&watchdog_proc_mutex);
	}
	~WatchdogConfigGuard()
	{
		mutex_unlock(&watchdog_proc_mutex);
		put_online_cpus();
	}
	WatchdogConfigGuard(const WatchdogConfigGuard &) = delete;
	WatchdogConfigGuard &operator=(const WatchdogConfigGuard &) = delete;
};

/* ---- Boot options ---- */

int __init hardlockup_panic_setup(char *str)
{
	if (!strncmp(str, "panic", 5))
		hardlockup_panic = 1;
	else if (!strncmp(str, "nopanic", 7))
		hardlockup_panic = 0;
	else if (!strncmp(str, "0", 1))
		watchdog_enabled &= ~NMI_WATCHDOG_ENABLED;
	else if (!strncmp(str, "1", 1))
		watchdog_enabled |= NMI_WATCHDOG_ENABLED;
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

int __init softlockup_panic_setup(char *str)
{
	softlockup_panic = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

int __init nowatchdog_setup(char *str)
{
	watchdog_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

int __init nosoftlockup_setup(char *str)
{
	watchdog_enabled &= ~SOFT_WATCHDOG_ENABLED;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

int __init softlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_softlockup_all_cpu_backtrace = !!simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("softlockup_all_cpu_backtrace=", softlockup_all_cpu_backtrace_setup);

int __init hardlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_hardlockup_all_cpu_backtrace = !!simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("hardlockup_all_cpu_backtrace=", hardlockup_all_cpu_backtrace_setup);

} // namespace

/* ---- Reconfiguration (the sysctl writes) ---- */

int watchdog_enable_write(unsigned long bits, int val)
{
	WatchdogConfigGuard guard;
	unsigned long old, val_new;

	if (watchdog_suspended)
		return -EAGAIN;

	if (bits == (NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED))
		watchdog_user_enabled = val;
	else if (bits == NMI_WATCHDOG_ENABLED)
		nmi_watchdog_enabled = val;
	else
		soft_watchdog_enabled = val;

	/* The NMI enable path may clear bit 0 concurrently. */
	old = AtomicRef(watchdog_enabled).load(MemoryOrder::Relaxed);
	do {
		val_new = val ? (old | bits) : (old & ~bits);
	} while (!AtomicRef(watchdog_enabled).compare_exchange(old, val_new,
							       MemoryOrder::SeqCst, MemoryOrder::Relaxed));

	if (old == val_new)
		return 0;
	return proc_watchdog_update();
}

int watchdog_thresh_write(int thresh)
{
	WatchdogConfigGuard guard;

	if (watchdog_suspended)
		return -EAGAIN;

	int old = watchdog_thresh;
	if (old == thresh)
		return 0;
	watchdog_thresh = thresh;
	set_sample_period();
	int err = proc_watchdog_update();
	if (err) {
		watchdog_thresh = old;
		set_sample_period();
	}
	return err;
}

/* ---- The sysctl files ---- */

namespace {

/* "watchdog", "nmi_watchdog", "soft_watchdog": 1 when any of the file's bits is on. */
int proc_watchdog_common(unsigned long bits, struct ctl_table *table, int write, void __user *buffer,
			 size_t *lenp, loff_t *ppos)
{
	struct ctl_table row = *table;
	int val = (READ_ONCE(watchdog_enabled) & bits) ? 1 : 0;

	row.data = &val;
	row.maxlen = sizeof(int);
	int err = proc_dointvec_minmax(&row, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	return watchdog_enable_write(bits, val);
}

} // namespace

extern "C" {

constinit unsigned long *watchdog_cpumask_bits = cpumask_bits(&watchdog_cpumask);

int proc_watchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_watchdog_common(NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED, table, write, buffer,
				    lenp, ppos);
}

int proc_nmi_watchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		      loff_t *ppos)
{
	return proc_watchdog_common(NMI_WATCHDOG_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_soft_watchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		       loff_t *ppos)
{
	return proc_watchdog_common(SOFT_WATCHDOG_ENABLED, table, write, buffer, lenp, ppos);
}

/* A changed threshold restarts the detectors with the new sample period. */
int proc_watchdog_thresh(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	struct ctl_table row = *table;
	int val = READ_ONCE(watchdog_thresh);

	row.data = &val;
	row.maxlen = sizeof(int);
	int err = proc_dointvec_minmax(&row, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	return watchdog_thresh_write(val);
}

/* The processors watched: a list such as "0-2,5"; processors that cannot exist are dropped. */
int proc_watchdog_cpumask(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			  loff_t *ppos)
{
	WatchdogConfigGuard guard;

	if (watchdog_suspended)
		return -EAGAIN;
	int err = proc_do_large_bitmap(table, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	cpumask_and(&watchdog_cpumask, &watchdog_cpumask, cpu_possible_mask);
	if (watchdog_running &&
	    smpboot_update_cpumask_percpu_thread(&watchdog_threads, &watchdog_cpumask))
		pr_err("cpumask update failed\n");
	return 0;
}

void touch_softlockup_watchdog_sched(void)
{
	/* Preemption may be on: any CPU's stamp is fine to clear, so no pinning. */
	raw_cpu_write(watchdog_touch_ts, 0UL);
}

void touch_softlockup_watchdog(void)
{
	touch_softlockup_watchdog_sched();
}
EXPORT_SYMBOL(touch_softlockup_watchdog);

void touch_all_softlockup_watchdogs(void)
{
	int cpu;

	for_each_watchdog_cpu(cpu)
		per_cpu(watchdog_touch_ts, cpu) = 0;
}

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_touch_ts, 0UL);
}

void touch_nmi_watchdog(void)
{
	raw_cpu_write(watchdog_nmi_touch, true);
	touch_softlockup_watchdog();
}
EXPORT_SYMBOL(touch_nmi_watchdog);

void hardlockup_detector_disable(void)
{
	watchdog_enabled &= ~NMI_WATCHDOG_ENABLED;
}

int lockup_detector_suspend(void)
{
	int ret = 0;

	get_online_cpus();
	mutex_lock(&watchdog_proc_mutex);
	if (watchdog_running && !watchdog_suspended)
		ret = watchdog_park_threads();
	if (ret == 0) {
		/* The hotplug hold stays until lockup_detector_resume(). */
		watchdog_suspended++;
	} else {
		watchdog_disable_all_cpus();
		pr_err("Failed to suspend lockup detectors, disabled\n");
		watchdog_enabled = 0;
	}
	mutex_unlock(&watchdog_proc_mutex);
	if (ret)
		put_online_cpus();
	return ret;
}

void lockup_detector_resume(void)
{
	mutex_lock(&watchdog_proc_mutex);
	watchdog_suspended--;
	if (watchdog_running && !watchdog_suspended)
		watchdog_unpark_threads();
	mutex_unlock(&watchdog_proc_mutex);
	put_online_cpus();
}

void __init lockup_detector_init(void)
{
	set_sample_period();
	cpumask_copy(&watchdog_cpumask, cpu_possible_mask);
	if (watchdog_enabled)
		watchdog_enable_all_cpus();
}

} // extern "C"
