/*
 * The IPv6 routing tables: binary radix trees over destination prefixes,
 * whose nodes may hang a second tree over source prefixes. Each node stands
 * for a prefix length (fn_bit, also the next bit tested going down) and
 * keeps its routes in ascending metric; a node without routes of its own
 * borrows one from below as its "leaf", for its key bits only, and counts
 * the borrowing in the route's rt6i_ref. Every change stamps a new serial
 * on the nodes it passes, which cached routes compare with the cookie they
 * were handed out with.
 *
 * Walkers visit the routes of a tree and are told about every node and
 * route that goes from under them, so that a cleaner may delete routes as
 * it goes and a dump may suspend between messages.
 */
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/neighbour.h>
#include <varno/slab.h>
#include <varno/timer.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/export.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

// Adding a route finds or makes the node of its destination prefix, goes on into that node's
// source tree if the route names a source, and links the route there by metric. Deleting one
// unlinks it, folds away nodes left empty and finds other leaves for nodes that borrowed it. Both
// run cleaners, walkers that delete as they go, so a namespace keeps its walkers on one list where
// a deletion can move them off what it removes. Changes rely on the table's tb6_lock being held
// for writing, as __fib6_clean_all does. A timer ages expiring and cached routes, and is set again
// while some remain.
void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info, unsigned int nlm_flags);

namespace {

struct kmem_cache *fib6_node_kmem;

// A walker with a verdict function attached. The walker is embedded, not pointed to, so that
// fib6_clean_node, which is handed only the walker, gets back to the rest with container_of.
struct fib6_cleaner {
	struct fib6_walker w;
	struct net *net;
	// Below zero deletes the route, zero keeps it, and any other result is kept with a warning.
	// Null means that the walk only stamps serials.
	int (*func)(struct rt6_info *, void *arg);
	int sernum;
	void *arg;
};

struct fib6_gc_args {
	// In jiffies: how long an unreferenced cached route may lie idle before fib6_age gives it up.
	int timeout;
	// Counts what may still age out later. Above zero after a run, fib6_run_gc sets the timer
	// again.
	int more;
};

/* What a lookup descends by: the destination or the source key, and the address. */
struct lookup_args {
	bool src;
	// A null address ends the array of keys: fib6_lookup_1 moves to the next element for each
	// nested tree and finds nothing once it meets the null.
	const struct in6_addr *addr;
};

inline const struct rt6key *rt_key(const struct rt6_info *rt, bool src)
{
	return src ? &rt->rt6i_src : &rt->rt6i_dst;
}

/* Bit fn_bit of the address, bit 0 being the most significant. */
inline bool addr_bit_set(const struct in6_addr *addr, int fn_bit)
{
	// For example bit 46 is in byte 46 >> 3 = 5, shifted down by 7 - 6 = 1. In 2001:db8:2:: that
	// byte is 0x02, so the bit is set. The index must stay below 128, as the address has 16 bytes.
	return (addr->s6_addr[fn_bit >> 3] >> (7 - (fn_bit & 7))) & 1;
}

struct fib6_node *node_alloc(void)
{
	return static_cast<struct fib6_node *>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC));
}

void node_free_immediate(struct fib6_node *fn)
{
	// Only for nodes that were never linked into a tree, such as one of a pair whose partner could
	// not be allocated. A linked node goes through node_free instead, because readers may still be
	// standing on it.
	kmem_cache_free(fib6_node_kmem, fn);
}

void node_free_rcu(struct callback_head *head)
{
	kmem_cache_free(fib6_node_kmem, container_of(head, struct fib6_node, rcu));
}

void node_free(struct fib6_node *fn)
{
	call_rcu(&fn->rcu, node_free_rcu);
}

inline void rt6_ref_get(struct rt6_info *rt)
{
	atomic_inc(&rt->rt6i_ref);
}

void fib6_link_table(struct net *net, struct fib6_table *tb)
{
	// The lock must work before the next line publishes the table, as lookups walk the hash chain
	// under RCU alone. Masking the id picks the chain, which needs a table size that is a power of
	// two.
	rwlock_init(&tb->tb6_lock);
	hlist_add_head_rcu(&tb->tb6_hlist, &net->ipv6.fib_table_hash[tb->tb6_id & (FIB6_TABLE_HASHSZ - 1)]);
}

struct fib6_table *fib6_alloc_table(struct net *net, u32 id)
{
	// Atomic because fib6_new_table calls this holding a spinlock with interrupts off. The table
	// is not linked yet, so a caller that fails later may simply free it.
	auto *table = static_cast<struct fib6_table *>(kzalloc(sizeof(struct fib6_table), GFP_ATOMIC));

	if (!table)
		return nullptr;
	table->tb6_id = id;
	table->tb6_root.leaf = net->ipv6.ip6_null_entry;
	// Marking the root as having routes, with the null route as its leaf, gives climbs through the
	// tree a place to stop: fib6_repair_tree does not fold a parent that has routes.
	table->tb6_root.fn_flags = FIB6_NODE_TABLE_ROOT | FIB6_NODE_TREE_ROOT | FIB6_NODE_HAS_ROUTES;
	inet_peer_base_init(&table->tb6_peers);
	return table;
}

/* ---- insertion ---- */

/*
 * The node of prefix addr/plen in the tree at root, made if absent: an
 * error pointer when no node of that prefix exists and none may be made,
 * or without memory.
 */
struct fib6_node *fib6_add_1(struct fib6_node *root, const struct in6_addr *addr, int plen, bool src,
			     bool allow_create, bool replace_required, int sernum)
{
	struct fib6_node *fn = root, *pn = nullptr, *in, *ln;
	const struct rt6key *key = nullptr;
	bool dir = false;
	int bit;

	do {
		key = rt_key(fn->leaf, src);
		// A tree's root has fn_bit 0, so no plen is smaller and zero bits compare equal. The root
		// therefore never takes this branch, and insert_above can count on fn having a parent.
		if (plen < fn->fn_bit || !ipv6_prefix_equal(&key->addr, addr, fn->fn_bit)) {
			if (!allow_create) {
				if (replace_required) {
					pr_warn("IPv6: Can't replace route, no match found\n");
					return static_cast<struct fib6_node *>(ERR_PTR(-ENOENT));
				}
				pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
			}
			goto insert_above;
		}
		if (plen == fn->fn_bit) {
			/* The node stands for this prefix: a borrowed leaf makes room for the real routes. */
			if (!(fn->fn_flags & FIB6_NODE_HAS_ROUTES)) {
				if (fn->leaf)
					rt6_release(fn->leaf);
				fn->leaf = nullptr;
			}
			// Each node passed on the way down gets the new serial, this one included. A cached
			// route whose cookie came from one of them then no longer matches and is looked up
			// again, as the new route may suit it better.
			fn->fn_sernum = sernum;
			return fn;
		}
		fn->fn_sernum = sernum;
		dir = addr_bit_set(addr, fn->fn_bit);
		pn = fn;
		fn = dir ? fn->right : fn->left;
	} while (fn);

	if (!allow_create) {
		if (replace_required) {
			pr_warn("IPv6: Can't replace route, no match found\n");
			return static_cast<struct fib6_node *>(ERR_PTR(-ENOENT));
		}
		pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	}
	/* Fell off the bottom: a new leaf node on the side taken. */
	ln = node_alloc();
	if (!ln)
		return static_cast<struct fib6_node *>(ERR_PTR(-ENOMEM));
	// The new node has no leaf yet. Until the caller gives it a route, or fib6_repair_tree removes
	// it again, it has no key of its own to compare with.
	ln->fn_bit = (u16)plen;
	ln->parent = pn;
	ln->fn_sernum = sernum;
	if (dir)
		rcu_assign_pointer(pn->right, ln);
	else
		rcu_assign_pointer(pn->left, ln);
	return ln;

insert_above:
	/* fn's prefix and the new one part at bit: put the new node, or a fork, above fn. */
	pn = fn->parent;
	bit = ipv6_addr_diff(addr, &key->addr);
	// With fn at 2001:db8:1::/48 and 2001:db8:2::/48 coming in, the addresses part at bit 46. As
	// 48 > 46, a fork is made at 46, with the new node on the right, where its bit is 1, and fn on
	// the left. For 2001:db8::/32 they part at bit 47, and 32 is not above that: the new node
	// itself goes over fn, which hangs on the left because its bit 32 is 0.
	if (plen > bit) {
		in = node_alloc();
		ln = node_alloc();
		// Both nodes are allocated before any link changes, so running out of memory leaves the
		// tree's shape as it was.
		if (!in || !ln) {
			if (in)
				node_free_immediate(in);
			if (ln)
				node_free_immediate(ln);
			return static_cast<struct fib6_node *>(ERR_PTR(-ENOMEM));
		}
		/* The fork carries no routes: it borrows fn's leaf for its key bits. */
		in->fn_sernum = sernum;
		in->parent = pn;
		in->leaf = fn->leaf;
		rt6_ref_get(in->leaf);
		in->fn_bit = (u16)bit;
		ln->fn_bit = (u16)plen;
		ln->parent = in;
		ln->fn_sernum = sernum;
		fn->parent = in;
		if (addr_bit_set(addr, bit)) {
			in->right = ln;
			in->left = fn;
		} else {
			in->left = ln;
			in->right = fn;
		}
		if (pn->right == fn)
			rcu_assign_pointer(pn->right, in);
		else
			rcu_assign_pointer(pn->left, in);
	} else {
		ln = node_alloc();
		if (!ln)
			return static_cast<struct fib6_node *>(ERR_PTR(-ENOMEM));
		ln->fn_bit = (u16)plen;
		ln->parent = pn;
		ln->fn_sernum = sernum;
		if (addr_bit_set(&key->addr, plen))
			ln->right = fn;
		else
			ln->left = fn;
		fn->parent = ln;
		if (pn->right == fn)
			rcu_assign_pointer(pn->right, ln);
		else
			rcu_assign_pointer(pn->left, ln);
	}
	return ln;
}

/* The request's metrics become the route's own. */
int fib6_commit_metrics(struct dst_entry *dst, const struct mx6_config *mxc)
{
	if (!mxc || !mxc->mx)
		return 0;
	auto *m = static_cast<struct dst_metrics *>(kzalloc(sizeof(struct dst_metrics), GFP_ATOMIC));

	if (!m)
		return -ENOMEM;
	// Read before dst_release_metrics, which may free the old array. Values the request did not
	// set are carried over from it.
	const u32 *old = dst_metrics_ptr(dst);

	for (int i = 0; i < RTAX_MAX; i++)
		m->metrics[i] = (mxc->mx_valid & (1U << i)) ? mxc->mx[i] : old[i];
	atomic_set(&m->refcnt, 1);
	dst_release_metrics(dst);
	// The pointer and its flag share one word. The allocation's alignment leaves the low bits free
	// for this.
	dst->_metrics = (unsigned long)m | DST_METRICS_REFCOUNTED;
	return 0;
}

struct rt6_info *fib6_find_prefix(struct net *net, struct fib6_node *fn)
{
	// The root of a tree has the null route to fall back on. Any other node takes the leaf of a
	// child, whose key agrees with the node's own prefix up to fn_bit.
	if (fn->fn_flags & FIB6_NODE_TREE_ROOT)
		return net->ipv6.ip6_null_entry;
	while (fn) {
		if (fn->left)
			return fn->left->leaf;
		if (fn->right)
			return fn->right->leaf;
		fn = fn->subtree;
	}
	return nullptr;
}

/* The nodes above fn that borrowed rt as their leaf borrow another. */
void fib6_purge_rt(struct rt6_info *rt, struct fib6_node *fn, struct net *net)
{
	// A count of 1 is the hold of the route's own node, so nobody borrowed it. Above that,
	// borrowers can only be ancestors, and the climb also passes from a source tree's root to its
	// destination node. If the count has not come down to 1 at the top, some node would keep a
	// pointer to a freed route, hence the BUG_ON.
	if (atomic_read(&rt->rt6i_ref) != 1) {
		while (fn) {
			if (!(fn->fn_flags & FIB6_NODE_HAS_ROUTES) && fn->leaf == rt) {
				struct rt6_info *n = fib6_find_prefix(net, fn);

				fn->leaf = n ? n : net->ipv6.ip6_null_entry;
				rt6_ref_get(fn->leaf);
				rt6_release(rt);
			}
			fn = fn->parent;
		}
		BUG_ON(atomic_read(&rt->rt6i_ref) != 1);
	}
}

int fib6_add_rt2node(struct fib6_node *fn, struct rt6_info *rt, struct nl_info *info, struct mx6_config *mxc)
{
	struct net *net = info->nl_net;
	struct nlmsghdr *nlh = info->nlh;
	struct rt6_info *iter = nullptr, **ins, **fallback_ins = nullptr;
	bool replace = nlh && (nlh->nlmsg_flags & NLM_F_REPLACE);
	bool add = !nlh || (nlh->nlmsg_flags & NLM_F_CREATE);
	bool rt_can_ecmp = rt6_qualify_for_ecmp(rt);
	unsigned int nlflags = NLM_F_EXCL;
	int found = 0, err;

	ins = &fn->leaf;
	for (iter = fn->leaf; iter; iter = iter->rt6_next) {
		if (iter->rt6i_metric == rt->rt6i_metric) {
			// NLM_F_EXCL refuses on an equal metric alone, even if the next hop differs.
			if (nlh && (nlh->nlmsg_flags & NLM_F_EXCL))
				return -EEXIST;
			if (replace) {
				if (rt_can_ecmp == rt6_qualify_for_ecmp(iter)) {
					found++;
					break;
				}
				// A route that qualifies for a multipath group looks first for an equal that does
				// too. The first equal that does not is remembered here, and is replaced only if
				// the search finds nothing better.
				if (rt_can_ecmp && !fallback_ins)
					fallback_ins = ins;
				goto next_iter;
			}
			if (rt6_duplicate_nexthop(iter, rt)) {
				// Earlier equals may already have been counted as siblings. The route is not going
				// in, so the count must not survive.
				rt->rt6i_nsiblings = 0;
				if (!(iter->rt6i_flags & RT6F_EXPIRES))
					return -EEXIST;
				/* The same route learned again: it lives as long as the new one would. */
				if (!(rt->rt6i_flags & RT6F_EXPIRES))
					rt6_clean_expires(iter);
				else
					rt6_set_expires(iter, rt->dst.expires);
				iter->rt6i_pmtu = rt->rt6i_pmtu;
				return -EEXIST;
			}
			if (rt_can_ecmp && rt6_qualify_for_ecmp(iter))
				rt->rt6i_nsiblings++;
		}
		// Stopping at the first larger metric puts a new route behind its equals: 256 added to
		// 100, 256, 1024 gives 100, 256, 256, 1024. Here ins is the link to be changed and iter
		// the route it points to.
		if (iter->rt6i_metric > rt->rt6i_metric)
			break;
next_iter:
		ins = &iter->rt6_next;
	}
	if (fallback_ins && !found) {
		ins = fallback_ins;
		iter = *ins;
		found++;
	}
	if (ins == &fn->leaf)
		fn->rr_ptr = nullptr;

	// A replace that matched nothing becomes an insert, but only if NLM_F_CREATE came with it or
	// there is no netlink header. Otherwise it ends in -ENOENT, before anything has been changed
	// in the route list.
	const bool insert = !replace || !found;

	if (insert && replace && !add) {
		pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
		return -ENOENT;
	}
	if (insert && !add)
		pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	/*
	 * Before the route joins its siblings: a failure here hands it back
	 * to be freed, and its group must not keep it or count it.
	 */
	err = fib6_commit_metrics(&rt->dst, mxc);
	if (err) {
		rt->rt6i_nsiblings = 0;
		return err;
	}

	if (rt->rt6i_nsiblings) {
		struct rt6_info *sibling, *tmp;
		unsigned int n = 0;

		// Linking next to one sibling is enough, as the group is a ring. The loop below then
		// starts from rt and meets every other member: with two old siblings holding 1 each, rt
		// counted 2, both are raised to 2, and n must end at 2 as well.
		for (sibling = fn->leaf; sibling; sibling = sibling->rt6_next) {
			if (sibling->rt6i_metric == rt->rt6i_metric && rt6_qualify_for_ecmp(sibling)) {
				list_add_tail(&rt->rt6i_siblings, &sibling->rt6i_siblings);
				break;
			}
		}
		list_for_each_entry_safe(sibling, tmp, &rt->rt6i_siblings, rt6i_siblings) {
			sibling->rt6i_nsiblings++;
			BUG_ON(sibling->rt6i_nsiblings != rt->rt6i_nsiblings);
			n++;
		}
		BUG_ON(n != rt->rt6i_nsiblings);
	}

	if (insert) {
		nlflags |= NLM_F_CREATE;
		// The route gets its successor and its node before the next link is published, so a reader
		// that reaches it can go on to the rest of the list.
		rt->rt6_next = iter;
		WRITE_ONCE(rt->rt6i_node, fn);
		rcu_assign_pointer(*ins, rt);
		rt6_ref_get(rt);
		inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
		net->ipv6.rt6_stats->fib_rt_entries++;
		if (!(fn->fn_flags & FIB6_NODE_HAS_ROUTES)) {
			net->ipv6.rt6_stats->fib_route_nodes++;
			fn->fn_flags |= FIB6_NODE_HAS_ROUTES;
		}
		return 0;
	}

	/* Replace iter by rt. */
	unsigned int nsiblings = iter->rt6i_nsiblings;

	WRITE_ONCE(rt->rt6i_node, fn);
	rt->rt6_next = iter->rt6_next;
	rcu_assign_pointer(*ins, rt);
	rt6_ref_get(rt);
	inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
	if (!(fn->fn_flags & FIB6_NODE_HAS_ROUTES)) {
		net->ipv6.rt6_stats->fib_route_nodes++;
		fn->fn_flags |= FIB6_NODE_HAS_ROUTES;
	}
	WRITE_ONCE(iter->rt6i_node, nullptr);
	iter->rt6_next = nullptr;
	list_del_init(&iter->rt6i_siblings);
	iter->rt6i_nsiblings = 0;
	// This must come before the release below: it moves borrowing ancestors to other leaves,
	// leaving just the one count that rt6_release drops.
	fib6_purge_rt(iter, fn, net);
	if (fn->rr_ptr == iter)
		fn->rr_ptr = nullptr;
	rt6_release(iter);
	if (nsiblings) {
		/* The rest of the replaced group goes with it. */
		ins = &rt->rt6_next;
		iter = *ins;
		while (iter) {
			if (iter->rt6i_metric > rt->rt6i_metric)
				break;
			if (rt6_qualify_for_ecmp(iter)) {
				*ins = iter->rt6_next;
				WRITE_ONCE(iter->rt6i_node, nullptr);
				iter->rt6_next = nullptr;
				list_del_init(&iter->rt6i_siblings);
				iter->rt6i_nsiblings = 0;
				fib6_purge_rt(iter, fn, net);
				if (fn->rr_ptr == iter)
					fn->rr_ptr = nullptr;
				rt6_release(iter);
				// The route replaced first handed its entry to rt, so only its siblings lower the
				// total. Replacing a group of three with a single route takes off two.
				net->ipv6.rt6_stats->fib_rt_entries--;
				nsiblings--;
			} else {
				ins = &iter->rt6_next;
			}
			iter = *ins;
		}
		WARN_ON(nsiblings != 0);
	}
	return 0;
}

void fib6_start_gc(struct net *net, struct rt6_info *rt)
{
	// A timer already pending is left alone, so a stream of new routes cannot keep pushing
	// collection back. Routes that neither expire nor are cached do not start it.
	if (!timer_pending(&net->ipv6.ip6_fib_timer) && (rt->rt6i_flags & (RT6F_EXPIRES | RT6F_CACHE)))
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + (unsigned long)net->ipv6.ip6_rt_gc_interval);
}

void fib6_clean_tree(struct net *net, struct fib6_node *root, int (*func)(struct rt6_info *, void *arg),
		     bool prune, int sernum, void *arg);

int fib6_prune_clone(struct rt6_info *rt, void *)
{
	return (rt->rt6i_flags & RT6F_CACHE) ? -1 : 0;
}

/* The cached clones at and below fn: a new route there may be the better one for their destinations. */
void fib6_prune_clones(struct net *net, struct fib6_node *fn)
{
	fib6_clean_tree(net, fn, fib6_prune_clone, true, FIB6_NO_SERNUM_CHANGE, nullptr);
}

/* ---- deletion ---- */

struct fib6_node *fib6_repair_tree(struct net *net, struct fib6_node *fn)
{
	// Each round takes a node with neither routes nor leaf. One that is still needed borrows a
	// leaf and ends the work. Otherwise it is cut out, its single child, if it has one, moving up
	// into its place, and the parent is looked at next, since it may have been only a fork for
	// this node. The result is the node from which fib6_purge_rt should climb.
	for (;;) {
		struct fib6_node *fn_r = fn->right, *fn_l = fn->left, *child = nullptr, *pn;
		struct fib6_walker *w;
		int children = 0;
		enum fib6_walk_state nstate;

		WARN_ON(fn->fn_flags & FIB6_NODE_HAS_ROUTES);
		WARN_ON(fn->fn_flags & FIB6_NODE_TABLE_ROOT);
		WARN_ON(fn->leaf);
		if (fn_r) {
			child = fn_r;
			children |= 1;
		}
		if (fn_l) {
			child = fn_l;
			children |= 2;
		}
		if (children == 3 || fn->subtree || (children && (fn->fn_flags & FIB6_NODE_TREE_ROOT))) {
			/* Still a fork: it keeps its place with a borrowed leaf. */
			fn->leaf = fib6_find_prefix(net, fn);
			if (!fn->leaf) {
				WARN_ON(1);
				fn->leaf = net->ipv6.ip6_null_entry;
			}
			rt6_ref_get(fn->leaf);
			return fn->parent;
		}
		pn = fn->parent;
		if (pn->subtree == fn) {
			WARN_ON(!(fn->fn_flags & FIB6_NODE_TREE_ROOT));
			pn->subtree = nullptr;
			nstate = FWS_L;
		} else {
			WARN_ON(fn->fn_flags & FIB6_NODE_TREE_ROOT);
			if (pn->right == fn)
				rcu_assign_pointer(pn->right, child);
			else if (pn->left == fn)
				rcu_assign_pointer(pn->left, child);
			else
				WARN_ON(1);
			if (child)
				child->parent = pn;
			nstate = FWS_R;
		}
		read_lock(&net->ipv6.fib6_walker_lock);
		// A walker may be suspended on the node being removed, or may be the very one whose
		// callback led here. The list itself does not change, so the read lock will do.
		list_for_each_entry(w, &net->ipv6.fib6_walkers, lh) {
			if (!child) {
				// Without its root the walk has nothing left: a null node makes fib6_walk_continue
				// return 0. A walker that merely stood on the node goes back to the parent, in the
				// state that follows the vanished branch.
				if (w->root == fn) {
					w->root = w->node = nullptr;
				} else if (w->node == fn) {
					w->node = pn;
					w->state = nstate;
				}
			} else {
				if (w->root == fn)
					w->root = child;
				if (w->node == fn) {
					w->node = child;
					// This relies on the states being ordered S, L, R, C, U. If the child was on
					// the left, a walker at R or later has been through it and only needs to
					// climb; an earlier one starts the child afresh. A right child has been
					// visited only from C on.
					if (children & 2)
						w->state = w->state >= FWS_R ? FWS_U : FWS_S;
					else
						w->state = w->state >= FWS_C ? FWS_U : FWS_S;
				}
			}
		}
		read_unlock(&net->ipv6.fib6_walker_lock);
		node_free(fn);
		// A parent with routes or a source tree of its own stays. Any other parent holds a
		// borrowed leaf, which is given back so that the next round can judge it as an empty node.
		if ((pn->fn_flags & FIB6_NODE_HAS_ROUTES) || pn->subtree)
			return pn;
		if (pn->leaf)
			rt6_release(pn->leaf);
		pn->leaf = nullptr;
		fn = pn;
	}
}

void fib6_del_route(struct fib6_node *fn, struct rt6_info **rtp, struct nl_info *info)
{
	struct rt6_info *rt = *rtp;
	struct net *net = info->nl_net;
	struct fib6_walker *w;

	*rtp = rt->rt6_next;
	// A null rt6i_node marks the route as out of the tree; a second fib6_del on it returns
	// -ENOENT.
	WRITE_ONCE(rt->rt6i_node, nullptr);
	net->ipv6.rt6_stats->fib_rt_entries--;
	net->ipv6.rt6_stats->fib_discarded_routes++;
	if (fn->rr_ptr == rt)
		fn->rr_ptr = nullptr;
	if (rt->rt6i_nsiblings) {
		struct rt6_info *sibling, *next;

		list_for_each_entry_safe(sibling, next, &rt->rt6i_siblings, rt6i_siblings)
			sibling->rt6i_nsiblings--;
		rt->rt6i_nsiblings = 0;
		list_del_init(&rt->rt6i_siblings);
	}
	read_lock(&net->ipv6.fib6_walker_lock);
	list_for_each_entry(w, &net->ipv6.fib6_walkers, lh) {
		// Must run while rt6_next is still intact, as the next line but six clears it. A walker
		// about to visit this route goes on to its successor, or climbs if there is none.
		if (w->state == FWS_C && w->leaf == rt) {
			w->leaf = rt->rt6_next;
			if (!w->leaf)
				w->state = FWS_U;
		}
	}
	read_unlock(&net->ipv6.fib6_walker_lock);
	rt->rt6_next = nullptr;
	// The last route has gone, so the node loses its flag before the repair, which warns about
	// nodes that still carry it. The purge then climbs from the node the repair returned, because
	// fn may have been freed.
	if (!fn->leaf) {
		fn->fn_flags &= ~FIB6_NODE_HAS_ROUTES;
		net->ipv6.rt6_stats->fib_route_nodes--;
		fn = fib6_repair_tree(net, fn);
	}
	fib6_purge_rt(rt, fn, net);
	inet6_rt_notify(RTM_DELROUTE, rt, info, 0);
	rt6_release(rt);
}

/* ---- lookup ---- */

struct fib6_node *fib6_lookup_1(struct fib6_node *root, const struct lookup_args *args)
{
	// The way down follows address bits alone and compares no prefixes, so it may end at a node
	// that does not match. The second loop climbs back and compares each candidate in full, which
	// makes the first match the longest one.
	struct fib6_node *fn = root, *next;

	if (!args->addr)
		return nullptr;
	for (;;) {
		// A /128 node has no next bit: testing bit 128 would read past the 16 bytes of the
		// address.
		if (fn->fn_bit >= 128)
			break;
		next = addr_bit_set(args->addr, fn->fn_bit) ? fn->right : fn->left;
		if (!next)
			break;
		fn = next;
	}
	while (fn) {
		if ((fn->subtree || (fn->fn_flags & FIB6_NODE_HAS_ROUTES)) && fn->leaf) {
			const struct rt6key *key = rt_key(fn->leaf, args->src);

			if (ipv6_prefix_equal(&key->addr, args->addr, (unsigned int)key->plen)) {
				struct fib6_node *found = fn;

				if (fn->subtree) {
					found = fib6_lookup_1(fn->subtree, args + 1);
					if (!found)
						goto backtrack;
				}
				if (found->fn_flags & FIB6_NODE_HAS_ROUTES)
					return found;
			}
		}
backtrack:
		if (fn->fn_flags & FIB6_NODE_TREE_ROOT)
			break;
		fn = fn->parent;
	}
	return nullptr;
}

struct fib6_node *fib6_locate_1(struct fib6_node *root, const struct in6_addr *addr, int plen, bool src)
{
	for (struct fib6_node *fn = root; fn;) {
		const struct rt6key *key = fn->leaf ? rt_key(fn->leaf, src) : nullptr;

		// Unlike the lookup, this wants the exact prefix. A node already longer than plen, or one
		// that differs within its own bits, rules out a match further down.
		if (plen < fn->fn_bit || !key || !ipv6_prefix_equal(&key->addr, addr, fn->fn_bit))
			return nullptr;
		if (plen == fn->fn_bit)
			return fn;
		fn = addr_bit_set(addr, fn->fn_bit) ? fn->right : fn->left;
	}
	return nullptr;
}

/* ---- walking ---- */


int fib6_clean_node(struct fib6_walker *w)
{
	auto *c = container_of(w, struct fib6_cleaner, w);
	struct nl_info info = {};
	struct rt6_info *rt;

	info.nl_net = c->net;
	if (c->sernum != FIB6_NO_SERNUM_CHANGE && w->node->fn_sernum != c->sernum)
		w->node->fn_sernum = c->sernum;
	if (!c->func) {
		WARN_ON_ONCE(c->sernum == FIB6_NO_SERNUM_CHANGE);
		w->leaf = nullptr;
		return 0;
	}
	for (rt = w->leaf; rt; rt = rt->rt6_next) {
		int res = c->func(rt, c->arg);

		if (res < 0) {
			// Pointing the walker at the route lets fib6_del_route recognise it and step it to the
			// next one. On return the walk calls this function again for what is left, so routes
			// already judged are not judged twice.
			w->leaf = rt;
			res = fib6_del(rt, &info);
			if (!res)
				return 0; /* the walker was moved on past the route */
			pr_debug("IPv6: %s: del failed: rt=%p@%p err=%d\n", "fib6_clean_node", rt,
				 READ_ONCE(rt->rt6i_node), res);
			continue;
		}
		WARN_ON(res != 0);
	}
	// Tells fib6_walk_continue that the node is finished. With a leaf still set it would call back
	// for the same node again.
	w->leaf = nullptr;
	return 0;
}

void __fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), int sernum, void *arg)
{
	struct hlist_head *head;
	struct fib6_table *table;

	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		head = &net->ipv6.fib_table_hash[h];
		hlist_for_each_entry_rcu(table, head, tb6_hlist) {
			// The write lock is taken for one table at a time, with bottom halves off, while RCU
			// only guards the chain of tables.
			local_bh_disable();
			write_lock(&table->tb6_lock);
			fib6_clean_tree(net, &table->tb6_root, func, false, sernum, arg);
			write_unlock(&table->tb6_lock);
			local_bh_enable();
		}
	}
	rcu_read_unlock();
}

/* ---- garbage collection ---- */

int fib6_age(struct rt6_info *rt, void *arg)
{
	auto *gc = static_cast<struct fib6_gc_args *>(arg);
	unsigned long now = jiffies;

	/* Routes that expire go when they do; the rest stay until someone deletes them. */
	if ((rt->rt6i_flags & RT6F_EXPIRES) && rt->dst.expires) {
		if (time_after(now, rt->dst.expires))
			return -1;
		gc->more++;
	} else if (rt->rt6i_flags & RT6F_CACHE) {
		// Idle time counts only while nobody holds the route: last used at 1000 with a timeout of
		// 300, it may go from 1300 on.
		if (atomic_read(&rt->dst.__refcnt) == 0 && time_after_eq(now, rt->dst.lastuse + (unsigned long)gc->timeout))
			return -1;
		if (rt->rt6i_flags & RT6F_GATEWAY) {
			struct neighbour *neigh = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
			bool router = neigh && (neigh->flags & NTF_ROUTER);

			if (neigh)
				neigh_release(neigh);
			/* A redirect to a host that stopped being a router is void. */
			if (!router)
				return -1;
		}
		gc->more++;
	}
	return 0;
}

void fib6_gc_timer_cb(struct timer_list *t)
{
	struct net *net = from_timer(net, t, ipv6.ip6_fib_timer);

	fib6_run_gc(0, net, true);
}

} // namespace

/* ---- exported interface ---- */

int fib6_new_sernum(struct net *net)
{
	int old, n;

	do {
		old = atomic_read(&net->ipv6.fib6_sernum);
		// Wraps to 1 after 0x7fffffff, avoiding signed overflow. The compare-and-exchange gives
		// concurrent callers different serials, as the loser reads again and retries.
		n = old < 0x7fffffff ? old + 1 : 1;
	} while (atomic_cmpxchg(&net->ipv6.fib6_sernum, old, n) != old);
	return n;
}

struct fib6_table *fib6_get_table(struct net *net, u32 id)
{
	struct fib6_table *tb;

	if (id == 0)
		id = RT_TABLE_MAIN;
	rcu_read_lock();
	hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)], tb6_hlist) {
		// The table is returned without a reference, after the read section has ended. That holds
		// because linked tables are freed only in fib6_net_exit.
		if (tb->tb6_id == id) {
			rcu_read_unlock();
			return tb;
		}
	}
	rcu_read_unlock();
	return nullptr;
}
EXPORT_SYMBOL_GPL(fib6_get_table);

struct fib6_table *fib6_new_table(struct net *net, u32 id)
{
	static DEFINE_SPINLOCK(fib6_table_lock);
	struct fib6_table *tb;

	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib6_get_table(net, id);
	if (tb)
		return tb;
	/* Two requesters making the same table: the second finds the first's. */
	SpinLockIrqSave g(fib6_table_lock);
	tb = fib6_get_table(net, id);
	if (tb)
		return tb;
	tb = fib6_alloc_table(net, id);
	if (tb)
		fib6_link_table(net, tb);
	return tb;
}
EXPORT_SYMBOL_GPL(fib6_new_table);

void rt6_release(struct rt6_info *rt)
{
	if (atomic_dec_and_test(&rt->rt6i_ref)) {
		/*
		 * Out of every tree: its per-CPU copies go with it (users still
		 * holding one find it obsolete), then the route itself. Neither
		 * the slots nor the tree hold an entry reference: both are let
		 * go of through the deferred free, which waits for their holders.
		 */
		if (rt->rt6i_pcpu) {
			int cpu;

			for_each_possible_cpu(cpu) {
				struct rt6_info **slot = per_cpu_ptr(rt->rt6i_pcpu, cpu);
				struct rt6_info *pcpu_rt = __atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST);

				if (pcpu_rt) {
					WRITE_ONCE(pcpu_rt->dst.obsolete, DST_OBSOLETE_DEAD);
					dst_free(&pcpu_rt->dst);
				}
			}
			free_percpu(rt->rt6i_pcpu);
			rt->rt6i_pcpu = nullptr;
		}
		dst_free(&rt->dst);
	}
}
EXPORT_SYMBOL_GPL(rt6_release);

int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info, struct mx6_config *mxc)
{
	struct net *net = info->nl_net;
	struct fib6_node *fn, *pn = nullptr;
	bool allow_create = true, replace_required = false;
	int sernum = fib6_new_sernum(net);
	int err = -ENOMEM;

	/* A no-cache route belongs to its holders: one nobody holds is on its way out. */
	if (WARN_ON_ONCE((rt->dst.flags & DST_NOCACHE) && !atomic_read(&rt->dst.__refcnt)))
		return -EINVAL;
	if (info->nlh) {
		if (!(info->nlh->nlmsg_flags & NLM_F_CREATE))
			allow_create = false;
		if (info->nlh->nlmsg_flags & NLM_F_REPLACE)
			replace_required = true;
		if (!allow_create && !replace_required)
			pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
	}
	fn = fib6_add_1(root, &rt->rt6i_dst.addr, rt->rt6i_dst.plen, false, allow_create, replace_required, sernum);
	if (IS_ERR(fn)) {
		err = (int)PTR_ERR(fn);
		goto out_free;
	}
	// Keeps the destination node, as fn moves on to the source node for a route with a source
	// prefix. Both the pruning and the undo below need it.
	pn = fn;

	if (rt->rt6i_src.plen) {
		struct fib6_node *sn;

		if (!fn->subtree) {
			struct fib6_node *sfn = node_alloc();

			if (!sfn)
				goto failure;
			sfn->leaf = net->ipv6.ip6_null_entry;
			rt6_ref_get(sfn->leaf);
			sfn->fn_flags = FIB6_NODE_TREE_ROOT;
			sfn->fn_sernum = sernum;
			sn = fib6_add_1(sfn, &rt->rt6i_src.addr, rt->rt6i_src.plen, true, allow_create, replace_required,
					sernum);
			if (IS_ERR(sn)) {
				/* Nothing links to the new root yet: it goes at once. */
				if (sfn->leaf)
					atomic_dec(&sfn->leaf->rt6i_ref);
				node_free_immediate(sfn);
				err = (int)PTR_ERR(sn);
				goto failure;
			}
			sfn->parent = fn;
			rcu_assign_pointer(fn->subtree, sfn);
		} else {
			sn = fib6_add_1(fn->subtree, &rt->rt6i_src.addr, rt->rt6i_src.plen, true, allow_create,
					replace_required, sernum);
			if (IS_ERR(sn)) {
				err = (int)PTR_ERR(sn);
				goto failure;
			}
		}
		if (!fn->leaf) {
			// A new destination node has no key until it has a leaf. It borrows the route about to
			// go into its source tree, which is why deleting that route later has to search the
			// ancestors.
			fn->leaf = rt;
			rt6_ref_get(rt);
		}
		fn = sn;
	}

	err = fib6_add_rt2node(fn, rt, info, mxc);
	if (!err) {
		fib6_start_gc(net, rt);
		// A clone going in leaves other clones alone. A real route clears those at and below its
		// destination, since they were made before it existed.
		if (!(rt->rt6i_flags & RT6F_CACHE))
			fib6_prune_clones(net, pn);
		// From here the tree holds the route, and rt6_release frees it when the last hold goes.
		rt->dst.flags &= ~DST_NOCACHE;
		return 0;
	}

failure:
	/* Undo what the failed insertion left: a borrowed leaf on the destination node, empty new nodes. */
	if (pn != fn && pn->leaf == rt) {
		pn->leaf = nullptr;
		atomic_dec(&rt->rt6i_ref);
	}
	// fib6_add_1 takes the borrowed leaf off a node it returns, expecting routes to follow. None
	// came, so the node needs a leaf again.
	if (pn != fn && !pn->leaf && !(pn->fn_flags & FIB6_NODE_HAS_ROUTES)) {
		pn->leaf = fib6_find_prefix(net, pn);
		if (!pn->leaf) {
			WARN_ON(1);
			pn->leaf = net->ipv6.ip6_null_entry;
		}
		rt6_ref_get(pn->leaf);
	}
	if (!(fn->fn_flags & (FIB6_NODE_HAS_ROUTES | FIB6_NODE_TREE_ROOT)))
		fib6_repair_tree(net, fn);
out_free:
	/*
	 * The route never got in: it is let go of here, unless it is marked
	 * no-cache, whose holder keeps its reference and frees it with that.
	 */
	if (!(rt->dst.flags & DST_NOCACHE))
		dst_free(&rt->dst);
	return err;
}
EXPORT_SYMBOL_GPL(fib6_add);

int fib6_del(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct fib6_node *fn = rt->rt6i_node;
	struct rt6_info **rtp;

	if (!fn || rt == net->ipv6.ip6_null_entry)
		return -ENOENT;
	WARN_ON(!(fn->fn_flags & FIB6_NODE_HAS_ROUTES));
	if (!(rt->rt6i_flags & RT6F_CACHE)) {
		struct fib6_node *pn = fn;

		/* A source-specific route's clones hang below its destination node. */
		if (rt->rt6i_src.plen) {
			while (!(pn->fn_flags & FIB6_NODE_TREE_ROOT))
				pn = pn->parent;
			pn = pn->parent;
		}
		fib6_prune_clones(net, pn);
		// Read again because pruning may have reshaped the tree or taken this route out, which the
		// null check catches.
		fn = rt->rt6i_node;
		if (!fn)
			return -ENOENT;
	}
	for (rtp = &fn->leaf; *rtp; rtp = &(*rtp)->rt6_next) {
		if (*rtp == rt) {
			fib6_del_route(fn, rtp, info);
			return 0;
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(fib6_del);

struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	static const struct in6_addr any = {};
	const struct lookup_args args[] = {
		{ false, daddr },
		{ true, saddr ? saddr : &any },
		{ false, nullptr },
	};
	// Without a destination the tree at root is searched by source, from the second key on. The
	// result is never null: a miss, or a hit on the table's own root, gives root.
	struct fib6_node *fn = fib6_lookup_1(root, daddr ? args : args + 1);

	if (!fn || (fn->fn_flags & FIB6_NODE_TABLE_ROOT))
		fn = root;
	return fn;
}
EXPORT_SYMBOL_GPL(fib6_lookup);

struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len)
{
	struct fib6_node *fn = fib6_locate_1(root, daddr, dst_len, false);

	if (fn && src_len) {
		WARN_ON(!saddr);
		if (fn->subtree && saddr)
			fn = fib6_locate_1(fn->subtree, saddr, src_len, true);
	}
	if (fn && (fn->fn_flags & FIB6_NODE_HAS_ROUTES))
		return fn;
	return nullptr;
}
EXPORT_SYMBOL_GPL(fib6_locate);

void fib6_walker_link(struct net *net, struct fib6_walker *w)
{
	local_bh_disable();
	write_lock(&net->ipv6.fib6_walker_lock);
	list_add(&w->lh, &net->ipv6.fib6_walkers);
	write_unlock(&net->ipv6.fib6_walker_lock);
	local_bh_enable();
}

void fib6_walker_unlink(struct net *net, struct fib6_walker *w)
{
	local_bh_disable();
	write_lock(&net->ipv6.fib6_walker_lock);
	list_del(&w->lh);
	write_unlock(&net->ipv6.fib6_walker_lock);
	local_bh_enable();
}

int fib6_walk_continue(struct fib6_walker *w)
{
	struct fib6_node *fn, *pn;

	for (;;) {
		fn = w->node;
		if (!fn)
			return 0;
		// A pruning walk goes straight to the routes of a node that has some and skips everything
		// beneath it, except at its starting node. More specific prefixes there already answer for
		// their own destinations.
		if (w->prune && fn != w->root && (fn->fn_flags & FIB6_NODE_HAS_ROUTES) && w->state < FWS_C) {
			w->state = FWS_C;
			w->leaf = fn->leaf;
		}
		switch (w->state) {
		case FWS_S:
			if (fn->subtree) {
				// The state stays at S, so the source tree is walked from its beginning. The climb
				// out of it resumes the destination node at L.
				w->node = fn->subtree;
				continue;
			}
			w->state = FWS_L;
			[[fallthrough]];
		case FWS_L:
			if (fn->left) {
				w->node = fn->left;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_R;
			[[fallthrough]];
		case FWS_R:
			if (fn->right) {
				w->node = fn->right;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_C;
			w->leaf = fn->leaf;
			[[fallthrough]];
		case FWS_C:
			// The callback runs again on the same node until it clears w->leaf or a deletion moves
			// the walker on. A nonzero result leaves node, state and leaf as they are, so a later
			// call picks up at the same place. While skip is above zero it uses up one node with
			// routes each time, uncalled.
			if (w->leaf && (fn->fn_flags & FIB6_NODE_HAS_ROUTES)) {
				if (w->skip) {
					w->skip--;
					goto skip;
				}
				int err = w->func(w);

				if (err)
					return err;
				w->count++;
				continue;
			}
skip:
			w->state = FWS_U;
			[[fallthrough]];
		case FWS_U:
			if (fn == w->root)
				return 0;
			pn = fn->parent;
			w->node = pn;
			if (pn->subtree == fn) {
				WARN_ON(!(fn->fn_flags & FIB6_NODE_TREE_ROOT));
				w->state = FWS_L;
				continue;
			}
			if (pn->left == fn) {
				w->state = FWS_R;
				continue;
			}
			if (pn->right == fn) {
				w->state = FWS_C;
				w->leaf = w->node->leaf;
				continue;
			}
			WARN_ON(1);
		}
	}
}
EXPORT_SYMBOL_GPL(fib6_walk_continue);

int fib6_walk(struct net *net, struct fib6_walker *w)
{
	int res;

	w->state = FWS_S;
	w->node = w->root;
	fib6_walker_link(net, w);
	res = fib6_walk_continue(w);
	// A positive result means suspended: the walker stays on the list so that deletions keep it
	// valid, and the caller must later continue it and unlink it. When finished or failed it comes
	// off here.
	if (res <= 0)
		fib6_walker_unlink(net, w);
	return res;
}
EXPORT_SYMBOL_GPL(fib6_walk);

namespace {

void fib6_clean_tree(struct net *net, struct fib6_node *root, int (*func)(struct rt6_info *, void *arg), bool prune,
		     int sernum, void *arg)
{
	struct fib6_cleaner c = {};

	c.w.root = root;
	c.w.func = fib6_clean_node;
	c.w.prune = prune;
	c.w.count = 0;
	c.w.skip = 0;
	c.func = func;
	c.sernum = sernum;
	c.arg = arg;
	c.net = net;
	fib6_walk(net, &c.w);
}

} // namespace

void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), void *arg)
{
	__fib6_clean_all(net, func, FIB6_NO_SERNUM_CHANGE, arg);
}
EXPORT_SYMBOL_GPL(fib6_clean_all);

void fib6_flush_trees(struct net *net)
{
	int new_sernum = fib6_new_sernum(net);

	// With no verdict function no route is removed. Each node gets the new serial, which makes the
	// cookies handed out earlier stale.
	__fib6_clean_all(net, nullptr, new_sernum, nullptr);
}
EXPORT_SYMBOL_GPL(fib6_flush_trees);

void fib6_run_gc(unsigned long expires, struct net *net, bool force)
{
	struct fib6_gc_args gc;
	unsigned long now;

	if (force) {
		spin_lock_bh(&net->ipv6.fib6_gc_lock);
	} else if (!spin_trylock_bh(&net->ipv6.fib6_gc_lock)) {
		// Someone else is collecting, so an unforced caller does not wait but has the timer try
		// again in a second.
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + HZ);
		return;
	}
	// The timer passes 0 and so gets the configured interval; other callers may ask for a shorter
	// or longer idle time.
	gc.timeout = expires ? (int)expires : net->ipv6.ip6_rt_gc_interval;
	/* The ICMP routes still in use keep the collector coming back. */
	gc.more = icmp6_dst_gc();
	fib6_clean_all(net, fib6_age, &gc);
	now = jiffies;
	net->ipv6.ip6_rt_last_gc = now;
	if (gc.more)
		mod_timer(&net->ipv6.ip6_fib_timer, round_jiffies(now + (unsigned long)net->ipv6.ip6_rt_gc_interval));
	else
		del_timer(&net->ipv6.ip6_fib_timer);
	spin_unlock_bh(&net->ipv6.fib6_gc_lock);
}
EXPORT_SYMBOL_GPL(fib6_run_gc);

void fib6_force_start_gc(struct net *net)
{
	if (!timer_pending(&net->ipv6.ip6_fib_timer))
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + (unsigned long)net->ipv6.ip6_rt_gc_interval);
}
EXPORT_SYMBOL_GPL(fib6_force_start_gc);

int fib6_net_init(struct net *net)
{
	spin_lock_init(&net->ipv6.fib6_gc_lock);
	rwlock_init(&net->ipv6.fib6_walker_lock);
	INIT_LIST_HEAD(&net->ipv6.fib6_walkers);
	timer_setup(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, 0);
	net->ipv6.rt6_stats = static_cast<struct rt6_statistics *>(kzalloc(sizeof(struct rt6_statistics), GFP_KERNEL));
	if (!net->ipv6.rt6_stats)
		goto out;
	net->ipv6.fib_table_hash = static_cast<struct hlist_head *>(
		kzalloc(sizeof(struct hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL));
	if (!net->ipv6.fib_table_hash)
		goto out_stats;
	net->ipv6.fib6_main_tbl = fib6_alloc_table(net, RT_TABLE_MAIN);
	if (!net->ipv6.fib6_main_tbl)
		goto out_hash;
	net->ipv6.fib6_local_tbl = fib6_alloc_table(net, RT_TABLE_LOCAL);
	if (!net->ipv6.fib6_local_tbl)
		goto out_main;
	// Linking comes after the last step that can fail, so the error labels only free memory, in
	// the reverse order of allocation.
	fib6_link_table(net, net->ipv6.fib6_main_tbl);
	fib6_link_table(net, net->ipv6.fib6_local_tbl);
	return 0;

out_main:
	kfree(net->ipv6.fib6_main_tbl);
out_hash:
	kfree(net->ipv6.fib_table_hash);
out_stats:
	kfree(net->ipv6.rt6_stats);
out:
	return -ENOMEM;
}

void fib6_net_exit(struct net *net)
{
	rt6_ifdown(net, nullptr);
	// Waits for a running collection to finish, as it walks the tables freed below.
	del_timer_sync(&net->ipv6.ip6_fib_timer);
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv6.fib_table_hash[h];
		struct hlist_node *tmp;
		struct fib6_table *tb;

		hlist_for_each_entry_safe(tb, tmp, head, tb6_hlist) {
			hlist_del(&tb->tb6_hlist);
			inetpeer_invalidate_tree(&tb->tb6_peers);
			kfree(tb);
		}
	}
	kfree(net->ipv6.fib_table_hash);
	kfree(net->ipv6.rt6_stats);
}

namespace {

/* Registered after the namespace's routing state, whose null route every table's root starts with. */
constinit struct pernet_operations fib6_net_ops = {
	.init = fib6_net_init,
	.exit = fib6_net_exit,
};

} // namespace

int fib6_init(void)
{
	fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!fib6_node_kmem)
		return -ENOMEM;
	int err = register_pernet_subsys(&fib6_net_ops);

	// Without the per-namespace part no tables exist to use the cache, so it is given back and the
	// pointer cleared.
	if (err) {
		kmem_cache_destroy(fib6_node_kmem);
		fib6_node_kmem = nullptr;
	}
	return err;
}

void fib6_gc_cleanup(void)
{
	unregister_pernet_subsys(&fib6_net_ops);
	kmem_cache_destroy(fib6_node_kmem);
	fib6_node_kmem = nullptr;
}
