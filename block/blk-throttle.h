/*
 * The records of block throttling, shared with its in-kernel tests.
 */
#pragma once
#include <varno/blk-cgroup.h>
#include <varno/bio.h>
#include <varno/rbtree.h>
#include <varno/timer_types.h>
#include <varno/workqueue.h>

/* Ticks of a slice (a tenth of a second at HZ 250). */
#define THROTL_SLICE 25
#define THROTL_HZ 250
#define THROTL_GRP_QUANTUM 8
#define THROTL_QUANTUM 32

enum tg_state_flags {
	THROTL_TG_PENDING = 1 << 0,
	THROTL_TG_WAS_EMPTY = 1 << 1,
};

struct throtl_grp;

struct throtl_qnode {
	struct list_head node;
	struct bio_list bios;
	struct throtl_grp *tg;
};

struct throtl_service_queue {
	struct throtl_service_queue *parent_sq;
	struct list_head queued[2];
	unsigned int nr_queued[2];
	struct rb_root pending_tree;
	struct rb_node *first_pending;
	unsigned int nr_pending;
	unsigned long first_pending_disptime;
	struct timer_list pending_timer;
};

struct throtl_grp {
	struct blkg_policy_data pd;
	struct rb_node rb_node;
	struct throtl_data *td;
	struct list_head td_node;	/* in td->groups until freed or the data goes */
	struct throtl_service_queue service_queue;
	struct throtl_qnode qnode_on_self[2];
	struct throtl_qnode qnode_on_parent[2];
	unsigned long disptime;
	unsigned int flags;
	bool has_rules[2];
	u64 bps[2];
	unsigned int iops[2];
	u64 bytes_disp[2];
	unsigned int io_disp[2];
	unsigned long slice_start[2];
	unsigned long slice_end[2];
};

struct throtl_data {
	struct throtl_service_queue service_queue;
	struct request_queue *queue;
	unsigned int nr_queued[2];
	struct work_struct dispatch_work;
	/* Every group of the queue, removed ones a reference keeps among them. */
	struct list_head groups;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct blkcg_policy blkcg_policy_throtl;

/*
 * Whether bio may leave tg at tick now; otherwise *wait gets the ticks to
 * wait. The slice state of tg moves as the submission path would move it.
 */
bool tg_may_dispatch_at(struct throtl_grp *tg, struct bio *bio, unsigned long *wait, unsigned long now);
/* Charges a bio that left tg, then forgives whole slices gone by at tick now. */
void throtl_charge_bio_at(struct throtl_grp *tg, struct bio *bio, unsigned long now);
void throtl_trim_slice_at(struct throtl_grp *tg, bool rw, unsigned long now);
bool blk_throtl_bio_ruled(struct request_queue *q, struct throtl_grp *tg, struct bio *bio);
/* Queue tear-down, before its groups are destroyed: no group timer stays armed or running. */
void blk_throtl_stop_timers_locked(struct request_queue *q);
#ifdef __cplusplus
}
#endif

static inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
	return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}

static inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg)
{
	return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl));
}

/*
 * The throttling of a bio (blk_throtl_bio): in line in every bio's issue
 * check, the test that lets a bio of a group without a rule for its
 * direction pass; a ruled one goes to blk_throtl_bio_ruled(). A bio passing
 * on loses its throttled mark, so a stacked device below throttles it
 * afresh.
 */
static __always_inline bool blk_throtl_bio_inline(struct request_queue *q, struct blkcg_gq *blkg, struct bio *bio)
{
	struct throtl_grp *tg = blkg_to_tg(blkg ? blkg : q->root_blkg);
	const bool rw = bio_op(bio) != REQ_OP_READ;	/* READ 0, WRITE 1 */

	if (!q->td || !tg || bio_flagged(bio, BIO_THROTTLED) || !READ_ONCE(tg->has_rules[rw])) {
		bio_clear_flag(bio, BIO_THROTTLED);
		return false;
	}
	return blk_throtl_bio_ruled(q, tg, bio);
}
