/*
 * Deferred work.
 *
 * STAND-IN until work queues land (kernel/workqueue_standin.cpp): queued
 * work runs in one worker thread bound to the boot processor, before that
 * thread exists at the next quiescent point (the end of an initcall or an
 * in-kernel test case), and in the flushing task when it is flushed. A
 * delayed work item runs no earlier than its delay. Work never runs inside
 * the call that queues it, so queueing under a lock the work also takes
 * stays safe; cancel_work_sync() and flush_work() wait for the worker.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	atomic_long_t data; /* bit 0: pending */
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	unsigned long delay;
};

struct workqueue_struct;

#define WORK_STRUCT_PENDING_BIT 0
#define __WORK_INITIALIZER(n, f) { { 0 }, { &(n).entry, &(n).entry }, (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define INIT_WORK(w, f) \
	do { atomic64_set(&(w)->data, 0); INIT_LIST_HEAD(&(w)->entry); (w)->func = (f); } while (0)
#define INIT_DELAYED_WORK(dw, f) do { INIT_WORK(&(dw)->work, f); (dw)->delay = 0; } while (0)
#define to_delayed_work(w) container_of(w, struct delayed_work, work)
#define work_pending(w) (atomic64_read(&(w)->data) & 1)

#ifdef __cplusplus
extern "C" {
#endif
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;

bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
void flush_workqueue(struct workqueue_struct *wq);
void workqueue_standin_run(void);
#ifdef __cplusplus
}
#endif

static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
static inline void flush_scheduled_work(void) { flush_workqueue(system_wq); }
