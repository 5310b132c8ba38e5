/*
 * A crew of test threads, one bound to each chosen processor, started
 * together and stopped together, for the suites that drive the concurrent
 * library containers from several processors at once. Bodies poll
 * crew_running() so that a stuck case ends at its time limit instead of
 * hanging the run.
 */
#ifndef VARNO_TESTS_KERNEL_LIB_SMP_KTEST_H
#define VARNO_TESTS_KERNEL_LIB_SMP_KTEST_H

#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include "ktest_threads.h"

namespace lib_smp {

constexpr u64 MS = 1000000ULL;
constexpr int MAX_CREW = 8;

/* Live objects carry ALIVE; an object's free callback writes POISON first. */
constexpr unsigned long ALIVE = 0x11fe11fe11fe11feUL;
constexpr unsigned long POISON = 0xdeaddeaddeaddeadUL;

/* Longer runs when the suite is asked for by name, short ones under ktest=all. */
inline u64 stress_ns(const char *suite) { return ktest_named(suite) ? 2000 * MS : 300 * MS; }

inline unsigned long next_random(unsigned long *state)
{
	*state = *state * 6364136223846793005UL + 1442695040888963407UL;
	return *state >> 29;
}

struct Crew;
using Body = void (*)(Crew *c, int index);

struct Member {
	Crew *crew;
	int index;
	unsigned int cpu;
	struct task_struct *task;
};

struct Crew {
	Body body;
	void *ctx;
	u64 deadline; /* local_clock() after which bodies should wind down */
	Member members[MAX_CREW];
	int nr;
	int ready;
	int go;
	int done;
	int stop;
};

inline bool crew_running(const Crew *c)
{
	return !READ_ONCE(c->stop) && local_clock() < READ_ONCE(c->deadline);
}

inline bool crew_stopped(const Crew *c) { return READ_ONCE(c->stop) != 0; }

inline int crew_thread(void *arg)
{
	auto *m = static_cast<Member *>(arg);
	Crew *c = m->crew;

	__atomic_add_fetch(&c->ready, 1, __ATOMIC_SEQ_CST);
	while (!__atomic_load_n(&c->go, __ATOMIC_ACQUIRE))
		schedule();
	c->body(c, m->index);
	__atomic_add_fetch(&c->done, 1, __ATOMIC_SEQ_CST);
	return ktest_threads::park_until_stopped();
}

/*
 * The processors a crew works on besides the test thread's own: every other
 * online processor, or this one alone on a single-processor boot.
 */
inline void other_cpus(struct cpumask *mask)
{
	cpumask_copy(mask, cpu_online_mask);
	if (cpumask_weight(mask) > 1)
		cpumask_clear_cpu((unsigned int)smp_processor_id(), mask);
}

/* Starts one thread per processor in cpus (at most MAX_CREW); 0 or a negative errno. */
inline int crew_start(Crew *c, Body body, void *ctx, const struct cpumask *cpus, u64 run_ns)
{
	unsigned int cpu;

	*c = {};
	c->body = body;
	c->ctx = ctx;
	c->deadline = local_clock() + run_ns;
	for_each_cpu(cpu, cpus) {
		if (c->nr == MAX_CREW)
			break;
		Member *m = &c->members[c->nr];
		m->crew = c;
		m->index = c->nr;
		m->cpu = cpu;
		m->task = kthread_create(crew_thread, m, "ktest-crew/%u", cpu);
		if (IS_ERR(m->task)) {
			int err = (int)PTR_ERR(m->task);
			m->task = nullptr;
			WRITE_ONCE(c->stop, 1);
			__atomic_store_n(&c->go, 1, __ATOMIC_RELEASE);
			for (int i = 0; i < c->nr; i++)
				kthread_stop(c->members[i].task);
			c->nr = 0;
			return err;
		}
		kthread_bind(m->task, cpu);
		wake_up_process(m->task);
		c->nr++;
	}
	const int nr = c->nr;
	ktest_threads::yield_until([c, nr] { return __atomic_load_n(&c->ready, __ATOMIC_SEQ_CST) == nr; });
	/* The run time counts from the moment all members are there. */
	c->deadline = local_clock() + run_ns;
	__atomic_store_n(&c->go, 1, __ATOMIC_RELEASE);
	return 0;
}

/* Every member asleep (switched out in a sleeping state): all of them are waiting for something. */
inline bool crew_all_asleep(const Crew *c)
{
	for (int i = 0; i < c->nr; i++)
		if (!ktest_threads::is_asleep(c->members[i].task))
			return false;
	return true;
}

/* The members still working after limit_ns are told to stop; true when all had finished. */
inline bool crew_wait(Crew *c, u64 limit_ns)
{
	const int nr = c->nr;
	bool finished = ktest_threads::yield_until(
		[c, nr] { return __atomic_load_n(&c->done, __ATOMIC_SEQ_CST) == nr; }, limit_ns);

	if (!finished)
		WRITE_ONCE(c->stop, 1);
	return finished;
}

/* Waits for the members (unstick() may wake the ones asleep) and stops their threads. */
template <typename Unstick>
inline void crew_end(Crew *c, Unstick unstick)
{
	const int nr = c->nr;

	WRITE_ONCE(c->stop, 1);
	while (!ktest_threads::yield_until(
		[c, nr] { return __atomic_load_n(&c->done, __ATOMIC_SEQ_CST) == nr; }, 100 * MS))
		unstick();
	for (int i = 0; i < nr; i++)
		kthread_stop(c->members[i].task);
	c->nr = 0;
}

inline void crew_end(Crew *c)
{
	crew_end(c, [] {});
}

} // namespace lib_smp

#endif
