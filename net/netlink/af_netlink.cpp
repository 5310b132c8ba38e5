/*
 * Netlink sockets: the per-protocol table of bound ports, binding and
 * multicast groups, unicast and broadcast delivery with receive-buffer
 * accounting and overrun reporting, message input and acknowledgements,
 * kernel sockets, dumps, receive, the socket options and /proc/net/netlink.
 *
 * Locking: nl_table_lock (a reader-writer lock) guards the multicast lists, the
 * listeners bitmaps, group counts and registration. Broadcasters are table
 * users (nl_table_users): writers wait in netlink_table_grab until none is
 * left. Port lookups run under RCU in each protocol's resizable hash.
 */
#include <varno/security.h>
#include "af_netlink.h"
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/datagram.h>
#include <varno/filter.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/notifier.h>
#include <varno/poll.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/scm.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/slab.h>
#include <varno/socket.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/vmalloc.h>
#include <varno/rculist.h>
#include <varno/bottom_half.h>

extern "C" {
// Messages travel from netlink_sendmsg, which gives an unbound sender a port, to netlink_broadcast
// for a group and then to netlink_unicast. A kernel socket's handler runs at once in the sender's
// context, whereas a message for a program is charged to the receiver and queued. netlink_recvmsg
// takes it off, which lets waiting senders go on and starts the next pass of a running dump.
// Membership lives in three places that change together under the table grab: a socket's groups
// bitmap, the protocol's mc_list and its listeners bitmap. netlink_release undoes this step by
// step and frees the socket only after a grace period.
constinit struct netlink_table *nl_table = nullptr;
// Generic netlink sockets on their way out: netlink_remove adds one and netlink_release takes it
// off after the unbind callbacks have run, waking genl_sk_destructing_waitq at zero.
constinit atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);
}

namespace {

DEFINE_RWLOCK(nl_table_lock);
constinit atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
ATOMIC_NOTIFIER_HEAD(netlink_chain);

constexpr u32 NL_NOTIFY_RELEASE = NETLINK_URELEASE;
constexpr unsigned int NL_MIN_GROUPS = 32;
// A data area of this size and the record behind it come to 32768 bytes together.
constexpr size_t NL_MAX_RECVMSG_LEN = 32768 - SKB_SHINFO_RECORD_SIZE;
// Positive, as is the result of a dump callback with more to come. Zero or a negative value in
// dump_done_errno means that the dump is over and is its final status.
constexpr int NL_DUMP_MORE = 2147483647;

constinit struct proto netlink_proto = {
	.obj_size = sizeof(struct netlink_sock),
	.name = "NETLINK",
};

inline bool netlink_is_kernel(struct sock *sk)
{
	return nlk_sk(sk)->flags & NLK_F_KERNEL;
}

// Rounds up to 64-bit words: 32 and 64 groups take one word, 65 take two.
inline size_t listeners_words(unsigned int groups)
{
	return (groups + 63) / 64;
}

/* ---- the table lock ---- */

void netlink_lock_table()
{
	/* No guard exists for the rwlock: explicit calls. */
	read_lock(&nl_table_lock);
	// Counted while the read lock is held, so no user can appear once a writer that owns the lock
	// has seen zero. The lock itself is dropped at once, which lets a table user sleep.
	atomic_inc(&nl_table_users);
	read_unlock(&nl_table_lock);
}

void netlink_unlock_table()
{
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

/*
 * The low 32 bits of a socket's group bitmap (groups 1 to 32), 0 without
 * one. Read as a table user: a join on another thread may reallocate the
 * bitmap and release frees it, both only once no table user is left.
 */
u32 netlink_low_groups(const struct netlink_sock *nlk)
{
	netlink_lock_table();
	const unsigned long *groups = READ_ONCE(nlk->groups);
	u32 low = groups ? (u32)groups[0] : 0;
	netlink_unlock_table();
	return low;
}

} // namespace

/* Hands the lock to netlink_table_ungrab; drops and retakes it while table users remain. */
extern "C" void netlink_table_grab(void)
{
	// Returns with the write lock held and no table users left. It may sleep on the way, but the
	// caller must not sleep until netlink_table_ungrab.
	write_lock(&nl_table_lock);
	if (atomic_read(&nl_table_users)) {
		DEFINE_WAIT(wait);

		/* Drops and retakes the lock around each sleep. */
		for (;;) {
			// Joins the queue before testing the count: if the last user leaves between the test
			// and schedule, its wake-up still counts.
			prepare_to_wait_exclusive(&nl_table_wait, &wait, TASK_UNINTERRUPTIBLE);
			if (atomic_read(&nl_table_users) == 0)
				break;
			write_unlock(&nl_table_lock);
			schedule();
			write_lock(&nl_table_lock);
		}
		finish_wait(&nl_table_wait, &wait);
	}
}
EXPORT_SYMBOL(netlink_table_grab);

extern "C" void netlink_table_ungrab(void)
{
	write_unlock(&nl_table_lock);
	// Waiters sleep exclusively, so one wake-up rouses one of them; this passes the turn on to the
	// next.
	wake_up(&nl_table_wait);
}
EXPORT_SYMBOL(netlink_table_ungrab);

namespace {

/* Holds the table exclusively for a scope. */
class [[nodiscard]] TableGrab {
public:
	TableGrab() { netlink_table_grab(); }
	~TableGrab() { netlink_table_ungrab(); }
	TableGrab(const TableGrab &) = delete;
	TableGrab &operator=(const TableGrab &) = delete;
};

/* ---- the port hash ---- */

struct netlink_compare_arg {
	possible_net_t pnet;
	u32 portid;
};
// Eight bytes for the namespace pointer and four for the port id. sizeof would give 16, with four
// bytes of padding in the hash.
constexpr unsigned int netlink_compare_arg_len = offsetof(struct netlink_compare_arg, portid) + sizeof(u32);
static_assert(netlink_compare_arg_len == 12);

void netlink_compare_arg_init(struct netlink_compare_arg *arg, struct net *net, u32 portid)
{
	memset(arg, 0, sizeof(*arg));
	write_pnet(&arg->pnet, net);
	arg->portid = portid;
}

// Sockets are hashed here from their namespace and port id, while lookups hash a
// netlink_compare_arg. Both have to cover the same 12 bytes, or a socket would be put where no
// lookup searches.
u32 netlink_hash(const void *data, u32, u32 seed)
{
	const struct netlink_sock *nlk = static_cast<const struct netlink_sock *>(data);
	struct netlink_compare_arg arg;

	netlink_compare_arg_init(&arg, sock_net(&nlk->sk), nlk->portid);
	return jhash2(reinterpret_cast<const u32 *>(&arg), netlink_compare_arg_len / sizeof(u32), seed);
}

// Zero means a match, as the hash table expects. The same port id in another namespace is a
// different key.
int netlink_compare(struct rhashtable_compare_arg *arg, const void *ptr)
{
	const struct netlink_compare_arg *x = static_cast<const struct netlink_compare_arg *>(arg->key);
	const struct netlink_sock *nlk = static_cast<const struct netlink_sock *>(ptr);

	return nlk->portid != x->portid || !net_eq(sock_net(&nlk->sk), read_pnet(&x->pnet));
}

// The namespace and port id do not lie side by side in the socket, so no key offset can describe
// them: obj_hashfn and obj_cmpfn collect them instead.
constexpr struct rhashtable_params netlink_rhashtable_params = {
	.nelem_hint = 0,
	.key_len = netlink_compare_arg_len,
	.key_offset = 0,
	.head_offset = offsetof(struct netlink_sock, node),
	.insecure_max_entries = 0,
	.max_size = 0,
	.min_size = 0,
	.nulls_base = 0,
	.insecure_elasticity = false,
	.automatic_shrinking = true,
	.locks_mul = 0,
	.hashfn = nullptr,
	.obj_hashfn = netlink_hash,
	.obj_cmpfn = netlink_compare,
};

// Takes no reference: the result is good only inside the caller's RCU read section.
struct sock *__netlink_lookup(struct netlink_table *table, u32 portid, struct net *net)
{
	struct netlink_compare_arg arg;

	netlink_compare_arg_init(&arg, net, portid);
	return static_cast<struct sock *>(rhashtable_lookup_fast(&table->hash, &arg, netlink_rhashtable_params));
}

// The socket comes back with a reference that the caller has to drop.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	struct netlink_table *table = &nl_table[protocol];
	struct sock *sk;

	rcu_read_lock();
	sk = __netlink_lookup(table, portid, net);
	// The reference is taken inside the read section. Release gives up the socket's own reference
	// only after a grace period, so the count of a socket found here cannot have reached zero.
	if (sk)
		sock_hold(sk);
	rcu_read_unlock();
	return sk;
}

int __netlink_insert(struct netlink_table *table, struct sock *sk)
{
	struct netlink_compare_arg arg;

	netlink_compare_arg_init(&arg, sock_net(sk), nlk_sk(sk)->portid);
	void *old = __rhashtable_insert_fast(&table->hash, &arg, &nlk_sk(sk)->node, netlink_rhashtable_params,
					     false);
	if (IS_ERR(old))
		return (int)PTR_ERR(old);
	return old ? -EEXIST : 0;
}

// Binds the socket to a port id under its socket lock. A socket already bound to the same port id
// gives 0 and one bound to another gives -EBUSY, while a port id that another socket has gives
// -EADDRINUSE, which netlink_autobind takes as a sign to try the next.
int netlink_insert(struct sock *sk, u32 portid)
{
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	int err;

	lock_sock(sk);
	err = nlk_sk(sk)->portid == portid ? 0 : -EBUSY;
	if (nlk_sk(sk)->bound)
		goto err;
	err = -ENOMEM;
	if ((unsigned int)atomic_read(&table->hash.nelems) >= UINT_MAX)
		goto err;
	nlk_sk(sk)->portid = portid;
	// The reference belongs to the hash table; netlink_remove drops it.
	sock_hold(sk);
	err = __netlink_insert(table, sk);
	if (err) {
		/* -EBUSY: the table refuses more entries. */
		if (err == -EEXIST)
			err = -EADDRINUSE;
		else if (err == -EBUSY)
			err = -EOVERFLOW;
		sock_put(sk);
		goto err;
	}
	/* Readers that see bound see the port id. */
	smp_wmb();
	// Port id 0, which kernel sockets are inserted with, leaves the socket unbound.
	nlk_sk(sk)->bound = portid != 0;
err:
	release_sock(sk);
	return err;
}

void netlink_update_listeners(struct sock *sk);
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions);

void netlink_remove(struct sock *sk)
{
	struct netlink_table *table = &nl_table[sk->sk_protocol];

	// Zero means that the socket was in the table, so the table's reference is dropped. The plain
	// put frees nothing and relies on the caller's own reference, which is what the warning
	// checks.
	if (!rhashtable_remove_fast(&table->hash, &nlk_sk(sk)->node, netlink_rhashtable_params)) {
		WARN_ON(atomic_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
	}
	TableGrab grab;
	if (nlk_sk(sk)->subscriptions) {
		// Unlinked before the listeners are recomputed, so that this socket's bits no longer
		// count.
		hlist_del_init(&sk->sk_bind_node);
		netlink_update_listeners(sk);
	}
	if (sk->sk_protocol == NETLINK_GENERIC)
		atomic_inc(&genl_sk_destructing_cnt);
}

/* ---- groups ---- */

void netlink_update_listeners(struct sock *sk)
{
	// Rebuilds each word of the protocol's listeners bitmap from the sockets on mc_list. The
	// caller holds the table grabbed, which is also why the bitmap can be read without an RCU read
	// section.
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	struct listeners *listeners = rcu_dereference_protected(tbl->listeners, 1);

	if (!listeners || !tbl->groups)
		return;
	for (size_t i = 0; i < listeners_words(tbl->groups); i++) {
		unsigned long mask = 0;
		struct netlink_sock *nlk;

		hlist_for_each_entry(nlk, &tbl->mc_list, sk.__sk_common.skc_bind_node) {
			// A socket's bitmap may be shorter than the table's; the words it lacks count as zero.
			// One with 32 groups has a single word and adds nothing to word 1.
			if (i < BITS_TO_LONGS(nlk->ngroups))
				mask |= nlk->groups[i];
		}
		listeners->masks[i] = mask;
	}
}

// Keeps a socket on mc_list exactly while its count is above zero: the list changes on the way
// from zero or back to it, and otherwise only the number does. The table must be grabbed.
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (nlk->subscriptions && !subscriptions)
		hlist_del_init(&sk->sk_bind_node);
	else if (!nlk->subscriptions && subscriptions)
		hlist_add_head(&sk->sk_bind_node, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

// Grows the socket's bitmap to the protocol's present group count and never shrinks it. Callers
// run this before they set bits, as a socket starts without a bitmap and the protocol may have
// gained groups since.
int netlink_realloc_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	TableGrab grab;

	unsigned int groups = nl_table[sk->sk_protocol].groups;
	if (!nl_table[sk->sk_protocol].registered)
		return -ENOENT;
	if (nlk->ngroups >= groups)
		return 0;
	// No sleeping allocation under the table's write lock. On failure the old bitmap stays valid
	// and in place.
	auto *new_groups = static_cast<unsigned long *>(
		krealloc(nlk->groups, BITS_TO_LONGS(groups) * sizeof(unsigned long), GFP_ATOMIC));
	if (!new_groups)
		return -ENOMEM;
	// krealloc leaves the added words undefined. Going from 32 to 128 groups means from one word
	// to two, so bytes 8 to 15 are cleared.
	memset(reinterpret_cast<char *>(new_groups) + BITS_TO_LONGS(nlk->ngroups) * sizeof(unsigned long), 0,
	       (BITS_TO_LONGS(groups) - BITS_TO_LONGS(nlk->ngroups)) * sizeof(unsigned long));
	nlk->groups = new_groups;
	nlk->ngroups = groups;
	return 0;
}

// Groups count from 1 and bits from 0. The caller holds the table grabbed and has checked that the
// group lies within the socket's bitmap.
void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, bool is_new)
{
	int old = test_bit(group - 1, nlk->groups) ? 1 : 0;
	// Taking the old bit off first makes repeats harmless: joining a group twice with 3
	// subscriptions gives 3 - 1 + 1 = 3.
	int subscriptions = (int)nlk->subscriptions - old + (is_new ? 1 : 0);

	if (is_new)
		__set_bit(group - 1, nlk->groups);
	else
		__clear_bit(group - 1, nlk->groups);
	netlink_update_subscriptions(&nlk->sk, (unsigned int)subscriptions);
	netlink_update_listeners(&nlk->sk);
}

// Takes back the bind callbacks for the set bits below group, which is a bit number and itself
// excluded. After a failure at bit 4, bits 0 to 3 are undone, that is groups 1 to 4.
void netlink_undo_bind(int group, long unsigned int groups, struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (!nlk->netlink_unbind)
		return;
	for (int undo = 0; undo < group; undo++)
		if (test_bit(undo, &groups))
			nlk->netlink_unbind(sock_net(sk), undo + 1);
}

/* The network-administration capability in the user namespace that owns the socket's namespace. */
bool netlink_allowed(const struct socket *sock, u32 flag)
{
	// The protocol's own flags can open receiving or sending to everybody; the capability matters
	// only where they do not.
	return (nl_table[sock->sk->sk_protocol].flags & flag) ||
	       ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

/*
 * Whether the opener of the socket's file had cap in ns. A socket the kernel
 * made for itself has no file, so no opener that could have had it.
 */
bool netlink_opener_capable(const struct sock *sk, struct user_namespace *ns, int cap)
{
	return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, ns, cap);
}

/* ---- sockets ---- */

void netlink_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	// The socket went away in the middle of a dump: what __netlink_dump_start took for it, the
	// module reference and the request buffer, is given back here.
	if (nlk->cb_running) {
		if (nlk->cb.done)
			nlk->cb.done(&nlk->cb);
		module_put(nlk->cb.module);
		kfree_skb(nlk->cb.skb);
	}
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("Freeing alive netlink socket %p\n", sk);
		return;
	}
	// The purge above ran the destructors of the queued buffers, so no receive charge should be
	// left; the group bitmap was freed by netlink_release.
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc) > 1);
	WARN_ON(nlk_sk(sk)->groups);
}

void netlink_sock_destruct_work(struct work_struct *work)
{
	struct netlink_sock *nlk = container_of(work, struct netlink_sock, work);

	sk_free(&nlk->sk);
}

extern const struct proto_ops netlink_ops;

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol, int kern)
{
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	// A protocol may supply one mutex to serialise the dumps of all its sockets; without it each
	// socket uses its own.
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		nlk->cb_mutex = &nlk->cb_def_mutex;
		mutex_init(nlk->cb_mutex);
	}
	init_waitqueue_head(&nlk->wait);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = (unsigned int)protocol & 0xff;
	return 0;
}

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct module *module = nullptr;
	struct mutex *cb_mutex;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	int err = 0;

	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;

	netlink_lock_table();
	if (!nl_table[protocol].registered) {
		// The table must not be in use during the load: the module registers by creating a kernel
		// socket, which grabs the table and would wait for this user to leave.
		netlink_unlock_table();
		request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
		netlink_lock_table();
	}
	// Tested again, since the request may have failed. The module reference keeps the callbacks
	// copied below callable until netlink_release drops it.
	if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
		module = nl_table[protocol].module;
	else
		err = -EPROTONOSUPPORT;
	cb_mutex = nl_table[protocol].cb_mutex;
	bind = nl_table[protocol].bind;
	unbind = nl_table[protocol].unbind;
	netlink_unlock_table();
	if (err < 0)
		return err;

	err = __netlink_create(net, sock, cb_mutex, protocol, kern);
	if (err < 0) {
		module_put(module);
		return err;
	}
	local_bh_disable();
	sock_prot_inuse_add(net, &netlink_proto, 1);
	local_bh_enable();
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	nlk->module = module;
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	return 0;
}

// Runs after the grace period that netlink_release asked for and drops the socket's own reference.
// If somebody else still holds one, the last sock_put frees the socket instead.
void deferred_put_nlk_sk(struct rcu_head *head)
{
	struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);
	struct sock *sk = &nlk->sk;

	if (!atomic_dec_and_test(&sk->sk_refcnt))
		return;
	if (nlk->cb_running && nlk->cb.done) {
		/* The done callback may sleep: free from process context. */
		INIT_WORK(&nlk->work, netlink_sock_destruct_work);
		schedule_work(&nlk->work);
		return;
	}
	sk_free(sk);
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	struct netlink_sock *nlk = nlk_sk(sk);

	// Out of the hash first, so that new lookups no longer find the socket while the rest is taken
	// down.
	netlink_remove(sk);
	// Marks the socket dead before the wake-up below. A sender about to wait in netlink_attachskb
	// sees the mark and does not sleep.
	sock_orphan(sk);

	/* No table lock held: the callbacks may take it. */
	if (nlk->netlink_unbind) {
		// Each group still joined gets its unbind callback. Bit i is group i + 1, and the bitmap
		// stays in place until this is done.
		for (unsigned int i = 0; i < nlk->ngroups; i++)
			if (test_bit(i, nlk->groups))
				nlk->netlink_unbind(sock_net(sk), (int)i + 1);
	}
	if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_sk_destructing_cnt) == 0)
		wake_up(&genl_sk_destructing_waitq);

	sock->sk = nullptr;
	// Senders waiting for room wake up, look the port up again and fail with -ECONNREFUSED.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	// Listeners on the chain hear only of sockets that had a port id; kernel sockets have none.
	if (nlk->portid && nlk->bound) {
		struct netlink_notify n = { sock_net(sk), nlk->portid, (int)sk->sk_protocol };

		atomic_notifier_call_chain(&netlink_chain, NL_NOTIFY_RELEASE, &n);
	}
	module_put(nlk->module);

	if (netlink_is_kernel(sk)) {
		TableGrab grab;
		struct netlink_table *tbl = &nl_table[sk->sk_protocol];

		BUG_ON(tbl->registered == 0);
		// Registration counts the protocol's kernel sockets, and the last one to go clears the
		// entry.
		if (--tbl->registered == 0) {
			struct listeners *old = rcu_dereference_protected(tbl->listeners, 1);

			RCU_INIT_POINTER(tbl->listeners, nullptr);
			// netlink_has_listeners reads the bitmap under RCU alone, so it has to outlast a grace
			// period.
			if (old)
				kfree_rcu(old, rcu);
			tbl->module = nullptr;
			tbl->bind = nullptr;
			tbl->unbind = nullptr;
			tbl->flags = 0;
			tbl->registered = 0;
		}
	}
	/* Readers of the bitmap that found the socket in the hash are table users. */
	unsigned long *groups;
	{
		TableGrab grab;
		groups = nlk->groups;
		// Detached while there are no table users and freed after the grab has ended: whoever
		// comes later finds a null pointer.
		nlk->groups = nullptr;
	}
	kfree(groups);
	local_bh_disable();
	sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	local_bh_enable();
	// A lookup that found the socket before its removal from the hash may still be looking at it.
	call_rcu(&nlk->rcu, deferred_put_nlk_sk);
	return 0;
}

int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	// The process id, as seen in its own namespace, is the first choice; negative numbers follow
	// when it is taken.
	s32 portid = task_tgid_vnr(current);
	// Means that no collision has happened yet. Later values start at or below -4097, so the mark
	// cannot come up again.
	s32 rover = -4096;
	int err;

	for (;;) {
		bool taken;

		rcu_read_lock();
		taken = __netlink_lookup(table, (u32)portid, net) != nullptr;
		rcu_read_unlock();
		if (taken) {
			// The first collision picks a random start from -2147483648 to -4097, and each further
			// one goes down by one: with -5000 taken, -5001 is next.
			if (rover == -4096)
				rover = (s32)(-2147483648LL + (s64)(((u64)prandom_u32() * 2147479552ULL) >> 32));
			else if (rover >= -4096)
				rover = -4097;
			portid = rover;
			/* Wraps from the most negative id to positive ones, which the test above sends back to -4097. */
			rover = (s32)((u32)rover - 1);
			continue;
		}
		err = netlink_insert(sk, (u32)portid);
		// Another socket took the port id between the lookup and the insertion. The next round
		// finds it taken and moves on.
		if (err == -EADDRINUSE)
			continue;
		/* Another thread bound the socket meanwhile. */
		if (err == -EBUSY)
			err = 0;
		return err;
	}
}

// Chooses the port and replaces the membership in groups 1 to 32. The order allows undoing: bitmap
// first, then the protocol's callbacks, then the port, and only when nothing can fail any more the
// membership itself.
int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	unsigned long groups;
	bool bound;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	groups = nladdr->nl_groups;

	if (groups) {
		if (!netlink_allowed(sock, NL_CFG_USER_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}

	bound = nlk->bound;
	if (bound) {
		// Pairs with the write barrier in netlink_insert: having seen bound, this thread also sees
		// the port id. A bound socket can only name the port it has.
		smp_rmb();
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	}

	if (nlk->netlink_bind && groups) {
		for (unsigned int group = 0; group < nlk->ngroups && group < 32; group++) {
			if (!test_bit(group, &groups))
				continue;
			err = nlk->netlink_bind(net, (int)group + 1);
			if (!err)
				continue;
			// The group that failed was never bound, so only those before it are taken back.
			netlink_undo_bind((int)group, groups, sk);
			return err;
		}
	}

	if (!bound) {
		// Port id 0 in the address asks for an automatic one.
		err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
		if (err) {
			/* The mask names groups 1 to 32 only. */
			netlink_undo_bind((int)min(nlk->ngroups, 32U), groups, sk);
			return err;
		}
	}

	// Nothing to join and nothing to leave. This also covers a socket without a bitmap, which the
	// code below could not index.
	if (!groups && !netlink_low_groups(nlk))
		return 0;

	TableGrab grab;
	// Only the difference in the low 32 bits changes the count: going from groups 1 and 2 (mask 3)
	// to group 3 (mask 4) adds one and takes off two.
	netlink_update_subscriptions(sk, nlk->subscriptions + hweight32((u32)groups) -
						 hweight32((u32)nlk->groups[0]));
	// The low half is replaced and not added to, so a mask of 0 leaves groups 1 to 32. Groups from
	// 33 up, joined through the socket option, keep their bits.
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | groups;
	netlink_update_listeners(sk);
	return 0;
}

// Sends nothing: it stores the destination used by later sends without an address. From then on a
// unicast from any port other than the peer's is refused in netlink_getsockbyportid.
int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	int err = 0;

	// Only the family is required at first, as AF_UNSPEC, which dissolves the connection, needs no
	// more of the address.
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = NETLINK_UNCONNECTED;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_USER_SEND))
		return -EPERM;
	if (!nlk->bound)
		err = netlink_autobind(sock);
	if (err == 0) {
		sk->sk_state = NETLINK_CONNECTED;
		nlk->dst_portid = nladdr->nl_pid;
		// A single group is kept, the lowest in the mask: 12 has bits 2 and 3 set and gives group
		// 3.
		nlk->dst_group = nladdr->nl_groups ? (u32)__ffs(nladdr->nl_groups) + 1 : 0;
	}
	return err;
}

/* The address mask of a group: groups 1 to 32 have a bit, others (and none) show as 0. */
inline u32 netlink_group_mask(u32 group)
{
	return group && group <= 32 ? 1U << (group - 1) : 0;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	struct sockaddr_nl *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);

	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	*addr_len = sizeof(*nladdr);
	if (peer) {
		nladdr->nl_pid = nlk->dst_portid;
		nladdr->nl_groups = netlink_group_mask(nlk->dst_group);
	} else {
		nladdr->nl_pid = nlk->portid;
		nladdr->nl_groups = netlink_low_groups(nlk);
	}
	return 0;
}

int netlink_ioctl(struct socket *, unsigned int, unsigned long)
{
	return -ENOIOCTLCMD;
}

/* ---- delivery ---- */

struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
	struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);

	if (!sock)
		return static_cast<struct sock *>(ERR_PTR(-ECONNREFUSED));
	/* A connected receiver takes messages only from its peer. */
	if (sock->sk_state == NETLINK_CONNECTED && nlk_sk(sock)->dst_portid != nlk_sk(ssk)->portid) {
		sock_put(sock);
		return static_cast<struct sock *>(ERR_PTR(-ECONNREFUSED));
	}
	return sock;
}

void netlink_skb_destructor(struct sk_buff *skb)
{
	/*
	 * A virtually mapped data area is not the slab's: it is freed here, by
	 * the last header that shares it, and the header is left without one.
	 */
	if (is_vmalloc_addr(skb->head)) {
		if (!skb->cloned || !atomic_dec_return(&skb_shinfo(skb)->dataref))
			vfree(skb->head);
		skb->head = nullptr;
	}
	// A large message gets this destructor when it is allocated, before it has an owner, so there
	// may be no charge to return.
	if (skb->sk)
		sock_rfree(skb);
}

// Makes sk the owner and charges it the buffer's true size; the destructor gives the charge back
// when the buffer is freed. The buffer must not have an owner yet, or the earlier charge would be
// lost.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	WARN_ON(skb->sk != nullptr);
	skb->sk = sk;
	skb->destructor = netlink_skb_destructor;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, (int)skb->truesize);
}

void netlink_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (!(nlk->flags & NLK_F_NO_ENOBUFS)) {
		// One error per congestion: further losses only raise the drop count until netlink_recvmsg
		// has emptied the queue and cleared the bit.
		if (!test_and_set_bit(NLK_S_CONGESTED, &nlk->state)) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

// A congested socket counts as full even with memory to spare, so after a loss it gets nothing new
// until it has read its queue empty.
bool netlink_full(struct sock *sk)
{
	return atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf ||
	       test_bit(NLK_S_CONGESTED, &nlk_sk(sk)->state);
}

/* ---- taps: monitoring devices that see a copy of every message ---- */

constinit LIST_HEAD(netlink_tap_all);
constinit DEFINE_SPINLOCK(netlink_tap_lock);

bool netlink_filter_tap(const struct sk_buff *skb)
{
	switch (skb->sk->sk_protocol) {
	case NETLINK_ROUTE:
	case NETLINK_USERSOCK:
	case NETLINK_SOCK_DIAG:
	case NETLINK_NFLOG:
	case NETLINK_XFRM:
	case NETLINK_FIB_LOOKUP:
	case NETLINK_NETFILTER:
	case NETLINK_GENERIC:
		return true;
	}
	return false;
}

int __netlink_deliver_tap_skb(struct sk_buff *skb, struct net_device *dev)
{
	struct sock *sk = skb->sk;
	struct sk_buff *nskb;
	int ret = -ENOMEM;

	dev_hold(dev);
	// Only netlink_skb_destructor knows how to free a virtually mapped area, so the tap gets a
	// copy in an ordinary buffer instead of a clone that shares it.
	if (is_vmalloc_addr(skb->head)) {
		nskb = alloc_skb(skb->len, GFP_ATOMIC);
		if (nskb) {
			memcpy(nskb->cb, skb->cb, sizeof(nskb->cb));
			memcpy(skb_put(nskb, skb->len), skb->data, skb->len);
		}
	} else {
		nskb = skb_clone(skb, GFP_ATOMIC);
	}
	if (nskb) {
		nskb->dev = dev;
		// Devices expect the protocol in network byte order: 16 is 0x0010 and becomes 0x1000.
		nskb->protocol = __builtin_bswap16((u16)sk->sk_protocol);
		nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
		skb_reset_network_header(nskb);
		ret = dev_queue_xmit(nskb);
		// Positive results are congestion codes of the device layer and are turned into an error
		// or 0; the buffer is gone either way.
		if (unlikely(ret > 0))
			ret = net_xmit_errno(ret);
	}
	dev_put(dev);
	return ret;
}

void __netlink_deliver_tap(struct sk_buff *skb)
{
	struct netlink_tap *tmp;

	if (!netlink_filter_tap(skb))
		return;
	list_for_each_entry_rcu(tmp, &netlink_tap_all, list) {
		if (!net_eq(dev_net(tmp->dev), sock_net(skb->sk)))
			continue;
		// The first failure ends the round for this message. It is not reported further, so
		// delivery to the real receiver goes on.
		if (unlikely(__netlink_deliver_tap_skb(skb, tmp->dev)))
			break;
	}
}

void netlink_deliver_tap(struct sk_buff *skb)
{
	rcu_read_lock();
	if (unlikely(!list_empty(&netlink_tap_all)))
		__netlink_deliver_tap(skb);
	rcu_read_unlock();
}

void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb)
{
	// Traffic between two kernel sockets is not shown to taps.
	if (!(netlink_is_kernel(dst) && netlink_is_kernel(src)))
		netlink_deliver_tap(skb);
}

int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	// Read before queueing: once in the queue, the buffer may be received and freed on another
	// processor. The tap sees it first for the same reason.
	int len = (int)skb->len;

	netlink_deliver_tap(skb);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return len;
}

// Uses up both the buffer and the reference on sk. The result is the message length whatever the
// handler made of it; errors reach the sender as messages.
int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int ret = -ECONNREFUSED;

	if (nlk->netlink_rcv != nullptr) {
		// Taken now because handlers such as netlink_rcv_skb pull the data off as they go.
		ret = (int)skb->len;
		netlink_skb_set_owner_r(skb, sk);
		// Remembers the sending socket, from which netlink_ack and the capability checks read.
		NETLINK_CB(skb).sk = ssk;
		netlink_deliver_tap_kernel(sk, ssk, skb);
		nlk->netlink_rcv(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

} // namespace

extern "C" int netlink_add_tap(struct netlink_tap *nt)
{
	if (unlikely(nt->dev->type != ARPHRD_NETLINK))
		return -EINVAL;
	spin_lock(&netlink_tap_lock);
	list_add_rcu(&nt->list, &netlink_tap_all);
	spin_unlock(&netlink_tap_lock);
	__module_get(nt->module);
	return 0;
}
EXPORT_SYMBOL_GPL(netlink_add_tap);

extern "C" int netlink_remove_tap(struct netlink_tap *nt)
{
	bool found = false;
	struct netlink_tap *tmp;

	spin_lock(&netlink_tap_lock);
	list_for_each_entry(tmp, &netlink_tap_all, list) {
		if (nt == tmp) {
			list_del_rcu(&nt->list);
			found = true;
			break;
		}
	}
	spin_unlock(&netlink_tap_lock);
	if (found)
		module_put(nt->module);
	else
		pr_warn("__netlink_remove_tap: %p not found\n", nt);
	// Deliveries walk the list under RCU; after this wait none of them still uses nt.
	synchronize_net();
	return found ? 0 : -ENODEV;
}
EXPORT_SYMBOL_GPL(netlink_remove_tap);

// Charges the buffer to the receiver or waits for room. 0 leaves the buffer and the reference on
// sk with the caller for netlink_sendskb or netlink_detachskb; 1 means it waited and dropped the
// reference, so the caller must look the socket up again; a negative result has released both.
extern "C" int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (netlink_full(sk)) {
		DEFINE_WAIT(wait);

		if (!*timeo) {
			/* User senders that do not wait do not congest the receiver. */
			if (!ssk || netlink_is_kernel(ssk))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		// On the queue before the second test, so that a reader making room in between still wakes
		// this sender.
		prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
		if (netlink_full(sk) && !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		finish_wait(&nlk->wait, &wait);
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		// Also returned when the time ran out: *timeo is then 0, and the next try, if the receiver
		// is still full, ends in -EAGAIN.
		return 1;
	}
	netlink_skb_set_owner_r(skb, sk);
	return 0;
}
EXPORT_SYMBOL(netlink_attachskb);

extern "C" int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = __netlink_sendskb(sk, skb);

	sock_put(sk);
	return len;
}
EXPORT_SYMBOL(netlink_sendskb);

extern "C" void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}
EXPORT_SYMBOL(netlink_detachskb);

namespace {
struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation);
} // namespace

// Uses up the buffer in every case and returns the message length or a negative error.
extern "C" int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	struct sock *sk;
	long timeo = sock_sndtimeo(ssk, nonblock);
	int err;

	skb = netlink_trim(skb, GFP_KERNEL);
	for (;;) {
		// Looked up anew in each round, since the receiver may have closed while this sender
		// waited.
		sk = netlink_getsockbyportid(ssk, portid);
		if (IS_ERR(sk)) {
			kfree_skb(skb);
			return (int)PTR_ERR(sk);
		}
		if (netlink_is_kernel(sk))
			return netlink_unicast_kernel(sk, skb, ssk);
		if (sk_filter(sk, skb)) {
			/* Filtered away: the sender still sees it delivered. */
			err = (int)skb->len;
			kfree_skb(skb);
			sock_put(sk);
			return err;
		}
		err = netlink_attachskb(sk, skb, &timeo, ssk);
		if (err == 1)
			continue;
		if (err)
			return err;
		return netlink_sendskb(sk, skb);
	}
}
EXPORT_SYMBOL(netlink_unicast);

extern "C" int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	int res = 0;

	BUG_ON(!netlink_is_kernel(sk));
	rcu_read_lock();
	struct listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
	// The subtraction is unsigned: group 0 wraps to the largest number and fails the test, so it
	// has no listeners.
	if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
		res = test_bit(group - 1, listeners->masks);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL(netlink_has_listeners);

namespace {

/*
 * A buffer whose spare tail is at least half its true size loses the spare
 * room, so that receivers are charged for what it holds: a shared buffer is
 * replaced by a clone first (the caller's reference goes with it); on any
 * failure the buffer is used as it is.
 */
struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
	WARN_ON(skb->sk != nullptr);
	// Example: with a true size of 4352, a spare tail of 1000 is left alone (2000 is less than
	// 4352), while one of 3000 is cut off and the true size falls to 1352.
	const unsigned int delta = skb->end - skb->tail;
	if (is_vmalloc_addr(skb->head) || skb_is_nonlinear(skb) || delta * 2 < skb->truesize)
		return skb;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		consume_skb(skb);
		skb = nskb;
	}
	if (!pskb_expand_head(skb, 0, -(int)delta, allocation))
		skb->truesize -= delta;
	return skb;
}

int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
	if (!netlink_full(sk)) {
		netlink_skb_set_owner_r(skb, sk);
		__netlink_sendskb(sk, skb);
		// Gives 1 when the receiver's memory is now more than half used and 0 otherwise. The -1 of
		// a full receiver leaves the buffer with the caller.
		return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
	}
	return -1;
}

// The state one broadcast carries from socket to socket. skb is the caller's buffer; skb2 is the
// copy ready for the next receiver and is null once a receiver has taken it. failure sticks after
// a failed copy, whereas delivery_failure records a miss by a socket that asked for such errors to
// be reported.
struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 portid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
	void *tx_data;
};

void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	bool filtered;
	int val;

	if (p->exclude_sk == sk)
		return;
	// Group 0 wraps to the largest unsigned number and matches no socket.
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	// Receivers in another namespace must have asked for it, must know the sending namespace by an
	// id, and their opener must have had the broadcast capability there.
	if (!net_eq(sock_net(sk), p->net)) {
		if (!(nlk->flags & NLK_F_ALL_NSID))
			return;
		if (!peernet_has_id(sock_net(sk), p->net))
			return;
		if (!netlink_opener_capable(sk, p->net->user_ns, CAP_NET_BROADCAST))
			return;
	}
	// No further copies are tried after one has failed; the remaining listeners are told that they
	// lost a message.
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}

	sock_hold(sk);
	if (p->skb2 == nullptr) {
		// An unshared buffer goes to a receiver itself, with one more reference. That makes it
		// shared, so the next receiver gets a clone for as long as the first has not freed it.
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			p->skb2 = skb_get(p->skb);
			/* The caller's buffer: drop what a previous receiver left on it. */
			skb_orphan(p->skb2);
		}
	}
	/*
	 * A receiver's filter may trim its copy: never the caller's own buffer,
	 * which the receivers after this one are copied from, and the copy
	 * does not go on to the next receiver.
	 */
	filtered = rcu_access_pointer(sk->sk_filter) != nullptr;
	if (p->skb2 == p->skb && filtered) {
		struct sk_buff *own = skb_clone(p->skb, p->allocation);

		kfree_skb(p->skb2);
		p->skb2 = own;
	}
	if (p->skb2 == nullptr) {
		netlink_overrun(sk);
		p->failure = 1;
		if (nlk->flags & NLK_F_BCAST_ERROR)
			p->delivery_failure = 1;
		goto out;
	}
	if ((p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) || sk_filter(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	// The sender's namespace as an id that is valid in the receiver's, for the control message in
	// netlink_recvmsg.
	NETLINK_CB(p->skb2).nsid = peernet2id(sock_net(sk), p->net);
	NETLINK_CB(p->skb2).nsid_is_set = true;
	val = netlink_broadcast_deliver(sk, p->skb2);
	if (val < 0) {
		netlink_overrun(sk);
		if (nlk->flags & NLK_F_BCAST_ERROR)
			p->delivery_failure = 1;
		// A copy that a filter may have trimmed is not reused. An unfiltered one stays in skb2 for
		// the next receiver.
		if (filtered) {
			kfree_skb(p->skb2);
			p->skb2 = nullptr;
		}
	} else {
		p->congested |= val;
		p->delivered = 1;
		p->skb2 = nullptr;
	}
out:
	sock_put(sk);
}

} // namespace

// Uses up the buffer. Returns 0 when at least one socket took the message, -ESRCH when none did,
// and -ENOBUFS when a socket with NLK_F_BCAST_ERROR missed it, even if others got it.
extern "C" int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
					  gfp_t allocation,
					  int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
					  void *filter_data)
{
	struct netlink_broadcast_data info = {};
	struct netlink_sock *nlk;

	skb = netlink_trim(skb, allocation);
	info.exclude_sk = ssk;
	info.net = sock_net(ssk);
	info.portid = portid;
	info.group = group;
	info.allocation = allocation;
	info.skb = skb;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	/* The list stays put while copies are made; the allocation may sleep. */
	netlink_lock_table();
	hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, sk.__sk_common.skc_bind_node)
		do_one_broadcast(&nlk->sk, &info);
	consume_skb(skb);
	netlink_unlock_table();

	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	// May still hold a copy that the last receiver had no room for.
	consume_skb(info.skb2);
	if (info.delivered) {
		if (info.congested && gfpflags_allow_blocking(allocation))
			schedule(); /* running: gives the processor up once */
		return 0;
	}
	return -ESRCH;
}
EXPORT_SYMBOL(netlink_broadcast_filtered);

extern "C" int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
EXPORT_SYMBOL(netlink_broadcast);

// Sets an error on the group's members in the same namespace, except ssk and the given port. code
// is negative and sk_err positive, hence the sign change. The result counts the members that
// declined -ENOBUFS through their option.
extern "C" int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	struct netlink_sock *nlk;
	int declined = 0;

	/* No guard exists for the rwlock: explicit calls. */
	read_lock(&nl_table_lock);
	hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, sk.__sk_common.skc_bind_node) {
		struct sock *sk = &nlk->sk;

		if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->portid == portid ||
		    group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == -ENOBUFS && (nlk->flags & NLK_F_NO_ENOBUFS)) {
			declined++;
			continue;
		}
		sk->sk_err = -code;
		sk->sk_error_report(sk);
	}
	read_unlock(&nl_table_lock);
	return declined;
}
EXPORT_SYMBOL(netlink_set_err);

/* ---- input from programs ---- */

namespace {

/* The largest user message that goes into a linear data area of one page. */
constexpr size_t NLMSG_LINEAR_MAX = SKB_WITH_OVERHEAD(PAGE_SIZE);

/* A buffer for a large message: its data area is virtually mapped, so it needs no contiguous pages. */
struct sk_buff *netlink_alloc_large_skb(unsigned int size)
{
	// The aligned data and the shared-information record behind it lie in one area, as __build_skb
	// expects.
	size = (unsigned int)(SKB_DATA_ALIGN(size) + SKB_SHINFO_RECORD_SIZE);
	void *data = vmalloc(size);
	if (!data)
		return nullptr;
	struct sk_buff *skb = __build_skb(data, size);
	if (!skb) {
		vfree(data);
		return nullptr;
	}
	// Set at once, so that an early kfree_skb already returns the area through vfree.
	skb->destructor = netlink_skb_destructor;
	return skb;
}

int netlink_sendmsg_creds(struct socket *sock, struct msghdr *msg, size_t len, const struct scm_creds &creds)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
	u32 dst_portid, dst_group;
	u32 netlink_skb_flags = 0;
	struct sk_buff *skb;
	int err;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (msg->msg_namelen) {
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl) || addr->nl_family != AF_NETLINK)
			return -EINVAL;
		dst_portid = addr->nl_pid;
		dst_group = addr->nl_groups ? (u32)__ffs(addr->nl_groups) + 1 : 0;
		// Only port 0 without a group, the kernel's address, is open to every sender.
		if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_USER_SEND))
			return -EPERM;
		netlink_skb_flags |= NETLINK_SKB_DST;
	} else {
		dst_portid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}

	if (!nlk->bound) {
		err = netlink_autobind(sock);
		if (err)
			return err;
	} else {
		// Pairs with the barrier in netlink_insert, so the port id stamped on the message below is
		// the bound one.
		smp_rmb();
	}

	if (len > (size_t)sk->sk_sndbuf - 32)
		return -EMSGSIZE;
	// The virtually mapped form is for unicast only. A group message is cloned for its receivers
	// and stays in an ordinary buffer whatever its length.
	if (len <= NLMSG_LINEAR_MAX || dst_group)
		skb = alloc_skb((unsigned int)len, GFP_KERNEL);
	else
		skb = netlink_alloc_large_skb((unsigned int)len);
	if (!skb)
		return -ENOBUFS;

	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).creds = creds;
	NETLINK_CB(skb).flags = netlink_skb_flags;

	if (copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len) {
		kfree_skb(skb);
		return -EFAULT;
	}
	err = security_netlink_send(sk, skb);
	if (err) {
		kfree_skb(skb);
		return err;
	}

	if (dst_group) {
		// Broadcast and unicast each use up one reference. The broadcast leaves out dst_portid,
		// since that port gets the message by the unicast, whose result is the one returned.
		atomic_inc(&skb->users);
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	return netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
}

/* The sender's own credentials, or those its control messages pass after their checks. */
int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct scm_cookie scm;
	int err = scm_send(sock, msg, &scm, true);

	if (err < 0)
		return err;
	err = netlink_sendmsg_creds(sock, msg, len, scm.creds);
	scm_destroy(&scm);
	return err;
}

/* ---- dumps and receive ---- */

/* A filled dump buffer goes through the reader's socket filter like any message: false when dropped. */
bool netlink_dump_queue(struct sock *sk, struct sk_buff *skb)
{
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
		return false;
	}
	__netlink_sendskb(sk, skb);
	return true;
}

// Runs one pass of a dump: fills one buffer and queues it, adding the closing message when the
// callback has finished. __netlink_dump_start runs the first pass and netlink_recvmsg the later
// ones, so the dump goes only as fast as it is read.
int netlink_dump(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_callback *cb;
	struct sk_buff *skb = nullptr;
	struct nlmsghdr *nlh;
	struct module *module;
	int err = -ENOBUFS;
	int alloc_min_size;
	int alloc_size;

again:
	skb = nullptr;
	mutex_lock(nlk->cb_mutex);
	if (!nlk->cb_running) {
		err = -EINVAL;
		goto errout_skb;
	}
	// No room at the reader: -ENOBUFS, and the dump stays open for a later pass.
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		goto errout_skb;

	cb = &nlk->cb;
	alloc_min_size = max_t(int, cb->min_dump_alloc, (int)NLMSG_GOODSIZE);
	// The largest read seen so far is tried first, without pressing for memory. If that fails, or
	// reads were small, the minimum size is allocated in the normal way.
	if (alloc_min_size < (int)nlk->max_recvmsg_len) {
		alloc_size = (int)nlk->max_recvmsg_len;
		skb = alloc_skb((unsigned int)alloc_size,
				(GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	}
	if (!skb) {
		alloc_size = alloc_min_size;
		skb = alloc_skb((unsigned int)alloc_size, GFP_KERNEL);
	}
	if (!skb)
		goto errout_skb;

	/* Exactly the chosen size is offered to the dump callback. */
	skb_reserve(skb, skb_tailroom(skb) - alloc_size);
	netlink_skb_set_owner_r(skb, sk);

	// Skipped when an earlier pass finished the dump but had no room left for the closing message.
	if (nlk->dump_done_errno > 0)
		nlk->dump_done_errno = cb->dump(skb, cb);

	// The closing message needs 16 bytes of header and 4 of status. With less room the buffer goes
	// out as it is, and the next pass writes only the closing message.
	if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size((int)sizeof(nlk->dump_done_errno))) {
		mutex_unlock(nlk->cb_mutex);
		/*
		 * Only a read starts the next pass, and a buffer the reader's
		 * filter dropped is never read: go on with the next one now.
		 */
		if (netlink_dump_queue(sk, skb))
			return 0;
		goto again;
	}

	nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
			sizeof(nlk->dump_done_errno), NLM_F_MULTI);
	if (WARN_ON(!nlh))
		goto errout_skb;
	// The callback's sequence number moved between passes, so the dumped data changed on the way;
	// the flag tells the reader that the result may be inconsistent.
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
	memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));

	netlink_dump_queue(sk, skb);

	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	// Kept in locals because a new dump may fill nlk->cb as soon as the mutex is free.
	module = cb->module;
	skb = cb->skb;
	mutex_unlock(nlk->cb_mutex);
	module_put(module);
	consume_skb(skb);
	return 0;

errout_skb:
	mutex_unlock(nlk->cb_mutex);
	kfree_skb(skb);
	return err;
}

int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	bool noblock = flags & MSG_DONTWAIT;
	size_t copied;
	struct sk_buff *skb, *data_skb;
	int err, ret;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	copied = 0;
	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (skb == nullptr)
		goto out;

	// Remembered for the buffer size of dumps, within the limit of NL_MAX_RECVMSG_LEN.
	nlk->max_recvmsg_len = max(nlk->max_recvmsg_len, len);
	nlk->max_recvmsg_len = min_t(size_t, nlk->max_recvmsg_len, NL_MAX_RECVMSG_LEN);

	/* A message with a 32-bit form (wireless events) carries it as its fragment list. */
	data_skb = skb;
	if (unlikely(skb_has_frag_list(skb)) && (flags & MSG_CMSG_COMPAT))
		data_skb = skb_shinfo(skb)->frag_list;

	copied = data_skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = copy_to_iter(data_skb->data, copied, &msg->msg_iter) == copied ? 0 : -EFAULT;

	if (msg->msg_name) {
		struct sockaddr_nl *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);

		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NETLINK_CB(skb).portid;
		addr->nl_groups = netlink_group_mask(NETLINK_CB(skb).dst_group);
		msg->msg_namelen = sizeof(*addr);
	}
	if (nlk->flags & NLK_F_PKTINFO) {
		struct nl_pktinfo info = { NETLINK_CB(skb).dst_group };

		put_cmsg(msg, SOL_NETLINK, NLSO_PKTINFO, sizeof(info), &info);
	}
	if ((nlk->flags & NLK_F_ALL_NSID) && NETLINK_CB(skb).nsid_is_set)
		put_cmsg(msg, SOL_NETLINK, NLSO_ALL_NSID, sizeof(int), &NETLINK_CB(skb).nsid);

	// A caller passing MSG_TRUNC learns the full length, even though no more than len bytes were
	// copied.
	if (flags & MSG_TRUNC)
		copied = data_skb->len;

	{
		struct scm_cookie scm;

		memset(&scm, 0, sizeof(scm));
		// The credentials were stored in the message when it was sent, so the sender may have
		// exited since.
		scm.creds = NETLINK_CB(skb).creds;
		scm_recv(sock, msg, &scm, flags);
	}
	kfree_skb(skb);

	// Tested after the buffer was freed and its charge returned. The next pass waits until at most
	// half the receive limit is in use: with a limit of 200000, until 100000 or less.
	if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
		ret = netlink_dump(sk);
		/*
		 * -EINVAL: another reader's pass ended the dump between the test
		 * above and the dump mutex. Nothing went wrong.
		 */
		if (ret && ret != -EINVAL) {
			sk->sk_err = -ret;
			sk->sk_error_report(sk);
		}
	}
out:
	// Also reached when nothing was received. Congestion ends only with an empty queue; until then
	// waking senders would be useless, since netlink_full still holds them back.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NLK_S_CONGESTED, &nlk->state);
	if (!test_bit(NLK_S_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
	return err ? err : (int)copied;
}

/* ---- options ---- */

int netlink_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int val = 0;
	int err;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// A shorter option leaves val at 0, which turns a switch off and is refused as a group number.
	if (optlen >= sizeof(int) && get_user(val, reinterpret_cast<unsigned int __user *>(optval)))
		return -EFAULT;

	switch (optname) {
	case NLSO_PKTINFO:
		if (val)
			nlk->flags |= NLK_F_PKTINFO;
		else
			nlk->flags &= ~NLK_F_PKTINFO;
		return 0;
	case NLSO_JOIN_GROUP:
	case NLSO_LEAVE_GROUP: {
		if (!netlink_allowed(sock, NL_CFG_USER_RECV))
			return -EPERM;
		// The protocol may have gained groups since the bitmap was made, so it is brought up to
		// date before the range check.
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		if (optname == NLSO_JOIN_GROUP && nlk->netlink_bind) {
			// Called before the table is grabbed, because callbacks may take the table lock; a
			// refusal leaves the membership unchanged.
			err = nlk->netlink_bind(sock_net(sk), (int)val);
			if (err)
				return err;
		}
		{
			TableGrab grab;
			netlink_update_socket_mc(nlk, val, optname == NLSO_JOIN_GROUP);
		}
		if (optname == NLSO_LEAVE_GROUP && nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), (int)val);
		return 0;
	}
	case NLSO_BCAST_ERROR:
		if (val)
			nlk->flags |= NLK_F_BCAST_ERROR;
		else
			nlk->flags &= ~NLK_F_BCAST_ERROR;
		return 0;
	case NLSO_NO_ENOBUFS:
		if (val) {
			nlk->flags |= NLK_F_NO_ENOBUFS;
			// A socket that wants no overrun errors should not stay shut because of an earlier
			// one, so the congestion is lifted and waiting senders are let on.
			clear_bit(NLK_S_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			nlk->flags &= ~NLK_F_NO_ENOBUFS;
		}
		return 0;
	case NLSO_ALL_NSID:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
			return -EPERM;
		if (val)
			nlk->flags |= NLK_F_ALL_NSID;
		else
			nlk->flags &= ~NLK_F_ALL_NSID;
		return 0;
	case NLSO_CAP_ACK:
		if (val)
			nlk->flags |= NLK_F_CAP_ACK;
		else
			nlk->flags &= ~NLK_F_CAP_ACK;
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	int len, val;
	u32 flag;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case NLSO_PKTINFO:
		flag = NLK_F_PKTINFO;
		break;
	case NLSO_BCAST_ERROR:
		flag = NLK_F_BCAST_ERROR;
		break;
	case NLSO_NO_ENOBUFS:
		flag = NLK_F_NO_ENOBUFS;
		break;
	case NLSO_CAP_ACK:
		flag = NLK_F_CAP_ACK;
		break;
	case NLSO_LIST_GROUPS: {
		int err = 0;

		// Being a table user keeps the bitmap in place and, unlike holding the lock, permits the
		// copies to user memory to sleep.
		netlink_lock_table();
		for (int pos = 0; (u32)pos * 8 < nlk->ngroups; pos += (int)sizeof(u32)) {
			if (len - pos < (int)sizeof(u32))
				break;
			// pos counts bytes in steps of 4 while the bitmap has 64-bit words: pos 4 is bit 32,
			// which is word 0 shifted right by 32.
			u32 word = (u32)(nlk->groups[(pos * 8) / BITS_PER_LONG] >> ((pos * 8) % BITS_PER_LONG));
			if (put_user(word, reinterpret_cast<u32 __user *>(optval + pos))) {
				err = -EFAULT;
				break;
			}
		}
		// The full size is reported even when the buffer was too short, so a caller can ask again
		// with enough room. 64 groups give 8 bytes.
		if (put_user((int)ALIGN(nlk->ngroups / 8, sizeof(u32)), optlen))
			err = -EFAULT;
		netlink_unlock_table();
		return err;
	}
	default:
		return -ENOPROTOOPT;
	}
	if (len < (int)sizeof(int))
		return -EINVAL;
	len = sizeof(int);
	val = nlk->flags & flag ? 1 : 0;
	if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int netlink_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int netlink_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int netlink_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int netlink_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int netlink_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }
ssize_t netlink_no_sendpage(struct socket *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }

const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = netlink_no_socketpair,
	.accept = netlink_no_accept,
	.getname = netlink_getname,
	.poll = datagram_poll,
	.ioctl = netlink_ioctl,
	.compat_ioctl = nullptr,
	.listen = netlink_no_listen,
	.shutdown = netlink_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = netlink_no_mmap,
	.sendpage = netlink_no_sendpage,
	.splice_read = nullptr,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
};

} // namespace

/* ---- messages and kernel services ---- */

extern "C" struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
	// The caller must have made sure of the room, since skb_put does not tolerate a lack of it.
	// nlmsg_len records the unpadded size.
	int size = nlmsg_msg_size(len);
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_ALIGN((unsigned int)size)));

	nlh->nlmsg_type = (u16)type;
	nlh->nlmsg_len = (u32)size;
	nlh->nlmsg_flags = (u16)flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	// A payload of 5 gives a size of 21, padded to 24. The 3 bytes in between are cleared so that
	// old memory contents do not reach the reader.
	if (NLMSG_ALIGN((unsigned int)size) - (unsigned int)size != 0)
		memset(reinterpret_cast<char *>(nlmsg_data(nlh)) + len, 0, NLMSG_ALIGN((unsigned int)size) - (unsigned int)size);
	return nlh;
}
EXPORT_SYMBOL(__nlmsg_put);

// Answers a request with its status, where 0 is a plain acknowledgement. in_skb must have come
// through netlink_unicast_kernel, which recorded the requesting socket read below.
extern "C" void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err)
{
	struct sk_buff *skb;
	struct nlmsghdr *rep;
	struct nlmsgerr *errmsg;
	size_t payload = sizeof(*errmsg);
	struct netlink_sock *nlk = nlk_sk(NETLINK_CB(in_skb).sk);

	/* Errors carry the whole request unless the requester asked for the header only. */
	if (err && !(nlk->flags & NLK_F_CAP_ACK))
		payload += nlmsg_len(nlh);

	skb = nlmsg_new(payload, GFP_KERNEL);
	if (!skb) {
		// Without memory for the answer, the requester at least finds ENOBUFS on its socket.
		struct sock *sk = netlink_lookup(sock_net(in_skb->sk), (int)in_skb->sk->sk_protocol,
						 NETLINK_CB(in_skb).portid);
		if (sk) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
			sock_put(sk);
		}
		return;
	}
	rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, (int)payload, 0);
	errmsg = static_cast<struct nlmsgerr *>(nlmsg_data(rep));
	errmsg->error = err;
	// The request follows the status, whole when room was added for its payload and otherwise as
	// its header alone.
	memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));
	netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}
EXPORT_SYMBOL(netlink_ack);

// Walks the messages packed into one buffer and calls cb for each request. A failed request is
// answered and the walk goes on with the next one; the function itself returns 0 throughout.
extern "C" int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *))
{
	while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		int err = 0;

		// A length below the header or beyond the buffer leaves no way to find the next message,
		// so the rest is dropped without an answer.
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		/* Only requests reach the handler; control messages never do. */
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE)
			err = cb(skb, nlh);
		// An error is answered even if no acknowledgement was asked for. -EINTR marks a request
		// whose answer is a dump.
		if (err != -EINTR && ((nlh->nlmsg_flags & NLM_F_ACK) || err))
			netlink_ack(skb, nlh, err);

		unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		// The last message may come without its padding: a length of 21 rounds up to 24, but only
		// the 21 bytes that are there can be pulled.
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}
EXPORT_SYMBOL(netlink_rcv_skb);

extern "C" int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
			    gfp_t flags)
{
	int err = 0;

	/* Every other path hands the buffer on: with nobody to tell it is let go here. */
	if (!group && !report) {
		consume_skb(skb);
		return 0;
	}
	if (group) {
		int exclude_portid = 0;

		if (report) {
			// The broadcast and the unicast report each use up a reference. The reporting port is
			// left out of the broadcast so that it does not get the message twice.
			atomic_inc(&skb->users);
			exclude_portid = (int)portid;
		}
		NETLINK_CB(skb).dst_group = group;
		err = netlink_broadcast(sk, skb, (u32)exclude_portid, group, flags);
		if (err > 0)
			err = 0;
	}
	if (report) {
		int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);

		// An empty group is no failure when there is a report to send: the result of the unicast
		// then counts.
		if (!err || err == -ESRCH)
			err = err2;
	}
	return err;
}
EXPORT_SYMBOL(nlmsg_notify);

extern "C" int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				    struct netlink_dump_control *control)
{
	struct netlink_callback *cb;
	struct sock *sk;
	struct netlink_sock *nlk;
	int ret;

	// The request has to outlive its handler, as cb->nlh points into it for the length of the
	// dump. The last pass, the destructor or the error path below drops this reference.
	atomic_inc(&skb->users);
	sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
	if (sk == nullptr) {
		ret = -ECONNREFUSED;
		goto error_free;
	}
	nlk = nlk_sk(sk);
	mutex_lock(nlk->cb_mutex);
	// One dump at a time per socket, since the state lives in the socket.
	if (nlk->cb_running) {
		ret = -EBUSY;
		goto error_unlock;
	}
	if (!try_module_get(control->module)) {
		ret = -EPROTONOSUPPORT;
		goto error_unlock;
	}
	cb = &nlk->cb;
	memset(cb, 0, sizeof(*cb));
	cb->start = control->start;
	cb->dump = control->dump;
	cb->done = control->done;
	cb->nlh = nlh;
	cb->data = control->data;
	cb->module = control->module;
	cb->min_dump_alloc = control->min_dump_alloc;
	cb->skb = skb;
	if (cb->start) {
		ret = cb->start(cb);
		if (ret) {
			// A failed start ends the matter here: cb_running is not set yet, so done will not be
			// called for it.
			module_put(cb->module);
			goto error_unlock;
		}
	}
	nlk->cb_running = true;
	nlk->dump_done_errno = NL_DUMP_MORE;
	mutex_unlock(nlk->cb_mutex);

	ret = netlink_dump(sk);
	sock_put(sk);
	/* -EINVAL: a reader's pass ran the dump to its end before this one. */
	if (ret && ret != -EINVAL)
		return ret;
	/* The requester's answer is the dump: no acknowledgement. */
	return -EINTR;

error_unlock:
	mutex_unlock(nlk->cb_mutex);
	sock_put(sk);
error_free:
	kfree_skb(skb);
	return ret;
}
EXPORT_SYMBOL(__netlink_dump_start);

namespace {

// Messages for a kernel socket go straight to its handler and are not queued, so this being called
// means a broken delivery path.
void netlink_data_ready(struct sock *)
{
	BUG();
}

} // namespace

// Creates a kernel socket for a protocol, and the first one also registers the protocol for
// programs. Null stands for any failure, with everything undone.
extern "C" struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
					       struct netlink_kernel_cfg *cfg)
{
	struct socket *sock;
	struct sock *sk;
	struct netlink_sock *nlk;
	struct listeners *listeners = nullptr;
	struct mutex *cb_mutex = cfg ? cfg->cb_mutex : nullptr;
	unsigned int groups;

	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, cb_mutex, unit, 1) < 0)
		goto out_sock_release_nosk;
	/* Counted like a user socket: release takes every socket off the count. */
	local_bh_disable();
	sock_prot_inuse_add(net, &netlink_proto, 1);
	local_bh_enable();

	sk = sock->sk;
	groups = cfg && cfg->groups >= NL_MIN_GROUPS ? cfg->groups : NL_MIN_GROUPS;
	// Allocated before the table is grabbed, because this allocation may sleep.
	listeners = static_cast<struct listeners *>(
		kzalloc(sizeof(*listeners) + listeners_words(groups) * sizeof(unsigned long), GFP_KERNEL));
	if (!listeners)
		goto out_sock_release;

	sk->sk_data_ready = netlink_data_ready;
	if (cfg && cfg->input)
		nlk_sk(sk)->netlink_rcv = cfg->input;
	// Port id 0 is the kernel's own address in each namespace.
	if (netlink_insert(sk, 0))
		goto out_sock_release;

	nlk = nlk_sk(sk);
	nlk->flags |= NLK_F_KERNEL;
	{
		TableGrab grab;
		struct netlink_table *tbl = &nl_table[unit];

		// Only the first kernel socket of a protocol sets its groups, callbacks and flags. Later
		// ones, such as those of other namespaces, just raise the count, and their listeners
		// bitmap is not needed.
		if (!tbl->registered) {
			tbl->groups = groups;
			rcu_assign_pointer(tbl->listeners, listeners);
			tbl->cb_mutex = cb_mutex;
			tbl->module = module;
			if (cfg) {
				tbl->bind = cfg->bind;
				tbl->unbind = cfg->unbind;
				tbl->flags = cfg->flags;
			}
			tbl->registered = 1;
		} else {
			kfree(listeners);
			tbl->registered++;
		}
	}
	return sk;

out_sock_release:
	kfree(listeners);
	// The kernel flag is not set on these paths yet, so the release leaves the protocol's
	// registration alone.
	netlink_kernel_release(sk);
	return nullptr;

out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}
EXPORT_SYMBOL(__netlink_kernel_create);

extern "C" void netlink_kernel_release(struct sock *sk)
{
	if (sk == nullptr || sk->sk_socket == nullptr)
		return;
	sock_release(sk->sk_socket);
}
EXPORT_SYMBOL(netlink_kernel_release);

// The caller holds the table grabbed. Only the listeners bitmap grows here; each socket's own
// bitmap follows when it next joins or binds groups.
extern "C" int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	struct listeners *old;

	if (groups < NL_MIN_GROUPS)
		groups = NL_MIN_GROUPS;
	// Compared in words: going from 32 to 64 groups stays within one word and needs no new bitmap.
	if (listeners_words(tbl->groups) < listeners_words(groups)) {
		struct listeners *n = static_cast<struct listeners *>(
			kzalloc(sizeof(*n) + listeners_words(groups) * sizeof(unsigned long), GFP_ATOMIC));
		if (!n)
			return -ENOMEM;
		old = rcu_dereference_protected(tbl->listeners, 1);
		if (old)
			memcpy(n->masks, old->masks, listeners_words(tbl->groups) * sizeof(unsigned long));
		rcu_assign_pointer(tbl->listeners, n);
		if (old)
			kfree_rcu(old, rcu);
	}
	tbl->groups = groups;
	/*
	 * A count that shrank left the words above it unmaintained, and the
	 * copy above took only the words of the shrunk count: sockets keep
	 * their bits above it, so the listeners are recomputed from them.
	 */
	netlink_update_listeners(sk);
	return 0;
}
EXPORT_SYMBOL(__netlink_change_ngroups);

extern "C" int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	TableGrab grab;
	return __netlink_change_ngroups(sk, groups);
}
EXPORT_SYMBOL(netlink_change_ngroups);

extern "C" void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	struct netlink_sock *nlk;
	struct hlist_node *tmp;

	// The safe form of the walk is needed because clearing a socket's last group unlinks it from
	// this list. The caller holds the table grabbed.
	hlist_for_each_entry_safe(nlk, tmp, &nl_table[ksk->sk_protocol].mc_list, sk.__sk_common.skc_bind_node) {
		if (group - 1 < nlk->ngroups)
			netlink_update_socket_mc(nlk, group, false);
	}
}
EXPORT_SYMBOL(__netlink_clear_multicast_users);

extern "C" bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
	// The sending task must have the capability in every case. When the message went out without
	// an explicit address, the opener of the socket must have had it too, so that a privileged
	// program writing to an inherited socket is not enough.
	return ((nsp->flags & NETLINK_SKB_DST) || netlink_opener_capable(nsp->sk, user_ns, cap)) &&
	       ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(__netlink_ns_capable);

extern "C" bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
	return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}
EXPORT_SYMBOL(netlink_ns_capable);

extern "C" bool netlink_capable(const struct sk_buff *skb, int cap)
{
	return netlink_ns_capable(skb, &init_user_ns, cap);
}
EXPORT_SYMBOL(netlink_capable);

extern "C" bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
	return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}
EXPORT_SYMBOL(netlink_net_capable);

// Returns the socket behind a file with a reference for the caller to drop, or an error pointer
// when the file is no netlink socket.
extern "C" struct sock *netlink_getsockbyfilp(struct file *filp)
{
	struct inode *inode = file_inode(filp);

	if (!S_ISSOCK(inode->i_mode))
		return static_cast<struct sock *>(ERR_PTR(-ENOTSOCK));
	struct sock *sock = SOCKET_I(inode)->sk;
	if (sock->sk_family != AF_NETLINK)
		return static_cast<struct sock *>(ERR_PTR(-EINVAL));
	sock_hold(sock);
	return sock;
}
EXPORT_SYMBOL(netlink_getsockbyfilp);

extern "C" int netlink_register_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_register_notifier);

extern "C" int netlink_unregister_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_unregister_notifier);

/* ---- /proc/net/netlink ---- */

namespace {

// The namespace part has to come first, because the seq_file helpers treat the start of the
// private area as a struct seq_net_private.
struct nl_seq_iter {
	struct seq_net_private p;
	struct rhashtable_iter hti;
	int link;
};

/* The next socket of the file's namespace, moving on through the protocols. */
void *netlink_seq_next_sk(struct seq_file *seq)
{
	struct nl_seq_iter *iter = static_cast<struct nl_seq_iter *>(seq->private_);
	struct netlink_sock *nlk;

	for (;;) {
		nlk = static_cast<struct netlink_sock *>(rhashtable_walk_next(&iter->hti));
		if (IS_ERR(nlk)) {
			if (PTR_ERR(nlk) == -EAGAIN)
				continue; /* a resize: go on */
			return nlk;
		}
		if (nlk) {
			if (net_eq(sock_net(&nlk->sk), seq_file_net(seq)))
				return nlk;
			continue;
		}
		// This protocol's table is exhausted. Its walk is closed before the next one opens; after
		// the last protocol link stands at MAX_LINKS and no walk is open.
		rhashtable_walk_stop(&iter->hti);
		rhashtable_walk_exit(&iter->hti);
		if (++iter->link >= MAX_LINKS)
			return nullptr;
		rhashtable_walk_enter(&nl_table[iter->link].hash, &iter->hti);
		rhashtable_walk_start(&iter->hti);
	}
}

void *netlink_seq_start(struct seq_file *seq, loff_t *posp)
{
	struct nl_seq_iter *iter = static_cast<struct nl_seq_iter *>(seq->private_);
	void *obj = SEQ_START_TOKEN;

	iter->link = 0;
	rhashtable_walk_enter(&nl_table[0].hash, &iter->hti);
	rhashtable_walk_start(&iter->hti);
	// Position 0 is the heading. For a later one the walk starts over and steps forward that many
	// sockets, so position 3 yields the third socket of the namespace.
	for (loff_t pos = *posp; pos && obj && !IS_ERR(obj); pos--)
		obj = netlink_seq_next_sk(seq);
	return obj;
}

void *netlink_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return netlink_seq_next_sk(seq);
}

void netlink_seq_stop(struct seq_file *seq, void *)
{
	struct nl_seq_iter *iter = static_cast<struct nl_seq_iter *>(seq->private_);

	// The walk has run through all protocols and has already closed itself.
	if (iter->link >= MAX_LINKS)
		return;
	rhashtable_walk_stop(&iter->hti);
	rhashtable_walk_exit(&iter->hti);
}

int netlink_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
		return 0;
	}
	struct sock *s = static_cast<struct sock *>(v);
	struct netlink_sock *nlk = nlk_sk(s);

	// One is taken off sk_wmem_alloc for the hold the socket has on itself, so an idle socket
	// shows 0.
	seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, s->sk_protocol, nlk->portid,
		   netlink_low_groups(nlk), atomic_read(&s->sk_rmem_alloc),
		   atomic_read(&s->sk_wmem_alloc) - 1, nlk->cb_running ? 1 : 0, atomic_read(&s->sk_refcnt),
		   atomic_read(&s->sk_drops), sock_i_ino(s));
	return 0;
}

const struct seq_operations netlink_seq_ops = {
	.start = netlink_seq_start,
	.stop = netlink_seq_stop,
	.next = netlink_seq_next,
	.show = netlink_seq_show,
};

int netlink_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &netlink_seq_ops, sizeof(struct nl_seq_iter));
}

const struct file_operations netlink_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netlink_seq_open,
	.release = seq_release_net,
};

int netlink_net_init(struct net *net)
{
	if (!proc_create("netlink", 0, net->proc_net, &netlink_seq_fops))
		return -ENOMEM;
	return 0;
}

void netlink_net_exit(struct net *net)
{
	remove_proc_entry("netlink", net->proc_net);
}

struct pernet_operations netlink_net_ops = {
	.list = {},
	.init = netlink_net_init,
	.exit = netlink_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

// Registers the protocol by which programs talk to each other. It has no kernel socket to do so,
// hence registered is set by hand.
void netlink_add_usersock_entry()
{
	auto *listeners = static_cast<struct listeners *>(
		kzalloc(sizeof(struct listeners) + listeners_words(NL_MIN_GROUPS) * sizeof(unsigned long), GFP_KERNEL));
	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");

	TableGrab grab;
	nl_table[NETLINK_USERSOCK].groups = NL_MIN_GROUPS;
	rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
	nl_table[NETLINK_USERSOCK].module = nullptr;
	nl_table[NETLINK_USERSOCK].registered = 1;
	// Lets programs send to other ports and groups without the capability; joining groups still
	// needs it.
	nl_table[NETLINK_USERSOCK].flags = NL_CFG_USER_SEND;
}

int netlink_proto_init()
{
	int err = proto_register(&netlink_proto, 0);

	if (err)
		return err;
	nl_table = static_cast<struct netlink_table *>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
	if (!nl_table)
		goto panic;
	for (int i = 0; i < MAX_LINKS; i++) {
		if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0)
			goto panic;
	}
	// The table is complete before the family is registered, since programs can create sockets
	// from that moment on.
	netlink_add_usersock_entry();
	sock_register(&netlink_family_ops);
	register_pernet_subsys(&netlink_net_ops);
	return 0;
panic:
	panic("netlink_init: Cannot allocate nl_table\n");
}

} // namespace

// Early in the start-up, because __netlink_kernel_create insists on nl_table being there when
// other subsystems create their sockets.
core_initcall(netlink_proto_init);
