/*
 * Host read-copy-update shared by every host test (see
 * tests/host/include/varno/rcupdate.h). List this file under TESTS in
 * varno_host_test: it uses the C++ library, which the renaming forced on
 * KERNEL sources would break.
 *
 * Readers announce themselves in one of two counters chosen by the current
 * phase. A grace period flips the phase and waits for the old counter to
 * drain, twice, so a reader that sampled the phase just before a flip is
 * still waited for, and readers arriving later never hold a grace period
 * up: they count in the other counter.
 */
#include <varno/types.h>
#include <varno/rcupdate.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

extern "C" void kfree(const void *p);

namespace {

struct RcuState {
	std::atomic<unsigned long> phase{0};
	std::atomic<long> readers[2]{};
	std::mutex gp_mutex;

	std::mutex cb_mutex;
	std::condition_variable cb_wake;
	std::condition_variable cb_done;
	callback_head *pending = nullptr;
	callback_head **tail = &pending;
	unsigned long queued = 0;
	unsigned long invoked = 0;
	bool worker_started = false;
};

/* Never destroyed: the callback thread may outlive static destructors. */
RcuState &state()
{
	static RcuState *s = new RcuState;
	return *s;
}

thread_local int nesting;
thread_local int reader_index;

void wait_for_readers()
{
	RcuState &s = state();
	std::lock_guard<std::mutex> g(s.gp_mutex);
	std::atomic_thread_fence(std::memory_order_seq_cst);
	for (int round = 0; round < 2; round++) {
		unsigned long old = s.phase.fetch_add(1, std::memory_order_seq_cst);
		while (s.readers[old & 1].load(std::memory_order_seq_cst) != 0)
			std::this_thread::yield();
	}
	std::atomic_thread_fence(std::memory_order_seq_cst);
}

/* kfree_rcu() passes the offset of the head inside the object as "func". */
bool is_kfree_offset(void (*func)(callback_head *))
{
	return (unsigned long)func < 4096;
}

void callback_worker()
{
	RcuState &s = state();
	for (;;) {
		callback_head *list;
		{
			std::unique_lock<std::mutex> g(s.cb_mutex);
			s.cb_wake.wait(g, [&] { return s.pending != nullptr; });
			list = s.pending;
			s.pending = nullptr;
			s.tail = &s.pending;
		}
		wait_for_readers();
		unsigned long n = 0;
		while (list) {
			callback_head *next = list->next;
			if (is_kfree_offset(list->func))
				kfree((char *)list - (unsigned long)list->func);
			else
				list->func(list);
			list = next;
			n++;
		}
		{
			std::lock_guard<std::mutex> g(s.cb_mutex);
			s.invoked += n;
		}
		s.cb_done.notify_all();
	}
}

[[noreturn]] void rcu_misuse(const char *what)
{
	fprintf(stderr, "host RCU: %s\n", what);
	abort();
}

} // namespace

extern "C" {

void rcu_host_read_lock(void)
{
	if (nesting++ == 0) {
		RcuState &s = state();
		int idx = (int)(s.phase.load(std::memory_order_seq_cst) & 1);
		s.readers[idx].fetch_add(1, std::memory_order_seq_cst);
		reader_index = idx;
	}
}

void rcu_host_read_unlock(void)
{
	if (nesting <= 0)
		rcu_misuse("rcu_read_unlock() without rcu_read_lock()");
	if (--nesting == 0)
		state().readers[reader_index].fetch_sub(1, std::memory_order_seq_cst);
}

bool rcu_host_read_lock_held(void) { return nesting > 0; }

void synchronize_rcu(void)
{
	/* Waiting for a grace period inside a read-side section never ends. */
	if (nesting > 0)
		rcu_misuse("synchronize_rcu() inside a read-side section");
	wait_for_readers();
}

void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	RcuState &s = state();
	head->func = func;
	head->next = nullptr;
	{
		std::lock_guard<std::mutex> g(s.cb_mutex);
		*s.tail = head;
		s.tail = &head->next;
		s.queued++;
		if (!s.worker_started) {
			s.worker_started = true;
			std::thread(callback_worker).detach();
		}
	}
	s.cb_wake.notify_one();
}

void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	call_rcu(head, func);
}

void rcu_barrier(void)
{
	if (nesting > 0)
		rcu_misuse("rcu_barrier() inside a read-side section");
	RcuState &s = state();
	std::unique_lock<std::mutex> g(s.cb_mutex);
	unsigned long target = s.queued;
	s.cb_done.wait(g, [&] { return s.invoked >= target; });
}

/* Kernel code calls this at its quiescent points; on the host it flushes. */
void rcu_standin_quiescent(void)
{
	if (nesting == 0)
		rcu_barrier();
}

}
