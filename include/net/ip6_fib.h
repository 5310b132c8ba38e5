/*
 * The IPv6 forwarding information base: per-namespace tables, each a binary
 * radix tree over destination prefixes whose nodes may carry a second tree
 * over source prefixes; the walkers that visit their routes and survive
 * changes of the tree under them.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/rwlock.h>
#include <net/ip6_route.h>
#include <net/inetpeer.h>

struct net;
struct nlmsghdr;

#define FIB6_NODE_TABLE_ROOT	0x0001
#define FIB6_NODE_TREE_ROOT	0x0002
#define FIB6_NODE_HAS_ROUTES	0x0004

struct fib6_node {
	struct fib6_node *parent;
	struct fib6_node *left;	 /* the tested bit is 0 */
	struct fib6_node *right; /* the tested bit is 1 */
	struct fib6_node *subtree;
	/*
	 * The routes of this node's prefix in ascending metric; a node without
	 * routes of its own borrows one from below for its key bits.
	 */
	struct rt6_info *leaf;
	u16 fn_bit;
	u16 fn_flags;
	int fn_sernum;
	struct rt6_info *rr_ptr;
	struct callback_head rcu;
};

#define TABLE_HAS_DEFAULT_ROUTER 0x1U

struct fib6_table {
	struct hlist_node tb6_hlist;
	u32 tb6_id;
	rwlock_t tb6_lock;
	struct fib6_node tb6_root;
	/* Remote-host records kept with the table, dropped when it goes. */
	struct inet_peer_base tb6_peers;
	unsigned int flags;
};

#define FIB6_TABLE_HASHSZ 256

struct rt6_statistics {
	u32 fib_nodes;
	u32 fib_route_nodes;
	u32 fib_rt_alloc;
	u32 fib_rt_entries;
	u32 fib_rt_cache;
	u32 fib_discarded_routes;
};

enum fib6_walk_state {
	FWS_S = 0,
	FWS_L,
	FWS_R,
	FWS_C,
	FWS_U,
};

struct fib6_walker {
	struct list_head lh;
	struct fib6_node *root;
	struct fib6_node *node;
	struct rt6_info *leaf;
	enum fib6_walk_state state;
	bool prune;
	unsigned int skip;
	unsigned int count;
	/* 0 goes on, positive suspends the walk, negative aborts it. */
	int (*func)(struct fib6_walker *w);
	void *args;
};

/* Where a route request came from: its header (NULL inside the kernel), namespace and port. */
struct nl_info {
	struct nlmsghdr *nlh;
	struct net *nl_net;
	u32 portid;
};

/* Parsed metrics of a route request: 16 values and the bits of those given. */
struct mx6_config {
	const u32 *mx;
	u32 mx_valid;
};

#define FIB6_NO_SERNUM_CHANGE 0

#ifdef __cplusplus
extern "C" {
#endif
struct fib6_table *fib6_new_table(struct net *net, u32 id);
struct fib6_table *fib6_get_table(struct net *net, u32 id);
int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info, struct mx6_config *mxc);
int fib6_del(struct rt6_info *rt, struct nl_info *info);
struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr, const struct in6_addr *saddr);
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len);
void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), void *arg);
void fib6_run_gc(unsigned long expires, struct net *net, bool force);
void fib6_force_start_gc(struct net *net);
void fib6_flush_trees(struct net *net);
void rt6_release(struct rt6_info *rt);
int fib6_walk(struct net *net, struct fib6_walker *w);
int fib6_walk_continue(struct fib6_walker *w);
void fib6_walker_link(struct net *net, struct fib6_walker *w);
void fib6_walker_unlink(struct net *net, struct fib6_walker *w);
int fib6_new_sernum(struct net *net);
/* The node cache and the per-namespace trees; fib6_gc_cleanup undoes it. */
int fib6_init(void);
void fib6_gc_cleanup(void);
int fib6_net_init(struct net *net);
void fib6_net_exit(struct net *net);
/* The route's tree serial, which a socket keeps with it to notice changes; 0 without a node. */
u32 rt6_get_cookie(const struct rt6_info *rt);
/* A rule walk over the namespace's policy rules ending in lookup: a referenced route, never NULL. */
typedef struct rt6_info *(*pol_lookup_t)(struct net *, struct fib6_table *, struct flowi6 *, int);
struct rt6_info *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup);
int fib6_rules_init(void);
void fib6_rules_cleanup(void);
#ifdef __cplusplus
}
#endif

/* Routes qualify for multipath when they lead to a gateway and were configured, not learned. */
static inline bool rt6_qualify_for_ecmp(const struct rt6_info *rt)
{
	return (rt->rt6i_flags & (RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DYNAMIC)) == RT6F_GATEWAY;
}

/* Same device, device record, gateway and encapsulation: the same next hop. */
static inline bool rt6_duplicate_nexthop(const struct rt6_info *a, const struct rt6_info *b)
{
	return a->dst.dev == b->dst.dev && a->rt6i_idev == b->rt6i_idev &&
	       ipv6_addr_equal(&a->rt6i_gateway, &b->rt6i_gateway) && a->dst.lwtstate == b->dst.lwtstate;
}

static inline void rt6_clean_expires(struct rt6_info *rt)
{
	rt->rt6i_flags &= ~RT6F_EXPIRES;
	rt->dst.expires = 0;
}

static inline void rt6_set_expires(struct rt6_info *rt, unsigned long expires)
{
	rt->dst.expires = expires;
	rt->rt6i_flags |= RT6F_EXPIRES;
}

/* Whether the route (or, without an expiry of its own, the route it was cloned from) has expired. */
static inline bool rt6_check_expired(const struct rt6_info *rt)
{
	if (rt->rt6i_flags & RT6F_EXPIRES)
		return time_after(jiffies, rt->dst.expires);
	if (rt->from)
		return rt6_check_expired(rt->from);
	return false;
}
