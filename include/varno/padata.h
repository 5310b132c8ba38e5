/*
 * Parallel processing with ordered completion: objects submitted to an
 * instance run their parallel step spread over the parallel CPUs and their
 * serial step strictly in submission order, each on the CPU its submitter
 * chose. Both steps are work items of the user's work queue.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include <varno/kobject.h>

struct padata_instance;
struct parallel_data;

/* Embedded by the user in each object. */
struct padata_priv {
	struct list_head list;
	struct parallel_data *pd;
	int cb_cpu;
	int info;
	void (*parallel)(struct padata_priv *padata);
	void (*serial)(struct padata_priv *padata);
};

struct padata_list {
	struct list_head list;
	spinlock_t lock;
};

struct padata_serial_queue {
	struct padata_list serial;
	struct work_struct work;
	struct parallel_data *pd;
};

struct padata_parallel_queue {
	struct padata_list parallel;
	struct padata_list reorder;
	struct parallel_data *pd;
	struct work_struct work;
	atomic_t num_obj;
	int cpu_index;
};

struct padata_cpumask {
	cpumask_var_t pcpu;
	cpumask_var_t cbcpu;
};

struct parallel_data {
	struct padata_instance *pinst;
	struct padata_parallel_queue *pqueue;	/* per CPU */
	struct padata_serial_queue *squeue;	/* per CPU */
	atomic_t reorder_objects;
	atomic_t refcnt;
	atomic_t seq_nr;
	struct padata_cpumask cpumask;
	spinlock_t lock;
	unsigned int processed;
	struct timer_list timer;
};

struct padata_instance {
	struct hlist_node node;		/* on the hotplug state's instances */
	struct workqueue_struct *wq;
	struct parallel_data *pd;
	struct padata_cpumask cpumask;
	struct blocking_notifier_head cpumask_change_notifier;
	struct kobject kobj;		/* its sysfs object; the release frees the instance */
	struct mutex lock;
	u8 flags;
#define PADATA_INIT	1
#define PADATA_RESET	2
#define PADATA_INVALID	4
};

/* Mask kinds, and the notification bits of a change. */
#define PADATA_CPU_SERIAL   0x01
#define PADATA_CPU_PARALLEL 0x02

/* Objects in flight per instance before submissions get -EBUSY. */
#define MAX_OBJ_NUM 1000

#ifdef __cplusplus
extern "C" {
#endif
struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq);
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
				     const struct cpumask *cbcpumask);
void padata_free(struct padata_instance *pinst);
int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu);
void padata_do_serial(struct padata_priv *padata);
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask);
int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_start(struct padata_instance *pinst);
void padata_stop(struct padata_instance *pinst);
int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
int padata_unregister_cpumask_notifier(struct padata_instance *pinst,
				       struct notifier_block *nblock);
/* The "serial_cpumask" and "parallel_cpumask" attributes: show into a page, store from text. */
ssize_t padata_cpumask_show(struct padata_instance *pinst, const char *attr, char *buf);
ssize_t padata_cpumask_store(struct padata_instance *pinst, const char *attr, const char *buf,
			     size_t count);
#ifdef __cplusplus
}
#endif
