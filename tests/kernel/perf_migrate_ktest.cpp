/*
 * A PMU whose counters several processors share (an uncore unit) moves its
 * events when the processor serving them goes: the suite registers a PMU
 * of processor-wide events that records where each operation runs, opens
 * events on one processor, migrates them to another and checks that they
 * left the first (taken off there), arrived on the second (put on there),
 * kept their counts and their disabled state, and that events of other
 * PMUs stayed behind. A task's context follows its task across processors:
 * emptied, left behind while the switch hooks are off, or opened on a task
 * already running elsewhere. Control-group events keep their processor's
 * count of them exact when they move.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/cpu.h>
#include <varno/cgroup.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/fdtable.h>
#include <varno/irq_work.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/smp.h>
#include <varno/string.h>
#include "ktest_user_page.h"

namespace {

/* A type of its own: the other suites' PMUs stay registered. */
constexpr u32 MIG_TYPE = 0x5e2f;

/* Where each event was last put on and taken off, and what it counted. */
struct mig_state {
	int add_cpu = -1, del_cpu = -1;
};

int mig_event_init(struct perf_event *event)
{
	if (event->attr.type != MIG_TYPE)
		return -ENOENT;
	/* Processor-wide only, as an uncore unit's. */
	return event->cpu < 0 ? -EINVAL : 0;
}

mig_state *state_of(struct perf_event *event) { return (mig_state *)event->attr.config; }

int mig_add(struct perf_event *event, int flags)
{
	state_of(event)->add_cpu = (int)smp_processor_id();
	event->hw.state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
	return 0;
}

void mig_del(struct perf_event *event, int)
{
	state_of(event)->del_cpu = (int)smp_processor_id();
	/* Each stint on a processor counts 1. */
	atomic64_add(1, &event->count);
}

void mig_start(struct perf_event *event, int) { event->hw.state = 0; }
void mig_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void mig_read(struct perf_event *) {}

constinit struct pmu mig_pmu = {
	.task_ctx_nr = perf_invalid_context,
	.event_init = mig_event_init,
	.add = mig_add,
	.del = mig_del,
	.start = mig_start,
	.stop = mig_stop,
	.read = mig_read,
};

struct perf_event *open_mig(struct ktest *t, int cpu, mig_state *st)
{
	struct perf_event_attr attr = {};
	attr.type = MIG_TYPE;
	attr.size = sizeof(attr);
	attr.config = (u64)(unsigned long)st;
	struct perf_event *e = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	if (IS_ERR(e)) {
		ktest_fail(t, __FILE__, __LINE__, "open on cpu %d: %ld", cpu, PTR_ERR(e));
		return nullptr;
	}
	return e;
}

void events_move_to_the_new_processor(struct ktest *t)
{
	if (num_online_cpus() < 3) {
		ktest_fail(t, __FILE__, __LINE__, "needs three processors, has %u", num_online_cpus());
		return;
	}
	KTEST_ASSERT(t, !perf_pmu_register(&mig_pmu, "ktest_migrate", (int)MIG_TYPE));
	const int src = 1, dst = 2;
	mig_state st[3];
	struct perf_event *ev[3] = {};
	for (int i = 0; i < 3; i++)
		ev[i] = open_mig(t, src, &st[i]);
	/* A software event on the same processor belongs to another PMU: it stays. */
	struct perf_event_attr sw = {};
	sw.type = PERF_TYPE_SOFTWARE;
	sw.size = sizeof(sw);
	sw.config = PERF_COUNT_SW_CPU_CLOCK;
	struct perf_event *other = perf_event_create_kernel_counter(&sw, src, nullptr, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(other));
	bool opened = ev[0] && ev[1] && ev[2];
	if (opened) {
		perf_event_disable(ev[2]);
		for (int i = 0; i < 2; i++)
			KTEST_CASE_EQ(t, "on the first processor", st[i].add_cpu, src);
		u64 before = atomic64_read(&ev[0]->count);

		perf_pmu_migrate_context(&mig_pmu, src, dst);

		struct row {
			const char *name;
			int i;
			int state;
			int add_cpu, del_cpu;
		} rows[] = {
			{ "moved and running", 0, PERF_EVENT_STATE_ACTIVE, dst, src },
			{ "second event moved", 1, PERF_EVENT_STATE_ACTIVE, dst, src },
			/* Disabled before the move: still disabled, never put on the new processor. */
			{ "disabled stays disabled", 2, PERF_EVENT_STATE_OFF, -1, src },
		};
		for (const row &r : rows) {
			struct perf_event *e = ev[r.i];
			KTEST_CASE_EQ(t, r.name, e->cpu, dst);
			KTEST_CASE_EQ(t, r.name, (int)e->state, r.state);
			KTEST_CASE_EQ(t, r.name, st[r.i].add_cpu, r.add_cpu == -1 ? src : r.add_cpu);
			KTEST_CASE_EQ(t, r.name, st[r.i].del_cpu, r.del_cpu);
		}
		/* The stint on the first processor is kept. */
		KTEST_EXPECT_EQ(t, atomic64_read(&ev[0]->count), before + 1);
		KTEST_EXPECT_EQ(t, other->cpu, src);
		KTEST_EXPECT_EQ(t, (int)other->state, (int)PERF_EVENT_STATE_ACTIVE);
	}
	for (auto *e : ev)
		if (e)
			perf_event_release_kernel_counter(e);
	perf_event_release_kernel_counter(other);
	/* Released where they ended up. */
	if (opened)
		KTEST_EXPECT_EQ(t, st[0].del_cpu, dst);
	perf_pmu_unregister(&mig_pmu);
}

/*
 * A processor going offline takes its events off: they leave its context
 * (taken off the unit there), stay open, count no more and are released
 * as usual; the processor back online starts without them.
 */
void offline_processor_drops_its_events(struct ktest *t)
{
	const int cpu = 3;
	if (num_online_cpus() < 4) {
		ktest_fail(t, __FILE__, __LINE__, "needs four processors, has %u", num_online_cpus());
		return;
	}
	KTEST_ASSERT(t, !perf_pmu_register(&mig_pmu, "ktest_migrate", (int)MIG_TYPE));
	mig_state st;
	struct perf_event *e = open_mig(t, cpu, &st);
	if (e) {
		KTEST_EXPECT_EQ(t, st.add_cpu, cpu);
		KTEST_EXPECT_EQ(t, (int)e->state, (int)PERF_EVENT_STATE_ACTIVE);
		st.add_cpu = -1;
		KTEST_ASSERT(t, cpu_down(cpu) == 0);
		KTEST_EXPECT_EQ(t, st.del_cpu, cpu);
		KTEST_EXPECT(t, list_empty(&e->event_entry));
		KTEST_EXPECT(t, e->state != PERF_EVENT_STATE_ACTIVE);
		KTEST_EXPECT_EQ(t, cpu_up(cpu), 0);
		/* Back online, the event is not put on again. */
		KTEST_EXPECT_EQ(t, st.add_cpu, -1);
		perf_event_release_kernel_counter(e);
	}
	perf_pmu_unregister(&mig_pmu);
}

extern "C" long sys_perf_event_open(struct perf_event_attr __user *attr_uptr, pid_t pid, int cpu, int group_fd,
				   unsigned long flags);

/* An event of the migrating PMU bound to the control group whose directory cg_fd is open on; fd or error. */
long open_mig_cgroup(int cg_fd, int cpu, int group_fd, mig_state *st)
{
	struct perf_event_attr attr = {};
	attr.type = MIG_TYPE;
	attr.size = sizeof(attr);
	attr.config = (u64)(unsigned long)st;
	ktest_user::KernelAccess ka;
	return sys_perf_event_open(&attr, cg_fd, cpu, group_fd, PERF_FLAG_PID_CGROUP);
}

struct perf_event *event_of(long fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct perf_event *e = f.file ? (struct perf_event *)f.file->private_data : nullptr;
	fdput(f);
	return e;
}

/*
 * A group of two control-group events (of the root group, which every
 * task is in) moves to another processor and is closed there; an event
 * of the same group opened there afterwards counts at once: the new
 * processor counted the two arrivals as their departures will be counted.
 */
void cgroup_events_move_with_their_count(struct ktest *t)
{
	if (num_online_cpus() < 3) {
		ktest_fail(t, __FILE__, __LINE__, "needs three processors, has %u", num_online_cpus());
		return;
	}
	struct vfsmount *mnt = vfs_kern_mount(&cgroup2_fs_type, 0, "cgroup2", nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *dir = file_open_root(mnt->mnt_root, mnt, "", O_RDONLY | O_DIRECTORY, 0);
	int cg_fd = IS_ERR(dir) ? (int)PTR_ERR(dir) : get_unused_fd_flags(O_CLOEXEC);
	if (cg_fd >= 0)
		fd_install((unsigned int)cg_fd, dir);
	else if (!IS_ERR(dir))
		fput(dir);
	KTEST_EXPECT(t, cg_fd >= 0);
	if (cg_fd >= 0 && !perf_pmu_register(&mig_pmu, "ktest_migrate", (int)MIG_TYPE)) {
		const int src = 1, dst = 2;
		mig_state st[3];
		long leader = open_mig_cgroup(cg_fd, src, -1, &st[0]);
		long member = leader >= 0 ? open_mig_cgroup(cg_fd, src, (int)leader, &st[1]) : -1;
		KTEST_EXPECT(t, leader >= 0 && member >= 0);
		if (leader >= 0 && member >= 0) {
			KTEST_EXPECT_EQ(t, (int)event_of(member)->state, (int)PERF_EVENT_STATE_ACTIVE);
			perf_pmu_migrate_context(&mig_pmu, src, dst);
			KTEST_EXPECT_EQ(t, (int)event_of(member)->state, (int)PERF_EVENT_STATE_ACTIVE);
			KTEST_EXPECT_EQ(t, st[1].add_cpu, dst);
		}
		const long fds[] = { member, leader };
		for (long fd : fds)
			if (fd >= 0)
				sys_close((unsigned int)fd);
		/* A kernel thread's last close releases later: these are gone before the next opens. */
		flush_delayed_fput();
		long later = open_mig_cgroup(cg_fd, dst, -1, &st[2]);
		KTEST_EXPECT(t, later >= 0);
		if (later >= 0) {
			KTEST_EXPECT_EQ(t, (int)event_of(later)->state, (int)PERF_EVENT_STATE_ACTIVE);
			KTEST_EXPECT_EQ(t, st[2].add_cpu, dst);
			sys_close((unsigned int)later);
			flush_delayed_fput();
		}
		perf_pmu_unregister(&mig_pmu);
	}
	if (cg_fd >= 0)
		sys_close((unsigned int)cg_fd);
	kern_unmount(mnt);
}

struct perf_event *open_task_clock(struct ktest *t, struct task_struct *task)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_TASK_CLOCK;
	struct perf_event *e = perf_event_create_kernel_counter(&attr, -1, task, nullptr, nullptr);
	if (IS_ERR(e)) {
		ktest_fail(t, __FILE__, __LINE__, "open task-clock: %ld", PTR_ERR(e));
		return nullptr;
	}
	return e;
}

/*
 * A thread that naps a millisecond at a time (switching often), spins
 * without switching out by itself, or spins with preemption off (it
 * switches out for nothing, not even another task of its processor).
 */
enum spinner_mode { NAP, SPIN, HOLD };

struct spinner {
	struct task_struct *task;
	volatile int mode;
	volatile bool running;
};

int spinner_fn(void *data)
{
	auto *s = (struct spinner *)data;
	s->running = true;
	while (!kthread_should_stop()) {
		if (s->mode == HOLD) {
			preempt_disable();
			while (s->mode == HOLD)
				cpu_relax();
			preempt_enable();
		} else if (s->mode == SPIN) {
			cpu_relax();
		} else {
			msleep(1);
		}
	}
	return 0;
}

bool spinner_start(struct ktest *t, struct spinner *s, int cpu, int mode)
{
	s->mode = mode;
	s->running = false;
	s->task = kthread_create(spinner_fn, s, "ktest-perfspin");
	if (IS_ERR(s->task)) {
		ktest_fail(t, __FILE__, __LINE__, "thread: %ld", PTR_ERR(s->task));
		return false;
	}
	kthread_bind(s->task, (unsigned int)cpu);
	wake_up_process(s->task);
	for (int i = 0; i < 1000 && !s->running; i++)
		msleep(1);
	KTEST_EXPECT(t, s->running);
	return s->running;
}

void spinner_stop(struct spinner *s)
{
	s->mode = NAP;
	kthread_stop(s->task);
}

/* Its count and the checks that it counted, on the processor given, while the thread ran. */
u64 expect_counting(struct ktest *t, const char *what, struct perf_event *e, int cpu)
{
	u64 enabled, running;
	u64 count = perf_event_read_value(e, &enabled, &running);
	KTEST_CASE_EQ(t, what, (int)e->state, (int)PERF_EVENT_STATE_ACTIVE);
	KTEST_CASE_EQ(t, what, e->oncpu, cpu);
	KTEST_CASE_EQ(t, what, count > 0 && running > 0, true);
	return count;
}

/*
 * An event opened on a task that runs on another processor and had no
 * events when it switched in counts from then on, not only from the
 * task's next switch-in: the context goes on where the task runs.
 */
void event_reaches_a_task_running_elsewhere(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	const int cpu = (int)num_online_cpus() - 1;
	static struct spinner s;
	if (!spinner_start(t, &s, cpu, HOLD))
		return;
	if (struct perf_event *e = open_task_clock(t, s.task)) {
		msleep(50);
		expect_counting(t, "spinning", e, cpu);
		perf_event_release_kernel_counter(e);
	}
	spinner_stop(&s);
}

/* A unit of a task's own with no counter free: its events wait, never on, while their context is. */
constexpr u32 BUSY_TYPE = 0x5e30;

int busy_event_init(struct perf_event *event) { return event->attr.type == BUSY_TYPE ? 0 : -ENOENT; }
int busy_add(struct perf_event *, int) { return -EAGAIN; }
void busy_del(struct perf_event *, int) {}

constinit struct pmu busy_pmu = {
	.task_ctx_nr = perf_hw_context,
	.event_init = busy_event_init,
	.add = busy_add,
	.del = busy_del,
	.start = mig_start,
	.stop = mig_stop,
	.read = mig_read,
};

/*
 * A disable an event's overflow asked for, run from another processor
 * while the event waits for a counter in its task's context, which is on
 * where the task runs: the disable follows the task there and the event
 * ends up off (taken here, it would find a context it may not touch).
 */
void pending_disable_reaches_a_waiting_event(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	const int cpu = (int)num_online_cpus() - 1;
	KTEST_ASSERT(t, !perf_pmu_register(&busy_pmu, "ktest_busy", (int)BUSY_TYPE));
	static struct spinner s;
	if (spinner_start(t, &s, cpu, SPIN)) {
		struct perf_event_attr attr = {};
		attr.type = BUSY_TYPE;
		attr.size = sizeof(attr);
		struct perf_event *e = perf_event_create_kernel_counter(&attr, -1, s.task, nullptr, nullptr);
		KTEST_EXPECT(t, !IS_ERR(e));
		if (!IS_ERR(e)) {
			/* The spinner yields to that processor's threads now and then: its context is on most of the time. */
			msleep(20);
			/*
			 * Both read under the context's lock: each try to put the event
			 * on marks it active until its unit refuses, and the spinner's
			 * context goes on again every time the spinner comes back.
			 */
			int state = -1;
			bool ctx_on = false;
			for (int i = 0; i < 200 && !ctx_on; i++) {
				if (i)
					msleep(1);
				RawSpinLockIrq guard{ e->ctx->lock };
				state = e->state;
				ctx_on = e->ctx->is_active != 0;
			}
			KTEST_EXPECT_EQ(t, ctx_on, true);
			KTEST_EXPECT_EQ(t, state, (int)PERF_EVENT_STATE_INACTIVE);
			/* Asked for on the first processor, as an overflow there would. */
			migrate_disable();
			WRITE_ONCE(e->pending_disable, 1);
			if (smp_processor_id() == 0)
				irq_work_queue(&e->pending);
			else
				irq_work_queue_on(&e->pending, 0);
			migrate_enable();
			for (int i = 0; i < 200 && READ_ONCE(e->state) != PERF_EVENT_STATE_OFF; i++)
				msleep(1);
			KTEST_EXPECT_EQ(t, (int)e->state, (int)PERF_EVENT_STATE_OFF);
			perf_event_release_kernel_counter(e);
		}
		spinner_stop(&s);
	}
	perf_pmu_unregister(&busy_pmu);
}

/*
 * A task's context emptied while its task runs on one processor, the
 * switch hooks gone off (the last user's leaving takes a second) before
 * the task switched out there, the task moved to another processor and a
 * new event opened on it while it runs there: the context must not be
 * taken for one still scheduled on the first processor. Opening returns,
 * the new event counts on the second processor, and the task's switches
 * there take it off and put it on again (a stale context warns at the
 * first switch-out).
 */
void task_context_follows_its_task(struct ktest *t)
{
	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three processors");
	const int first = (int)num_online_cpus() - 1, second = first - 1;
	static struct spinner s;
	if (!spinner_start(t, &s, first, NAP))
		return;
	struct perf_event *e = open_task_clock(t, s.task);
	if (e) {
		/*
		 * Switched in with the event in place, then running on
		 * without switching out: nothing switches it out until the
		 * hooks are off.
		 */
		msleep(20);
		s.mode = HOLD;
		msleep(20);
		expect_counting(t, "on the first processor", e, first);
		perf_event_release_kernel_counter(e);
		msleep(1500);
		s.mode = NAP;
		msleep(20);
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(s.task, cpumask_of((unsigned int)second)), 0);
		/* Switched in there while the hooks were off: its next switch-out is the first they see. */
		s.mode = SPIN;
		msleep(20);
		e = open_task_clock(t, s.task);
	}
	if (e) {
		/* Held running there, so that what it shows holds still. */
		s.mode = HOLD;
		msleep(20);
		u64 count = expect_counting(t, "moved", e, second);
		s.mode = NAP;
		msleep(20);
		u64 enabled, running;
		KTEST_EXPECT(t, perf_event_read_value(e, &enabled, &running) > count);
		perf_event_release_kernel_counter(e);
	}
	spinner_stop(&s);
}

} // namespace

KTEST_SUITE(perf_migrate, KTEST_CASE(events_move_to_the_new_processor), KTEST_CASE(offline_processor_drops_its_events),
	    KTEST_CASE(task_context_follows_its_task), KTEST_CASE(event_reaches_a_task_running_elsewhere),
	    KTEST_CASE(pending_disable_reaches_a_waiting_event), KTEST_CASE(cgroup_events_move_with_their_count));
