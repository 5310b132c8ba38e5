/*
 * Fences: context numbers, signalling with callbacks, the status and its
 * error, the default wait (signalled by another thread, timed out,
 * interrupted), waiting for any of several, and fence arrays signalling on
 * all or any of their members (also while being enabled). Reservation objects: the room for shared
 * fences, replacement by context, the exclusive fence, the lock-free
 * snapshot, test and wait.
 */
#include <varno/ktest.h>
#include <varno/fence.h>
#include <varno/fence-array.h>
#include <varno/reservation.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/slab.h>
#include "ktest_threads.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

DEFINE_SPINLOCK(kt_fence_lock);
int enables, releases;
bool enable_answer = true;

const char *kt_driver(struct fence *) { return "ktest"; }
const char *kt_timeline(struct fence *) { return "ktest-timeline"; }
bool kt_enable(struct fence *)
{
	enables++;
	return enable_answer;
}
void kt_release(struct fence *f)
{
	releases++;
	fence_free(f);
}

const struct fence_ops kt_ops = {
	.get_driver_name = kt_driver,
	.get_timeline_name = kt_timeline,
	.enable_signaling = kt_enable,
	.signaled = nullptr,
	.wait = fence_default_wait,
	.release = kt_release,
	.fill_driver_data = nullptr,
	.fence_value_str = nullptr,
	.timeline_value_str = nullptr,
};

/* The same with a wait of its own. */
signed long kt_own_wait(struct fence *, bool, signed long timeout) { return timeout; }
const struct fence_ops kt_own_wait_ops = {
	.get_driver_name = kt_driver,
	.get_timeline_name = kt_timeline,
	.enable_signaling = kt_enable,
	.signaled = nullptr,
	.wait = kt_own_wait,
	.release = kt_release,
	.fill_driver_data = nullptr,
	.fence_value_str = nullptr,
	.timeline_value_str = nullptr,
};

struct fence *new_fence(const struct fence_ops *ops = &kt_ops, u64 context = 77)
{
	auto *f = (struct fence *)kzalloc(sizeof(struct fence), GFP_KERNEL);
	if (f)
		fence_init(f, ops, &kt_fence_lock, context, 1);
	return f;
}

/* A callback that notes its order. */
struct noted_cb {
	struct fence_cb cb;
	int id;
};
int order[8], norder;
void note_cb(struct fence *, struct fence_cb *cb)
{
	if (norder < 8)
		order[norder++] = container_of(cb, struct noted_cb, cb)->id;
}

void context_numbers(struct ktest *t)
{
	u64 a = fence_context_alloc(3);
	u64 b = fence_context_alloc(1);
	KTEST_EXPECT_EQ(t, b, a + 3);
	KTEST_EXPECT_EQ(t, fence_context_alloc(1), b + 1);
}

void signalling_and_callbacks(struct ktest *t)
{
	enables = releases = norder = 0;
	enable_answer = true;
	struct fence *f = new_fence();
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, fence_get_status(f), 0);

	struct noted_cb c1 = { {}, 1 }, c2 = { {}, 2 }, c3 = { {}, 3 };
	KTEST_EXPECT_EQ(t, fence_add_callback(f, &c1.cb, note_cb), 0);
	KTEST_EXPECT_EQ(t, fence_add_callback(f, &c2.cb, note_cb), 0);
	KTEST_EXPECT_EQ(t, fence_add_callback(f, &c3.cb, note_cb), 0);
	KTEST_EXPECT_EQ(t, enables, 1); /* once, at the first callback */
	KTEST_EXPECT(t, fence_remove_callback(f, &c2.cb));
	KTEST_EXPECT(t, !fence_remove_callback(f, &c2.cb));

	KTEST_EXPECT_EQ(t, fence_signal(f), 0);
	KTEST_EXPECT_EQ(t, norder, 2);
	KTEST_EXPECT_EQ(t, order[0], 1);
	KTEST_EXPECT_EQ(t, order[1], 3);
	KTEST_EXPECT(t, f->timestamp != 0);
	ktime_t stamp = f->timestamp;
	/* Twice: refused, nothing runs again, the time stays. */
	KTEST_EXPECT_EQ(t, fence_signal(f), -EINVAL);
	KTEST_EXPECT_EQ(t, norder, 2);
	KTEST_EXPECT_EQ(t, f->timestamp, stamp);
	KTEST_EXPECT_EQ(t, fence_add_callback(f, &c2.cb, note_cb), -ENOENT);
	KTEST_EXPECT(t, !fence_remove_callback(f, &c2.cb));
	KTEST_EXPECT_EQ(t, fence_get_status(f), 1);
	KTEST_EXPECT_EQ(t, fence_wait_timeout(f, false, 0), 1);
	KTEST_EXPECT_EQ(t, fence_signal(nullptr), -EINVAL);

	fence_get(f);
	fence_put(f);
	KTEST_EXPECT_EQ(t, releases, 0);
	fence_put(f);
	KTEST_EXPECT_EQ(t, releases, 1);

	/* An error recorded by the producer is the status. */
	struct fence *e = new_fence();
	KTEST_ASSERT(t, e);
	e->error = -EIO;
	fence_signal(e);
	KTEST_EXPECT_EQ(t, fence_get_status(e), -EIO);
	fence_put(e);

	/* A producer that finds its fence done already at enabling: signalled then. */
	enable_answer = false;
	struct fence *d = new_fence();
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, fence_add_callback(d, &c1.cb, note_cb), -ENOENT);
	KTEST_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &d->flags));
	KTEST_EXPECT(t, list_empty(&c1.cb.node));
	fence_put(d);
	enable_answer = true;
}

/*
 * The producer's own signalling, under its lock: it runs what is queued
 * whether or not signalling was enabled, and a second time refuses but
 * still runs what was queued since.
 */
void signalling_under_the_lock(struct ktest *t)
{
	norder = 0;
	struct fence *f = new_fence();
	KTEST_ASSERT(t, f);
	struct noted_cb c1 = { {}, 1 }, c2 = { {}, 2 };
	unsigned long flags;

	/* Queued by the producer itself: the enabled bit stays clear. */
	c1.cb.func = note_cb;
	spin_lock_irqsave(f->lock, flags);
	list_add_tail(&c1.cb.node, &f->cb_list);
	int first = fence_signal_locked(f);
	spin_unlock_irqrestore(f->lock, flags);
	KTEST_EXPECT_EQ(t, first, 0);
	KTEST_EXPECT(t, !test_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &f->flags));
	KTEST_EXPECT_EQ(t, norder, 1);
	KTEST_EXPECT(t, list_empty(&c1.cb.node));
	KTEST_EXPECT(t, f->timestamp != 0);

	c2.cb.func = note_cb;
	spin_lock_irqsave(f->lock, flags);
	list_add_tail(&c2.cb.node, &f->cb_list);
	int second = fence_signal_locked(f);
	spin_unlock_irqrestore(f->lock, flags);
	KTEST_EXPECT_EQ(t, second, -EINVAL);
	KTEST_EXPECT_EQ(t, norder, 2);
	KTEST_EXPECT_EQ(t, order[1], 2);
	KTEST_EXPECT(t, list_empty(&f->cb_list));
	if (!list_empty(&c2.cb.node))
		list_del_init(&c2.cb.node); /* left behind: report it, do not stop at the release */
	fence_put(f);
}

struct signaller {
	struct fence *fence;
	unsigned int delay_ms;
};

int signal_later(void *arg)
{
	auto *s = static_cast<struct signaller *>(arg);
	msleep(s->delay_ms);
	fence_signal(s->fence);
	return ktest_threads::park_until_stopped();
}

struct task_struct *start_signaller(struct signaller *s)
{
	struct task_struct *p = kthread_run(signal_later, s, "ktest-fence");
	return IS_ERR(p) ? nullptr : p;
}

void default_wait(struct ktest *t)
{
	enable_answer = true;
	struct fence *f = new_fence();
	KTEST_ASSERT(t, f);
	struct signaller s = { f, 20 };
	struct task_struct *p = start_signaller(&s);
	KTEST_ASSERT(t, p);
	signed long left = fence_wait_timeout(f, false, 10 * HZ);
	KTEST_EXPECT(t, left > 0 && left <= 10 * HZ);
	KTEST_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags));
	KTEST_EXPECT(t, list_empty(&f->cb_list));
	kthread_stop(p);
	fence_put(f);

	/* Nobody signals: the wait times out, its waiter gone from the list. */
	struct fence *g = new_fence();
	KTEST_ASSERT(t, g);
	KTEST_EXPECT_EQ(t, fence_wait_timeout(g, false, 2), 0);
	KTEST_EXPECT(t, list_empty(&g->cb_list));

	/* A signal already pending: refused before signalling is enabled. */
	struct fence *h = new_fence();
	KTEST_ASSERT(t, h);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	signed long r = fence_wait_timeout(h, true, HZ);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, r, -ERESTARTSYS);
	KTEST_EXPECT(t, !test_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &h->flags));
	fence_signal(g);
	fence_signal(h);
	fence_put(g);
	fence_put(h);
}

void wait_for_any(struct ktest *t)
{
	struct fence *f[3] = { new_fence(), new_fence(), new_fence() };
	KTEST_ASSERT(t, f[0] && f[1] && f[2]);

	KTEST_EXPECT_EQ(t, fence_wait_any_timeout(f, 3, false, 0), 0);

	struct signaller s = { f[1], 20 };
	struct task_struct *p = start_signaller(&s);
	KTEST_ASSERT(t, p);
	signed long left = fence_wait_any_timeout(f, 3, false, 10 * HZ);
	KTEST_EXPECT(t, left > 0);
	KTEST_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &f[1]->flags));
	for (auto *x : f)
		KTEST_EXPECT(t, list_empty(&x->cb_list));
	kthread_stop(p);

	/* One signalled already: the whole timeout comes back at once. */
	KTEST_EXPECT_EQ(t, fence_wait_any_timeout(f, 3, false, 5 * HZ), 5 * HZ);
	KTEST_EXPECT_EQ(t, fence_wait_any_timeout(f, 3, false, 0), 1);

	/* A fence that waits its own way cannot join. */
	struct fence *own = new_fence(&kt_own_wait_ops);
	KTEST_ASSERT(t, own);
	struct fence *mixed[2] = { f[0], own };
	KTEST_EXPECT_EQ(t, fence_wait_any_timeout(mixed, 2, false, HZ), -EINVAL);
	KTEST_EXPECT(t, list_empty(&f[0]->cb_list));
	for (auto *x : f) {
		fence_signal(x);
		fence_put(x);
	}
	fence_signal(own);
	fence_put(own);
}

void fence_arrays(struct ktest *t)
{
	static const struct {
		const char *name;
		bool on_any;
		int pre_signalled; /* members signalled before the array is enabled */
		int signal_after;  /* members signalled one by one until the array is */
	} cases[] = {
		{ "all of three", false, 0, 3 },
		{ "any of three", true, 0, 1 },
		{ "all, one signalled before", false, 1, 2 },
		{ "all, all signalled before", false, 3, 0 },
		{ "any, one signalled before", true, 1, 0 },
	};
	for (const auto &c : cases) {
		releases = 0;
		auto **members = (struct fence **)kcalloc(3, sizeof(struct fence *), GFP_KERNEL);
		KTEST_ASSERT(t, members);
		for (int i = 0; i < 3; i++)
			members[i] = new_fence();
		for (int i = 0; i < c.pre_signalled; i++)
			fence_signal(members[i]);
		/* Members the array holds: the test keeps its own reference to signal them. */
		for (int i = 0; i < 3; i++)
			fence_get(members[i]);
		struct fence_array *array = fence_array_create(3, members, fence_context_alloc(1), 5, c.on_any);
		KTEST_ASSERT(t, array);
		KTEST_CASE_EQ(t, c.name, fence_is_array(&array->base), true);
		KTEST_CASE_EQ(t, c.name, strcmp(array->base.ops->get_driver_name(&array->base), "fence_array"), 0);
		fence_enable_sw_signaling(&array->base);
		int signalled = c.pre_signalled;
		for (int n = 0; n < c.signal_after; n++) {
			KTEST_CASE_EQ(t, c.name, test_bit(FENCE_FLAG_SIGNALED_BIT, &array->base.flags), false);
			fence_signal(members[signalled++]);
		}
		KTEST_CASE_EQ(t, c.name, test_bit(FENCE_FLAG_SIGNALED_BIT, &array->base.flags), true);
		KTEST_CASE_EQ(t, c.name, fence_get_status(&array->base), 1);
		struct fence *mine[3] = { members[0], members[1], members[2] };
		for (int i = signalled; i < 3; i++)
			fence_signal(mine[i]);
		fence_put(&array->base);
		/* The array's references went with it; ours are the last. */
		KTEST_CASE_EQ(t, c.name, releases, 0);
		for (auto *m : mine)
			fence_put(m);
		KTEST_CASE_EQ(t, c.name, releases, 3);
	}
}

/*
 * An array enabled while one of its members signals: the enabling holds the
 * array's lock and takes the members' locks one by one, the member's
 * signalling holds its lock and signals the array. Two members share a
 * producer's lock; the middle one's enabling waits until the first member's
 * signaller holds that lock and has gone as far as it can. Everything here
 * is static and the locks are the case's own: a deadlock leaves the threads
 * stuck, and the case reports it instead of hanging the suite.
 */
DEFINE_SPINLOCK(race_shared_lock);
DEFINE_SPINLOCK(race_middle_lock);
struct ArrayRace {
	struct fence *m[3];
	struct fence_array *array;
	struct task_struct *signaller;
	bool go, signalled, enabled;
} race;

bool race_middle_enable(struct fence *)
{
	WRITE_ONCE(race.go, true);
	ktest_threads::yield_until([] { return test_bit(FENCE_FLAG_SIGNALED_BIT, &race.m[0]->flags); });
	ktest_threads::yield_until(
		[] { return ktest_threads::is_done(race.signalled) || ktest_threads::is_asleep(race.signaller); },
		50000000ULL);
	return true;
}

const struct fence_ops race_middle_ops = {
	.get_driver_name = kt_driver,
	.get_timeline_name = kt_timeline,
	.enable_signaling = race_middle_enable,
	.signaled = nullptr,
	.wait = fence_default_wait,
	.release = kt_release,
	.fill_driver_data = nullptr,
	.fence_value_str = nullptr,
	.timeline_value_str = nullptr,
};

int race_signal_first(void *)
{
	ktest_threads::yield_until([] { return READ_ONCE(race.go); }, ~0ULL);
	fence_signal(race.m[0]);
	ktest_threads::set_done(race.signalled);
	return ktest_threads::park_until_stopped();
}

int race_enable(void *)
{
	fence_enable_sw_signaling(&race.array->base);
	ktest_threads::set_done(race.enabled);
	return ktest_threads::park_until_stopped();
}

void array_enabled_while_a_member_signals(struct ktest *t)
{
	race = {};
	releases = 0;
	auto **members = (struct fence **)kcalloc(3, sizeof(struct fence *), GFP_KERNEL);
	KTEST_ASSERT(t, members);
	for (int i = 0; i < 3; i++) {
		members[i] = (struct fence *)kzalloc(sizeof(struct fence), GFP_KERNEL);
		KTEST_ASSERT(t, members[i]);
		fence_init(members[i], i == 1 ? &race_middle_ops : &kt_ops,
			   i == 1 ? &race_middle_lock : &race_shared_lock, fence_context_alloc(1), 1);
		race.m[i] = fence_get(members[i]);
	}
	race.array = fence_array_create(3, members, fence_context_alloc(1), 1, true);
	KTEST_ASSERT(t, race.array);

	race.signaller = kthread_run(race_signal_first, nullptr, "ktest-farr-sig");
	KTEST_ASSERT(t, !IS_ERR(race.signaller));
	struct task_struct *enabler = kthread_run(race_enable, nullptr, "ktest-farr-en");
	KTEST_ASSERT(t, !IS_ERR(enabler));
	const bool enabled = ktest_threads::yield_until([] { return ktest_threads::is_done(race.enabled); });
	KTEST_EXPECT(t, enabled);
	if (!enabled)
		return; /* both threads hold a lock the other waits for: leave them */
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(race.signalled); }));
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[] { return test_bit(FENCE_FLAG_SIGNALED_BIT, &race.array->base.flags); }));
	kthread_stop(enabler);
	kthread_stop(race.signaller);
	flush_work(&race.array->signal_work);

	fence_signal(race.m[1]);
	fence_signal(race.m[2]);
	fence_put(&race.array->base);
	KTEST_EXPECT_EQ(t, releases, 0);
	for (struct fence *f : race.m)
		fence_put(f);
	KTEST_EXPECT_EQ(t, releases, 3);
}


/* ---- reservation objects ---- */

/* Holds the object's lock for a scope, as writers must. */
class ResvLock {
public:
	explicit ResvLock(struct reservation_object *obj) : obj_(obj) { ww_mutex_lock(&obj_->lock, nullptr); }
	~ResvLock() { ww_mutex_unlock(&obj_->lock); }
	ResvLock(const ResvLock &) = delete;
	ResvLock &operator=(const ResvLock &) = delete;

private:
	struct reservation_object *obj_;
};

/* A fresh fence of that context, added shared; the object holds the only reference. */
bool add_shared(struct reservation_object *obj, u64 context)
{
	struct fence *f = new_fence(&kt_ops, context);
	if (!f)
		return false;
	ResvLock l(obj);
	if (reservation_object_reserve_shared(obj)) {
		fence_put(f);
		return false;
	}
	reservation_object_add_shared_fence(obj, f);
	fence_put(f);
	return true;
}

void shared_room_and_replacement(struct ktest *t)
{
	static struct reservation_object obj;
	reservation_object_init(&obj);
	releases = 0;
	{
		ResvLock l(&obj);
		KTEST_EXPECT_EQ(t, reservation_object_reserve_shared(&obj), 0);
		KTEST_ASSERT(t, obj.staged);
		KTEST_EXPECT_EQ(t, obj.staged->shared_max, 4u);
	}
	for (u64 ctx = 1; ctx <= 4; ctx++)
		KTEST_ASSERT(t, add_shared(&obj, ctx));
	struct reservation_object_list *list = reservation_object_get_list(&obj);
	KTEST_EXPECT_EQ(t, list->shared_count, 4u);
	KTEST_EXPECT_EQ(t, list->shared_max, 4u);
	KTEST_EXPECT(t, !obj.staged);

	/* A fifth context: a list of twice the room replaces the full one. */
	KTEST_ASSERT(t, add_shared(&obj, 5));
	list = reservation_object_get_list(&obj);
	KTEST_EXPECT_EQ(t, list->shared_count, 5u);
	KTEST_EXPECT_EQ(t, list->shared_max, 8u);
	for (u32 i = 0; i < 5; i++)
		KTEST_CASE_EQ(t, "order kept", list->shared[i]->context, (u64)i + 1);

	/* A context already there: replaced in place, the old fence let go. */
	struct fence *before = list->shared[2];
	KTEST_ASSERT(t, add_shared(&obj, 3));
	KTEST_EXPECT_EQ(t, list->shared_count, 5u);
	KTEST_EXPECT(t, list->shared[2] != before);
	KTEST_EXPECT_EQ(t, list->shared[2]->context, 3u);
	KTEST_EXPECT_EQ(t, releases, 1);
	{
		ResvLock l(&obj);
		KTEST_EXPECT_EQ(t, reservation_object_reserve_shared(&obj), 0);
		KTEST_EXPECT(t, !obj.staged); /* room in place */
	}

	/* An exclusive fence: no shared ones left, their room kept. */
	struct fence *x = new_fence(&kt_ops, 9);
	KTEST_ASSERT(t, x);
	{
		ResvLock l(&obj);
		reservation_object_add_excl_fence(&obj, x);
	}
	KTEST_EXPECT_EQ(t, list->shared_count, 0u);
	KTEST_EXPECT_EQ(t, list->shared_max, 8u);
	KTEST_EXPECT_EQ(t, releases, 6);
	KTEST_EXPECT_EQ(t, kref_read(&x->refcount), 2u);
	fence_put(x);
	reservation_object_fini(&obj);
	KTEST_EXPECT_EQ(t, releases, 7);
}

void snapshot_test_and_wait(struct ktest *t)
{
	static struct reservation_object obj;
	reservation_object_init(&obj);

	struct fence *excl = nullptr, **shared = nullptr;
	unsigned int count = 99;
	KTEST_EXPECT_EQ(t, reservation_object_get_fences_rcu(&obj, &excl, &count, &shared), 0);
	KTEST_EXPECT(t, !excl && !shared);
	KTEST_EXPECT_EQ(t, count, 0u);
	KTEST_EXPECT(t, reservation_object_test_signaled_rcu(&obj, true));
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 0), 1);

	/* An unsignalled writer, then two readers. */
	struct fence *x = new_fence(&kt_ops, 20);
	KTEST_ASSERT(t, x);
	{
		ResvLock l(&obj);
		reservation_object_add_excl_fence(&obj, x);
	}
	KTEST_ASSERT(t, add_shared(&obj, 21));
	KTEST_ASSERT(t, add_shared(&obj, 22));
	KTEST_EXPECT_EQ(t, reservation_object_get_fences_rcu(&obj, &excl, &count, &shared), 0);
	KTEST_EXPECT(t, excl == x);
	KTEST_EXPECT_EQ(t, count, 2u);
	KTEST_ASSERT(t, shared);
	KTEST_EXPECT_EQ(t, kref_read(&shared[0]->refcount), 2u);
	struct fence *s0 = shared[0], *s1 = shared[1];
	for (unsigned int i = 0; i < count; i++)
		fence_put(shared[i]);
	kfree(shared);
	fence_put(excl);

	KTEST_EXPECT(t, !reservation_object_test_signaled_rcu(&obj, true));
	fence_signal(s0);
	KTEST_EXPECT(t, !reservation_object_test_signaled_rcu(&obj, true));

	/* The second reader ends in a while: waiting for all returns then. */
	struct signaller sg = { s1, 20 };
	struct task_struct *p = start_signaller(&sg);
	KTEST_ASSERT(t, p);
	long left = reservation_object_wait_timeout_rcu(&obj, true, false, 10 * HZ);
	KTEST_EXPECT(t, left > 0);
	KTEST_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &s1->flags));
	kthread_stop(p);

	/* With readers listed, the unsignalled writer is neither tested nor waited for... */
	KTEST_EXPECT(t, reservation_object_test_signaled_rcu(&obj, true));
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 0), 1);
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 5), 5);
	/* ...but it is when only the writer counts. */
	KTEST_EXPECT(t, !reservation_object_test_signaled_rcu(&obj, false));
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, false, false, 2), 0);
	fence_signal(x);
	KTEST_EXPECT(t, reservation_object_test_signaled_rcu(&obj, false));
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, false, false, 5), 5);
	fence_put(x);

	/* A limit past the signed range is no limit: nothing to wait for, then a writer that ends in a while. */
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, ~0UL), MAX_SCHEDULE_TIMEOUT);
	struct fence *z = new_fence(&kt_ops, 23);
	KTEST_ASSERT(t, z);
	{
		ResvLock l(&obj);
		reservation_object_add_excl_fence(&obj, z);
	}
	struct signaller sz = { z, 20 };
	p = start_signaller(&sz);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, true, ~0UL), MAX_SCHEDULE_TIMEOUT);
	KTEST_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &z->flags));
	kthread_stop(p);
	fence_put(z);
	reservation_object_fini(&obj);
}

/*
 * The "fence" trace events of one fence's life: a signal of a signalled
 * fence, a second enable and a wait of no time record nothing; the
 * context is recorded by its low 32 bits.
 */
void events_follow_a_fence(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	ktest_tracefs::record_system("fence", buf, 16384, [&] {
		struct fence *f = new_fence(&kt_ops, 0x100000005ULL);
		KTEST_ASSERT(t, f);
		fence_enable_sw_signaling(f);
		fence_enable_sw_signaling(f);
		KTEST_EXPECT_EQ(t, fence_signal(f), 0);
		KTEST_EXPECT(t, fence_signal(f) != 0);
		KTEST_EXPECT_EQ(t, fence_wait_timeout(f, false, 0), 1L);
		KTEST_EXPECT_EQ(t, fence_wait_timeout(f, false, 10), 10L);
		fence_put(f);
	});
#define KT_FENCE " driver=ktest timeline=ktest-timeline context=5 seqno=1\n"
	static const char *const lines[] = { "fence_init:" KT_FENCE, "fence_enable_signal:" KT_FENCE,
					     "fence_signaled:" KT_FENCE, "fence_wait_start:" KT_FENCE,
					     "fence_wait_end:" KT_FENCE, "fence_destroy:" KT_FENCE };
#undef KT_FENCE
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	KTEST_EXPECT(t, strstr(strstr(buf, "fence_enable_signal:") + 1, "fence_enable_signal:") == nullptr);
	KTEST_EXPECT(t, strstr(strstr(buf, "fence_signaled:") + 1, "fence_signaled:") == nullptr);
	KTEST_EXPECT(t, strstr(strstr(buf, "fence_wait_start:") + 1, "fence_wait_start:") == nullptr);
	kfree(buf);
}

} // namespace

KTEST_SUITE(fence, KTEST_CASE(context_numbers), KTEST_CASE(signalling_and_callbacks),
	    KTEST_CASE(signalling_under_the_lock), KTEST_CASE(default_wait),
	    KTEST_CASE(wait_for_any), KTEST_CASE(fence_arrays), KTEST_CASE(array_enabled_while_a_member_signals),
	    KTEST_CASE(events_follow_a_fence));

KTEST_SUITE(reservation, KTEST_CASE(shared_room_and_replacement), KTEST_CASE(snapshot_test_and_wait));
