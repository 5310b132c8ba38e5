/*
 * The socket lock: packets arriving while a task owns the socket wait on the
 * backlog and reach the receive hook, in order, only when the owner lets go
 * (or flushes); the backlog limit; a second task waits for the owner; socket
 * timers hold one reference while pending.
 */
#include <varno/ktest.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/bottom_half.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/errno.h>
#include <varno/net.h>
#include <uapi/varno/poll.h>
#include <net/dst.h>
#include "ktest_threads.h"

namespace {

constexpr int MAX_SEEN = 8;

/* A bare socket with a recording receive hook. */
struct test_sock {
	struct sock sk;
	struct sk_buff *seen[MAX_SEEN];
	int nseen;
	int release_cbs;
};

int record_rcv(struct sock *sk, struct sk_buff *skb)
{
	auto *ts = container_of(sk, struct test_sock, sk);

	if (ts->nseen < MAX_SEEN)
		ts->seen[ts->nseen] = skb;
	ts->nseen++;
	return 0;
}

void count_release(struct sock *sk)
{
	container_of(sk, struct test_sock, sk)->release_cbs++;
}

constinit struct proto test_proto = {};

struct test_sock *make_sock()
{
	auto *ts = static_cast<struct test_sock *>(kzalloc(sizeof(struct test_sock), GFP_KERNEL));

	if (!ts)
		return nullptr;
	test_proto.release_cb = count_release;
	sock_lock_init(&ts->sk);
	skb_queue_head_init(&ts->sk.sk_receive_queue);
	atomic_set(&ts->sk.sk_refcnt, 1);
	ts->sk.sk_prot = &test_proto;
	ts->sk.sk_rcvbuf = 64 * 1024;
	ts->sk.sk_backlog_rcv = record_rcv;
	return ts;
}

void free_sock(struct test_sock *ts)
{
	for (int i = 0; i < ts->nseen && i < MAX_SEEN; i++)
		kfree_skb(ts->seen[i]);
	kfree(ts);
}

/* What a receive path does in its softirq: process at once, or queue for the owner. */
int deliver(struct sock *sk, struct sk_buff *skb)
{
	int ret = 0;

	local_bh_disable();
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk))
		ret = sk->sk_backlog_rcv(sk, skb);
	else
		ret = sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf);
	bh_unlock_sock(sk);
	local_bh_enable();
	return ret;
}

void backlog_waits_for_the_owner(struct ktest *t)
{
	struct test_sock *ts = make_sock();
	struct sk_buff *skbs[3];

	KTEST_ASSERT(t, ts);
	lock_sock(&ts->sk);
	for (auto &skb : skbs) {
		skb = alloc_skb(100, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, deliver(&ts->sk, skb), 0);
	}
	KTEST_EXPECT_EQ(t, ts->nseen, 0);
	KTEST_EXPECT_EQ(t, ts->sk.sk_backlog.len, 3 * skbs[0]->truesize);

	/* The owner may work through it midway and stays the owner. */
	__sk_flush_backlog(&ts->sk);
	KTEST_EXPECT_EQ(t, ts->nseen, 3);
	KTEST_EXPECT(t, sock_owned_by_user(&ts->sk));
	KTEST_EXPECT_EQ(t, ts->sk.sk_backlog.len, 0);

	struct sk_buff *late = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, late);
	deliver(&ts->sk, late);
	release_sock(&ts->sk);
	KTEST_EXPECT_EQ(t, ts->nseen, 4);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, ts->seen[i] == skbs[i]);
	KTEST_EXPECT(t, ts->seen[3] == late);
	KTEST_EXPECT(t, ts->sk.sk_backlog.head == nullptr && ts->sk.sk_backlog.tail == nullptr);
	KTEST_EXPECT_EQ(t, ts->release_cbs, 1);
	KTEST_EXPECT(t, !sock_owned_by_user(&ts->sk));

	/* Unowned: straight to the hook. */
	struct sk_buff *direct = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, direct);
	deliver(&ts->sk, direct);
	KTEST_EXPECT_EQ(t, ts->nseen, 5);
	free_sock(ts);
}

/* The task's state as the receive hook finds it while the owner feeds the backlog. */
struct feed_view {
	int bh_depth;
	int pin_depth;
	bool slock_held;
	int calls;
};
constinit struct feed_view feed_view = {};

int observe_rcv(struct sock *sk, struct sk_buff *skb)
{
	feed_view.bh_depth = current->softirq_nestcnt;
	feed_view.pin_depth = current->migrate_disable;
	feed_view.slock_held = spin_is_locked(&sk->sk_lock.slock);
	feed_view.calls++;
	return record_rcv(sk, skb);
}

/*
 * Each turn of the socket lock closes the bottom-half section and drops the
 * pin it opened, with and without a backlog to feed; the backlog is fed with
 * slock let go and bottom halves on again, as the task was outside the lock.
 * Taken plain and from inside an outer bottom-half section.
 */
void turns_leave_the_task_as_found(struct ktest *t)
{
	static const struct {
		const char *name;
		int backlog;
		bool outer_section;
	} cases[] = {
		{ "nothing queued", 0, false },
		{ "two queued", 2, false },
		{ "two queued, inside a section", 2, true },
	};

	for (const auto &c : cases) {
		struct test_sock *ts = make_sock();
		KTEST_ASSERT(t, ts);
		ts->sk.sk_backlog_rcv = observe_rcv;
		feed_view = {};
		if (c.outer_section)
			local_bh_disable();
		const int bh_depth = current->softirq_nestcnt, pin_depth = current->migrate_disable;

		lock_sock(&ts->sk);
		KTEST_CASE_EQ(t, c.name, current->softirq_nestcnt, bh_depth);
		KTEST_CASE_EQ(t, c.name, current->migrate_disable, pin_depth);
		KTEST_CASE_EQ(t, c.name, spin_is_locked(&ts->sk.sk_lock.slock), false);
		for (int i = 0; i < c.backlog; i++) {
			struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
			KTEST_ASSERT(t, skb);
			KTEST_CASE_EQ(t, c.name, deliver(&ts->sk, skb), 0);
		}
		KTEST_CASE_EQ(t, c.name, feed_view.calls, 0);
		release_sock(&ts->sk);

		KTEST_CASE_EQ(t, c.name, current->softirq_nestcnt, bh_depth);
		KTEST_CASE_EQ(t, c.name, current->migrate_disable, pin_depth);
		KTEST_CASE_EQ(t, c.name, spin_is_locked(&ts->sk.sk_lock.slock), false);
		KTEST_CASE_EQ(t, c.name, sock_owned_by_user(&ts->sk), false);
		KTEST_CASE_EQ(t, c.name, feed_view.calls, c.backlog);
		if (c.backlog) {
			KTEST_CASE_EQ(t, c.name, feed_view.bh_depth, bh_depth);
			KTEST_CASE_EQ(t, c.name, feed_view.pin_depth, pin_depth);
			KTEST_CASE_EQ(t, c.name, feed_view.slock_held, false);
		}
		if (c.outer_section)
			local_bh_enable();
		free_sock(ts);
	}
}

void full_backlog_refuses(struct ktest *t)
{
	struct test_sock *ts = make_sock();
	struct sk_buff *a = alloc_skb(1000, GFP_KERNEL), *b = alloc_skb(1000, GFP_KERNEL);
	struct sk_buff *c = alloc_skb(10, GFP_KERNEL);

	KTEST_ASSERT(t, ts && a && b && c);
	/* The first always fits: only what is already queued counts against the limit. */
	ts->sk.sk_rcvbuf = (int)a->truesize - 1;
	lock_sock(&ts->sk);
	KTEST_EXPECT_EQ(t, deliver(&ts->sk, a), 0);
	KTEST_EXPECT_EQ(t, deliver(&ts->sk, b), -ENOBUFS);
	/* Receive memory counts against the same limit. */
	ts->sk.sk_rcvbuf = (int)a->truesize + 4096;
	atomic_set(&ts->sk.sk_rmem_alloc, 4097);
	KTEST_EXPECT_EQ(t, deliver(&ts->sk, b), -ENOBUFS);
	/* Exactly at the limit still fits. */
	atomic_set(&ts->sk.sk_rmem_alloc, 4096 - (int)b->truesize);
	KTEST_EXPECT_EQ(t, deliver(&ts->sk, b), 0);
	atomic_set(&ts->sk.sk_rmem_alloc, 0);
	/* A buffer from the reserves only for a socket serving reclaim. */
	c->pfmemalloc = 1;
	KTEST_EXPECT_EQ(t, deliver(&ts->sk, c), -ENOMEM);
	release_sock(&ts->sk);
	KTEST_EXPECT_EQ(t, ts->nseen, 2);
	kfree_skb(c);
	free_sock(ts);
}

/* The backlog's length each time the hook ran, and the buffer the hook queues on its first call. */
struct arrival_view {
	int len_seen[MAX_SEEN];
	struct sk_buff *arriving;
};
constinit struct arrival_view arrival_view = {};

/* A packet that comes in while the owner feeds the backlog: queued behind what is being fed. */
int arrival_rcv(struct sock *sk, struct sk_buff *skb)
{
	auto *ts = container_of(sk, struct test_sock, sk);

	if (ts->nseen < MAX_SEEN)
		arrival_view.len_seen[ts->nseen] = sk->sk_backlog.len;
	if (struct sk_buff *late = arrival_view.arriving) {
		arrival_view.arriving = nullptr;
		deliver(sk, late);
	}
	return record_rcv(sk, skb);
}

/*
 * What arrives while the owner works through the backlog is fed before the
 * owner goes on, after what was queued first; the length counts every
 * buffer until the backlog is found empty. Both ways of feeding, and a
 * flush with nothing queued, which only clears the length.
 */
void arrivals_during_the_feed_are_fed_too(struct ktest *t)
{
	static const struct {
		const char *name;
		bool release;	/* release_sock, else __sk_flush_backlog */
		int queued;	/* before the feed; the hook adds one more when non-zero */
	} cases[] = {
		{ "release, one arrival", true, 2 },
		{ "flush, one arrival", false, 2 },
		{ "flush of an empty backlog", false, 0 },
	};
	for (const auto &c : cases) {
		struct test_sock *ts = make_sock();
		struct sk_buff *skbs[3] = {};

		KTEST_ASSERT(t, ts);
		ts->sk.sk_backlog_rcv = arrival_rcv;
		arrival_view = {};
		lock_sock(&ts->sk);
		for (int i = 0; i < c.queued; i++) {
			skbs[i] = alloc_skb(100, GFP_KERNEL);
			KTEST_ASSERT(t, skbs[i]);
			KTEST_CASE_EQ(t, c.name, deliver(&ts->sk, skbs[i]), 0);
		}
		if (c.queued) {
			skbs[c.queued] = alloc_skb(100, GFP_KERNEL);
			KTEST_ASSERT(t, skbs[c.queued]);
			arrival_view.arriving = skbs[c.queued];
		} else {
			/* A length left over with nothing queued: the flush finds the backlog empty and clears it. */
			ts->sk.sk_backlog.len = 1;
		}
		const int one = c.queued ? (int)skbs[0]->truesize : 0;

		if (c.release) {
			release_sock(&ts->sk);
			KTEST_CASE_EQ(t, c.name, sock_owned_by_user(&ts->sk), false);
		} else {
			__sk_flush_backlog(&ts->sk);
			KTEST_CASE_EQ(t, c.name, sock_owned_by_user(&ts->sk), true);
		}
		const int fed = c.queued ? c.queued + 1 : 0;

		KTEST_CASE_EQ(t, c.name, ts->nseen, fed);
		for (int i = 0; i < fed; i++) {
			KTEST_CASE_EQ(t, c.name, ts->seen[i] == skbs[i], true);
			/* The arrival counts from its queueing on, while the first list is still being fed. */
			KTEST_CASE_EQ(t, c.name, arrival_view.len_seen[i], c.queued * one + (i ? one : 0));
		}
		KTEST_CASE_EQ(t, c.name, ts->sk.sk_backlog.len, 0);
		KTEST_CASE_EQ(t, c.name, ts->sk.sk_backlog.head == nullptr && ts->sk.sk_backlog.tail == nullptr, true);
		if (!c.release)
			release_sock(&ts->sk);
		free_sock(ts);
	}
}

/*
 * A route borrowed by the receive path (no reference of its own) is valid
 * only inside that path's RCU section: a buffer left on the backlog takes a
 * reference, unless the route is a no-cache one already dying, which the
 * buffer then loses.
 */
void backlog_holds_borrowed_routes(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short flags;
		int refcnt;		/* before queueing */
		bool keeps_route;
		int refcnt_after;
	} cases[] = {
		{ "held route", 0, 1, true, 2 },
		{ "no-cache route alive", DST_NOCACHE, 1, true, 2 },
		{ "no-cache route dying", DST_NOCACHE, 0, false, 0 },
	};
	for (const auto &c : cases) {
		struct test_sock *ts = make_sock();
		auto *dst = static_cast<struct dst_entry *>(kzalloc(sizeof(struct dst_entry), GFP_KERNEL));
		struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);

		KTEST_ASSERT(t, ts && dst && skb);
		dst->flags = c.flags;
		atomic_set(&dst->__refcnt, c.refcnt);
		lock_sock(&ts->sk);
		skb_dst_set_noref(skb, dst);
		KTEST_CASE_EQ(t, c.name, deliver(&ts->sk, skb), 0);
		KTEST_CASE_EQ(t, c.name, skb_dst_is_noref(skb), false);
		KTEST_CASE_EQ(t, c.name, skb_dst(skb) == dst, c.keeps_route);
		KTEST_CASE_EQ(t, c.name, atomic_read(&dst->__refcnt), c.refcnt_after);
		release_sock(&ts->sk);
		KTEST_CASE_EQ(t, c.name, ts->nseen, 1);
		/* The entry is the test's: the buffer lets go of it without a release. */
		skb->_skb_refdst = 0;
		free_sock(ts);
		kfree(dst);
	}
}

struct contender {
	struct test_sock *ts;
	int got; /* 1 once it owns the socket */
	bool fast;
	bool slow;
};

int contend(void *data)
{
	auto *c = static_cast<struct contender *>(data);

	if (c->fast) {
		c->slow = lock_sock_fast(&c->ts->sk);
		WRITE_ONCE(c->got, 1);
		unlock_sock_fast(&c->ts->sk, c->slow);
	} else {
		lock_sock(&c->ts->sk);
		WRITE_ONCE(c->got, 1);
		release_sock(&c->ts->sk);
	}
	return ktest_threads::park_until_stopped();
}

void second_task_waits_for_the_owner(struct ktest *t)
{
	for (int fast = 0; fast < 2; fast++) {
		struct test_sock *ts = make_sock();
		KTEST_ASSERT(t, ts);
		static struct contender c;
		c = { ts, 0, fast != 0, false };

		lock_sock(&ts->sk);
		struct task_struct *th = kthread_run(contend, &c, "ktest-sklock");
		KTEST_ASSERT(t, !IS_ERR(th));
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(th) || READ_ONCE(c.got); }));
		KTEST_EXPECT_EQ(t, READ_ONCE(c.got), 0);
		release_sock(&ts->sk);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(c.got) == 1; }));
		kthread_stop(th);
		KTEST_EXPECT(t, c.slow == (fast != 0));
		KTEST_EXPECT(t, !sock_owned_by_user(&ts->sk));
		free_sock(ts);
	}

	/* Nobody owns it: the fast form keeps slock and does not become the owner. */
	struct test_sock *ts = make_sock();
	KTEST_ASSERT(t, ts);
	bool slow = lock_sock_fast(&ts->sk);
	KTEST_EXPECT(t, !slow);
	KTEST_EXPECT(t, !sock_owned_by_user(&ts->sk));
	unlock_sock_fast(&ts->sk, slow);
	free_sock(ts);
}

void timers_hold_one_reference(struct ktest *t)
{
	struct test_sock *ts = make_sock();
	struct timer_list timer;

	KTEST_ASSERT(t, ts);
	setup_timer(&timer, [](unsigned long) {}, 0);
	sk_reset_timer(&ts->sk, &timer, jiffies + 100 * HZ);
	sk_reset_timer(&ts->sk, &timer, jiffies + 200 * HZ);
	KTEST_EXPECT_EQ(t, atomic_read(&ts->sk.sk_refcnt), 2);
	sk_stop_timer(&ts->sk, &timer);
	KTEST_EXPECT_EQ(t, atomic_read(&ts->sk.sk_refcnt), 1);
	sk_stop_timer(&ts->sk, &timer);
	KTEST_EXPECT_EQ(t, atomic_read(&ts->sk.sk_refcnt), 1);
	free_sock(ts);
}

/* ---- the default callbacks ---- */

/* A sleeper stand-in on the socket's wait queue: records each wake-up's key. */
struct key_recorder {
	wait_queue_t wait;
	int wakes;
	unsigned long key;
};

int record_key(wait_queue_t *wait, unsigned int mode, int flags, void *key)
{
	auto *r = container_of(wait, struct key_recorder, wait);

	r->wakes++;
	r->key = (unsigned long)key;
	return 1;
}

void callbacks_wake_sleepers_with_their_events(struct ktest *t)
{
	struct test_sock *ts = make_sock();
	static struct socket_wq wq;
	struct key_recorder r = {};

	KTEST_ASSERT(t, ts);
	init_waitqueue_head(&wq.wait);
	wq.fasync_list = nullptr;
	wq.flags = 0;
	ts->sk.sk_wq = &wq;
	ts->sk.sk_sndbuf = 4096;
	atomic_set(&ts->sk.sk_wmem_alloc, 1);
	init_waitqueue_func_entry(&r.wait, record_key);
	add_wait_queue(&wq.wait, &r.wait);

	static const struct {
		const char *name;
		void (*cb)(struct sock *);
		unsigned long key;
	} cases[] = {
		{ "wakeup", sock_def_wakeup, 0 },
		{ "readable", sock_def_readable, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND },
		{ "write_space", sock_def_write_space, POLLOUT | POLLWRNORM | POLLWRBAND },
		{ "error_report", sock_def_error_report, POLLERR },
	};
	for (const auto &c : cases) {
		r.wakes = 0;
		r.key = ~0UL;
		c.cb(&ts->sk);
		KTEST_CASE_EQ(t, c.name, r.wakes, 1);
		KTEST_CASE_EQ(t, c.name, r.key, c.key);
	}

	/* Writers wait until half the send buffer is free (the socket's own bias not counted). */
	r.wakes = 0;
	atomic_set(&ts->sk.sk_wmem_alloc, 1 + 2048 + 1);
	sock_def_write_space(&ts->sk);
	KTEST_EXPECT_EQ(t, r.wakes, 0);
	atomic_set(&ts->sk.sk_wmem_alloc, 1 + 2048);
	sock_def_write_space(&ts->sk);
	KTEST_EXPECT_EQ(t, r.wakes, 1);

	/* Orphaned: no wait record, nobody to wake. */
	remove_wait_queue(&wq.wait, &r.wait);
	ts->sk.sk_wq = nullptr;
	sock_set_flag(&ts->sk, SOCK_FASYNC);
	for (const auto &c : cases)
		c.cb(&ts->sk);
	KTEST_EXPECT_EQ(t, r.wakes, 1);

	/* Nobody registered for signal-driven I/O: no notice. */
	KTEST_EXPECT_EQ(t, sock_wake_async(nullptr, SOCK_WAKE_IO, 0), -1);
	KTEST_EXPECT_EQ(t, sock_wake_async(&wq, SOCK_WAKE_IO, 0), -1);
	free_sock(ts);
}

} // namespace

KTEST_SUITE(sock_callbacks, KTEST_CASE(callbacks_wake_sleepers_with_their_events));

KTEST_SUITE(sock_lock, KTEST_CASE(backlog_waits_for_the_owner), KTEST_CASE(turns_leave_the_task_as_found),
	    KTEST_CASE(full_backlog_refuses), KTEST_CASE(arrivals_during_the_feed_are_fed_too),
	    KTEST_CASE(backlog_holds_borrowed_routes),
	    KTEST_CASE(second_task_waits_for_the_owner), KTEST_CASE(timers_hold_one_reference));
