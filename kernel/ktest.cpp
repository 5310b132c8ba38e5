/*
 * Runner of the in-kernel test suites and benchmarks (see <varno/ktest.h>).
 * It runs as the last initcall, so every subsystem that start-up brings up
 * is there for the suites.
 */
#include <varno/ktest.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/sched/clock.h>
#include <varno/sched/affinity.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/kstrtox.h>
#include <varno/mempolicy.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/debug.h>
#include <varno/sched/signal.h>
#include <varno/sprintf.h>
#include <asm/io.h>
#include <varno/jiffies.h>
#include "softirq.h"
#include "time/timer_wheel.h"
#include "time/tick-sched.h"

extern "C" {
extern const struct ktest_suite __start_ktest_suites[], __stop_ktest_suites[];
extern const struct ktest_suite __start_ktest_final[], __stop_ktest_final[];
extern const struct kbench __start_kbench[], __stop_kbench[];
}

#define DEBUG_EXIT_PORT 0xf4

/* Not init data: the final suites run after init memory is gone. */
static char ktest_selection[COMMAND_LINE_SIZE];
static bool ktest_selection_cut;
static bool ktest_requested;
static bool kbench_requested;
static bool ktest_active;

static int __init ktest_setup(char *str)
{
	if (strlcpy(ktest_selection, str, sizeof(ktest_selection)) >= sizeof(ktest_selection))
		ktest_selection_cut = true;
	ktest_requested = true;
	return 1;
}
__setup("ktest=", ktest_setup);

/* "kbench" runs every benchmark, "kbench=a,b" the named ones. */
static char kbench_selection[COMMAND_LINE_SIZE];

static int __init kbench_setup(char *str)
{
	if (*str == '=')
		strscpy(kbench_selection, str + 1, sizeof(kbench_selection));
	kbench_requested = true;
	return 1;
}
__setup("kbench", kbench_setup);

static bool __init kbench_selected(const char *name)
{
	if (!kbench_selection[0])
		return true;
	size_t len = strlen(name);
	for (const char *p = kbench_selection; *p;) {
		const char *end = strchrnul(p, ',');
		if ((size_t)(end - p) == len && !strncmp(p, name, len))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

/* Ends the virtual machine: QEMU exits with status (code << 1) | 1. */
static void __noreturn debug_exit(u8 code)
{
	outb(code, DEBUG_EXIT_PORT);
	for (;;)
		asm volatile("cli; hlt");
}

extern "C" bool ktest_running(void) { return ktest_active; }
extern "C" bool ktest_will_run(void) { return ktest_requested || kbench_requested; }

static void ktest_panic_hook(void)
{
	if (ktest_active) {
		printk(KERN_EMERG "ktest: summary aborted by panic\n");
		console_flush_on_panic();
		debug_exit(2);
	}
}

extern "C" void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	char msg[256];
	va_list args;
	va_start(args, fmt);
	vscnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	t->failures++;
	printk(KERN_ERR "ktest:   %s:%d: %s\n", file, line, msg);
}

extern "C" u64 kbench_clock_ns(void) { return local_clock(); }

extern "C" void kbench_report(const struct kbench *b, const char *unit, u64 value)
{
	printk(KERN_INFO "kbench: %s: %llu %s\n", b->name, (unsigned long long)value, unit);
}

/* True when the run names the suite itself rather than taking "all". */
extern "C" bool ktest_named(const char *name)
{
	size_t len = strlen(name);
	for (const char *p = ktest_selection; *p;) {
		const char *end = strchrnul(p, ',');
		if ((size_t)(end - p) == len && !strncmp(p, name, len))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

static bool __init suite_selected(const char *name)
{
	return !strcmp(ktest_selection, "all") || ktest_named(name);
}

struct ktest_counts {
	int passed, failed, skipped;
};

/* Carried from the run at the end of the initcalls to the final suites. */
static struct ktest_counts ktest_totals;
/* The final suites the selection named; the selection text itself is init data. */
static const struct ktest_suite *final_selected[16];
static unsigned int nr_final_selected;

/*
 * Every case starts on the boot processor, as the cases were written for;
 * those that want other processors move themselves (and may leave the
 * thread anywhere). Without this the balancer may also move it.
 */
static void ktest_stay_on_boot_cpu(void)
{
	set_cpus_allowed_ptr(current, cpumask_of(0));
}

/*
 * A case that never ends hangs the whole boot, and the host sees only
 * silence until its time-out. Past a limit no healthy case comes near,
 * a timer reports once what the machine is doing: the case, the runner's
 * thread, each processor's running task and run queue, and backtraces.
 * The verdict stays the case's own.
 */
static u64 ktest_watchdog_ns = 60ULL * NSEC_PER_SEC;
static unsigned int ktest_watchdog_fired;

/* "ktest_watchdog=<seconds>": the runner's own test wants a short limit. */
static int __init ktest_watchdog_setup(char *str)
{
	unsigned int secs;
	if (kstrtouint(str, 10, &secs) || !secs)
		return 0;
	ktest_watchdog_ns = (u64)secs * NSEC_PER_SEC;
	return 1;
}
__setup("ktest_watchdog=", ktest_watchdog_setup);

extern "C" unsigned int ktest_watchdog_reports(void) { return READ_ONCE(ktest_watchdog_fired); }

static struct {
	struct hrtimer timer;
	const struct ktest *t;
	struct task_struct *runner;
	bool direct; /* the console was held: write straight to the early console */
} case_watchdog;

static __printf(1, 2) void watchdog_line(const char *fmt, ...)
{
	static char line[512];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (case_watchdog.direct)
		early_printk("%s\n", line);
	else
		printk(KERN_ERR "%s\n", line);
}

/*
 * What a processor's timers wait on: its pending softirqs and their two
 * threads, its standard wheel (the next due bucket, unless its lock is
 * held), its tick and the device's next event. A timer that never fires
 * shows here as a bucket long due, a stopped tick set for later, or a
 * thread asleep with its bits raised.
 */
static size_t describe_cpu_timers(int cpu, char *buf, size_t size)
{
	struct task_struct *kt = per_cpu(ktimer_softirqd, cpu);
	struct task_struct *ks = per_cpu(ksoftirqd, cpu);
	struct timer_base *base = &timer_cpu_bases((unsigned int)cpu)[timer_wheel::BASE_STD];
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	struct hrtimer_cpu_base *hb = &per_cpu(hrtimer_bases, cpu);

	size_t n = (size_t)scnprintf(buf, size, "cpu%d timers: pending %#x", cpu,
				     READ_ONCE(per_cpu(irq_stat, cpu).__softirq_pending));
	struct task_struct *threads[2] = { kt, ks };
	for (struct task_struct *t : threads) {
		if (t)
			n += (size_t)scnprintf(buf + n, size - n, "; %s state %ld on_rq %d raised %#x%s", t->comm,
					       (long)READ_ONCE(t->state), READ_ONCE(t->on_rq),
					       READ_ONCE(t->softirqs_raised),
					       READ_ONCE(t->pi_blocked_on) ? " lock-blocked" : "");
	}
	/* A softirq in progress names its runner: one that sleeps holds the softirq up. */
	struct softirq_runner *sr = &per_cpu(softirq_runners, cpu);
	for (int i = 0; i < NR_SOFTIRQS; i++) {
		struct task_struct *r = READ_ONCE(sr->runner[i]);
		if (r)
			n += (size_t)scnprintf(buf + n, size - n, "; %s run by %s/%d", softirq_to_name[i],
					       r->comm, r->pid);
	}
	if (raw_spin_trylock(&base->lock)) {
		unsigned long next = timer_wheel::next_pending_expiry(base->pending_map, base->clk);
		bool any = next != base->clk + timer_wheel::NEXT_TIMER_MAX_DELTA;
		n += (size_t)scnprintf(buf + n, size - n, "; jiffies %lu wheel clk %lu next %ld%s idle %d",
				       jiffies, base->clk, any ? (long)(next - jiffies) : 0L, any ? "" : " (none)",
				       base->is_idle);
		raw_spin_unlock(&base->lock);
	}
	ktime_t now = ktime_get();
	n += (size_t)scnprintf(buf + n, size - n, "; tick stopped %d timer %s %lld ns",
			       READ_ONCE(ts->tick_stopped), hrtimer_is_queued(&ts->sched_timer) ? "in" : "off",
			       (long long)(hrtimer_get_expires(&ts->sched_timer) - now));
	/* This processor is inside its timer interrupt: its next event is not set yet. */
	if (cpu != smp_processor_id())
		n += (size_t)scnprintf(buf + n, size - n, "; event in %lld ns hang %d",
				       (long long)(READ_ONCE(hb->expires_next) - now), (int)hb->hang_detected);
	return n;
}

static enum hrtimer_restart case_watchdog_fire(struct hrtimer *timer)
{
	static char desc[512];
	const struct ktest *t = case_watchdog.t;
	struct task_struct *runner = case_watchdog.runner;

	/*
	 * Printing from here only stores the lines, and the consoles write
	 * nothing from a hard interrupt but an oops: in a hang nobody else
	 * may ever print them. Write them out here as an oops is, or, when a
	 * thread that cannot run holds the console, around it.
	 */
	bool locked = console_trylock();
	case_watchdog.direct = !locked;
	watchdog_line("ktest: watchdog: %s.%s still running after %llu s", t->suite, t->name,
		      (unsigned long long)(ktest_watchdog_ns / NSEC_PER_SEC));
	sched_describe_task(runner, desc, sizeof(desc));
	watchdog_line("ktest: watchdog: runner %s", desc);
	int cpu;
	for_each_online_cpu(cpu) {
		sched_describe_cpu(cpu, desc, sizeof(desc));
		watchdog_line("ktest: watchdog: %s", desc);
		describe_cpu_timers(cpu, desc, sizeof(desc));
		watchdog_line("ktest: watchdog: %s", desc);
	}
	if (locked) {
		/* The interrupted context, then the runner where it waits. */
		dump_stack();
		if (runner != current)
			sched_show_task(runner);
		/* A case that waits for a program: where each of its threads waits. */
		struct task_struct *g, *p;
		rcu_read_lock();
		for_each_process_thread(g, p) {
			if (p->mm && p != current)
				sched_show_task(p);
		}
		rcu_read_unlock();
		oops_in_progress++;
		console_unlock();
		oops_in_progress--;
	}
	WRITE_ONCE(ktest_watchdog_fired, ktest_watchdog_fired + 1);
	return HRTIMER_NORESTART;
}

static void case_watchdog_arm(const struct ktest *t)
{
	case_watchdog.t = t;
	case_watchdog.runner = current;
	hrtimer_start(&case_watchdog.timer, (ktime_t)ktest_watchdog_ns, HRTIMER_MODE_REL);
}

static void case_watchdog_disarm(void)
{
	hrtimer_cancel(&case_watchdog.timer);
}

static void run_suite(const struct ktest_suite *s, struct ktest_counts *c)
{
	printk(KERN_INFO "ktest: suite %s (%zu cases)\n", s->name, s->nr_cases);
	if (s->init && s->init()) {
		printk(KERN_ERR "ktest: %s.init FAIL\n", s->name);
		c->failed++;
		printk(KERN_INFO "ktest: suite %s end\n", s->name);
		return;
	}
	for (size_t i = 0; i < s->nr_cases; i++) {
		struct ktest t = { s->name, s->cases[i].name, 0, nullptr };
		ktest_stay_on_boot_cpu();
		case_watchdog_arm(&t);
		s->cases[i].run(&t);
		case_watchdog_disarm();
		if (t.skipped && !t.failures) {
			printk(KERN_INFO "ktest: %s.%s SKIP (%s)\n", s->name, t.name, t.skipped);
			c->skipped++;
			continue;
		}
		printk(KERN_INFO "ktest: %s.%s %s\n", s->name, t.name, t.failures ? "FAIL" : "PASS");
		t.failures ? c->failed++ : c->passed++;
	}
	/* Where the suite's lines end: a host judging one suite of many stops here. */
	printk(KERN_INFO "ktest: suite %s end\n", s->name);
}

static bool __init suite_exists(const char *name, size_t len)
{
	for (const struct ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++)
		if (strlen(s->name) == len && !strncmp(s->name, name, len))
			return true;
	for (const struct ktest_suite *s = __start_ktest_final; s < __stop_ktest_final; s++)
		if (strlen(s->name) == len && !strncmp(s->name, name, len))
			return true;
	return false;
}

/*
 * A name in the selection that no suite has (a typing error, a suite not
 * built) would otherwise just run nothing and pass: each counts as a failure.
 */
static void __init check_selection(struct ktest_counts *c)
{
	if (ktest_selection_cut) {
		printk(KERN_ERR "ktest: selection longer than %zu characters\n", sizeof(ktest_selection) - 1);
		c->failed++;
	}
	if (!strcmp(ktest_selection, "all"))
		return;
	for (const char *p = ktest_selection;;) {
		const char *end = strchrnul(p, ',');
		if (!suite_exists(p, (size_t)(end - p))) {
			printk(KERN_ERR "ktest: no suite named '%.*s'\n", (int)(end - p), p);
			c->failed++;
		}
		if (!*end)
			break;
		p = end + 1;
	}
}

static void __noreturn ktest_finish(void)
{
	printk(KERN_INFO "ktest: summary passed=%d failed=%d skipped=%d\n", ktest_totals.passed,
	       ktest_totals.failed, ktest_totals.skipped);
	/*
	 * A preempted thread may be printing with the console held: the lines
	 * above wait in the log until it lets go. Take the console once so that
	 * everything is out before the machine ends.
	 */
	console_lock();
	console_unlock();
	debug_exit(ktest_totals.failed ? 1 : 0);
}

static int __init ktest_run(void)
{
	if (!ktest_requested && !kbench_requested)
		return 0;
	ktest_active = true;
	hrtimer_init(&case_watchdog.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	case_watchdog.timer.function = case_watchdog_fire;
	/* Run from the interrupt itself: softirq threads may be what starves. */
	case_watchdog.timer.irqsafe = 1;

	if (ktest_requested) {
		check_selection(&ktest_totals);
		for (const struct ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++)
			if (suite_selected(s->name))
				run_suite(s, &ktest_totals);
		for (const struct ktest_suite *s = __start_ktest_final; s < __stop_ktest_final; s++)
			if (suite_selected(s->name) && !WARN_ON(nr_final_selected == ARRAY_SIZE(final_selected)))
				final_selected[nr_final_selected++] = s;
	}
	if (kbench_requested) {
		/*
		 * Benchmarks measure what tasks see once start-up is over: the
		 * default memory policy, not the interleave start-up spreads its
		 * own allocations with (the user programs they start inherit it).
		 */
		numa_default_policy();
		for (const struct kbench *b = __start_kbench; b < __stop_kbench; b++) {
			if (!kbench_selected(b->name))
				continue;
			/*
			 * Each benchmark starts with the RCU callbacks of the ones
			 * before it run (the files, tasks and slab objects they
			 * freed), so that its window holds its own work alone.
			 */
			rcu_barrier();
			b->run(b);
		}
	}

	if (!nr_final_selected)
		ktest_finish();
	return 0;
}
late_initcall_sync(ktest_run);

extern "C" void ktest_run_final(void)
{
	if (!nr_final_selected)
		return;
	for (unsigned int i = 0; i < nr_final_selected; i++)
		run_suite(final_selected[i], &ktest_totals);
	ktest_finish();
}

[[gnu::used, gnu::retain, gnu::section("test_hooks"), gnu::aligned(8)]]
constinit static const struct test_hooks ktest_hooks = { ktest_panic_hook, ktest_run_final };
