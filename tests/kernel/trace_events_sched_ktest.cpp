/*
 * The scheduler's events beyond the tracing core's: the suite's own thread
 * sleeping and woken tells the wake-up and statistics events (which stay
 * silent, with one warning, while statistics are off); a migration to the
 * processor the task is on, NUMA balancing's moves and swaps and an idle
 * processor woken through its flag are fired by hand with the suite's
 * task, whose fields the lines must show. A perf event on the
 * statistics events counts the nanoseconds their records report.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/bpf.h>
#include <varno/filter.h>
#include <varno/rcupdate.h>
#include <varno/perf_event.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/kthread.h>
#include <varno/kstrtox.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/trace_events_printk.h>
#include <varno/trace_events_rcu.h>
#include <varno/trace_events_sched.h>
#include <varno/tracing.h>
#include <varno/wait.h>
#include <asm/segment.h>
#include "ktest_log.h"
#include "ktest_tracefs.h"
#include "ktest_user_page.h"
#include "ktest_perf_fd.h"
#include "../../kernel/trace/trace.h"
#include "../../kernel/sched/sched.h"

extern struct trace_event_call event_sched_stat_runtime, event_sched_stat_sleep, event_sched_kthread_stop_ret,
	event_sched_waking;

namespace {

constexpr size_t SIZE = 65536;

/*
 * The trace's text after fire() with the named "sched" events on; with
 * own_task each is kept to records whose pid is the suite's task (every
 * task's run time would crowd it out of the buffer's text).
 */
template <size_t N, typename Fire>
void record(struct ktest *t, const char *const (&events)[N], char *buf, Fire fire, bool own_task = true)
{
	char path[96], filter[32];
	snprintf(filter, sizeof(filter), "pid == %d", current->pid);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (const char *ev : events) {
		snprintf(path, sizeof(path), "events/sched/%s/filter", ev);
		if (own_task)
			KTEST_CASE_EQ(t, ev, ktest_tracefs::write(path, filter), (long)strlen(filter));
		snprintf(path, sizeof(path), "events/sched/%s/enable", ev);
		KTEST_CASE_EQ(t, ev, ktest_tracefs::write(path, "1"), 1L);
	}
	fire();
	for (const char *ev : events) {
		snprintf(path, sizeof(path), "events/sched/%s/enable", ev);
		ktest_tracefs::write(path, "0");
		snprintf(path, sizeof(path), "events/sched/%s/filter", ev);
		if (own_task)
			ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

/* Statistics on or off for the life of the object; the old setting comes back. */
class Schedstats {
public:
	explicit Schedstats(bool on) : saved_(READ_ONCE(sched_schedstats_enabled))
	{
		WRITE_ONCE(sched_schedstats_enabled, on ? 1 : 0);
	}
	~Schedstats() { WRITE_ONCE(sched_schedstats_enabled, saved_); }

private:
	int saved_;
};

/* Sleeps of each kind, and a spin long enough to be charged by the tick. */
void sleep_every_way()
{
	schedule_timeout_interruptible(2);
	schedule_timeout_uninterruptible(2);
	set_current_state(TASK_UNINTERRUPTIBLE);
	io_schedule_timeout(2);
	mdelay(20);
	schedule_timeout_interruptible(1);
}

const char *const stat_events[] = { "sched_stat_wait",    "sched_stat_sleep",   "sched_stat_iowait",
				    "sched_stat_blocked", "sched_stat_runtime", "sched_waking" };

/*
 * With statistics on, each kind of sleep of the suite's thread shows as
 * its event under its name and number, the spin as run time, and its
 * wake-ups by the timer as sched_waking on its processor.
 */
void statistics_follow_the_thread(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	{
		Schedstats on(true);
		record(t, stat_events, buf, sleep_every_way);
	}
	char l[6][96];
	const char *const kinds[] = { "sleep", "blocked", "iowait", "wait" };
	for (size_t i = 0; i < ARRAY_SIZE(kinds); i++)
		snprintf(l[i], sizeof(l[i]), "sched_stat_%s: comm=%s pid=%d delay=", kinds[i], current->comm,
			 current->pid);
	snprintf(l[4], sizeof(l[4]), "sched_stat_runtime: comm=%s pid=%d runtime=", current->comm, current->pid);
	snprintf(l[5], sizeof(l[5]), "sched_waking: comm=%s pid=%d prio=%d target_cpu=%03d\n", current->comm,
		 current->pid, current->prio, (int)task_cpu(current));
	for (const char *line : l)
		KTEST_CASE_EQ(t, line, strstr(buf, line) != nullptr, true);

	/* A sleep of two ticks or more lasted at least one tick. */
	const char *at = strstr(buf, l[0]);
	if (at) {
		unsigned long long delay = simple_strtoull(at + strlen(l[0]), nullptr, 10);
		KTEST_EXPECT(t, delay >= 1000000000ULL / HZ);
	}
	KTEST_EXPECT(t, strstr(buf, " [ns] vruntime=") != nullptr);

	ktest_tracefs::read("events/sched/sched_stat_sleep/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:u64 delay;\toffset:40;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"comm=%s pid=%d delay=%Lu [ns]\", REC->comm, REC->pid, (unsigned "
				    "long long)REC->delay") != nullptr);
	ktest_tracefs::read("events/sched/sched_stat_runtime/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:u64 vruntime;\toffset:48;\tsize:8;\tsigned:0;") != nullptr);
	kfree(buf);
}

/* With statistics off the five record nothing, and one warning says what they need. */
void statistics_off_record_nothing(struct ktest *t)
{
	static const char warning[] = "Scheduler tracepoints stat_sleep, stat_iowait, stat_blocked and stat_runtime "
				      "require the kernel parameter schedstats=enabled or kernel.sched_schedstats=1";
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	char *log = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	char *dict = static_cast<char *>(kmalloc(1024, GFP_KERNEL));
	KTEST_ASSERT(t, buf && log && dict);
	const u64 seq = ktest_log::seq_now();
	{
		Schedstats off(false);
		record(t, stat_events, buf, sleep_every_way);
		record(t, stat_events, buf + SIZE / 2, sleep_every_way);
	}
	KTEST_EXPECT(t, strstr(buf, "sched_stat_") == nullptr);
	KTEST_EXPECT(t, strstr(buf + SIZE / 2, "sched_stat_") == nullptr);
	/* The wake-ups are no statistics: they are still recorded. */
	KTEST_EXPECT(t, strstr(buf, "sched_waking: ") != nullptr);
	/* The deferred message reaches the log at the next tick. */
	schedule_timeout_uninterruptible(2);
	ktest_log::since(seq, log, SIZE, dict, 1024);
	const char *first = strstr(log, warning);
	KTEST_EXPECT(t, first != nullptr);
	if (first)
		KTEST_EXPECT(t, strstr(first + 1, warning) == nullptr);
	kfree(dict);
	kfree(log);
	kfree(buf);
}

/* Each firing by hand and the line it must leave (made from the suite's task). */
void hand_fired_lines_show_the_task(struct ktest *t)
{
	static const char *const events[] = { "sched_migrate_task", "sched_move_numa", "sched_stick_numa",
					      "sched_swap_numa", "sched_wake_idle_without_ipi" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct task_struct *p = current;
	const int cpu = (int)task_cpu(p), nid = cpu_to_node(cpu), ngid = task_numa_group_id(p);
	record(t, events, buf, [&] {
		/* A move to the processor the task is on still records both. */
		trace_sched_migrate_task(p, cpu);
		trace_sched_move_numa(p, cpu, cpu);
		trace_sched_stick_numa(p, cpu, cpu);
		trace_sched_swap_numa(p, cpu, p, cpu);
		trace_sched_wake_idle_without_ipi(cpu);
	}, false);
	char l[5][256];
	snprintf(l[0], sizeof(l[0]), "sched_migrate_task: comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\n", p->comm,
		 p->pid, p->prio, cpu, cpu);
	snprintf(l[1], sizeof(l[1]), "sched_move_numa: pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d "
		 "dst_nid=%d\n", p->pid, p->tgid, ngid, cpu, nid, cpu, nid);
	snprintf(l[2], sizeof(l[2]), "sched_stick_numa: pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d "
		 "dst_nid=%d\n", p->pid, p->tgid, ngid, cpu, nid, cpu, nid);
	snprintf(l[3], sizeof(l[3]), "sched_swap_numa: src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d "
		 "dst_pid=%d dst_tgid=%d dst_ngid=%d dst_cpu=%d dst_nid=%d\n", p->pid, p->tgid, ngid, cpu, nid,
		 p->pid, p->tgid, ngid, cpu, nid);
	snprintf(l[4], sizeof(l[4]), "sched_wake_idle_without_ipi: cpu=%d\n", cpu);
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));

	ktest_tracefs::read("events/sched/sched_swap_numa/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:int dst_nid;\toffset:52;\tsize:4;\tsigned:1;") != nullptr);
	ktest_tracefs::read("events/sched/sched_waking/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:int target_cpu;\toffset:44;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"comm=%s pid=%d prio=%d target_cpu=%03d\"") != nullptr);
	kfree(buf);
}

/*
 * A record of run time or of a statistics span adds its nanoseconds to
 * each perf event counting the event; other records add 1.
 */
void perf_counts_the_measured_spans(struct ktest *t)
{
	static const struct {
		const char *name;
		struct trace_event_call *call;
		const char *filter;
		u64 want;
	} rows[] = {
		{ "sched_stat_runtime", &event_sched_stat_runtime, "vruntime == 4242424242", 987654321ULL + 12345679ULL },
		{ "sched_stat_sleep", &event_sched_stat_sleep, "delay == 777777777 || delay == 3", 777777777ULL + 3 },
		{ "sched_kthread_stop_ret", &event_sched_kthread_stop_ret, "ret == 7777", 2 },
	};
	for (const auto &r : rows) {
		struct perf_event_attr attr = {};
		attr.type = PERF_TYPE_TRACEPOINT;
		attr.size = sizeof(attr);
		attr.config = (u64)r.call->event.type;
		struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		KTEST_ASSERT(t, !IS_ERR(event));
		/* The scheduler's own records of this task stay out of the count. */
		KTEST_CASE_EQ(t, r.name, ftrace_profile_set_filter(event, 0, r.filter), 0);
		u64 enabled, running;
		u64 before = perf_event_read_value(event, &enabled, &running);
		trace_sched_stat_runtime(current, 987654321ULL, 4242424242ULL);
		trace_sched_stat_runtime(current, 12345679ULL, 4242424242ULL);
		trace_sched_stat_sleep(current, 777777777ULL);
		trace_sched_stat_sleep(current, 3);
		trace_sched_kthread_stop_ret(7777);
		trace_sched_kthread_stop_ret(7777);
		KTEST_CASE_EQ(t, r.name, perf_event_read_value(event, &enabled, &running) - before, r.want);
		perf_event_release_kernel_counter(event);
	}
}

/* A thread that only sleeps, counting the times it was woken, until it is stopped. */
struct Sleeper {
	struct task_struct *task = nullptr;
	int woken = 0;

	static int loop(void *arg)
	{
		auto *s = static_cast<Sleeper *>(arg);
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (kthread_should_stop())
				break;
			schedule();
			WRITE_ONCE(s->woken, s->woken + 1);
		}
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	bool start(const char *name)
	{
		task = kthread_run(loop, this, "%s", name);
		if (IS_ERR(task)) {
			task = nullptr;
			return false;
		}
		wait_asleep();
		return true;
	}
	void wait_asleep() const
	{
		while (READ_ONCE(task->state) != TASK_INTERRUPTIBLE || READ_ONCE(task->on_cpu))
			schedule_timeout_uninterruptible(1);
	}
	/* One wake-up once it sleeps again: whether it took one. */
	bool wake()
	{
		const int before = READ_ONCE(woken);
		bool took = wake_up_process(task);
		while (took && READ_ONCE(woken) == before)
			schedule_timeout_uninterruptible(1);
		wait_asleep();
		return took;
	}
	~Sleeper()
	{
		if (task)
			kthread_stop(task);
	}
};

/* The number of a "sched" event, from its "id" file (0 when unreadable). */
u64 sched_event_id(const char *name)
{
	char path[64], buf[32] = {};
	snprintf(path, sizeof(path), "events/sched/%s/id", name);
	ktest_tracefs::read(path, buf, sizeof(buf));
	return simple_strtoull(buf, nullptr, 10);
}

/* A tracepoint counter (with period, sampling each hit) on a task, or null. */
struct perf_event *tp_counter_any(u64 type, struct task_struct *task, u64 period = 0,
				  perf_overflow_handler_t handler = nullptr, void *context = nullptr)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = type;
	attr.sample_period = period;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, task, handler, context);
	return IS_ERR(event) ? nullptr : event;
}

/*
 * The same kept to the records about that task (whose event has a pid
 * field): while the task runs, a wake-up of another one (from an
 * interrupt, say) counts for it too.
 */
struct perf_event *tp_counter(u64 type, struct task_struct *task, u64 period = 0,
			      perf_overflow_handler_t handler = nullptr, void *context = nullptr)
{
	struct perf_event *event = tp_counter_any(type, task, period, handler, context);
	if (!event)
		return nullptr;
	char filter[32];
	snprintf(filter, sizeof(filter), "pid == %d", task->pid);
	if (ftrace_profile_set_filter(event, 0, filter)) {
		perf_event_release_kernel_counter(event);
		return nullptr;
	}
	return event;
}

u64 count_of(struct perf_event *event)
{
	u64 enabled, running;
	return perf_event_read_value(event, &enabled, &running);
}

/* Where the samples of a wake-up counter came from. */
struct WakeSamples {
	int n;
	int bad; /* samples without the firing site's kernel registers */
};

void note_wake_sample(struct perf_event *event, struct perf_sample_data *, struct pt_regs *regs)
{
	auto *s = static_cast<WakeSamples *>(event->overflow_handler_context);
	s->n++;
	if (!regs || regs->cs != __KERNEL_CS || !core_kernel_text(regs->ip))
		s->bad++;
}

/*
 * A counter of the wake-up events on a sleeping thread counts exactly
 * that thread's wake-ups, made by another task while it is off every
 * processor, and samples each with the waker's registers; a second
 * sleeper's wake-ups stay out. Its sleep statistics count the nanoseconds
 * it slept (the waker sleeps two ticks before each wake-up).
 */
void perf_counts_another_tasks_wakeups(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *event;
		bool sample;
	} rows[] = {
		{ "sched_wakeup", "sched_wakeup", false },
		{ "sched_waking", "sched_waking", false },
		{ "sched_wakeup sampled", "sched_wakeup", true },
		{ "sched_waking sampled", "sched_waking", true },
		{ "sched_stat_sleep", "sched_stat_sleep", false },
	};
	Schedstats on(true);
	Sleeper a, b;
	KTEST_ASSERT(t, a.start("ktest-sleep-a") && b.start("ktest-sleep-b"));
	for (const auto &r : rows) {
		WakeSamples samples = {};
		const u64 type = sched_event_id(r.event);
		KTEST_ASSERT(t, type);
		struct perf_event *event = r.sample ? tp_counter(type, a.task, 1, note_wake_sample, &samples)
						    : tp_counter(type, a.task);
		KTEST_ASSERT(t, event);
		const u64 before = count_of(event);
		u64 woken = 0;
		for (int i = 0; i < 5; i++) {
			schedule_timeout_uninterruptible(2);
			woken += a.wake();
			b.wake();
		}
		const u64 got = count_of(event) - before;
		if (!strcmp(r.event, "sched_stat_sleep")) {
			/* Each sleep outlasted the waker's sleep of two ticks: more than one tick. */
			KTEST_CASE_EQ(t, r.name, got >= woken * (NSEC_PER_SEC / HZ), true);
		} else {
			KTEST_CASE_EQ(t, r.name, got, woken);
		}
		if (r.sample) {
			KTEST_CASE_EQ(t, r.name, (u64)samples.n, woken);
			KTEST_CASE_EQ(t, r.name, samples.bad, 0);
		}
		perf_event_release_kernel_counter(event);
	}
}

/* The task-level scratch buffer of this processor, where perf probes build their records. */
extern "C" perf_trace_t *perf_trace_buf[];

/*
 * A counter on the running task takes a wake-up record about itself
 * once. A record of a class that is about no task is not even built
 * while no perf event of its event is scheduled on this processor (the
 * only one counts a sleeping thread); a wake-up record about that thread
 * still is, and counts for it.
 */
void perf_builds_what_has_a_taker(struct ktest *t)
{
	{
		struct perf_event *self = tp_counter(event_sched_waking.event.type, current);
		KTEST_ASSERT(t, self);
		const u64 before = count_of(self);
		for (int i = 0; i < 3; i++)
			trace_sched_waking(current);
		KTEST_EXPECT_EQ(t, count_of(self) - before, 3ULL);
		perf_event_release_kernel_counter(self);
	}
	Sleeper a;
	KTEST_ASSERT(t, a.start("ktest-sleep-a"));
	struct perf_event *stop = tp_counter_any(event_sched_kthread_stop_ret.event.type, a.task);
	struct perf_event *waking = tp_counter(event_sched_waking.event.type, a.task);
	KTEST_ASSERT(t, stop && waking);
	const u64 waking_before = count_of(waking);
	struct trace_entry seen_stop, seen_waking;
	const u16 marker = 0xfeed;
	/*
	 * With interrupts off: an interrupt's exit, past its hard-interrupt
	 * count, wakes the softirq threads, and while sched_waking has a perf
	 * user (waking) the wake-up record, about a task, is built in this
	 * same task-level buffer.
	 */
	unsigned long flags;
	local_irq_save(flags);
	auto *head = reinterpret_cast<struct trace_entry *>(this_cpu_ptr(perf_trace_buf[0]));
	head->type = marker;
	trace_sched_kthread_stop_ret(4321);
	seen_stop = *head;
	head->type = marker;
	trace_sched_waking(a.task);
	seen_waking = *head;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, seen_stop.type, marker);
	KTEST_EXPECT_EQ(t, seen_waking.type, (u16)event_sched_waking.event.type);
	KTEST_EXPECT_EQ(t, count_of(waking) - waking_before, 1ULL);
	KTEST_EXPECT_EQ(t, count_of(stop), 0ULL);
	perf_event_release_kernel_counter(waking);
	perf_event_release_kernel_counter(stop);
}

/*
 * With a program on the wake-up events that lets every record through,
 * a wake-up of a sleeping thread still counts for the thread's counter
 * though no perf event of the event is scheduled on the waker's
 * processor.
 */
void perf_wakeups_pass_a_program(struct ktest *t)
{
	static const struct bpf_insn insns[] = { BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN() };
	static const char *const events[] = { "sched_wakeup", "sched_waking" };
	Sleeper a, b;
	KTEST_ASSERT(t, a.start("ktest-sleep-a") && b.start("ktest-sleep-b"));
	for (const char *ev : events) {
		const u64 type = sched_event_id(ev);
		KTEST_ASSERT(t, type);
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(ARRAY_SIZE(insns)), 0);
		KTEST_ASSERT(t, fp);
		fp->len = ARRAY_SIZE(insns);
		fp->type = BPF_PROG_TYPE_TRACEPOINT;
		memcpy(fp->insnsi, insns, sizeof(insns));
		int err = 0;
		fp = bpf_prog_select_runtime(fp, &err);
		KTEST_ASSERT(t, err == 0);
		/* The program's owner counts the other sleeper, which stays asleep. */
		struct perf_event *owner = tp_counter(type, b.task);
		struct perf_event *event = tp_counter(type, a.task);
		KTEST_ASSERT(t, owner && event);
		KTEST_CASE_EQ(t, ev, perf_trace_attach_bpf((int)type, fp, owner), 0);
		const u64 before = count_of(event);
		u64 woken = 0;
		for (int i = 0; i < 3; i++)
			woken += a.wake();
		KTEST_CASE_EQ(t, ev, count_of(event) - before, woken);
		perf_trace_detach_bpf((int)type, fp, owner);
		synchronize_sched();
		bpf_prog_free(fp);
		perf_event_release_kernel_counter(event);
		perf_event_release_kernel_counter(owner);
	}
}

/* A counting unit of the hardware kind, with room for any number of events. */
constexpr u32 HW_TYPE = 0x5e1d;
int hw_event_init(struct perf_event *event) { return event->attr.type == HW_TYPE ? 0 : -ENOENT; }
int hw_add(struct perf_event *event, int flags)
{
	event->hw.state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
	return 0;
}
void hw_del(struct perf_event *, int) {}
void hw_start(struct perf_event *event, int) { event->hw.state = 0; }
void hw_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void hw_read(struct perf_event *) {}
constinit struct pmu hw_pmu = {
	.entry = LIST_HEAD_INIT(hw_pmu.entry),
	.dev = nullptr,
	.name = "ktest_sched_hw",
	.type = (int)HW_TYPE,
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT,
	.task_ctx_nr = perf_hw_context,
	.event_init = hw_event_init,
	.add = hw_add,
	.del = hw_del,
	.start = hw_start,
	.stop = hw_stop,
	.read = hw_read,
};
bool hw_registered;

long open_on(u32 type, u64 config, pid_t pid, long leader)
{
	struct perf_event_attr attr = {};
	attr.type = type;
	attr.config = config;
	attr.size = sizeof(attr);
	return ktest_perf::open_event(&attr, pid, -1, leader);
}

using ktest_perf::event_of;

/*
 * A wake-up counter of a sleeping thread whose group took a hardware
 * member lives in the thread's hardware context: it still counts the
 * thread's wake-ups.
 */
void perf_counts_wakeups_in_the_hardware_context(struct ktest *t)
{
	if (!hw_registered) {
		KTEST_ASSERT(t, perf_pmu_register(&hw_pmu, "ktest_sched_hw", (int)HW_TYPE) == 0);
		hw_registered = true;
	}
	Sleeper a;
	KTEST_ASSERT(t, a.start("ktest-sleep-a"));
	const u64 type = sched_event_id("sched_waking");
	KTEST_ASSERT(t, type);
	long lead = open_on(PERF_TYPE_TRACEPOINT, type, a.task->pid, -1);
	KTEST_ASSERT(t, lead >= 0);
	long member = open_on(HW_TYPE, 0, a.task->pid, lead);
	struct perf_event *event = event_of(lead);
	if (member >= 0 && event) {
		char filter[32];
		snprintf(filter, sizeof(filter), "pid == %d", a.task->pid);
		KTEST_EXPECT_EQ(t, ftrace_profile_set_filter(event, 0, filter), 0);
		KTEST_EXPECT(t, event->ctx == READ_ONCE(a.task->perf_event_ctxp[perf_hw_context]));
		const u64 before = count_of(event);
		u64 woken = 0;
		for (int i = 0; i < 3; i++)
			woken += a.wake();
		KTEST_EXPECT_EQ(t, count_of(event) - before, woken);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "hardware member: %ld", member);
	}
	if (member >= 0)
		sys_close((unsigned int)member);
	sys_close((unsigned int)lead);
}

/* The instruction pointer of the last sample a counter took. */
void note_sample_ip(struct perf_event *event, struct perf_sample_data *, struct pt_regs *regs)
{
	*static_cast<unsigned long *>(event->overflow_handler_context) = regs ? regs->ip : 0;
}

/* Sites of events of the three kinds of probe: a class's, one with a dynamic field, the core's own. */
noinline void fire_stop_ret() { trace_sched_kthread_stop_ret(4321); }
noinline void fire_console() { trace_console("ktest sample ip\n", 16); }
noinline void fire_rcu_utilization() { trace_rcu_utilization("ktest sample ip"); }

/*
 * A sampled tracepoint event reports the firing function's address as the
 * sample's instruction pointer, not one inside the probes between it and
 * the perf core.
 */
void perf_samples_point_at_the_firing_site(struct ktest *t)
{
	static const struct {
		const char *event;
		void (*fire)();
	} rows[] = {
		{ "sched/sched_kthread_stop_ret", fire_stop_ret },
		{ "printk/console", fire_console },
		{ "rcu/rcu_utilization", fire_rcu_utilization },
	};
	for (const auto &r : rows) {
		char path[64], buf[32] = {};
		snprintf(path, sizeof(path), "events/%s/id", r.event);
		ktest_tracefs::read(path, buf, sizeof(buf));
		const u64 type = simple_strtoull(buf, nullptr, 10);
		KTEST_ASSERT(t, type);
		unsigned long ip = 0;
		struct perf_event *event = tp_counter_any(type, current, 1, note_sample_ip, &ip);
		KTEST_ASSERT(t, event);
		r.fire();
		perf_event_release_kernel_counter(event);
		unsigned long size = 0, offset = 0;
		KTEST_CASE_EQ(t, r.event, kallsyms_lookup_size_offset(ip, &size, &offset) != 0, true);
		KTEST_CASE_EQ(t, r.event, ip - offset, (unsigned long)r.fire);
	}
}

} // namespace

KTEST_SUITE(trace_events_sched, KTEST_CASE(statistics_follow_the_thread), KTEST_CASE(statistics_off_record_nothing),
	    KTEST_CASE(hand_fired_lines_show_the_task), KTEST_CASE(perf_counts_the_measured_spans),
	    KTEST_CASE(perf_counts_another_tasks_wakeups), KTEST_CASE(perf_builds_what_has_a_taker),
	    KTEST_CASE(perf_wakeups_pass_a_program), KTEST_CASE(perf_counts_wakeups_in_the_hardware_context),
	    KTEST_CASE(perf_samples_point_at_the_firing_site));
