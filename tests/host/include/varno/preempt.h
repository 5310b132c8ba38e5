/*
 * Host version of the preemption count for unit tests: a plain per-CPU
 * counter with the kernel's masks and API shape. Nothing reschedules on the
 * host, so enabling preemption only lowers the count.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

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
#define PREEMPT_NEED_RESCHED 0x80000000U
/* The host tests start preemptible: nothing schedules there. */
#define INIT_PREEMPT_COUNT   0

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(int, __preempt_count);
#ifdef __cplusplus
}
#endif

static __always_inline int preempt_count(void)
{
	return this_cpu_read(__preempt_count) & ~PREEMPT_NEED_RESCHED;
}
/* Whether any of the count's bits in mask is set (the kernel's tests them in memory). */
static __always_inline bool preempt_count_any(unsigned int mask) { return (preempt_count() & mask) != 0; }
static __always_inline void preempt_count_set(int pc) { this_cpu_write(__preempt_count, pc); }
static __always_inline void preempt_count_add(int v) { this_cpu_add(__preempt_count, v); }
static __always_inline void preempt_count_sub(int v) { this_cpu_sub(__preempt_count, v); }

#define preempt_disable()          do { preempt_count_add(1); barrier(); } while (0)
#define preempt_enable_no_resched() do { barrier(); preempt_count_sub(1); } while (0)
#define preempt_enable()           preempt_enable_no_resched() /* stand-in: no scheduler */
#define preempt_disable_untraced() preempt_disable()
#define preempt_enable_untraced()  preempt_enable()
#define preempt_disable_notrace()  preempt_disable()
#define preempt_enable_notrace()   preempt_enable()
#define preempt_enable_no_resched_notrace() preempt_enable_no_resched()
#define preempt_check_resched()    do { } while (0)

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
class [[nodiscard]] PreemptGuard {
public:
	PreemptGuard() { preempt_disable(); }
	~PreemptGuard() { preempt_enable(); }
	PreemptGuard(const PreemptGuard &) = delete;
	PreemptGuard &operator=(const PreemptGuard &) = delete;
};
#endif
