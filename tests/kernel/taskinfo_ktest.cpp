/*
 * Task inspection on real tasks: the single-threaded test of a kernel
 * thread before, during and after a sibling thread in its group, and the
 * system call of sleeping, running and current kernel threads. Also pools
 * tied to a device, released with the device's resources.
 */
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/genalloc.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <uapi/varno/sched.h>
#include "ktest_threads.h"

namespace {

constexpr unsigned long SENTINEL = 0x5a5a5a5a5a5a5a5aUL;

/* ---- current_is_single_threaded ---- */

struct group_rec {
	struct completion sibling_started;
	struct completion sibling_may_exit;
	pid_t sibling;
	int alone;        /* the leader's answers: before the sibling, */
	int with_sibling; /* while it lives, */
	int sibling_view; /* the sibling's own, */
	int after;        /* and once it has exited */
	int live_during;
};

int sibling_fn(void *arg)
{
	auto *g = static_cast<struct group_rec *>(arg);

	g->sibling_view = current_is_single_threaded();
	complete(&g->sibling_started);
	wait_for_completion(&g->sibling_may_exit);
	do_exit(0);
}

int leader_fn(void *arg)
{
	auto *g = static_cast<struct group_rec *>(arg);

	g->alone = current_is_single_threaded();
	g->sibling = kernel_thread(sibling_fn, g,
				   CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES);
	if (g->sibling > 0) {
		wait_for_completion(&g->sibling_started);
		g->live_during = atomic_read(&current->signal->live);
		g->with_sibling = current_is_single_threaded();
		complete(&g->sibling_may_exit);
		ktest_threads::yield_until([] { return atomic_read(&current->signal->live) == 1; });
		g->after = current_is_single_threaded();
	}
	do_exit(0);
}

void single_threaded_with_and_without_a_sibling(struct ktest *t)
{
	static struct group_rec g;

	g = {};
	g.alone = g.with_sibling = g.sibling_view = g.after = -1;
	init_completion(&g.sibling_started);
	init_completion(&g.sibling_may_exit);

	/* The runner is a kernel thread alone in its group, without an address space. */
	KTEST_EXPECT(t, current->mm == nullptr);
	KTEST_EXPECT(t, current_is_single_threaded());

	pid_t leader = kernel_thread(leader_fn, &g, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, leader > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(leader, nullptr, 0, nullptr), (long)leader);

	KTEST_ASSERT(t, g.sibling > 0);
	KTEST_EXPECT_EQ(t, g.alone, 1);
	KTEST_EXPECT_EQ(t, g.live_during, 2);
	KTEST_EXPECT_EQ(t, g.with_sibling, 0);
	KTEST_EXPECT_EQ(t, g.sibling_view, 0);
	KTEST_EXPECT_EQ(t, g.after, 1);
}

/* ---- task_current_syscall ---- */

volatile int spin_stop;
volatile int spin_started;

int spinner_fn(void *)
{
	spin_started = 1;
	/* Runnable throughout: it only ever yields, never sleeps. */
	while (!READ_ONCE(spin_stop))
		schedule();
	return ktest_threads::park_until_stopped();
}

void syscall_of_kernel_threads(struct ktest *t)
{
	unsigned long args[6], sp = 1, pc = 1;
	long nr = -5;

	for (auto &a : args)
		a = SENTINEL;

	/* A sleeping kernel thread never entered from user mode: it is in no call. */
	struct task_struct *sleeper = kthread_run(
		[](void *) { return ktest_threads::park_until_stopped(); }, nullptr, "ktest-sysc-sleep");
	KTEST_ASSERT(t, !IS_ERR(sleeper));
	KTEST_ASSERT(t, ktest_threads::yield_until([sleeper] { return ktest_threads::is_asleep(sleeper); }));
	KTEST_EXPECT_EQ(t, task_current_syscall(sleeper, &nr, args, 6, &sp, &pc), 0);
	KTEST_EXPECT_EQ(t, nr, -1L);
	KTEST_EXPECT_EQ(t, sp, 0UL);
	KTEST_EXPECT_EQ(t, pc, 0UL);
	for (unsigned long a : args)
		KTEST_EXPECT_EQ(t, a, SENTINEL);
	KTEST_EXPECT_EQ(t, task_current_syscall(sleeper, &nr, args, 7, &sp, &pc), -EINVAL);
	kthread_stop(sleeper);

	/* A runnable task may be on a processor right now: try again later. */
	spin_stop = 0;
	spin_started = 0;
	struct task_struct *spinner = kthread_run(spinner_fn, nullptr, "ktest-sysc-spin");
	KTEST_ASSERT(t, !IS_ERR(spinner));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return spin_started != 0; }));
	KTEST_EXPECT_EQ(t, task_current_syscall(spinner, &nr, args, 6, &sp, &pc), -EAGAIN);
	spin_stop = 1;
	kthread_stop(spinner);

	/* The caller reads itself at once, running as it is. */
	nr = -5;
	KTEST_EXPECT_EQ(t, task_current_syscall(current, &nr, args, 6, &sp, &pc), 0);
	KTEST_EXPECT_EQ(t, nr, -1L);
}

/* ---- device-managed pools ---- */

void devm_pools_found_by_name_and_released(struct ktest *t)
{
	static struct device dev;
	static const char POOL_NAME[] = "ktest-sram";

	dev = {};
	dev.init_name = "ktest-genalloc";
	dev.numa_node = NUMA_NO_NODE;
	device_initialize(&dev);

	struct gen_pool *named = devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, POOL_NAME);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(named));
	/* A read-only name is shared, not copied; destroying the pool must not free it. */
	KTEST_EXPECT(t, named->name == POOL_NAME);
	struct gen_pool *anon = devm_gen_pool_create(&dev, 3, NUMA_NO_NODE, nullptr);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(anon));

	KTEST_EXPECT(t, gen_pool_get(&dev, "ktest-sram") == named);
	KTEST_EXPECT(t, gen_pool_get(&dev, nullptr) == anon);
	KTEST_EXPECT(t, gen_pool_get(&dev, "ktest") == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "ktest-sram")), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, nullptr)), (long)-EINVAL);

	/* The pools serve memory as any pool does. */
	void *backing = kmalloc(1024, GFP_KERNEL);
	KTEST_ASSERT(t, backing != nullptr);
	KTEST_EXPECT_EQ(t, gen_pool_add(named, (unsigned long)backing, 1024, NUMA_NO_NODE), 0);
	unsigned long a = gen_pool_alloc(named, 100);
	KTEST_EXPECT_EQ(t, a, (unsigned long)backing);
	KTEST_EXPECT_EQ(t, gen_pool_avail(named), (size_t)(1024 - 128));
	gen_pool_free(named, a, 100);

	/* Unbinding releases both pools (with their chunk); the names are free again. */
	KTEST_EXPECT_EQ(t, devres_release_all(&dev), 2);
	KTEST_EXPECT(t, gen_pool_get(&dev, "ktest-sram") == nullptr);
	KTEST_EXPECT(t, gen_pool_get(&dev, nullptr) == nullptr);
	kfree(backing);

	struct gen_pool *again = devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "ktest-sram");
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(again));
	KTEST_EXPECT_EQ(t, devres_release_all(&dev), 1);
}

} // namespace

KTEST_SUITE(taskinfo, KTEST_CASE(single_threaded_with_and_without_a_sibling),
	    KTEST_CASE(syscall_of_kernel_threads));
KTEST_SUITE(genalloc_devm, KTEST_CASE(devm_pools_found_by_name_and_released));
