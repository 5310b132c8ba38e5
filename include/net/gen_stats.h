/*
 * Byte and packet counters of whatever keeps them (queueing disciplines,
 * their classes, actions): the rate estimator that turns them into a
 * smoothed rate, and the dump that writes them into a netlink message as
 * the nested statistics attributes, optionally with the old flat record.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <uapi/varno/pkt_sched.h>

struct sk_buff;
struct nlattr;

/* The counter owner's counters. */
struct gnet_stats_basic_packed {
	u64 bytes;
	u32 packets;
} __attribute__((packed));

/* One per processor, for an owner that counts without a lock. */
struct gnet_stats_basic_cpu {
	struct gnet_stats_basic_packed bstats;
	/* The update guard is empty on a 64-bit machine. */
};

/* A dump under construction: from gnet_stats_start_copy to gnet_stats_finish_copy. */
struct gnet_dump {
	spinlock_t *lock;    /* held from start to finish, or null */
	struct sk_buff *skb;
	struct nlattr *tail; /* the nest opened at start; null for none */
	int compat_tc_stats; /* the flat tc_stats record's type at finish; 0 for none */
	int compat_xstats;   /* a copy of the application record's type at finish; 0 for none */
	int padattr;
	void *xstats;
	int xstats_len;
	struct tc_stats tc_stats;
};

#ifdef __cplusplus
extern "C" {
#endif

int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d, int padattr);
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr);
void __gnet_stats_copy_basic(const seqcount_t *running, struct gnet_stats_basic_packed *out,
			     struct gnet_stats_basic_cpu *cpu, const struct gnet_stats_basic_packed *b);
int gnet_stats_copy_basic(const seqcount_t *running, struct gnet_dump *d,
			  struct gnet_stats_basic_cpu *cpu, const struct gnet_stats_basic_packed *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *bstats,
			     const struct gnet_stats_rate_est64 *rate_est);
int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *cpu_q,
			  const struct gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
		      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, seqcount_t *running,
		      struct nlattr *opt);
void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
			  struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, seqcount_t *running,
			  struct nlattr *opt);
bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
			  const struct gnet_stats_rate_est64 *rate_est);

#ifdef __cplusplus
}
#endif
