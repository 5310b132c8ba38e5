/*
 * IPv6 anycast addresses: unicast-format addresses several nodes may hold.
 * A device keeps one counted entry per address (joined by the system or by
 * sockets with IPV6_JOIN_ANYCAST), with a local anycast route that takes its
 * packets in and the solicited-node group that brings its neighbour
 * solicitations, which are answered without the override flag. Sockets
 * keep their memberships until they leave or close; /proc/net/anycast6
 * lists the entries.
 */
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <varno/ipv6.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/capability.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/jiffies.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/export.h>

namespace {

void aca_get(struct ifacaddr6 *ac)
{
	atomic_inc(&ac->aca_refcnt);
}

/* Out of the device's hands: its group left, its route out of the table. */
void aca_unlink_done(struct inet6_dev *idev, struct ifacaddr6 *ac)
{
	struct in6_addr maddr;

	if (!(idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))) {
		addrconf_addr_solict_mult(&ac->aca_addr, &maddr);
		__ipv6_dev_mc_dec(idev, &maddr);
	}
	/* The record keeps its own reference until it goes: the deletion gets one of its own. */
	dst_hold(&ac->aca_rt->dst);
	ip6_del_rt(ac->aca_rt);
	aca_put(ac);
}

} // namespace

void aca_put(struct ifacaddr6 *ac)
{
	if (atomic_dec_and_test(&ac->aca_refcnt)) {
		in6_dev_put(ac->aca_idev);
		ip6_rt_put(ac->aca_rt);
		kfree(ac);
	}
}
EXPORT_SYMBOL(aca_put);

int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifacaddr6 *ac;
	unsigned long flags;

	write_lock_irqsave(&idev->lock, flags);
	if (idev->dead) {
		write_unlock_irqrestore(&idev->lock, flags);
		return -ENODEV;
	}
	for (ac = idev->ac_list; ac; ac = ac->aca_next) {
		if (ipv6_addr_equal(&ac->aca_addr, addr)) {
			ac->aca_users++;
			write_unlock_irqrestore(&idev->lock, flags);
			return 0;
		}
	}
	write_unlock_irqrestore(&idev->lock, flags);

	/* Made outside the lock: the route allocation may sleep. */
	struct rt6_info *rt = addrconf_dst_alloc(idev, addr, true);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	ac = static_cast<struct ifacaddr6 *>(kzalloc(sizeof(*ac), GFP_ATOMIC));
	if (!ac) {
		ip6_rt_put(rt);
		return -ENOMEM;
	}
	ac->aca_addr = *addr;
	in6_dev_hold(idev);
	ac->aca_idev = idev;
	ac->aca_rt = rt;
	ac->aca_users = 1;
	ac->aca_cstamp = ac->aca_tstamp = jiffies;
	atomic_set(&ac->aca_refcnt, 1);

	write_lock_irqsave(&idev->lock, flags);
	/* RTNL keeps other joins out, but the device may have died meanwhile. */
	if (idev->dead) {
		write_unlock_irqrestore(&idev->lock, flags);
		aca_put(ac);
		return -ENODEV;
	}
	ac->aca_next = idev->ac_list;
	idev->ac_list = ac;
	aca_get(ac);
	write_unlock_irqrestore(&idev->lock, flags);

	/* The table holds no reference: the address keeps its own, also when the insertion fails. */
	ip6_ins_rt(rt);
	if (!(idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))) {
		struct in6_addr maddr;

		addrconf_addr_solict_mult(addr, &maddr);
		ipv6_dev_mc_inc(idev->dev, &maddr);
	}
	aca_put(ac);
	return 0;
}
EXPORT_SYMBOL(__ipv6_dev_ac_inc);

int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifacaddr6 *ac, *prev = nullptr;
	unsigned long flags;

	write_lock_irqsave(&idev->lock, flags);
	for (ac = idev->ac_list; ac; prev = ac, ac = ac->aca_next)
		if (ipv6_addr_equal(&ac->aca_addr, addr))
			break;
	if (!ac) {
		write_unlock_irqrestore(&idev->lock, flags);
		return -ENOENT;
	}
	if (--ac->aca_users > 0) {
		write_unlock_irqrestore(&idev->lock, flags);
		return 0;
	}
	if (prev)
		prev->aca_next = ac->aca_next;
	else
		idev->ac_list = ac->aca_next;
	write_unlock_irqrestore(&idev->lock, flags);
	aca_unlink_done(idev, ac);
	return 0;
}
EXPORT_SYMBOL(__ipv6_dev_ac_dec);

void ipv6_ac_destroy_dev(struct inet6_dev *idev)
{
	unsigned long flags;

	for (;;) {
		write_lock_irqsave(&idev->lock, flags);
		struct ifacaddr6 *ac = idev->ac_list;
		if (!ac) {
			write_unlock_irqrestore(&idev->lock, flags);
			return;
		}
		idev->ac_list = ac->aca_next;
		write_unlock_irqrestore(&idev->lock, flags);
		aca_unlink_done(idev, ac);
	}
}
EXPORT_SYMBOL(ipv6_ac_destroy_dev);

namespace {

/* The device an address without an interface is joined on, or an error pointer. */
struct net_device *ac_join_device(struct net *net, const struct in6_addr *addr)
{
	struct flowi6 fl6 = {};

	fl6.daddr = *addr;
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
	struct net_device *dev = nullptr;

	if (!dst->error) {
		/* A local route leads to the loopback device: the address's own device is its record's. */
		const struct rt6_info *rt = dst_rt6_info(dst);

		dev = rt->rt6i_idev ? rt->rt6i_idev->dev : dst->dev;
		dev_hold(dev);
	}
	dst_release(dst);
	if (dev)
		return dev;
	/* No route: a host cannot know the link; a router takes its first link. */
	if (!net->ipv6.devconf_all->forwarding)
		return static_cast<struct net_device *>(ERR_PTR(-EADDRNOTAVAIL));
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		if ((dev->flags & IFF_UP) && !(dev->flags & IFF_LOOPBACK)) {
			dev_hold(dev);
			rcu_read_unlock();
			return dev;
		}
	}
	rcu_read_unlock();
	return static_cast<struct net_device *>(ERR_PTR(-ENODEV));
}

} // namespace

int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct net_device *dev;
	int err;

	ASSERT_RTNL();
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (ipv6_addr_is_multicast(addr) || ipv6_chk_addr(net, addr, nullptr, 0))
		return -EINVAL;
	auto *pac = static_cast<struct ipv6_ac_socklist *>(sock_kmalloc(sk, sizeof(struct ipv6_ac_socklist), GFP_KERNEL));
	if (!pac)
		return -ENOMEM;
	pac->acl_next = nullptr;
	pac->acl_addr = *addr;

	if (ifindex == 0) {
		dev = ac_join_device(net, addr);
		if (IS_ERR(dev)) {
			err = (int)PTR_ERR(dev);
			goto error;
		}
	} else {
		dev = dev_get_by_index(net, ifindex);
		if (!dev) {
			err = -ENODEV;
			goto error;
		}
	}
	{
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!idev) {
			err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
			goto error_dev;
		}
		pac->acl_ifindex = dev->ifindex;
		/* A host answers only for addresses of its own links' prefixes. */
		if (!idev->cnf.forwarding && !ipv6_chk_prefix(addr, dev)) {
			err = -EADDRNOTAVAIL;
			goto error_dev;
		}
		err = __ipv6_dev_ac_inc(idev, addr);
		if (err)
			goto error_dev;
	}
	dev_put(dev);
	pac->acl_next = np->ipv6_ac_list;
	np->ipv6_ac_list = pac;
	return 0;
error_dev:
	dev_put(dev);
error:
	sock_kfree_s(sk, pac, sizeof(*pac));
	return err;
}
EXPORT_SYMBOL(ipv6_sock_ac_join);

int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_ac_socklist *pac, *prev = nullptr;

	ASSERT_RTNL();
	for (pac = np->ipv6_ac_list; pac; prev = pac, pac = pac->acl_next)
		if ((ifindex == 0 || pac->acl_ifindex == ifindex) && ipv6_addr_equal(&pac->acl_addr, addr))
			break;
	if (!pac)
		return -ENOENT;
	if (prev)
		prev->acl_next = pac->acl_next;
	else
		np->ipv6_ac_list = pac->acl_next;
	struct net_device *dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
	if (dev && __in6_dev_get(dev))
		__ipv6_dev_ac_dec(__in6_dev_get(dev), &pac->acl_addr);
	sock_kfree_s(sk, pac, sizeof(*pac));
	return 0;
}
EXPORT_SYMBOL(ipv6_sock_ac_drop);

void __ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	ASSERT_RTNL();
	struct ipv6_ac_socklist *pac = np->ipv6_ac_list;
	struct net_device *dev = nullptr;
	int prev_index = 0;

	np->ipv6_ac_list = nullptr;
	while (pac) {
		struct ipv6_ac_socklist *next = pac->acl_next;

		if (pac->acl_ifindex != prev_index || !dev) {
			dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
			prev_index = pac->acl_ifindex;
		}
		if (dev && __in6_dev_get(dev))
			__ipv6_dev_ac_dec(__in6_dev_get(dev), &pac->acl_addr);
		sock_kfree_s(sk, pac, sizeof(*pac));
		pac = next;
	}
}
EXPORT_SYMBOL(__ipv6_sock_ac_close);

void ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np || !np->ipv6_ac_list)
		return;
	RtnlGuard rtnl;
	__ipv6_sock_ac_close(sk);
}
EXPORT_SYMBOL(ipv6_sock_ac_close);

bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	unsigned long flags;
	bool found = false;

	if (!idev)
		return false;
	read_lock_irqsave(&idev->lock, flags);
	for (struct ifacaddr6 *ac = idev->ac_list; ac && !found; ac = ac->aca_next)
		found = ipv6_addr_equal(&ac->aca_addr, addr);
	read_unlock_irqrestore(&idev->lock, flags);
	return found;
}
EXPORT_SYMBOL(ipv6_chk_acast_dev);

bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	bool found = false;

	rcu_read_lock();
	if (dev) {
		found = ipv6_chk_acast_dev(dev, addr);
	} else {
		for_each_netdev_rcu(net, dev) {
			if (ipv6_chk_acast_dev(dev, addr)) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(ipv6_chk_acast_addr);

bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	return ipv6_chk_acast_addr(net, ipv6_addr_type(addr) & ADDR6T_LINKLOCAL ? dev : nullptr, addr);
}
EXPORT_SYMBOL(ipv6_chk_acast_addr_src);

/*
 * A solicitation for no unicast address of dev: answered when the target is
 * one of its anycast addresses, or an address the forwarding device is a
 * proxy for. A multicast one meant for others waits the proxy delay first.
 */
void ndisc_recv_ns_acast(struct sk_buff *skb, const u8 *lladdr)
{
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);
	const bool inc = ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr);

	if (!idev)
		return;
	bool router = idev->cnf.forwarding != 0;

	if (!ipv6_chk_acast_dev(dev, &msg->target)) {
		const struct ipv6_devconf *all = dev_net(dev)->ipv6.devconf_all;
		int is_router;

		if (!idev->cnf.forwarding || !(all->proxy_ndp || idev->cnf.proxy_ndp))
			return;
		is_router = pndisc_is_router(&msg->target, dev);
		if (is_router < 0)
			return;
		router = is_router != 0;
	}
	if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PACKET_HOST && inc &&
	    NEIGH_VAR(idev->nd_parms, PROXY_DELAY) != 0) {
		struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);

		if (n)
			pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
		return;
	}
	if (ipv6_addr_any(saddr)) {
		/* Someone probes for it: the address is held here, though never as an override. */
		ndisc_send_na(dev, &in6addr_linklocal_allnodes, &msg->target, router, false, false, true);
		return;
	}
	struct neighbour *neigh = neigh_lookup(&nd_tbl, saddr, dev);
	if (!neigh && (!inc || lladdr || !dev->addr_len))
		neigh = __neigh_create(&nd_tbl, saddr, dev, true);
	if (IS_ERR(neigh))
		neigh = nullptr;
	if (neigh)
		neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE);
	/* Other holders of the address may answer too: no override, so the first answer stays. */
	if (neigh || !dev->header_ops)
		ndisc_send_na(dev, saddr, &msg->target, router, true, false, inc);
	if (neigh)
		neigh_release(neigh);
}
EXPORT_SYMBOL(ndisc_recv_ns_acast);

/* ---- /proc/net/anycast6 ---- */

namespace {

/*
 * The walk goes device by device; the device whose entries are being
 * listed stays read-locked from one entry to the next, so that its list
 * cannot change under the walk.
 */
struct ac6_iter_state {
	struct seq_net_private p;
	struct net_device *dev;
	struct inet6_dev *idev;
	unsigned long flags;
};

struct ifacaddr6 *ac6_get_first(struct seq_file *seq)
{
	auto *state = static_cast<struct ac6_iter_state *>(seq->private_);
	struct net *net = seq_file_net(seq);
	struct ifacaddr6 *im = nullptr;

	state->idev = nullptr;
	for_each_netdev_rcu(net, state->dev) {
		struct inet6_dev *idev = __in6_dev_get(state->dev);

		if (!idev)
			continue;
		read_lock_irqsave(&idev->lock, state->flags);
		im = idev->ac_list;
		if (im) {
			state->idev = idev;
			break;
		}
		read_unlock_irqrestore(&idev->lock, state->flags);
	}
	return im;
}

struct ifacaddr6 *ac6_get_next(struct seq_file *seq, struct ifacaddr6 *im)
{
	auto *state = static_cast<struct ac6_iter_state *>(seq->private_);

	im = im->aca_next;
	while (!im) {
		if (likely(state->idev))
			read_unlock_irqrestore(&state->idev->lock, state->flags);
		struct list_head *lh = rcu_dereference(state->dev->dev_list.next);

		if (lh == &seq_file_net(seq)->dev_base_head) {
			state->dev = nullptr;
			state->idev = nullptr;
			break;
		}
		state->dev = list_entry(lh, struct net_device, dev_list);
		state->idev = __in6_dev_get(state->dev);
		if (!state->idev)
			continue;
		read_lock_irqsave(&state->idev->lock, state->flags);
		im = state->idev->ac_list;
	}
	return im;
}

struct ifacaddr6 *ac6_get_idx(struct seq_file *seq, loff_t pos)
{
	struct ifacaddr6 *im = ac6_get_first(seq);

	if (im)
		while (pos && (im = ac6_get_next(seq, im)) != nullptr)
			--pos;
	return pos ? nullptr : im;
}

void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return ac6_get_idx(seq, *pos);
}

void *ac6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ifacaddr6 *im = ac6_get_next(seq, static_cast<struct ifacaddr6 *>(v));

	++*pos;
	return im;
}

void ac6_seq_stop(struct seq_file *seq, void *)
{
	auto *state = static_cast<struct ac6_iter_state *>(seq->private_);

	if (likely(state->idev)) {
		read_unlock_irqrestore(&state->idev->lock, state->flags);
		state->idev = nullptr;
	}
	rcu_read_unlock();
}

int ac6_seq_show(struct seq_file *seq, void *v)
{
	auto *im = static_cast<struct ifacaddr6 *>(v);
	auto *state = static_cast<struct ac6_iter_state *>(seq->private_);

	seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name, &im->aca_addr, im->aca_users);
	return 0;
}

constinit const struct seq_operations ac6_seq_ops = {
	.start = ac6_seq_start,
	.stop = ac6_seq_stop,
	.next = ac6_seq_next,
	.show = ac6_seq_show,
};

int ac6_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ac6_seq_ops, sizeof(struct ac6_iter_state));
}

constinit const struct file_operations ac6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ac6_seq_open,
	.release = seq_release_net,
};

} // namespace

int ac6_proc_init(struct net *net)
{
	return proc_create("anycast6", 0444, net->proc_net, &ac6_seq_fops) ? 0 : -ENOMEM;
}

void ac6_proc_exit(struct net *net)
{
	remove_proc_entry("anycast6", net->proc_net);
}
