/*
 * The per-CPU counters, references and tag allocators driven from every
 * processor at once: counter sums stay exact (also across a processor taken
 * down and brought back, whose slot the hotplug notifier folds), a killed
 * reference is released once, only after every user is gone and a real
 * grace period has passed, and no tag is ever held by two users while
 * tags move between processors' caches and sleeping allocators get woken.
 */
#include <varno/ktest.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/percpu-refcount.h>
#include <varno/percpu_counter.h>
#include <varno/percpu_ida.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sbitmap.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/wait.h>
#include "lib_smp_ktest.h"
#include <varno/atomic.h>

namespace {

using lib_smp::Crew;
using lib_smp::ALIVE;
using lib_smp::MAX_CREW;
using lib_smp::MS;
using lib_smp::POISON;
using lib_smp::next_random;
using ktest_threads::yield_until;

constexpr const char *SUITE = "smp_percpu";

/* Another online processor than this one, or -1. */
int other_cpu(void)
{
	unsigned int cpu;
	const unsigned int self = (unsigned int)raw_smp_processor_id();

	for_each_online_cpu(cpu)
		if (cpu != self)
			return (int)cpu;
	return -1;
}

/* ---- percpu_counter ---- */

struct CounterRun {
	struct percpu_counter fbc;
	s64 added;
	long compares_wrong;
};

constinit CounterRun cr{};

void counter_adder(Crew *c, int me)
{
	static const s64 amounts[] = { 1, -3, 7, 31, -40, 1000, -999, 2 };
	unsigned long seed = (unsigned long)me * 3 + 11;
	s64 added = 0;
	long n = 0, wrong = 0;

	while (lib_smp::crew_running(c)) {
		const s64 a = amounts[next_random(&seed) % (sizeof(amounts) / sizeof(amounts[0]))];
		percpu_counter_add(&cr.fbc, a);
		added += a;
		/* The sums of others move underneath; a far-off comparison must still be right. */
		if ((++n & 255) == 0 && percpu_counter_compare(&cr.fbc, -(1LL << 40)) != 1)
			wrong++;
	}
	AtomicRef(cr.added).add_fetch(added, MemoryOrder::Relaxed);
	AtomicRef(cr.compares_wrong).add_fetch(wrong, MemoryOrder::Relaxed);
}

void counter_sum_is_exact_after_adds_everywhere(struct ktest *t)
{
	Crew crew;
	constexpr s64 START = 1000000;

	cr.added = cr.compares_wrong = 0;
	KTEST_ASSERT(t, percpu_counter_init(&cr.fbc, START, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, counter_adder, nullptr, cpu_online_mask,
					    lib_smp::stress_ns(SUITE)) == 0);
	/* Exact sums taken meanwhile, under the counter's lock. */
	long sums = 0;
	while (AtomicRef(crew.done).load(MemoryOrder::SeqCst) != crew.nr) {
		(void)percpu_counter_sum(&cr.fbc);
		sums++;
		schedule();
	}
	lib_smp::crew_end(&crew);

	const s64 sum = percpu_counter_sum(&cr.fbc);
	KTEST_EXPECT_EQ(t, sum, START + cr.added);
	KTEST_EXPECT_EQ(t, cr.compares_wrong, 0);
	KTEST_EXPECT(t, sums > 0);
	/* Every slot stays inside the batch, so the folded total is that close. */
	const s64 off = sum - percpu_counter_read(&cr.fbc);
	const s64 bound = (s64)percpu_counter_batch * num_possible_cpus();
	KTEST_EXPECT(t, off < bound && off > -bound);
	percpu_counter_destroy(&cr.fbc);
}

struct SlotAdd {
	struct percpu_counter *fbc;
	s64 amount;
};

/* Runs on the chosen processor in its call interrupt: adds are allowed there. */
void add_here(void *arg)
{
	auto *a = static_cast<SlotAdd *>(arg);
	__percpu_counter_add(a->fbc, a->amount, 1 << 20);
}

void counter_keeps_its_sum_across_cpu_down(struct ktest *t)
{
	if (!ktest_named(SUITE))
		KTEST_SKIP(t, "takes a processor down: run it by name");
	const int victim = other_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	const unsigned int v = (unsigned int)victim;
	struct percpu_counter fbc;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, 100, GFP_KERNEL) == 0);
	SlotAdd add = { &fbc, 12345 };
	KTEST_ASSERT(t, smp_call_function_single(victim, add_here, &add, 1) == 0);
	KTEST_EXPECT_EQ(t, *per_cpu_ptr(fbc.counters, v), 12345);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 100);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), 12445);

	KTEST_ASSERT(t, cpu_down(v) == 0);
	/* The dead processor's slot went into the total through the hotplug notifier. */
	KTEST_EXPECT_EQ(t, *per_cpu_ptr(fbc.counters, v), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 12445);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), 12445);
	KTEST_EXPECT(t, percpu_counter_batch >= 32);
	KTEST_ASSERT(t, cpu_up(v) == 0);

	add.amount = -45;
	KTEST_ASSERT(t, smp_call_function_single(victim, add_here, &add, 1) == 0);
	KTEST_EXPECT_EQ(t, *per_cpu_ptr(fbc.counters, v), -45);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), 12400);
	percpu_counter_destroy(&fbc);
}

/* ---- percpu_ref ---- */

struct RefRun {
	struct percpu_ref ref;
	unsigned long magic;
	int inside;       /* users between a successful get and their last put */
	int releases;
	int released_with_users;
	int confirms;
	long gets;
	long bad;
	/* The grace-period case. */
	int in_section;
	int left_section;
	int release_saw_left;
	int confirm_saw_left;
};

constinit RefRun pr{};

void ref_release(struct percpu_ref *)
{
	if (AtomicRef(pr.inside).load(MemoryOrder::SeqCst))
		pr.released_with_users++;
	pr.release_saw_left = AtomicRef(pr.left_section).load(MemoryOrder::SeqCst);
	WRITE_ONCE(pr.magic, POISON);
	AtomicRef(pr.releases).add_fetch(1, MemoryOrder::SeqCst);
}

void ref_confirm(struct percpu_ref *)
{
	pr.confirm_saw_left = AtomicRef(pr.left_section).load(MemoryOrder::SeqCst);
	AtomicRef(pr.confirms).add_fetch(1, MemoryOrder::SeqCst);
}

/* Gets and puts while the ref is live; a user stops once tryget_live refuses. */
void ref_user(Crew *c, int)
{
	long gets = 0, bad = 0;

	while (!lib_smp::crew_stopped(c)) {
		if (!percpu_ref_tryget_live(&pr.ref)) {
			if (percpu_ref_is_dying(&pr.ref))
				break;
			bad++;
			continue;
		}
		AtomicRef(pr.inside).add_fetch(1, MemoryOrder::SeqCst);
		gets++;
		if (READ_ONCE(pr.magic) != ALIVE)
			bad++;
		percpu_ref_get(&pr.ref);
		for (int i = 0; i < 10; i++)
			cpu_relax();
		percpu_ref_put(&pr.ref);
		if (READ_ONCE(pr.magic) != ALIVE)
			bad++;
		AtomicRef(pr.inside).sub_fetch(1, MemoryOrder::SeqCst);
		percpu_ref_put(&pr.ref);
	}
	AtomicRef(pr.gets).add_fetch(gets, MemoryOrder::Relaxed);
	AtomicRef(pr.bad).add_fetch(bad, MemoryOrder::Relaxed);
}

void ref_reset(void)
{
	pr = {};
	pr.magic = ALIVE;
}

void ref_kill_while_every_cpu_gets_and_puts(struct ktest *t)
{
	Crew crew;

	ref_reset();
	KTEST_ASSERT(t, percpu_ref_init(&pr.ref, ref_release, 0, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, ref_user, nullptr, cpu_online_mask,
					    lib_smp::stress_ns(SUITE)) == 0);
	/* Let them work for most of the run, then kill under their feet. */
	yield_until([&crew] { return !lib_smp::crew_running(&crew); }, 60000 * MS);
	percpu_ref_kill_and_confirm(&pr.ref, ref_confirm);
	KTEST_EXPECT(t, lib_smp::crew_wait(&crew, 30000 * MS));
	lib_smp::crew_end(&crew);

	KTEST_EXPECT(t, yield_until([] { return AtomicRef(pr.releases).load(MemoryOrder::SeqCst) != 0; },
				    10000 * MS));
	rcu_barrier_sched();
	KTEST_EXPECT_EQ(t, pr.releases, 1);
	KTEST_EXPECT_EQ(t, pr.confirms, 1);
	KTEST_EXPECT_EQ(t, pr.released_with_users, 0);
	KTEST_EXPECT_EQ(t, pr.bad, 0);
	KTEST_EXPECT(t, pr.gets > 0);
	KTEST_EXPECT(t, percpu_ref_is_zero(&pr.ref));
	percpu_ref_exit(&pr.ref);
}

int section_holder(void *)
{
	rcu_read_lock_sched();
	AtomicRef(pr.in_section).store(1, MemoryOrder::SeqCst);
	const u64 start = local_clock();
	while (local_clock() - start < 200 * MS)
		cpu_relax();
	AtomicRef(pr.left_section).store(1, MemoryOrder::SeqCst);
	rcu_read_unlock_sched();
	return ktest_threads::park_until_stopped();
}

void ref_release_waits_for_a_grace_period(struct ktest *t)
{
	const int cpu = other_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");

	ref_reset();
	KTEST_ASSERT(t, percpu_ref_init(&pr.ref, ref_release, 0, GFP_KERNEL) == 0);
	struct task_struct *holder = kthread_create(section_holder, nullptr, "ktest-gp/%d", cpu);
	KTEST_ASSERT(t, !IS_ERR(holder));
	kthread_bind(holder, (unsigned int)cpu);
	wake_up_process(holder);
	KTEST_ASSERT(t, yield_until([] { return AtomicRef(pr.in_section).load(MemoryOrder::SeqCst) != 0; }));

	/* Only the initial reference is left: the kill's own switch holds the release back. */
	percpu_ref_kill_and_confirm(&pr.ref, ref_confirm);
	KTEST_EXPECT(t, !percpu_ref_tryget_live(&pr.ref));
	KTEST_EXPECT(t, yield_until([] { return AtomicRef(pr.releases).load(MemoryOrder::SeqCst) != 0; },
				    10000 * MS));
	kthread_stop(holder);
	KTEST_EXPECT_EQ(t, pr.releases, 1);
	KTEST_EXPECT_EQ(t, pr.confirms, 1);
	KTEST_EXPECT_EQ(t, pr.confirm_saw_left, 1);
	KTEST_EXPECT_EQ(t, pr.release_saw_left, 1);

	/* Revived, it is live and per-CPU again; killed again, released again. */
	percpu_ref_reinit(&pr.ref);
	KTEST_EXPECT_EQ(t, pr.ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0);
	KTEST_EXPECT(t, percpu_ref_tryget_live(&pr.ref));
	percpu_ref_put(&pr.ref);
	percpu_ref_kill(&pr.ref);
	KTEST_EXPECT(t, yield_until([] { return AtomicRef(pr.releases).load(MemoryOrder::SeqCst) == 2; },
				    10000 * MS));
	rcu_barrier_sched();
	KTEST_EXPECT_EQ(t, pr.releases, 2);
	percpu_ref_exit(&pr.ref);
}

void ref_switches_modes_under_load_and_reinits(struct ktest *t)
{
	Crew crew;

	ref_reset();
	KTEST_ASSERT(t, percpu_ref_init(&pr.ref, ref_release, 0, GFP_KERNEL) == 0);
	for (int pass = 0; pass < 2; pass++) {
		KTEST_ASSERT(t, lib_smp::crew_start(&crew, ref_user, nullptr, cpu_online_mask,
						    lib_smp::stress_ns(SUITE)) == 0);
		int switches = 0;
		while (lib_smp::crew_running(&crew)) {
			const int before = AtomicRef(pr.confirms).load(MemoryOrder::SeqCst);
			percpu_ref_switch_to_atomic(&pr.ref, ref_confirm);
			KTEST_EXPECT(t, yield_until([before] {
				return AtomicRef(pr.confirms).load(MemoryOrder::SeqCst) != before;
			}, 10000 * MS));
			percpu_ref_switch_to_percpu(&pr.ref);
			switches++;
		}
		lib_smp::crew_end(&crew);
		KTEST_EXPECT(t, switches > 0);

		/* Users gone: folded into one atomic count, only the initial reference is left. */
		const int before = AtomicRef(pr.confirms).load(MemoryOrder::SeqCst);
		percpu_ref_switch_to_atomic(&pr.ref, ref_confirm);
		KTEST_EXPECT(t, yield_until([before] {
			return AtomicRef(pr.confirms).load(MemoryOrder::SeqCst) != before;
		}, 10000 * MS));
		KTEST_EXPECT_EQ(t, atomic_long_read(&pr.ref.count), 1);
		percpu_ref_switch_to_percpu(&pr.ref);
		KTEST_EXPECT_EQ(t, pr.ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0);

		percpu_ref_kill(&pr.ref);
		KTEST_EXPECT(t, yield_until([pass] {
			return AtomicRef(pr.releases).load(MemoryOrder::SeqCst) == pass + 1;
		}, 10000 * MS));
		KTEST_EXPECT(t, percpu_ref_is_zero(&pr.ref));
		if (pass == 0) {
			pr.magic = ALIVE;
			percpu_ref_reinit(&pr.ref);
		}
	}
	rcu_barrier_sched();
	KTEST_EXPECT_EQ(t, pr.releases, 2);
	KTEST_EXPECT_EQ(t, pr.released_with_users, 0);
	KTEST_EXPECT_EQ(t, pr.bad, 0);
	percpu_ref_exit(&pr.ref);
}

/* ---- percpu_ida ---- */

constexpr unsigned int IDA_TAGS = 32;

struct IdaRun {
	struct percpu_ida pool;
	int owner[IDA_TAGS];
	long dups;
	long errors;
	long allocs;
	long empty;
	int held_per_member;
	int state; /* the allocators' sleep state */
	unsigned long rounds; /* per member, when sleeping */
};

constinit IdaRun ia{};

bool claim(int *owner, int tag, int me)
{
	int free_mark = 0;
	return AtomicRef(owner[tag]).compare_exchange(free_mark, me + 1,
						      MemoryOrder::SeqCst, MemoryOrder::Relaxed);
}

void ida_user(Crew *c, int me)
{
	int held[16];
	int nr = 0;
	unsigned long done = 0;
	unsigned long seed = (unsigned long)me + 5;
	long dups = 0, errors = 0, allocs = 0, empty = 0;

	for (;;) {
		if (ia.state == TASK_RUNNING ? !lib_smp::crew_running(c)
					     : (done >= ia.rounds || lib_smp::crew_stopped(c)))
			break;
		if (nr < ia.held_per_member && (next_random(&seed) % 3)) {
			const int tag = percpu_ida_alloc(&ia.pool, ia.state);
			if (tag == -ENOSPC && ia.state == TASK_RUNNING) {
				empty++;
				schedule();
				continue;
			}
			if (tag < 0 || tag >= (int)IDA_TAGS) {
				errors++;
				continue;
			}
			if (!claim(ia.owner, tag, me))
				dups++;
			held[nr++] = tag;
			allocs++;
		} else if (nr) {
			const int k = (int)(next_random(&seed) % (unsigned long)nr);
			const int tag = held[k];
			held[k] = held[--nr];
			AtomicRef(ia.owner[tag]).store(0, MemoryOrder::SeqCst);
			percpu_ida_free(&ia.pool, (unsigned int)tag);
			done++;
		}
	}
	while (nr) {
		const int tag = held[--nr];
		AtomicRef(ia.owner[tag]).store(0, MemoryOrder::SeqCst);
		percpu_ida_free(&ia.pool, (unsigned int)tag);
	}
	AtomicRef(ia.dups).add_fetch(dups, MemoryOrder::Relaxed);
	AtomicRef(ia.errors).add_fetch(errors, MemoryOrder::Relaxed);
	AtomicRef(ia.allocs).add_fetch(allocs, MemoryOrder::Relaxed);
	AtomicRef(ia.empty).add_fetch(empty, MemoryOrder::Relaxed);
}

int count_free(unsigned int tag, void *data)
{
	auto *seen = static_cast<int *>(data);
	if (tag < IDA_TAGS)
		seen[tag]++;
	return 0;
}

/* Every tag is free exactly once: on some processor's list or the global one. */
void expect_all_free(struct ktest *t, struct percpu_ida *pool, unsigned int nr_tags)
{
	int seen[IDA_TAGS] = {};
	unsigned int cpu, listed = percpu_ida_free_tags(pool, (int)nr_cpu_ids);

	KTEST_EXPECT_EQ(t, percpu_ida_for_each_free(pool, count_free, seen), 0);
	for (unsigned int tag = 0; tag < nr_tags; tag++)
		KTEST_EXPECT_EQ(t, seen[tag], 1);
	for_each_possible_cpu(cpu)
		listed += percpu_ida_free_tags(pool, (int)cpu);
	KTEST_EXPECT_EQ(t, listed, nr_tags);
}

void ida_run(struct ktest *t, unsigned int nr_tags, int state, int held, unsigned long rounds)
{
	Crew crew;

	ia = {};
	ia.state = state;
	ia.held_per_member = held;
	ia.rounds = rounds;
	KTEST_ASSERT(t, __percpu_ida_init(&ia.pool, nr_tags, 4, 2) == 0);
	/* Sleepers for certain: every tag is held here until each member has gone to sleep for one. */
	int hoard[IDA_TAGS];
	int hoarded = 0;
	if (state != TASK_RUNNING) {
		int tag;
		while (hoarded < (int)IDA_TAGS && (tag = percpu_ida_alloc(&ia.pool, TASK_RUNNING)) >= 0) {
			claim(ia.owner, tag, MAX_CREW);
			hoard[hoarded++] = tag;
		}
		KTEST_EXPECT_EQ(t, hoarded, (int)nr_tags);
	}
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, ida_user, nullptr, cpu_online_mask,
					    lib_smp::stress_ns(SUITE)) == 0);
	if (hoarded) {
		KTEST_EXPECT(t, yield_until([&crew] { return lib_smp::crew_all_asleep(&crew); }, 10000 * MS));
		for (int i = 0; i < hoarded; i++) {
			AtomicRef(ia.owner[hoard[i]]).store(0, MemoryOrder::SeqCst);
			percpu_ida_free(&ia.pool, (unsigned int)hoard[i]);
		}
	}
	const bool finished = lib_smp::crew_wait(&crew, 30000 * MS);
	/* A lost wake-up leaves sleepers behind with free tags: wake them to end the case. */
	lib_smp::crew_end(&crew, [] { wake_up_all(&ia.pool.wait); });
	KTEST_EXPECT(t, finished);
	KTEST_EXPECT_EQ(t, ia.dups, 0);
	KTEST_EXPECT_EQ(t, ia.errors, 0);
	KTEST_EXPECT(t, ia.allocs > 0);
	expect_all_free(t, &ia.pool, nr_tags);
	percpu_ida_destroy(&ia.pool);
}

void ida_tags_from_every_cpu_are_unique(struct ktest *t)
{
	/* More held than the pool has over four processors: some allocations find nothing. */
	ida_run(t, IDA_TAGS, TASK_RUNNING, 12, 0);
}

void ida_sleeping_allocators_are_woken(struct ktest *t)
{
	/*
	 * Every member first sleeps for a tag held here and is woken by the
	 * frees from this processor. Then two held at most, so a sleeper holds
	 * one at most; with two tags more than there are members, whenever
	 * every member sleeps some tag was freed after their last look, and
	 * that free must have woken one.
	 */
	const unsigned int members = num_online_cpus() < (unsigned int)MAX_CREW ? num_online_cpus() : MAX_CREW;
	ida_run(t, members + 2, TASK_UNINTERRUPTIBLE, 2, 300);
}

struct StealRun {
	int tags[IDA_TAGS + 1];
	int nr;
};

int alloc_all_then_free(void *arg)
{
	auto *s = static_cast<StealRun *>(arg);
	int tag;

	while ((tag = percpu_ida_alloc(&ia.pool, TASK_RUNNING)) >= 0 && s->nr < (int)IDA_TAGS + 1)
		s->tags[s->nr++] = tag;
	for (int i = 0; i < s->nr; i++)
		percpu_ida_free(&ia.pool, (unsigned int)s->tags[i]);
	AtomicRef(ia.allocs).store(1, MemoryOrder::SeqCst);
	return ktest_threads::park_until_stopped();
}

void ida_steals_another_cpus_cache(struct ktest *t)
{
	const int cpu = other_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");
	static StealRun there;

	ia = {};
	there = {};
	KTEST_ASSERT(t, __percpu_ida_init(&ia.pool, IDA_TAGS, 8, 4) == 0);
	struct task_struct *p = kthread_create(alloc_all_then_free, &there, "ktest-ida/%d", cpu);
	KTEST_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, (unsigned int)cpu);
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([] { return AtomicRef(ia.allocs).load(MemoryOrder::SeqCst) != 0; }));
	kthread_stop(p);
	KTEST_EXPECT_EQ(t, there.nr, (int)IDA_TAGS);
	/* Freed there: each time the private list filled up (8), a batch of 4 went back. */
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&ia.pool, cpu), 4);

	/* Here every tag is still to be had: the global list first, then the other cache. */
	int owner[IDA_TAGS] = {};
	int got = 0, dups = 0, tag;
	while ((tag = percpu_ida_alloc(&ia.pool, TASK_RUNNING)) >= 0 && got <= (int)IDA_TAGS) {
		got++;
		if (tag >= (int)IDA_TAGS || !claim(owner, tag, 0))
			dups++;
	}
	KTEST_EXPECT_EQ(t, tag, -ENOSPC);
	KTEST_EXPECT_EQ(t, got, (int)IDA_TAGS);
	KTEST_EXPECT_EQ(t, dups, 0);
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&ia.pool, cpu), 0);
	for (unsigned int i = 0; i < IDA_TAGS; i++)
		percpu_ida_free(&ia.pool, i);
	expect_all_free(t, &ia.pool, IDA_TAGS);
	percpu_ida_destroy(&ia.pool);
}

/* ---- sbitmap_queue ---- */

struct SbqRun {
	struct sbitmap_queue q;
	int owner[64];
	unsigned int hold; /* tags a member holds at once */
	bool wait;         /* sleep on the queue's wait states when none is free */
	unsigned long rounds;
	long dups;
	long errors;
	long allocs;
	long waits;
};

constinit SbqRun sq{};

int sbq_get(void)
{
	/* The claim uses this processor's hint: members are bound, so no migration in between. */
	preempt_disable();
	const int nr = __sbitmap_queue_get(&sq.q);
	preempt_enable();
	return nr;
}

int sbq_get_waiting(Crew *c, long *waits)
{
	int nr = sbq_get();
	if (nr >= 0 || !sq.wait)
		return nr;
	DEFINE_WAIT(wait);
	sbitmap_queue_waiter_begin(&sq.q);
	for (;;) {
		struct sbq_wait_state *ws = &sq.q.ws[atomic_read(&sq.q.wake_index)];
		prepare_to_wait_exclusive(&ws->wait, &wait, TASK_UNINTERRUPTIBLE);
		nr = sbq_get();
		if (nr >= 0 || lib_smp::crew_stopped(c)) {
			finish_wait(&ws->wait, &wait);
			sbitmap_queue_waiter_end(&sq.q);
			return nr;
		}
		++*waits;
		schedule();
		finish_wait(&ws->wait, &wait);
	}
}

void sbq_user(Crew *c, int me)
{
	int held[8];
	unsigned int nr = 0;
	unsigned long done = 0;
	const unsigned int cpu = (unsigned int)raw_smp_processor_id();
	long dups = 0, errors = 0, allocs = 0, waits = 0;

	for (;;) {
		if (sq.wait ? (done >= sq.rounds || lib_smp::crew_stopped(c)) : !lib_smp::crew_running(c))
			break;
		if (nr == sq.hold) {
			const int tag = held[--nr];
			AtomicRef(sq.owner[tag]).store(0, MemoryOrder::SeqCst);
			sbitmap_queue_clear(&sq.q, (unsigned int)tag, cpu);
			done++;
			continue;
		}
		const int tag = sbq_get_waiting(c, &waits);
		if (tag < 0) {
			if (!sq.wait)
				schedule();
			continue;
		}
		if (tag >= (int)sq.q.sb.depth) {
			errors++;
			continue;
		}
		if (!claim(sq.owner, tag, me))
			dups++;
		held[nr++] = tag;
		allocs++;
		/* Held for a while, so that the others find none free and sleep. */
		for (int i = 0; i < (sq.wait ? 2000 : 20); i++)
			cpu_relax();
	}
	while (nr) {
		const int tag = held[--nr];
		AtomicRef(sq.owner[tag]).store(0, MemoryOrder::SeqCst);
		sbitmap_queue_clear(&sq.q, (unsigned int)tag, cpu);
	}
	AtomicRef(sq.dups).add_fetch(dups, MemoryOrder::Relaxed);
	AtomicRef(sq.errors).add_fetch(errors, MemoryOrder::Relaxed);
	AtomicRef(sq.allocs).add_fetch(allocs, MemoryOrder::Relaxed);
	AtomicRef(sq.waits).add_fetch(waits, MemoryOrder::Relaxed);
}

void sbq_run(struct ktest *t, unsigned int depth, unsigned int hold, bool wait, unsigned long rounds)
{
	Crew crew;

	sq = {};
	sq.hold = hold;
	sq.wait = wait;
	sq.rounds = rounds;
	KTEST_ASSERT(t, sbitmap_queue_init_node(&sq.q, depth, -1, false, GFP_KERNEL, -1) == 0);
	/* Sleepers for certain: every bit is held here until each member has gone to sleep for one. */
	int hoard[64];
	int hoarded = 0;
	const unsigned int here = (unsigned int)raw_smp_processor_id();
	if (wait) {
		int tag;
		while (hoarded < 64 && (tag = sbq_get()) >= 0) {
			claim(sq.owner, tag, MAX_CREW);
			hoard[hoarded++] = tag;
		}
		KTEST_EXPECT_EQ(t, hoarded, (int)depth);
	}
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, sbq_user, nullptr, cpu_online_mask,
					    lib_smp::stress_ns(SUITE)) == 0);
	if (hoarded) {
		KTEST_EXPECT(t, yield_until([&crew] { return lib_smp::crew_all_asleep(&crew); }, 10000 * MS));
		for (int i = 0; i < hoarded; i++) {
			AtomicRef(sq.owner[hoard[i]]).store(0, MemoryOrder::SeqCst);
			sbitmap_queue_clear(&sq.q, (unsigned int)hoard[i], here);
		}
	}
	const bool finished = lib_smp::crew_wait(&crew, 30000 * MS);
	lib_smp::crew_end(&crew, [] { sbitmap_queue_wake_all(&sq.q); });
	KTEST_EXPECT(t, finished);
	KTEST_EXPECT_EQ(t, sq.dups, 0);
	KTEST_EXPECT_EQ(t, sq.errors, 0);
	KTEST_EXPECT(t, sq.allocs > 0);
	KTEST_EXPECT_EQ(t, sbitmap_weight(&sq.q.sb), 0);
	sbitmap_queue_free(&sq.q);
}

void sbitmap_tags_from_every_cpu_are_unique(struct ktest *t)
{
	/* Four words of four bits; members together want more than there is. */
	sbq_run(t, 16, 6, false, 0);
}

void sbitmap_waiters_are_woken(struct ktest *t)
{
	/*
	 * Every member first sleeps for a bit held here and is woken by the
	 * frees from this processor. Then two bits and one held at a time: a
	 * waiter holds none, so whenever every member sleeps, both bits were
	 * freed after their last look and one of those frees must have woken
	 * somebody.
	 */
	sbq_run(t, 2, 1, true, 300);
	KTEST_EXPECT(t, sq.waits > 0);
}

} // namespace

KTEST_SUITE(smp_percpu,
	    KTEST_CASE(counter_sum_is_exact_after_adds_everywhere),
	    KTEST_CASE(counter_keeps_its_sum_across_cpu_down),
	    KTEST_CASE(ref_kill_while_every_cpu_gets_and_puts),
	    KTEST_CASE(ref_release_waits_for_a_grace_period),
	    KTEST_CASE(ref_switches_modes_under_load_and_reinits),
	    KTEST_CASE(ida_tags_from_every_cpu_are_unique),
	    KTEST_CASE(ida_sleeping_allocators_are_woken),
	    KTEST_CASE(ida_steals_another_cpus_cache),
	    KTEST_CASE(sbitmap_tags_from_every_cpu_are_unique),
	    KTEST_CASE(sbitmap_waiters_are_woken));
