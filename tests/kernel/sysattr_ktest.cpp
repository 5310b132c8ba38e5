/*
 * Process attributes in the running kernel: priorities, resource limits,
 * usage and times, process groups and sessions, the system's names, the
 * system summary, personality, membarrier and kcmp. Scenarios that change
 * the caller run in a child process (ktest_child.h).
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/sched/policy.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/process_calls.h>
#include <varno/personality.h>
#include <varno/utsname.h>
#include <varno/rwsem.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/delay.h>
#include <varno/ctype.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sysinfo.h>
#include <uapi/varno/wait.h>
#include <varno/sched/mm.h>
#include <varno/mmu_context.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/mm_fault.h>
#include <varno/uaccess.h>
#include <varno/err.h>
#include <uapi/varno/mman.h>
#include <varno/anon_inodes.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include "ktest_child.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"

namespace {

using ktest_child::become;
using ktest_child::Ids;
using ktest_child::KernelAccess;
using ktest_child::run_in_child;
using ktest_user::UserPage;

// One ordinary user for all four ids. Tests pass it to become() inside a child, so the test
// thread's own credentials stay as they were.
constexpr Ids USER = { 1000, 1000, 1000, 1000 };
// Not null, so a handler that takes null to mean "not wanted" still tries the copy and has to
// answer -EFAULT.
void *const WILD = reinterpret_cast<void *>(8);

/* ------------------------------------------------------------ priorities */

void priorities_follow_the_nice_convention(struct ktest *t)
{
	// The steps run in table order against one process, so each expectation depends on the nice
	// value left by the steps before it. For a get step the nice column is unused.
	struct Step {
		const char *name;
		bool get;
		int which, who, nice;
		// A successful get returns 20 - nice, which keeps it between 1 and 40 and apart from the
		// negative error codes: nice 10 reads as 10, nice 19 as 1.
		long ret;
	};
	/* who -1 stands for the child's own pid, -2 for pid 1 (another user's process). */
	static const Step steps[] = {
		{ "raise to 10", false, PRIO_PROCESS, 0, 10, 0 },
		{ "reads 20 - 10", true, PRIO_PROCESS, 0, 0, 10 },
		{ "own pid", true, PRIO_PROCESS, -1, 0, 10 },
		{ "group clamped to 19", false, PRIO_PGRP, 0, 100, 0 },
		{ "group reads 20 - 19", true, PRIO_PGRP, 0, 0, 1 },
		{ "user reads 20 - 19", true, PRIO_USER, 0, 0, 1 },
		{ "lower below the ceiling", false, PRIO_PROCESS, 0, -5, -EACCES },
		{ "still 19", true, PRIO_PROCESS, 0, 0, 1 },
		{ "another user's process", false, PRIO_PROCESS, -2, 5, -EPERM },
		{ "no such process", true, PRIO_PROCESS, 0x3ffffff, 0, -ESRCH },
		{ "no such group", false, PRIO_PGRP, 0x3ffffff, 0, -ESRCH },
		{ "user without processes", true, PRIO_USER, 31337, 0, -ESRCH },
		{ "bad which", true, 3, 0, 0, -EINVAL },
		{ "negative which", false, -1, 0, 0, -EINVAL },
	};
	// Filled by the child through the reference capture and checked here after run_in_child() has
	// returned, so the child itself makes no test assertions.
	long got[sizeof(steps) / sizeof(steps[0])] = {};

	int code = run_in_child([&]() {
		// Each setup failure has its own exit code, so a code other than 0 in the parent tells
		// which step went wrong.
		if (become(USER, USER, false))
			return 1;
		/* A group of its own, so that PRIO_PGRP 0 names only this process. */
		if (sys_setsid() <= 0)
			return 2;
		// The limit permits nice values down to 20 minus itself. With 0 no lowering is allowed:
		// going from 19 to -5 would need a limit of 25, hence the -EACCES step.
		current->signal->rlim[RLIMIT_NICE].rlim_cur = 0;
		for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			const Step &s = steps[i];
			// The child's pid is known only at run time, so the constant table holds placeholders
			// that are resolved here. A who of 0 passes through unchanged and means the caller.
			int who = s.who == -1 ? task_pid_vnr(current) : s.who == -2 ? 1 : s.who;
			got[i] = s.get ? sys_getpriority(s.which, who) : sys_setpriority(s.which, who, s.nice);
		}
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	// Compares every recorded result under its step name. If setup failed in the child, the
	// entries are still 0 and many of these checks fail along with the exit code.
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
		KTEST_CASE_EQ(t, steps[i].name, got[i], steps[i].ret);
}

/* ------------------------------------------------------------ limits */

void rlimit_rules(struct ktest *t)
{
	// Each step is one setrlimit followed by one getrlimit on the same resource. The core steps
	// form a chain: two refusals leave 100/200, the third step stores 50/150, and the next refusal
	// must leave that pair alone.
	struct Step {
		const char *name;
		unsigned int resource;
		unsigned long cur, max;
		long ret;
		// Not compared for the resource number past the end, where getrlimit fails as well.
		unsigned long want_cur, want_max; /* what getrlimit reads afterwards */
	};
	static const Step steps[] = {
		{ "cur above max", RLIMIT_CORE, 10, 5, -EINVAL, 100, 200 },
		{ "raise the hard limit", RLIMIT_CORE, 100, 300, -EPERM, 100, 200 },
		{ "lower the hard limit", RLIMIT_CORE, 50, 150, 0, 50, 150 },
		{ "no way back", RLIMIT_CORE, 50, 200, -EPERM, 50, 150 },
		{ "soft up to hard", RLIMIT_CORE, 150, 150, 0, 150, 150 },
		{ "cpu soft 0 stores 1", RLIMIT_CPU, 0, 100, 0, 1, 100 },
		{ "open files above nr_open", RLIMIT_NOFILE, 10, 0, -EPERM, 64, 64 },
		{ "resource 16", RLIM_NLIMITS, 1, 1, -EINVAL, 0, 0 },
	};
	// ret is the setrlimit result, get the getrlimit result, and now the pair read back after the
	// attempt.
	struct {
		long ret;
		long get;
		struct rlimit now;
	} got[sizeof(steps) / sizeof(steps[0])] = {};

	int code = run_in_child([&]() {
		// The refusals with -EPERM depend on this: a caller with the privilege to raise hard
		// limits would get 300 accepted.
		if (become(USER, USER, false))
			return 1;
		/* The starting points, set while nothing checks them. */
		current->signal->rlim[RLIMIT_CORE] = { 100, 200 };
		// The hard limit already equals the 100 that the cpu step passes, so that step changes the
		// soft value alone and needs no privilege.
		current->signal->rlim[RLIMIT_CPU] = { RLIM_INFINITY, 100 };
		// The refused open-files step must read back this pair untouched.
		current->signal->rlim[RLIMIT_NOFILE] = { 64, 64 };
		// While this object lives, the handlers accept pointers to kernel memory, here &r and
		// &got[i].now. It has to be declared before the first such call.
		KernelAccess ka;
		for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			const Step &s = steps[i];
			// nr_open is a run-time setting, so the table's max of 0 for open files is a filler,
			// replaced here by one more than the setting.
			struct rlimit r = { s.cur, s.resource == RLIMIT_NOFILE ? sysctl_nr_open + 1UL : s.max };
			got[i].ret = sys_setrlimit(s.resource, &r);
			got[i].get = sys_getrlimit(s.resource, &got[i].now);
		}
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		const Step &s = steps[i];
		KTEST_CASE_EQ(t, s.name, got[i].ret, s.ret);
		// There is no slot to read back for this resource, so the get must fail too and the value
		// checks are skipped.
		if (s.resource >= RLIM_NLIMITS) {
			KTEST_CASE_EQ(t, s.name, got[i].get, -EINVAL);
			continue;
		}
		KTEST_CASE_EQ(t, s.name, got[i].get, 0);
		KTEST_CASE_EQ(t, s.name, got[i].now.rlim_cur, s.want_cur);
		KTEST_CASE_EQ(t, s.name, got[i].now.rlim_max, s.want_max);
	}
}

/*
 * A CPU-time limit whose ticks pass 64 bits is one the process never
 * reaches: setrlimit and a fork under it arm no profiling expiry within
 * reach (the product wrapped to 134 ticks, at HZ 250, expired at once).
 */
void cpu_limit_beyond_the_tick_range(struct ktest *t)
{
	// The first value is the smallest number of seconds whose product with HZ leaves 64 bits. At
	// HZ 250 it is 73786976294838207, and times 250 that is 2^64 + 134. The second is the largest
	// value that is still a finite limit, one below RLIM_INFINITY.
	static const unsigned long limits[] = { U64_MAX / HZ + 1, U64_MAX - 1 };

	for (unsigned long secs : limits) {
		// The zero start values fail the checks below if the child ends before it records
		// anything.
		u64 set_expiry = 0, fork_expiry = 0;
		long ret = -1;
		int code = run_in_child([&]() {
			struct signal_struct *sig = current->signal;
			// With an infinite hard limit every soft value is within bounds, so setrlimit cannot
			// refuse for lack of privilege.
			sig->rlim[RLIMIT_CPU] = { RLIM_INFINITY, RLIM_INFINITY };
			// The expiry is cleared under the lock so that whatever is read after setrlimit was
			// put there by that call and is not left from the fork.
			spin_lock_irq(&current->sighand->siglock);
			sig->cputime_expires.stime = 0;
			spin_unlock_irq(&current->sighand->siglock);
			struct rlimit r = { secs, RLIM_INFINITY };
			KernelAccess ka;
			ret = sys_setrlimit(RLIMIT_CPU, &r);
			set_expiry = READ_ONCE(sig->cputime_expires.stime);
			// Forked while the new limit is in force, so the expiry read inside is the one set up
			// by fork. Its exit code becomes the outer child's, and one check in the parent covers
			// both levels.
			return run_in_child([&]() {
				fork_expiry = READ_ONCE(current->signal->cputime_expires.stime);
				return 0;
			});
		});
		KTEST_EXPECT_EQ(t, code, 0);
		KTEST_EXPECT_EQ(t, ret, 0);
		/* Nothing a process may run for: above half of the range. */
		KTEST_EXPECT(t, set_expiry > U64_MAX / 2);
		// A wrapped product such as 134 lies far below this bound, while an expiry held at the top
		// of the range lies above it.
		KTEST_EXPECT(t, fork_expiry > U64_MAX / 2);
	}
}

// Checks the copies to and from user memory at the very end of a mapped page, where a structure
// either just fits or runs over by half.
void rlimit_user_memory(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_at_end();
	// The structure's last byte is the page's last byte, so a handler that touched even one byte
	// more would fault.
	auto *rl = reinterpret_cast<struct rlimit *>(up.end() - sizeof(struct rlimit));
	// Just 8 of the 16 bytes lie inside the page: rlim_cur fits and rlim_max does not, so a copy
	// of the whole structure must fail.
	auto *half = reinterpret_cast<struct rlimit *>(up.end() - 8);

	KTEST_EXPECT_EQ(t, sys_getrlimit(RLIMIT_STACK, rl), 0);
	KTEST_EXPECT_EQ(t, rl->rlim_cur, current->signal->rlim[RLIMIT_STACK].rlim_cur);
	// The same half-fitting address is tried for reading out, for setting and for the old form,
	// since each handler does its own copy.
	KTEST_EXPECT_EQ(t, sys_getrlimit(RLIMIT_STACK, half), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_getrlimit(RLIMIT_STACK, static_cast<struct rlimit *>(WILD)), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_STACK, half), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_old_getrlimit(RLIMIT_STACK, half), -EFAULT);
	// The pointer is good here, so the error can come from the resource number alone.
	KTEST_EXPECT_EQ(t, sys_old_getrlimit(RLIM_NLIMITS, rl), -EINVAL);
	/* The old form caps each value at 0x7fffffff. */
	KTEST_EXPECT_EQ(t, sys_old_getrlimit(RLIMIT_CPU, rl), 0);
	// Both values show the cap because this task's CPU limit is infinite. The prlimit64 call below
	// reads the same resource and sees the full 64-bit infinity.
	KTEST_EXPECT_EQ(t, rl->rlim_cur, 0x7fffffff);
	KTEST_EXPECT_EQ(t, rl->rlim_max, 0x7fffffff);
	auto *r64 = reinterpret_cast<struct rlimit64 *>(up.end() - sizeof(struct rlimit64));
	// Pid 0 means the caller, and a null new limit makes the call a pure read.
	KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CPU, nullptr, r64), 0);
	KTEST_EXPECT_EQ(t, r64->rlim_cur, RLIM64_INFINITY);
	KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CPU, nullptr, reinterpret_cast<struct rlimit64 *>(half)),
			-EFAULT);
	KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIM_NLIMITS, nullptr, r64), -EINVAL);
	// The tests use 0x3ffffff wherever they need a pid that no process has.
	KTEST_EXPECT_EQ(t, sys_prlimit64(0x3ffffff, RLIMIT_CPU, nullptr, r64), -ESRCH);
}

/* prlimit64 on another process: refused to a stranger, applied for a privileged caller. */
void prlimit_on_another_process(struct ktest *t)
{
	// Static, so that the lambda needs no capture. 1 means the target runs, 2 lets it exit. It is
	// reset on entry because a static keeps its value from an earlier run.
	static volatile int stage;
	stage = 0;
	// The soft value comes back as an exit code, which has 8 bits, so it must stay below 256.
	struct rlimit64 new_lim = { 77, 88 }, old_lim = {};
	long unpriv = 0;

	/* The target: root, waits until told, then reports its open-files limit. */
	auto target = []() -> int {
		WRITE_ONCE(stage, 1);
		while (READ_ONCE(stage) != 2)
			msleep(1);
		// Read after the release, so the exit code shows the limit that the other process stored
		// meanwhile.
		return (int)current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
	};
	// The child gets a pointer to a lambda on this stack. The function must therefore not return
	// before the wait at its end has collected the child.
	pid_t pid = kernel_thread(ktest_child::trampoline<decltype(target)>, &target, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	// The limit is tried only once the target is known to be running.
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(stage) == 1; }));

	int code = run_in_child([&]() {
		if (become(USER, USER, false))
			return 1;
		KernelAccess ka;
		// The refused attempt comes before the privileged one, so the old value read there also
		// shows whether the refusal left the limit alone.
		unpriv = sys_prlimit64(pid, RLIMIT_NOFILE, &new_lim, nullptr);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, unpriv, -EPERM);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_prlimit64(pid, RLIMIT_NOFILE, &new_lim, &old_lim), 0);
	}
	// The target inherited its limits from this task, so equality means that the unprivileged call
	// changed nothing.
	KTEST_EXPECT_EQ(t, old_lim.rlim_cur, current->signal->rlim[RLIMIT_NOFILE].rlim_cur);
	// Must follow the privileged call, since the target reads its limit as soon as it sees 2.
	WRITE_ONCE(stage, 2);
	int status = 0;
	KernelAccess ka;
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
	// The exit code sits in bits 8 to 15 of the wait status: 77 arrives as 0x4d00.
	KTEST_EXPECT_EQ(t, (status >> 8) & 0xff, 77);
}

/* ------------------------------------------------------------ usage and times */

void rusage_and_times(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_at_end();
	auto *ru = reinterpret_cast<struct rusage *>(up.end() - sizeof(struct rusage));
	// Both structures end at the page's end and so overlap. sys_times() overwrites part of *ru, so
	// every use of ru has to come before it.
	auto *tms = reinterpret_cast<struct tms *>(up.end() - sizeof(struct tms));

	// RUSAGE_BOTH is a selector for use inside the kernel and must be refused from a system call.
	// 2 is the first number past RUSAGE_THREAD.
	static const struct {
		int who;
		long ret;
	} whos[] = { { RUSAGE_SELF, 0 }, { RUSAGE_CHILDREN, 0 }, { RUSAGE_THREAD, 0 }, { RUSAGE_BOTH, -EINVAL },
		     { 2, -EINVAL } };
	for (const auto &w : whos)
		KTEST_CASE_EQ(t, "who", sys_getrusage(w.who, ru), w.ret);
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, reinterpret_cast<struct rusage *>(up.end() - 8)), -EFAULT);

	/*
	 * A child that switches away of its own three times: its switches reach
	 * the parent's children's totals. A sleep whose timer fires before the
	 * child gets to switch (a stalled host) is no switch, so it sleeps until
	 * it has counted three.
	 */
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, ru), 0);
	// The total covers all children collected so far, including those of other tests, so only the
	// growth from here counts.
	long before = ru->ru_nvcsw;
	int code = run_in_child([]() {
		const unsigned long n0 = current->nvcsw;
		// The bound of 1000 rounds makes a child that is never switched out end with code 1
		// instead of looping for good.
		for (int i = 0; i < 1000 && current->nvcsw - n0 < 3; i++)
			msleep(1);
		return current->nvcsw - n0 >= 3 ? 0 : 1;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, ru), 0);
	// At least three, not exactly three: the child may also switch away outside its loop.
	KTEST_EXPECT(t, ru->ru_nvcsw >= before + 3);
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_THREAD, ru), 0);
	// Equality holds because the task does not sleep between the call and the comparison. Being
	// preempted is counted separately, as an involuntary switch.
	KTEST_EXPECT_EQ(t, ru->ru_nvcsw, (long)current->nvcsw);

	long ticks = sys_times(tms);
	KTEST_EXPECT(t, ticks > 0);
	KTEST_EXPECT(t, tms->tms_utime >= 0 && tms->tms_stime >= 0 && tms->tms_cutime >= 0);
	// A null buffer is allowed and leaves the return value, the tick count, as the sole result. It
	// must not run backwards.
	long again = sys_times(nullptr);
	KTEST_EXPECT(t, again >= ticks);
	KTEST_EXPECT_EQ(t, sys_times(reinterpret_cast<struct tms *>(up.end() - 8)), -EFAULT);
}

/*
 * A process whose memory map holds 20 written pages: its own and its
 * thread's usage report at least those pages as the resident maximum,
 * its children's usage (it has none) nothing.
 */
void rusage_counts_the_live_memory_map(struct ktest *t)
{
	constexpr unsigned long PAGES = 20;
	// Static, so the captureless lambda in the child can write them and the parent can read them
	// afterwards. They are cleared first because an earlier run's numbers would otherwise remain.
	static struct rusage self, thread, children;
	memset(&self, 0, sizeof(self));
	memset(&thread, 0, sizeof(thread));
	memset(&children, 0, sizeof(children));

	int code = run_in_child([]() {
		// A kernel thread has no user memory map, so the child makes one and holds the reference
		// until mmput().
		struct mm_struct *mm = mm_alloc();
		if (!mm)
			return 1;
		use_mm(mm);
		// Chooses where mappings go in the new map. It has to come before vm_mmap(), which looks
		// for a free range by that layout.
		arch_pick_mmap_layout(mm);
		/* The map counts as the task's own, not a borrowed one. */
		current->flags &= ~PF_KTHREAD;
		// Errors are kept here rather than returned at once, so that every path from here on
		// reaches the cleanup that gives the map back.
		int ret = 0;
		unsigned long area = vm_mmap(nullptr, 0, PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, 0);
		if (IS_ERR_VALUE(area))
			ret = 2;
		// One write to each page makes each of them resident, since mapping alone allocates
		// nothing. The loop is skipped if the mapping failed and stops at the first failed write.
		for (unsigned long i = 0; !ret && i < PAGES; i++)
			if (put_user(i, (unsigned long __user *)(area + i * PAGE_SIZE)))
				ret = 3;
		/* The faults' counts wait in the task's cache until folded into the map. */
		sync_mm_rss(mm);
		// Taken while the map is still attached, because the resident count is read from the live
		// map.
		k_getrusage(current, RUSAGE_SELF, &self);
		k_getrusage(current, RUSAGE_THREAD, &thread);
		k_getrusage(current, RUSAGE_CHILDREN, &children);
		// Undoes the setup in reverse order: the task is a kernel thread again before it lets go
		// of the map, and the last reference is dropped after that.
		current->flags |= PF_KTHREAD;
		unuse_mm(mm);
		mmput(mm);
		return ret;
	});
	KTEST_ASSERT(t, code == 0);
	// ru_maxrss is in KiB. With 4096-byte pages this is 20 * 4 = 80.
	const long want_kib = (long)(PAGES * (PAGE_SIZE / 1024));
	KTEST_EXPECT(t, self.ru_maxrss >= want_kib);
	KTEST_EXPECT(t, thread.ru_maxrss >= want_kib);
	KTEST_EXPECT_EQ(t, children.ru_maxrss, 0);
}

/* ------------------------------------------------------------ groups and sessions */

/*
 * A session leader (the child) with a child of its own: the grandchild may
 * be moved into a new group or an existing group of the session, but not
 * into a group elsewhere, and not once it has run a program.
 */
void process_groups_and_sessions(struct ktest *t)
{
	// Return values gathered in the child and checked by the parent. gc_pgid and gc_back hold
	// condensed answers: the first is 1 for a match, the second 0 for success and -1 otherwise.
	struct Results {
		pid_t self;
		long sid, again, getsid0, getpgid0, getpgrp, leader_setpgid;
		long bad_pgid, no_task, own_group, gc_pgid, gc_to_missing, gc_back, gc_setsid, after_exec;
		long getsid_gc, getpgid_missing;
	} r{};
	// The two processes take turns through this: 1, the grandchild runs; 2, it has been given its
	// own group and may try setsid; 3, it has dropped its flag; 4, it may exit.
	static volatile int gc_stage;

	int code = run_in_child([&]() {
		r.self = task_pid_vnr(current);
		r.sid = sys_setsid();
		// The first call made this process a group leader, and a group leader may not start a
		// session.
		r.again = sys_setsid();
		r.getsid0 = sys_getsid(0);
		r.getpgid0 = sys_getpgid(0);
		r.getpgrp = sys_getpgrp();
		// A session leader must stay in its own group, so even a request for the group it is
		// already in is refused.
		r.leader_setpgid = sys_setpgid(0, 0);
		r.bad_pgid = sys_setpgid(0, -1);
		r.no_task = sys_setpgid(0x3ffffff, 0);
		r.getpgid_missing = sys_getpgid(0x3ffffff);

		// Reset before the thread starts. Otherwise a 4 left from an earlier run could be taken
		// for a signal of this one.
		gc_stage = 0;
		auto grandchild = []() -> int {
			WRITE_ONCE(gc_stage, 1);
			while (READ_ONCE(gc_stage) == 1)
				msleep(1);
			/* Now a group leader of its own: setsid must refuse. */
			long ret = sys_setsid();
			/* As if it had run a program since fork. */
			current->flags &= ~PF_FORKNOEXEC;
			WRITE_ONCE(gc_stage, 3);
			while (READ_ONCE(gc_stage) != 4)
				msleep(1);
			// The setsid result travels in the exit status, so a wrong answer there turns into
			// code 2 of the child.
			return ret == -EPERM ? 0 : 1;
		};
		// Started after setsid(), so that it is born into the new session. The group changes below
		// need caller and target in the same session.
		pid_t gc = kernel_thread(ktest_child::trampoline<decltype(grandchild)>, &grandchild, SIGCHLD);
		if (gc <= 0)
			return 1;
		while (READ_ONCE(gc_stage) != 1)
			msleep(1);
		r.getsid_gc = sys_getsid(gc);
		// A group of 0 means the target's own pid, so this makes the grandchild the leader of a
		// new group.
		r.own_group = sys_setpgid(gc, 0);
		r.gc_pgid = sys_getpgid(gc) == gc;
		r.gc_to_missing = sys_setpgid(gc, 0x3ffff00);
		r.gc_back = sys_setpgid(gc, r.self);
		// Folds two conditions into one result: the call succeeded, and the grandchild is really
		// in the leader's group again.
		r.gc_back = r.gc_back == 0 && sys_getpgid(gc) == r.self ? 0 : -1;
		// Back to a group of its own before stage 2. The grandchild's setsid is refused only
		// because it leads a group.
		sys_setpgid(gc, gc);
		WRITE_ONCE(gc_stage, 2);
		while (READ_ONCE(gc_stage) != 3)
			msleep(1);
		// Same request as the one that succeeded earlier. The cleared PF_FORKNOEXEC is what makes
		// it fail now, and the grandchild is held in stage 3 so that it still exists.
		r.after_exec = sys_setpgid(gc, r.self);
		WRITE_ONCE(gc_stage, 4);
		int status = 0;
		KernelAccess ka;
		// A status of 0 means both a normal exit and the expected -EPERM from setsid.
		if (kernel_wait4(gc, &status, 0, nullptr) != gc || status != 0)
			return 2;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, r.sid, r.self);
	KTEST_EXPECT_EQ(t, r.again, -EPERM);
	KTEST_EXPECT_EQ(t, r.getsid0, r.self);
	KTEST_EXPECT_EQ(t, r.getpgid0, r.self);
	KTEST_EXPECT_EQ(t, r.getpgrp, r.self);
	KTEST_EXPECT_EQ(t, r.leader_setpgid, -EPERM);
	KTEST_EXPECT_EQ(t, r.bad_pgid, -EINVAL);
	KTEST_EXPECT_EQ(t, r.no_task, -ESRCH);
	KTEST_EXPECT_EQ(t, r.getpgid_missing, -ESRCH);
	KTEST_EXPECT_EQ(t, r.getsid_gc, r.self);
	KTEST_EXPECT_EQ(t, r.own_group, 0);
	KTEST_EXPECT(t, r.gc_pgid);
	KTEST_EXPECT_EQ(t, r.gc_to_missing, -EPERM);
	KTEST_EXPECT_EQ(t, r.gc_back, 0);
	KTEST_EXPECT_EQ(t, r.after_exec, -EACCES);
}

/* setpgid on a process that is neither the caller nor its child. */
void setpgid_on_a_stranger(struct ktest *t)
{
	long ret = 0;
	int code = run_in_child([&]() {
		// Pid 1 exists, yet the answer is "no such process": setpgid looks no further than the
		// caller and its children.
		ret = sys_setpgid(1, 0);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, ret, -ESRCH);
}

/* ------------------------------------------------------------ names */

/* The expected release under the 2.6 personality, from the real release string. */
void expected_uname26(char *buf, size_t size, const char *release)
{
	const char *p = release;
	unsigned int minor = 0;
	int dots = 0;

	for (; *p; p++) {
		if (*p == '.') {
			if (++dots == 3)
				break;
			continue;
		}
		if (!isdigit(*p))
			break;
		// Digits of the first and third numbers are passed over; those after the first dot build
		// the minor number.
		if (dots == 1)
			minor = minor * 10 + (unsigned int)(*p - '0');
	}
	snprintf(buf, size, "2.6.%u%s", minor + 60, p);
}

// Reads the same names through the new, old and oldest layouts, first plain and then under two
// personalities. It runs in the calling task, so the personality has to be put back at the end.
void uname_layouts_and_overrides(struct ktest *t)
{
	struct new_utsname *u = static_cast<struct new_utsname *>(kzalloc(sizeof(*u), GFP_KERNEL));
	struct old_utsname *o = static_cast<struct old_utsname *>(kzalloc(sizeof(*o), GFP_KERNEL));
	struct oldold_utsname oo;
	KTEST_ASSERT(t, u && o);
	unsigned int saved = current->personality;
	char want[65];

	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_newuname(u), 0);
		KTEST_EXPECT_STREQ(t, u->sysname, init_uts_ns.name.sysname);
		KTEST_EXPECT_STREQ(t, u->release, init_uts_ns.name.release);
		KTEST_EXPECT_STREQ(t, u->machine, "x86_64");
		KTEST_EXPECT_EQ(t, sys_olduname(&oo), 0);
		// The oldest layout has 9-byte fields, so a name keeps at most 8 characters: one of 5
		// reads as 5, one of 12 as 8.
		KTEST_EXPECT_EQ(t, strnlen(oo.sysname, 9), min(strlen(init_uts_ns.name.sysname), (size_t)8));
		KTEST_EXPECT_EQ(t, strncmp(oo.release, init_uts_ns.name.release, 8), 0);
		// The terminator must be there even when the release was cut.
		KTEST_EXPECT_EQ(t, oo.release[8], 0);
		KTEST_EXPECT_EQ(t, sys_uname(nullptr), -EFAULT);
		KTEST_EXPECT_EQ(t, sys_olduname(nullptr), -EFAULT);

		// The override applies to what the calls report; the stored names stay as they are, which
		// lets the next line derive the expected text from them.
		current->personality = PER_NATIVE | UNAME26;
		expected_uname26(want, sizeof(want), init_uts_ns.name.release);
		KTEST_EXPECT_EQ(t, sys_newuname(u), 0);
		KTEST_EXPECT_STREQ(t, u->release, want);
		KTEST_EXPECT_EQ(t, sys_uname(o), 0);
		KTEST_EXPECT_STREQ(t, o->release, want);
		KTEST_EXPECT_EQ(t, strncmp(u->release, "2.6.", 4), 0);

		// Replaces the whole word, so UNAME26 is gone as well and the real release must show again
		// beside the 32-bit machine name.
		current->personality = PER_NATIVE32;
		KTEST_EXPECT_EQ(t, sys_newuname(u), 0);
		KTEST_EXPECT_STREQ(t, u->machine, "i686");
		KTEST_EXPECT_STREQ(t, u->release, init_uts_ns.name.release);
		KTEST_EXPECT_EQ(t, sys_olduname(&oo), 0);
		KTEST_EXPECT_STREQ(t, oo.machine, "i686");
	}
	// Everything up to here depends on the altered word. Leaving it set would change what later
	// tests in this task see.
	current->personality = saved;
	KTEST_EXPECT_EQ(t, sys_newuname(static_cast<struct new_utsname *>(WILD)), -EFAULT);
	kfree(u);
	kfree(o);
}

// Works on the system-wide names, not on a private copy, so both are saved first and written back
// at the end.
void host_and_domain_names(struct ktest *t)
{
	char saved_host[65], saved_domain[65];
	memcpy(saved_host, init_uts_ns.name.nodename, 65);
	memcpy(saved_domain, init_uts_ns.name.domainname, 65);
	// Longer than the largest length passed, 65, and without a terminator, so the length argument
	// alone decides where the name ends.
	char name[80];
	memset(name, 'h', sizeof(name));

	// The cases build on each other: the 5-byte host name comes last among the host cases because
	// the gethostname checks below expect "hhhhh".
	static const struct {
		const char *what;
		bool domain;
		int len;
		long ret;
	} cases[] = {
		{ "host 65 bytes", false, 65, -EINVAL }, { "host negative", false, -1, -EINVAL },
		{ "host 64 bytes", false, 64, 0 },        { "host empty", false, 0, 0 },
		{ "host 5 bytes", false, 5, 0 },          { "domain 65 bytes", true, 65, -EINVAL },
		{ "domain 3 bytes", true, 3, 0 },
	};
	for (const auto &c : cases) {
		char before[65];
		// All 65 bytes are kept, so a refused call that wrote even part of the name would be
		// noticed.
		memcpy(before, c.domain ? init_uts_ns.name.domainname : init_uts_ns.name.nodename, 65);
		long ret;
		{
			KernelAccess ka;
			ret = c.domain ? sys_setdomainname(name, c.len) : sys_sethostname(name, c.len);
		}
		KTEST_CASE_EQ(t, c.what, ret, c.ret);
		// After a success the length must match exactly, which also shows that the rest of an
		// older name was cleared: the empty name follows one of 64 bytes and must read as length
		// 0.
		const char *now = c.domain ? init_uts_ns.name.domainname : init_uts_ns.name.nodename;
		if (ret)
			KTEST_CASE_EQ(t, c.what, memcmp(now, before, 65), 0);
		else
			KTEST_CASE_EQ(t, c.what, strlen(now), c.len);
	}

	/* gethostname: at most len bytes, the NUL included while it fits. */
	char buf[8];
	{
		KernelAccess ka;
		// The filler shows how far the call wrote. With len 3 the fourth byte must still be 'x',
		// so the cut name has no terminator; with len 8 the five letters and the NUL fit.
		memset(buf, 'x', sizeof(buf));
		KTEST_EXPECT_EQ(t, sys_gethostname(buf, 3), 0);
		KTEST_EXPECT_EQ(t, memcmp(buf, "hhhx", 4), 0);
		KTEST_EXPECT_EQ(t, sys_gethostname(buf, 8), 0);
		KTEST_EXPECT_STREQ(t, buf, "hhhhh");
		KTEST_EXPECT_EQ(t, sys_gethostname(buf, -1), -EINVAL);
	}
	// The length is valid, so the handler gets as far as the copy, and that is what fails.
	KTEST_EXPECT_EQ(t, sys_sethostname(static_cast<char *>(WILD), 4), -EFAULT);

	/* Without CAP_SYS_ADMIN nothing changes. */
	long unpriv = 0;
	int code = run_in_child([&]() {
		if (become(USER, USER, false))
			return 1;
		KernelAccess ka;
		// Length 2 and a readable buffer rule out the other errors, so -EPERM can come only from
		// the missing privilege. Both calls are folded into one flag.
		unpriv = sys_sethostname(name, 2) == -EPERM && sys_setdomainname(name, 2) == -EPERM;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT(t, unpriv);

	KernelAccess ka;
	// The saved strings go back through the same handlers, with their length excluding the NUL.
	KTEST_EXPECT_EQ(t, sys_sethostname(saved_host, (int)strlen(saved_host)), 0);
	KTEST_EXPECT_EQ(t, sys_setdomainname(saved_domain, (int)strlen(saved_domain)), 0);
	KTEST_EXPECT_STREQ(t, init_uts_ns.name.nodename, saved_host);
}

/* ------------------------------------------------------------ summary, processor, ids */

void sysinfo_and_getcpu(struct ktest *t)
{
	struct sysinfo si;
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_sysinfo(&si), 0);
	}
	KTEST_EXPECT(t, si.uptime > 0);
	KTEST_EXPECT(t, si.totalram > 0 && si.freeram <= si.totalram);
	/* A small machine: the totals fit in bytes, so the unit is one byte. */
	KTEST_EXPECT_EQ(t, si.mem_unit, 1);
	// With a unit of one byte the total is a byte count and so a whole number of pages.
	KTEST_EXPECT_EQ(t, si.totalram % PAGE_SIZE, 0);
	KTEST_EXPECT(t, si.procs > 1);
	KTEST_EXPECT_EQ(t, sys_sysinfo(static_cast<struct sysinfo *>(WILD)), -EFAULT);

	// Holds the thread on processor 0 until the function ends, so the processor cannot change
	// between the call and the comparison.
	ktest_threads::OnBootCpu on0;
	// Start values unlike the expected answers, so a call that stored nothing would be caught.
	unsigned cpu = 99, node = 99;
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_getcpu(&cpu, &node, nullptr), 0);
		// Each output is optional; with none wanted the call still succeeds.
		KTEST_EXPECT_EQ(t, sys_getcpu(nullptr, nullptr, nullptr), 0);
	}
	KTEST_EXPECT_EQ(t, cpu, 0);
	KTEST_EXPECT_EQ(t, node, cpu_to_node(0));
	KTEST_EXPECT_EQ(t, sys_getcpu(static_cast<unsigned *>(WILD), nullptr, nullptr), -EFAULT);
}

void process_ids(struct ktest *t)
{
	// getppid reports the parent's thread group id, so that is what is saved here rather than the
	// id of the calling thread.
	pid_t parent = task_tgid_vnr(current);
	long pid = 0, tid = 0, ppid = 0;
	pid_t self = 0;
	int code = run_in_child([&]() {
		self = task_pid_vnr(current);
		pid = sys_getpid();
		tid = sys_gettid();
		ppid = sys_getppid();
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	// The child is a process with a single thread, so its process id and thread id are the same
	// number.
	KTEST_EXPECT_EQ(t, pid, self);
	KTEST_EXPECT_EQ(t, tid, self);
	KTEST_EXPECT_EQ(t, ppid, parent);
}

/* personality stores anything but 0xffffffff and always returns the previous word. */
void personality_word(struct ktest *t)
{
	unsigned int saved = current->personality;
	// 0xfffffffe is the value next to the one that means "just read", so it must still be stored.
	static const unsigned int values[] = { 0x0008, 0x20000, 0x7fffffff, 0xfffffffe, 0 };

	unsigned int prev = saved;
	for (unsigned int v : values) {
		// Every set must return the word of the round before, and the first one the word found on
		// entry: setting 0x20000 returns 0x0008.
		KTEST_CASE_EQ(t, "set", sys_personality(v), prev);
		KTEST_CASE_EQ(t, "stored", current->personality, v);
		KTEST_CASE_EQ(t, "read only", sys_personality(0xffffffff), v);
		KTEST_CASE_EQ(t, "unchanged", current->personality, v);
		prev = v;
	}
	current->personality = saved;
}

void execdomains_line(struct ktest *t)
{
	static const char line[] = "0-0\tVarno           \t[kernel]\n";
	char buf[128];
	// A buffer and its size are all that the show function needs here. The rest, the count
	// included, starts at zero.
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);

	KTEST_EXPECT_EQ(t, execdomains_proc_show(&m, nullptr), 0);
	// The count covers the text without the NUL, so the literal's own terminator is subtracted.
	KTEST_EXPECT_EQ(t, m.count, sizeof(line) - 1);
	KTEST_EXPECT_EQ(t, memcmp(buf, line, sizeof(line) - 1), 0);
}

void membarrier_commands(struct ktest *t)
{
	// Command 0 asks for the mask of supported commands, and the answer 1 names command 1 alone.
	// That command then succeeds, command 2 does not, and a flag other than 0 is refused for both.
	static const struct {
		int cmd, flags;
		long ret;
	} cases[] = { { 0, 0, 1 }, { 0, 1, -EINVAL }, { 1, 0, 0 }, { 1, 2, -EINVAL }, { 2, 0, -EINVAL },
		      { -1, 0, -EINVAL } };
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, "membarrier", sys_membarrier(c.cmd, c.flags), c.ret);
}

/* ------------------------------------------------------------ kcmp */

constinit const struct file_operations kcmp_fops = {};

// Compares this task with itself and with a child that is held alive throughout. An answer of 0
// means the same object; 1 and 2 give the order of two different ones.
void kcmp_compares_resources(struct ktest *t)
{
	static volatile int stage;
	stage = 0;
	auto other = []() -> int {
		WRITE_ONCE(stage, 1);
		while (READ_ONCE(stage) != 2)
			msleep(1);
		return 0;
	};
	pid_t pid = kernel_thread(ktest_child::trampoline<decltype(other)>, &other, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(stage) == 1; }));
	pid_t self = task_pid_vnr(current);

	// A task compared with itself shares everything, so 0 is expected for valid kinds. The last
	// case relies on descriptor 0 not being open in the test task.
	static const struct {
		const char *name;
		int type;
		long ret;
	} same[] = { { "vm", 1, 0 }, { "sighand", 4, 0 }, { "kind 7", 7, -EINVAL }, { "kind -1", -1, -EINVAL },
		     { "file not open", 0, -EBADF } };
	for (const auto &c : same)
		KTEST_CASE_EQ(t, c.name, sys_kcmp(self, self, c.type, 0, 0), c.ret);

	/* Separate handler tables: ordered one way, and the other way round when swapped. */
	long ab = sys_kcmp(self, pid, 4, 0, 0);
	long ba = sys_kcmp(pid, self, 4, 0, 0);
	KTEST_EXPECT(t, ab == 1 || ab == 2);
	// Swapping the arguments must turn 1 into 2 and the reverse, so the sum is 3 whichever object
	// sorts first.
	KTEST_EXPECT_EQ(t, ab + ba, 3);

	/* The child got copies of the descriptor table and the fs context, not ours. */
	static const int shared_kinds[] = { 2, 3 };
	for (int kind : shared_kinds) {
		KTEST_CASE_EQ(t, "own table or context", sys_kcmp(self, self, kind, 0, 0), 0);
		long mine_first = sys_kcmp(self, pid, kind, 0, 0);
		KTEST_EXPECT(t, mine_first == 1 || mine_first == 2);
		KTEST_EXPECT_EQ(t, mine_first + sys_kcmp(pid, self, kind, 0, 0), 3);
	}

	/* One file under two descriptors, another file, and a descriptor that is not open. */
	int fd_a = anon_inode_getfd("kcmp", &kcmp_fops, nullptr, O_RDWR);
	KTEST_ASSERT(t, fd_a >= 0);
	// A duplicate refers to the same open file, which must compare as equal, while fd_c below is a
	// second file made with the same arguments.
	int fd_b = (int)sys_dup((unsigned int)fd_a);
	int fd_c = anon_inode_getfd("kcmp", &kcmp_fops, nullptr, O_RDWR);
	// Reserved after the other three are open and then given back, so it is a number within the
	// table that none of them uses and that has no file behind it.
	int closed = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd_b >= 0 && fd_c >= 0 && closed >= 0);
	put_unused_fd((unsigned int)closed);
	static const struct {
		const char *name;
		int *idx1, *idx2;
		long ret; /* 3: ordered either way */
	} files[] = { { "same file", &fd_a, &fd_b, 0 }, { "other file", &fd_a, &fd_c, 3 },
		      { "first not open", &closed, &fd_a, -EBADF }, { "second not open", &fd_a, &closed, -EBADF } };
	for (const auto &c : files) {
		long r = sys_kcmp(self, self, 0, (unsigned long)*c.idx1, (unsigned long)*c.idx2);
		// Which of two files sorts first is not fixed, so this case checks the sum over both
		// directions.
		if (c.ret == 3)
			KTEST_CASE_EQ(t, c.name, r + sys_kcmp(self, self, 0, (unsigned long)*c.idx2, (unsigned long)*c.idx1), 3);
		else
			KTEST_CASE_EQ(t, c.name, r, c.ret);
	}
	/* An index whose low 32 bits name an open descriptor is still past the table. */
	const unsigned long past = (1UL << 32) | (unsigned long)fd_a;
	// If fd_a is 5, the index is 0x100000005. Cut to 32 bits it would be 5 again and the
	// comparison would return 0 instead of -EBADF.
	KTEST_CASE_EQ(t, "first past the table", sys_kcmp(self, self, 0, past, (unsigned long)fd_a), -EBADF);
	KTEST_CASE_EQ(t, "second past the table", sys_kcmp(self, self, 0, (unsigned long)fd_a, past), -EBADF);
	const int opened[] = { fd_a, fd_b, fd_c };
	for (int fd : opened)
		sys_close((unsigned int)fd);
	KTEST_EXPECT_EQ(t, sys_kcmp(self, 0x3ffffff, 1, 0, 0), -ESRCH);

	long stranger = 0;
	int code = run_in_child([&]() {
		if (become(USER, USER, false))
			return 1;
		// Comparing needs the right to inspect both tasks, and the changed user has no such right
		// over these.
		stranger = sys_kcmp(self, pid, 1, 0, 0);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, stranger, -EPERM);

	// Comes after the last comparison that uses the child, which has to be alive for all of them.
	WRITE_ONCE(stage, 2);
	int status = 0;
	KernelAccess ka;
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
}

/* ------------------------------------------------------------ wait handlers */

void wait_argument_errors(struct ktest *t)
{
	// The child stays running while this is 0, so the table below can ask about a child that has
	// not exited.
	static volatile int stage;
	stage = 0;
	auto child = []() -> int {
		while (READ_ONCE(stage) == 0)
			msleep(1);
		return 3;
	};
	pid_t pid = kernel_thread(ktest_child::trampoline<decltype(child)>, &child, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);

	// Not constant, since some rows need the pid of the child just started. The which column
	// matters to waitid alone.
	struct {
		const char *name;
		int kind; /* 0 wait4, 1 waitpid, 2 waitid */
		int which;
		pid_t pid;
		int options;
		long ret;
	} cases[] = {
		{ "wait4 unknown option", 0, 0, -1, 0x100, -EINVAL },
		{ "wait4 WEXITED", 0, 0, -1, WEXITED, -EINVAL },
		{ "waitpid unknown option", 1, 0, -1, 0x100, -EINVAL },
		{ "waitid no event", 2, P_ALL, 0, WNOHANG, -EINVAL },
		{ "waitid unknown option", 2, P_ALL, 0, WEXITED | 0x100, -EINVAL },
		{ "waitid which 3", 2, 3, pid, WEXITED | WNOHANG, -EINVAL },
		{ "waitid pid 0", 2, P_PID, 0, WEXITED | WNOHANG, -EINVAL },
		{ "waitid group -1", 2, P_PGID, -1, WEXITED | WNOHANG, -EINVAL },
		{ "wait4 no such child", 0, 0, 0x3ffffff, WNOHANG, -ECHILD },
		{ "wait4 running child", 0, 0, pid, WNOHANG, 0 },
		{ "waitpid running child", 1, 0, pid, WNOHANG, 0 },
	};
	u8 info[128];
	int status = 0;
	{
		KernelAccess ka;
		// No row may block: the calls with valid arguments carry WNOHANG, and the others are
		// refused before any waiting.
		for (const auto &c : cases) {
			long ret = c.kind == 0 ? sys_wait4(c.pid, &status, c.options, nullptr)
				 : c.kind == 1 ? sys_waitpid(c.pid, &status, c.options)
					       : sys_waitid(c.which, c.pid, reinterpret_cast<struct siginfo *>(info),
							    c.options, nullptr);
			KTEST_CASE_EQ(t, c.name, ret, c.ret);
		}
	}

	/* A wild rusage pointer: the exit is reported as a fault. */
	WRITE_ONCE(stage, 1);
	long wild;
	{
		KernelAccess ka;
		// Without WNOHANG the call waits for the exit just permitted, so the copy of the usage is
		// reached with a real result in hand.
		wild = sys_wait4(pid, &status, 0, static_cast<struct rusage *>(WILD));
	}
	KTEST_EXPECT_EQ(t, wild, -EFAULT);
	KernelAccess ka;
	long reaped = sys_wait4(pid, &status, WNOHANG, nullptr);
	/* The child was reaped by the faulting call or is reaped now; either way it is gone. */
	KTEST_EXPECT(t, reaped == pid || reaped == -ECHILD);
	// A child can be collected once, so this last call must find nothing left, whichever of the
	// two calls before it did the collecting.
	KTEST_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), -ECHILD);
}

} // namespace

KTEST_SUITE(sysattr, KTEST_CASE(priorities_follow_the_nice_convention), KTEST_CASE(rlimit_rules),
	    KTEST_CASE(cpu_limit_beyond_the_tick_range),
	    KTEST_CASE(rlimit_user_memory), KTEST_CASE(prlimit_on_another_process), KTEST_CASE(rusage_and_times),
	    KTEST_CASE(rusage_counts_the_live_memory_map),
	    KTEST_CASE(process_groups_and_sessions), KTEST_CASE(setpgid_on_a_stranger),
	    KTEST_CASE(uname_layouts_and_overrides), KTEST_CASE(host_and_domain_names),
	    KTEST_CASE(sysinfo_and_getcpu), KTEST_CASE(process_ids), KTEST_CASE(personality_word),
	    KTEST_CASE(execdomains_line), KTEST_CASE(membarrier_commands), KTEST_CASE(kcmp_compares_resources), KTEST_CASE(wait_argument_errors));
