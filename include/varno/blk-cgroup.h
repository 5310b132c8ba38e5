/*
 * Block control groups: the io controller's record of a control group
 * (blkcg), its groups on request queues (blkcg_gq, "blkg"), the policies
 * that hang their data off both, and the counters and per-device file
 * helpers those policies share.
 *
 * Lock order: blkcg_pol_register_mutex, blkcg_pol_mutex, a queue's
 * queue_lock, a blkcg's lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/percpu_counter.h>
#include <varno/cgroup-defs.h>
#include <varno/gfp.h>
#include <varno/bug.h>
#include <varno/blkdev.h>

struct request_queue;
struct request_list;
struct bio;
struct seq_file;
struct gendisk;
struct cftype;
struct kernfs_open_file;
struct bdi_writeback_congested;

#define BLKCG_MAX_POLS 2

enum blkg_rwstat_type {
	BLKG_RWSTAT_READ,
	BLKG_RWSTAT_WRITE,
	BLKG_RWSTAT_SYNC,
	BLKG_RWSTAT_ASYNC,
	BLKG_RWSTAT_NR,
	BLKG_RWSTAT_TOTAL = BLKG_RWSTAT_NR,
};

/* A counter summed over processors; aux_cnt holds what destroyed children left behind. */
struct blkg_stat {
	struct percpu_counter cpu_cnt;
	atomic64_t aux_cnt;
};

struct blkg_rwstat {
	struct percpu_counter cpu_cnt[BLKG_RWSTAT_NR];
	atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};

struct blkcg_gq;

struct blkg_policy_data {
	struct blkcg_gq *blkg;
	int plid;
};

struct blkcg_policy_data {
	struct blkcg *blkcg;
	int plid;
};

struct blkcg {
	struct cgroup_subsys_state css;
	spinlock_t lock;
	struct radix_tree_root blkg_tree;
	struct blkcg_gq __rcu *blkg_hint;
	struct hlist_head blkg_list;
	struct blkcg_policy_data *cpd[BLKCG_MAX_POLS];
	struct list_head all_blkcgs_node;
	struct list_head cgwb_list;
};

struct blkcg_gq {
	struct request_queue *q;
	struct list_head q_node;
	struct hlist_node blkcg_node;
	struct blkcg *blkcg;
	struct bdi_writeback_congested *wb_congested;
	struct blkcg_gq *parent;
	struct request_list rl;		/* requests of this group on the queue (not the root's) */
	atomic_t refcnt;
	bool online;
	struct blkg_rwstat stat_bytes;
	struct blkg_rwstat stat_ios;
	struct blkg_policy_data *pd[BLKCG_MAX_POLS];
	struct callback_head callback_head;
};

typedef struct blkcg_policy_data *(blkcg_pol_alloc_cpd_fn)(gfp_t gfp);
typedef void(blkcg_pol_init_cpd_fn)(struct blkcg_policy_data *cpd);
typedef void(blkcg_pol_free_cpd_fn)(struct blkcg_policy_data *cpd);
typedef void(blkcg_pol_bind_cpd_fn)(struct blkcg_policy_data *cpd);
typedef struct blkg_policy_data *(blkcg_pol_alloc_pd_fn)(gfp_t gfp, int node);
typedef void(blkcg_pol_init_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_online_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_offline_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_free_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_reset_pd_stats_fn)(struct blkg_policy_data *pd);

struct blkcg_policy {
	int plid;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	blkcg_pol_alloc_cpd_fn *cpd_alloc_fn;
	blkcg_pol_init_cpd_fn *cpd_init_fn;
	blkcg_pol_free_cpd_fn *cpd_free_fn;
	blkcg_pol_bind_cpd_fn *cpd_bind_fn;
	blkcg_pol_alloc_pd_fn *pd_alloc_fn;
	blkcg_pol_init_pd_fn *pd_init_fn;
	blkcg_pol_online_pd_fn *pd_online_fn;
	blkcg_pol_offline_pd_fn *pd_offline_fn;
	blkcg_pol_free_pd_fn *pd_free_fn;
	blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
};

/* One configuration write between blkg_conf_prep and blkg_conf_finish. */
struct blkg_conf_ctx {
	struct gendisk *disk;
	struct blkcg_gq *blkg;
	char *body;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct blkcg blkcg_root;
extern struct cgroup_subsys_state *const blkcg_root_css;
extern struct cgroup_subsys io_cgrp_subsys;

int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);
bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol);

struct blkcg_gq *blkg_lookup_slowpath(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
void blkg_free(struct blkcg_gq *blkg);
void __blkg_release_rcu(struct callback_head *rcu);

int blkcg_init_queue(struct request_queue *q);
void blkcg_drain_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);

/* The io control group a bio is charged to: its own, else the submitter's (RCU or a reference held). */
struct blkcg *bio_blkcg(struct bio *bio);
int bio_associate_blkcg(struct bio *bio, struct cgroup_subsys_state *blkcg_css);
void bio_clone_blkcg_association(struct bio *dst, struct bio *src);
/* The request list of a bio's group on q, referenced; blk_put_rl gives it back. */
struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio);
void blk_put_rl(struct request_list *rl);

/* The submission path's control-group step: false when throttling took the bio over. */
bool blkcg_bio_issue_check(struct request_queue *q, struct bio *bio);
/* Gives a bio the submitting task's io group (and a reference) unless it has one. */
int bio_associate_current(struct bio *bio);
void bio_disassociate_task(struct bio *bio);

/* Counters. */
int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(struct blkg_rwstat *rwstat);
void blkg_rwstat_add(struct blkg_rwstat *rwstat, unsigned int op, u64 val);
struct blkg_rwstat blkg_rwstat_read(struct blkg_rwstat *rwstat);
u64 blkg_rwstat_total(struct blkg_rwstat *rwstat);
void blkg_rwstat_reset(struct blkg_rwstat *rwstat);
void blkg_rwstat_add_aux(struct blkg_rwstat *to, struct blkg_rwstat *from);
int blkg_stat_init(struct blkg_stat *stat, gfp_t gfp);
void blkg_stat_exit(struct blkg_stat *stat);
void blkg_stat_add(struct blkg_stat *stat, u64 val);
u64 blkg_stat_read(struct blkg_stat *stat);
void blkg_stat_reset(struct blkg_stat *stat);
void blkg_stat_add_aux(struct blkg_stat *to, struct blkg_stat *from);
u64 blkg_stat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off);
struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off);

/* Per-device printing. */
const char *blkg_dev_name(struct blkcg_gq *blkg);
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int),
		       const struct blkcg_policy *pol, int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat *rwstat);
u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat_field(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat_field_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off);
int blkg_print_stat_bytes(struct seq_file *sf, void *v);
int blkg_print_stat_ios(struct seq_file *sf, void *v);
int blkg_print_stat_bytes_recursive(struct seq_file *sf, void *v);
int blkg_print_stat_ios_recursive(struct seq_file *sf, void *v);

const char *blkg_conf_number(const char *s, unsigned int base, unsigned long long *v);
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, char *input, struct blkg_conf_ctx *ctx);
void blkg_conf_finish(struct blkg_conf_ctx *ctx);

/* Helpers for control files. */
struct cgroup_subsys_state *seq_css(struct seq_file *sf);
struct cftype *seq_cft(struct seq_file *sf);
struct cftype *of_cft(struct kernfs_open_file *of);

/* Throttling (blk-throttle.cpp). */
bool blk_throtl_bio(struct request_queue *q, struct blkcg_gq *blkg, struct bio *bio);
int blk_throtl_init(struct request_queue *q);
void blk_throtl_exit(struct request_queue *q);
void blk_throtl_drain(struct request_queue *q);

#ifdef __cplusplus
}
#endif

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct blkcg, css) : nullptr;
}

static inline struct blkcg *blkcg_parent(struct blkcg *blkcg)
{
	return blkcg->css.parent ? css_to_blkcg(blkcg->css.parent) : nullptr;
}

static inline void blkg_get(struct blkcg_gq *blkg)
{
	WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
	atomic_inc(&blkg->refcnt);
}

static inline void blkg_put(struct blkcg_gq *blkg)
{
	WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
	if (atomic_dec_and_test(&blkg->refcnt))
		call_rcu(&blkg->callback_head, __blkg_release_rcu);
}

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg, const struct blkcg_policy *pol)
{
	return blkg ? blkg->pd[pol->plid] : nullptr;
}

static inline struct blkcg_policy_data *blkcg_to_cpd(struct blkcg *blkcg, const struct blkcg_policy *pol)
{
	return blkcg ? blkcg->cpd[pol->plid] : nullptr;
}

static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd)
{
	return pd ? pd->blkg : nullptr;
}

/*
 * The control-group path of a group's records, as trace notes show it ("/"
 * for the root), from the group's directory under the rename lock alone:
 * callable under the queue lock, never through the cgroup mutex. A
 * negative error, with buf empty, when there is none.
 */
extern "C" int blkg_path(const struct blkcg_gq *blkg, char *buf, size_t buflen);
