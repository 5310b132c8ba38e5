/*
 * Work queues: functions run later in process context by the worker threads
 * of per-CPU and unbound worker pools (kernel/workqueue.cpp).
 *
 *	static void fn(struct work_struct *w);
 *	static DECLARE_WORK(w, fn);
 *	queue_work(system_wq, &w);	// false if it was already pending
 *	flush_work(&w);			// waits for the queued or running instance
 *
 * Queueing never runs the function in the caller, so queueing under a lock
 * the function also takes is safe. An item runs at most once at a time for
 * its work queue, and once more if it is queued again while it runs.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/cpumask.h>
#include <varno/timer_types.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* The state word of a work item (work_struct::data). */
enum {
	WORK_STRUCT_PENDING_BIT = 0,	/* queued or about to be */
	WORK_STRUCT_DELAYED_BIT = 1,	/* on a link's delayed list */
	WORK_STRUCT_PWQ_BIT = 2,	/* the high bits hold a pool_workqueue */
	WORK_STRUCT_LINKED_BIT = 3,	/* the next item must run with this one */
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,

	WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
	WORK_STRUCT_DELAYED = 1 << WORK_STRUCT_DELAYED_BIT,
	WORK_STRUCT_PWQ = 1 << WORK_STRUCT_PWQ_BIT,
	WORK_STRUCT_LINKED = 1 << WORK_STRUCT_LINKED_BIT,
	WORK_STRUCT_STATIC = 0,

	WORK_NR_COLORS = (1 << WORK_STRUCT_COLOR_BITS) - 1,
	WORK_NO_COLOR = WORK_NR_COLORS,

	/* No requested CPU: queue on the caller's (or a round-robin) CPU. */
	WORK_CPU_UNBOUND = NR_CPUS,

	/* pool_workqueue objects are aligned on 1 << WORK_STRUCT_FLAG_BITS bytes. */
	WORK_STRUCT_FLAG_BITS = 8,

	/* Off queue: bit 4 is the cancel flag, the pool id starts at bit 5. */
	WORK_OFFQ_FLAG_BASE = WORK_STRUCT_COLOR_SHIFT,
	__WORK_OFFQ_CANCELING = WORK_OFFQ_FLAG_BASE,
	WORK_OFFQ_CANCELING = 1 << __WORK_OFFQ_CANCELING,
	WORK_OFFQ_FLAG_BITS = 1,
	WORK_OFFQ_POOL_SHIFT = WORK_OFFQ_FLAG_BASE + WORK_OFFQ_FLAG_BITS,
	WORK_OFFQ_LEFT = 64 - WORK_OFFQ_POOL_SHIFT,
	WORK_OFFQ_POOL_BITS = WORK_OFFQ_LEFT <= 31 ? WORK_OFFQ_LEFT : 31,
	WORK_OFFQ_POOL_NONE = (int)((1LL << WORK_OFFQ_POOL_BITS) - 1),

	/* Results of work_busy(). */
	WORK_BUSY_PENDING = 1 << 0,
	WORK_BUSY_RUNNING = 1 << 1,

	/* The description a work function may give its worker (set_worker_desc). */
	WORKER_DESC_LEN = 24,
};

#define WORK_STRUCT_FLAG_MASK    ((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
/* Not pending, no pool recorded: the state word of a fresh item (0xfffffffe0). */
#define WORK_STRUCT_NO_POOL      ((unsigned long)WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	/* Target of the timer's queueing. */
	struct workqueue_struct *wq;
	int cpu;
};

/* For execute_in_process_context(). */
struct execute_work {
	struct work_struct work;
};

/* Attributes of unbound work queues and pools. */
struct workqueue_attrs {
	int nice;
	cpumask_var_t cpumask;
	/* One link for all nodes; never set in a pool's copy. */
	bool no_numa;
};

/* Work queue flags. */
enum {
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	WQ_POWER_EFFICIENT = 1 << 7,

	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,
	__WQ_LEGACY = 1 << 18,
	__WQ_ORDERED_EXPLICIT = 1 << 19,

	WQ_MAX_ACTIVE = 512,
	WQ_MAX_UNBOUND_PER_CPU = 4,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

/* Maximum length of a work queue's name, with its terminating null. */
#define WQ_NAME_LEN 24

#define work_data_bits(work) ((unsigned long *)(&(work)->data))

#define __WORK_INITIALIZER(n, f) \
	{ ATOMIC_INIT((long)WORK_STRUCT_NO_POOL), { &(n).entry, &(n).entry }, (f) }

/*
 * A constant initialiser cannot hold the item's address as the timer's
 * integer argument: the timer's data is filled in on first queueing.
 */
#define __DELAYED_WORK_INITIALIZER(n, f, tflags)                                      \
	{ __WORK_INITIALIZER((n).work, (f)),                                          \
	  __TIMER_INITIALIZER(delayed_work_timer_fn, 0, 0, (tflags) | TIMER_IRQSAFE), \
	  nullptr, 0 }

#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) \
	struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

#define INIT_WORK(_work, _func)                                              \
	do {                                                                 \
		atomic_long_set(&(_work)->data, (long)WORK_STRUCT_NO_POOL);  \
		INIT_LIST_HEAD(&(_work)->entry);                             \
		(_work)->func = (_func);                                     \
	} while (0)
#define INIT_WORK_ONSTACK(_work, _func) INIT_WORK(_work, _func)
#define destroy_work_on_stack(work) do { (void)(work); } while (0)
#define destroy_delayed_work_on_stack(work) do { (void)(work); } while (0)

#define __INIT_DELAYED_WORK(_work, _func, _tflags)                                  \
	do {                                                                        \
		INIT_WORK(&(_work)->work, (_func));                                 \
		init_timer_key(&(_work)->timer, (_tflags) | TIMER_IRQSAFE, "timer"); \
		(_work)->timer.function = delayed_work_timer_fn;                    \
		(_work)->timer.data = (unsigned long)(_work);                       \
		(_work)->wq = nullptr;                                              \
		(_work)->cpu = 0;                                                   \
	} while (0)
#define INIT_DELAYED_WORK(_work, _func) __INIT_DELAYED_WORK(_work, _func, 0)
#define INIT_DELAYED_WORK_ONSTACK(_work, _func) __INIT_DELAYED_WORK(_work, _func, 0)
#define INIT_DEFERRABLE_WORK(_work, _func) __INIT_DELAYED_WORK(_work, _func, TIMER_DEFERRABLE)

#define to_delayed_work(w) container_of(w, struct delayed_work, work)

/* Advisory: may change at once. */
#define work_pending(work) (atomic_long_read(&(work)->data) & WORK_STRUCT_PENDING)
#define delayed_work_pending(w) work_pending(&(w)->work)

#ifdef __cplusplus
extern "C" {
#endif
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

/* Queueing. */
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay);
void delayed_work_timer_fn(unsigned long __data);
unsigned int work_busy(struct work_struct *work);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

/* Flushing, cancelling and draining. */
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
int schedule_on_each_cpu(work_func_t func);
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);

/* Creation, attributes and destruction. */
__printf(1, 6) struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
							       int max_active, void *key,
							       const char *lock_name, ...);
void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

/* Workers. */
struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void print_worker_info(const char *log_lvl, struct task_struct *task);
void show_workqueue_state(void);
/* The scheduler's notices for tasks with PF_WQ_WORKER: about to sleep, running again. */
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);

/* Start-up, CPU hotplug and freezing. */
void workqueue_init_early(void);
int init_workqueues(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);
#ifdef __cplusplus
}
#endif

#define alloc_workqueue(fmt, flags, max_active, ...) \
	__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
/* One item at a time, in queue order. */
#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name) \
	alloc_workqueue("%s", __WQ_LEGACY | WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) \
	alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, (name))

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
static inline void flush_scheduled_work(void) { flush_workqueue(system_wq); }
/* The system work queues exist (work may be queued; it runs once workers do). */
static inline bool keventd_up(void) { return system_wq != nullptr; }
