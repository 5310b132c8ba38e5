/*
 * Host work queues shared by every host test (the kernel's varno/workqueue.h
 * interface). List this file under TESTS in varno_host_test.
 *
 * One worker thread runs the items of every queue in the order they became
 * due, so work really runs concurrently with the test's threads, as it does
 * in the kernel. An item is no longer pending once it starts, so it may be
 * queued again while it runs; it never runs twice at once. A delayed item
 * becomes due after its delay in ticks of 1000 / HZ milliseconds.
 */
#include <varno/types.h>
#include <varno/jiffies.h>
#include <varno/workqueue.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct workqueue_struct {
	const char *name;
};

static workqueue_struct host_queues[] = {
	{ "events" }, { "events_highpri" }, { "events_long" }, { "events_unbound" },
	{ "events_freezable" }, { "events_power_efficient" },
};

extern "C" {
struct workqueue_struct *system_wq = &host_queues[0];
struct workqueue_struct *system_highpri_wq = &host_queues[1];
struct workqueue_struct *system_long_wq = &host_queues[2];
struct workqueue_struct *system_unbound_wq = &host_queues[3];
struct workqueue_struct *system_freezable_wq = &host_queues[4];
struct workqueue_struct *system_power_efficient_wq = &host_queues[5];
}

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
	work_struct *work;
	Clock::time_point due;
};

struct HostWq {
	std::mutex m;
	std::condition_variable wake;   /* the worker: something to do */
	std::condition_variable idle;   /* flushers: an item finished */
	std::deque<work_struct *> ready;
	std::vector<Timer> timers;
	work_struct *running = nullptr;
	bool started = false;
};

/* Never destroyed: the worker thread may outlive static destructors. */
HostWq &wq()
{
	static HostWq *s = new HostWq;
	return *s;
}

bool pending(work_struct *w) { return atomic64_read(&w->data) & 1; }
void set_pending(work_struct *w, bool on) { atomic64_set(&w->data, on ? 1 : 0); }

void move_due_timers(HostWq &s, Clock::time_point now)
{
	for (auto it = s.timers.begin(); it != s.timers.end();) {
		if (it->due <= now) {
			s.ready.push_back(it->work);
			it = s.timers.erase(it);
		} else {
			++it;
		}
	}
}

void worker()
{
	HostWq &s = wq();
	std::unique_lock<std::mutex> g(s.m);
	for (;;) {
		move_due_timers(s, Clock::now());
		if (s.ready.empty()) {
			if (s.timers.empty()) {
				s.wake.wait(g);
			} else {
				auto next = std::min_element(s.timers.begin(), s.timers.end(),
							     [](const Timer &a, const Timer &b) { return a.due < b.due; });
				s.wake.wait_until(g, next->due);
			}
			continue;
		}
		work_struct *w = s.ready.front();
		s.ready.pop_front();
		set_pending(w, false);
		s.running = w;
		g.unlock();
		w->func(w);
		g.lock();
		s.running = nullptr;
		s.idle.notify_all();
	}
}

void start_locked(HostWq &s)
{
	if (!s.started) {
		s.started = true;
		std::thread(worker).detach();
	}
}

/* Take a pending item off the ready queue or the timers; true when it was pending. */
bool unqueue_locked(HostWq &s, work_struct *w)
{
	if (!pending(w))
		return false;
	auto r = std::find(s.ready.begin(), s.ready.end(), w);
	if (r != s.ready.end())
		s.ready.erase(r);
	auto t = std::find_if(s.timers.begin(), s.timers.end(), [w](const Timer &x) { return x.work == w; });
	if (t != s.timers.end())
		s.timers.erase(t);
	set_pending(w, false);
	return true;
}

bool queue_locked(HostWq &s, work_struct *w, unsigned long delay)
{
	if (pending(w))
		return false;
	set_pending(w, true);
	if (delay)
		s.timers.push_back({ w, Clock::now() + std::chrono::milliseconds(delay * (1000 / HZ)) });
	else
		s.ready.push_back(w);
	start_locked(s);
	s.wake.notify_one();
	return true;
}

} // namespace

extern "C" {

bool queue_work(struct workqueue_struct *q, struct work_struct *work)
{
	HostWq &s = wq();
	std::lock_guard<std::mutex> g(s.m);
	return queue_locked(s, work, 0);
}

bool queue_work_on(int cpu, struct workqueue_struct *q, struct work_struct *work)
{
	return queue_work(q, work);
}

bool queue_delayed_work(struct workqueue_struct *q, struct delayed_work *dwork, unsigned long delay)
{
	HostWq &s = wq();
	std::lock_guard<std::mutex> g(s.m);
	dwork->timer.expires = delay;
	return queue_locked(s, &dwork->work, delay);
}

bool mod_delayed_work(struct workqueue_struct *q, struct delayed_work *dwork, unsigned long delay)
{
	HostWq &s = wq();
	std::lock_guard<std::mutex> g(s.m);
	bool was_pending = unqueue_locked(s, &dwork->work);
	dwork->timer.expires = delay;
	queue_locked(s, &dwork->work, delay);
	return was_pending;
}

bool cancel_work_sync(struct work_struct *work)
{
	HostWq &s = wq();
	std::unique_lock<std::mutex> g(s.m);
	bool was_pending = unqueue_locked(s, work);
	s.idle.wait(g, [&] { return s.running != work; });
	return was_pending;
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	HostWq &s = wq();
	std::lock_guard<std::mutex> g(s.m);
	return unqueue_locked(s, &dwork->work);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return cancel_work_sync(&dwork->work);
}

bool flush_work(struct work_struct *work)
{
	HostWq &s = wq();
	std::unique_lock<std::mutex> g(s.m);
	if (!pending(work) && s.running != work)
		return false;
	s.idle.wait(g, [&] { return !pending(work) && s.running != work; });
	return true;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	HostWq &s = wq();
	{
		std::lock_guard<std::mutex> g(s.m);
		/* Flushing does not wait out the delay: the item runs now. */
		auto t = std::find_if(s.timers.begin(), s.timers.end(),
				      [&](const Timer &x) { return x.work == &dwork->work; });
		if (t != s.timers.end()) {
			s.ready.push_back(t->work);
			s.timers.erase(t);
			s.wake.notify_one();
		}
	}
	return flush_work(&dwork->work);
}

/* Waits for every item that is ready now (delayed ones whose delay is still running are not). */
void flush_workqueue(struct workqueue_struct *q)
{
	HostWq &s = wq();
	std::unique_lock<std::mutex> g(s.m);
	s.idle.wait(g, [&] { return s.ready.empty() && !s.running; });
}

}
