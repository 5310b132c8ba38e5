/*
 * Soft interrupts, tasklets, the hard-interrupt bracket and
 * interrupt-affinity notifiers.
 *
 * Softirqs never run on the interrupt stack or on the way out of an
 * interrupt: a raised softirq runs in the task that raised it inside a
 * bottom-half-disabled section (when it leaves the outermost one), or in
 * the per-CPU thread "ktimersoftd/%u" (timer softirqs) or "ksoftirqd/%u"
 * (all others). See kernel/softirq.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/kref.h>
#include <varno/workqueue.h>
#include <varno/swork.h>
#include <varno/bottom_half.h>

struct irq_data;

/* The first C routine of a hardware interrupt: kept apart so the graph tracer's output can mark it. */
#define __irq_entry __attribute__((__section__(".irqentry.text")))

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

/* Softirqs run by "ktimersoftd/%u" rather than "ksoftirqd/%u". */
#define SOFTIRQ_TIMER_MASK ((1U << TIMER_SOFTIRQ) | (1U << HRTIMER_SOFTIRQ))
/* Softirqs that may stay pending while a processor stops its tick. */
#define SOFTIRQ_STOP_IDLE_MASK (1U << RCU_SOFTIRQ)

struct softirq_action {
	void (*action)(struct softirq_action *);
};

/*
 * A driver's request to hear of affinity changes of a line. The simple-work
 * thread runs the notification later, outside the descriptor lock.
 */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct swork_event swork;
	void (*notify)(struct irq_affinity_notify *, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

/* A one-shot deferred function on HI_SOFTIRQ or TASKLET_SOFTIRQ. */
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count; /* non-zero: disabled */
	void (*func)(unsigned long);
	unsigned long data;
};

enum {
	TASKLET_STATE_SCHED,   /* queued, or about to be */
	TASKLET_STATE_RUN,     /* locked by a runner or a scheduler */
	TASKLET_STATE_PENDING, /* found disabled when due: tasklet_enable queues it */
};

struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

#define DECLARE_TASKLET(name, func, data) \
	struct tasklet_struct name = { nullptr, 0, { 0 }, (func), (data) }
#define DECLARE_TASKLET_DISABLED(name, func, data) \
	struct tasklet_struct name = { nullptr, 0, { 1 }, (func), (data) }

#ifdef __cplusplus
extern "C" {
#endif

extern const char *const softirq_to_name[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(struct softirq_action *));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
/* Hands nr to its thread even where the caller could run it itself. */
void __raise_softirq_irqoff_ksoft(unsigned int nr);
/* Runs the current task's raised softirqs unless it is serving one already. */
void thread_do_softirq(void);
/* True while the current task runs a softirq handler. */
bool in_serving_softirq(void);
void softirq_check_pending_idle(void);

/* The bracket around every hard-interrupt handler. */
void irq_enter(void);
void irq_exit(void);

void softirq_early_init(void);
void softirq_init(void);

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_enable(struct tasklet_struct *t);
void tasklet_unlock_wait(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
int takeover_tasklets(unsigned int cpu);

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

/* Interrupt affinity (kernel/irq/affinity.cpp). */
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
/* Set by platforms that route interrupts themselves: /proc may not change affinity. */
extern int no_irq_affinity;
/* The "noirqdebug" option: unhandled-interrupt detection off for good. */
extern "C" int noirqdebug_setup(char *str);
extern "C" bool noirqdebug;
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
struct cpumask *irq_create_affinity_masks(const struct cpumask *affinity, int nvec);
int irq_calc_affinity_vectors(const struct cpumask *affinity, int maxvec);
/* With the descriptor lock held (interrupt-controller code). */
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
/* Apply a deferred affinity change from the acknowledge path. */
void irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);

/* One autoprobe cycle: on, let the device fire, then off (or mask). */
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

/* The interrupt files (kernel/irq/proc.cpp): /proc/irq at start-up and one row of /proc/interrupts. */
struct seq_file;
void init_irq_proc(void);
int show_interrupts(struct seq_file *p, void *v);

#ifdef __cplusplus
}
#endif

/* Drivers and the /proc files: never forced. */
static inline int irq_set_affinity(unsigned int irq, const struct cpumask *mask)
{
	return __irq_set_affinity(irq, mask, false);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

static inline void tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule_first(t);
}

static inline bool tasklet_trylock(struct tasklet_struct *t)
{
	return !test_and_set_bit(TASKLET_STATE_RUN, &t->state);
}

static inline void tasklet_unlock(struct tasklet_struct *t)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	clear_bit(TASKLET_STATE_RUN, &t->state);
}

static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/*
 * Requesting and freeing interrupts: actions, request flags, enabling,
 * disabling and waiting (the IRQ core's part of this header).
 */
#include <varno/irq.h>
#include <varno/irqreturn.h>
#include <varno/irqnr.h>

struct task_struct;
struct device;
struct proc_dir_entry;

/* Request flags (irqaction::flags); the low four bits carry a trigger type. */
#define IRQ_REQ_TRIGGER_MASK	0x0000000f
#define IRQ_REQ_SHARED		0x00000080
#define IRQ_REQ_PROBE_SHARED	0x00000100
#define IRQ_REQ_TIMER		0x00000200
#define IRQ_REQ_PERCPU		0x00000400
#define IRQ_REQ_NOBALANCING	0x00000800
#define IRQ_REQ_IRQPOLL		0x00001000
#define IRQ_REQ_ONESHOT		0x00002000
#define IRQ_REQ_NO_SUSPEND	0x00004000
#define IRQ_REQ_FORCE_RESUME	0x00008000
#define IRQ_REQ_NO_THREAD	0x00010000
#define IRQ_REQ_EARLY_RESUME	0x00020000
#define IRQ_REQ_COND_SUSPEND	0x00040000
#define IRQ_REQ_NO_SOFTIRQ_CALL	0x00080000

/* Number of a device whose interrupt is not connected: every request fails. */
#define IRQ_NOT_CONNECTED	(1U << 31)

/* Results of request_any_context_irq(). */
enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED,
};

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

/* irqaction::thread_flags bit numbers. */
enum {
	IRQTF_RUNTHREAD,
	IRQTF_WARNED,
	IRQTF_AFFINITY,
	IRQTF_FORCED_THREAD,
};

/* One handler installed on an interrupt line. */
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;		/* per-CPU cookie of per-CPU-device-id lines */
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

#ifdef __cplusplus
extern "C" {
#endif

irqreturn_t no_action(int cpl, void *dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id);
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
		const char *name, void *dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id);
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
		       void *percpu_dev_id);
void free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
int can_request_irq(unsigned int irq, unsigned long irqflags);

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long irqflags,
			      const char *devname, void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);

void irq_wake_thread(unsigned int irq, void *dev_id);

void disable_irq_nosync(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void disable_percpu_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
bool irq_percpu_is_enabled(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

int irq_set_irq_wake(unsigned int irq, unsigned int on);

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

void suspend_device_irqs(void);
void resume_device_irqs(void);

#ifdef __cplusplus
}
#endif

static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				   unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}
