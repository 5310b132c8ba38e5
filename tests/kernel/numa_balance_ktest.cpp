/*
 * NUMA balancing's decisions: how the scan period follows the locality of
 * the faults, how a placement pass decays the counts and picks the
 * preferred node, which faulting pages may follow their task, how tasks
 * sharing memory gather into one group, and where placement moves a task.
 * Run on one node and on the two-node machine.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/nodemask.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/numa_balancing.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/vmalloc.h>
#include <varno/kstrtox.h>
#include <varno/fcntl.h>
#include <asm/processor.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/numa_internal.h"
#include "ktest_threads.h"
#include "ktest_procfs.h"

namespace {

/* A task structure that never runs: enough for the pure decisions. */
struct fake_task {
	struct task_struct *p;
	struct mm_struct *mm;

	explicit fake_task(pid_t pid)
	{
		p = static_cast<struct task_struct *>(kzalloc(sizeof(*p), GFP_KERNEL));
		mm = static_cast<struct mm_struct *>(kzalloc(sizeof(*mm), GFP_KERNEL));
		if (p) {
			p->pid = pid;
			p->mm = mm;
			p->numa_preferred_nid = -1;
			p->numa_faults = static_cast<unsigned long *>(
				kzalloc(8 * (size_t)nr_node_ids * sizeof(unsigned long), GFP_KERNEL));
		}
	}
	~fake_task()
	{
		if (p) {
			task_numa_free(p, true);
			kfree(p);
		}
		kfree(mm);
	}
	bool ok() const { return p && mm && p->numa_faults; }
	unsigned long &fault(enum numa_faults_stats s, int nid, int priv) const
	{
		return p->numa_faults[task_faults_idx(s, nid, priv)];
	}
};

/*
 * The period after one adaptation, from its locality and sharing. An empty
 * address space is one scan window: the period stays within 1000..60000 ms.
 */
void scan_period_adapts(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned int period;
		unsigned long remote, local, failed, shared, priv;
		unsigned int expect;
		bool backs_off;
	} cases[] = {
		{ "no faults: doubles", 1000, 0, 0, 0, 0, 0, 2000, true },
		{ "no faults: doubles up to the maximum", 40000, 0, 0, 0, 0, 0, 60000, true },
		{ "failed migrations: doubles", 4000, 10, 90, 5, 0, 100, 8000, true },
		{ "60 % local, all private: one slot faster", 10000, 40, 60, 0, 0, 100, 9000, false },
		{ "70 % local: one slot slower", 10000, 30, 70, 0, 0, 100, 11000, false },
		{ "all local: three slots slower", 10000, 0, 100, 0, 0, 100, 13000, false },
		{ "all remote, half shared: half of seven slots faster", 10000, 100, 0, 0, 50, 50, 6500, false },
		{ "all remote, all shared: no faster", 10000, 100, 0, 0, 100, 0, 10000, false },
		{ "all remote, all private: backs off all the same", 1500, 100, 0, 0, 0, 100, 3000, true },
		{ "faster stops at the minimum", 1500, 90, 10, 0, 0, 100, 1000, false },
		{ "slower stops at the maximum", 59000, 0, 100, 0, 0, 100, 60000, false },
	};
	for (const Case &c : cases) {
		fake_task f(4242);
		KTEST_ASSERT(t, f.ok());
		f.p->numa_scan_period = c.period;
		f.p->numa_scan_period_max = 60000;
		f.p->numa_faults_locality[0] = c.remote;
		f.p->numa_faults_locality[1] = c.local;
		f.p->numa_faults_locality[2] = c.failed;
		const unsigned long before = jiffies;
		update_task_scan_period(f.p, c.shared, c.priv);
		if (f.p->numa_scan_period != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u, expected %u", c.what, f.p->numa_scan_period, c.expect);
		if (c.backs_off) {
			/* The next scan of the space waits for the longer period; the counts stay. */
			KTEST_EXPECT(t, time_after_eq(f.mm->numa_next_scan, before + msecs_to_jiffies(c.expect)));
			KTEST_EXPECT_EQ(t, f.p->numa_faults_locality[0], c.remote);
		} else {
			KTEST_EXPECT_EQ(t, f.p->numa_faults_locality[0] + f.p->numa_faults_locality[1], 0UL);
		}
	}
}

/*
 * The scan's bounds under extreme tunables (an empty space is one window):
 * a scan size whose page count does not fit 32 bits, a minimum period
 * above the maximum, and a maximum so large that doubling the period
 * would wrap it.
 */
void scan_bounds_extreme_tunables(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned int size_mb, period_min, period_max;
		unsigned int expect_min, expect_max;
	} cases[] = {
		{ "defaults", 256, 1000, 60000, 1000, 60000 },
		{ "16 TiB per pass: 2^32 pages", 1U << 24, 1000, 60000, 1000, 60000 },
		{ "the largest size the sysctl takes", 0x7fffffff, 1000, 60000, 1000, 60000 },
		{ "minimum above maximum: the maximum is the minimum", 256, 5000, 2000, 5000, 5000 },
		{ "a short minimum: 2560 MiB per second at most", 256, 10, 60000, 100, 60000 },
	};
	const unsigned int size = sysctl_numa_balancing_scan_size;
	const unsigned int pmin = sysctl_numa_balancing_scan_period_min;
	const unsigned int pmax = sysctl_numa_balancing_scan_period_max;
	fake_task f(4243);
	KTEST_ASSERT(t, f.ok());
	for (const Case &c : cases) {
		sysctl_numa_balancing_scan_size = c.size_mb;
		sysctl_numa_balancing_scan_period_min = c.period_min;
		sysctl_numa_balancing_scan_period_max = c.period_max;
		const unsigned int smin = task_scan_min(f.p), smax = task_scan_max(f.p);
		if (smin != c.expect_min || smax != c.expect_max)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u..%u, expected %u..%u", c.what, smin, smax,
				   c.expect_min, c.expect_max);
	}
	sysctl_numa_balancing_scan_size = size;
	sysctl_numa_balancing_scan_period_min = pmin;
	sysctl_numa_balancing_scan_period_max = pmax;

	/* A period past 2^31 ms backs off to the maximum, not to a wrapped (near 0) period. */
	f.p->numa_scan_period = 0x90000000U;
	f.p->numa_scan_period_max = 0xffffffffU;
	memset(f.p->numa_faults_locality, 0, sizeof(f.p->numa_faults_locality));
	update_task_scan_period(f.p, 0, 0);
	KTEST_EXPECT_EQ(t, f.p->numa_scan_period, 0xffffffffU);
}

/*
 * Exec starts the statistics over but keeps the array: other processors
 * read a running task's counters under RCU alone (placement weighing the
 * task on its CPU, its sched file), so freeing them then would leave those
 * readers in freed memory. The task leaves its group all the same.
 */
void exec_keeps_counters(struct ktest *t)
{
	fake_task f(4244);
	KTEST_ASSERT(t, f.ok());
	f.fault(NUMA_MEM, 0, 1) = 40;
	f.fault(NUMA_CPUBUF, nr_node_ids - 1, 0) = 3;
	f.p->total_numa_faults = 40;
	f.p->numa_faults_locality[1] = 7;
	int priv = 0;
	/* A page last touched by a pid that runs nowhere: a group of its own, no join. */
	task_numa_group(f.p, cpu_pid_to_cpupid(0, 0xfd), 0, &priv);
	KTEST_ASSERT(t, f.p->numa_group);

	unsigned long *const before = f.p->numa_faults;
	rcu_read_lock();
	task_numa_free(f.p, false);
	KTEST_EXPECT(t, f.p->numa_faults == before);
	KTEST_EXPECT(t, f.p->numa_group == nullptr);
	if (f.p->numa_faults == before) {
		unsigned long sum = 0;
		for (int i = 0; i < 8 * nr_node_ids; i++)
			sum += before[i];
		KTEST_EXPECT_EQ(t, sum, 0UL);
	}
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, f.p->total_numa_faults, 0UL);
	KTEST_EXPECT_EQ(t, f.p->numa_faults_locality[1], 0UL);
	KTEST_EXPECT_EQ(t, task_weight(f.p, 0, LOCAL_DISTANCE), 0UL);
}

/*
 * /proc/sched_debug's task table ends each task's line with the node of its
 * CPU, its NUMA group id and its task group's path: a task in a group shows
 * that group's id there.
 */
void sched_debug_shows_group(struct ktest *t)
{
	current->numa_faults =
		static_cast<unsigned long *>(kzalloc(8 * (size_t)nr_node_ids * sizeof(unsigned long), GFP_KERNEL));
	KTEST_ASSERT(t, current->numa_faults);
	int priv = 0;
	task_numa_group(current, cpu_pid_to_cpupid(0, 0xfc), 0, &priv);
	KTEST_ASSERT(t, current->numa_group);
	const int gid = current->numa_group->gid;

	const size_t size = 512 * 1024;
	char *buf = static_cast<char *>(vmalloc(size));
	struct file *f = buf ? ktest_procfs::open("sched_debug", O_RDONLY) : nullptr;
	size_t len = 0;
	if (buf && !IS_ERR_OR_NULL(f)) {
		for (;;) {
			const int n = kernel_read(f, (loff_t)len, buf + len, size - 1 - len);
			if (n <= 0)
				break;
			len += (size_t)n;
		}
		fput(f);
	}
	migrate_disable();
	const int node = cpu_to_node(raw_smp_processor_id());
	migrate_enable();
	task_numa_free(current, true);
	KTEST_ASSERT(t, buf);
	buf[len] = 0;
	KTEST_EXPECT(t, len > 0);

	/* Fields: [R] comm pid tree-key switches prio wait-time sum-exec sum-sleep node gid path. */
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", task_pid_nr(current));
	bool found = false;
	for (char *line = buf, *next; line && *line && !found; line = next) {
		next = strchr(line, '\n');
		if (next)
			*next++ = 0;
		const char *tok[13];
		int nt = 0;
		for (char *w = strsep(&line, " "); w && nt < 13; w = strsep(&line, " "))
			if (*w)
				tok[nt++] = w;
		const int base = nt > 0 && !strcmp(tok[0], "R") ? 1 : 0;
		if (nt - base != 11 || strcmp(tok[base], current->comm) || strcmp(tok[base + 1], pid))
			continue;
		found = true;
		int shown_node = -1, shown_gid = -1;
		KTEST_EXPECT_EQ(t, kstrtoint(tok[base + 8], 10, &shown_node), 0);
		KTEST_EXPECT_EQ(t, kstrtoint(tok[base + 9], 10, &shown_gid), 0);
		KTEST_EXPECT_EQ(t, shown_node, node);
		KTEST_EXPECT_EQ(t, shown_gid, gid);
	}
	KTEST_EXPECT(t, found);
	vfree(buf);
}

int sleeper_fn(void *) { return ktest_threads::park_until_stopped(); }

struct task_struct *sleeping_thread(int cpu, const char *name)
{
	struct task_struct *p = kthread_create(sleeper_fn, nullptr, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, (unsigned int)cpu);
	wake_up_process(p);
	if (!ktest_threads::yield_until([p]() { return ktest_threads::is_asleep(p); })) {
		kthread_stop(p);
		return nullptr;
	}
	return p;
}

/*
 * One placement pass: counts halve and the pass's faults come on top,
 * buffers empty, the node with the most faults becomes preferred; a
 * second call within the same scan pass changes nothing.
 */
void placement_decays_and_prefers(struct ktest *t)
{
	const int last = nr_node_ids - 1;
	struct task_struct *p = sleeping_thread(0, "nb_place");
	KTEST_ASSERT(t, p);
	struct mm_struct *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(*mm), GFP_KERNEL));
	unsigned long *faults =
		static_cast<unsigned long *>(kzalloc(8 * (size_t)nr_node_ids * sizeof(unsigned long), GFP_KERNEL));
	KTEST_ASSERT(t, mm && faults);
	auto at = [faults](enum numa_faults_stats s, int nid, int priv) -> unsigned long & {
		return faults[task_faults_idx(s, nid, priv)];
	};

	/* Asleep, the thread is ours to fill; the address space is borrowed for the pass only. */
	at(NUMA_MEM, 0, 1) = 40;
	at(NUMA_MEMBUF, last, 1) = 100;
	at(NUMA_CPUBUF, last, 1) = 100;
	p->numa_faults = faults;
	p->total_numa_faults = 40;
	mm->numa_scan_seq = 1;
	p->numa_scan_seq = 0;
	p->numa_scan_period = 1000;
	p->mm = mm;
	task_numa_placement(p);

	if (last == 0) {
		KTEST_EXPECT_EQ(t, at(NUMA_MEM, 0, 1), 120UL);
	} else {
		KTEST_EXPECT_EQ(t, at(NUMA_MEM, 0, 1), 20UL);
		KTEST_EXPECT_EQ(t, at(NUMA_MEM, last, 1), 100UL);
	}
	KTEST_EXPECT_EQ(t, p->total_numa_faults, 120UL);
	KTEST_EXPECT_EQ(t, at(NUMA_MEMBUF, last, 1), 0UL);
	KTEST_EXPECT_EQ(t, at(NUMA_CPUBUF, last, 1), 0UL);
	KTEST_EXPECT_EQ(t, p->numa_scan_seq, 1);
	/* On one node the preferred node can only be that node. */
	KTEST_EXPECT_EQ(t, p->numa_preferred_nid, last);

	at(NUMA_MEMBUF, 0, 1) = 500;
	task_numa_placement(p);
	KTEST_EXPECT_EQ(t, at(NUMA_MEMBUF, 0, 1), 500UL);
	KTEST_EXPECT_EQ(t, p->numa_preferred_nid, last);

	p->mm = nullptr;
	kfree(mm);
	sched_setnuma(p, -1);
	kthread_stop(p); /* frees the counters with the task */
}

/* Which faulting pages may follow the task to dst_cpu's node. */
void migrate_filter(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	const int me = current->pid;
	const int other_node_cpu = [] {
		int cpu;
		for_each_online_cpu(cpu)
			if (cpu_to_node(cpu) != cpu_to_node(0))
				return cpu;
		return -1;
	}();

	/* Without a group. */
	{
		fake_task f(me);
		KTEST_ASSERT(t, f.ok());
		page_cpupid_reset_last(page);
		KTEST_EXPECT(t, should_numa_migrate_memory(f.p, page, 0, 0));
		/* The access is recorded: this CPU, our pid. */
		KTEST_EXPECT_EQ(t, page_cpupid_last(page), cpu_pid_to_cpupid(0, me));
		/* Seen from this node before, by us: ours. */
		KTEST_EXPECT(t, should_numa_migrate_memory(f.p, page, 0, 0));
		if (other_node_cpu >= 0) {
			/* Last seen from node 0: a first access from the other node does not move it... */
			KTEST_EXPECT(t, !should_numa_migrate_memory(f.p, page, 0, other_node_cpu));
			/* ...a second one does. */
			KTEST_EXPECT(t, should_numa_migrate_memory(f.p, page, 0, other_node_cpu));
		}
	}

	/* In a group, another task's page moves by the group's CPU and memory faults. */
	if (other_node_cpu >= 0) {
		const int dst = cpu_to_node(other_node_cpu), src = cpu_to_node(0);
		struct Case {
			const char *what;
			unsigned long cpu_src, cpu_dst, mem_src, mem_dst;
			bool moves;
		} cases[] = {
			{ "the group runs on the destination three times as much", 10, 31, 50, 50, true },
			{ "the destination's CPU share per memory fault beats 4/3", 10, 20, 50, 70, true },
			{ "it does not beat 4/3", 10, 20, 50, 80, false },
			{ "the group runs on the source", 30, 10, 50, 50, false },
		};
		for (const Case &c : cases) {
			fake_task f(me + 1);
			KTEST_ASSERT(t, f.ok());
			int priv = 0;
			/* Its own group: the cpupid names a CPU whose task does not match. */
			task_numa_group(f.p, cpu_pid_to_cpupid(0, 0xfe), 0, &priv);
			struct numa_group *ng = f.p->numa_group;
			KTEST_ASSERT(t, ng);
			ng->faults_cpu[task_faults_idx(NUMA_MEM, src, 1)] = c.cpu_src;
			ng->faults_cpu[task_faults_idx(NUMA_MEM, dst, 1)] = c.cpu_dst;
			ng->faults[task_faults_idx(NUMA_MEM, src, 1)] = c.mem_src;
			ng->faults[task_faults_idx(NUMA_MEM, dst, 1)] = c.mem_dst;
			/* Last seen on the destination node by another task. */
			page_cpupid_xchg_last(page, cpu_pid_to_cpupid(other_node_cpu, me + 7));
			if (should_numa_migrate_memory(f.p, page, src, other_node_cpu) != c.moves)
				ktest_fail(t, __FILE__, __LINE__, "%s: expected %d", c.what, c.moves);
			/* Leave the counts as the task put them in, so freeing balances. */
			for (int i = 0; i < 4 * nr_node_ids; i++)
				ng->faults[i] = 0;
		}
	}
	page_cpupid_reset_last(page);
	__free_page(page);
}

/*
 * Grouping on a fault on a page last touched by a running task (ourselves):
 * a task's first shared fault gives it a group of its own; it joins the
 * other task's group when the page is shared and that group is at least as
 * big (with equal sizes only from the lower address); its counts move along.
 */
void groups_join(struct ktest *t)
{
	struct Case {
		const char *what;
		int flags;
		int extra_members; /* pretend members of the running task's group */
		bool same_space;
		bool torn_down; /* the running task is past its signal teardown */
	} cases[] = {
		{ "shared page, equal groups: the lower address joins", NUMA_FAULT_SHARED, 0, false, false },
		{ "shared page, a bigger group: joins", NUMA_FAULT_SHARED, 1, false, false },
		{ "private page of another process: no join", 0, 1, false, false },
		{ "a thread of the same process: joins", 0, 1, true, false },
		/* Its last reference may go while the fault looks at it: no partner. */
		{ "a running task past its signal teardown: no join", NUMA_FAULT_SHARED, 1, false, true },
	};
	for (const Case &c : cases) {
		/* Our own group, made the way a fault makes it. */
		current->numa_faults =
			static_cast<unsigned long *>(kzalloc(8 * (size_t)nr_node_ids * sizeof(unsigned long), GFP_KERNEL));
		KTEST_ASSERT(t, current->numa_faults);
		int priv = 0;
		task_numa_group(current, cpu_pid_to_cpupid(0, 0xfe), 0, &priv);
		struct numa_group *cur_grp = current->numa_group;
		KTEST_ASSERT(t, cur_grp && cur_grp->gid == current->pid && cur_grp->nr_tasks == 1);
		cur_grp->nr_tasks += c.extra_members;

		fake_task f(current->pid + 1);
		KTEST_ASSERT(t, f.ok());
		if (c.same_space)
			f.p->mm = current->mm;
		f.fault(NUMA_MEM, 0, 1) = 12;
		f.p->total_numa_faults = 12;
		priv = 1;
		if (c.torn_down) {
			/* The fault's own group first (its making may sleep), then the look with no sighand. */
			task_numa_group(f.p, cpu_pid_to_cpupid(0, 0xfe), 0, &priv);
			preempt_disable();
			struct sighand_struct *sighand = current->sighand;
			WRITE_ONCE(current->sighand, nullptr);
			task_numa_group(f.p, cpu_pid_to_cpupid(raw_smp_processor_id(), current->pid), c.flags, &priv);
			WRITE_ONCE(current->sighand, sighand);
			preempt_enable();
		} else {
			migrate_disable();
			task_numa_group(f.p, cpu_pid_to_cpupid(raw_smp_processor_id(), current->pid), c.flags, &priv);
			migrate_enable();
		}
		struct numa_group *own = f.p->numa_group;
		KTEST_ASSERT(t, own);

		const bool joins = ((c.flags & NUMA_FAULT_SHARED) || c.same_space) && !c.torn_down;
		if (c.extra_members == 0 && joins) {
			/* Equal sizes: only the group at the lower address moves, so a group that stayed is the higher. */
			KTEST_EXPECT(t, own == cur_grp || own > cur_grp);
		} else if ((own == cur_grp) != joins) {
			ktest_fail(t, __FILE__, __LINE__, "%s: joined %d", c.what, own == cur_grp);
		}
		if (own == cur_grp) {
			KTEST_EXPECT_EQ(t, cur_grp->nr_tasks, 2 + c.extra_members);
			KTEST_EXPECT_EQ(t, cur_grp->faults[task_faults_idx(NUMA_MEM, 0, 1)], 12UL);
			KTEST_EXPECT_EQ(t, cur_grp->total_faults, 12UL);
			KTEST_EXPECT_EQ(t, priv, 0);
		} else {
			KTEST_EXPECT_EQ(t, own->gid, f.p->pid);
			KTEST_EXPECT_EQ(t, own->nr_tasks, 1);
			KTEST_EXPECT_EQ(t, own->faults[task_faults_idx(NUMA_MEM, 0, 1)], 12UL);
			KTEST_EXPECT_EQ(t, priv, 1);
		}
		KTEST_EXPECT_EQ(t, task_numa_group_id(f.p), own->gid);

		/* Leaving takes the task's counts out again. */
		if (own == cur_grp) {
			f.p->mm = f.mm;
			task_numa_free(f.p, true);
			KTEST_EXPECT_EQ(t, cur_grp->nr_tasks, 1 + c.extra_members);
			KTEST_EXPECT_EQ(t, cur_grp->faults[task_faults_idx(NUMA_MEM, 0, 1)], 0UL);
			KTEST_EXPECT_EQ(t, cur_grp->total_faults, 0UL);
		}
		f.p->mm = f.mm;
		cur_grp->nr_tasks -= c.extra_members;
		task_numa_free(current, true);
		KTEST_EXPECT_EQ(t, task_numa_group_id(current), 0);
	}
}

/*
 * Placement's CPU search: without a NUMA domain the task stays and its node
 * becomes its preferred one; with faults all on the other node and that
 * node idle, the task moves there.
 */
void migrate_to_preferred_node(struct ktest *t)
{
	if (nr_online_nodes < 2) {
		struct task_struct *p = sleeping_thread(0, "nb_nodom");
		KTEST_ASSERT(t, p);
		p->numa_preferred_nid = 0;
		KTEST_EXPECT_EQ(t, task_numa_migrate(p), -EINVAL);
		KTEST_EXPECT_EQ(t, p->numa_preferred_nid, cpu_to_node(0));
		p->numa_preferred_nid = -1;
		kthread_stop(p);
		return;
	}
	if (!ktest_named("numa_balance"))
		KTEST_SKIP(t, "needs the processors to itself: runs in its own boot (ktest=numa_balance)");

	static int stop;
	stop = 0;
	struct task_struct *p = kthread_create(
		[](void *) -> int {
			while (!READ_ONCE(stop))
				cpu_relax();
			return ktest_threads::park_until_stopped();
		},
		nullptr, "nb_spin");
	KTEST_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, 0);
	wake_up_process(p);
	KTEST_ASSERT(t, ktest_threads::yield_until([p]() { return p->on_cpu || task_on_rq_queued(p); }));
	/* Let the spinner's load average build up and ours decay: placement weighs loads. */
	msleep(300);

	/*
	 * This thread stays on processor 0, so the spinner's node is processor
	 * 0's and the idle node is the other one. The spinner is let loose
	 * only for the search itself: were the balancer to move it to the idle
	 * node first, its destination would be the node this pinned thread
	 * occupies, and no move or swap could ever be found.
	 */
	int dst_cpu = -1, cpu;
	for_each_online_cpu(cpu)
		if (cpu_to_node(cpu) != cpu_to_node(0))
			dst_cpu = cpu;
	KTEST_ASSERT(t, dst_cpu >= 0);
	const int dst_node = cpu_to_node(dst_cpu);
	p->numa_faults =
		static_cast<unsigned long *>(kzalloc(8 * (size_t)nr_node_ids * sizeof(unsigned long), GFP_KERNEL));
	KTEST_ASSERT(t, p->numa_faults);
	p->numa_faults[task_faults_idx(NUMA_MEM, dst_node, 1)] = 100;
	p->total_numa_faults = 100;
	sched_setnuma(p, dst_node);

	/*
	 * The search declines while the loads it reads say the move would
	 * unbalance the nodes (the balancer may have just moved something);
	 * placement retries later, and so do we, for up to two seconds (a
	 * loaded host stalls one processor's clock ticks and skews the loads).
	 */
	int rc = -EAGAIN;
	for (int i = 0; i < 40 && rc != 0; i++) {
		set_cpus_allowed_ptr(p, cpu_possible_mask);
		rc = task_numa_migrate(p);
		if (rc) {
			set_cpus_allowed_ptr(p, cpumask_of(0));
			msleep(50);
		}
	}
	KTEST_EXPECT_EQ(t, rc, 0);
	KTEST_EXPECT_EQ(t, cpu_to_node((int)task_cpu(p)), dst_node);

	sched_setnuma(p, -1);
	WRITE_ONCE(stop, 1);
	kthread_stop(p);
}

} // namespace

KTEST_SUITE(numa_balance, KTEST_CASE(scan_period_adapts), KTEST_CASE(scan_bounds_extreme_tunables),
	    KTEST_CASE(exec_keeps_counters), KTEST_CASE(sched_debug_shows_group),
	    KTEST_CASE(placement_decays_and_prefers),
	    KTEST_CASE(migrate_filter), KTEST_CASE(groups_join), KTEST_CASE(migrate_to_preferred_node));
