/* What the files of the IPsec framework share among themselves. */
#pragma once
#include <net/xfrm.h>
#include <varno/rculist.h>
#include <varno/seqlock.h>
#include <varno/preempt.h>

static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	rcu_assign_pointer(hlist_next_rcu(prev), n);
	if (n->next)
		n->next->pprev = &n->next;
}

/*
 * Seconds from now until the limit's end (since + limit), 0 once it has
 * passed. Lifetimes are unsigned 64-bit seconds from the configuration: an
 * end beyond what a long holds (all ones among them) saturates at
 * LONG_MAX instead of wrapping to a past end that would expire the
 * association at once.
 */
static inline long xfrm_secs_left(u64 limit, u64 since, u64 now)
{
	u64 end;

	if (__builtin_add_overflow(limit, since, &end))
		return LONG_MAX;
	if (end <= now)
		return 0;
	return end - now > (u64)LONG_MAX ? LONG_MAX : (long)(end - now);
}

/*
 * The write section of a table generation that lock-free lookups retry on,
 * around moves between chains. The table locks sleep and leave their holder
 * preemptible (pinned to its processor): with preemption on, a lookup of
 * higher priority run there would wait on the odd generation for ever, so
 * the moves run with preemption off.
 */
static inline void xfrm_begin_moves(seqcount_t *generation)
{
	preempt_disable();
	write_seqcount_begin(generation);
}

static inline void xfrm_end_moves(seqcount_t *generation)
{
	write_seqcount_end(generation);
	preempt_enable();
}

/* Zeroed bucket arrays of sz bytes (NULL without memory); free with the size allocated. */
struct hlist_head *xfrm_hash_alloc(unsigned int sz);
void xfrm_hash_free(struct hlist_head *n, unsigned int sz);

int xfrm_policy_init_net(struct net *net);
void xfrm_policy_fini(struct net *net);
int xfrm_state_init(struct net *net);
void xfrm_state_fini(struct net *net);

/* The namespace's policy for a flow, sub type first (not through the flow cache). */
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, unsigned short family, int dir);
struct xfrm_policy *xfrm_policy_lookup_main_flow(struct net *net, const struct flowi *fl, unsigned short family,
						 int dir);
struct xfrm_policy *xfrm_sk_policy_lookup_flow(const struct sock *sk, int dir, const struct flowi *fl,
					       unsigned short family);
void xfrm_flow_addrs(const struct flowi *fl, unsigned short family, xfrm_address_t *d, xfrm_address_t *s);
const struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned int family);

/* The hold queue of a policy: packets waiting for their associations. */
int xdst_queue_output(struct net *net, struct sock *sk, struct sk_buff *skb);
void xfrm_policy_queue_process(unsigned long data);
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *pol);

/* Template order of two policies' combined templates (the family's rule, if any). */
void xfrm_tmpl_sort(const struct xfrm_tmpl **dst, int n, unsigned short family);

struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family);
void xfrm_put_mode(struct xfrm_mode *mode);
const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family);
void xfrm_put_type(const struct xfrm_type *type);


/* Audit records about policies. */
void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid);
void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid);

void xfrm_replay_timer_handler(unsigned long data);
void xfrm_state_gc_init(void);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
struct net *xfrm_state_net(const struct xfrm_state *x);
void xfrm_input_init(void);
