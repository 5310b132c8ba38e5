/*
 * Packet sockets: direct access to link-layer frames for privileged
 * programs. SOCK_RAW sockets see and send whole frames, SOCK_DGRAM sockets
 * frames without their link-layer header (built from the destination
 * address on send), SOCK_PACKET sockets are the older interface that names
 * devices by name.
 *
 * A socket receives through its own packet_type hook, registered with the
 * device layer while the socket is bound to a non-zero protocol ("running"):
 * on one device or on all of them. Frames the system sends reach the hook
 * through the transmit taps as PACKET_OUTGOING; frames received as what the
 * device layer classed them.
 *
 * Locks: bind_lock guards the hook state (running, num, ifindex, the hook's
 * type and device, cached_dev); the device notifier and bind both take it.
 * The receive functions run without it: the hook is unregistered and
 * synchronize_net() waits for them before its state is reused. The receive
 * statistics and the queue change under the receive-queue lock. Memberships
 * change under the routing-configuration lock.
 */
#include <net/ip.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/bpf.h>
#include <net/arp.h>
#include <varno/inetdevice.h>
#include <varno/flow_dissector.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/net_utils.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/poll.h>
#include <varno/prandom.h>
#include <varno/proc_fs.h>
#include <varno/ratelimit.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/scm.h>
#include <varno/seq_file_net.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/datagram.h>
#include <varno/ethtool.h>
#include <varno/mm_fault.h>
#include <varno/timekeeping.h>
#include <varno/vmalloc.h>
#include <varno/sock_opts.h>
#include <varno/socket.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/sockios.h>
#include <net/ip_fib.h>
#include "internal.h"

static_assert(offsetof(struct packet_sock, sk) == 0);

/*
 * What a queued frame carries in its control block: the address the
 * receiver reads back, whose family and protocol fields hold instead the
 * length the frame had before the snapshot cut it (the protocol is the
 * frame's own). The hardware address may run past sll_addr up to the
 * longest one a device has; the drop count of the socket layer rides in
 * the last four bytes.
 */
struct packet_skb_cb {
	union {
		struct sockaddr_pkt pkt;
		union {
			unsigned int origlen;
			struct sockaddr_ll ll;
		} sa;
	} sa;
};
static_assert(sizeof(struct packet_skb_cb) + MAX_ADDR_LEN - 8 <= sizeof(((struct sk_buff *)nullptr)->cb) - sizeof(u32));

static inline struct packet_skb_cb *PACKET_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct packet_skb_cb *>(skb->cb);
}

/* Room levels of the receive side. */
enum {
	ROOM_NONE,
	ROOM_LOW,
	ROOM_NORMAL,
};

/* The operations of SOCK_RAW and SOCK_DGRAM sockets, and of SOCK_PACKET ones (defined at the end). */
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;

namespace {

constinit int packet_net_id;

constinit struct proto packet_proto = {
	.obj_size = sizeof(struct packet_sock),
	.name = "PACKET",
};

inline u16 be16_to_host(__be16 v)
{
	return (u16)((v >> 8) | (v << 8));
}

/* ---- the receive hook ---- */

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);

/* ---- fanout groups ---- */

constinit DEFINE_MUTEX(fanout_mutex);
constinit struct list_head fanout_list = LIST_HEAD_INIT(fanout_list);

int __packet_rcv_has_room(const struct packet_sock *po, const struct sk_buff *skb);
int packet_rcv_has_room(struct packet_sock *po, const struct sk_buff *skb);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int tpacket_snd(struct packet_sock *po, struct msghdr *msg);
int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring);

void __fanout_link(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	SpinLock g(f->lock);

	f->arr[f->num_members] = sk;
	smp_wmb();
	WRITE_ONCE(f->num_members, f->num_members + 1);
	if (f->num_members == 1)
		dev_add_pack(&f->prot_hook);
}

void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	SpinLock g(f->lock);
	unsigned int i;

	for (i = 0; i < f->num_members; i++) {
		if (f->arr[i] == sk)
			break;
	}
	BUG_ON(i >= f->num_members);
	/* The old last slot keeps its pointer: a reader with a stale count still finds a live socket. */
	f->arr[i] = f->arr[f->num_members - 1];
	WRITE_ONCE(f->num_members, f->num_members - 1);
	if (f->num_members == 0)
		__dev_remove_pack(&f->prot_hook);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
	if (sk->sk_family != PF_PACKET)
		return false;
	return ptype->af_packet_priv == pkt_sk(sk)->fanout;
}

/* A flow counted in more than half of the member's recent history is huge. */
bool fanout_flow_is_huge(struct packet_sock *po, struct sk_buff *skb)
{
	const u32 rxhash = skb_get_hash(skb);
	int count = 0;

	for (u32 h : po->rollover->history)
		if (READ_ONCE(h) == rxhash)
			count++;
	WRITE_ONCE(po->rollover->history[prandom_u32_max(ARRAY_SIZE(po->rollover->history))], rxhash);
	return count > (int)(ARRAY_SIZE(po->rollover->history) >> 1);
}

unsigned int fanout_demux_rollover(struct packet_fanout *f, struct sk_buff *skb, unsigned int idx, bool try_self,
				   unsigned int num)
{
	struct packet_sock *po = pkt_sk(f->arr[idx]), *po_skip = nullptr;
	int room = ROOM_NONE;

	if (try_self) {
		room = packet_rcv_has_room(po, skb);
		if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb)))
			return idx;
		po_skip = po;
	}

	unsigned int i, j;
	i = j = min_t(unsigned int, (unsigned int)READ_ONCE(po->rollover->sock), num - 1);
	do {
		struct packet_sock *po_next = pkt_sk(f->arr[i]);

		if (po_next != po_skip && !READ_ONCE(po_next->pressure) &&
		    packet_rcv_has_room(po_next, skb) == ROOM_NORMAL) {
			if (i != j)
				WRITE_ONCE(po->rollover->sock, (int)i);
			atomic_long_add(1, &po->rollover->num);
			if (room == ROOM_LOW)
				atomic_long_add(1, &po->rollover->num_huge);
			return i;
		}
		if (++i == num)
			i = 0;
	} while (i != j);
	atomic_long_add(1, &po->rollover->num_failed);
	return idx;
}

unsigned int fanout_demux_bpf(struct packet_fanout *f, struct sk_buff *skb, unsigned int num)
{
	unsigned int ret = 0;

	rcu_read_lock();
	struct bpf_prog *prog = rcu_dereference(f->bpf_prog);
	if (prog)
		ret = bpf_prog_run_save_cb(prog, skb) % num;
	rcu_read_unlock();
	return ret;
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev)
{
	auto *f = static_cast<struct packet_fanout *>(pt->af_packet_priv);
	unsigned int idx, num = READ_ONCE(f->num_members);

	if (dev_net(dev) != f->net || !num) {
		kfree_skb(skb);
		return 0;
	}
	/* With the defragment flag, a group sees whole IPv4 datagrams, so a flow hash covers the ports. */
	if (f->flags & PACKET_FANOUT_FLAG_DEFRAG) {
		skb = ip_check_defrag(dev_net(dev), skb, IP_DEFRAG_AF_PACKET);
		if (!skb)
			return 0;
	}
	smp_rmb();
	switch (f->type) {
	case PACKET_FANOUT_LB:
		idx = (unsigned int)atomic_inc_return(&f->rr_cur) % num;
		break;
	case PACKET_FANOUT_CPU:
		idx = (unsigned int)smp_processor_id() % num;
		break;
	case PACKET_FANOUT_RND:
		idx = (unsigned int)(((u64)prandom_u32() * num) >> 32);
		break;
	case PACKET_FANOUT_QM:
		idx = (unsigned int)(u16)(skb->queue_mapping - 1) % num;
		break;
	case PACKET_FANOUT_ROLLOVER:
		idx = fanout_demux_rollover(f, skb, 0, false, num);
		break;
	case PACKET_FANOUT_CBPF:
	case PACKET_FANOUT_EBPF:
		idx = fanout_demux_bpf(f, skb, num);
		break;
	case PACKET_FANOUT_HASH:
	default:
		idx = (unsigned int)(((u64)__skb_get_hash_symmetric(skb) * num) >> 32);
		break;
	}
	if (f->flags & PACKET_FANOUT_FLAG_ROLLOVER)
		idx = fanout_demux_rollover(f, skb, idx, true, num);

	struct packet_sock *po = pkt_sk(f->arr[idx]);
	return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

void __fanout_set_data_bpf(struct packet_fanout *f, struct bpf_prog *new_prog)
{
	struct bpf_prog *old;

	{
		SpinLock g(f->lock);
		old = rcu_dereference_protected(f->bpf_prog, true);
		rcu_assign_pointer(f->bpf_prog, new_prog);
	}
	if (old) {
		synchronize_net();
		bpf_prog_destroy(old);
	}
}

void fanout_release_data(struct packet_fanout *f)
{
	if (f->type == PACKET_FANOUT_CBPF || f->type == PACKET_FANOUT_EBPF)
		__fanout_set_data_bpf(f, nullptr);
}

/* Only program groups take a program; a member whose filter is locked may not change theirs. */
int fanout_set_data(struct packet_sock *po, char __user *data, unsigned int len)
{
	const u8 type = po->fanout->type;

	if (type != PACKET_FANOUT_CBPF && type != PACKET_FANOUT_EBPF)
		return -EINVAL;
	if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	switch (type) {
	case PACKET_FANOUT_CBPF: {
		struct sock_fprog fprog;
		struct bpf_prog *new_prog;

		if (len != sizeof(fprog))
			return -EINVAL;
		if (copy_from_user(&fprog, data, len))
			return -EFAULT;
		int err = bpf_prog_create_from_user(&new_prog, &fprog, nullptr, false);
		if (err)
			return err;
		__fanout_set_data_bpf(po->fanout, new_prog);
		return 0;
	}
	case PACKET_FANOUT_EBPF: {
		u32 fd;

		if (len != sizeof(fd))
			return -EINVAL;
		if (copy_from_user(&fd, data, len))
			return -EFAULT;
		/* A loaded socket-filter program, named by its descriptor; the group holds a reference. */
		struct bpf_prog *new_prog = bpf_prog_get_type(fd, BPF_PROG_TYPE_SOCKET_FILTER);
		if (IS_ERR(new_prog))
			return (int)PTR_ERR(new_prog);
		__fanout_set_data_bpf(po->fanout, new_prog);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f, *match = nullptr;
	struct packet_rollover *rollover = nullptr;
	u8 type = type_flags & 0xff;
	u8 flags = type_flags >> 8;
	int err;

	if (type > PACKET_FANOUT_EBPF)
		return -EINVAL;
	if (type == PACKET_FANOUT_ROLLOVER && (flags & PACKET_FANOUT_FLAG_ROLLOVER))
		return -EINVAL;

	MutexGuard g(fanout_mutex);
	if (po->fanout)
		return -EALREADY;
	if (type == PACKET_FANOUT_ROLLOVER || (flags & PACKET_FANOUT_FLAG_ROLLOVER)) {
		rollover = static_cast<struct packet_rollover *>(kzalloc(sizeof(*rollover), GFP_KERNEL));
		if (!rollover)
			return -ENOMEM;
	}
	list_for_each_entry(f, &fanout_list, list) {
		if (f->id == id && f->net == sock_net(sk)) {
			match = f;
			break;
		}
	}
	err = -EINVAL;
	if (match && match->flags != flags)
		goto out;
	if (!match) {
		err = -ENOMEM;
		match = static_cast<struct packet_fanout *>(kzalloc(sizeof(*match), GFP_KERNEL));
		if (!match)
			goto out;
		match->net = sock_net(sk);
		match->id = id;
		match->type = type;
		match->flags = flags;
		if (type == PACKET_FANOUT_LB)
			atomic_set(&match->rr_cur, 0);
		else
			RCU_INIT_POINTER(match->bpf_prog, nullptr);
		INIT_LIST_HEAD(&match->list);
		spin_lock_init(&match->lock);
		atomic_set(&match->sk_ref, 0);
		match->prot_hook.type = po->prot_hook.type;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.func = packet_rcv_fanout;
		match->prot_hook.af_packet_priv = match;
		match->prot_hook.id_match = match_fanout_group;
		list_add(&match->list, &fanout_list);
	}
	err = -EINVAL;
	{
		SpinLock b(po->bind_lock);
		if (po->running && match->type == type && match->prot_hook.type == po->prot_hook.type &&
		    match->prot_hook.dev == po->prot_hook.dev) {
			err = -ENOSPC;
			if (atomic_read(&match->sk_ref) < PACKET_FANOUT_MAX) {
				__dev_remove_pack(&po->prot_hook);
				po->fanout = match;
				po->rollover = rollover;
				rollover = nullptr;
				atomic_inc(&match->sk_ref);
				__fanout_link(sk, po);
				err = 0;
			}
		}
	}
	if (err && !atomic_read(&match->sk_ref)) {
		list_del(&match->list);
		kfree(match);
	}
out:
	kfree(rollover);
	return err;
}

/* Leave the group: the group itself when this was its last member (to be freed after a grace period). */
struct packet_fanout *fanout_release(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	MutexGuard g(fanout_mutex);
	struct packet_fanout *f = po->fanout;

	if (!f)
		return nullptr;
	po->fanout = nullptr;
	if (atomic_dec_and_test(&f->sk_ref)) {
		list_del(&f->list);
		return f;
	}
	return nullptr;
}

/* Callers hold bind_lock. */
void register_prot_hook(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);

	if (po->running)
		return;
	if (po->fanout)
		__fanout_link(sk, po);
	else
		dev_add_pack(&po->prot_hook);
	sock_hold(sk);
	po->running = 1;
}

/*
 * Callers hold bind_lock and the hook is running. With sync, bind_lock is
 * dropped around the wait for receive paths in flight.
 */
void __unregister_prot_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = pkt_sk(sk);

	po->running = 0;
	if (po->fanout)
		__fanout_unlink(sk, po);
	else
		__dev_remove_pack(&po->prot_hook);
	__sock_put(sk);
	if (sync) {
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

void unregister_prot_hook(struct sock *sk, bool sync)
{
	if (pkt_sk(sk)->running)
		__unregister_prot_hook(sk, sync);
}

struct net_device *packet_cached_dev_get(struct packet_sock *po)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = rcu_dereference(po->cached_dev);
	if (likely(dev))
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

/*
 * A device name in the 14 bytes of the old address formats: all of them
 * used for a long name (no terminator then), the rest left as it is.
 */
void packet_copy_devname(char *to, const struct net_device *dev)
{
	memcpy(to, dev->name, strnlen(dev->name, 14));
}

/* Report a network-down error to the socket's owner, unless it is going away. */
void packet_report_netdown(struct sock *sk)
{
	sk->sk_err = ENETDOWN;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
}

/* ---- memberships ---- */

int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	case PACKET_MR_UNICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	default:
		return 0;
	}
}

/*
 * Drop memberships, caller holding the rtnl lock: with gone, every one on
 * that device, which is already unlisted when it unregisters and so is
 * undone on the device itself; without, all of them, each on its device
 * if that is still listed.
 */
void packet_drop_memberships(struct packet_sock *po, struct net *net, struct net_device *gone)
{
	struct packet_mclist **mlp = &po->mclist;

	while (struct packet_mclist *ml = *mlp) {
		if (gone && ml->ifindex != gone->ifindex) {
			mlp = &ml->next;
			continue;
		}
		*mlp = ml->next;
		if (struct net_device *dev = gone ?: __dev_get_by_index(net, ml->ifindex))
			packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
}

void packet_flush_mclist(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);

	if (!po->mclist)
		return;
	RtnlGuard rtnl;
	packet_drop_memberships(po, sock_net(sk), nullptr);
}

bool packet_mclist_match(const struct packet_mclist *ml, const struct packet_mreq_max *mreq)
{
	return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
	       memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

int packet_mc_add(struct sock *sk, const struct packet_mreq_max *mreq)
{
	struct packet_sock *po = pkt_sk(sk);
	RtnlGuard rtnl;
	struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);

	if (!dev)
		return -ENODEV;
	if (mreq->mr_alen > dev->addr_len)
		return -EINVAL;
	auto *i = static_cast<struct packet_mclist *>(kmalloc(sizeof(struct packet_mclist), GFP_KERNEL));
	if (!i)
		return -ENOBUFS;
	for (struct packet_mclist *ml = po->mclist; ml; ml = ml->next) {
		if (packet_mclist_match(ml, mreq)) {
			ml->count++;
			kfree(i);
			return 0;
		}
	}
	i->type = mreq->mr_type;
	i->ifindex = mreq->mr_ifindex;
	i->alen = mreq->mr_alen;
	memset(i->addr, 0, sizeof(i->addr));
	memcpy(i->addr, mreq->mr_address, i->alen);
	i->count = 1;
	i->next = po->mclist;
	po->mclist = i;
	int err = packet_dev_mc(dev, i, 1);
	if (err) {
		po->mclist = i->next;
		kfree(i);
	}
	return err;
}

int packet_mc_drop(struct sock *sk, const struct packet_mreq_max *mreq)
{
	RtnlGuard rtnl;

	for (struct packet_mclist **mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
		struct packet_mclist *ml = *mlp;

		if (!packet_mclist_match(ml, mreq))
			continue;
		if (--ml->count == 0) {
			*mlp = ml->next;
			if (struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
				packet_dev_mc(dev, ml, -1);
			kfree(ml);
		}
		break;
	}
	return 0;
}

/* ---- creation, binding and release ---- */

void packet_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_error_queue);
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("Attempt to release alive packet socket: %p\n", sk);
		return;
	}
}

int packet_do_bind(struct sock *sk, const char *name, int ifindex, __be16 proto)
{
	struct packet_sock *po = pkt_sk(sk);
	struct net_device *dev_curr;
	struct net_device *dev = nullptr;
	bool need_rehook;
	bool unlisted = false;
	int ret = 0;

	lock_sock(sk);
	spin_lock(&po->bind_lock);
	rcu_read_lock();

	/*
	 * Protocol 0 keeps the socket's, read here: a ring change or bind
	 * holding the socket has it at 0 for the moment.
	 */
	if (!proto)
		proto = po->num;
	if (po->fanout) {
		ret = -EINVAL;
		goto out_unlock;
	}
	if (name) {
		dev = dev_get_by_name_rcu(sock_net(sk), name);
		if (!dev) {
			ret = -ENODEV;
			goto out_unlock;
		}
	} else if (ifindex) {
		dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
		if (!dev) {
			ret = -ENODEV;
			goto out_unlock;
		}
	}
	if (dev)
		dev_hold(dev);

	dev_curr = po->prot_hook.dev;
	/*
	 * A socket whose device went away has no device left on its hook, as
	 * one bound to every device has: a bind to every device still has to
	 * bring it back.
	 */
	need_rehook = po->prot_hook.type != proto || dev_curr != dev || po->ifindex == -1;
	if (need_rehook) {
		if (po->running) {
			rcu_read_unlock();
			/* A device coming up meanwhile must not register the hook again. */
			po->num = 0;
			__unregister_prot_hook(sk, true);
			rcu_read_lock();
			dev_curr = po->prot_hook.dev;
			if (dev)
				unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
		}
		po->num = proto;
		po->prot_hook.type = proto;
		if (unlikely(unlisted)) {
			dev_put(dev);
			po->prot_hook.dev = nullptr;
			po->ifindex = -1;
			rcu_assign_pointer(po->cached_dev, nullptr);
		} else {
			po->prot_hook.dev = dev;
			po->ifindex = dev ? dev->ifindex : 0;
			rcu_assign_pointer(po->cached_dev, dev);
		}
	}
	/* The hook's previous device, or (nothing changed) the reference just taken. */
	if (dev_curr)
		dev_put(dev_curr);

	if (proto == 0 || !need_rehook)
		goto out_unlock;
	if (!unlisted && (!dev || (dev->flags & IFF_UP)))
		register_prot_hook(sk);
	else
		packet_report_netdown(sk);

out_unlock:
	rcu_read_unlock();
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return ret;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
	struct sock *sk = sock->sk;

	if (addr_len < (int)sizeof(struct sockaddr_ll))
		return -EINVAL;
	if (sll->sll_family != AF_PACKET)
		return -EINVAL;
	return packet_do_bind(sk, nullptr, sll->sll_ifindex, sll->sll_protocol);
}

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	char name[15];

	if (addr_len != (int)sizeof(struct sockaddr))
		return -EINVAL;
	memcpy(name, uaddr->sa_data, 14);
	name[14] = 0;
	return packet_do_bind(sock->sk, name, 0, 0);
}

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	struct packet_sock *po = pkt_sk(sk);
	struct net *net = sock_net(sk);
	struct netns_packet *pn = packet_net(net);

	{
		MutexGuard g(pn->sklist_lock);
		hlist_del_init_rcu(&sk->sk_node);
	}
	__sock_put(sk);
	sock_prot_inuse_add(net, &packet_proto, -1);

	{
		SpinLock g(po->bind_lock);
		/*
		 * A device event that found the socket on the list before it
		 * left may still be waiting for this lock: with no protocol
		 * left, a device coming up does not hook the socket again.
		 */
		po->num = 0;
		unregister_prot_hook(sk, false);
		rcu_assign_pointer(po->cached_dev, nullptr);
		if (po->prot_hook.dev) {
			dev_put(po->prot_hook.dev);
			po->prot_hook.dev = nullptr;
		}
	}
	packet_flush_mclist(sk);
	if (po->rx_ring.pg_vec || po->tx_ring.pg_vec) {
		union tpacket_req_u req_u;

		memset(&req_u, 0, sizeof(req_u));
		if (po->rx_ring.pg_vec)
			packet_set_ring(sk, &req_u, 1, 0);
		memset(&req_u, 0, sizeof(req_u));
		if (po->tx_ring.pg_vec)
			packet_set_ring(sk, &req_u, 1, 1);
	}
	struct packet_fanout *f = fanout_release(sk);
	/* Receive paths and /proc readers that still see the socket finish first. */
	synchronize_net();
	kfree(po->rollover);
	po->rollover = nullptr;
	if (f) {
		fanout_release_data(f);
		kfree(f);
	}

	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	free_percpu(po->tx_ring.pending_refcnt);
	po->tx_ring.pending_refcnt = nullptr;
	sock_put(sk);
	return 0;
}

int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk;
	struct packet_sock *po;
	__be16 proto = (__be16)protocol;

	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;

	sock->state = SS_UNCONNECTED;
	sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto, kern);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(sock, sk);

	po = pkt_sk(sk);
	sk->sk_family = PF_PACKET;
	po->num = proto;
	po->xmit = dev_queue_xmit;
	po->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
	if (!po->tx_ring.pending_refcnt) {
		sk_free(sk);
		sock->sk = nullptr;
		return -ENOBUFS;
	}
	RCU_INIT_POINTER(po->cached_dev, nullptr);
	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	po->rollover = nullptr;
	po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->prot_hook.af_packet_priv = sk;
	if (proto) {
		po->prot_hook.type = proto;
		SpinLock g(po->bind_lock);
		register_prot_hook(sk);
	}

	struct netns_packet *pn = packet_net(net);
	{
		MutexGuard g(pn->sklist_lock);
		hlist_add_head_rcu(&sk->sk_node, &pn->sklist);
		sock_hold(sk);
	}
	sock_prot_inuse_add(net, &packet_proto, 1);
	return 0;
}

/* ---- device events ---- */

int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct netns_packet *pn = packet_net(net);
	struct sock *sk;

	if (msg != NETDEV_UNREGISTER && msg != NETDEV_DOWN && msg != NETDEV_UP)
		return NOTIFIER_RESULT_DONE;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &pn->sklist, sk_node) {
		struct packet_sock *po = pkt_sk(sk);

		switch (msg) {
		case NETDEV_UNREGISTER:
			if (po->mclist)
				packet_drop_memberships(po, net, dev);
			[[fallthrough]];
		case NETDEV_DOWN:
			if (dev->ifindex == po->ifindex) {
				SpinLock g(po->bind_lock);
				/* A bind that held the lock meanwhile may have moved the socket elsewhere. */
				if (dev->ifindex != po->ifindex)
					break;
				if (po->running) {
					__unregister_prot_hook(sk, false);
					packet_report_netdown(sk);
				}
				if (msg == NETDEV_UNREGISTER) {
					po->ifindex = -1;
					rcu_assign_pointer(po->cached_dev, nullptr);
					if (po->prot_hook.dev)
						dev_put(po->prot_hook.dev);
					po->prot_hook.dev = nullptr;
				}
			}
			break;
		case NETDEV_UP:
			if (dev->ifindex == po->ifindex) {
				SpinLock g(po->bind_lock);
				if (dev->ifindex == po->ifindex && po->num)
					register_prot_hook(sk);
			}
			break;
		}
	}
	rcu_read_unlock();
	return NOTIFIER_RESULT_DONE;
}

/* ---- names and ioctls ---- */

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;

	if (peer)
		return -EOPNOTSUPP;
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
	rcu_read_lock();
	if (struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->ifindex))
		packet_copy_devname(uaddr->sa_data, dev);
	rcu_read_unlock();
	*uaddr_len = sizeof(*uaddr);
	return 0;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);

	if (peer)
		return -EOPNOTSUPP;
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = po->ifindex;
	sll->sll_protocol = po->num;
	sll->sll_pkttype = 0;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
	if (dev) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len;
		/* The caller's buffer is a full socket address: a longer hardware address runs past sll_addr. */
		memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
	} else {
		sll->sll_hatype = 0;
		sll->sll_halen = 0;
	}
	rcu_read_unlock();
	*uaddr_len = (int)offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
	return 0;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int __user *argp = reinterpret_cast<int __user *>(arg);

	switch (cmd) {
	case TIOCOUTQ: {
		int amount = sk_wmem_alloc_get(sk);

		return put_user(amount, argp);
	}
	case FIONREAD: {
		int amount = 0;
		{
			SpinLockIrqSave g(sk->sk_receive_queue.lock);
			if (struct sk_buff *skb = skb_peek(&sk->sk_receive_queue))
				amount = (int)skb->len;
		}
		return put_user(amount, argp);
	}
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, reinterpret_cast<struct timeval __user *>(arg));
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, reinterpret_cast<struct timespec __user *>(arg));
	/* The IPv4 interface-address and ARP requests are answered as an IPv4 socket would. */
	case 0x8914 ... 0x891c:
		return devinet_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	case 0x8953 ... 0x8955:
		return arp_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	case SIOCADDRT:
	case SIOCDELRT:
		return ip_rt_ioctl(sock_net(sk), cmd, reinterpret_cast<void __user *>(arg));
	default:
		return -ENOIOCTLCMD;
	}
}

/* ---- receive ---- */

/* ---- ring frames ---- */

/* A frame or a version-3 packet header in a ring, in the socket's version. */
union tpacket_uhdr {
	struct tpacket_hdr *h1;
	struct tpacket2_hdr *h2;
	struct tpacket3_hdr *h3;
	void *raw;
};

/* A block's descriptor leaves room for the private area, 8-byte aligned, before its first packet. */
constexpr u64 blk_plus_priv(u64 sizeof_priv)
{
	return BLK_HDR_LEN + ((sizeof_priv + 7) & ~7ULL);
}

constexpr unsigned int up8(unsigned int x)
{
	return (x + 7u) & ~7u;
}

/* Frames keep their status in the version's width; version-3 rings keep it per block and never come here. */
void __packet_set_status(const struct packet_sock *po, void *frame, int status)
{
	union tpacket_uhdr h;

	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		WRITE_ONCE(h.h1->tp_status, (unsigned long)(unsigned int)status);
		break;
	case TPACKET_V2:
		WRITE_ONCE(h.h2->tp_status, (u32)status);
		break;
	default:
		BUG();
	}
	smp_wmb();
}

/* The bits a completion may add to a transmit frame's status besides available. */
constexpr int TP_STATUS_TS_MASK = (int)(TP_STATUS_TS_SOFTWARE | TP_STATUS_TS_RAW_HARDWARE);

int __packet_get_status(const struct packet_sock *po, void *frame)
{
	union tpacket_uhdr h;

	smp_rmb();
	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		return (int)READ_ONCE(h.h1->tp_status);
	case TPACKET_V2:
		return (int)READ_ONCE(h.h2->tp_status);
	default:
		BUG();
	}
}

/* The frame at position if its status is the one asked for. */
void *packet_lookup_frame(const struct packet_sock *po, const struct packet_ring_buffer *rb, unsigned int position,
			  int status)
{
	unsigned int block = position / rb->frames_per_block;
	unsigned int frame = position % rb->frames_per_block;
	char *h = rb->pg_vec[block].buffer + frame * rb->frame_size;

	return __packet_get_status(po, h) == status ? h : nullptr;
}

void *packet_current_frame(const struct packet_sock *po, const struct packet_ring_buffer *rb, int status)
{
	return packet_lookup_frame(po, rb, rb->head, status);
}

void packet_increment_head(struct packet_ring_buffer *rb)
{
	rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0;
}

struct tpacket_block_desc *prb_block(const struct tpacket_kbdq_core *pkc, unsigned int index)
{
	return reinterpret_cast<struct tpacket_block_desc *>(pkc->pkbdq[index].buffer);
}

u32 prb_block_status(const struct tpacket_block_desc *pbd)
{
	smp_rmb();
	return READ_ONCE(pbd->hdr.bh1.block_status);
}

/* The ring's room, a quarter of it ahead of the slot receive fills next. */
bool __tpacket_has_room(const struct packet_sock *po, int pow_off)
{
	unsigned int len = po->rx_ring.frame_max + 1, idx = po->rx_ring.head;

	if (pow_off)
		idx += len >> pow_off;
	if (idx >= len)
		idx -= len;
	return packet_lookup_frame(po, &po->rx_ring, idx, TP_STATUS_KERNEL);
}

bool __tpacket_v3_has_room(const struct packet_sock *po, int pow_off)
{
	const struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	unsigned int len = pkc->knum_blocks, idx = pkc->kactive_blk_num;

	if (pow_off)
		idx += len >> pow_off;
	if (idx >= len)
		idx -= len;
	return prb_block_status(prb_block(pkc, idx)) == TP_STATUS_KERNEL;
}

/* Sum of the transmit frames handed to devices and not yet completed. */
unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
	unsigned int *counters = rb->pending_refcnt, refcnt = 0;
	int cpu;

	if (!counters)
		return 0;
	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(counters, cpu);
	return refcnt;
}

/* The socket's filter decides how much of the frame to keep: 0 drops it. */
unsigned int run_filter(struct sk_buff *skb, const struct sock *sk, unsigned int res)
{
	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter)
		res = bpf_prog_run_save_cb(filter->prog, skb);
	rcu_read_unlock();
	return res;
}

/*
 * Callers hold the receive-queue lock, under which a ring comes and goes:
 * while one is removed the hook's function still names the ring receive
 * for a moment, so a removed ring is told by its blocks being gone.
 */
int __packet_rcv_has_room(const struct packet_sock *po, const struct sk_buff *skb)
{
	const struct sock *sk = &po->sk;

	if (po->prot_hook.func == tpacket_rcv && po->rx_ring.pg_vec) {
		const bool v3 = po->tp_version == TPACKET_V3;

		if (v3 ? __tpacket_v3_has_room(po, 2) : __tpacket_has_room(po, 2))
			return ROOM_NORMAL;
		if (v3 ? __tpacket_v3_has_room(po, 0) : __tpacket_has_room(po, 0))
			return ROOM_LOW;
		return ROOM_NONE;
	}
	int avail = sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc) - (skb ? (int)skb->truesize : 0);

	if (avail > (sk->sk_rcvbuf >> 2))
		return ROOM_NORMAL;
	if (avail > 0)
		return ROOM_LOW;
	return ROOM_NONE;
}

int packet_rcv_has_room(struct packet_sock *po, const struct sk_buff *skb)
{
	int ret;
	{
		SpinLockIrqSave g(po->sk.sk_receive_queue.lock);
		ret = __packet_rcv_has_room(po, skb);
	}
	bool has_room = ret == ROOM_NORMAL;
	if (READ_ONCE(po->pressure) == has_room)
		WRITE_ONCE(po->pressure, !has_room);
	return ret;
}

/* The device's hardware address parser: the sender's address of the frame, its length (0 without one). */
int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct net_device *dev = skb->dev;

	if (!dev->header_ops || !dev->header_ops->parse)
		return 0;
	return dev->header_ops->parse(skb, haddr);
}

void packet_set_dropcount(const struct sock *sk, struct sk_buff *skb)
{
	/* Recorded whether or not drop counts are asked for yet: a reader may ask before reading it. */
	u32 drops = (u32)atomic_read(&sk->sk_drops);

	memcpy(skb->cb + sizeof(skb->cb) - sizeof(u32), &drops, sizeof(drops));
}

/*
 * The first steps of every receive: a looped-back or foreign packet is not
 * taken (false); the data is made to start at the header the socket type
 * reads, and *res is what the socket's filter keeps of it (0: filtered out).
 */
bool packet_rcv_start(struct sock *sk, struct sk_buff *skb, struct net_device *dev, unsigned int *res)
{
	if (skb->pkt_type == PACKET_LOOPBACK || dev_net(dev) != sock_net(sk))
		return false;
	skb->dev = dev;
	if (dev->header_ops) {
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
		else if (skb->pkt_type == PACKET_OUTGOING)
			skb_pull(skb, (unsigned int)skb_network_offset(skb));
	}
	*res = run_filter(skb, sk, skb->len);
	return true;
}

/* A shared packet is handed back as it came. */
inline void packet_rcv_restore(struct sk_buff *skb, unsigned char *head, unsigned int len)
{
	if (head != skb->data && skb_shared(skb)) {
		skb->data = head;
		skb->len = len;
	}
}

/* The checksum bits of a frame's status: not yet computed, or known good for what came in. */
unsigned int packet_csum_status(const struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		return TP_STATUS_CSUMNOTREADY;
	if (skb->pkt_type != PACKET_OUTGOING &&
	    (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid))
		return TP_STATUS_CSUM_VALID;
	return 0;
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	auto *sk = static_cast<struct sock *>(pt->af_packet_priv);
	struct packet_sock *po = pkt_sk(sk);
	struct sockaddr_ll *sll;
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	unsigned int snaplen, res;
	bool shared = skb_shared(skb);

	if (!packet_rcv_start(sk, skb, dev, &res))
		goto drop;
	if (!res)
		goto drop_n_restore;
	snaplen = skb->len < res ? skb->len : res;

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		goto drop_n_acct;

	if (shared) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		consume_skb(skb);
		skb = nskb;
		shared = false;
	}

	sll = &PACKET_SKB_CB(skb)->sa.sa.ll;
	sll->sll_hatype = dev->type;
	sll->sll_pkttype = skb->pkt_type;
	sll->sll_ifindex = unlikely(po->origdev) ? orig_dev->ifindex : dev->ifindex;
	sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
	PACKET_SKB_CB(skb)->sa.sa.origlen = skb->len;

	if (pskb_trim(skb, snaplen))
		goto drop_n_acct;

	skb_set_owner_r(skb, sk);
	/* A frame waiting for the reader holds no route (connection-tracking
	 * and bridge references join this once those exist). */
	skb_dst_drop(skb);
	skb->dev = nullptr;
	{
		SpinLockIrqSave g(sk->sk_receive_queue.lock);
		po->stats.stats1.tp_packets++;
		packet_set_dropcount(sk, skb);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
	}
	sk->sk_data_ready(sk);
	return 0;

drop_n_acct:
	{
		SpinLockIrqSave g(sk->sk_receive_queue.lock);
		po->stats.stats1.tp_drops++;
		atomic_inc(&sk->sk_drops);
	}
drop_n_restore:
	packet_rcv_restore(skb, skb_head, skb_len);
drop:
	kfree_skb(skb);
	return 0;
}

int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *)
{
	auto *sk = static_cast<struct sock *>(pt->af_packet_priv);

	if (skb->pkt_type == PACKET_LOOPBACK || dev_net(dev) != sock_net(sk))
		goto out;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		consume_skb(skb);
		if (!nskb)
			return 0;
		skb = nskb;
	}
	skb_dst_drop(skb);
	skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	{
		struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;

		spkt->spkt_family = dev->type;
		memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
		packet_copy_devname(reinterpret_cast<char *>(spkt->spkt_device), dev);
		spkt->spkt_protocol = skb->protocol;
	}
	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;
out:
	kfree_skb(skb);
	return 0;
}

/* Copy len bytes of the frame (linear part and page fragments) to the reader. */
int packet_copy_to_msg(const struct sk_buff *skb, struct msghdr *msg, unsigned int len)
{
	unsigned int head = min(len, skb_headlen(skb));
	u8 bounce[256];

	if (copy_to_iter(skb->data, head, &msg->msg_iter) != head)
		return -EFAULT;
	for (unsigned int off = head; off < len;) {
		unsigned int n = min_t(unsigned int, len - off, sizeof(bounce));

		if (skb_copy_bits(skb, (int)off, bounce, (int)n) || copy_to_iter(bounce, n, &msg->msg_iter) != n)
			return -EFAULT;
		off += n;
	}
	return 0;
}

/* The virtual-network header describing a received frame: -EINVAL when its offload kind has no form there. */
/* The virtual-network header that describes a received packet; -EINVAL for an offload kind it cannot name. */
int packet_vnet_hdr_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr)
{
	struct virtio_net_hdr vnet_hdr = {};
	const struct skb_shared_info *sinfo = skb_shinfo(skb);

	if (sinfo->gso_size) {
		vnet_hdr.hdr_len = (u16)skb_headlen(skb);
		vnet_hdr.gso_size = sinfo->gso_size;
		if (sinfo->gso_type & SKB_GSO_TCPV4)
			vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
		else if (sinfo->gso_type & SKB_GSO_TCPV6)
			vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
		else if (sinfo->gso_type & SKB_GSO_UDP)
			vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP;
		else
			return -EINVAL; /* an offload kind the header cannot describe */
		if (sinfo->gso_type & SKB_GSO_TCP_ECN)
			vnet_hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		vnet_hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		vnet_hdr.csum_start = (u16)(skb_checksum_start_offset(skb) + (skb->vlan_tci ? 4 : 0));
		vnet_hdr.csum_offset = skb->csum_offset;
	} else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		vnet_hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
	}
	*hdr = vnet_hdr;
	return 0;
}

int packet_rcv_vnet(struct msghdr *msg, const struct sk_buff *skb, size_t *len)
{
	struct virtio_net_hdr vnet_hdr;

	if (*len < sizeof(vnet_hdr))
		return -EINVAL;
	*len -= sizeof(vnet_hdr);
	if (int err = packet_vnet_hdr_from_skb(skb, &vnet_hdr))
		return err;
	if (copy_to_iter(&vnet_hdr, sizeof(vnet_hdr), &msg->msg_iter) != sizeof(vnet_hdr))
		return -EFAULT;
	return 0;
}

/* A queued transmit completion (or other error-queue entry): its data, no extended record. */
int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct sk_buff *skb;
	size_t copied;
	int err, vnet_hdr_len = 0;
	unsigned int origlen;

	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_COMPAT | MSG_ERRQUEUE))
		return -EINVAL;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, PACKET_TX_TIMESTAMP_CMSG);

	skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;

	if (READ_ONCE(po->pressure))
		packet_rcv_has_room(po, nullptr);

	if (po->has_vnet_hdr) {
		err = packet_rcv_vnet(msg, skb, &len);
		if (err)
			goto out_free;
		vnet_hdr_len = sizeof(struct virtio_net_hdr);
	}

	copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = packet_copy_to_msg(skb, msg, (unsigned int)copied);
	if (err)
		goto out_free;

	origlen = PACKET_SKB_CB(skb)->sa.sa.origlen;
	sock_recv_ts_and_drops(msg, sk, skb);

	if (msg->msg_name) {
		if (sock->type == SOCK_PACKET) {
			msg->msg_namelen = sizeof(struct sockaddr_pkt);
			memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa.pkt, sizeof(struct sockaddr_pkt));
		} else {
			/*
			 * The name is rebuilt in the caller's buffer, not in the
			 * control block: a peeked frame keeps its original length
			 * for the next read.
			 */
			const struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.sa.ll;
			auto *name = static_cast<struct sockaddr_ll *>(msg->msg_name);

			msg->msg_namelen = (int)offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
			memcpy(name, sll, (size_t)msg->msg_namelen);
			name->sll_family = AF_PACKET;
			name->sll_protocol = skb->protocol;
		}
	}

	if (po->auxdata) {
		struct tpacket_auxdata aux = {};

		aux.tp_status = TP_STATUS_USER | packet_csum_status(skb);
		aux.tp_len = origlen;
		aux.tp_snaplen = skb->len;
		aux.tp_mac = 0;
		aux.tp_net = (u16)skb_network_offset(skb);
		if (skb->vlan_tci) {
			aux.tp_vlan_tci = skb->vlan_tci & ~0x1000;
			aux.tp_vlan_tpid = be16_to_host(skb->vlan_proto);
			aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		}
		put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
	}

	err = vnet_hdr_len + (int)((flags & MSG_TRUNC) ? skb->len : copied);
out_free:
	consume_skb(skb);
	return err;
}

unsigned int packet_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	unsigned int mask = datagram_poll(file, sock, wait);

	{
		SpinLockIrqSave g(sk->sk_receive_queue.lock);
		if (po->rx_ring.pg_vec) {
			/* The slot receive filled last is the process's: something to read. */
			if (po->tp_version == TPACKET_V3) {
				const struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
				unsigned int prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1u : pkc->knum_blocks - 1u;

				if (prb_block_status(prb_block(pkc, prev)) != TP_STATUS_KERNEL)
					mask |= POLLIN | POLLRDNORM;
			} else {
				const struct packet_ring_buffer *rb = &po->rx_ring;

				if (!packet_lookup_frame(po, rb, rb->head ? rb->head - 1 : rb->frame_max, TP_STATUS_KERNEL))
					mask |= POLLIN | POLLRDNORM;
			}
		}
		if (READ_ONCE(po->pressure) && __packet_rcv_has_room(po, nullptr) == ROOM_NORMAL)
			WRITE_ONCE(po->pressure, 0);
	}
	{
		SpinLockIrqSave g(sk->sk_write_queue.lock);
		if (po->tx_ring.pg_vec && packet_current_frame(po, &po->tx_ring, TP_STATUS_AVAILABLE))
			mask |= POLLOUT | POLLWRNORM;
	}
	return mask;
}

/* ---- transmit ---- */

u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *)
{
	return (u16)((u16)raw_smp_processor_id() % dev->real_num_tx_queues);
}

void packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb)
{
	u16 queue_index;

	if (dev->netdev_ops->ndo_select_queue) {
		queue_index = dev->netdev_ops->ndo_select_queue(dev, skb, nullptr, __packet_pick_tx_queue);
		if (unlikely(queue_index >= dev->real_num_tx_queues)) {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
					queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	} else {
		queue_index = __packet_pick_tx_queue(dev, skb);
	}
	skb->queue_mapping = queue_index;
}

/*
 * A frame's link-layer header is valid when it is at least the device's
 * header length. Shorter but not below the minimum: a caller with raw-I/O
 * rights gets the rest zeroed; for everyone else the link type's header
 * validator decides, and a link type without one refuses.
 */
bool dev_validate_header(const struct net_device *dev, char *ll_header, int len)
{
	if (likely(len >= dev->hard_header_len))
		return true;
	if (len < dev->min_header_len)
		return false;
	if (capable(CAP_SYS_RAWIO)) {
		memset(ll_header + len, 0, (size_t)(dev->hard_header_len - len));
		return true;
	}
	if (dev->header_ops && dev->header_ops->validate)
		return dev->header_ops->validate(ll_header, (unsigned int)len);
	return false;
}

/*
 * The link-layer header a SOCK_DGRAM send starts with, built by the device
 * from the protocol and destination: a device without header operations
 * (its frames are bare network packets) gets none, and that is no error.
 */
int dev_hard_header(struct sk_buff *skb, struct net_device *dev, __be16 proto, const void *daddr, unsigned int len)
{
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, be16_to_host(proto), daddr, nullptr, len);
}

/* A frame longer than the MTU allows for its 802.1Q tag: Ethernet devices with the tag type in place. */
bool packet_extra_vlan_len_allowed(const struct net_device *dev, struct sk_buff *skb)
{
	if (unlikely(dev->type != ARPHRD_ETHER))
		return false;
	skb_reset_mac_header(skb);
	return likely(eth_hdr(skb)->h_proto == eth_htons(0x8100));
}

int __packet_snd_vnet_parse(struct virtio_net_hdr *vnet_hdr, size_t len)
{
	if ((vnet_hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
	    vnet_hdr->csum_start + vnet_hdr->csum_offset + 2 > vnet_hdr->hdr_len)
		vnet_hdr->hdr_len = (u16)(vnet_hdr->csum_start + vnet_hdr->csum_offset + 2);
	if (vnet_hdr->hdr_len > len)
		return -EINVAL;
	if (vnet_hdr->gso_type == VIRTIO_NET_HDR_GSO_NONE)
		return 0;

	u16 gso_type;
	switch (vnet_hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
	case VIRTIO_NET_HDR_GSO_TCPV4:
		gso_type = SKB_GSO_TCPV4;
		break;
	case VIRTIO_NET_HDR_GSO_TCPV6:
		gso_type = SKB_GSO_TCPV6;
		break;
	case VIRTIO_NET_HDR_GSO_UDP:
		gso_type = SKB_GSO_UDP;
		break;
	default:
		return -EINVAL;
	}
	if (vnet_hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
		gso_type |= SKB_GSO_TCP_ECN;
	if (vnet_hdr->gso_size == 0)
		return -EINVAL;
	/* From here on the field holds the socket buffer's offload bits. */
	vnet_hdr->gso_type = (u8)gso_type;
	return 0;
}

/*
 * The offload bits do not all fit the header's byte: keep the converted
 * value beside it. Every kind the parser accepts has its bit below 0x100.
 */
static_assert(SKB_GSO_TCPV6 < 0x100 && SKB_GSO_TCP_ECN < 0x100);

int packet_snd_vnet_parse(struct msghdr *msg, size_t *len, struct virtio_net_hdr *vnet_hdr)
{
	if (*len < sizeof(*vnet_hdr))
		return -EINVAL;
	*len -= sizeof(*vnet_hdr);
	if (copy_from_iter(vnet_hdr, sizeof(*vnet_hdr), &msg->msg_iter) != sizeof(*vnet_hdr))
		return -EFAULT;
	return __packet_snd_vnet_parse(vnet_hdr, *len);
}

int packet_snd_vnet_gso(struct sk_buff *skb, const struct virtio_net_hdr *vnet_hdr)
{
	if (vnet_hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
		unsigned int start = vnet_hdr->csum_start, off = vnet_hdr->csum_offset;

		if (start + off + 2 > skb_headlen(skb))
			return -EINVAL;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_headroom(skb) + start);
		skb->csum_offset = (u16)off;
	}
	/*
	 * A header naming no offload kind describes a plain frame: its segment
	 * size would make the frame look segmentable with nothing to segment
	 * it by, and the transmit path would drop it.
	 */
	if (vnet_hdr->gso_type == VIRTIO_NET_HDR_GSO_NONE)
		return 0;
	skb_shinfo(skb)->gso_size = vnet_hdr->gso_size;
	skb_shinfo(skb)->gso_type = (u16)(vnet_hdr->gso_type | SKB_GSO_DODGY);
	skb_shinfo(skb)->gso_segs = 0;
	return 0;
}

/*
 * Drivers that offload find the transport header where flow dissection of
 * the frame puts it; a frame it cannot parse has it at the network header.
 */
void packet_probe_transport_header(struct sk_buff *skb)
{
	struct flow_keys keys;

	if (skb_flow_dissect_flow_keys(skb, &keys, 0))
		skb_set_transport_header(skb, keys.control.thoff);
	else
		skb->transport_header = skb->network_header;
}

/* Headroom every packet socket leaves before the link-layer header. */
inline unsigned int packet_headroom(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom + 15u) & ~15u) + 16u;
}

int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
	/*
	 * Read once: the option may change while the send waits for buffer
	 * space or the device checks the header, and a frame whose header was
	 * taken off its data must still have it applied.
	 */
	const bool has_vnet_hdr = READ_ONCE(po->has_vnet_hdr);
	struct net_device *dev;
	struct sk_buff *skb = nullptr;
	struct virtio_net_hdr vnet_hdr = {};
	struct sockcm_cookie sockc;
	unsigned char *addr = nullptr;
	__be16 proto;
	int err, reserve = 0, offset = 0, extra_len = 0;
	size_t vnet_hdr_len = 0;

	if (!saddr) {
		dev = packet_cached_dev_get(po);
		proto = po->num;
	} else {
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll) ||
		    msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
			return -EINVAL;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
		dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
	}
	err = -ENXIO;
	if (unlikely(!dev))
		goto out;
	err = -ENETDOWN;
	if (unlikely(!(dev->flags & IFF_UP)))
		goto out_unlock;

	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err))
			goto out_unlock;
	}
	if (sock->type == SOCK_RAW)
		reserve = dev->hard_header_len;
	if (has_vnet_hdr) {
		err = packet_snd_vnet_parse(msg, &len, &vnet_hdr);
		if (err)
			goto out_unlock;
		vnet_hdr_len = sizeof(vnet_hdr);
	}
	if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
		err = -EPROTONOSUPPORT;
		if (!(dev->priv_flags & IFF_SUPP_NOFCS))
			goto out_unlock;
		extra_len = 4;
	}
	err = -EMSGSIZE;
	if (!vnet_hdr.gso_type && len > dev->mtu + (size_t)reserve + 4 + (size_t)extra_len)
		goto out_unlock;

	{
		unsigned int hlen = packet_headroom(dev), tlen = dev->needed_tailroom;
		/*
		 * A SOCK_RAW frame shorter than the device's header may have the
		 * rest of the header zeroed (dev_validate_header): keep room for
		 * it in the buffer, not in the shared information after it.
		 */
		size_t linear = len < (size_t)reserve ? (size_t)reserve : len;

		skb = sock_alloc_send_skb(sk, hlen + tlen + linear, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_unlock;
		skb_reserve(skb, (int)hlen);
	}
	skb_reset_network_header(skb);
	skb->network_header = (u16)(skb->network_header + reserve);

	err = -EINVAL;
	if (sock->type == SOCK_DGRAM) {
		offset = dev_hard_header(skb, dev, proto, addr, (unsigned int)len);
		if (unlikely(offset < 0))
			goto out_free;
	}

	err = -EFAULT;
	if (copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len)
		goto out_free;

	err = -EINVAL;
	if (sock->type == SOCK_RAW && !dev_validate_header(dev, reinterpret_cast<char *>(skb->data), (int)len))
		goto out_free;

	__sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);

	if (!vnet_hdr.gso_type && len > dev->mtu + (size_t)reserve + (size_t)extra_len &&
	    !packet_extra_vlan_len_allowed(dev, skb)) {
		err = -EMSGSIZE;
		goto out_free;
	}

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sockc.mark;
	packet_pick_tx_queue(dev, skb);

	if (has_vnet_hdr) {
		err = packet_snd_vnet_gso(skb, &vnet_hdr);
		if (err)
			goto out_free;
	}
	packet_probe_transport_header(skb);
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;

	err = po->xmit(skb);
	if (err > 0 && err != NET_XMIT_CN) {
		err = -ENOBUFS;
		goto out_unlock;
	}
	dev_put(dev);
	return (int)(len + vnet_hdr_len);

out_free:
	kfree_skb(skb);
out_unlock:
	dev_put(dev);
out:
	return err;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct packet_sock *po = pkt_sk(sock->sk);

	/*
	 * A ring seen without the lock may be on its way out: it is looked at
	 * again under the lock that keeps it, and a send that finds it gone
	 * goes out from the caller's buffer.
	 */
	if (READ_ONCE(po->tx_ring.pg_vec)) {
		MutexGuard g(po->pg_vec_lock);
		if (po->tx_ring.pg_vec)
			return tpacket_snd(po, msg);
	}
	return packet_snd(sock, msg, len);
}

int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	auto *saddr = static_cast<struct sockaddr_pkt *>(msg->msg_name);
	struct sk_buff *skb = nullptr;
	struct net_device *dev;
	struct sockcm_cookie sockc;
	__be16 proto = 0;
	int err, extra_len = 0;

	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < (int)sizeof(struct sockaddr))
		return -EINVAL;
	if (msg->msg_namelen == (int)sizeof(struct sockaddr_pkt))
		proto = saddr->spkt_protocol;
	saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

retry:
	rcu_read_lock();
	dev = dev_get_by_name_rcu(sock_net(sk), reinterpret_cast<const char *>(saddr->spkt_device));
	err = -ENODEV;
	if (!dev)
		goto out_unlock;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out_unlock;
	if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
		err = -EPROTONOSUPPORT;
		if (!(dev->priv_flags & IFF_SUPP_NOFCS))
			goto out_unlock;
		extra_len = 4;
	}
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->hard_header_len + 4 + (size_t)extra_len)
		goto out_unlock;

	if (!skb) {
		unsigned int hhlen = packet_headroom(dev), tlen = dev->needed_tailroom;
		bool has_header = dev->header_ops != nullptr;
		unsigned short hard_header_len = dev->hard_header_len;

		rcu_read_unlock();
		skb = sock_wmalloc(sk, len + hhlen + tlen, 0, GFP_KERNEL);
		if (!skb)
			return -ENOBUFS;
		skb_reserve(skb, (int)hhlen);
		skb_reset_network_header(skb);
		if (has_header) {
			skb->data -= hard_header_len;
			skb->tail -= hard_header_len;
			if (len < hard_header_len)
				skb_reset_network_header(skb);
		}
		if (copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len) {
			kfree_skb(skb);
			return -EFAULT;
		}
		goto retry;
	}

	err = -EINVAL;
	if (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), (int)len))
		goto out_unlock;
	if (len > dev->mtu + dev->hard_header_len + (size_t)extra_len && !packet_extra_vlan_len_allowed(dev, skb)) {
		err = -EMSGSIZE;
		goto out_unlock;
	}
	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err))
			goto out_unlock;
	}
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sockc.mark;
	__sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;
	packet_probe_transport_header(skb);
	dev_queue_xmit(skb);
	rcu_read_unlock();
	return (int)len;

out_unlock:
	rcu_read_unlock();
	kfree_skb(skb);
	return err;
}

/* ---- rings ---- */

/* When a packet arrived: the raw hardware stamp if asked for, else the software one; 0 without either. */
unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec64 *ts, unsigned int flags)
{
	const struct skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;

	if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw->hwtstamp) {
		*ts = ktime_to_timespec64(hw->hwtstamp);
		return TP_STATUS_TS_RAW_HARDWARE;
	}
	if (skb->tstamp) {
		*ts = ktime_to_timespec64(skb->tstamp);
		return TP_STATUS_TS_SOFTWARE;
	}
	return 0;
}

/* Version-3 blocks. */

void prb_start_timer(struct tpacket_kbdq_core *pkc)
{
	mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
	pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd)
{
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	struct timespec64 ts;

	smp_rmb();
	h1->seq_num = pkc->knxt_seq_num++;
	h1->num_pkts = 0;
	h1->offset_to_first_pkt = (u32)blk_plus_priv(pkc->blk_sizeof_priv);
	h1->blk_len = h1->offset_to_first_pkt;
	pbd->offset_to_priv = BLK_HDR_LEN;
	pbd->version = pkc->version;
	ktime_get_real_ts64(&ts);
	h1->ts_first_pkt.ts_sec = (unsigned int)ts.tv_sec;
	h1->ts_first_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	pkc->pkblk_start = reinterpret_cast<char *>(pbd);
	pkc->nxt_offset = pkc->pkblk_start + h1->offset_to_first_pkt;
	pkc->prev = pkc->nxt_offset;
	pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
	pkc->reset_pending_on_curr_blk = 0;
	prb_start_timer(pkc);
	smp_wmb();
}

/* Copies into the active block finish outside the receive-queue lock: a block is closed only after them. */
void prb_wait_for_fill(struct tpacket_kbdq_core *pkc)
{
	/*
	 * The copier may be a preempted task of this very processor (receive
	 * and the retire timer run in different threads): give it the
	 * processor instead of spinning against it.
	 */
	while (atomic_read(&pkc->blk_fill_in_prog))
		cpu_chill();
}

void prb_close_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd, struct packet_sock *po,
		     unsigned int status)
{
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	auto *last = reinterpret_cast<struct tpacket3_hdr *>(pkc->prev);

	if (po->stats.stats3.tp_drops)
		status |= TP_STATUS_LOSING;
	last->tp_next_offset = 0;
	if (h1->num_pkts) {
		h1->ts_last_pkt.ts_sec = last->tp_sec;
		h1->ts_last_pkt.ts_nsec = last->tp_nsec;
	} else {
		struct timespec64 ts;

		ktime_get_real_ts64(&ts);
		h1->ts_last_pkt.ts_sec = (unsigned int)ts.tv_sec;
		h1->ts_last_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	}
	smp_wmb();
	WRITE_ONCE(h1->block_status, TP_STATUS_USER | status);
	po->sk.sk_data_ready(&po->sk);
	pkc->kactive_blk_num = pkc->kactive_blk_num + 1u == pkc->knum_blocks ? 0 : pkc->kactive_blk_num + 1u;
}

void prb_retire_current_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po, unsigned int status)
{
	struct tpacket_block_desc *pbd = prb_block(pkc, pkc->kactive_blk_num);

	if (prb_block_status(pbd) != TP_STATUS_KERNEL)
		return;
	if (!(status & TP_STATUS_BLK_TMO))
		prb_wait_for_fill(pkc);
	prb_close_block(pkc, pbd, po, status);
}

/* The next block after a retirement: opened if the process gave it back, else the queue freezes. */
char *prb_dispatch_next_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	struct tpacket_block_desc *pbd = prb_block(pkc, pkc->kactive_blk_num);

	if (prb_block_status(pbd) != TP_STATUS_KERNEL) {
		pkc->reset_pending_on_curr_blk = 1;
		po->stats.stats3.tp_freeze_q_cnt++;
		return nullptr;
	}
	prb_open_block(pkc, pbd);
	return pkc->nxt_offset;
}

void prb_fill_curr_block(char *curr, struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd,
			 unsigned int len)
{
	auto *ppd = reinterpret_cast<struct tpacket3_hdr *>(curr);
	struct sk_buff *skb = pkc->skb;

	ppd->tp_next_offset = up8(len);
	pkc->prev = curr;
	pkc->nxt_offset += up8(len);
	pbd->hdr.bh1.blk_len += up8(len);
	pbd->hdr.bh1.num_pkts++;
	atomic_inc(&pkc->blk_fill_in_prog);
	if (skb->vlan_tci) {
		ppd->hv1.tp_vlan_tci = skb->vlan_tci & ~0x1000u;
		ppd->hv1.tp_vlan_tpid = be16_to_host(skb->vlan_proto);
		ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	} else {
		ppd->hv1.tp_vlan_tci = 0;
		ppd->hv1.tp_vlan_tpid = 0;
		ppd->tp_status = 0;
	}
	ppd->hv1.tp_rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(skb) : 0;
	ppd->hv1.tp_padding = 0;
}

/* Where a packet of len bytes goes in the active block, or nowhere (a drop). Receive-queue lock held. */
char *packet_lookup_frame_in_block(struct packet_sock *po, struct sk_buff *skb, unsigned int len)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	struct tpacket_block_desc *pbd = prb_block(pkc, pkc->kactive_blk_num);

	if (pkc->reset_pending_on_curr_blk) {
		if (prb_block_status(pbd) != TP_STATUS_KERNEL)
			return nullptr;
		prb_open_block(pkc, pbd);
	}
	smp_mb();
	char *curr = pkc->nxt_offset;
	pkc->skb = skb;
	if (curr + up8(len) < reinterpret_cast<char *>(pbd) + pkc->kblk_size) {
		prb_fill_curr_block(curr, pkc, pbd, len);
		return curr;
	}
	prb_retire_current_block(pkc, po, 0);
	curr = prb_dispatch_next_block(pkc, po);
	if (curr) {
		pbd = prb_block(pkc, pkc->kactive_blk_num);
		prb_fill_curr_block(curr, pkc, pbd, len);
	}
	return curr;
}

/*
 * A block that stays open too long is closed by its timer, so that a slow
 * trickle of packets still reaches the process.
 */
void prb_retire_rx_blk_timer_expired(unsigned long data)
{
	auto *po = reinterpret_cast<struct packet_sock *>(data);
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	SpinLockIrqSave g(po->sk.sk_receive_queue.lock);

	if (pkc->delete_blk_timer)
		return;
	struct tpacket_block_desc *pbd = prb_block(pkc, pkc->kactive_blk_num);
	if (pbd->hdr.bh1.num_pkts)
		prb_wait_for_fill(pkc);
	if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
		if (!pkc->reset_pending_on_curr_blk) {
			if (pbd->hdr.bh1.num_pkts) {
				prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
				if (!prb_dispatch_next_block(pkc, po))
					prb_start_timer(pkc);
				return;
			}
		} else if (prb_block_status(pbd) == TP_STATUS_KERNEL) {
			prb_open_block(pkc, pbd);
			return;
		}
	}
	prb_start_timer(pkc);
}

/* The default retire timeout: about the time the link takes to fill a block, 8 ms on slow or unknown links. */
unsigned short prb_calc_retire_blk_tmo(struct packet_sock *po, unsigned int blk_size)
{
	struct ethtool_link_ksettings ecmd;
	unsigned int speed;

	{
		RtnlGuard rtnl;
		struct net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
		if (!dev)
			return 8;
		if (__ethtool_get_link_ksettings(dev, &ecmd))
			return 0;
		speed = ecmd.base.speed;
	}
	if (speed < 1000 || speed == 0xffffffffu) /* unknown */
		return 8;
	/* Wide enough for blocks of 512 MiB and more, whose bit count overflows 32 bits; capped at the field. */
	u64 tmo = ((u64)blk_size * 8u / (1024u * 1024u)) / (speed / 1000u) + 1u;
	return (unsigned short)(tmo < 0xffffu ? tmo : 0xffffu);
}

void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
		   const struct tpacket_req3 *req3)
{
	struct tpacket_kbdq_core *p1 = &rb->prb_bdqc;

	memset(p1, 0, sizeof(*p1));
	p1->knxt_seq_num = 1;
	p1->pkbdq = pg_vec;
	p1->pkblk_start = pg_vec[0].buffer;
	p1->kblk_size = (int)req3->tp_block_size;
	p1->knum_blocks = req3->tp_block_nr;
	p1->hdrlen = po->tp_hdrlen;
	p1->version = (unsigned short)po->tp_version;
	po->stats.stats3.tp_freeze_q_cnt = 0;
	/* A timeout asked for beyond the field's 16 bits is its longest, not its low bits (65536 would be 0). */
	if (req3->tp_retire_blk_tov)
		p1->retire_blk_tov = (unsigned short)(req3->tp_retire_blk_tov < U16_MAX ? req3->tp_retire_blk_tov : U16_MAX);
	else
		p1->retire_blk_tov = prb_calc_retire_blk_tmo(po, req3->tp_block_size);
	p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
	p1->blk_sizeof_priv = (unsigned short)req3->tp_sizeof_priv;
	p1->max_frame_len = (unsigned int)(p1->kblk_size - (int)blk_plus_priv(p1->blk_sizeof_priv));
	p1->feature_req_word = req3->tp_feature_req_word;
	setup_timer(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, (unsigned long)po);
	prb_open_block(p1, reinterpret_cast<struct tpacket_block_desc *>(pg_vec[0].buffer));
}

void prb_shutdown_retire_blk_timer(struct packet_sock *po)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;

	{
		SpinLockIrqSave g(po->sk.sk_receive_queue.lock);
		pkc->delete_blk_timer = 1;
	}
	del_timer_sync(&pkc->retire_blk_timer);
}

/* Receive into the ring: the hook's function while a receive ring exists. */
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	auto *sk = static_cast<struct sock *>(pt->af_packet_priv);
	struct packet_sock *po = pkt_sk(sk);
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	unsigned int snaplen, res, status = TP_STATUS_USER, macoff, netoff, hdrlen;
	struct sk_buff *copy_skb = nullptr;
	struct virtio_net_hdr vnet_hdr = {};
	bool do_vnet = false;
	union tpacket_uhdr h;
	struct timespec64 ts;
	unsigned long flags;

	if (!packet_rcv_start(sk, skb, dev, &res))
		goto drop;
	if (!res)
		goto drop_n_restore;
	status |= packet_csum_status(skb);
	snaplen = skb->len < res ? skb->len : res;

	if (sk->sk_type == SOCK_DGRAM) {
		macoff = netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
	} else {
		unsigned int maclen = (unsigned int)skb_network_offset(skb);

		netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
		if (po->has_vnet_hdr) {
			netoff += sizeof(struct virtio_net_hdr);
			do_vnet = true;
		}
		macoff = netoff - maclen;
	}
	/*
	 * The offsets are 16-bit fields of the frame header. A reserve that
	 * pushes them further cannot be described (and cut to 16 bits they
	 * would place the data, or the virtual-network header, anywhere):
	 * such a frame is a drop.
	 */
	if (unlikely(netoff > 0xffffu)) {
		spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
		goto ring_is_full;
	}
	/*
	 * A version-3 block whose private area leaves less room than a
	 * packet's header and address takes no packet: even a header alone
	 * would run past the end of the block.
	 */
	if (unlikely(po->tp_version == TPACKET_V3 && po->rx_ring.prb_bdqc.max_frame_len < po->tp_hdrlen)) {
		spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
		goto ring_is_full;
	}
	/* A header the packet's offload kind cannot be described in is a drop, before any slot is taken. */
	if (do_vnet && packet_vnet_hdr_from_skb(skb, &vnet_hdr))
		goto drop_n_restore;
	if (po->tp_version <= TPACKET_V2) {
		if (macoff + snaplen > po->rx_ring.frame_size) {
			if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
				if (skb_shared(skb)) {
					copy_skb = skb_clone(skb, GFP_ATOMIC);
				} else {
					copy_skb = skb_get(skb);
					skb_head = skb->data;
				}
				if (copy_skb) {
					struct sockaddr_ll *sll = &PACKET_SKB_CB(copy_skb)->sa.sa.ll;

					sll->sll_hatype = dev->type;
					sll->sll_pkttype = skb->pkt_type;
					sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
					sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
					PACKET_SKB_CB(copy_skb)->sa.sa.origlen = copy_skb->len;
					skb_set_owner_r(copy_skb, sk);
					/* Queued for the reader like any frame: without a route. */
					skb_dst_drop(copy_skb);
				}
			}
			snaplen = po->rx_ring.frame_size - macoff;
			if ((int)snaplen < 0) {
				snaplen = 0;
				do_vnet = false;
			}
		}
	} else if (unlikely(macoff + snaplen > po->rx_ring.prb_bdqc.max_frame_len)) {
		static constinit atomic_t clamp_told = ATOMIC_INIT(0);
		unsigned int nval = po->rx_ring.prb_bdqc.max_frame_len - macoff;

		if (!atomic_xchg(&clamp_told, 1))
			pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval, macoff);
		snaplen = nval;
		if ((int)snaplen < 0) {
			snaplen = 0;
			macoff = po->rx_ring.prb_bdqc.max_frame_len;
			do_vnet = false;
		}
	}

	spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
	if (po->tp_version <= TPACKET_V2)
		h.raw = packet_current_frame(po, &po->rx_ring, TP_STATUS_KERNEL);
	else
		h.raw = packet_lookup_frame_in_block(po, skb, macoff + snaplen);
	if (!h.raw)
		goto ring_is_full;
	if (po->tp_version <= TPACKET_V2) {
		packet_increment_head(&po->rx_ring);
		if (po->stats.stats1.tp_drops)
			status |= TP_STATUS_LOSING;
	}
	po->stats.stats1.tp_packets++;
	if (copy_skb) {
		status |= TP_STATUS_COPY;
		packet_set_dropcount(sk, copy_skb);
		__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
	}
	spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);

	if (do_vnet)
		memcpy(static_cast<char *>(h.raw) + macoff - sizeof(vnet_hdr), &vnet_hdr, sizeof(vnet_hdr));
	skb_copy_bits(skb, 0, static_cast<char *>(h.raw) + macoff, (int)snaplen);
	if (unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp))
		status |= ts_status;
	else
		ktime_get_real_ts64(&ts);

	switch (po->tp_version) {
	case TPACKET_V1:
		h.h1->tp_len = skb->len;
		h.h1->tp_snaplen = snaplen;
		h.h1->tp_mac = (unsigned short)macoff;
		h.h1->tp_net = (unsigned short)netoff;
		h.h1->tp_sec = (unsigned int)ts.tv_sec;
		h.h1->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
		hdrlen = sizeof(*h.h1);
		break;
	case TPACKET_V2:
		h.h2->tp_len = skb->len;
		h.h2->tp_snaplen = snaplen;
		h.h2->tp_mac = (u16)macoff;
		h.h2->tp_net = (u16)netoff;
		h.h2->tp_sec = (u32)ts.tv_sec;
		h.h2->tp_nsec = (u32)ts.tv_nsec;
		if (skb->vlan_tci) {
			h.h2->tp_vlan_tci = (u16)(skb->vlan_tci & ~0x1000u);
			h.h2->tp_vlan_tpid = be16_to_host(skb->vlan_proto);
			status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		} else {
			h.h2->tp_vlan_tci = 0;
			h.h2->tp_vlan_tpid = 0;
		}
		memset(h.h2->tp_padding, 0, sizeof(h.h2->tp_padding));
		hdrlen = sizeof(*h.h2);
		break;
	default:
		/* The VLAN bits are in already. */
		h.h3->tp_status |= status;
		h.h3->tp_len = skb->len;
		h.h3->tp_snaplen = snaplen;
		h.h3->tp_mac = (u16)macoff;
		h.h3->tp_net = (u16)netoff;
		h.h3->tp_sec = (u32)ts.tv_sec;
		h.h3->tp_nsec = (u32)ts.tv_nsec;
		memset(h.h3->tp_padding, 0, sizeof(h.h3->tp_padding));
		hdrlen = sizeof(*h.h3);
		break;
	}

	{
		auto *sll = reinterpret_cast<struct sockaddr_ll *>(static_cast<char *>(h.raw) + TPACKET_ALIGN(hdrlen));

		sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
		sll->sll_family = AF_PACKET;
		sll->sll_hatype = dev->type;
		sll->sll_protocol = skb->protocol;
		sll->sll_pkttype = skb->pkt_type;
		sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
	}
	smp_mb();
	if (po->tp_version <= TPACKET_V2) {
		__packet_set_status(po, h.raw, (int)status);
		sk->sk_data_ready(sk);
	} else {
		atomic_dec(&po->rx_ring.prb_bdqc.blk_fill_in_prog);
	}
	packet_rcv_restore(skb, skb_head, skb_len);
	consume_skb(skb);
	return 0;

ring_is_full:
	po->stats.stats1.tp_drops++;
	spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
	sk->sk_data_ready(sk);
	kfree_skb(copy_skb);
	packet_rcv_restore(skb, skb_head, skb_len);
	kfree_skb(skb);
	return 0;

drop_n_restore:
	packet_rcv_restore(skb, skb_head, skb_len);
	consume_skb(skb);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

/* Ring memory: one block of 2^order pages each, physically contiguous if possible. */

void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		char *buffer = pg_vec[i].buffer;

		if (!buffer)
			continue;
		if (is_vmalloc_addr(buffer))
			vfree(buffer);
		else
			free_pages((unsigned long)buffer, order);
	}
	kfree(pg_vec);
}

char *alloc_one_pg_vec_page(unsigned int order)
{
	gfp_t gfp = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
	char *buffer = reinterpret_cast<char *>(__get_free_pages(gfp, order));

	if (buffer)
		return buffer;
	buffer = static_cast<char *>(vzalloc((1UL << order) * PAGE_SIZE));
	if (buffer)
		return buffer;
	gfp &= ~__GFP_NORETRY;
	return reinterpret_cast<char *>(__get_free_pages(gfp, order));
}

struct pgv *alloc_pg_vec(const struct tpacket_req *req, unsigned int order)
{
	unsigned int block_nr = req->tp_block_nr;
	auto *pg_vec = static_cast<struct pgv *>(kcalloc(block_nr, sizeof(struct pgv), GFP_KERNEL | __GFP_NOWARN));

	if (!pg_vec)
		return nullptr;
	for (unsigned int i = 0; i < block_nr; i++) {
		pg_vec[i].buffer = alloc_one_pg_vec_page(order);
		if (!pg_vec[i].buffer) {
			free_pg_vec(pg_vec, order, block_nr);
			return nullptr;
		}
	}
	return pg_vec;
}

struct page *pgv_to_page(void *addr)
{
	return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

unsigned int ring_block_order(unsigned int block_size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < block_size)
		order++;
	return order;
}

int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_ring_buffer *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
	struct tpacket_req *req = &req_u->req;
	struct pgv *pg_vec = nullptr;
	unsigned int order = 0;
	int err;

	lock_sock(sk);
	if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
		pr_warn_ratelimited("Tx-ring is not supported.\n");
		err = -EINVAL;
		goto out;
	}
	err = -EBUSY;
	if (!closing && (atomic_read(&po->mapped) || packet_read_pending(rb)))
		goto out;

	if (req->tp_block_nr) {
		err = -EBUSY;
		if (unlikely(rb->pg_vec))
			goto out;
		switch (po->tp_version) {
		case TPACKET_V1:
			po->tp_hdrlen = TPACKET_HDRLEN;
			break;
		case TPACKET_V2:
			po->tp_hdrlen = TPACKET2_HDRLEN;
			break;
		default:
			po->tp_hdrlen = TPACKET3_HDRLEN;
			break;
		}
		err = -EINVAL;
		if (unlikely((int)req->tp_block_size <= 0) || unlikely(req->tp_block_size % PAGE_SIZE))
			goto out;
		if (po->tp_version >= TPACKET_V3 && req->tp_block_size <= blk_plus_priv(req_u->req3.tp_sizeof_priv))
			goto out;
		/* The block state keeps the private size in 16 bits: a larger one would be cut and written over. */
		if (po->tp_version >= TPACKET_V3 && unlikely(req_u->req3.tp_sizeof_priv > U16_MAX))
			goto out;
		if (unlikely(req->tp_frame_size < po->tp_hdrlen + po->tp_reserve) ||
		    unlikely(req->tp_frame_size & (TPACKET_ALIGNMENT - 1)))
			goto out;
		rb->frames_per_block = req->tp_block_size / req->tp_frame_size;
		if (unlikely(rb->frames_per_block == 0) || unlikely(req->tp_block_size > UINT_MAX / req->tp_block_nr) ||
		    unlikely(rb->frames_per_block * req->tp_block_nr != req->tp_frame_nr))
			goto out;

		err = -ENOMEM;
		order = ring_block_order(req->tp_block_size);
		pg_vec = alloc_pg_vec(req, order);
		if (unlikely(!pg_vec))
			goto out;
		if (po->tp_version == TPACKET_V3 && !tx_ring)
			init_prb_bdqc(po, rb, pg_vec, &req_u->req3);
	} else {
		err = -EINVAL;
		if (unlikely(req->tp_frame_nr))
			goto out;
	}

	{
		bool was_running;
		__be16 num;

		/*
		 * Off the network while the ring changes, with no protocol: a
		 * device coming up meanwhile must not hook the socket either
		 * (a receive could then look into the ring being swapped out,
		 * or write into the blocks being freed).
		 */
		{
			SpinLock g(po->bind_lock);
			was_running = po->running;
			num = po->num;
			po->num = 0;
			if (was_running)
				__unregister_prot_hook(sk, false);
		}
		synchronize_net();

		err = -EBUSY;
		{
			MutexGuard g(po->pg_vec_lock);
			/*
			 * A send that ran since the first look may have left frames
			 * with a device, whose completions write into the ring:
			 * only a closing socket lets go of a ring with frames out.
			 */
			if (closing || (atomic_read(&po->mapped) == 0 && !packet_read_pending(rb))) {
				err = 0;
				{
					SpinLockIrqSave q(rb_queue->lock);
					struct pgv *old = rb->pg_vec;

					WRITE_ONCE(rb->pg_vec, pg_vec);
					pg_vec = old;
					rb->frame_max = req->tp_frame_nr - 1;
					rb->head = 0;
					rb->frame_size = req->tp_frame_size;
				}
				swap(rb->pg_vec_order, order);
				swap(rb->pg_vec_len, req->tp_block_nr);
				rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
				po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
				skb_queue_purge(rb_queue);
				if (atomic_read(&po->mapped))
					pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
			}
		}

		/*
		 * Device events meanwhile found the socket unhooked and without
		 * a protocol, and left it alone: it is hooked now if its device
		 * is there and up (it may have come up), and not if it went down
		 * or away (its hook, left without a device, would hear every
		 * device), which a socket that was running hears of.
		 */
		{
			SpinLock g(po->bind_lock);
			const struct net_device *bound = po->prot_hook.dev;

			po->num = num;
			if (num && po->ifindex != -1 && (!bound || (bound->flags & IFF_UP)))
				register_prot_hook(sk);
			else if (was_running)
				packet_report_netdown(sk);
		}
	}
	/* What is not in use now: the old blocks, or the new ones that could not go in. */
	if (pg_vec) {
		if (po->tp_version > TPACKET_V2 && !tx_ring)
			prb_shutdown_retire_blk_timer(po);
		/* Completions of frames still with a device may have seen the old transmit ring: they finish first. */
		if (tx_ring && !err)
			synchronize_net();
		free_pg_vec(pg_vec, order, req->tp_block_nr);
	}
out:
	release_sock(sk);
	return err;
}

void packet_mm_open(struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);

	if (sock->sk)
		atomic_inc(&pkt_sk(sock->sk)->mapped);
}

void packet_mm_close(struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);

	if (sock->sk)
		atomic_dec(&pkt_sk(sock->sk)->mapped);
}

constinit const struct vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
};

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct packet_sock *po = pkt_sk(sock->sk);
	struct packet_ring_buffer *const rings[] = { &po->rx_ring, &po->tx_ring };
	unsigned long size = 0, expected = 0, start;

	if (vma->vm_pgoff)
		return -EINVAL;
	MutexGuard g(po->pg_vec_lock);
	for (const auto *rb : rings)
		if (rb->pg_vec)
			expected += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
	size = vma->vm_end - vma->vm_start;
	if (expected == 0 || size != expected)
		return -EINVAL;

	start = vma->vm_start;
	for (const auto *rb : rings) {
		if (!rb->pg_vec)
			continue;
		for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
			char *kaddr = rb->pg_vec[i].buffer;

			for (unsigned int pg = 0; pg < rb->pg_vec_pages; pg++) {
				int err = vm_insert_page(vma, start, pgv_to_page(kaddr));

				if (unlikely(err))
					return err;
				start += PAGE_SIZE;
				kaddr += PAGE_SIZE;
			}
		}
	}
	atomic_inc(&po->mapped);
	vma->vm_ops = &packet_mmap_ops;
	return 0;
}

/* Transmit from the ring. */

/*
 * A completed ring frame goes back to the process. The ring may be torn
 * down meanwhile: a completion that still saw it finishes within its RCU
 * read section, which the teardown waits for before it frees the blocks.
 */
void tpacket_destruct_skb(struct sk_buff *skb)
{
	struct packet_sock *po = pkt_sk(skb->sk);

	rcu_read_lock();
	if (likely(READ_ONCE(po->tx_ring.pg_vec))) {
		union tpacket_uhdr ph;
		struct timespec64 ts;

		ph.raw = skb_shinfo(skb)->destructor_arg;
		this_cpu_dec(*po->tx_ring.pending_refcnt);
		unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp);
		if (ts_status) {
			if (po->tp_version == TPACKET_V1) {
				ph.h1->tp_sec = (unsigned int)ts.tv_sec;
				ph.h1->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
			} else {
				ph.h2->tp_sec = (u32)ts.tv_sec;
				ph.h2->tp_nsec = (u32)ts.tv_nsec;
			}
			smp_wmb();
		}
		__packet_set_status(po, ph.raw, (int)(TP_STATUS_AVAILABLE | ts_status));
	}
	rcu_read_unlock();
	sock_wfree(skb);
}

/* A frame's data length and where its data starts, or a frame error. */
int tpacket_parse_header(struct packet_sock *po, void *frame, unsigned int size_max, char **data)
{
	union tpacket_uhdr ph;
	unsigned int tp_len, off;

	/* The process may rewrite the frame meanwhile: each field is loaded once, and what was checked is used. */
	ph.raw = frame;
	tp_len = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_len) : READ_ONCE(ph.h1->tp_len);
	if (unlikely(tp_len > size_max)) {
		pr_err("packet size is too long (%d > %d)\n", (int)tp_len, (int)size_max);
		return -EMSGSIZE;
	}
	off = po->tp_hdrlen - sizeof(struct sockaddr_ll);
	if (unlikely(po->tp_tx_has_off)) {
		unsigned int off_min = off, off_max = po->tx_ring.frame_size - tp_len;

		if (po->sk.sk_type == SOCK_DGRAM)
			off = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_net) : READ_ONCE(ph.h1->tp_net);
		else
			off = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_mac) : READ_ONCE(ph.h1->tp_mac);
		if (unlikely(off < off_min || off > off_max))
			return -EINVAL;
	}
	*data = static_cast<char *>(frame) + off;
	return (int)tp_len;
}

/*
 * The packet of one frame: the link-layer header copied, the rest of the
 * data attached as references to the ring's pages.
 */
int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame, struct net_device *dev, char *data,
		     int tp_len, __be16 proto, unsigned char *addr, unsigned int hlen, int copylen,
		     const struct sockcm_cookie *sockc)
{
	struct sock *sk = &po->sk;
	int to_write = tp_len;

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sockc->mark;
	__sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
	skb_shinfo(skb)->destructor_arg = frame;
	skb_reserve(skb, (int)hlen);
	skb_reset_network_header(skb);

	if (sk->sk_socket->type == SOCK_DGRAM) {
		if (dev_hard_header(skb, dev, proto, addr, (unsigned int)tp_len) < 0)
			return -EINVAL;
	} else if (copylen) {
		int hdrlen = copylen < tp_len ? copylen : tp_len;

		skb_push(skb, dev->hard_header_len);
		skb_put(skb, (unsigned int)(copylen - dev->hard_header_len));
		int err = skb_store_bits(skb, 0, data, hdrlen);
		if (unlikely(err))
			return err;
		/* A frame shorter than the header room: the rest goes out zeroed, not as the buffer's old bytes. */
		if (hdrlen < copylen)
			memset(skb->data + hdrlen, 0, (size_t)(copylen - hdrlen));
		if (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), hdrlen))
			return -EINVAL;
		if (!skb->protocol && dev->type == ARPHRD_ETHER) {
			skb_reset_mac_header(skb);
			skb->protocol = eth_hdr(skb)->h_proto;
		}
		data += hdrlen;
		to_write -= hdrlen;
	}

	unsigned int offset = (unsigned int)offset_in_page(data);
	unsigned int len = to_write > (int)(PAGE_SIZE - offset) ? (unsigned int)(PAGE_SIZE - offset) : (unsigned int)to_write;
	skb->data_len = (unsigned int)to_write;
	skb->len += (unsigned int)to_write;
	skb->truesize += (unsigned int)to_write;
	atomic_add(to_write, &sk->sk_wmem_alloc);
	while (likely(to_write)) {
		int nr_frags = skb_shinfo(skb)->nr_frags;

		if (unlikely(nr_frags >= MAX_SKB_FRAGS)) {
			pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
			return -EFAULT;
		}
		struct page *page = pgv_to_page(data);
		data += len;
		get_page(page);
		skb_fill_page_desc(skb, nr_frags, page, (int)offset, (int)len);
		to_write -= (int)len;
		offset = 0;
		len = to_write > (int)PAGE_SIZE ? (unsigned int)PAGE_SIZE : (unsigned int)to_write;
	}
	packet_probe_transport_header(skb);
	return tp_len;
}

/* pg_vec_lock held, the transmit ring present. */
int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
	struct sock *sk = &po->sk;
	auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
	const bool need_wait = !(msg->msg_flags & MSG_DONTWAIT);
	/*
	 * Read once: the option is refused while a ring exists, but a change
	 * that passed that test just before the ring came may still land,
	 * and a frame must not be parsed under one setting and sent under
	 * the other.
	 */
	const bool has_vnet_hdr = po->has_vnet_hdr;
	struct sk_buff *skb = nullptr;
	struct net_device *dev;
	struct sockcm_cookie sockc;
	unsigned char *addr = nullptr;
	unsigned int size_max, reserve = 0;
	int err, tp_len, len_sum = 0, status = TP_STATUS_AVAILABLE;
	__be16 proto;
	void *ph = nullptr;

	if (!saddr) {
		dev = packet_cached_dev_get(po);
		proto = po->num;
	} else {
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll) ||
		    msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
			return -EINVAL;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
		dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
	}
	if (unlikely(!dev))
		return -ENXIO;
	err = -ENETDOWN;
	if (unlikely(!(dev->flags & IFF_UP)))
		goto out_put;
	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err))
			goto out_put;
	}
	if (sk->sk_socket->type == SOCK_RAW)
		reserve = dev->hard_header_len;
	size_max = po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll));
	if (size_max > dev->mtu + reserve + 4 && !has_vnet_hdr)
		size_max = dev->mtu + reserve + 4;

	do {
		/*
		 * The header is taken out of the shared ring once: parsing
		 * converts it in place, which must not touch the process's
		 * frame, and what is checked must be what is used.
		 */
		struct virtio_net_hdr vnet_hdr_copy, *vnet_hdr = nullptr;
		char *data;
		int copylen = 0;

		ph = packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST);
		if (unlikely(!ph)) {
			/*
			 * Waiting for frames still with the device: a frame held
			 * in a stopped queue may take forever, so a signal ends
			 * the wait (the frames complete on their own).
			 */
			if (need_wait && signal_pending(current) && packet_read_pending(&po->tx_ring)) {
				err = len_sum > 0 ? len_sum : -ERESTARTSYS;
				goto out_put;
			}
			if (need_wait && need_resched())
				schedule();
			continue;
		}
		skb = nullptr;
		tp_len = tpacket_parse_header(po, ph, size_max, &data);
		if (tp_len < 0)
			goto tpacket_error;
		status = TP_STATUS_SEND_REQUEST;
		if (has_vnet_hdr) {
			tp_len -= (int)sizeof(*vnet_hdr);
			if (tp_len < 0) {
				tp_len = -EINVAL;
				goto tpacket_error;
			}
			vnet_hdr = &vnet_hdr_copy;
			memcpy(vnet_hdr, data, sizeof(*vnet_hdr));
			data += sizeof(*vnet_hdr);
			if (__packet_snd_vnet_parse(vnet_hdr, (size_t)tp_len)) {
				tp_len = -EINVAL;
				goto tpacket_error;
			}
			copylen = vnet_hdr->hdr_len;
		}
		if (copylen < (int)dev->hard_header_len)
			copylen = dev->hard_header_len;
		{
			unsigned int hlen = packet_headroom(dev), tlen = dev->needed_tailroom;

			skb = sock_alloc_send_skb(sk, hlen + tlen + sizeof(struct sockaddr_ll) +
							      (unsigned int)(copylen - dev->hard_header_len),
						  !need_wait, &err);
			if (unlikely(!skb)) {
				/* The frame stays a send request. */
				if (likely(len_sum > 0))
					err = len_sum;
				goto out_status;
			}
			tp_len = tpacket_fill_skb(po, skb, ph, dev, data, tp_len, proto, addr, hlen, copylen, &sockc);
		}
		if (likely(tp_len >= 0) && tp_len > (int)(dev->mtu + reserve) && !has_vnet_hdr &&
		    !packet_extra_vlan_len_allowed(dev, skb))
			tp_len = -EMSGSIZE;
		if (likely(tp_len >= 0) && has_vnet_hdr && packet_snd_vnet_gso(skb, vnet_hdr))
			tp_len = -EINVAL;
		if (unlikely(tp_len < 0)) {
tpacket_error:
			if (po->tp_loss) {
				__packet_set_status(po, ph, TP_STATUS_AVAILABLE);
				packet_increment_head(&po->tx_ring);
				kfree_skb(skb);
				skb = nullptr;
				continue;
			}
			status = TP_STATUS_WRONG_FORMAT;
			err = tp_len;
			goto out_status;
		}

		packet_pick_tx_queue(dev, skb);
		skb->destructor = tpacket_destruct_skb;
		__packet_set_status(po, ph, TP_STATUS_SENDING);
		this_cpu_inc(*po->tx_ring.pending_refcnt);
		status = TP_STATUS_SEND_REQUEST;
		err = po->xmit(skb);
		if (unlikely(err > 0) && err != NET_XMIT_CN &&
		    (__packet_get_status(po, ph) & ~TP_STATUS_TS_MASK) == TP_STATUS_AVAILABLE) {
			/* Refused and already completed: the frame goes back to the process as a request. */
			err = -ENOBUFS;
			skb = nullptr;
			goto out_status;
		}
		err = 0;
		packet_increment_head(&po->tx_ring);
		len_sum += tp_len;
	} while (likely(ph || (need_wait && packet_read_pending(&po->tx_ring))));

	err = len_sum;
	goto out_put;

out_status:
	__packet_set_status(po, ph, status);
	kfree_skb(skb);
out_put:
	dev_put(dev);
	return err;
}

/* ---- options and statistics ---- */

/* The int value of an option of exactly four bytes, or of at least four when exact is false. */
int packet_get_int(const char __user *optval, unsigned int optlen, bool exact, int *val)
{
	if (exact ? optlen != sizeof(int) : optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_user(val, optval, sizeof(int)))
		return -EFAULT;
	return 0;
}

bool packet_has_rings(const struct packet_sock *po)
{
	return po->rx_ring.pg_vec || po->tx_ring.pg_vec;
}

int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	int val = 0, err;

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;

	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		struct packet_mreq_max mreq;
		unsigned int len = optlen;

		memset(&mreq, 0, sizeof(mreq));
		if (len < sizeof(struct packet_mreq))
			return -EINVAL;
		if (len > sizeof(mreq))
			len = sizeof(mreq);
		if (copy_from_user(&mreq, optval, len))
			return -EFAULT;
		if (len < (unsigned int)mreq.mr_alen + offsetof(struct packet_mreq_max, mr_address))
			return -EINVAL;
		return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
	}
	case PACKET_RX_RING:
	case PACKET_TX_RING: {
		union tpacket_req_u req_u;
		unsigned int len = po->tp_version == TPACKET_V3 ? sizeof(req_u.req3) : sizeof(req_u.req);

		memset(&req_u, 0, sizeof(req_u));
		if (optlen < len)
			return -EINVAL;
		if (copy_from_user(&req_u, optval, len))
			return -EFAULT;
		return packet_set_ring(sk, &req_u, 0, optname == PACKET_TX_RING);
	}
	case PACKET_COPY_THRESH:
		if ((err = packet_get_int(optval, optlen, true, &val)))
			return err;
		po->copy_thresh = val;
		return 0;
	case PACKET_AUXDATA:
		if ((err = packet_get_int(optval, optlen, false, &val)))
			return err;
		po->auxdata = !!val;
		return 0;
	case PACKET_ORIGDEV:
		if ((err = packet_get_int(optval, optlen, false, &val)))
			return err;
		po->origdev = !!val;
		return 0;
	case PACKET_VERSION:
		if ((err = packet_get_int(optval, optlen, true, &val)))
			return err;
		if (val < TPACKET_V1 || val > TPACKET_V3)
			return -EINVAL;
		lock_sock(sk);
		if (packet_has_rings(po)) {
			err = -EBUSY;
		} else {
			po->tp_version = static_cast<enum tpacket_versions>(val);
			err = 0;
		}
		release_sock(sk);
		return err;
	case PACKET_RESERVE: {
		unsigned int uval;

		if (optlen != sizeof(uval))
			return -EINVAL;
		if (copy_from_user(&uval, optval, sizeof(uval)))
			return -EFAULT;
		if (uval > 2147483647u)
			return -EINVAL;
		lock_sock(sk);
		if (packet_has_rings(po)) {
			err = -EBUSY;
		} else {
			po->tp_reserve = uval;
			err = 0;
		}
		release_sock(sk);
		return err;
	}
	case PACKET_LOSS:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (packet_has_rings(po))
			return -EBUSY;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		po->tp_loss = !!val;
		return 0;
	case PACKET_VNET_HDR:
		if (sock->type != SOCK_RAW)
			return -EINVAL;
		if (packet_has_rings(po))
			return -EBUSY;
		if ((err = packet_get_int(optval, optlen, false, &val)))
			return err;
		po->has_vnet_hdr = !!val;
		return 0;
	case PACKET_TIMESTAMP:
		if ((err = packet_get_int(optval, optlen, true, &val)))
			return err;
		po->tp_tstamp = (unsigned int)val;
		return 0;
	case PACKET_TX_HAS_OFF:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (packet_has_rings(po))
			return -EBUSY;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		po->tp_tx_has_off = !!val;
		return 0;
	case PACKET_QDISC_BYPASS:
		if ((err = packet_get_int(optval, optlen, true, &val)))
			return err;
		po->xmit = val ? packet_direct_xmit : dev_queue_xmit;
		return 0;
	case PACKET_FANOUT:
		if ((err = packet_get_int(optval, optlen, true, &val)))
			return err;
		return fanout_add(sk, (u16)(val & 0xffff), (u16)((unsigned int)val >> 16));
	case PACKET_FANOUT_DATA:
		if (!po->fanout)
			return -EINVAL;
		return fanout_set_data(po, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
}

int compat_packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			     unsigned int optlen)
{
	struct packet_sock *po = pkt_sk(sock->sk);

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (optname == PACKET_FANOUT_DATA && po->fanout && po->fanout->type == PACKET_FANOUT_CBPF) {
		struct sock_fprog __user *fprog = get_compat_bpf_fprog(optval);

		if (!fprog)
			return -EFAULT;
		optval = reinterpret_cast<char __user *>(fprog);
		optlen = sizeof(struct sock_fprog);
	}
	return packet_setsockopt(sock, level, optname, optval, optlen);
}

int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	union tpacket_stats_u st;
	struct tpacket_rollover_stats rstats;
	const void *data = &st;
	int len, val = 0, lv = sizeof(int);

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case PACKET_STATISTICS:
		{
			SpinLockIrqSave g(sk->sk_receive_queue.lock);
			memcpy(&st, &po->stats, sizeof(st));
			memset(&po->stats, 0, sizeof(po->stats));
		}
		if (po->tp_version == TPACKET_V3) {
			lv = sizeof(struct tpacket_stats_v3);
			st.stats3.tp_packets += st.stats3.tp_drops;
		} else {
			lv = sizeof(struct tpacket_stats);
			st.stats1.tp_packets += st.stats1.tp_drops;
		}
		break;
	case PACKET_AUXDATA:
		val = po->auxdata;
		break;
	case PACKET_ORIGDEV:
		val = po->origdev;
		break;
	case PACKET_VNET_HDR:
		val = po->has_vnet_hdr;
		break;
	case PACKET_VERSION:
		val = po->tp_version;
		break;
	case PACKET_HDRLEN:
		if (len < (int)sizeof(int))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(int)))
			return -EFAULT;
		switch (val) {
		case TPACKET_V1:
		case TPACKET_V2:
			val = 32;
			break;
		case TPACKET_V3:
			val = 48;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PACKET_RESERVE:
		val = (int)po->tp_reserve;
		break;
	case PACKET_LOSS:
		val = po->tp_loss;
		break;
	case PACKET_TIMESTAMP:
		val = (int)po->tp_tstamp;
		break;
	case PACKET_FANOUT:
		if (struct packet_fanout *f = po->fanout)
			val = (int)((unsigned int)f->id | (unsigned int)f->type << 16 | (unsigned int)f->flags << 24);
		break;
	case PACKET_ROLLOVER_STATS:
		if (!po->rollover)
			return -EINVAL;
		rstats.tp_all = (u64)atomic_long_read(&po->rollover->num);
		rstats.tp_huge = (u64)atomic_long_read(&po->rollover->num_huge);
		rstats.tp_failed = (u64)atomic_long_read(&po->rollover->num_failed);
		data = &rstats;
		lv = sizeof(rstats);
		break;
	case PACKET_TX_HAS_OFF:
		val = po->tp_tx_has_off;
		break;
	case PACKET_QDISC_BYPASS:
		val = po->xmit == packet_direct_xmit;
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (optname != PACKET_STATISTICS && optname != PACKET_ROLLOVER_STATS)
		data = &val;
	if (len > lv)
		len = lv;
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, data, (unsigned long)len))
		return -EFAULT;
	return 0;
}

/* ---- /proc/net/packet ---- */

void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return seq_hlist_start_head_rcu(&packet_net(seq_file_net(seq))->sklist, *pos);
}

void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_hlist_next_rcu(v, &packet_net(seq_file_net(seq))->sklist, pos);
}

void packet_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
		return 0;
	}
	struct sock *s = hlist_entry(static_cast<struct hlist_node *>(v), struct sock, sk_node);
	const struct packet_sock *po = pkt_sk(s);

	seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt),
		   s->sk_type, be16_to_host(po->num), po->ifindex, po->running,
		   (unsigned int)atomic_read(&s->sk_rmem_alloc),
		   (unsigned int)from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(s)), sock_i_ino(s));
	return 0;
}

const struct seq_operations packet_seq_ops = {
	.start = packet_seq_start,
	.stop = packet_seq_stop,
	.next = packet_seq_next,
	.show = packet_seq_show,
};

int packet_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &packet_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations packet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = seq_release_net,
};

/* ---- registration ---- */

int packet_net_init(struct net *net)
{
	struct netns_packet *pn = packet_net(net);

	mutex_init(&pn->sklist_lock);
	INIT_HLIST_HEAD(&pn->sklist);
	if (!proc_create("packet", 0, net->proc_net, &packet_seq_fops))
		return -ENOMEM;
	return 0;
}

void packet_net_exit(struct net *net)
{
	remove_proc_entry("packet", net->proc_net);
}

struct pernet_operations packet_net_ops = {
	.list = {},
	.init = packet_net_init,
	.exit = packet_net_exit,
	.exit_batch = nullptr,
	.id = &packet_net_id,
	.size = sizeof(struct netns_packet),
};

constinit struct notifier_block packet_netdev_notifier = {
	.notifier_call = packet_notifier,
	.next = nullptr,
	.priority = 0,
};

const struct net_proto_family packet_family_ops = {
	.family = PF_PACKET,
	.create = packet_create,
	.owner = nullptr,
};

int packet_init()
{
	int rc = proto_register(&packet_proto, 0);

	if (rc)
		return rc;
	sock_register(&packet_family_ops);
	register_pernet_subsys(&packet_net_ops);
	register_netdevice_notifier(&packet_netdev_notifier);
	return 0;
}

/* Built in, the family stays: this runs only where the code is unloaded. */
void __exit packet_exit()
{
	unregister_netdevice_notifier(&packet_netdev_notifier);
	unregister_pernet_subsys(&packet_net_ops);
	sock_unregister(PF_PACKET);
	proto_unregister(&packet_proto);
}

} // namespace

struct netns_packet *packet_net(const struct net *net)
{
	return static_cast<struct netns_packet *>(net_generic(net, packet_net_id));
}

/* Straight to the driver's transmit queue, past the queueing discipline and the taps. */
int packet_direct_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int ret = NETDEV_TX_BUSY;

	if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev))) {
		atomic_long_add(1, &dev->tx_dropped);
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	/*
	 * Fit the packet to the device: offloads it lacks are done here
	 * (checksums filled in, fragments joined). One that had to be
	 * segmented cannot go as a single frame and is dropped.
	 */
	struct sk_buff *orig_skb = skb;
	skb = validate_xmit_skb(skb, dev);
	if (unlikely(skb != orig_skb)) {
		/* Without a packet the validation freed it and counted the drop. */
		if (skb) {
			atomic_long_add(1, &dev->tx_dropped);
			kfree_skb_list(skb);
		}
		return NET_XMIT_DROP;
	}
	struct netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
	bool lltx = dev->features & NETIF_F_LLTX;

	local_bh_disable();
	/* Through the pair that records the holder: a driver sending back into its own queue is told from a waiter. */
	if (!lltx)
		__netif_tx_lock(txq, smp_processor_id());
	if (!test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) && !test_bit(__QUEUE_STATE_FROZEN, &txq->state)) {
		skb->xmit_more = 0;
		ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
		if (ret == NETDEV_TX_OK)
			txq->trans_start = jiffies;
	}
	if (!lltx)
		__netif_tx_unlock(txq);
	local_bh_enable();
	if (ret >= NET_XMIT_MASK)
		kfree_skb(skb);
	return ret;
}

constinit const struct proto_ops packet_ops_spkt = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
};

constinit const struct proto_ops packet_ops = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.compat_setsockopt = compat_packet_setsockopt,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
};

device_initcall(packet_init);
