/*
 * Preemption control. The system is fully preemptible: a task in the kernel
 * may lose the processor whenever its preempt count is zero and interrupts
 * are on. The count (asm/preempt.h) nests preemption-disable depth,
 * softirq and hard-interrupt levels and an inverted need-resched bit in one
 * per-CPU word; re-enabling preemption tests for a pending request and
 * enters the scheduler at once.
 *
 * Besides the immediate request there is a lazy one (fair-class wake-up
 * and tick preemption), held off while the running task has its lazy count
 * raised (it is pinned to its processor).
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/compiler.h>
#include <varno/bitops.h>
#include <asm/preempt.h>
#include <asm/thread_info.h>
#include <asm/current.h>

#define PREEMPT_BITS     8
#define SOFTIRQ_BITS     8
#define HARDIRQ_BITS     4
#define NMI_BITS         1
#define PREEMPT_SHIFT    0
#define SOFTIRQ_SHIFT    (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT    (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT        (HARDIRQ_SHIFT + HARDIRQ_BITS)
#define PREEMPT_OFFSET   (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET   (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET   (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET       (1UL << NMI_SHIFT)
#define PREEMPT_MASK     (((1UL << PREEMPT_BITS) - 1) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK     (((1UL << SOFTIRQ_BITS) - 1) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK     (((1UL << HARDIRQ_BITS) - 1) << HARDIRQ_SHIFT)
#define NMI_MASK         (((1UL << NMI_BITS) - 1) << NMI_SHIFT)
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)

#ifdef __cplusplus
extern "C" {
#endif
/* The text of the out-of-line lock functions (in_lock_functions). */
extern char __lock_text_start[], __lock_text_end[];
/* The reports of the count checks below; they say nothing while an oops is printed. */
__cold void preempt_count_add_report(void);
/* True when the count must stay as it is (reported); false while an oops is printed. */
__cold bool preempt_count_sub_report(int val);
/* Preempt the current task if it may be preempted now. */
void preempt_schedule(void);
void preempt_schedule_notrace(void);
#ifdef __cplusplus
}
#endif

#if defined(__KERNEL__) && !defined(__VARNO_HOST_TEST)
#include <varno/jump_label.h>
#ifdef __cplusplus
extern "C" {
#endif
/* On while an interrupts-off or preemption-off latency tracer is current (irqflags.h). */
extern struct static_key_false preemptirq_trace_key;
/* The count leaves zero (off) or is about to return to it (on): a0 is the site, a1 its caller. */
void trace_preempt_on(unsigned long a0, unsigned long a1);
void trace_preempt_off(unsigned long a0, unsigned long a1);
#ifdef __cplusplus
}
#endif
#define preempt_trace_hooked() static_branch_unlikely(&preemptirq_trace_key)
#else
#define preempt_trace_hooked() false
#define trace_preempt_on(a0, a1) do { } while (0)
#define trace_preempt_off(a0, a1) do { } while (0)
#endif

/* Whether ip lies in the out-of-line lock functions: in_lock_functions(), inline. */
static __always_inline bool in_lock_text(unsigned long ip)
{
	return ip >= (unsigned long)__lock_text_start && ip < (unsigned long)__lock_text_end;
}

/*
 * in_lock_text() of a site's own address, ip, in the unit being compiled.
 * Only a unit that defines lock functions (__lockfunc, which only such a
 * unit may use) holds lock text: one of lock functions alone says so with
 * VARNO_LOCK_TEXT_UNIT (every site is lock text), one of lock functions
 * and others with VARNO_LOCK_TEXT_MIXED (the address is tested); in every
 * other unit no site is lock text, known at compile time.
 */
static __always_inline bool site_in_lock_text(unsigned long ip)
{
#if defined(VARNO_LOCK_TEXT_UNIT)
	(void)ip;
	return true;
#elif defined(VARNO_LOCK_TEXT_MIXED)
	return in_lock_text(ip);
#else
	(void)ip;
	return false;
#endif
}

/*
 * Raise or lower the count with the overflow/underflow checks. Inline at
 * every site: the change, the checks on the count read back, and, when
 * preemption was enabled before, the site's address in the task's
 * preempt_disable_ip (0 inside the lock functions, whose callers are what
 * the atomic-sleep reports want). Only the reports are out of line.
 */
static __always_inline void __preempt_count_add_checked(int val, bool may_trace)
{
	int count = 0;
	bool from_zero;
	/* Raising by one, the common case, tests the count in memory; others read it back. */
	if (__builtin_constant_p(val) && val == 1) {
		from_zero = __preempt_count_inc_from_zero();
	} else {
		__preempt_count_add(val);
		count = preempt_count_raw() & 0x7fffffff;
		from_zero = count == val;
	}
	/* Raised from zero: the depth is val's own, checked at compile time where val is known. */
	if (from_zero) {
		if (may_trace && preempt_trace_hooked()) {
			unsigned long site;
			/* Volatile: only a hooked tracer computes it. */
			asm volatile("lea 1f(%%rip), %0\n1:" : "=r"(site));
			trace_preempt_off(site, (unsigned long)__builtin_return_address(0));
		}
		unsigned long ip;
		asm("lea 1f(%%rip), %0\n1:" : "=r"(ip));
		if (site_in_lock_text(ip))
			ip = 0;
		reinterpret_cast<struct thread_info *>(get_current())->preempt_disable_ip = ip;
		/* A depth of val alone: no overflow where val is known to be short of the limit. */
		if (__builtin_constant_p(val) && (unsigned long)(val & PREEMPT_MASK) < PREEMPT_MASK - 10)
			return;
	}
	if (__builtin_constant_p(val) && val == 1)
		count = preempt_count_raw() & 0x7fffffff;
	if (unlikely((unsigned long)(count & PREEMPT_MASK) >= PREEMPT_MASK - 10))
		preempt_count_add_report();
}

static __always_inline void preempt_count_add(int val) { __preempt_count_add_checked(val, true); }

/*
 * The checks and the tracer's call of preempt_count_sub(), before the count
 * is lowered; false: the count must stay as it is (reported).
 */
static __always_inline bool __preempt_count_sub_prepare(int val, bool may_trace)
{
	bool bad;
	/* Lowering by one: both checks are an empty preemption-disable depth, tested in memory. */
	if (__builtin_constant_p(val) && val == 1) {
		bad = __preempt_depth_is_zero();
	} else {
		int count = preempt_count_raw() & 0x7fffffff;
		bad = val > count || ((unsigned long)val < PREEMPT_MASK && !(count & PREEMPT_MASK));
	}
	if (unlikely(bad) && preempt_count_sub_report(val))
		return false;
	/* Back to zero: the tracer hears of it while the count still holds. The key, off but for a tracer, is tested first. */
	if (may_trace && preempt_trace_hooked() && (preempt_count_raw() & 0x7fffffff) == val) {
		unsigned long ip;
		asm("lea 1f(%%rip), %0\n1:" : "=r"(ip));
		trace_preempt_on(ip, (unsigned long)__builtin_return_address(0));
	}
	return true;
}

static __always_inline bool preempt_count_sub_prepare(int val) { return __preempt_count_sub_prepare(val, true); }

static __always_inline void preempt_count_sub(int val)
{
	if (preempt_count_sub_prepare(val))
		__preempt_count_sub(val);
}

/*
 * The test made after the count was lowered on an enable path: an immediate
 * request with nothing disabled (whole word zero) preempts; otherwise a
 * lazy request preempts only when nothing is disabled and the task is not
 * pinned.
 */
static __always_inline bool preempt_lazy_wanted_enabled(void)
{
	/* With nothing disabled: a lazy request and no pin. Both must hold; the request, rarely set, is read first. */
	const struct thread_info *ti = reinterpret_cast<const struct thread_info *>(get_current());
	if (likely(!test_bit_const(THREAD_FLAG_NEED_RESCHED_LAZY, &ti->flags)))
		return false;
	return !__atomic_load_n(&ti->preempt_lazy_count, __ATOMIC_RELAXED);
}

static __always_inline bool preempt_test_after_sub(void)
{
	int word = preempt_count_raw();
	if (word == 0)
		return true;
	if (likely(word != PREEMPT_ENABLED))
		return false;
	return preempt_lazy_wanted_enabled();
}

/*
 * preempt_count_sub(1) and the test after it, as preempt_enable() makes
 * them: the decrement's zero flag is the first test, and the word is
 * compared in memory for the second.
 */
static __always_inline bool __preempt_enable_test(bool may_trace)
{
	if (!__preempt_count_sub_prepare(1, may_trace))
		return preempt_test_after_sub();
	if (__preempt_count_dec_and_test())
		return true;
	bool enabled;
	asm volatile("cmpl %2, %%gs:%1" : "=@ccz"(enabled) : "m"(__preempt_count), "i"(PREEMPT_ENABLED));
	if (likely(!enabled))
		return false;
	return preempt_lazy_wanted_enabled();
}

static __always_inline bool preempt_enable_test(void) { return __preempt_enable_test(true); }

#define preempt_disable() \
	do { preempt_count_add(1); barrier(); } while (0)
#define preempt_enable_no_resched() \
	do { barrier(); preempt_count_sub(1); } while (0)
#define sched_preempt_enable_no_resched() preempt_enable_no_resched()
#define preempt_enable() \
	do { \
		barrier(); \
		if (unlikely(preempt_enable_test())) \
			preempt_schedule(); \
	} while (0)
/*
 * preempt_disable() and preempt_enable() for a caller that has just found
 * the latency tracers' key off (the raw interrupt-saving locks test it once
 * for the interrupt and the preemption tracer): every check, no tracer call.
 */
#define preempt_disable_untraced() \
	do { __preempt_count_add_checked(1, false); barrier(); } while (0)
#define preempt_enable_untraced() \
	do { \
		barrier(); \
		if (unlikely(__preempt_enable_test(false))) \
			preempt_schedule(); \
	} while (0)
#define preempt_check_resched() \
	do { if (unlikely(preempt_test_after_sub())) preempt_schedule(); } while (0)

#define preempt_disable_notrace() \
	do { __preempt_count_add(1); barrier(); } while (0)
#define preempt_enable_no_resched_notrace() \
	do { barrier(); __preempt_count_sub(1); } while (0)
#define preempt_enable_notrace() \
	do { \
		barrier(); \
		__preempt_count_sub(1); \
		if (unlikely(preempt_test_after_sub())) \
			preempt_schedule_notrace(); \
	} while (0)

/* Lazy-preemption depth of the current task (raised by migrate_disable). */
#define preempt_lazy_disable() \
	do { reinterpret_cast<struct thread_info *>(get_current())->preempt_lazy_count++; barrier(); } while (0)
#define preempt_lazy_enable() \
	do { \
		barrier(); \
		reinterpret_cast<struct thread_info *>(get_current())->preempt_lazy_count--; \
		preempt_check_resched(); \
	} while (0)

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count()     (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_irq()        (hardirq_count())
#define in_softirq()    (softirq_count())
#define in_interrupt()  (irq_count())
#define in_nmi()        (preempt_count() & NMI_MASK)
#define in_task()       (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
#define in_atomic()     (preempt_count() != 0)
#define preemptible()   (preempt_count() == 0 && !irqs_disabled())

/*
 * Callbacks fired when a task is switched out and back in (registered on
 * the current task; called while notifiers are enabled by preempt_notifier_inc).
 */
struct preempt_notifier;
struct task_struct;
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};
struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};

#ifdef __cplusplus
extern "C" {
#endif
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
#ifdef __cplusplus
}
#endif

static inline void preempt_notifier_init(struct preempt_notifier *notifier, struct preempt_ops *ops)
{
	notifier->link.next = nullptr;
	notifier->link.pprev = nullptr;
	notifier->ops = ops;
}

#ifdef __cplusplus
class [[nodiscard]] PreemptGuard {
public:
	[[nodiscard]] PreemptGuard() { preempt_disable(); }
	~PreemptGuard() { preempt_enable(); }
	PreemptGuard(const PreemptGuard &) = delete;
	PreemptGuard &operator=(const PreemptGuard &) = delete;
};
#endif
