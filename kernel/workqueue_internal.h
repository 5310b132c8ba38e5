/*
 * Work-queue internals shared by kernel/workqueue.cpp, the unbound pools and
 * attributes (kernel/workqueue_unbound.cpp), the scheduler's worker notices
 * and the in-kernel tests: worker pools, workers, the links between work
 * queues and pools, and the work queue record itself.
 */
#pragma once
#include <varno/workqueue.h>
#include <varno/completion.h>
#include <varno/idr.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/jiffies.h>
#include <varno/cpumask.h>
#include <varno/wait.h>
#include <varno/init.h>

struct task_struct;
struct pool_workqueue;
struct worker_pool;
struct wq_flusher;

enum {
	/* worker_pool::flags */
	POOL_MANAGER_ACTIVE = 1 << 0,
	POOL_DISASSOCIATED = 1 << 2,

	/* worker::flags */
	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,

	NR_STD_WORKER_POOLS = 2,
	UNBOUND_POOL_HASH_ORDER = 6,
	BUSY_WORKER_HASH_ORDER = 6,

	/* Timeouts in jiffies. */
	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * HZ,
	MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2,
	MAYDAY_INTERVAL = HZ / 10,
	CREATE_COOLDOWN = HZ,

	RESCUER_NICE_LEVEL = -20,
	HIGHPRI_NICE_LEVEL = -20,

};

struct worker_pool {
	spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;

	unsigned long watchdog_ts;

	struct list_head worklist;
	int nr_workers;
	int nr_idle;

	struct list_head idle_list;
	struct timer_list idle_timer;
	struct timer_list mayday_timer;

	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];

	struct worker *manager;
	struct mutex attach_mutex;
	struct list_head workers;
	struct completion *detach_completion;

	struct ida worker_ida;

	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;

	/* Changed by the scheduler's notices without the pool lock. */
	atomic_t nr_running;

	struct callback_head rcu;
};

struct worker {
	union {
		struct list_head entry;	/* while idle */
		struct hlist_node hentry;	/* while busy */
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	bool desc_valid;
	struct list_head scheduled;

	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;	/* on pool->workers */
	unsigned long last_active;
	unsigned int flags;
	int id;
	int sleeping;

	char desc[WORKER_DESC_LEN];

	struct workqueue_struct *rescue_wq;
};

struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	struct list_head delayed_works;
	struct list_head pwqs_node;
	struct list_head mayday_node;

	struct work_struct unbound_release_work;
	struct callback_head rcu;
} __attribute__((aligned(1 << WORK_STRUCT_FLAG_BITS)));

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;

	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;

	struct list_head maydays;
	struct worker *rescuer;

	int nr_drainers;
	int saved_max_active;

	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;

	void *wq_dev;

	char name[WQ_NAME_LEN];

	struct callback_head rcu;

	unsigned int flags;
	struct pool_workqueue *cpu_pwqs;	/* per-CPU */
	struct pool_workqueue *numa_pwq_tbl[];	/* unbound: one per possible node */
};

#ifdef __cplusplus
extern "C" {
#endif
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags);
struct worker_pool *get_work_pool(struct work_struct *work);
int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

/* Test-only fault: while non-zero, worker creation fails (and counts down). */
extern int wq_test_fail_create_worker;
/* Test-only: called by a worker that has just gone idle (pool lock held), before it sleeps. */
typedef void (*wq_test_idle_hook_t)(struct worker *worker);
extern wq_test_idle_hook_t wq_test_idle_hook;
#ifdef __cplusplus
}
#endif

/* The worker running on this task, if it is one (task context only). */
struct worker *current_wq_worker(void);

/* ---- Shared between workqueue.cpp and workqueue_unbound.cpp ---- */

struct kmem_cache;

/* Guards the pools, the pool IDs, the unbound pool hash and the queue list. */
extern struct mutex wq_pool_mutex;
/* Woken when a pool's manager role is given up. */
extern wait_queue_head_t wq_manager_wait;
extern struct idr worker_pool_idr;
extern struct kmem_cache *pwq_cache;
/* Workers may be created (init_workqueues has run). */
extern bool wq_workers_ready;

/* The CPUs unbound work may run on. */
extern cpumask_var_t wq_unbound_cpumask;
/* The attributes of the standard unbound and ordered queues, per priority. */
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];

static inline void pool_lock(struct worker_pool *pool, unsigned long *flags)
{
	spin_lock_irqsave(&pool->lock, *flags);
}

static inline void pool_unlock(struct worker_pool *pool, unsigned long flags)
{
	spin_unlock_irqrestore(&pool->lock, flags);
}

/* RAII holder of a pool's lock. */
class [[nodiscard]] PoolLock {
public:
	explicit PoolLock(struct worker_pool *p) : pool_(p) { pool_lock(pool_, &flags_); }
	~PoolLock() { pool_unlock(pool_, flags_); }
	PoolLock(const PoolLock &) = delete;
	PoolLock &operator=(const PoolLock &) = delete;

private:
	struct worker_pool *pool_;
	unsigned long flags_;
};

/* Pools and workers (workqueue.cpp). */
int init_worker_pool(struct worker_pool *pool);
int worker_pool_assign_id(struct worker_pool *pool);
struct worker *first_idle_worker(struct worker_pool *pool);
struct worker *create_worker(struct worker_pool *pool);
void destroy_worker(struct worker *worker);

/* Links (workqueue.cpp). */
void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool);
void link_pwq(struct pool_workqueue *pwq);
void get_pwq(struct pool_workqueue *pwq);
void put_pwq_unlocked(struct pool_workqueue *pwq);
struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node);
void rcu_free_wq(struct callback_head *rcu);

/* Unbound pools, attributes and NUMA affinity (workqueue_unbound.cpp). */
void pwq_unbound_release_workfn(struct work_struct *work);
void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online);
void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu);

/* A change of an unbound queue's links, prepared before it is committed (workqueue_unbound.cpp). */
struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[];
};
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
/* wq_pool_mutex held; null without memory. */
struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
						 const struct workqueue_attrs *attrs);
void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx);
void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx);

/* Every queue (under wq_pool_mutex). */
extern struct list_head workqueues;

/* The queue's directory under /sys/devices/virtual/workqueue (workqueue_sysfs.cpp). */
int workqueue_sysfs_register(struct workqueue_struct *wq);
/* Installs the CPUs unbound work may use (limited to the possible ones): 0, -EINVAL or -ENOMEM. */
int workqueue_set_unbound_cpumask(cpumask_var_t cpumask);
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
void __init wq_numa_init(void);
