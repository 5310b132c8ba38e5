/*
 * Per-CPU reader/writer semaphores with real threads: the fast read path
 * while no writer is about, a writer waiting for the readers that came
 * before it, readers arriving meanwhile held off until it leaves, the try
 * path failing without sleeping, and freeing more than once; on several
 * processors, rounds of slow-path releases racing the writer's queueing.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/percpu-rwsem.h>
#include <varno/rtmutex.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include "ktest_threads.h"
#include "ktest_overlap.h"

namespace {

using ktest_threads::is_asleep;
using ktest_threads::yield_until;

unsigned int read_sum(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0, cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(sem->read_count, cpu);
	return sum;
}

void fast_path_counts_only(struct ktest *t)
{
	static struct percpu_rw_semaphore sem;

	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	percpu_down_read(&sem);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 1U);
	KTEST_EXPECT_EQ(t, sem.rss.gp_state, 0);
	KTEST_EXPECT_EQ(t, percpu_down_read_trylock(&sem), 1);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 2U);
	percpu_up_read(&sem);
	percpu_up_read(&sem);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 0U);

	percpu_free_rwsem(&sem);
	KTEST_EXPECT(t, sem.read_count == nullptr);
	percpu_free_rwsem(&sem); /* a second time does nothing */
}

struct rw_run {
	struct percpu_rw_semaphore *sem;
	struct completion in;      /* the thread holds the semaphore */
	struct completion release; /* the thread may let go */
	bool holding;
};

int writer_fn(void *arg)
{
	auto *r = static_cast<struct rw_run *>(arg);

	percpu_down_write(r->sem);
	WRITE_ONCE(r->holding, true);
	complete(&r->in);
	wait_for_completion(&r->release);
	WRITE_ONCE(r->holding, false);
	percpu_up_write(r->sem);
	return ktest_threads::park_until_stopped();
}

int reader_fn(void *arg)
{
	auto *r = static_cast<struct rw_run *>(arg);

	percpu_down_read(r->sem);
	WRITE_ONCE(r->holding, true);
	complete(&r->in);
	wait_for_completion(&r->release);
	WRITE_ONCE(r->holding, false);
	percpu_up_read(r->sem);
	return ktest_threads::park_until_stopped();
}

void init_run(struct rw_run *r, struct percpu_rw_semaphore *sem)
{
	r->sem = sem;
	init_completion(&r->in);
	init_completion(&r->release);
	r->holding = false;
}

void writer_waits_for_earlier_readers_and_holds_off_later_ones(struct ktest *t)
{
	static struct percpu_rw_semaphore sem;
	static struct rw_run early, writer, late;

	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	init_run(&early, &sem);
	init_run(&writer, &sem);
	init_run(&late, &sem);

	struct task_struct *e = kthread_run(reader_fn, &early, "pcpu_rd_early");
	KTEST_ASSERT(t, !IS_ERR(e));
	wait_for_completion(&early.in);

	struct task_struct *w = kthread_run(writer_fn, &writer, "pcpu_wr");
	KTEST_ASSERT(t, !IS_ERR(w));
	/* The writer gets as far as draining: readers_block set, asleep on the readers. */
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(sem.readers_block) == 1 && is_asleep(w); }));
	KTEST_EXPECT(t, !READ_ONCE(writer.holding));

	/* A try now fails at once and leaves the counts as they were. */
	unsigned int before = read_sum(&sem);
	KTEST_EXPECT_EQ(t, percpu_down_read_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, read_sum(&sem), before);

	/* A reader arriving now sleeps behind the writer. */
	struct task_struct *l = kthread_run(reader_fn, &late, "pcpu_rd_late");
	KTEST_ASSERT(t, !IS_ERR(l));
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(l); }));
	KTEST_EXPECT(t, !READ_ONCE(late.holding));

	/* The early reader leaves: the writer gets in, the late reader still waits. */
	complete(&early.release);
	wait_for_completion(&writer.in);
	KTEST_EXPECT(t, READ_ONCE(writer.holding));
	KTEST_EXPECT(t, !READ_ONCE(late.holding));

	/* The writer leaves: the late reader gets in. */
	complete(&writer.release);
	wait_for_completion(&late.in);
	KTEST_EXPECT(t, !READ_ONCE(writer.holding));
	complete(&late.release);

	kthread_stop(e);
	kthread_stop(w);
	kthread_stop(l);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 0U);
	percpu_free_rwsem(&sem);
}

/* ---- a hold handed off by its writer and taken over by another task ---- */

struct handoff_run {
	struct percpu_rw_semaphore *sem;
	bool handed;
};

int handing_writer_fn(void *arg)
{
	auto *r = static_cast<struct handoff_run *>(arg);

	percpu_down_write(r->sem);
	percpu_rwsem_release(r->sem);
	ktest_threads::set_done(r->handed);
	return ktest_threads::park_until_stopped();
}

/*
 * A writer that hands its hold off and exits leaves the semaphore held:
 * readers (try and blocking) and a second writer stay out. The task that
 * takes it over releases it as its own, without a warning, and the
 * waiters then get in in turn; the semaphore works as before afterwards.
 */
void a_handed_off_hold_is_taken_over_by_another_task(struct ktest *t)
{
	static struct percpu_rw_semaphore sem;
	static struct handoff_run h;
	static struct rw_run reader, writer;

	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	h = { &sem, false };
	init_run(&reader, &sem);
	init_run(&writer, &sem);

	struct task_struct *hw = kthread_run(handing_writer_fn, &h, "pcpu_hand");
	KTEST_ASSERT(t, !IS_ERR(hw));
	KTEST_EXPECT(t, yield_until([&] { return ktest_threads::is_done(h.handed); }));
	/* Its task is gone: nothing owns the embedded lock, yet the hold stands. */
	kthread_stop(hw);
	KTEST_EXPECT(t, rt_mutex_owner(&sem.rw_sem.rtmutex) == nullptr);
	KTEST_EXPECT_EQ(t, percpu_down_read_trylock(&sem), 0);

	struct task_struct *r = kthread_run(reader_fn, &reader, "pcpu_rd_ho");
	struct task_struct *w = kthread_run(writer_fn, &writer, "pcpu_wr_ho");
	KTEST_ASSERT(t, !IS_ERR(r) && !IS_ERR(w));
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(r) && is_asleep(w); }));
	msleep(20);
	KTEST_EXPECT(t, !READ_ONCE(reader.holding) && !READ_ONCE(writer.holding));

	/* Taken over: still held, now by this task; the waiters stay out until it lets go. */
	percpu_rwsem_acquire(&sem);
	KTEST_EXPECT(t, rt_mutex_owner(&sem.rw_sem.rtmutex) == current);
	msleep(20);
	KTEST_EXPECT(t, !READ_ONCE(reader.holding) && !READ_ONCE(writer.holding));
	percpu_up_write(&sem);

	/* Both get in, one after the other. */
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(reader.holding) || READ_ONCE(writer.holding); }));
	KTEST_EXPECT(t, !(READ_ONCE(reader.holding) && READ_ONCE(writer.holding)));
	complete(&reader.release);
	complete(&writer.release);
	wait_for_completion(&reader.in);
	wait_for_completion(&writer.in);
	KTEST_EXPECT(t, yield_until([&] { return !READ_ONCE(reader.holding) && !READ_ONCE(writer.holding); }));

	/* And afterwards as before. */
	percpu_down_write(&sem);
	percpu_up_write(&sem);
	KTEST_EXPECT_EQ(t, percpu_down_read_trylock(&sem), 1);
	percpu_up_read(&sem);

	kthread_stop(r);
	kthread_stop(w);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 0U);
	percpu_free_rwsem(&sem);
}

/* ---- a writer against a stream of overlapping readers ---- */

int pcpu_stream_enter(void *arg)
{
	percpu_down_read(static_cast<struct percpu_rw_semaphore *>(arg));
	return 0;
}

void pcpu_stream_leave(void *arg, int)
{
	percpu_up_read(static_cast<struct percpu_rw_semaphore *>(arg));
}

struct pcpu_writer {
	struct percpu_rw_semaphore *sem;
	int rounds;
	unsigned int readers_seen; /* reader counts found while holding the semaphore */
};

void pcpu_writer_rounds(void *arg)
{
	auto *w = static_cast<struct pcpu_writer *>(arg);

	for (int i = 0; i < w->rounds; i++) {
		percpu_down_write(w->sem);
		w->readers_seen += read_sum(w->sem);
		msleep(2);
		percpu_up_write(w->sem);
		msleep(2);
	}
}

/*
 * Readers arriving while a writer waits for the earlier ones sleep behind
 * it, so the writer gets in even though, left alone, the readers would
 * never all be out at once: each holds its section until the other is in,
 * or for at most 20 ms once it sees no newcomer (the one arriving is then
 * asleep behind the writer). After each write section the stream goes on.
 */
void writer_gets_in_under_overlapping_readers(struct ktest *t)
{
	static struct percpu_rw_semaphore sem;
	static ktest_overlap::Readers readers;
	static struct pcpu_writer w;

	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	readers.s.enter = pcpu_stream_enter;
	readers.s.leave = pcpu_stream_leave;
	readers.s.arg = &sem;
	readers.s.may_sleep = true;
	readers.s.hold_limit_ns = 20000000ULL;
	readers.s.cpu = -1;
	KTEST_ASSERT(t, readers.start(t));
	w = { &sem, 3, 0 };
	long during;
	if (!ktest_overlap::finishes_within(t, &readers, pcpu_writer_rounds, &w, 20000000000ULL, &during))
		ktest_fail(t, __FILE__, __LINE__, "writer starved by overlapping readers");
	KTEST_EXPECT_EQ(t, w.readers_seen, 0U);
	/* The readers went on between the write sections. */
	KTEST_EXPECT(t, during > 3);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 0U);
	percpu_free_rwsem(&sem);
}

/* ---- the last slow-path release racing a writer that queues itself ---- */

struct wake_race {
	struct percpu_rw_semaphore *sem;
	int nr_readers;
	volatile bool stop;
	volatile int round;   /* readers enter once per round */
	volatile int release; /* the round whose readers may leave */
	volatile int in;      /* readers inside this round */
	volatile long write_rounds;
	bool writer_out; /* the writer has left its loop */
};

int race_writer_fn(void *arg)
{
	auto *r = static_cast<struct wake_race *>(arg);

	for (int k = 1; !READ_ONCE(r->stop); k++) {
		WRITE_ONCE(r->in, 0);
		WRITE_ONCE(r->round, k);
		while (READ_ONCE(r->in) < r->nr_readers && !READ_ONCE(r->stop))
			cpu_relax();
		/* The readers leave while this writer closes the read side and waits for them. */
		WRITE_ONCE(r->release, k);
		percpu_down_write(r->sem);
		percpu_up_write(r->sem);
		__atomic_add_fetch(&r->write_rounds, 1, __ATOMIC_RELAXED);
	}
	ktest_threads::set_done(r->writer_out);
	return ktest_threads::park_until_stopped();
}

int race_reader_fn(void *arg)
{
	auto *r = static_cast<struct wake_race *>(arg);
	unsigned int seed = (unsigned int)(unsigned long)r ^ (raw_smp_processor_id() * 2654435761U);
	int seen = 0;

	for (;;) {
		while (READ_ONCE(r->round) == seen && !READ_ONCE(r->stop))
			cpu_relax();
		if (READ_ONCE(r->stop))
			break;
		seen = READ_ONCE(r->round);
		percpu_down_read(r->sem);
		__atomic_add_fetch(&r->in, 1, __ATOMIC_SEQ_CST);
		while (READ_ONCE(r->release) != seen && !READ_ONCE(r->stop))
			cpu_relax();
		/* Leave at a varying point of the writer's way in. */
		seed = seed * 1103515245U + 12345U;
		for (unsigned int i = (seed >> 16) & 2047; i; i--)
			cpu_relax();
		percpu_up_read(r->sem);
	}
	return ktest_threads::park_until_stopped();
}

/* The writer asleep on its queue with no reader left: only a lost wake-up leaves it so. */
bool writer_stranded(struct wake_race *r, struct task_struct *w)
{
	return is_asleep(w) && READ_ONCE(r->sem->readers_block) == 1 && read_sum(r->sem) == 0 &&
	       swait_active(&r->sem->writer);
}

/* Stranded, and still so a while later with no round done: woken by hand, counted. */
bool rescue_stranded(struct wake_race *r, struct task_struct *w)
{
	if (!writer_stranded(r, w))
		return false;
	const long rounds = READ_ONCE(r->write_rounds);
	msleep(100);
	if (!writer_stranded(r, w) || READ_ONCE(r->write_rounds) != rounds)
		return false;
	swake_up(&r->sem->writer);
	return true;
}

/*
 * Rounds of readers on the other processors, each round's readers leaving
 * on the slow paths while the writer on the boot processor closes the read
 * side and queues itself to wait for them; no reader comes back before the
 * writer is through. The last release of a round must wake the writer also
 * when its decrement and the writer's queueing meet. A writer found asleep
 * for good with every count gone is woken by hand (so that the case ends)
 * and counted.
 */
void writer_is_woken_by_the_last_slow_release(struct ktest *t)
{
	static struct percpu_rw_semaphore sem;
	static struct wake_race r;
	struct task_struct *readers[3] = {};
	struct task_struct *w;
	int stranded = 0, cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	ktest_threads::OnBootCpu on_boot;
	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	/* The readers stay on the slow paths between the writer's rounds. */
	rcu_sync_enter(&sem.rss);
	r.sem = &sem;
	r.nr_readers = 0;
	r.stop = false;
	r.round = 0;
	r.release = 0;
	r.write_rounds = 0;
	r.writer_out = false;

	for_each_online_cpu(cpu) {
		if (cpu == 0 || r.nr_readers == 3)
			continue;
		struct task_struct *p = kthread_create(race_reader_fn, &r, "pcpu_race_rd%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(p));
		kthread_bind(p, (unsigned int)cpu);
		wake_up_process(p);
		readers[r.nr_readers++] = p;
	}
	w = kthread_create(race_writer_fn, &r, "pcpu_race_wr");
	KTEST_ASSERT(t, !IS_ERR(w));
	kthread_bind(w, 0);
	wake_up_process(w);

	const u64 start = local_clock();
	while (local_clock() - start < 3000000000ULL) {
		msleep(10);
		stranded += rescue_stranded(&r, w);
	}
	WRITE_ONCE(r.stop, true);
	/* A wake-up lost in the last round must not leave the writer unstoppable. */
	for (int i = 0; i < 200 && !ktest_threads::is_done(r.writer_out); i++) {
		msleep(10);
		stranded += rescue_stranded(&r, w);
	}
	/* A writer that cannot be woken is left where it is rather than waited for. */
	KTEST_EXPECT(t, ktest_threads::is_done(r.writer_out));
	if (ktest_threads::is_done(r.writer_out))
		kthread_stop(w);
	for (int i = 0; i < r.nr_readers; i++)
		kthread_stop(readers[i]);
	rcu_sync_exit(&sem.rss);

	printk(KERN_INFO "percpu_rwsem: %ld write rounds, %d stranded\n", READ_ONCE(r.write_rounds), stranded);
	KTEST_EXPECT_EQ(t, stranded, 0);
	KTEST_EXPECT(t, READ_ONCE(r.write_rounds) > 0);
	KTEST_EXPECT_EQ(t, read_sum(&sem), 0U);
	percpu_free_rwsem(&sem);
}

} // namespace

KTEST_SUITE(percpu_rwsem,
	    KTEST_CASE(fast_path_counts_only),
	    KTEST_CASE(writer_waits_for_earlier_readers_and_holds_off_later_ones),
	    KTEST_CASE(writer_gets_in_under_overlapping_readers),
	    KTEST_CASE(a_handed_off_hold_is_taken_over_by_another_task),
	    KTEST_CASE(writer_is_woken_by_the_last_slow_release));
