/*
 * The wake-up latency tracers through their tracefs files: a real-time
 * thread woken while its waker holds preemption off for a known time is
 * measured at least that long (and, in the counted-instruction boot, not
 * much longer), the frozen trace of the maximum shows the wake-up and the
 * switch of that thread, a normal thread is not followed by "wakeup_rt",
 * a set threshold decides alone, and the max buffer belongs to the tracer.
 * The critical-section tracers measure stretches of interrupts off,
 * preemption off or either, held by a function of this file.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>
#include <varno/trace_clock.h>
#include <varno/tracing.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "ktest_debugfs.h"
#include "ktest_tracefs.h"
#include "ktest_mm_leaks.h"
#include <varno/trace_events_hist.h>
#include <varno/ring_buffer.h>
#include "../../kernel/trace/trace.h"
#include "../../fs/tracefs/internal.h"

/* What ktest_irqsoff_hold keeps off: interrupts, preemption, or both overlapping. */
enum section_kind { SECTION_IRQS, SECTION_PREEMPT, SECTION_BOTH };
extern "C" u64 ktest_irqsoff_hold(enum section_kind kind, unsigned hold_us);

/*
 * Holds the section for hold_us of the trace clock, calling a traced
 * function (__udelay) inside it. SECTION_BOTH: interrupts off for half of
 * it, then preemption off for the other half, the two overlapping. Returns
 * how long it held, in nanoseconds of the trace clock, from inside the
 * section to its end (a stall of the host lengthens it, and the tracer's
 * measurement with it).
 */
extern "C" noinline u64 ktest_irqsoff_hold(enum section_kind kind, unsigned hold_us)
{
	unsigned long flags = 0;
	const u64 half = (u64)hold_us * 500;

	if (kind == SECTION_IRQS)
		local_irq_save(flags);
	else if (kind == SECTION_PREEMPT)
		preempt_disable();
	else
		local_irq_disable();
	/* Timed from inside: an interrupt or a preemption before the section must not shorten it. */
	u64 start = trace_clock_local();
	const u64 entered = start;
	while (trace_clock_local() - start < half)
		udelay(5);
	if (kind == SECTION_BOTH) {
		preempt_disable();
		local_irq_enable();
		start = trace_clock_local();
	} else {
		start += half;
	}
	while (trace_clock_local() - start < half)
		udelay(5);
	const u64 held = trace_clock_local() - entered;
	if (kind == SECTION_IRQS)
		local_irq_restore(flags);
	else
		preempt_enable();
	barrier();
	return held;
}

namespace {

using ktest_user::KernelAccess;

long write_tracefs(const char *name, const char *text) { return ktest_tracefs::write(name, text); }
char *read_tracefs(const char *name, char *buf, size_t size) { return ktest_tracefs::read(name, buf, size); }

long read_number(const char *name)
{
	char buf[32];
	long v = -99;

	read_tracefs(name, buf, sizeof(buf));
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	if (kstrtol(buf, 10, &v))
		return -99;
	return v;
}

/* Keeps the test thread on one CPU, where its sleepers are bound. */
class [[nodiscard]] PinHere {
public:
	PinHere() : old_(current->cpus_allowed) { set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())); }
	~PinHere() { set_cpus_allowed_ptr(current, &old_); }
	PinHere(const PinHere &) = delete;
	PinHere &operator=(const PinHere &) = delete;

private:
	struct cpumask old_;
};

struct sleeper {
	wait_queue_head_t wq;
	atomic_t go;
	struct completion ran;
};

/* Sleeps until told to go (one wake-up a time) or to stop: kthread_stop's wake-up ends the wait. */
int sleeper_fn(void *data)
{
	auto *s = static_cast<struct sleeper *>(data);

	while (!kthread_should_stop()) {
		wait_event_interruptible(s->wq, atomic_read(&s->go) || kthread_should_stop());
		if (atomic_xchg(&s->go, 0))
			complete(&s->ran);
	}
	return 0;
}

/* A thread bound to this CPU waiting for "go", real-time at rt_prio when rt_prio > 0. */
struct task_struct *start_sleeper(struct sleeper *s, int rt_prio, const char *name)
{
	init_waitqueue_head(&s->wq);
	atomic_set(&s->go, 0);
	init_completion(&s->ran);
	struct task_struct *p = kthread_create(sleeper_fn, s, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, raw_smp_processor_id());
	if (rt_prio > 0) {
		struct sched_param param = { .sched_priority = rt_prio };
		sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
	}
	wake_up_process(p);
	/* Let it reach its wait: the first wake-up measured must be the one below. */
	while (READ_ONCE(p->state) == TASK_RUNNING)
		schedule_timeout_uninterruptible(1);
	return p;
}

/* Wakes the sleeper and keeps preemption off for hold_us (of the trace clock) before it may run. */
void wake_held(struct sleeper *s, unsigned hold_us)
{
	preempt_disable();
	atomic_set(&s->go, 1);
	wake_up(&s->wq);
	/* From after the wake-up's time stamp: the latency is at least the hold, however long waking took. */
	u64 start = trace_clock_local();
	while (trace_clock_local() - start < (u64)hold_us * 1000)
		cpu_relax();
	preempt_enable();
	wait_for_completion(&s->ran);
}

bool contains(const char *text, const char *part)
{
	return strstr(text, part) != nullptr;
}

/*
 * The maximum after a held wake-up of the sleeper p, with *own telling
 * whether its trace is p's. A wake-up of higher priority during the hold
 * (the watchdog thread's timer, an interrupt thread) is followed instead,
 * as it should be, and leaves a shorter maximum of that task: then the
 * measurement is made again, a few times at most.
 */
long measure_held(struct sleeper *s, struct task_struct *p, unsigned hold_us, bool *own)
{
	static char buf[16384];
	char line[64];
	long lat = -99;

	snprintf(line, sizeof(line), "| task: %s-%d ", p->comm, p->pid);
	*own = false;
	/* On a loaded host a stall may hand the maximum to one of the system's real-time threads: try again. */
	for (int i = 0; i < 8 && !*own; i++) {
		if (write_tracefs("tracing_max_latency", "0") <= 0)
			break;
		wake_held(s, hold_us);
		lat = read_number("tracing_max_latency");
		read_tracefs("trace", buf, sizeof(buf));
		*own = contains(buf, line);
	}
	return lat;
}

constexpr unsigned HOLD_US = 2000;
/* Above the system's own real-time threads but its per-CPU stoppers. */
constexpr int RT_PRIO = 90;

/* The contents of the maximum's trace and the threshold rules. */
void exact_checks(struct ktest *t, struct sleeper &s, struct task_struct *p, long lat)
{
	/* Room for the function records of the wait between the wake-up and the switch. */
	static char buf[262144];
	char line[96];

	pr_info("trace_latency: %u us held, %ld us measured\n", HOLD_US, lat);
	/* Host stalls cost no guest time here: the latency is the hold and little more. */
	KTEST_EXPECT(t, lat < (long)HOLD_US + 200);

	read_tracefs("trace", buf, sizeof(buf));
	KTEST_EXPECT(t, contains(buf, "# tracer: wakeup_rt\n"));
	KTEST_EXPECT(t, contains(buf, "# wakeup_rt latency trace v1.1.5 on "));
	snprintf(line, sizeof(line), "# latency: %ld us, #", lat);
	KTEST_EXPECT(t, contains(buf, line));
	snprintf(line, sizeof(line), "| task: lat_rt-%d (uid:0 nice:0 policy:1 rt_prio:%d)", p->pid, RT_PRIO);
	KTEST_EXPECT(t, contains(buf, line));
	/* The wake-up ("+") and the switch ("==>") to the thread, priority 49 inside the scheduler. */
	snprintf(line, sizeof(line), "  + [%03d] %5d:%3d:R ", task_cpu(p), p->pid, 99 - RT_PRIO);
	KTEST_EXPECT(t, contains(buf, line));
	snprintf(line, sizeof(line), "==> [%03d] %5d:%3d:R ", task_cpu(p), p->pid, 99 - RT_PRIO);
	KTEST_EXPECT(t, contains(buf, line));
	/* Between them, the functions run on the CPU it waited on: the scheduler that switched to it among them. */
	KTEST_EXPECT(t, contains(buf, " __schedule <-"));

	/* Shorter than the maximum: not a new one. */
	wake_held(&s, 0);
	KTEST_EXPECT_EQ(t, read_number("tracing_max_latency"), lat);
	/* With a threshold only the threshold counts: a shorter latency is reported. */
	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "50") > 0);
	wake_held(&s, 100);
	long lat2 = read_number("tracing_max_latency");
	KTEST_EXPECT(t, lat2 >= 100 && lat2 < lat);
	/*
	 * A threshold above any latency leaves the maximum alone. The baseline is read after the threshold is
	 * raised: until then any real-time wake-up of the system's own (50 us or more) could still be reported.
	 */
	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "1000000") > 0);
	const long before = read_number("tracing_max_latency");
	wake_held(&s, 200);
	KTEST_EXPECT_EQ(t, read_number("tracing_max_latency"), before);
	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "0") > 0);
	/* The maximum can be reset by hand. */
	KTEST_EXPECT(t, write_tracefs("tracing_max_latency", "0") > 0);
	wake_held(&s, 0);
	KTEST_EXPECT(t, read_number("tracing_max_latency") < lat2);

	/*
	 * A wake-up of higher priority halfway through the hold is followed
	 * instead: the maximum is that task's, about half the hold. The rest of
	 * the hold is timed from the return of its wake-up, which is past the
	 * wake-up's own time stamp: the latency is then at least half the hold
	 * however long the wake-up and the switch take.
	 */
	struct sleeper hs;
	struct task_struct *h = start_sleeper(&hs, RT_PRIO + 5, "lat_hi");
	KTEST_ASSERT(t, h);
	KTEST_EXPECT(t, write_tracefs("tracing_max_latency", "0") > 0);
	preempt_disable();
	atomic_set(&s.go, 1);
	wake_up(&s.wq);
	u64 start = trace_clock_local();
	while (trace_clock_local() - start < (u64)HOLD_US * 500)
		cpu_relax();
	atomic_set(&hs.go, 1);
	wake_up(&hs.wq);
	const u64 woken = trace_clock_local();
	while (trace_clock_local() - woken < (u64)HOLD_US * 500)
		cpu_relax();
	preempt_enable();
	wait_for_completion(&hs.ran);
	wait_for_completion(&s.ran);
	long lat3 = read_number("tracing_max_latency");
	KTEST_EXPECT(t, lat3 >= (long)HOLD_US / 2 && lat3 < (long)HOLD_US);
	read_tracefs("trace", buf, sizeof(buf));
	snprintf(line, sizeof(line), "| task: lat_hi-%d ", h->pid);
	KTEST_EXPECT(t, contains(buf, line));
	kthread_stop(h);
}

/*
 * exact: the counted-instruction boot, where nothing but this test's
 * threads can move the maximum between the measurement and its reading
 * (under plain emulation a host stall can give one of the system's own
 * real-time threads a larger latency in that gap: there only the lower
 * bound is sure).
 */
void wakeup_rt_check(struct ktest *t, bool exact)
{
	static char buf[16384];
	struct sleeper s, n;
	char line[96];
	PinHere pin;

	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "0") > 0);
	KTEST_ASSERT(t, write_tracefs("current_tracer", "wakeup_rt") > 0);
	/* The max buffer is the tracer's now. */
	KTEST_EXPECT_EQ(t, write_tracefs("snapshot", "1"), -EBUSY);
	read_tracefs("snapshot", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "");

	struct task_struct *p = start_sleeper(&s, RT_PRIO, "lat_rt");
	struct task_struct *q = start_sleeper(&n, 0, "lat_fair");
	KTEST_ASSERT(t, p && q);
	/*
	 * A normal thread is not followed by wakeup_rt, however long it waits
	 * (the system's own real-time threads may be: the maximum is not 0).
	 */
	KTEST_ASSERT(t, write_tracefs("tracing_max_latency", "0") > 0);
	wake_held(&n, HOLD_US);
	read_tracefs("trace", buf, sizeof(buf));
	snprintf(line, sizeof(line), "| task: lat_fair-%d ", q->pid);
	KTEST_EXPECT(t, !contains(buf, line));

	bool own;
	long lat = measure_held(&s, p, HOLD_US, &own);
	KTEST_EXPECT(t, own);
	KTEST_EXPECT(t, lat >= (long)HOLD_US);
	if (exact)
		exact_checks(t, s, p, lat);
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	/* Back to nop: the max buffer is free for snapshots again. */
	KTEST_EXPECT(t, write_tracefs("snapshot", "0") > 0);
	kthread_stop(p);
	kthread_stop(q);
}

/* "wakeup" follows a normal thread woken by a lower-priority waker, but not by an equal one. */
void wakeup_priorities(struct ktest *t)
{
	struct sleeper s;
	PinHere pin;

	if (current->policy != SCHED_NORMAL)
		KTEST_SKIP(t, "the runner thread is not a normal thread");
	KTEST_ASSERT(t, write_tracefs("current_tracer", "wakeup") > 0);
	struct task_struct *p = start_sleeper(&s, 0, "lat_eq");
	KTEST_ASSERT(t, p);
	set_user_nice(p, task_nice(current));
	/* Same priority as its waker: not followed (other wake-ups of the system may be). */
	KTEST_ASSERT(t, write_tracefs("tracing_max_latency", "0") > 0);
	wake_held(&s, HOLD_US);
	static char buf[16384];
	char line[64];
	read_tracefs("trace", buf, sizeof(buf));
	snprintf(line, sizeof(line), "| task: lat_eq-%d ", p->pid);
	KTEST_EXPECT(t, !contains(buf, line));
	struct sched_param param = { .sched_priority = 10 };
	sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
	bool own;
	long lat = measure_held(&s, p, HOLD_US, &own);
	KTEST_EXPECT(t, own);
	KTEST_EXPECT(t, lat >= (long)HOLD_US);
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	kthread_stop(p);
}

long write_debugfs(const char *rel, const char *text)
{
	struct file *f = ktest_debugfs::open(rel, O_WRONLY);

	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	loff_t pos = 0;
	long ret = f->f_op->write(f, text, strlen(text), &pos);
	filp_close(f, nullptr);
	return ret;
}

void hist_checks(struct ktest *t, char *buf, size_t size, char *line, size_t line_size);

/*
 * The recording rules of a histogram, on the timer-and-wake-up one of CPU 0,
 * which nothing else feeds while its enable entry is off: bins, the counts
 * outside them, minimum, average and maximum, the maximum's description and
 * the reset.
 */
void hist_recording(struct ktest *t)
{
	/* Whole files: a reader that stops early leaves its histogram suspended. */
	constexpr size_t size = 320 * 1024;
	char *buf = static_cast<char *>(vmalloc(size));
	char line[160];

	KTEST_ASSERT(t, buf);
	hist_checks(t, buf, size, line, sizeof(line));

	/* A pass to the end of a histogram file leaves no position allocated (these passes would leak slabs of them). */
	constexpr int passes = 1536;
	unsigned long before = ktest_mm::live_kmalloc_objects(sizeof(loff_t));
	for (int i = 0; i < passes; i++)
		ktest_debugfs::read_all("latency_hist/wakeup/CPU0", buf, size);
	KTEST_EXPECT(t, ktest_mm::live_kmalloc_objects(sizeof(loff_t)) < before + passes / 2);
	vfree(buf);
}

void hist_checks(struct ktest *t, char *buf, size_t size, char *line, size_t line_size)
{
	const char *hist = "latency_hist/timerandwakeup/CPU0";
	const char *maxf = "latency_hist/timerandwakeup/max_latency-CPU0";

	KTEST_ASSERT(t, write_debugfs("latency_hist/timerandwakeup/reset", "1") == 1);
	KTEST_ASSERT(t, ktest_debugfs::read_all(hist, buf, size) > 0);
	KTEST_EXPECT(t, contains(buf, "#Minimum latency: <undef> microseconds\n#Average latency: <undef> microseconds\n"
				      "#Maximum latency: <undef> microseconds\n#Total samples: 0\n"));
	KTEST_EXPECT(t, contains(buf, "\n     0\t               0\n     1\t               0\n"));
	ktest_debugfs::read_all(maxf, buf, size);
	KTEST_EXPECT_STREQ(t, buf, "(none)\n");

	static const long samples[] = { 5, 15, 10240, 5, -1 };
	for (long v : samples)
		latency_hist(6, 0, v, v == 10240 ? 7 : 0, 3500000000ULL, current);
	/* Types without a histogram and impossible CPUs change nothing. */
	latency_hist(2, 0, 3, 0, 0, current);
	latency_hist(7, 0, 3, 0, 0, current);
	latency_hist(6, -1, 3, 0, 0, current);

	KTEST_ASSERT(t, ktest_debugfs::read_all(hist, buf, size) > 0);
	KTEST_EXPECT(t, contains(buf, "#Minimum latency: -1 microseconds\n#Average latency: 2052 microseconds\n"
				      "#Maximum latency: 10240 microseconds\n#Total samples: 5\n"
				      "#There are 1 samples lower than 0 microseconds.\n"
				      "#There are 1 samples greater or equal than 10240 microseconds.\n"
				      "#usecs\t         samples\n"));
	KTEST_EXPECT(t, contains(buf, "\n     5\t               2\n"));
	KTEST_EXPECT(t, contains(buf, "\n    15\t               1\n"));
	KTEST_EXPECT(t, contains(buf, "\n     3\t               0\n"));
	KTEST_EXPECT(t, contains(buf, "\n 10239\t               0\n"));
	ktest_debugfs::read_all(maxf, buf, size);
	snprintf(line, line_size, "%d %d 10240 (7) %s <- %d %d %s 3.500000\n", current->pid, 99 - current->prio,
		 current->comm, current->pid, 99 - current->prio, current->comm);
	KTEST_EXPECT_STREQ(t, buf, line);

	KTEST_ASSERT(t, write_debugfs("latency_hist/timerandwakeup/reset", "x") == 1);
	ktest_debugfs::read_all(maxf, buf, size);
	KTEST_EXPECT_STREQ(t, buf, "(none)\n");
	KTEST_ASSERT(t, ktest_debugfs::read_all(hist, buf, size) > 0);
	KTEST_EXPECT(t, contains(buf, "#Total samples: 0\n#There are 0 samples lower than 0 microseconds.\n"));
}

/*
 * A wake-up made while recording is off leaves no record: its switch after
 * recording is back must not become a maximum (its trace would lack the
 * wake-up it was measured from). Reading "trace" pauses recording the same
 * way.
 */
void wakeup_unrecorded_not_measured(struct ktest *t)
{
	static char buf[16384];
	struct sleeper s;
	char line[64];
	PinHere pin;

	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "0") > 0);
	KTEST_ASSERT(t, write_tracefs("current_tracer", "wakeup_rt") > 0);
	struct task_struct *p = start_sleeper(&s, RT_PRIO, "lat_off");
	KTEST_ASSERT(t, p);
	KTEST_ASSERT(t, write_tracefs("tracing_max_latency", "0") > 0);

	preempt_disable();
	tracing_off();
	atomic_set(&s.go, 1);
	wake_up(&s.wq);
	u64 start = trace_clock_local();
	while (trace_clock_local() - start < (u64)HOLD_US * 1000)
		cpu_relax();
	tracing_on();
	preempt_enable();
	wait_for_completion(&s.ran);

	read_tracefs("trace", buf, sizeof(buf));
	snprintf(line, sizeof(line), "| task: lat_off-%d ", p->pid);
	KTEST_EXPECT(t, !contains(buf, line));
	/* Whatever maximum the system's own threads left shows its wake-up. */
	if (contains(buf, "| task: "))
		KTEST_EXPECT(t, contains(buf, "  + ["));
	/* Recording on again: the next wake-up is followed. */
	bool own;
	long lat = measure_held(&s, p, HOLD_US, &own);
	KTEST_EXPECT(t, own);
	KTEST_EXPECT(t, lat >= (long)HOLD_US);
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	kthread_stop(p);
}

constexpr unsigned SECTION_US = 4000;
constexpr const char SECTION_START[] = "#  => started at: ktest_irqsoff_hold\n";
constexpr const char SECTION_END[] = "#  => ended at:   ktest_irqsoff_hold\n";

/*
 * Holds a section and reads the maximum: *own tells whether the trace is
 * the section's (its start and end in ktest_irqsoff_hold). A section
 * that began before a new maximum of another CPU is not measured (its
 * start records went with that maximum's trace), so the maximum starts
 * from a floor below the hold rather than from 0. A longer
 * section of the system's own during the hold takes the maximum instead:
 * then the hold is made again, a few times at most.
 */
long measure_section(enum section_kind kind, char *buf, size_t size, bool *own, long *held_us = nullptr)
{
	long lat = -99;

	*own = false;
	for (int i = 0; i < 5 && !*own; i++) {
		/* From a quarter of the hold: no shorter section elsewhere becomes a maximum during it. */
		if (write_tracefs("tracing_max_latency", "1000") <= 0)
			break;
		const u64 held = ktest_irqsoff_hold(kind, SECTION_US);
		if (held_us)
			*held_us = (long)(held / 1000);
		lat = read_number("tracing_max_latency");
		read_tracefs("trace", buf, size);
		*own = contains(buf, SECTION_START) && contains(buf, SECTION_END);
	}
	return lat;
}

/*
 * Whether the trace in buf is a section's at all (its own or another's):
 * what a try that lost the maximum to the system's own section shows.
 */
bool holds_a_section(const char *buf)
{
	return contains(buf, "#  => started at: ") && contains(buf, "#  => ended at:   ");
}

/*
 * The hold lost the maximum in every try. In the counted-instruction boot
 * nothing of the system's own outlasts it: a failure. Under plain
 * emulation a host stall inside another processor's section (most of all
 * with more virtual processors than host cores) makes that section the
 * longer one, however often the hold is tried: the try stands aside, if
 * the trace shows that other section.
 */
void lost_to_another_section(struct ktest *t, const char *name, const char *buf, bool exact)
{
	if (exact || !holds_a_section(buf)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: the hold never became the maximum%s", name,
			   holds_a_section(buf) ? "" : " (and no section is in the trace)");
		return;
	}
	pr_info("trace_latency: %s: a longer section of the system's own kept the maximum\n", name);
}

/*
 * Each tracer against each kind of section: a section the tracer follows
 * is the maximum, at least as long as the part it covers (the whole
 * section, or for the overlapping one with irqsoff and preemptoff the half
 * of their own kind) and no longer than that by much; a section it does
 * not follow never is. exact: the counted-instruction boot (see
 * lost_to_another_section).
 */
void critical_sections_check(struct ktest *t, bool exact)
{
	static char buf[65536];
	static const struct {
		const char *tracer;
		enum section_kind kind;
		unsigned min_us; /* 0: the section is not followed */
	} cases[] = {
		{ "irqsoff", SECTION_IRQS, SECTION_US },
		{ "irqsoff", SECTION_PREEMPT, 0 },
		{ "irqsoff", SECTION_BOTH, SECTION_US / 2 },
		{ "preemptoff", SECTION_PREEMPT, SECTION_US },
		{ "preemptoff", SECTION_IRQS, 0 },
		{ "preemptoff", SECTION_BOTH, SECTION_US / 2 },
		{ "preemptirqoff", SECTION_IRQS, SECTION_US },
		{ "preemptirqoff", SECTION_PREEMPT, SECTION_US },
		{ "preemptirqoff", SECTION_BOTH, SECTION_US },
	};
	char header[64];
	PinHere pin;

	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "0") > 0);
	for (const auto &c : cases) {
		char name[48];
		snprintf(name, sizeof(name), "%s, section %d", c.tracer, (int)c.kind);
		KTEST_ASSERT(t, write_tracefs("current_tracer", c.tracer) > 0);
		bool own;
		if (!c.min_us) {
			/* The maximum stays at its floor (the max buffer keeps an earlier trace), or another section took it. */
			KTEST_ASSERT(t, write_tracefs("tracing_max_latency", "3000") > 0);
			ktest_irqsoff_hold(c.kind, SECTION_US);
			long lat = read_number("tracing_max_latency");
			read_tracefs("trace", buf, sizeof(buf));
			own = contains(buf, SECTION_START) && contains(buf, SECTION_END);
			KTEST_CASE_EQ(t, name, lat == 3000 || !own, true);
			continue;
		}
		long held_us = 0;
		long lat = measure_section(c.kind, buf, sizeof(buf), &own, &held_us);
		/*
		 * Under plain emulation a host stall inside the tracer's own hooks,
		 * outside the hold's timing, lengthens the figure alone: measured
		 * again, as a tracer that measures wrongly does so every time.
		 */
		for (int i = 0; !exact && own && lat >= held_us + (long)SECTION_US / 4 && i < 3; i++)
			lat = measure_section(c.kind, buf, sizeof(buf), &own, &held_us);
		if (!own) {
			lost_to_another_section(t, name, buf, exact);
			continue;
		}
		KTEST_CASE_EQ(t, name, lat >= (long)c.min_us, true);
		/* No longer than the hold as it was (a host stall lengthens both), but for the hooks' own time. */
		KTEST_CASE_EQ(t, name, lat < held_us + (long)SECTION_US / 4, true);
		snprintf(header, sizeof(header), "# %s latency trace v1.1.5 on ", c.tracer);
		KTEST_CASE_EQ(t, name, contains(buf, header), true);
		snprintf(header, sizeof(header), "# latency: %ld us, #", lat);
		KTEST_CASE_EQ(t, name, contains(buf, header), true);
		/* The traced function run inside the section, with "function-trace". */
		KTEST_CASE_EQ(t, name, contains(buf, " __udelay <-ktest_irqsoff_hold\n"), true);
	}

	/*
	 * A reset maximum forgets the section: what the tracer holds next is
	 * shorter, or (under plain emulation) another section's.
	 */
	KTEST_ASSERT(t, write_tracefs("current_tracer", "irqsoff") > 0);
	bool own;
	long lat = measure_section(SECTION_IRQS, buf, sizeof(buf), &own);
	if (own)
		KTEST_EXPECT(t, lat >= (long)SECTION_US);
	else
		lost_to_another_section(t, "irqsoff, before the reset", buf, exact);
	KTEST_ASSERT(t, write_tracefs("tracing_max_latency", "0") > 0);
	lat = read_number("tracing_max_latency");
	if (lat >= (long)SECTION_US) {
		read_tracefs("trace", buf, sizeof(buf));
		KTEST_EXPECT(t, !exact && !contains(buf, SECTION_START));
	}
	/* With a threshold every section at or above it is reported, a shorter one than the maximum too. */
	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "1500") > 0);
	own = false;
	long second_us = 0;
	for (int i = 0; i < 3 && !own; i++) {
		ktest_irqsoff_hold(SECTION_IRQS, SECTION_US);
		second_us = (long)(ktest_irqsoff_hold(SECTION_IRQS, SECTION_US / 2) / 1000);
		lat = read_number("tracing_max_latency");
		read_tracefs("trace", buf, sizeof(buf));
		own = contains(buf, SECTION_START);
	}
	/* The second, shorter one is reported (a host stall may have lengthened it: it is compared as it was). */
	if (own)
		KTEST_EXPECT(t, lat >= (long)SECTION_US / 2 && lat < second_us + (long)SECTION_US / 4);
	else
		lost_to_another_section(t, "irqsoff, with a threshold", buf, exact);
	KTEST_ASSERT(t, write_tracefs("tracing_thresh", "0") > 0);
	/* The latency tracers are one at a time: the top-level array only. */
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	read_tracefs("trace_options", buf, sizeof(buf));
	KTEST_EXPECT(t, contains(buf, "nolatency-format\n"));
}

void critical_sections(struct ktest *t) { critical_sections_check(t, false); }
void critical_sections_exact(struct ktest *t)
{
	if (!ktest_named("trace_latency_time"))
		KTEST_SKIP(t, "runs only in its counted-instruction boot");
	critical_sections_check(t, true);
}

void wakeup_rt_measures(struct ktest *t) { wakeup_rt_check(t, false); }
/* Exact only under counted instructions: elsewhere (the all-suites boots) the case stands aside. */
void wakeup_rt_exact(struct ktest *t)
{
	if (!ktest_named("trace_latency_time"))
		KTEST_SKIP(t, "runs only in its counted-instruction boot");
	wakeup_rt_check(t, true);
}

/* Whether every tracing CPU's max buffer has the main buffer's size, and both record it as want bytes. */
bool buffers_match(unsigned long want)
{
	int cpu;

	for_each_cpu(cpu, &tracing_buffer_mask) {
		if (ring_buffer_size(global_trace.max_buffer.buffer, cpu) !=
			    ring_buffer_size(global_trace.trace_buffer.buffer, cpu) ||
		    global_trace.trace_buffer.data[cpu].entries != want ||
		    global_trace.max_buffer.data[cpu].entries != want)
			return false;
	}
	return true;
}

/*
 * A latency tracer swaps the main and the max buffer at each new maximum:
 * while it is the current tracer a resize gives both the new size, so that
 * a swap never leaves a smaller buffer to record into. Without such a
 * tracer the max buffer stays at its minimum.
 */
void resize_follows_the_max_buffer(struct ktest *t)
{
	const long before = read_number("buffer_size_kb");

	KTEST_ASSERT(t, before > 0);
	KTEST_ASSERT(t, write_tracefs("current_tracer", "wakeup_rt") > 0);
	/* No new maximum swaps the buffers between a resize and its check. */
	tracing_stop();
	static const long sizes_kb[] = { 64, 256, 32 };
	for (long kb : sizes_kb) {
		char num[16];
		snprintf(num, sizeof(num), "%ld", kb);
		KTEST_EXPECT(t, write_tracefs("buffer_size_kb", num) > 0);
		KTEST_EXPECT_EQ(t, read_number("buffer_size_kb"), kb);
		KTEST_EXPECT(t, buffers_match((unsigned long)kb << 10));
	}
	tracing_start();
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	KTEST_EXPECT(t, write_tracefs("buffer_size_kb", "128") > 0);
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask)
		KTEST_EXPECT(t, ring_buffer_size(global_trace.max_buffer.buffer, cpu) <
				    ring_buffer_size(global_trace.trace_buffer.buffer, cpu));
	char num[16];
	snprintf(num, sizeof(num), "%ld", before);
	KTEST_EXPECT(t, write_tracefs("buffer_size_kb", num) > 0);
}

/* Opening "trace" with truncation under a latency tracer clears the maximum's trace it shows. */
void truncate_clears_the_max_trace(struct ktest *t)
{
	char rec[16] = "max-trace";

	KTEST_ASSERT(t, write_tracefs("current_tracer", "wakeup_rt") > 0);
	KTEST_EXPECT_EQ(t, ring_buffer_write(global_trace.max_buffer.buffer, sizeof(rec), rec), 0);
	/* No new maximum swaps the buffers from here to the check. */
	tracing_stop();
	KTEST_EXPECT(t, ring_buffer_entries(global_trace.max_buffer.buffer) > 0);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC), 0L);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.max_buffer.buffer), 0UL);
	tracing_start();
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
}

/*
 * The hardware latency detector's thread sleeps out the rest of its window
 * between samples; a tracer change stops it at once, not after the sleep
 * (a window of 20 s here, with samples of 1 ms).
 */
void hwlat_stops_in_its_sleep(struct ktest *t)
{
	KTEST_ASSERT(t, write_tracefs("hwlat_detector/width", "1000") > 0);
	KTEST_ASSERT(t, write_tracefs("hwlat_detector/window", "20000000") > 0);
	KTEST_ASSERT(t, write_tracefs("current_tracer", "hwlat") > 0);
	/* Its first sample of 1 ms done, the thread sleeps. */
	msleep(200);
	u64 start = local_clock();
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	u64 took = local_clock() - start;
	KTEST_EXPECT(t, took < 5000000000ULL);
	KTEST_EXPECT(t, write_tracefs("hwlat_detector/window", "1000000") > 0);
	KTEST_EXPECT(t, write_tracefs("hwlat_detector/width", "500000") > 0);
}

} // namespace

KTEST_SUITE(trace_latency, KTEST_CASE(wakeup_rt_measures), KTEST_CASE(wakeup_unrecorded_not_measured),
	   KTEST_CASE(wakeup_priorities), KTEST_CASE(hist_recording), KTEST_CASE(critical_sections),
	   KTEST_CASE(resize_follows_the_max_buffer), KTEST_CASE(truncate_clears_the_max_trace),
	   KTEST_CASE(hwlat_stops_in_its_sleep));
KTEST_SUITE(trace_latency_time, KTEST_CASE(wakeup_rt_exact), KTEST_CASE(critical_sections_exact));
