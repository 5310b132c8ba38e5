/*
 * Network namespaces: only the reference count that /proc/net files hold
 * so far. The rest of the namespace joins with the networking core.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct proc_dir_entry;

struct net {
	/* Users of the namespace; at 0 it is being torn down. */
	atomic_t count;
	/* The namespace's /proc/net directory (seen through /proc/<pid>/net) and its "stat". */
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	/* net.core values of the namespace: the listen backlog's ceiling. */
	struct {
		int sysctl_somaxconn;
	} core;
};

struct user_namespace;

#ifdef __cplusplus
extern "C" {
#endif
/* The network namespace every task starts in. */
extern struct net init_net;
/* Without CLONE_NEWNET old_net with a new reference, else a new namespace (or an error pointer). */
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
/* Frees a namespace whose count reached 0 (its clean-up is queued). */
void __put_net(struct net *net);
#ifdef __cplusplus
}
#endif

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}

/* A new reference, or NULL when the namespace is already being torn down. */
static inline struct net *maybe_get_net(struct net *net)
{
	int c = atomic_read(&net->count);

	while (c) {
		int old = atomic_cmpxchg(&net->count, c, c + 1);
		if (old == c)
			return net;
		c = old;
	}
	return nullptr;
}

static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}
