/*
 * The interrupt descriptor: everything the generic interrupt layer knows
 * about one interrupt number.
 */
#pragma once
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/spinlock.h>
#include <varno/lockdep.h>
#include <varno/wait.h>
#include <varno/mutex.h>
#include <varno/irq.h>
#include <varno/kobject.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;
struct module;

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	unsigned int *kstat_irqs;		/* per-CPU */
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;	/* IRQ_* settings */
	unsigned int core_internal_state__do_not_mess_with_it; /* IRQS_* */
	unsigned int depth;			/* nested disables; 0 = enabled */
	unsigned int wake_depth;		/* nested wake enables */
	unsigned int irq_count;			/* spurious-detection window */
	unsigned long last_unhandled;		/* jiffies */
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	u64 random_ip;
	raw_spinlock_t lock;
	/* Serialises requests and frees of the line: a free is done before the next request starts. */
	struct mutex request_mutex;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	cpumask_var_t pending_mask;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head_t wait_for_threads;
	unsigned int nr_actions;
	unsigned int no_suspend_depth;
	unsigned int cond_suspend_depth;
	unsigned int force_resume_depth;
	struct proc_dir_entry *dir;
	struct callback_head rcu;
	struct kobject kobj; /* /sys/kernel/irq/<n>; its release frees the descriptor */
	int parent_irq;
	struct module *owner;
	const char *name;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct cpumask irq_default_affinity;

void irq_lock_sparse(void);
void irq_unlock_sparse(void);

int generic_handle_irq(unsigned int irq);

void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

#ifdef __cplusplus
}
#endif

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }
static inline struct msi_desc *irq_desc_get_msi_desc(struct irq_desc *desc) { return desc->irq_common_data.msi_desc; }

/* Run the line's flow handler: the architecture's vector code and chained handlers call this. */
static inline void generic_handle_irq_desc(struct irq_desc *desc)
{
	desc->handle_irq(desc);
}

static inline bool irq_desc_has_action(struct irq_desc *desc) { return desc->action != nullptr; }
static inline bool irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->action != nullptr;
}

/* For irq_chip::irq_set_type(), which runs with the descriptor lock held. */
static inline void irq_set_handler_locked(struct irq_data *data, irq_flow_handler_t handler)
{
	struct irq_desc *desc = irq_data_to_desc(data);

	lockdep_assert_held(&desc->lock);
	desc->handle_irq = handler;
}

static inline bool irq_is_percpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (desc->status_use_accessors & IRQ_PER_CPU);
}
static inline bool irq_is_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (desc->status_use_accessors & IRQ_PER_CPU_DEVID);
}
