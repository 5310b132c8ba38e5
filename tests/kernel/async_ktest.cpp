/*
 * Asynchronous function calls: consecutive cookies, waiting for a cookie
 * waits only for the calls before it, exclusive domains are left out of the
 * global wait, and the calls know they run asynchronously.
 */
#include <varno/ktest.h>
#include <varno/async.h>
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include "ktest_threads.h"

namespace {

using ktest_threads::yield_until;

constexpr u64 WAIT_NS = 5000000000ULL;

struct call {
	struct completion *gate;   /* waited for first, when set */
	bool done;
	bool was_async;
	async_cookie_t cookie;
};

void run_call(void *data, async_cookie_t cookie)
{
	auto *c = static_cast<struct call *>(data);

	if (c->gate)
		wait_for_completion(c->gate);
	c->was_async = current_is_async();
	c->cookie = cookie;
	ktest_threads::set_done(c->done);
}

bool usable(void)
{
	return scheduler_running && current != &init_task;
}

void cookies_and_ordered_waits(struct ktest *t)
{
	static struct completion gate;
	static struct call a, b;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	init_completion(&gate);
	a = {};
	b = { &gate, false, false, 0 };

	async_cookie_t ca = async_schedule(run_call, &a);
	async_cookie_t cb = async_schedule(run_call, &b);
	KTEST_EXPECT_EQ(t, cb, ca + 1);
	KTEST_EXPECT(t, !current_is_async());

	/* Waiting for b's cookie waits for a only: b still waits for its gate. */
	async_synchronize_cookie(cb);
	KTEST_EXPECT(t, ktest_threads::is_done(a.done));
	KTEST_EXPECT(t, !ktest_threads::is_done(b.done));
	KTEST_EXPECT_EQ(t, a.cookie, ca);
	KTEST_EXPECT(t, a.was_async);

	/* A cookie long passed: no wait at all. */
	async_synchronize_cookie(ca);

	complete(&gate);
	async_synchronize_full();
	KTEST_EXPECT(t, ktest_threads::is_done(b.done));
	KTEST_EXPECT_EQ(t, b.cookie, cb);
}

ASYNC_DOMAIN_EXCLUSIVE(ktest_exclusive);
ASYNC_DOMAIN(ktest_registered);

void domains(struct ktest *t)
{
	static struct completion gate;
	static struct call x, r;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	init_completion(&gate);
	x = { &gate, false, false, 0 };
	r = {};

	async_schedule_domain(run_call, &x, &ktest_exclusive);
	async_cookie_t cr = async_schedule_domain(run_call, &r, &ktest_registered);

	/* The global wait leaves the exclusive domain out. */
	async_synchronize_full();
	KTEST_EXPECT(t, ktest_threads::is_done(r.done));
	KTEST_EXPECT(t, !ktest_threads::is_done(x.done));
	KTEST_EXPECT_EQ(t, r.cookie, cr);

	complete(&gate);
	async_synchronize_full_domain(&ktest_exclusive);
	KTEST_EXPECT(t, ktest_threads::is_done(x.done));

	/* An unregistered domain's calls are no longer waited for globally. */
	async_unregister_domain(&ktest_registered);
	KTEST_EXPECT(t, !ktest_registered.registered);
}

}  // namespace

KTEST_SUITE(async, KTEST_CASE(cookies_and_ordered_waits), KTEST_CASE(domains));
