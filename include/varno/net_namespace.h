/*
 * Network namespaces: each is one isolated instance of the network stack.
 * Subsystems keep their per-namespace state in a member of struct net or in
 * a private block found through net_generic(), and register a pair of
 * routines (pernet_operations) that run for every namespace, existing and
 * future. The last reference queues a namespace for clean-up on the "netns"
 * work queue, which tears down whole batches at once.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/idr.h>
#include <varno/ns_common.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/sysctl.h>
#include <varno/netns_netfilter.h>
#include <net/netns_ipv4.h>
#include <net/netns_ipv6.h>

struct proc_dir_entry;
struct user_namespace;
struct ucounts;
struct ctl_table_header;
struct net_generic;
struct task_struct;
struct mutex;
struct net_device;
struct sock;

/* Per-namespace state of local sockets: the datagram queue limit and its sysctl table. */
struct netns_unix {
	int sysctl_max_dgram_qlen;
	struct ctl_table_header *ctl;
};

/* Per-namespace state of the socket core. */
struct prot_inuse;

struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
	/* Sockets in use per protocol slot (proto's inuse_idx), per processor. */
	struct prot_inuse *prot_inuse;
};

struct net {
	/* References that keep the memory; the namespace holds one until its clean-up ends. */
	atomic_t passive;
	/* Users of the namespace; at 0 it is dying. */
	atomic_t count;
	/* The policy-routing rule sets of the families (changed under rules_mod_lock, read under RCU). */
	struct list_head rules_ops;
	spinlock_t rules_mod_lock;
	atomic64_t cookie_gen;

	struct list_head list;         /* in net_namespace_list */
	struct list_head cleanup_list; /* waiting for the clean-up worker */
	struct list_head exit_list;    /* in one batch of exits */

	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	/* Ids this namespace gave its peers (no references on them). */
	spinlock_t nsid_lock;
	struct idr netns_ids;

	struct ns_common ns;

	/* The namespace's /proc/net directory (seen through /proc/<pid>/net) and its "stat". */
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	/* The namespace's /proc/sys/net tables. */
	struct ctl_table_set sysctls;

	/* Devices: in registration order, by name and by index (rtnl lock and dev_base_lock). */
	struct list_head dev_base_head;
	struct hlist_head *dev_name_head;
	struct hlist_head *dev_index_head;
	unsigned int dev_base_seq;
	int ifindex; /* the last index handed out */
	unsigned int dev_unreg_count; /* devices whose unregistration has not completed */
	struct net_device *loopback_dev;
	struct sock *rtnl; /* the routing-netlink kernel socket */
	struct sock *diag_nlsk; /* the socket-diagnostics kernel socket */
	struct sock *xfrm_nlsk; /* the IPsec configuration kernel socket */

	struct netns_core core;
	struct netns_nf nf;
	struct netns_unix unx;
	struct netns_ipv4 ipv4;
	struct netns_ipv6 ipv6;

	/* Private blocks of the registrations with an id (read under RCU). */
	struct net_generic __rcu *gen;
} __attribute__((aligned(64)));

/* Routines a subsystem runs for every network namespace. */
struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
	/* Once per clean-up batch, with the namespaces linked through exit_list. */
	void (*exit_batch)(struct list_head *net_exit_list);
	/* With id and size: a zeroed block of size bytes per namespace, found by net_generic(net, *id). */
	int *id;
	size_t size;
};

/* The private blocks of one namespace: ptr[id - 1] for generic id id. */
struct net_generic {
	unsigned int len;
	struct rcu_head rcu;
	void *ptr[];
};

#ifdef __cplusplus
extern "C" {
#endif
/* The network namespace every task starts in; never freed. */
extern struct net init_net;
/* Every live namespace, the initial one first (net_mutex and the rtnetlink lock to change). */
extern struct list_head net_namespace_list;
extern struct mutex net_mutex;
extern const struct proc_ns_operations netns_operations;

/* Without CLONE_NEWNET old_net with a new reference, else a new namespace (or an error pointer). */
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
/* The last reference went: the namespace joins the next clean-up batch. */
void __put_net(struct net *net);
/* Waits for the clean-up of every namespace released so far. */
void net_ns_barrier(void);
/* Drops a passive reference; the memory goes with the last. */
void net_drop_ns(void *net);

int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);

/* The namespace of a namespace file open on fd, or of a process, with a reference. */
struct net *get_net_ns_by_fd(int fd);
struct net *get_net_ns_by_pid(pid_t pid);

/* Ids of peer namespaces as net numbers them: -1 for none. */
int peernet2id(struct net *net, struct net *peer);
int peernet2id_alloc(struct net *net, struct net *peer);
bool peernet_has_id(struct net *net, struct net *peer);
struct net *get_net_ns_by_id(struct net *net, int id);

/* /proc/sys/net tables of one namespace ("net/unix" and the like); NULL on failure. */
int net_sysctl_init(void);
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
/*
 * A table whose rows point into init_net: init_net registers the table
 * itself, another namespace a copy that `fill` points at its own fields.
 * Unregistering frees such a copy.
 */
struct ctl_table_header *register_net_sysctl_copy(struct net *net, const char *path, struct ctl_table *table,
						  size_t size, void (*fill)(struct net *net, struct ctl_table *copy));
void unregister_net_sysctl_copy(struct ctl_table_header *header, const struct ctl_table *table);
#ifdef __cplusplus
}
#endif

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}

/* A new reference, or NULL when the namespace is already dying. */
static inline struct net *maybe_get_net(struct net *net)
{
	return atomic_inc_not_zero(&net->count) ? net : nullptr;
}

static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}

/* A namespace as records that are compared or hashed by it keep it. */
typedef struct {
	struct net *net;
} possible_net_t;

static inline void write_pnet(possible_net_t *pnet, struct net *net)
{
	pnet->net = net;
}

static inline struct net *read_pnet(const possible_net_t *pnet)
{
	return pnet->net;
}

static inline bool net_eq(const struct net *a, const struct net *b)
{
	return a == b;
}

static inline bool net_alive(const struct net *net)
{
	return atomic_read(&net->count) != 0;
}

/* The private block of registration id in net; the caller holds the RCU read side. */
static inline void *net_generic(const struct net *net, int id)
{
	const struct net_generic *ng = rcu_dereference(net->gen);

	return ng->ptr[id - 1];
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)
