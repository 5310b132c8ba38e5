/*
 * RCU CPU stall warnings: the stall timeout is clamped, system-request
 * dumps suppress reports, and (run only when named, with
 * "rcupdate.rcu_cpu_stall_timeout=3") a CPU that holds a grace period up
 * by spinning inside a read-side section with preemption off reports
 * itself. The report's lines are checked on the console (tests/qemu/lockup.cmake).
 */
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/rcupdate_wait.h>
#include <varno/rcutree.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include "../../kernel/rcu/tree.h"
#include "ktest_log.h"
#include "ktest_threads.h"
#include <varno/kthread.h>

namespace {

class [[nodiscard]] StallTimeout {
public:
	StallTimeout() : saved_(rcu_cpu_stall_timeout) {}
	~StallTimeout() { WRITE_ONCE(rcu_cpu_stall_timeout, saved_); }
	StallTimeout(const StallTimeout &) = delete;
	StallTimeout &operator=(const StallTimeout &) = delete;

private:
	int saved_;
};

/* Out-of-range timeouts are clamped to 3..300 seconds and read back clamped. */
void timeout_clamped(struct ktest *t)
{
	static const struct {
		int set, reads_back;
		unsigned long jiffies;
	} cases[] = {
		{ 1, 3, 750 }, { 3, 3, 750 }, { 21, 21, 5250 }, { 300, 300, 75000 }, { 1000, 300, 75000 },
	};
	StallTimeout keep;

	for (const auto &c : cases) {
		WRITE_ONCE(rcu_cpu_stall_timeout, c.set);
		KTEST_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), c.jiffies);
		KTEST_EXPECT_EQ(t, READ_ONCE(rcu_cpu_stall_timeout), c.reads_back);
	}
}

/* A system-request dump suppresses reports only while it runs, and never lifts a panic's suppression. */
void sysrq_suppression(struct ktest *t)
{
	static const struct {
		int before, during, after;
	} cases[] = { { 0, 2, 0 }, { 1, 1, 1 } };
	int saved = rcu_cpu_stall_suppress;

	for (const auto &c : cases) {
		rcu_cpu_stall_suppress = c.before;
		rcu_sysrq_start();
		KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, c.during);
		rcu_sysrq_end();
		KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, c.after);
	}
	rcu_cpu_stall_suppress = saved;
}

void stall_cb(struct callback_head *head) {}

/* Hold the preemptible flavour's grace period with a reader spinning with preemption off. */
void self_detected_stall(struct ktest *t)
{
	static struct callback_head head;

	if (!ktest_named("rcu_stall"))
		KTEST_SKIP(t, "reports a stall: run with ktest=rcu_stall");
	if (rcu_jiffies_till_stall_check() != 3 * HZ)
		KTEST_SKIP(t, "needs rcupdate.rcu_cpu_stall_timeout=3");

	struct rcu_state *rsp = rcu_state_p;
	/*
	 * Enter the reader with no grace period in flight: one already under
	 * way when the reader yields below would wait for it, and the next
	 * one, which the case needs, would never start. The number is taken
	 * with preemption off before the reader starts, so every later grace
	 * period waits for the reader: one that starts just after the reader
	 * did still counts as later.
	 */
	unsigned long entered;
	for (;;) {
		KTEST_ASSERT(t, ktest_threads::yield_until([rsp] {
			return READ_ONCE(rsp->gpnum) == READ_ONCE(rsp->completed);
		}));
		preempt_disable();
		entered = READ_ONCE(rsp->gpnum);
		if (entered == READ_ONCE(rsp->completed)) {
			rcu_read_lock();
			preempt_enable();
			break;
		}
		preempt_enable();
	}
	/*
	 * Wait for a grace period that began after this reader did, and whose
	 * thread has finished setting it up: one already under way needs
	 * nothing of it, and one half set up (its number taken, its nodes not
	 * yet told) would only stall for want of its thread, if that thread
	 * sat queued behind the spin below.
	 */
	call_rcu(&head, stall_cb);
	KTEST_EXPECT(t, ktest_threads::yield_until([rsp, entered] {
		short state = READ_ONCE(rsp->gp_state);
		return (long)(READ_ONCE(rsp->gpnum) - entered) > 0 &&
		       READ_ONCE(rsp->gpnum) != READ_ONCE(rsp->completed) &&
		       (state == RCU_GP_WAIT_FQS || state == RCU_GP_DOING_FQS);
	}, 10000000000ULL));
	/*
	 * Spin until the report has moved the next check three timeouts on
	 * from when it was made (or give up after 30 s of CPU time).
	 */
	preempt_disable();
	u64 start = sched_clock();
	long ahead = 0;
	while (sched_clock() - start < 30000000000ULL) {
		ahead = (long)(READ_ONCE(rsp->jiffies_stall) - READ_ONCE(rsp->gp_start));
		if (ahead > (long)(3 * HZ * 3))
			break;
		cpu_relax();
	}
	preempt_enable();
	rcu_read_unlock();
	rcu_barrier();
	/* The report was logged from the tick: let the console print it before the run ends. */
	msleep(2000);

	KTEST_EXPECT(t, ahead > (long)(3 * HZ * 3));
}

struct slow_reader {
	u64 seq;
	volatile bool inside;
	volatile bool left;
	volatile bool reported;
};

char exp_log[4096], exp_dict[256];

/*
 * Stays switched out inside its section until the expedited driver has
 * reported it (at most 30 s): the grace-period machinery sees it as a
 * preempted reader queued on its leaf. Leaving after a fixed time instead
 * raced the report when the driver's processor was held up past the
 * timeout (a loaded host runs some virtual processors late).
 */
int slow_reader_fn(void *arg)
{
	auto *r = static_cast<struct slow_reader *>(arg);

	rcu_read_lock();
	WRITE_ONCE(r->inside, true);
	unsigned long start = jiffies;
	while (time_before(jiffies, start + 30 * HZ)) {
		msleep(20);
		ktest_log::since(r->seq, exp_log, sizeof(exp_log), exp_dict, sizeof(exp_dict));
		if (strstr(exp_log, "detected expedited stalls on CPUs/tasks")) {
			WRITE_ONCE(r->reported, true);
			break;
		}
	}
	WRITE_ONCE(r->left, true);
	rcu_read_unlock();
	return ktest_threads::park_until_stopped();
}

/*
 * An expedited grace period held up only by a preempted reader past the
 * stall timeout: the report lists the reader, no CPU, and keeps waiting.
 */
void expedited_stall_lists_reader(struct ktest *t)
{
	if (!ktest_named("rcu_stall"))
		KTEST_SKIP(t, "reports a stall: run with ktest=rcu_stall");
	if (rcu_jiffies_till_stall_check() != 3 * HZ)
		KTEST_SKIP(t, "needs rcupdate.rcu_cpu_stall_timeout=3");

	int normal = rcu_normal;
	WRITE_ONCE(rcu_normal, 0);
	rcu_expedite_gp();
	struct slow_reader r = { ktest_log::seq_now(), false, false, false };
	struct task_struct *p = kthread_run(slow_reader_fn, &r, "ktest-rcuexp");
	if (!IS_ERR(p)) {
		while (!READ_ONCE(r.inside))
			msleep(1);
		synchronize_rcu_expedited();
		KTEST_EXPECT(t, READ_ONCE(r.left));
		KTEST_EXPECT(t, READ_ONCE(r.reported));
		kthread_stop(p);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "cannot start the reader");
	}

	rcu_unexpedite_gp();
	WRITE_ONCE(rcu_normal, normal);
	msleep(2000); /* let the console print the report */
}

} // namespace

KTEST_SUITE(rcu_stall, KTEST_CASE(timeout_clamped), KTEST_CASE(sysrq_suppression),
	    KTEST_CASE(self_detected_stall), KTEST_CASE(expedited_stall_lists_reader));
