/*
 * Futexes in the running kernel, on one processor, through the system-call
 * handlers: argument errors, wait and wake with bitsets and timeouts,
 * requeue and wake-op, priority-inheriting lock and unlock with owner
 * boosting, requeue to a PI futex, deadlock reports, the robust-list walk
 * and the release of PI futexes by an exiting owner.
 *
 * Futex words live in one page of a fresh user address space that the
 * test thread and every actor thread borrow (WordPage below). Kernel
 * threads stand in for user threads: an actor that owns PI futexes clears
 * PF_KTHREAD while it plays (the PI code refuses kernel threads as owners)
 * and sets it again before it parks or exits.
 */
#include <varno/ktest.h>
#include <varno/freezer.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/sched/policy.h>
#include <varno/sched/clock.h>
#include <varno/sched/task.h>
#include <varno/uaccess.h>
#include <varno/futex.h>
#include <varno/timekeeping.h>
#include <varno/delay.h>
#include <varno/rtmutex.h>
#include <varno/hrtimer.h>
#include "../../kernel/locking/rtmutex_common.h"
#include <uapi/varno/sched.h>
#include <uapi/varno/time.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/sched/mm.h>
#include "ktest_threads.h"

using ktest_threads::is_asleep;
using ktest_threads::park_until_stopped;
using ktest_threads::yield_until;

namespace {

constexpr int PRIV = FUTEX_OPT_PRIVATE;

/* Word offsets in the user page. */
constexpr size_t W1 = 0x100, W2 = 0x140, W3 = 0x180, TS = 0x200;

/*
 * The word page: mapped at WORDS_AT in a fresh address space and pinned, so
 * that the test reads and writes the words through the kernel's mapping of
 * the page while the futex calls get the user address of the same bytes
 * (to_user). The page after it is never mapped: a guard page. One word
 * page exists at a time.
 */
constexpr unsigned long WORDS_AT = 0x10000000UL;

struct word_space {
	struct mm_struct *mm;
	u8 *kernel; /* the word page through the kernel's mapping */
} words;

/* The user address of a byte of the word page or of the two pages after it; other values unchanged. */
template <typename T> T *to_user(T *p)
{
	unsigned long k = (unsigned long)p, base = (unsigned long)words.kernel;

	if (words.kernel && k >= base && k < base + 3 * PAGE_SIZE)
		return (T *)(WORDS_AT + (k - base));
	return p;
}

/* The test thread's word page, in an address space it borrows for the scope of the object. */
class [[nodiscard]] WordPage {
public:
	WordPage() : old_(get_fs())
	{
		if (current->mm || words.mm)
			return;
		struct mm_struct *mm = mm_alloc();
		if (!mm)
			return;
		use_mm(mm);
		arch_pick_mmap_layout(mm);
		unsigned long a = vm_mmap(nullptr, WORDS_AT, PAGE_SIZE, PROT_READ | PROT_WRITE,
					  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
		struct page *pg = nullptr;
		if (a == WORDS_AT && get_user_pages_fast(WORDS_AT, 1, 1, &pg) == 1) {
			page_ = pg;
			words = { mm, (u8 *)page_address(pg) };
			return;
		}
		unuse_mm(mm);
		mmput(mm);
	}
	~WordPage()
	{
		set_fs(old_);
		if (!page_)
			return;
		struct mm_struct *mm = words.mm;
		words = {};
		put_page(page_);
		unuse_mm(mm);
		mmput(mm);
	}
	WordPage(const WordPage &) = delete;
	WordPage &operator=(const WordPage &) = delete;

	bool ok() const { return page_ != nullptr; }
	u8 *page() const { return words.kernel; }
	u8 *at(size_t off) const { return words.kernel + off; }
	/* The user limit at the end of the guard page. */
	void limit_after_guard() { set_fs(MAKE_MM_SEG(WORDS_AT + 2 * PAGE_SIZE)); }

private:
	mm_segment_t old_;
	struct page *page_ = nullptr;
};

/* An actor thread in the word page's address space, under the test's limit, for the scope of the object. */
class [[nodiscard]] InWordSpace {
public:
	explicit InWordSpace(mm_segment_t limit) : mm_(words.mm)
	{
		use_mm(mm_);
		set_fs(limit);
	}
	~InWordSpace() { unuse_mm(mm_); }
	InWordSpace(const InWordSpace &) = delete;
	InWordSpace &operator=(const InWordSpace &) = delete;

private:
	struct mm_struct *mm_;
};

long fx(u32 *uaddr, int op, u32 val, unsigned long utime, u32 *uaddr2, u32 val3)
{
	return sys_futex(to_user(uaddr), op, val, (struct timespec *)to_user((void *)utime), to_user(uaddr2),
			 val3);
}

u32 word(const u32 *w)
{
	return READ_ONCE(*w);
}

u32 tid_of(struct task_struct *p)
{
	return (u32)task_pid_vnr(p);
}

bool threads_usable(void)
{
	return scheduler_running && current != &init_task;
}

int fifo_prio(int rtprio) { return MAX_RT_PRIO - 1 - rtprio; }

void set_fifo(struct task_struct *p, int rtprio)
{
	struct sched_param sp = { rtprio };
	sched_setscheduler_nocheck(p, rtprio ? SCHED_FIFO : SCHED_NORMAL, &sp);
}

/* A kernel thread acting as a user thread: the PI code takes it as a lock owner. */
class AsUserThread {
public:
	AsUserThread() : was_kthread_(current->flags & PF_KTHREAD) { current->flags &= ~PF_KTHREAD; }
	~AsUserThread() { current->flags |= was_kthread_; }
	AsUserThread(const AsUserThread &) = delete;
	AsUserThread &operator=(const AsUserThread &) = delete;

private:
	unsigned int was_kthread_;
};

/* What the actors share with the test. */
struct scene {
	u8 *page;
	mm_segment_t limit;
	struct completion ready, done;
	int turn;
	int finished, expected;
	long ret[4];
	u32 seen[4];
	int prio_seen;
	u64 elapsed_ns;
	u64 start_ns, restart_deadline_ns; /* when the timed wait began; the deadline its restart keeps */
	u32 bitset;
	u32 val;
	bool exit_now;         /* the actor returns (and the thread exits) instead of parking */
	bool hogging;          /* a processor hog spins while set */
};

u32 *at(struct scene *s, size_t off)
{
	return (u32 *)(s->page + off);
}

void finish(struct scene *s)
{
	if (AtomicRef(s->finished).add_fetch(1, MemoryOrder::SeqCst) == s->expected)
		complete(&s->done);
}

void init_scene(struct scene *s, WordPage &up, int expected)
{
	*s = {};
	s->page = up.page();
	s->limit = MAKE_MM_SEG(WORDS_AT + 2 * PAGE_SIZE);
	init_completion(&s->ready);
	init_completion(&s->done);
	s->expected = expected;
	memset(up.page(), 0, 4096);
}

/*
 * The stage of a case with actor threads: the word page under the test's
 * limit and the test thread on the boot processor for the scope of the
 * object; given a scene, that scene starts afresh for `expected` actors.
 */
class [[nodiscard]] ActorStage : public WordPage {
public:
	ActorStage() { set_up(nullptr, 0); }
	ActorStage(struct scene *s, int expected) { set_up(s, expected); }

private:
	void set_up(struct scene *s, int expected)
	{
		if (!ok())
			return;
		limit_after_guard();
		if (s)
			init_scene(s, *this, expected);
	}

	ktest_threads::OnBootCpu one_cpu_;
};

struct task_struct *make_actor(int (*fn)(void *), struct scene *s, int rtprio, const char *name)
{
	struct task_struct *p = kthread_create(fn, s, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	ktest_threads::OnBootCpu::pin(p);
	set_fifo(p, rtprio);
	return p;
}

void stop_all(struct task_struct **ts, int n)
{
	for (int i = 0; i < n; i++)
		if (ts[i])
			kthread_stop(ts[i]);
}

/* Errors of the argument checks, each from a fresh page. */

struct error_case {
	const char *what;
	long (*call)(u8 *page);
	long expect;
};

long misaligned_wait(u8 *p) { return fx((u32 *)(p + W1 + 2), FUTEX_CMD_WAIT | PRIV, 0, 0, nullptr, 0); }
long wait_in_guard_page(u8 *p) { return fx((u32 *)(p + 4096), FUTEX_CMD_WAIT | PRIV, 0, 0, nullptr, 0); }
long wake_beyond_limit(u8 *p) { return fx((u32 *)(p + 8192), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0); }
long wait_value_differs(u8 *p) { return fx((u32 *)(p + W1), FUTEX_CMD_WAIT | PRIV, 1, 0, nullptr, 0); }
long wait_bitset_zero(u8 *p) { return fx((u32 *)(p + W1), FUTEX_CMD_WAIT_BITSET | PRIV, 0, 0, nullptr, 0); }
long wake_bitset_zero(u8 *p) { return fx((u32 *)(p + W1), FUTEX_CMD_WAKE_BITSET | PRIV, 1, 0, nullptr, 0); }
long command_two(u8 *p) { return fx((u32 *)(p + W1), 2 | PRIV, 0, 0, nullptr, 0); }
long command_thirteen(u8 *p) { return fx((u32 *)(p + W1), 13 | PRIV, 0, 0, nullptr, 0); }
long realtime_clock_wake(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_WAKE | PRIV | FUTEX_OPT_CLOCK_REALTIME, 1, 0, nullptr, 0);
}
long requeue_negative_count(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_REQUEUE | PRIV, 1, (unsigned long)-1, (u32 *)(p + W2), 0);
}
long cmp_requeue_value_differs(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_CMP_REQUEUE | PRIV, 1, 1, (u32 *)(p + W2), 7);
}
long requeue_pi_two_woken(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 2, 1, (u32 *)(p + W2), 0);
}
long requeue_pi_same_word(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 1, (u32 *)(p + W1), 0);
}
long wake_op_unknown_op(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_WAKE_OP | PRIV, 1, 1, (u32 *)(p + W2),
		  FUTEX_WAKE_OP_ENCODE(6, 1, WAKE_CMP_EQ, 0));
}
long wake_op_unknown_cmp(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_WAKE_OP | PRIV, 1, 1, (u32 *)(p + W2),
		  FUTEX_WAKE_OP_ENCODE(WAKE_OP_SET, 1, 9, 0));
}
long wake_op_guard_page(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_WAKE_OP | PRIV, 1, 1, (u32 *)(p + 4096),
		  FUTEX_WAKE_OP_ENCODE(WAKE_OP_SET, 1, WAKE_CMP_EQ, 0));
}
long unlock_pi_not_owner(u8 *p)
{
	*(u32 *)(p + W1) = tid_of(current) + 1;
	return fx((u32 *)(p + W1), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
}
long lock_pi_own_word(u8 *p)
{
	*(u32 *)(p + W1) = tid_of(current);
	return fx((u32 *)(p + W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
}
long lock_pi_no_such_owner(u8 *p)
{
	*(u32 *)(p + W1) = FUTEX_WORD_TID_MASK;
	return fx((u32 *)(p + W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
}
long lock_pi_kernel_thread_owner(u8 *p)
{
	*(u32 *)(p + W1) = tid_of(kthreadd_task);
	return fx((u32 *)(p + W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
}
long lock_pi_guard_page(u8 *p) { return fx((u32 *)(p + 4096), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0); }
long timeout_negative_seconds(u8 *p)
{
	struct timespec *ts = (struct timespec *)(p + TS);
	ts->tv_sec = -1;
	ts->tv_nsec = 0;
	return fx((u32 *)(p + W1), FUTEX_CMD_WAIT | PRIV, 0, (unsigned long)ts, nullptr, 0);
}
long timeout_nanoseconds_too_big(u8 *p)
{
	struct timespec *ts = (struct timespec *)(p + TS);
	ts->tv_sec = 0;
	ts->tv_nsec = 1000000000;
	return fx((u32 *)(p + W1), FUTEX_CMD_WAIT | PRIV, 0, (unsigned long)ts, nullptr, 0);
}
long timeout_unreadable(u8 *p)
{
	return fx((u32 *)(p + W1), FUTEX_CMD_WAIT | PRIV, 0, (unsigned long)(p + 4096), nullptr, 0);
}
long robust_list_wrong_length(u8 *p)
{
	return sys_set_robust_list(to_user((struct robust_list_head *)p), 16);
}
long compat_robust_list_native_length(u8 *p)
{
	return compat_sys_set_robust_list(to_user((struct compat_robust_list_head *)p), 24);
}
long get_robust_list_no_such_task(u8 *p)
{
	return sys_get_robust_list((int)FUTEX_WORD_TID_MASK, to_user((struct robust_list_head **)(p + W1)),
				   to_user((size_t *)(p + W2)));
}
long get_robust_list_unwritable(u8 *p)
{
	return sys_get_robust_list(0, to_user((struct robust_list_head **)(p + 4096)), to_user((size_t *)(p + W2)));
}

const error_case ERRORS[] = {
	{ "misaligned word", misaligned_wait, -EINVAL },
	{ "wait on the guard page", wait_in_guard_page, -EFAULT },
	{ "wake beyond the limit", wake_beyond_limit, -EFAULT },
	{ "wait, value differs", wait_value_differs, -EAGAIN },
	{ "wait with bitset 0", wait_bitset_zero, -EINVAL },
	{ "wake with bitset 0", wake_bitset_zero, -EINVAL },
	{ "command 2", command_two, -ENOSYS },
	{ "command 13", command_thirteen, -ENOSYS },
	{ "real-time clock on wake", realtime_clock_wake, -ENOSYS },
	{ "requeue, negative count", requeue_negative_count, -EINVAL },
	{ "compare-requeue, value differs", cmp_requeue_value_differs, -EAGAIN },
	{ "requeue-PI waking 2", requeue_pi_two_woken, -EINVAL },
	{ "requeue-PI to the same word", requeue_pi_same_word, -EINVAL },
	{ "wake-op, operation 6", wake_op_unknown_op, -ENOSYS },
	{ "wake-op, comparison 9", wake_op_unknown_cmp, -ENOSYS },
	{ "wake-op on the guard page", wake_op_guard_page, -EFAULT },
	{ "unlock-PI by a non-owner", unlock_pi_not_owner, -EPERM },
	{ "lock-PI of an owned word", lock_pi_own_word, -EDEADLK },
	{ "lock-PI, no such owner", lock_pi_no_such_owner, -ESRCH },
	{ "lock-PI, kernel-thread owner", lock_pi_kernel_thread_owner, -EPERM },
	{ "lock-PI on the guard page", lock_pi_guard_page, -EFAULT },
	{ "timeout, negative seconds", timeout_negative_seconds, -EINVAL },
	{ "timeout, 10^9 nanoseconds", timeout_nanoseconds_too_big, -EINVAL },
	{ "timeout unreadable", timeout_unreadable, -EFAULT },
	{ "robust list of 16 bytes", robust_list_wrong_length, -EINVAL },
	{ "32-bit robust list of 24 bytes", compat_robust_list_native_length, -EINVAL },
	{ "robust list of no such task", get_robust_list_no_such_task, -ESRCH },
	{ "robust list to an unwritable word", get_robust_list_unwritable, -EFAULT },
};

void argument_errors(struct ktest *t)
{
	WordPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	AsUserThread as_user;

	for (const error_case &c : ERRORS) {
		memset(up.page(), 0, 4096);
		long ret = c.call(up.page());
		if (ret != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, ret, c.expect);
	}
}

/*
 * A task without an address space (a kernel thread) has no futex words:
 * even a word its address limit lets through gives -EFAULT, shared or
 * private.
 */
void without_address_space(struct ktest *t)
{
	if (current->mm)
		KTEST_SKIP(t, "needs a task without an address space");
	static u32 kword;
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	long shared = sys_futex(&kword, FUTEX_CMD_WAKE, 1, nullptr, nullptr, 0);
	long priv = sys_futex(&kword, FUTEX_CMD_WAKE | PRIV, 1, nullptr, nullptr, 0);
	set_fs(old);
	KTEST_EXPECT_EQ(t, shared, -EFAULT);
	KTEST_EXPECT_EQ(t, priv, -EFAULT);
}

/* Robust-list registration reads back, natively and in the 32-bit form. */
void robust_list_registration(struct ktest *t)
{
	WordPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	struct robust_list_head *saved = current->robust_list;
	struct compat_robust_list_head *saved_compat = current->compat_robust_list;
	auto *head = to_user((struct robust_list_head *)up.at(0x40));

	KTEST_EXPECT_EQ(t, sys_set_robust_list(head, sizeof(*head)), 0);
	KTEST_EXPECT_EQ(t, sys_get_robust_list(0, to_user((struct robust_list_head **)up.at(W1)),
					       to_user((size_t *)up.at(W2))), 0);
	KTEST_EXPECT_EQ(t, *(unsigned long *)up.at(W1), (unsigned long)head);
	KTEST_EXPECT_EQ(t, *(size_t *)up.at(W2), 24);
	KTEST_EXPECT_EQ(t, sys_get_robust_list((int)tid_of(current), to_user((struct robust_list_head **)up.at(W3)),
					       to_user((size_t *)up.at(W2))), 0);
	KTEST_EXPECT_EQ(t, *(unsigned long *)up.at(W3), (unsigned long)head);

	KTEST_EXPECT_EQ(t, compat_sys_set_robust_list((struct compat_robust_list_head *)0x1234560, 12), 0);
	KTEST_EXPECT_EQ(t, compat_sys_get_robust_list(0, to_user((u32 *)up.at(W1)), to_user((u32 *)up.at(W2))), 0);
	KTEST_EXPECT_EQ(t, *(u32 *)up.at(W1), 0x1234560);
	KTEST_EXPECT_EQ(t, *(u32 *)up.at(W2), 12);

	current->robust_list = saved;
	current->compat_robust_list = saved_compat;
}

/* Plain waiters. */

int waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	int me = AtomicRef(s->turn).fetch_add(1, MemoryOrder::SeqCst);
	u64 start = ktime_get_ns();
	s->ret[me & 3] = fx(at(s, W1), FUTEX_CMD_WAIT_BITSET | PRIV, s->val, 0, nullptr, s->bitset);
	s->elapsed_ns = ktime_get_ns() - start;
	finish(s);
	return park_until_stopped();
}

/* Starts n waiters on W1 and returns once all of them sleep in the futex. */
bool start_waiters(struct scene *s, struct task_struct **ts, int n)
{
	for (int i = 0; i < n; i++) {
		ts[i] = make_actor(waiter, s, 0, "fx-wait");
		if (!ts[i])
			return false;
		wake_up_process(ts[i]);
	}
	return yield_until([&] {
		for (int i = 0; i < n; i++)
			if (!is_asleep(ts[i]))
				return false;
		return true;
	});
}

int finished(struct scene *s)
{
	return AtomicRef(s->finished).load(MemoryOrder::SeqCst);
}

/* Wake counts: nr_wake 0 wakes exactly one, nr_wake 1 one more, a larger count the rest. */
void wake_counts(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[4] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 4);
	KTEST_ASSERT(t, up.ok());
	s.bitset = FUTEX_BITSET_ANY;

	KTEST_ASSERT(t, start_waiters(&s, ts, 4));
	/* The freezer counts a sleeper in the futex as frozen, and only while it sleeps there. */
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT(t, freezer_should_skip(ts[i]));
	KTEST_EXPECT_EQ(t, fx(at(&s, W2), FUTEX_CMD_WAKE | PRIV, 5, 0, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 0, 0, nullptr, 0), 1);
	KTEST_EXPECT(t, yield_until([&] { return finished(&s) == 1; }));
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0), 1);
	KTEST_EXPECT(t, yield_until([&] { return finished(&s) == 2; }));
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 5, 0, nullptr, 0), 2);
	wait_for_completion(&s.done);
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, s.ret[i], 0);
		KTEST_EXPECT(t, !freezer_should_skip(ts[i]));
	}
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 5, 0, nullptr, 0), 0);
	stop_all(ts, 4);
}

/* Bitsets: a waiter on bit 1 ignores a wake of bit 0 and takes one of bits 0-1. */
void wake_bitsets(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[1] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 1);
	KTEST_ASSERT(t, up.ok());
	s.bitset = 2;

	KTEST_ASSERT(t, start_waiters(&s, ts, 1));
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE_BITSET | PRIV, 1, 0, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 0, 0, nullptr, 0), 1);
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, s.ret[0], 0);

	/* And again for a waiter woken by the matching bitset alone. */
	stop_all(ts, 1);
	init_scene(&s, up, 1);
	s.bitset = 2;
	KTEST_ASSERT(t, start_waiters(&s, ts, 1));
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE_BITSET | PRIV, 1, 0, nullptr, 3), 1);
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, s.ret[0], 0);
	stop_all(ts, 1);
}

/* A timed wait ends with -ETIMEDOUT no earlier than its timeout. */
void wait_times_out(struct ktest *t)
{
	WordPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	memset(up.page(), 0, 4096);
	auto *ts = (struct timespec *)up.at(TS);
	constexpr s64 TIMEOUT_NS = 20000000;

	static const int ops[] = { FUTEX_CMD_WAIT | PRIV, FUTEX_CMD_WAIT_BITSET | PRIV,
				   FUTEX_CMD_WAIT | PRIV | FUTEX_OPT_CLOCK_REALTIME };
	for (int op : ops) {
		u64 start = ktime_get_ns();
		long ret;

		if ((op & FUTEX_CMD_MASK) == FUTEX_CMD_WAIT) {
			ts->tv_sec = 0;
			ts->tv_nsec = TIMEOUT_NS;
		} else {
			/* The bitset wait takes an absolute monotonic time. */
			u64 deadline = start + TIMEOUT_NS;
			ts->tv_sec = (long)(deadline / 1000000000);
			ts->tv_nsec = (long)(deadline % 1000000000);
		}
		ret = fx((u32 *)up.at(W1), op, 0, (unsigned long)ts, nullptr, FUTEX_BITSET_ANY);
		u64 took = ktime_get_ns() - start;
		KTEST_EXPECT_EQ(t, ret, -ETIMEDOUT);
		if (took < (u64)TIMEOUT_NS)
			ktest_fail(t, __FILE__, __LINE__, "op %d ended after %llu ns", op,
				   (unsigned long long)took);
	}
}

/*
 * A timed wait interrupted by a signal returns through the restart block,
 * and the restarted wait ends at the first deadline.
 */
int signalled_waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	auto *ts = (struct timespec *)(s->page + TS);
	ts->tv_sec = 0;
	ts->tv_nsec = 40000000;
	u64 start = ktime_get_ns();
	s->start_ns = start;
	s->ret[0] = fx(at(s, W1), FUTEX_CMD_WAIT | PRIV, 0, (unsigned long)ts, nullptr, 0);
	s->restart_deadline_ns = current->restart_block.futex.time;
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	if (s->ret[0] == -ERESTART_RESTARTBLOCK)
		s->ret[1] = current->restart_block.fn(&current->restart_block);
	s->elapsed_ns = ktime_get_ns() - start;
	finish(s);
	return park_until_stopped();
}

void restarted_wait_keeps_deadline(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[1] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	/* Its verdict depends on time: it runs in its own boot under instruction counting. */
	if (!ktest_named("futex_time"))
		KTEST_SKIP(t, "timed: runs in its own boot (ktest=futex_time)");
	ActorStage up;
	KTEST_ASSERT(t, up.ok());

	/*
	 * The signal must reach the waiter inside its 40 ms: a host stall that
	 * delays the signaller (or the woken waiter) past the deadline lets the
	 * wait time out first, which says nothing about restarts. Such a run is
	 * tried again; a waiter that always times out fails all four.
	 */
	u64 asleep = 0, signalled = 0;
	for (int attempt = 0; attempt < 4; attempt++) {
		init_scene(&s, up, 1);
		ts[0] = make_actor(signalled_waiter, &s, 0, "fx-sig");
		KTEST_ASSERT(t, ts[0]);
		wake_up_process(ts[0]);
		KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]); }));
		asleep = ktime_get_ns();
		/* 25 ms into the 40: a restart that started over would end at 65. */
		msleep(25);
		signalled = ktime_get_ns();
		set_tsk_thread_flag(ts[0], TIF_SIGPENDING);
		wake_up_state(ts[0], TASK_INTERRUPTIBLE);
		wait_for_completion(&s.done);
		stop_all(ts, 1);
		/* The timeout winning the race (the waiter ran only after 40 ms) is such a run too. */
		if (signalled < s.start_ns + 30000000 && s.ret[0] != -ETIMEDOUT)
			break;
	}

	KTEST_EXPECT_EQ(t, s.ret[0], -ERESTART_RESTARTBLOCK);
	KTEST_EXPECT_EQ(t, s.ret[1], -ETIMEDOUT);
	KTEST_EXPECT(t, s.elapsed_ns >= 40000000);
	/*
	 * The second wait did not start a new 40 ms: the deadline it kept was
	 * set when the first wait began, before the waiter was seen asleep
	 * (host stalls move neither bound).
	 */
	KTEST_EXPECT(t, s.restart_deadline_ns >= s.start_ns + 40000000);
	KTEST_EXPECT(t, s.restart_deadline_ns <= asleep + 40000000);
}

/* Requeue: of five waiters one is woken, two moved to W2, two stay. */
void requeue_moves_waiters(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[5] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up;
	KTEST_ASSERT(t, up.ok());

	for (int cmp = 0; cmp < 2; cmp++) {
		init_scene(&s, up, 5);
		s.bitset = FUTEX_BITSET_ANY;
		KTEST_ASSERT(t, start_waiters(&s, ts, 5));
		int op = (cmp ? FUTEX_CMD_CMP_REQUEUE : FUTEX_CMD_REQUEUE) | PRIV;
		KTEST_EXPECT_EQ(t, fx(at(&s, W1), op, 1, 2, at(&s, W2), 0), 3);
		KTEST_EXPECT(t, yield_until([&] { return finished(&s) == 1; }));
		KTEST_EXPECT_EQ(t, fx(at(&s, W2), FUTEX_CMD_WAKE | PRIV, 10, 0, nullptr, 0), 2);
		KTEST_EXPECT(t, yield_until([&] { return finished(&s) == 3; }));
		KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 10, 0, nullptr, 0), 2);
		wait_for_completion(&s.done);
		stop_all(ts, 5);
	}
}

/* Wake-op: the operation lands in W2 and decides whether W2's waiters wake too. */
struct wake_op_case {
	const char *what;
	u32 before;
	u32 encoded;
	u32 after;
	long woken; /* one waiter on each word */
};

const wake_op_case WAKE_OPS[] = {
	{ "add 1, old > 0 on 0", 0, FUTEX_WAKE_OP_ENCODE(WAKE_OP_ADD, 1, WAKE_CMP_GT, 0), 1, 1 },
	{ "add 1, old > 0 on 5", 5, FUTEX_WAKE_OP_ENCODE(WAKE_OP_ADD, 1, WAKE_CMP_GT, 0), 6, 2 },
	{ "set 1 << 3", 0, FUTEX_WAKE_OP_ENCODE(WAKE_OP_SET | WAKE_OP_OPARG_SHIFT, 3, WAKE_CMP_EQ, 0), 8, 2 },
	{ "or 6", 9, FUTEX_WAKE_OP_ENCODE(WAKE_OP_OR, 6, WAKE_CMP_NE, 9), 15, 1 },
	{ "and-not 3", 7, FUTEX_WAKE_OP_ENCODE(WAKE_OP_ANDN, 3, WAKE_CMP_GE, 7), 4, 2 },
	{ "xor 5", 6, FUTEX_WAKE_OP_ENCODE(WAKE_OP_XOR, 5, WAKE_CMP_LT, 7), 3, 2 },
	{ "add -1, old <= -2 on 0", 0, FUTEX_WAKE_OP_ENCODE(WAKE_OP_ADD, -1, WAKE_CMP_LE, -2), 0xffffffff, 1 },
	{ "set 5, old < 0 on -1", 0xffffffff, FUTEX_WAKE_OP_ENCODE(WAKE_OP_SET, 5, WAKE_CMP_LT, 0), 5, 2 },
};

int wake_op_waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	int me = AtomicRef(s->turn).fetch_add(1, MemoryOrder::SeqCst);
	u32 *w = me ? at(s, W2) : at(s, W1);
	s->ret[me] = fx(w, FUTEX_CMD_WAIT | PRIV, word(w), 0, nullptr, 0);
	finish(s);
	return park_until_stopped();
}

void wake_op_cases(struct ktest *t)
{
	static struct scene s;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up;
	KTEST_ASSERT(t, up.ok());

	for (const wake_op_case &c : WAKE_OPS) {
		struct task_struct *ts[2] = {};

		init_scene(&s, up, 2);
		*at(&s, W2) = c.before;
		for (int i = 0; i < 2; i++) {
			ts[i] = make_actor(wake_op_waiter, &s, 0, "fx-wop");
			KTEST_ASSERT(t, ts[i]);
			wake_up_process(ts[i]);
			KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[i]); }));
		}
		long ret = fx(at(&s, W1), FUTEX_CMD_WAKE_OP | PRIV, 1, 1, at(&s, W2), c.encoded);
		if (ret != c.woken)
			ktest_fail(t, __FILE__, __LINE__, "%s: woke %ld, want %ld", c.what, ret, c.woken);
		if (word(at(&s, W2)) != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: word %#x, want %#x", c.what, word(at(&s, W2)),
				   c.after);
		/* Whoever still sleeps is woken by a plain wake of its own word. */
		fx(at(&s, W2), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0);
		wait_for_completion(&s.done);
		stop_all(ts, 2);
	}
}

/* PI futexes. */

/* Lock and unlock without contention, trylock, and owner-died words. */
void pi_uncontended(struct ktest *t)
{
	WordPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	AsUserThread as_user;
	u32 *w = (u32 *)up.at(W1);
	u32 me = tid_of(current);

	static const struct {
		const char *what;
		int cmd;
		u32 before;
		long ret;
		u32 after;
	} cases[] = {
		{ "lock a free word", FUTEX_CMD_LOCK_PI, 0, 0, 0 /* own id */ },
		{ "lock an owner-died word", FUTEX_CMD_LOCK_PI, FUTEX_WORD_OWNER_DIED, 0, FUTEX_WORD_OWNER_DIED },
		{ "trylock a free word", FUTEX_CMD_TRYLOCK_PI, 0, 0, 0 },
		{ "unlock without waiters", FUTEX_CMD_UNLOCK_PI, 0 /* own id */, 0, 0 },
		{ "unlock clears the stale bits", FUTEX_CMD_UNLOCK_PI,
		  FUTEX_WORD_OWNER_DIED | FUTEX_WORD_WAITERS, 0, 0 },
	};

	for (const auto &c : cases) {
		bool locking = c.cmd != FUTEX_CMD_UNLOCK_PI;
		u32 before = locking ? c.before : c.before | me;
		u32 after = locking ? c.after | me : c.after;

		*w = before;
		long ret = fx(w, c.cmd | PRIV, 0, 0, nullptr, 0);
		if (ret != c.ret || word(w) != after)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld word %#x, want %ld %#x", c.what, ret,
				   word(w), c.ret, after);
	}
}

/*
 * Boosting: a normal owner holds the word (taken in "user space"); a FIFO
 * 50 waiter blocks on it in the kernel and lends the owner its priority
 * until the unlock hands the futex over.
 */
int pi_owner(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		*at(s, W1) = tid_of(current);
		complete(&s->ready);
		u64 end = local_clock() + 2000000000ULL;
		while (current->prio != fifo_prio(50) && local_clock() < end)
			cpu_relax();
		s->prio_seen = current->prio;
		/* A trylock by the owner itself reports the deadlock. */
		s->ret[2] = fx(at(s, W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->ret[0] = fx(at(s, W1), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

int pi_taker(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		s->ret[3] = fx(at(s, W1), FUTEX_CMD_TRYLOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->ret[1] = fx(at(s, W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->seen[0] = word(at(s, W1));
		s->seen[1] = tid_of(current);
		s->seen[2] = (u32)fx(at(s, W1), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->seen[3] = word(at(s, W1));
	}
	finish(s);
	return park_until_stopped();
}

void pi_waiter_boosts_owner(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[2] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 2);
	KTEST_ASSERT(t, up.ok());

	ts[0] = make_actor(pi_owner, &s, 0, "fx-piown");
	ts[1] = make_actor(pi_taker, &s, 50, "fx-pitake");
	KTEST_ASSERT(t, ts[0] && ts[1]);
	int normal_prio = ts[0]->prio;
	wake_up_process(ts[0]);
	wait_for_completion(&s.ready);
	wake_up_process(ts[1]);
	wait_for_completion(&s.done);

	KTEST_EXPECT_EQ(t, s.ret[3], -EAGAIN);          /* trylock of the owned word */
	KTEST_EXPECT_EQ(t, s.prio_seen, fifo_prio(50));
	KTEST_EXPECT_EQ(t, s.ret[2], -EDEADLK);
	KTEST_EXPECT_EQ(t, s.ret[0], 0);
	KTEST_EXPECT_EQ(t, s.ret[1], 0);
	/* Handed over: the taker's id with the waiters bit, no owner-died. */
	KTEST_EXPECT_EQ(t, s.seen[0], s.seen[1] | FUTEX_WORD_WAITERS);
	KTEST_EXPECT_EQ(t, s.seen[2], 0);
	KTEST_EXPECT_EQ(t, s.seen[3], 0);
	KTEST_EXPECT_EQ(t, ts[0]->prio, normal_prio);
	/* A plain wake of the free word finds nobody. */
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0), 0);
	stop_all(ts, 2);
}

/* A timed lock-PI on a word nobody releases ends with -ETIMEDOUT (real-time clock). */
int pi_timed_taker(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		auto *ts = (struct timespec *)(s->page + TS);
		u64 deadline = (u64)ktime_get_real_ns() + 20000000;
		ts->tv_sec = (long)(deadline / 1000000000);
		ts->tv_nsec = (long)(deadline % 1000000000);
		s->ret[1] = fx(at(s, W1), FUTEX_CMD_LOCK_PI | PRIV, 0, (unsigned long)ts, nullptr, 0);
		s->seen[0] = word(at(s, W1));
		/* A plain wake of a word with a PI waiter would be refused; none is left. */
		s->ret[2] = fx(at(s, W1), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

int pi_idle_owner(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		*at(s, W1) = tid_of(current);
		s->seen[1] = tid_of(current);
		complete(&s->ready);
		ktest_threads::wait_for_turn(&s->turn, 1);
		/* The waiters bit makes the unlock come into the kernel. */
		s->ret[0] = fx(at(s, W1), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

void pi_lock_times_out(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[2] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 2);
	KTEST_ASSERT(t, up.ok());

	ts[0] = make_actor(pi_idle_owner, &s, 0, "fx-piidle");
	ts[1] = make_actor(pi_timed_taker, &s, 0, "fx-pitime");
	KTEST_ASSERT(t, ts[0] && ts[1]);
	wake_up_process(ts[0]);
	wait_for_completion(&s.ready);
	wake_up_process(ts[1]);
	KTEST_EXPECT(t, yield_until([&] { return finished(&s) == 1; }));
	WRITE_ONCE(s.turn, 1);
	wake_up_process(ts[0]);
	wait_for_completion(&s.done);

	KTEST_EXPECT_EQ(t, s.ret[1], -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, s.seen[0], s.seen[1] | FUTEX_WORD_WAITERS);
	KTEST_EXPECT_EQ(t, s.ret[2], 0);
	KTEST_EXPECT_EQ(t, s.ret[0], 0);
	KTEST_EXPECT_EQ(t, word(at(&s, W1)), 0);
	stop_all(ts, 2);
}

/*
 * Deadlock: a holds W1, b holds W2; a blocks on W2, then b's lock of W1
 * would close the cycle and is refused.
 */
int dl_a(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		*at(s, W1) = tid_of(current);
		s->ret[0] = fx(at(s, W2), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->ret[1] = fx(at(s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->ret[2] = fx(at(s, W1), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

int dl_b(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		*at(s, W2) = tid_of(current);
		ktest_threads::wait_for_turn(&s->turn, 1);
		s->ret[3] = fx(at(s, W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
		s->seen[0] = (u32)fx(at(s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

void pi_deadlock_reported(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[2] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 2);
	KTEST_ASSERT(t, up.ok());

	ts[1] = make_actor(dl_b, &s, 30, "fx-dlb");
	ts[0] = make_actor(dl_a, &s, 20, "fx-dla");
	KTEST_ASSERT(t, ts[0] && ts[1]);
	wake_up_process(ts[1]);  /* holds W2, waits for its turn */
	wake_up_process(ts[0]);  /* holds W1, blocks on W2 */
	KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]) && is_asleep(ts[1]); }));
	WRITE_ONCE(s.turn, 1);
	wake_up_process(ts[1]);
	wait_for_completion(&s.done);

	KTEST_EXPECT_EQ(t, s.ret[3], -EDEADLK);
	KTEST_EXPECT_EQ(t, s.seen[0], 0);
	KTEST_EXPECT_EQ(t, s.ret[0], 0);
	KTEST_EXPECT_EQ(t, s.ret[1], 0);
	KTEST_EXPECT_EQ(t, s.ret[2], 0);
	KTEST_EXPECT_EQ(t, word(at(&s, W1)), 0);
	KTEST_EXPECT_EQ(t, word(at(&s, W2)), 0);
	stop_all(ts, 2);
}

/*
 * Requeue to a PI futex: a FIFO 50 waiter sleeps on the condition word W1
 * for the PI word W2. Free W2 is given to it at once; an owned W2 makes it
 * block on the owner by proxy, which boosts the owner until its unlock.
 */
int rq_waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		s->seen[1] = tid_of(current);
		s->ret[1] = fx(at(s, W1), FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 0, 0, at(s, W2), 0);
		s->seen[0] = word(at(s, W2));
		s->ret[2] = fx(at(s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

void pi_requeue(struct ktest *t)
{
	static struct scene s;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up;
	KTEST_ASSERT(t, up.ok());
	AsUserThread as_user;

	for (int owned = 0; owned < 2; owned++) {
		struct task_struct *ts[1] = {};
		int my_prio = current->prio;

		init_scene(&s, up, 1);
		if (owned)
			*at(&s, W2) = tid_of(current);
		ts[0] = make_actor(rq_waiter, &s, 50, "fx-rqpi");
		KTEST_ASSERT(t, ts[0]);
		wake_up_process(ts[0]);
		KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]); }));

		/* A plain wake of a requeue-PI waiter is refused. */
		KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0), -EINVAL);
		long ret = fx(at(&s, W1), FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 1, at(&s, W2), 0);
		KTEST_EXPECT_EQ(t, ret, 1);
		if (owned) {
			/* Blocked on this task by proxy: it runs at the waiter's priority. */
			KTEST_EXPECT_EQ(t, current->prio, fifo_prio(50));
			KTEST_EXPECT_EQ(t, word(at(&s, W2)), tid_of(current) | FUTEX_WORD_WAITERS);
			KTEST_EXPECT_EQ(t, fx(at(&s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0), 0);
			KTEST_EXPECT_EQ(t, current->prio, my_prio);
		}
		wait_for_completion(&s.done);
		KTEST_EXPECT_EQ(t, s.ret[1], 0);
		KTEST_EXPECT_EQ(t, s.seen[0], s.seen[1] | FUTEX_WORD_WAITERS);
		KTEST_EXPECT_EQ(t, s.ret[2], 0);
		KTEST_EXPECT_EQ(t, word(at(&s, W2)), 0);
		stop_all(ts, 1);
	}
}

/*
 * A requeue-PI waiter interrupted by a signal: before the requeue the call
 * is restarted; after it (blocked on the PI futex by proxy) the caller
 * sees -EAGAIN, as a restart would only find the condition word changed.
 */
int rq_sig_waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		s->ret[1] = fx(at(s, W1), FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 0, 0, at(s, W2), 0);
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		s->seen[0] = word(at(s, W2));
	}
	finish(s);
	return park_until_stopped();
}

void pi_requeue_waiter_signalled(struct ktest *t)
{
	static struct scene s;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up;
	KTEST_ASSERT(t, up.ok());
	AsUserThread as_user;

	for (int requeued = 0; requeued < 2; requeued++) {
		struct task_struct *ts[1] = {};
		u32 me = tid_of(current);

		init_scene(&s, up, 1);
		*at(&s, W2) = me;
		ts[0] = make_actor(rq_sig_waiter, &s, 0, "fx-rqsig");
		KTEST_ASSERT(t, ts[0]);
		wake_up_process(ts[0]);
		KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]); }));
		if (requeued)
			KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 1, at(&s, W2), 0), 1);
		set_tsk_thread_flag(ts[0], TIF_SIGPENDING);
		wake_up_state(ts[0], TASK_INTERRUPTIBLE);
		wait_for_completion(&s.done);

		KTEST_EXPECT_EQ(t, s.ret[1], requeued ? -EAGAIN : -ERESTARTNOINTR);
		/* The waiter left the PI futex to this task; the word keeps the waiters bit it got. */
		KTEST_EXPECT_EQ(t, s.seen[0], requeued ? me | FUTEX_WORD_WAITERS : me);
		KTEST_EXPECT_EQ(t, fx(at(&s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0), 0);
		KTEST_EXPECT_EQ(t, word(at(&s, W2)), 0);
		/* Nobody is left on either word. */
		KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0), 0);
		stop_all(ts, 1);
	}
}

/*
 * An unlock hands W2 to a timed taker, and before the taker runs a requeue
 * gives the mirror to a requeue-PI waiter of higher priority, which cannot
 * run yet (a spinner holds its processor). The taker times out without the
 * lock: the word must then name the task that holds the mirror, not the
 * taker, whose trylock finds the futex owned instead of its own.
 */
int stolen_taker(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		auto *ts = (struct timespec *)(s->page + TS);
		u64 deadline = (u64)ktime_get_real_ns() + 100000000;
		ts->tv_sec = (long)(deadline / 1000000000);
		ts->tv_nsec = (long)(deadline % 1000000000);
		s->ret[0] = fx(at(s, W2), FUTEX_CMD_LOCK_PI | PRIV, 0, (unsigned long)ts, nullptr, 0);
		s->seen[0] = word(at(s, W2));
		s->ret[1] = fx(at(s, W2), FUTEX_CMD_TRYLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

int stealing_requeue_waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	{
		AsUserThread as_user;
		s->ret[2] = fx(at(s, W1), FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 0, 0, at(s, W2), 0);
		s->seen[1] = word(at(s, W2));
		s->ret[3] = fx(at(s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	finish(s);
	return park_until_stopped();
}

int processor_hog(void *arg)
{
	auto *s = (struct scene *)arg;
	u64 end = local_clock() + 2000000000ULL;

	WRITE_ONCE(s->hogging, true);
	while (READ_ONCE(s->hogging) && local_clock() < end)
		cpu_relax();
	return park_until_stopped();
}

void pi_handover_stolen(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[3] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	int other = ktest_threads::other_online_cpu();
	if (other < 0)
		KTEST_SKIP(t, "needs a second processor");
	ActorStage up(&s, 2);
	KTEST_ASSERT(t, up.ok());
	AsUserThread as_user;
	*at(&s, W2) = tid_of(current);

	ts[0] = make_actor(stolen_taker, &s, 10, "fx-stolen");
	ts[1] = make_actor(stealing_requeue_waiter, &s, 50, "fx-steal");
	ts[2] = make_actor(processor_hog, &s, 90, "fx-hog");
	KTEST_ASSERT(t, ts[0] && ts[1] && ts[2]);
	set_cpus_allowed_ptr(ts[1], cpumask_of(other));
	set_cpus_allowed_ptr(ts[2], cpumask_of(other));
	wake_up_process(ts[1]);
	KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[1]); }));
	wake_up_process(ts[0]);
	KTEST_ASSERT(t, yield_until([&] { return rt_mutex_real_waiter(READ_ONCE(ts[0]->pi_blocked_on)); }));

	/* Above the taker from here on: it runs only when this thread sleeps. */
	set_fifo(current, 20);
	wake_up_process(ts[2]);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(s.hogging); }));
	u32 taker = tid_of(ts[0]), stealer = tid_of(ts[1]);
	KTEST_EXPECT_EQ(t, fx(at(&s, W2), FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, word(at(&s, W2)), taker | FUTEX_WORD_WAITERS);
	/* The requeue gives the handed-over mirror to the waiter of higher priority. */
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 1, at(&s, W2), 0), 1);
	for (int i = 0; i < 400 && finished(&s) == 0; i++)
		msleep(5);
	WRITE_ONCE(s.hogging, false);
	set_fifo(current, 0);
	wait_for_completion(&s.done);

	KTEST_EXPECT_EQ(t, s.ret[0], -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, s.seen[0], stealer | FUTEX_WORD_WAITERS);
	KTEST_EXPECT_EQ(t, s.ret[1], -EAGAIN);
	KTEST_EXPECT_EQ(t, s.ret[2], 0);
	KTEST_EXPECT_EQ(t, s.seen[1], stealer | FUTEX_WORD_WAITERS);
	KTEST_EXPECT_EQ(t, s.ret[3], 0);
	KTEST_EXPECT_EQ(t, word(at(&s, W2)), 0);
	stop_all(ts, 3);
}

/*
 * Proxy locking on a bare rt_mutex: a holder thread owns the lock until
 * its turn comes; the test task enqueues itself or a sleeping target.
 */
struct proxy_scene {
	struct rt_mutex l1, l2;
	int turn;
	int stage;
	struct completion done;
};

/* Holds l1 until turn 1. */
int proxy_holder(void *arg)
{
	auto *p = (struct proxy_scene *)arg;
	rt_mutex_lock(&p->l1);
	WRITE_ONCE(p->stage, 1);
	ktest_threads::wait_for_turn(&p->turn, 1);
	rt_mutex_unlock(&p->l1);
	complete(&p->done);
	return park_until_stopped();
}

/* Holds l2 until turn 1 (the target of the cycle). */
int proxy_target(void *arg)
{
	auto *p = (struct proxy_scene *)arg;
	rt_mutex_lock(&p->l2);
	WRITE_ONCE(p->stage, 1);
	ktest_threads::wait_for_turn(&p->turn, 1);
	rt_mutex_unlock(&p->l2);
	complete(&p->done);
	return park_until_stopped();
}

/* Holds l1 and blocks on l2. */
int proxy_chain(void *arg)
{
	auto *p = (struct proxy_scene *)arg;
	rt_mutex_lock(&p->l1);
	rt_mutex_lock(&p->l2);
	rt_mutex_unlock(&p->l2);
	rt_mutex_unlock(&p->l1);
	complete(&p->done);
	return park_until_stopped();
}

void init_proxy_scene(struct proxy_scene *p)
{
	*p = {};
	rt_mutex_init(&p->l1);
	rt_mutex_init(&p->l2);
	init_completion(&p->done);
}

struct task_struct *start_thread(int (*fn)(void *), struct proxy_scene *p, const char *name)
{
	struct task_struct *k = kthread_create(fn, p, "%s", name);
	if (IS_ERR(k))
		return nullptr;
	ktest_threads::OnBootCpu::pin(k);
	wake_up_process(k);
	return k;
}

void proxy_start_cases(struct ktest *t)
{
	static struct proxy_scene p;
	struct rt_mutex_waiter w;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ktest_threads::OnBootCpu one_cpu;

	/* A free lock goes to the target at once, which is not enqueued. */
	init_proxy_scene(&p);
	struct task_struct *target = start_thread(proxy_target, &p, "fx-ptarget");
	KTEST_ASSERT(t, target);
	KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(p.stage) == 1 && is_asleep(target); }));
	rt_mutex_init_waiter(&w, false);
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&p.l1, &w, target), 1);
	KTEST_EXPECT(t, rt_mutex_owner(&p.l1) == target);
	KTEST_EXPECT(t, !rt_mutex_has_waiters(&p.l1));
	KTEST_EXPECT(t, target->pi_blocked_on == nullptr);
	rt_mutex_proxy_unlock(&p.l1, target);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&p.l1));

	/* A target that woke on its own (BLOCKED_ON_WAKING) is left alone. */
	rt_mutex_lock(&p.l1);
	raw_spin_lock_irq(&target->pi_lock);
	target->pi_blocked_on = BLOCKED_ON_WAKING;
	raw_spin_unlock_irq(&target->pi_lock);
	rt_mutex_init_waiter(&w, false);
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&p.l1, &w, target), -EAGAIN);
	KTEST_EXPECT(t, target->pi_blocked_on == BLOCKED_ON_WAKING);
	KTEST_EXPECT(t, !rt_mutex_has_waiters(&p.l1));
	raw_spin_lock_irq(&target->pi_lock);
	target->pi_blocked_on = nullptr;
	raw_spin_unlock_irq(&target->pi_lock);
	rt_mutex_unlock(&p.l1);

	/*
	 * A cycle: chain holds l1 and waits for l2, which target holds;
	 * enqueuing target on l1 would close it.
	 */
	struct task_struct *chain = start_thread(proxy_chain, &p, "fx-pchain");
	KTEST_ASSERT(t, chain);
	KTEST_ASSERT(t, yield_until([&] { return is_asleep(chain) && rt_mutex_owner(&p.l1) == chain; }));
	rt_mutex_init_waiter(&w, false);
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&p.l1, &w, target), -EDEADLK);
	KTEST_EXPECT(t, target->pi_blocked_on == nullptr);
	KTEST_EXPECT(t, RB_EMPTY_NODE(&w.tree_entry));
	KTEST_EXPECT(t, rt_mutex_owner(&p.l1) == chain);
	/* The chain's own wait on l2 is untouched. */
	KTEST_EXPECT(t, chain->pi_blocked_on && chain->pi_blocked_on->lock == &p.l2);

	WRITE_ONCE(p.turn, 1);
	wake_up_process(target);
	wait_for_completion(&p.done);
	wait_for_completion(&p.done);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&p.l1));
	KTEST_EXPECT(t, !rt_mutex_is_locked(&p.l2));
	kthread_stop(chain);
	kthread_stop(target);
}

/*
 * The proxy wait tries the lock before it looks at the timeout, and the
 * clean-up after a failed wait reports a hand-over that came in between.
 */
void proxy_wait_and_cleanup(struct ktest *t)
{
	static struct proxy_scene p;
	struct hrtimer_sleeper expired;
	struct rt_mutex_waiter w;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ktest_threads::OnBootCpu one_cpu;
	hrtimer_init(&expired.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(&expired, current);
	expired.task = nullptr; /* as the timer leaves it when it fires */

	for (int handed_before_wait = 1; handed_before_wait >= 0; handed_before_wait--) {
		init_proxy_scene(&p);
		struct task_struct *holder = start_thread(proxy_holder, &p, "fx-pholder");
		KTEST_ASSERT(t, holder);
		KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(p.stage) == 1 && is_asleep(holder); }));

		rt_mutex_init_waiter(&w, false);
		KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&p.l1, &w, current), 0);
		KTEST_EXPECT(t, current->pi_blocked_on == &w);

		auto hand_over = [&] {
			WRITE_ONCE(p.turn, 1);
			wake_up_process(holder);
			wait_for_completion(&p.done);
		};
		if (handed_before_wait) {
			hand_over();
			KTEST_EXPECT_EQ(t, rt_mutex_wait_proxy_lock(&p.l1, &expired, &w), 0);
		} else {
			KTEST_EXPECT_EQ(t, rt_mutex_wait_proxy_lock(&p.l1, &expired, &w), -ETIMEDOUT);
			KTEST_EXPECT(t, current->pi_blocked_on == nullptr);
			KTEST_EXPECT(t, rt_mutex_has_waiters(&p.l1));
			hand_over();
			KTEST_EXPECT(t, !rt_mutex_cleanup_proxy_lock(&p.l1, &w));
		}
		KTEST_EXPECT(t, rt_mutex_owner(&p.l1) == current);
		KTEST_EXPECT(t, !rt_mutex_has_waiters(&p.l1));
		rt_mutex_unlock(&p.l1);
		kthread_stop(holder);
	}

	/* Without a hand-over the clean-up takes the waiter off. */
	init_proxy_scene(&p);
	struct task_struct *holder = start_thread(proxy_holder, &p, "fx-pholder");
	KTEST_ASSERT(t, holder);
	KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(p.stage) == 1 && is_asleep(holder); }));
	rt_mutex_init_waiter(&w, false);
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&p.l1, &w, current), 0);
	KTEST_EXPECT_EQ(t, rt_mutex_wait_proxy_lock(&p.l1, &expired, &w), -ETIMEDOUT);
	KTEST_EXPECT(t, rt_mutex_cleanup_proxy_lock(&p.l1, &w));
	KTEST_EXPECT(t, !rt_mutex_has_waiters(&p.l1));
	KTEST_EXPECT(t, rt_mutex_owner(&p.l1) == holder);
	WRITE_ONCE(p.turn, 1);
	wake_up_process(holder);
	wait_for_completion(&p.done);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&p.l1));
	kthread_stop(holder);

	/*
	 * A waiter in no tree, as a requeue-PI waiter finds its own after the
	 * requeuer's start failed and took it off: on a free lock with nobody
	 * queued, the wait and the clean-up take the lock like a newcomer
	 * (there is no top waiter to compare the waiter with).
	 */
	for (int wait = 1; wait >= 0; wait--) {
		const char *what = wait ? "wait on a free lock" : "clean-up on a free lock";
		init_proxy_scene(&p);
		rt_mutex_init_waiter(&w, false);
		if (wait)
			KTEST_CASE_EQ(t, what, rt_mutex_wait_proxy_lock(&p.l1, &expired, &w), 0);
		else
			KTEST_CASE_EQ(t, what, rt_mutex_cleanup_proxy_lock(&p.l1, &w), false);
		KTEST_CASE_EQ(t, what, rt_mutex_owner(&p.l1) == current, true);
		KTEST_CASE_EQ(t, what, rt_mutex_has_waiters(&p.l1), false);
		KTEST_CASE_EQ(t, what, (unsigned long)current->pi_blocked_on, 0UL);
		rt_mutex_unlock(&p.l1);
		KTEST_CASE_EQ(t, what, rt_mutex_is_locked(&p.l1), false);
	}
}

/*
 * An owner on its way out: a taker retries until the owner's exit is done
 * with its PI states (here: until the exiting mark is taken back), and an
 * owner whose exit clean-up is complete is reported as gone.
 */
void set_exit_flags(struct task_struct *p, unsigned int set, unsigned int clear)
{
	raw_spin_lock_irq(&p->pi_lock);
	p->flags = (p->flags | set) & ~clear;
	raw_spin_unlock_irq(&p->pi_lock);
}

void pi_owner_exiting(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[2] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 2);
	KTEST_ASSERT(t, up.ok());
	AsUserThread as_user;

	ts[0] = make_actor(pi_idle_owner, &s, 0, "fx-piidle");
	KTEST_ASSERT(t, ts[0]);
	wake_up_process(ts[0]);
	wait_for_completion(&s.ready);
	KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]); }));

	set_exit_flags(ts[0], PF_EXITING | PF_EXITPIDONE, 0);
	KTEST_EXPECT_EQ(t, fx(at(&s, W1), FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0), -ESRCH);

	set_exit_flags(ts[0], 0, PF_EXITPIDONE);
	ts[1] = make_actor(pi_taker, &s, 0, "fx-pitake");
	KTEST_ASSERT(t, ts[1]);
	wake_up_process(ts[1]);
	msleep(20);
	/* Still retrying: neither blocked on the owner nor done. */
	KTEST_EXPECT_EQ(t, finished(&s), 0);
	KTEST_EXPECT(t, !rt_mutex_real_waiter(ts[1]->pi_blocked_on));
	set_exit_flags(ts[0], 0, PF_EXITING);
	KTEST_EXPECT(t, yield_until([&] { return rt_mutex_real_waiter(READ_ONCE(ts[1]->pi_blocked_on)); }));

	WRITE_ONCE(s.turn, 1);
	wake_up_process(ts[0]);
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, s.ret[0], 0);
	KTEST_EXPECT_EQ(t, s.ret[1], 0);
	KTEST_EXPECT_EQ(t, s.seen[0], s.seen[1] | FUTEX_WORD_WAITERS);
	KTEST_EXPECT_EQ(t, s.seen[2], 0);
	stop_all(ts, 2);
}

/*
 * An owner that exits holding a PI futex with a waiter: the exit releases
 * the mirror, and the waiter takes the futex with the owner-died bit.
 */
int exiting_owner(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	current->flags &= ~PF_KTHREAD;
	*at(s, W1) = tid_of(current);
	complete(&s->ready);
	ktest_threads::wait_for_turn(&s->turn, 1);
	/* Exits with the futex held; the exit path is the same for kernel threads. */
	current->flags |= PF_KTHREAD;
	return 0;
}

void pi_owner_exit_releases(struct ktest *t)
{
	static struct scene s;
	struct task_struct *ts[1] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up(&s, 1);
	KTEST_ASSERT(t, up.ok());

	struct task_struct *owner = make_actor(exiting_owner, &s, 0, "fx-exit");
	ts[0] = make_actor(pi_taker, &s, 50, "fx-pitake");
	KTEST_ASSERT(t, owner && ts[0]);
	get_task_struct(owner);
	wake_up_process(owner);
	wait_for_completion(&s.ready);
	wake_up_process(ts[0]);
	KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]); }));
	WRITE_ONCE(s.turn, 1);
	wake_up_process(owner);
	wait_for_completion(&s.done);
	KTEST_EXPECT(t, yield_until([&] { return (READ_ONCE(owner->flags) & PF_EXITPIDONE) != 0; }));
	put_task_struct(owner);

	KTEST_EXPECT_EQ(t, s.ret[3], -EAGAIN);
	KTEST_EXPECT_EQ(t, s.ret[1], 0);
	KTEST_EXPECT_EQ(t, s.seen[0], s.seen[1] | FUTEX_WORD_WAITERS | FUTEX_WORD_OWNER_DIED);
	KTEST_EXPECT_EQ(t, s.seen[2], 0);
	stop_all(ts, 1);
}

/*
 * The robust-list walk of a dying thread, run on the current task. The
 * head is at 0x40, entries at 0x400 + 0x40 * i with their word 8 bytes on.
 */
constexpr size_t HEAD = 0x40, ENTRY0 = 0x400, ENTRY_STEP = 0x40;
constexpr long FUTEX_OFF = 8;

struct robust_case {
	const char *what;
	int nr_entries;       /* linked from the head in order */
	bool circular;        /* the last entry points back at the first, not at the head */
	int pending;          /* index of list_op_pending, or -1 */
	bool pending_off_list;/* pending is entry index 'pending' but not linked */
	bool pi_flag;         /* the head's pointer to the first entry has bit 0 set */
	u32 owner_mine_mask;  /* entries whose word holds this task's id */
	u32 waiters;          /* the waiters bit on each word */
	u32 expect_died;      /* entries whose word ends as owner-died */
	bool waiter_on_0;     /* a thread waits on entry 0's word */
	long woken;           /* whether that waiter was woken by the walk */
};

const robust_case ROBUST[] = {
	{ "one held entry with a waiter", 1, false, -1, false, false, 1, FUTEX_WORD_WAITERS, 1, true, 1 },
	{ "one entry owned by another", 1, false, -1, false, false, 0, FUTEX_WORD_WAITERS, 0, true, 0 },
	{ "held entry without waiters bit", 1, false, -1, false, false, 1, 0, 1, false, 0 },
	{ "three entries", 3, false, -1, false, false, 7, 0, 7, false, 0 },
	{ "pending equals the entry", 1, false, 0, false, false, 1, FUTEX_WORD_WAITERS, 1, true, 1 },
	{ "pending off the list", 1, false, 1, true, false, 3, 0, 3, false, 0 },
	{ "circular list, then pending", 3, true, 3, true, false, 15, 0, 15, false, 0 },
	{ "PI entry: no wake-up", 1, false, -1, false, true, 1, FUTEX_WORD_WAITERS, 1, true, 0 },
};

int robust_waiter(void *arg)
{
	auto *s = (struct scene *)arg;
	InWordSpace in(s->limit);
	u32 *w = (u32 *)(s->page + ENTRY0 + FUTEX_OFF);
	/* The exit walk wakes robust waiters as shared futexes: they wait as such. */
	s->ret[0] = fx(w, FUTEX_CMD_WAIT, word(w), 0, nullptr, 0);
	finish(s);
	return park_until_stopped();
}

void robust_list_walk(struct ktest *t)
{
	static struct scene s;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ActorStage up;
	KTEST_ASSERT(t, up.ok());
	struct robust_list_head *saved = current->robust_list;
	u32 me = tid_of(current);

	for (const robust_case &c : ROBUST) {
		struct task_struct *ts[1] = {};
		init_scene(&s, up, 1);
		auto *head = (struct robust_list_head *)up.at(HEAD);
		auto entry = [&](int i) { return (struct robust_list *)up.at(ENTRY0 + ENTRY_STEP * (size_t)i); };
		auto fword = [&](int i) { return (u32 *)((u8 *)entry(i) + FUTEX_OFF); };
		int total = c.nr_entries + (c.pending_off_list ? 1 : 0);

		/* The links hold user addresses; the test writes them through the kernel's mapping. */
		head->list.next = to_user(&head->list);
		head->futex_offset = FUTEX_OFF;
		head->list_op_pending = c.pending >= 0 ? to_user(entry(c.pending)) : nullptr;
		struct robust_list *prev = &head->list;
		for (int i = 0; i < c.nr_entries; i++) {
			prev->next = to_user(entry(i));
			prev = entry(i);
		}
		prev->next = to_user(c.circular ? entry(0) : &head->list);
		if (c.pi_flag)
			head->list.next = (struct robust_list *)((unsigned long)head->list.next | 1);
		for (int i = 0; i < total; i++)
			*fword(i) = ((c.owner_mine_mask >> i) & 1 ? me : me + 1) | c.waiters;

		if (c.waiter_on_0) {
			ts[0] = make_actor(robust_waiter, &s, 0, "fx-robust");
			KTEST_ASSERT(t, ts[0]);
			wake_up_process(ts[0]);
			KTEST_ASSERT(t, yield_until([&] { return is_asleep(ts[0]); }));
		}

		current->robust_list = to_user(head);
		futex_mm_release(current);
		KTEST_EXPECT(t, current->robust_list == nullptr);

		for (int i = 0; i < total; i++) {
			u32 want = (c.expect_died >> i) & 1 ? FUTEX_WORD_OWNER_DIED | c.waiters
							     : (((c.owner_mine_mask >> i) & 1 ? me : me + 1) | c.waiters);
			if (word(fword(i)) != want)
				ktest_fail(t, __FILE__, __LINE__, "%s: entry %d word %#x, want %#x", c.what, i,
					   word(fword(i)), want);
		}
		if (c.waiter_on_0) {
			/* A waiter the walk did not wake is still there for this wake. */
			long left = fx(fword(0), FUTEX_CMD_WAKE, 1, 0, nullptr, 0);
			if (left != 1 - c.woken)
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld waiter(s) left", c.what, left);
			wait_for_completion(&s.done);
			KTEST_EXPECT_EQ(t, s.ret[0], 0);
			stop_all(ts, 1);
		}
	}
	current->robust_list = saved;
}

/*
 * Mutual exclusion under contention: threads (on every processor) run the
 * user-space side of a plain three-state futex mutex or of a PI mutex
 * around a read-modify-write of a shared counter, yielding inside it so
 * that the others find the lock taken and enter the kernel.
 */
constexpr int MX_THREADS = 3, MX_ROUNDS = 300;

struct mx_scene {
	u32 *w;
	mm_segment_t limit;
	bool pi;
	int counter;
	int attempts;          /* mx_lock calls so far */
	int go;                /* the threads start together */
	int in_kernel;
	long bad_ret;
	struct completion done;
	int finished;
};

u32 cmpxchg_word(u32 *w, u32 old, u32 val)
{
	__atomic_compare_exchange_n(w, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

void mx_lock(struct mx_scene *m)
{
	AtomicRef(m->attempts).fetch_add(1, MemoryOrder::SeqCst);
	if (m->pi) {
		if (cmpxchg_word(m->w, 0, tid_of(current)) == 0)
			return;
		AtomicRef(m->in_kernel).fetch_add(1, MemoryOrder::Relaxed);
		long ret = fx(m->w, FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
		if (ret)
			WRITE_ONCE(m->bad_ret, ret);
		return;
	}
	/* 0 free, 1 locked, 2 locked with (possible) waiters. */
	u32 c = cmpxchg_word(m->w, 0, 1);
	if (c == 0)
		return;
	if (c != 2)
		c = __atomic_exchange_n(m->w, 2, __ATOMIC_SEQ_CST);
	while (c != 0) {
		AtomicRef(m->in_kernel).fetch_add(1, MemoryOrder::Relaxed);
		long ret = fx(m->w, FUTEX_CMD_WAIT | PRIV, 2, 0, nullptr, 0);
		if (ret && ret != -EAGAIN)
			WRITE_ONCE(m->bad_ret, ret);
		c = __atomic_exchange_n(m->w, 2, __ATOMIC_SEQ_CST);
	}
}

void mx_unlock(struct mx_scene *m)
{
	if (m->pi) {
		if (cmpxchg_word(m->w, tid_of(current), 0) == tid_of(current))
			return;
		long ret = fx(m->w, FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
		if (ret)
			WRITE_ONCE(m->bad_ret, ret);
		return;
	}
	if (__atomic_fetch_sub(m->w, 1, __ATOMIC_SEQ_CST) != 1) {
		__atomic_store_n(m->w, 0, __ATOMIC_SEQ_CST);
		fx(m->w, FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0);
	}
}

int mx_thread(void *arg)
{
	auto *m = (struct mx_scene *)arg;
	InWordSpace in(m->limit);
	{
		AsUserThread as_user;
		while (!READ_ONCE(m->go))
			yield();
		for (int i = 0; i < MX_ROUNDS; i++) {
			mx_lock(m);
			int v = READ_ONCE(m->counter);
			/* Now and then hold on until another thread tries (for at most 200 us). */
			if (i % 4 == 0) {
				int seen = AtomicRef(m->attempts).load(MemoryOrder::SeqCst);
				u64 end = local_clock() + 200000;
				while (AtomicRef(m->attempts).load(MemoryOrder::SeqCst) == seen &&
				       local_clock() < end)
					yield();
			}
			WRITE_ONCE(m->counter, v + 1);
			mx_unlock(m);
		}
	}
	if (AtomicRef(m->finished).add_fetch(1, MemoryOrder::SeqCst) == MX_THREADS)
		complete(&m->done);
	return park_until_stopped();
}

void mutex_exclusion(struct ktest *t)
{
	static struct mx_scene m;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	WordPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	for (int pi = 0; pi < 2; pi++) {
		struct task_struct *ts[MX_THREADS] = {};

		memset(up.page(), 0, 4096);
		m = {};
		m.w = (u32 *)up.at(W1);
		m.limit = MAKE_MM_SEG(WORDS_AT + 2 * PAGE_SIZE);
		m.pi = pi;
		init_completion(&m.done);
		for (int i = 0; i < MX_THREADS; i++) {
			ts[i] = kthread_create(mx_thread, &m, "fx-mx%d", i);
			KTEST_ASSERT(t, !IS_ERR(ts[i]));
		}
		for (int i = 0; i < MX_THREADS; i++)
			wake_up_process(ts[i]);
		WRITE_ONCE(m.go, 1);
		wait_for_completion(&m.done);

		if (m.counter != MX_THREADS * MX_ROUNDS || m.bad_ret || word(m.w) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: counter %d, error %ld, word %#x",
				   pi ? "PI" : "plain", m.counter, m.bad_ret, word(m.w));
		/* The kernel paths ran, not just the user-space fast path. */
		KTEST_EXPECT(t, m.in_kernel > 0);
		stop_all(ts, MX_THREADS);
	}
}

/* Benchmarks: a wake/wait round trip between two threads, and PI lock/unlock alone. */

struct pingpong {
	u32 *ping, *pong;
	mm_segment_t limit;
	int rounds;
	struct completion done;
};

int pong_thread(void *arg)
{
	auto *p = (struct pingpong *)arg;
	InWordSpace in(p->limit);
	for (int i = 0; i < p->rounds; i++) {
		while (READ_ONCE(*p->ping) == 0)
			fx(p->ping, FUTEX_CMD_WAIT | PRIV, 0, 0, nullptr, 0);
		WRITE_ONCE(*p->ping, 0);
		WRITE_ONCE(*p->pong, 1);
		fx(p->pong, FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0);
	}
	complete(&p->done);
	return park_until_stopped();
}

void bench_futex_pingpong(const struct kbench *b)
{
	static struct pingpong p;
	constexpr int N = 2000;

	if (!threads_usable())
		return;
	WordPage up;
	if (!up.ok())
		return;
	up.limit_after_guard();
	ktest_threads::OnBootCpu one_cpu;
	memset(up.page(), 0, 4096);
	p.ping = (u32 *)up.at(W1);
	p.pong = (u32 *)up.at(W2);
	p.limit = MAKE_MM_SEG(WORDS_AT + 2 * PAGE_SIZE);
	p.rounds = N;
	init_completion(&p.done);

	struct task_struct *pong = kthread_create(pong_thread, &p, "fx-pong");
	if (IS_ERR(pong))
		return;
	ktest_threads::OnBootCpu::pin(pong);
	wake_up_process(pong);

	u64 start = kbench_clock_ns();
	for (int i = 0; i < N; i++) {
		WRITE_ONCE(*p.ping, 1);
		fx(p.ping, FUTEX_CMD_WAKE | PRIV, 1, 0, nullptr, 0);
		while (READ_ONCE(*p.pong) == 0)
			fx(p.pong, FUTEX_CMD_WAIT | PRIV, 0, 0, nullptr, 0);
		WRITE_ONCE(*p.pong, 0);
	}
	u64 took = kbench_clock_ns() - start;
	wait_for_completion(&p.done);
	kthread_stop(pong);
	kbench_report(b, "ns/round-trip", took / N);
}
KBENCH(futex_wake_wait_pingpong, bench_futex_pingpong);

void bench_futex_pi_uncontended(const struct kbench *b)
{
	constexpr int N = 20000;
	WordPage up;
	if (!up.ok())
		return;
	up.limit_after_guard();
	AsUserThread as_user;
	u32 *w = (u32 *)up.at(W1);
	*w = 0;

	u64 start = kbench_clock_ns();
	for (int i = 0; i < N; i++) {
		fx(w, FUTEX_CMD_LOCK_PI | PRIV, 0, 0, nullptr, 0);
		fx(w, FUTEX_CMD_UNLOCK_PI | PRIV, 0, 0, nullptr, 0);
	}
	kbench_report(b, "ns/lock+unlock", (kbench_clock_ns() - start) / N);
}
KBENCH(futex_pi_lock_unlock_uncontended, bench_futex_pi_uncontended);

} // namespace

KTEST_SUITE(futex,
	KTEST_CASE(argument_errors),
	KTEST_CASE(without_address_space),
	KTEST_CASE(robust_list_registration),
	KTEST_CASE(wake_counts),
	KTEST_CASE(wake_bitsets),
	KTEST_CASE(wait_times_out),
	KTEST_CASE(requeue_moves_waiters),
	KTEST_CASE(wake_op_cases),
	KTEST_CASE(pi_uncontended),
	KTEST_CASE(pi_waiter_boosts_owner),
	KTEST_CASE(pi_lock_times_out),
	KTEST_CASE(pi_deadlock_reported),
	KTEST_CASE(pi_requeue),
	KTEST_CASE(pi_requeue_waiter_signalled),
	KTEST_CASE(pi_handover_stolen),
	KTEST_CASE(proxy_start_cases),
	KTEST_CASE(proxy_wait_and_cleanup),
	KTEST_CASE(pi_owner_exiting),
	KTEST_CASE(pi_owner_exit_releases),
	KTEST_CASE(robust_list_walk),
	KTEST_CASE(mutex_exclusion));

/* Timing that needs deterministic guest time (run with icount). */
KTEST_SUITE(futex_time,
	KTEST_CASE(restarted_wait_keeps_deadline));
