/*
 * The records of the "cfq" scheduler, shared with its in-kernel tests.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/hrtimer.h>
#include <varno/workqueue.h>
#include <varno/iocontext.h>
#include <varno/blk-cgroup.h>

struct request_queue;
struct request;

enum wl_class_t { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2, CFQ_PRIO_NR = 3 };
enum wl_type_t { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

#define CFQ_PRIO_LISTS 8

/* A think-time record: a decaying average with 256 units of weight per sample. */
struct cfq_ttime {
	u64 last_end_request;
	u64 ttime_total;
	u64 ttime_mean;
	unsigned long ttime_samples;
};

struct cfq_rb_root {
	struct rb_root rb;
	struct rb_node *left;
	unsigned int count;
	u64 min_vdisktime;
	struct cfq_ttime ttime;
};
#define CFQ_RB_ROOT {.rb = RB_ROOT, .left = nullptr, .count = 0, .min_vdisktime = 0, .ttime = {0, 0, 0, 0}}

enum cfqq_state_flags {
	CFQ_CFQQ_FLAG_on_rr = 0,
	CFQ_CFQQ_FLAG_wait_request,
	CFQ_CFQQ_FLAG_must_dispatch,
	CFQ_CFQQ_FLAG_must_alloc_slice,
	CFQ_CFQQ_FLAG_fifo_expire,
	CFQ_CFQQ_FLAG_idle_window,
	CFQ_CFQQ_FLAG_prio_changed,
	CFQ_CFQQ_FLAG_slice_new,
	CFQ_CFQQ_FLAG_sync,
	CFQ_CFQQ_FLAG_coop,
	CFQ_CFQQ_FLAG_split_coop,
	CFQ_CFQQ_FLAG_deep,
	CFQ_CFQQ_FLAG_wait_busy,
};

struct cfq_data;
struct cfq_group;

struct cfq_queue {
	int ref;
	unsigned int flags;
	struct cfq_data *cfqd;
	struct rb_node rb_node;
	u64 rb_key;
	struct rb_node p_node;
	struct rb_root *p_root;
	struct rb_root sort_list;
	struct request *next_rq;
	int queued[2];
	int allocated[2];
	struct list_head fifo;
	u64 dispatch_start;
	u64 allocated_slice;
	u64 slice_dispatch;
	u64 slice_start;
	u64 slice_end;
	s64 slice_resid;
	int prio_pending;
	int dispatched;
	unsigned short ioprio, org_ioprio;
	unsigned short ioprio_class, org_ioprio_class;
	pid_t pid;
	u32 seek_history;
	sector_t last_request_pos;
	struct cfq_rb_root *service_tree;
	struct cfq_queue *new_cfqq;
	struct cfq_group *cfqg;
	unsigned long nr_sectors;
};

/* A group's statistics: requests and bios merged, times in ns, requests held now. */
struct cfqg_stats {
	struct blkg_rwstat merged;
	struct blkg_rwstat service_time;
	struct blkg_rwstat wait_time;
	struct blkg_rwstat queued;
	struct blkg_stat time;
};

/* The weights a control group gives its groups on every device. */
struct cfq_group_data {
	struct blkcg_policy_data cpd;
	unsigned int weight;
	unsigned int leaf_weight;
};

struct cfq_group {
	struct blkg_policy_data pd;	/* first: the policy converts by position */
	atomic_t ref;			/* of a group without a blkg (in-kernel tests) */
	struct cfq_group *parent;	/* of a group without a blkg (in-kernel tests) */
	struct rb_node rb_node;
	u64 vdisktime;
	int nr_active;
	unsigned int children_weight;
	unsigned int vfraction;
	unsigned int weight, new_weight, dev_weight;
	unsigned int leaf_weight, new_leaf_weight, dev_leaf_weight;
	int nr_cfqq;
	unsigned int busy_queues_avg[CFQ_PRIO_NR];
	struct cfq_rb_root service_trees[2][3];
	struct cfq_rb_root service_tree_idle;
	u64 saved_wl_slice;
	enum wl_type_t saved_wl_type;
	enum wl_class_t saved_wl_class;
	int dispatched;
	struct cfq_ttime ttime;
	struct cfqg_stats stats;
	struct cfq_queue *async_cfqq[2][8];
	struct cfq_queue *async_idle_cfqq;
};

struct cfq_io_cq {
	struct io_cq icq;
	struct cfq_queue *cfqq[2];
	struct cfq_ttime ttime;
	int ioprio;
	u64 blkcg_serial_nr;
};

struct cfq_data {
	struct request_queue *queue;
	struct cfq_rb_root grp_service_tree;
	struct cfq_group *root_group;
	enum wl_class_t serving_wl_class;
	enum wl_type_t serving_wl_type;
	u64 workload_expires;
	struct cfq_group *serving_group;
	struct rb_root prio_trees[CFQ_PRIO_LISTS];
	unsigned int busy_queues;
	unsigned int busy_sync_queues;
	int rq_in_driver;
	int rq_in_flight[2];
	int rq_queued;
	int hw_tag;
	int hw_tag_est_depth;
	unsigned int hw_tag_samples;
	struct hrtimer idle_slice_timer;
	struct work_struct unplug_work;
	struct cfq_queue *active_queue;
	struct cfq_io_cq *active_cic;
	sector_t last_position;
	unsigned int cfq_quantum;
	unsigned int cfq_back_penalty;
	unsigned int cfq_back_max;
	unsigned int cfq_slice_async_rq;
	unsigned int cfq_latency;
	u64 cfq_fifo_expire[2];
	u64 cfq_slice[2];
	u64 cfq_slice_idle;
	u64 cfq_group_idle;
	u64 cfq_target_latency;
	struct cfq_queue oom_cfqq;
	u64 last_delayed_sync;
};

static inline bool ioprio_valid_class(int ioprio_class) { return ioprio_class != 0; }

#ifdef __cplusplus
extern "C" {
#endif
/* The slice of a queue of the given kind and level before latency scaling. */
u64 cfq_prio_slice(const struct cfq_data *cfqd, bool sync, unsigned short prio);
/* How many requests an async queue dispatches before it gives way. */
u64 cfq_prio_to_maxrq(const struct cfq_data *cfqd, const struct cfq_queue *cfqq);
/* A queue's slice scaled down so its group's busy queues share the target latency; updates their average. */
u64 cfq_scaled_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq);
/* Chooses the class and type a group serves next and sets when that workload's slice ends. */
void choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg);
/* A group's share of the target latency. */
u64 cfq_group_slice(const struct cfq_data *cfqd, const struct cfq_group *cfqg);
extern struct blkcg_policy blkcg_policy_cfq;
void cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg);
void cfq_group_service_tree_del(struct cfq_rb_root *st, struct cfq_group *cfqg);
/* Charges a group for the slice of its queue that ends, in virtual time weighted by its share. */
void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg, struct cfq_queue *cfqq);
/* Places a queue in its group's service tree by its key, activating the group for a newcomer. */
void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front);
/* Links a queue into the priority tree of its level by the sector of its next request. */
void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq);
/* The request to serve first of two, seen from the head position last. */
struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1, struct request *rq2, sector_t last);
/* Whether rq, new for new_cfqq, takes the device from the active queue at once. */
bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq);
#ifdef __cplusplus
}
#endif
