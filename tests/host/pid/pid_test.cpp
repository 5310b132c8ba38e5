/*
 * Process identifiers on the host: the start-up limits, number allocation
 * (order, wrap past the reserved range, exhaustion, a failing parent level,
 * disabled allocation), the hash lookups in both directions, task linking
 * and the deferred free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/rcupdate.h>
#include "host_unprefix.h"
#include "common/printk_host.h"
#include "common/slab_host.h"
#include "pid/pid_fakes.h"

namespace {

struct TaskDeleter {
	void operator()(task_struct *t) const { std::free(t); }
};
using TaskPtr = std::unique_ptr<task_struct, TaskDeleter>;

TaskPtr new_task()
{
	auto *t = static_cast<task_struct *>(std::calloc(1, sizeof(task_struct)));
	t->group_leader = t;
	return TaskPtr(t);
}

/* The initial namespace back to its boot state, then the start-up calls. */
void boot_pids(unsigned int cpus)
{
	for (auto &map : init_pid_ns.pidmap) {
		kfree(map.page);
		map.page = nullptr;
		atomic_set(&map.nr_free, BITS_PER_PAGE);
	}
	if (init_pid_ns.pid_cachep)
		kmem_cache_destroy(init_pid_ns.pid_cachep);
	init_pid_ns.pid_cachep = nullptr;
	init_pid_ns.last_pid = 0;
	init_pid_ns.nr_hashed = PIDNS_HASH_ADDING;
	init_pid_ns.child_reaper = &init_task;
	pid_max = PID_MAX_DEFAULT;
	pid_max_min = RESERVED_PIDS + 1;
	pid_fake_set_possible_cpus(cpus);
	host_log_reset();
	pidhash_init();
	pidmap_init();
}

bool bit_taken(pid_namespace *ns, int nr)
{
	auto *bits = static_cast<unsigned long *>(ns->pidmap[nr / BITS_PER_PAGE].page);
	int off = nr % BITS_PER_PAGE;
	return bits && (bits[off / 64] >> (off % 64)) & 1;
}

void take_bit(pid_namespace *ns, int nr)
{
	auto *bits = static_cast<unsigned long *>(ns->pidmap[nr / BITS_PER_PAGE].page);
	bits[(nr % BITS_PER_PAGE) / 64] |= 1UL << (nr % 64);
	atomic_dec(&ns->pidmap[nr / BITS_PER_PAGE].nr_free);
}

void give_bit(pid_namespace *ns, int nr)
{
	auto *bits = static_cast<unsigned long *>(ns->pidmap[nr / BITS_PER_PAGE].page);
	bits[(nr % BITS_PER_PAGE) / 64] &= ~(1UL << (nr % 64));
	atomic_inc(&ns->pidmap[nr / BITS_PER_PAGE].nr_free);
}

class PidTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot_pids(4);
		live_before_ = slab_host_live_objects();
		/* Number 1 stays taken, as init's does: the namespace never runs empty. */
		init_pid_ = alloc_pid(&init_pid_ns);
		ASSERT_EQ(pid_nr(init_pid_), 1);
	}
	void TearDown() override
	{
		for (pid *p : pids_)
			free_pid(p);
		EXPECT_TRUE(host_warnings().empty());
		/* The last number going while allocation is on: no reaper to warn about. */
		init_pid_ns.child_reaper = nullptr;
		free_pid(init_pid_);
		EXPECT_EQ(init_pid_ns.nr_hashed, 0u);
		rcu_barrier();
		/* Bitmap pages live as long as the namespace: only the pid objects must be gone. */
		EXPECT_EQ(slab_host_live_objects(), live_before_ + bitmap_pages() - 1);
		EXPECT_TRUE(host_warnings().empty());
	}

	static long bitmap_pages()
	{
		long n = 0;
		for (auto &map : init_pid_ns.pidmap)
			n += map.page != nullptr;
		return n;
	}

	pid *alloc()
	{
		pid *p = alloc_pid(&init_pid_ns);
		if (!IS_ERR(p))
			pids_.push_back(p);
		return p;
	}

	/* Hand the pid over: the test frees it through a task's detach. */
	void forget(pid *p) { pids_.erase(std::remove(pids_.begin(), pids_.end(), p), pids_.end()); }

	std::vector<pid *> pids_;
	pid *init_pid_ = nullptr;
	long live_before_ = 0;
};

TEST(PidInit, LimitsFollowThePossibleProcessors)
{
	struct Case {
		unsigned int cpus;
		int max, min;
	} cases[] = {
		{ 1, 32768, 301 },
		{ 4, 32768, 301 },
		{ 64, 65536, 512 },
		{ 512, 524288, 4096 },
	};
	for (const auto &c : cases) {
		boot_pids(c.cpus);
		EXPECT_EQ(pid_max, c.max) << c.cpus;
		EXPECT_EQ(pid_max_min, c.min) << c.cpus;
		auto lines = host_log_texts();
		std::string want = "pid_max: default: " + std::to_string(c.max) +
				   " minimum: " + std::to_string(c.min);
		EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
		/* Number 0 is never handed out. */
		EXPECT_TRUE(bit_taken(&init_pid_ns, 0));
		EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), BITS_PER_PAGE - 1);
	}
	boot_pids(4);
}

TEST_F(PidTest, NumbersAreHandedOutInOrder)
{
	for (int want = 2; want <= 4; want++) {
		pid *p = alloc();
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(pid_nr(p), want);
		EXPECT_EQ(p->level, 0u);
		EXPECT_EQ(atomic_read(&p->count), 1);
		EXPECT_EQ(find_pid_ns(want, &init_pid_ns), p);
	}
	EXPECT_EQ(init_pid_ns.last_pid, 4);
	EXPECT_EQ(init_pid_ns.nr_hashed, PIDNS_HASH_ADDING | 4);
}

TEST_F(PidTest, WrapRestartsAboveTheReservedRange)
{
	struct Case {
		int last;
		std::vector<int> taken;
		int want;
	} cases[] = {
		{ 100, {}, 101 },
		{ 32766, {}, 32767 },
		{ 32767, {}, 300 },                      /* 1..299 are free but not reused */
		{ 32767, { 300, 301, 302 }, 303 },
		{ 500, { 501, 502 }, 503 },
		{ 32000, { 32001, 32767 }, 32002 },
	};
	for (const auto &c : cases) {
		for (int nr : c.taken)
			take_bit(&init_pid_ns, nr);
		init_pid_ns.last_pid = c.last;
		pid *p = alloc_pid(&init_pid_ns);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(pid_nr(p), c.want) << "last " << c.last;
		EXPECT_EQ(init_pid_ns.last_pid, c.want);
		free_pid(p);
		for (int nr : c.taken)
			give_bit(&init_pid_ns, nr);
	}
}

TEST_F(PidTest, ExhaustionFailsWithEagainAndLeavesNoBit)
{
	pid_max = 400;
	/* Take every number from 2 up: 1..399 are then all in use. */
	for (int i = 2; i < 400; i++)
		ASSERT_FALSE(IS_ERR(alloc())) << i;
	pid *p = alloc_pid(&init_pid_ns);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);

	/* Free some below 300: after the wrap they are still not reused. */
	for (int i = 0; i < 5; i++) {
		free_pid(pids_.front());
		pids_.erase(pids_.begin());
	}
	p = alloc_pid(&init_pid_ns);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);

	/* One free number above the reserved range is found again. */
	pid *victim = pids_.back();
	int nr = pid_nr(victim);
	free_pid(victim);
	pids_.pop_back();
	p = alloc();
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(pid_nr(p), nr);
}

TEST_F(PidTest, DisabledAllocationFailsWithEnomem)
{
	disable_pid_allocation(&init_pid_ns);
	pid *p = alloc_pid(&init_pid_ns);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -ENOMEM);
	/* The number it had taken is free again. */
	EXPECT_FALSE(bit_taken(&init_pid_ns, 2));
	init_pid_ns.nr_hashed |= PIDNS_HASH_ADDING;
}

TEST_F(PidTest, ObjectAllocationFailureIsEnomem)
{
	SlabHostFailAfter fail(0);
	pid *p = alloc_pid(&init_pid_ns);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -ENOMEM);
}

/* A child namespace one level below the initial one, as nested namespaces will make. */
class ChildNamespace {
public:
	ChildNamespace()
	{
		ns_.level = 1;
		ns_.parent = &init_pid_ns;
		ns_.nr_hashed = PIDNS_HASH_ADDING;
		kref_init(&ns_.kref);
		for (auto &map : ns_.pidmap)
			atomic_set(&map.nr_free, BITS_PER_PAGE);
		ns_.pid_cachep = kmem_cache_create("pid_2", sizeof(pid) + sizeof(upid), 8, 0, nullptr);
	}
	~ChildNamespace()
	{
		for (auto &map : ns_.pidmap)
			kfree(map.page);
		kmem_cache_destroy(ns_.pid_cachep);
	}
	pid_namespace *get() { return &ns_; }

private:
	pid_namespace ns_{};
};

TEST_F(PidTest, ParentLevelFailureReleasesTheDeeperNumber)
{
	ChildNamespace child;
	pid_max = 400;
	for (int i = 2; i < 400; i++)
		ASSERT_FALSE(IS_ERR(alloc()));

	pid *p = alloc_pid(child.get());
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);
	EXPECT_FALSE(bit_taken(child.get(), 1));
	EXPECT_EQ(child.get()->nr_hashed, PIDNS_HASH_ADDING);
}

/*
 * A fork whose first number in a namespace (its init's) fails later, at
 * the proc mount or at a full parent level, leaves number 1 for the next
 * fork: a number 2 would be the first task of a namespace with no reaper.
 */
TEST_F(PidTest, FailedInitLeavesNumberOneForTheNextFork)
{
	ChildNamespace child;

	pid_fake_prepare_proc_error = -ENOMEM;
	pid *p = alloc_pid(child.get());
	pid_fake_prepare_proc_error = 0;
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -ENOMEM);
	EXPECT_FALSE(bit_taken(child.get(), 1));
	EXPECT_FALSE(bit_taken(&init_pid_ns, 2));

	/* Number 2 went to the failed fork; after 399 the search wraps to 300, past it. */
	pid_max = 400;
	for (int i = 3; i < 400; i++)
		ASSERT_FALSE(IS_ERR(alloc()));
	p = alloc_pid(child.get());
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);
	EXPECT_FALSE(bit_taken(child.get(), 1));

	/* Room again in the parent: the namespace gets its init. */
	free_pid(pids_.back());
	pids_.pop_back();
	pid *init = alloc_pid(child.get());
	ASSERT_FALSE(IS_ERR(init));
	EXPECT_EQ(pid_nr_ns(init, child.get()), 1);
	EXPECT_EQ(pid_nr(init), 399);
	free_pid(init);
	rcu_barrier();
}

TEST_F(PidTest, NumbersPerLevelAndVisibility)
{
	ChildNamespace child;
	ChildNamespace sibling;

	pid *p = alloc_pid(child.get());
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->level, 1u);
	EXPECT_EQ(pid_nr_ns(p, child.get()), 1);
	EXPECT_EQ(pid_nr_ns(p, &init_pid_ns), 2);
	EXPECT_EQ(pid_nr_ns(p, sibling.get()), 0);
	EXPECT_EQ(ns_of_pid(p), child.get());
	EXPECT_EQ(find_pid_ns(1, child.get()), p);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), p);
	EXPECT_EQ(find_pid_ns(1, sibling.get()), nullptr);

	/* The initial namespace's pid is not visible from the child. */
	EXPECT_EQ(pid_nr_ns(init_pid_, child.get()), 0);

	free_pid(p);
	rcu_barrier();
	EXPECT_EQ(find_pid_ns(1, child.get()), nullptr);
	EXPECT_EQ(kref_read(&child.get()->kref), 1u);
}

TEST_F(PidTest, NextPidmapAndFindGePid)
{
	pid *a = init_pid_; /* 1 */
	init_pid_ns.last_pid = 40000 - 1;
	pid_max = 65536;
	pid *b = alloc(); /* 40000, on the second page */
	ASSERT_EQ(pid_nr(b), 40000);

	struct Case {
		unsigned int last;
		int want;
	} cases[] = {
		{ 0, 1 },
		{ 1, 40000 },
		{ 39999, 40000 },
		{ 40000, -1 },
		{ 4194303, -1 },
		{ 4194304, -1 },
		{ 0xffffffffu, -1 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(next_pidmap(&init_pid_ns, c.last), c.want) << c.last;

	EXPECT_EQ(find_ge_pid(1, &init_pid_ns), a);
	EXPECT_EQ(find_ge_pid(2, &init_pid_ns), b);
	EXPECT_EQ(find_ge_pid(40001, &init_pid_ns), nullptr);
}

TEST_F(PidTest, TasksLinkUnlinkAndFreeTheirPids)
{
	TaskPtr leader = new_task();
	TaskPtr member = new_task();
	member->group_leader = member.get();

	pid *lp = alloc();
	pid *mp = alloc();
	forget(lp);
	forget(mp);

	/* The leader leads its group; the member joins that group under its own pid. */
	for (auto type : { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID }) {
		leader->pids[type].pid = lp;
		attach_pid(leader.get(), type);
	}
	member->pids[PIDTYPE_PID].pid = mp;
	attach_pid(member.get(), PIDTYPE_PID);
	member->pids[PIDTYPE_PGID].pid = lp;
	attach_pid(member.get(), PIDTYPE_PGID);

	rcu_read_lock();
	EXPECT_EQ(find_task_by_pid_ns(2, &init_pid_ns), leader.get());
	EXPECT_EQ(find_task_by_pid_ns(3, &init_pid_ns), member.get());
	EXPECT_EQ(find_task_by_pid_ns(4, &init_pid_ns), nullptr);
	/* The most recently attached task heads the group list. */
	EXPECT_EQ(pid_task(lp, PIDTYPE_PGID), member.get());
	EXPECT_EQ(pid_task(nullptr, PIDTYPE_PID), nullptr);
	rcu_read_unlock();

	EXPECT_EQ(__task_pid_nr_ns(member.get(), PIDTYPE_PID, &init_pid_ns), 3);
	EXPECT_EQ(__task_pid_nr_ns(member.get(), PIDTYPE_PGID, &init_pid_ns), 2);
	EXPECT_EQ(__task_pid_nr_ns(member.get(), __PIDTYPE_TGID, &init_pid_ns), 3);

	pid *ref = get_task_pid(leader.get(), PIDTYPE_PID);
	EXPECT_EQ(ref, lp);
	EXPECT_EQ(atomic_read(&lp->count), 2);

	/* The leader leaves: its pid stays hashed while the member is on its group list. */
	for (auto type : { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID })
		detach_pid(leader.get(), type);
	EXPECT_EQ(leader->pids[PIDTYPE_PID].pid, nullptr);
	EXPECT_FALSE(pid_alive(leader.get()));
	EXPECT_EQ(__task_pid_nr_ns(leader.get(), PIDTYPE_PID, &init_pid_ns), 0);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), lp);

	/* The member moves to its own group: the old group pid goes. */
	change_pid(member.get(), PIDTYPE_PGID, mp);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
	EXPECT_FALSE(bit_taken(&init_pid_ns, 2));
	rcu_read_lock();
	EXPECT_EQ(pid_task(mp, PIDTYPE_PGID), member.get());
	rcu_read_unlock();

	detach_pid(member.get(), PIDTYPE_PGID);
	EXPECT_EQ(find_pid_ns(3, &init_pid_ns), mp) << "still on the member's PID list";
	detach_pid(member.get(), PIDTYPE_PID);
	EXPECT_EQ(find_pid_ns(3, &init_pid_ns), nullptr);

	/* Our reference keeps the unhashed object alive past the grace period. */
	rcu_barrier();
	EXPECT_EQ(atomic_read(&ref->count), 1);
	EXPECT_EQ(pid_nr_ns(ref, &init_pid_ns), 2);
	put_pid(ref);
}

TEST_F(PidTest, TransferKeepsThePlaceInTheList)
{
	TaskPtr a = new_task();
	TaskPtr b = new_task();
	TaskPtr c = new_task();
	pid *p = alloc();
	forget(p);

	a->pids[PIDTYPE_PGID].pid = p;
	attach_pid(a.get(), PIDTYPE_PGID);
	c->pids[PIDTYPE_PGID].pid = p;
	attach_pid(c.get(), PIDTYPE_PGID); /* list: c, a */

	transfer_pid(a.get(), b.get(), PIDTYPE_PGID); /* list: c, b */
	EXPECT_EQ(b->pids[PIDTYPE_PGID].pid, p);
	rcu_read_lock();
	EXPECT_EQ(pid_task(p, PIDTYPE_PGID), c.get());
	rcu_read_unlock();
	EXPECT_EQ(p->tasks[PIDTYPE_PGID].first->next, &b->pids[PIDTYPE_PGID].node);
	EXPECT_EQ(b->pids[PIDTYPE_PGID].node.next, nullptr);

	detach_pid(c.get(), PIDTYPE_PGID);
	rcu_read_lock();
	EXPECT_EQ(pid_task(p, PIDTYPE_PGID), b.get());
	rcu_read_unlock();
	detach_pid(b.get(), PIDTYPE_PGID);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
}

TEST_F(PidTest, PutPidFreesOnTheLastReference)
{
	pid *p = alloc();
	forget(p);
	long live = slab_host_live_objects();
	get_pid(p);
	put_pid(p);
	EXPECT_EQ(slab_host_live_objects(), live);
	put_pid(nullptr);
	/* free_pid drops the last reference after the grace period. */
	free_pid(p);
	rcu_barrier();
	EXPECT_EQ(slab_host_live_objects(), live - 1);
}

} // namespace
