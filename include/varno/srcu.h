/*
 * Sleepable RCU: independent RCU domains whose readers may sleep.
 *
 * Each domain (srcu_struct) is owned by its user; a grace period of one
 * domain waits only for that domain's readers. Readers choose one of two
 * per-CPU counter sets by the low bit of "completed"; a grace period flips
 * that bit and waits until the counters of the old set sum to zero over all
 * CPUs. Readers touch only their own CPU's counters, so the read side never
 * writes a shared cache line.
 *
 * A reader's section may sleep and may end on another CPU than it began on;
 * only the sums over all CPUs mean anything.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

/* One CPU's reader counts, per index. */
struct srcu_struct_array {
	unsigned long c[2];   /* increments minus decrements made on this CPU */
	unsigned long seq[2]; /* read-side entries made on this CPU */
};

/* A singly linked callback list with a pointer to its last link. */
struct rcu_batch {
	struct callback_head *head;
	struct callback_head **tail;
};

#define RCU_BATCH_INIT(name) { nullptr, &(name).head }

struct srcu_struct {
	unsigned long completed;                 /* index flips; bit 0: the readers' index */
	struct srcu_struct_array *per_cpu_ref;   /* per-CPU */
	spinlock_t queue_lock;                   /* guards batch_queue and running */
	bool running;                            /* a grace-period machine owns the batches */
	struct rcu_batch batch_queue;            /* newly queued callbacks */
	struct rcu_batch batch_check0;           /* waiting for the first check and flip */
	struct rcu_batch batch_check1;           /* waiting for the second check */
	struct rcu_batch batch_done;             /* ready to invoke */
	struct delayed_work work;                /* runs process_srcu */
};

#ifdef __cplusplus
extern "C" {
#endif
int init_srcu_struct(struct srcu_struct *sp);
void cleanup_srcu_struct(struct srcu_struct *sp);
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
void call_srcu(struct srcu_struct *sp, struct callback_head *head,
	       void (*func)(struct callback_head *head));
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
void process_srcu(struct work_struct *work);
#ifdef __cplusplus
}
#endif

/*
 * A domain defined at build time. Its work item is prepared on first use
 * (process_srcu is attached under queue_lock), so the definition needs no
 * knowledge of the work item's layout beyond its being zeroed.
 */
#define __SRCU_STRUCT_INIT(name, pcpu_name)                                    \
	{                                                                      \
		.completed = 0,                                                \
		.per_cpu_ref = &pcpu_name,                                     \
		.queue_lock = __SPIN_LOCK_UNLOCKED(name.queue_lock),           \
		.running = false,                                              \
		.batch_queue = RCU_BATCH_INIT(name.batch_queue),               \
		.batch_check0 = RCU_BATCH_INIT(name.batch_check0),             \
		.batch_check1 = RCU_BATCH_INIT(name.batch_check1),             \
		.batch_done = RCU_BATCH_INIT(name.batch_done),                 \
		.work = {},                                                    \
	}

#define __DEFINE_SRCU(name, is_static)                                         \
	DEFINE_PER_CPU(struct srcu_struct_array, name##_srcu_array);            \
	is_static constinit struct srcu_struct name =                          \
		__SRCU_STRUCT_INIT(name, name##_srcu_array)
#define DEFINE_SRCU(name)        __DEFINE_SRCU(name, /* not static */)
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

/* Enter a read-side section; the result goes to the matching srcu_read_unlock(). */
static inline int srcu_read_lock(struct srcu_struct *sp)
{
	preempt_disable();
	int idx = __srcu_read_lock(sp);
	preempt_enable();
	return idx;
}

static inline void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	__srcu_read_unlock(sp, idx);
}

#define srcu_dereference(p, sp)          READ_ONCE(p)
#define srcu_dereference_check(p, sp, c) READ_ONCE(p)
