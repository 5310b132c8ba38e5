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
#include <varno/perf_event.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/trace_events_sched.h>
#include <varno/tracing.h>
#include <varno/wait.h>
#include "ktest_log.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"
#include "../../kernel/sched/sched.h"

extern struct trace_event_call event_sched_stat_runtime, event_sched_stat_sleep, event_sched_kthread_stop_ret;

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

} // namespace

KTEST_SUITE(trace_events_sched, KTEST_CASE(statistics_follow_the_thread), KTEST_CASE(statistics_off_record_nothing),
	    KTEST_CASE(hand_fired_lines_show_the_task), KTEST_CASE(perf_counts_the_measured_spans));
