/*
 * Host read-copy-update shared by every host test (see
 * tests/host/include/varno/rcupdate.h). List this file under TESTS in
 * varno_host_test: it uses the C++ library, which the renaming forced on
 * KERNEL sources would break.
 *
 * Each thread that reads has a record of its own, on its own cache line:
 * entering the outermost read-side section stores the current phase (with
 * the active bit) there, leaving it stores zero. A reader thus writes only
 * its own line and makes no atomic read-modify-write, as a kernel reader
 * only counts its nesting. The ordering a reader would need between that
 * store and the loads of its section is supplied by the updater instead:
 * a grace period starts with a process-wide memory barrier (membarrier),
 * which serialises every running thread, so a reader the updater does not
 * see active loads after the barrier and finds the updater's earlier
 * changes. Where membarrier is unavailable, readers issue the full fence
 * themselves.
 *
 * A grace period flips the phase and waits until no record is active in the
 * old phase, twice: readers arriving later count in the new phase and never
 * hold a grace period up.
 */
#include <varno/types.h>
#include <varno/rcupdate.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

extern "C" void kfree(const void *p);

namespace {

/* The process-wide barrier call of the x86-64 host and the two commands used. */
constexpr long NR_MEMBARRIER = 324;
constexpr int MEMBARRIER_PRIVATE_EXPEDITED = 1 << 3;
constexpr int MEMBARRIER_REGISTER_PRIVATE_EXPEDITED = 1 << 4;

constexpr unsigned long READER_ACTIVE = 1;
constexpr unsigned long READER_PHASE = 2;

/* A reading thread's record. Records are reused, never freed: updaters walk the list without a lock. */
struct alignas(64) Reader {
	std::atomic<unsigned long> ctr{0}; /* 0, or the phase entered with READER_ACTIVE */
	std::atomic<bool> used{true};
	Reader *next = nullptr;
};

std::atomic<Reader *> readers_head{nullptr};
std::atomic<unsigned long> gp_phase{0};
/* Set once before the first reader registers; readers fence themselves when false. */
bool have_membarrier;

struct RcuState {
	std::mutex gp_mutex;

	std::mutex cb_mutex;
	std::condition_variable cb_wake;
	std::condition_variable cb_done;
	callback_head *pending = nullptr;
	callback_head **tail = &pending;
	unsigned long queued = 0;
	unsigned long invoked = 0;
	bool worker_started = false;

	RcuState()
	{
#if defined(__x86_64__)
		have_membarrier = syscall(NR_MEMBARRIER, MEMBARRIER_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
	}
};

/* Never destroyed: the callback thread may outlive static destructors. */
RcuState &state()
{
	static RcuState *s = new RcuState;
	return *s;
}

thread_local int nesting;
thread_local Reader *self;

/* Gives the thread's record back when the thread ends. */
struct ReaderRelease {
	~ReaderRelease()
	{
		if (self) {
			self->ctr.store(0, std::memory_order_release);
			self->used.store(false, std::memory_order_release);
			self = nullptr;
		}
	}
};

Reader *register_reader()
{
	state();
	static thread_local ReaderRelease release;
	(void)&release;
	for (Reader *r = readers_head.load(std::memory_order_acquire); r; r = r->next) {
		bool was = false;
		if (!r->used.load(std::memory_order_relaxed) &&
		    r->used.compare_exchange_strong(was, true, std::memory_order_acq_rel))
			return self = r;
	}
	Reader *r = new Reader;
	Reader *head = readers_head.load(std::memory_order_relaxed);
	do
		r->next = head;
	while (!readers_head.compare_exchange_weak(head, r, std::memory_order_release,
						   std::memory_order_relaxed));
	return self = r;
}

/* A full barrier on every running thread of the process (or, without membarrier, on this one). */
void barrier_all()
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (!have_membarrier)
		return;
	if (syscall(NR_MEMBARRIER, MEMBARRIER_PRIVATE_EXPEDITED, 0, 0) == 0)
		return;
	/* A child of fork() starts unregistered. */
	if (syscall(NR_MEMBARRIER, MEMBARRIER_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0 ||
	    syscall(NR_MEMBARRIER, MEMBARRIER_PRIVATE_EXPEDITED, 0, 0) != 0) {
		fprintf(stderr, "host RCU: membarrier failed\n");
		abort();
	}
}

void wait_for_readers()
{
	RcuState &s = state();
	std::lock_guard<std::mutex> g(s.gp_mutex);
	barrier_all();
	for (int round = 0; round < 2; round++) {
		unsigned long phase = gp_phase.fetch_xor(READER_PHASE, std::memory_order_seq_cst) ^ READER_PHASE;
		for (Reader *r = readers_head.load(std::memory_order_acquire); r; r = r->next)
			for (;;) {
				unsigned long v = r->ctr.load(std::memory_order_seq_cst);
				if (!(v & READER_ACTIVE) || (v & READER_PHASE) == phase)
					break;
				std::this_thread::yield();
			}
	}
	barrier_all();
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
		Reader *r = self ? self : register_reader();
		r->ctr.store(gp_phase.load(std::memory_order_relaxed) | READER_ACTIVE,
			     std::memory_order_relaxed);
		if (have_membarrier)
			std::atomic_signal_fence(std::memory_order_seq_cst);
		else
			std::atomic_thread_fence(std::memory_order_seq_cst);
	}
}

void rcu_host_read_unlock(void)
{
	if (nesting <= 0)
		rcu_misuse("rcu_read_unlock() without rcu_read_lock()");
	if (--nesting == 0)
		self->ctr.store(0, std::memory_order_release);
}

bool rcu_host_read_lock_held(void) { return nesting > 0; }

void rcu_host_abandon_reader(void)
{
	if (nesting > 0)
		self->ctr.store(0, std::memory_order_release);
	nesting = 0;
}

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
