// SPDX-License-Identifier: GPL-2.0
/*
 * IPv4 multicast group membership.
 *
 * Every interface keeps the groups joined on it (by sockets and by the
 * kernel itself, which joins 224.0.0.1 while the interface is up); a group's
 * first join installs the device's link-layer multicast filter entry and its
 * last leave removes it. Sockets join through IP_ADD_MEMBERSHIP; the receive
 * path asks ip_check_mc_rcu whether an interface wants a group, and UDP asks
 * ip_mc_sf_allow whether a socket does.
 *
 * Lists change only under the rtnl lock and are read under RCU; records are
 * freed after a grace period.
 */

#include <varno/igmp.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/skbuff.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <net/protocol.h>

namespace {

constexpr __be32 all_hosts_group = __builtin_bswap32(IGMP_ALL_HOSTS);
constexpr u32 mc_hash_size = 1U << IP_MC_HASH_BITS;

/* The top bits of a multiplicative hash of the address as stored. */
constexpr u32 ip_mc_hash(__be32 addr)
{
	return (u32)(addr * 0x61C88647U) >> (32 - IP_MC_HASH_BITS);
}

void ip_ma_put(struct ip_mc_list *im)
{
	if (atomic_dec_and_test(&im->refcnt)) {
		in_dev_put(im->interface);
		kfree_rcu(im, rcu);
	}
}

/* The device's own filter entry for the group, through the link layer's mapping. */
void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
	u8 buf[MAX_ADDR_LEN];

	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
	u8 buf[MAX_ADDR_LEN];

	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_del(in_dev->dev, buf);
}

/* Whether the querier heard last speaks version 1 or 2, or none does (version 3). */
int igmp_version(const struct in_device *in_dev)
{
	const struct net *net = dev_net(in_dev->dev);
	int all = IPV4_DEVCONF_ALL(net, FORCE_IGMP_VERSION);
	int own = IPV4_DEVCONF(in_dev->cnf, FORCE_IGMP_VERSION);

	if (all == 1 || own == 1 || (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen)))
		return 1;
	if (all == 2 || own == 2 || (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen)))
		return 2;
	return 3;
}

/* The robustness variable: the querier's, else the namespace setting. */
unsigned char igmp_qrv(const struct in_device *in_dev)
{
	unsigned char qrv = READ_ONCE(in_dev->mr_qrv);

	return qrv ? qrv : (unsigned char)dev_net(in_dev->dev)->ipv4.sysctl_igmp_qrv;
}

/* 224.0.0.1 is never reported, nor link-local groups when the setting says so. */
bool igmp_unreported(const struct in_device *in_dev, __be32 group)
{
	return group == all_hosts_group ||
	       (ipv4_is_local_multicast(group) && !dev_net(in_dev->dev)->ipv4.sysctl_igmp_llm_reports);
}

unsigned long unsolicited_report_interval(const struct in_device *in_dev)
{
	int ms = igmp_version(in_dev) < 3 ? IPV4_DEVCONF(in_dev->cnf, IGMPV2_UNSOLICITED_REPORT_INTERVAL)
					   : IPV4_DEVCONF(in_dev->cnf, IGMPV3_UNSOLICITED_REPORT_INTERVAL);
	unsigned long j = msecs_to_jiffies((unsigned int)(ms > 0 ? ms : 0));

	return j ? j : 1;
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long limit)
{
	unsigned long delay = get_random_u32() % limit + 2;

	/* A timer going from idle to pending holds the interface. */
	if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + delay))
		in_dev_hold(in_dev);
}

void igmp_ifc_event(struct in_device *in_dev)
{
	if (igmp_version(in_dev) < 3)
		return;
	WRITE_ONCE(in_dev->mr_ifc_count, igmp_qrv(in_dev));
	igmp_ifc_start_timer(in_dev, 1);
}

/* A version 3 report being filled: records are packed up to the device MTU. */
struct igmpv3_builder {
	struct in_device *in_dev;
	struct sk_buff *skb;
	struct igmpv3_report *rep;
	unsigned int mtu;
};

void igmpv3_sendpack(struct igmpv3_builder *b)
{
	struct sk_buff *skb = b->skb;
	const unsigned int iplen = 24;

	b->skb = nullptr;
	b->rep->csum = ip_compute_csum(b->rep, (int)(skb->len - iplen));
	ip_local_out(dev_net(skb->dev), nullptr, skb);
}

bool igmpv3_newpack(struct igmpv3_builder *b)
{
	struct net_device *dev = b->in_dev->dev;
	struct net *net = dev_net(dev);
	unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16, tlen = dev->needed_tailroom;
	unsigned int size = b->mtu;
	struct sk_buff *skb;

	for (;;) {
		skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC);
		if (skb)
			break;
		size >>= 1;
		if (size < 256)
			return false;
	}
	struct flowi4 fl4 = {};

	fl4.daddr = __builtin_bswap32(IGMPV3_ALL_MCR);
	fl4.flowi4_oif = dev->ifindex;
	fl4.flowi4_proto = IPPROTO_IGMP;
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return false;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb->priority = 7; /* control */
	skb_reserve(skb, (int)hlen);
	b->mtu = size;

	__be32 saddr = 0;

	for (struct in_ifaddr *ifa = b->in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_local == fl4.saddr)
			saddr = fl4.saddr;
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 24));

	memset(iph, 0, 24);
	iph->version = 4;
	iph->ihl = 6;
	iph->tos = 0xc0;
	iph->frag_off = __builtin_bswap16(IP_DF);
	iph->ttl = 1;
	iph->protocol = IPPROTO_IGMP;
	iph->saddr = saddr;
	iph->daddr = fl4.daddr;
	/* Router alert, so that routers look at the report although it is not addressed to them. */
	auto *opt = reinterpret_cast<u8 *>(iph + 1);
	opt[0] = 0x94;
	opt[1] = 4;
	b->rep = reinterpret_cast<struct igmpv3_report *>(skb_put(skb, sizeof(struct igmpv3_report)));
	memset(b->rep, 0, sizeof(*b->rep));
	b->rep->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	b->skb = skb;
	return true;
}

/* Append a group record without sources, in a new packet when the current one is full. */
void igmpv3_add_grec(struct igmpv3_builder *b, __be32 group, u8 type)
{
	if (b->mtu < 68 || igmp_unreported(b->in_dev, group))
		return;
	if (b->skb && b->skb->len + sizeof(struct igmpv3_grec) > b->mtu)
		igmpv3_sendpack(b);
	if (!b->skb && !igmpv3_newpack(b))
		return;
	auto *g = reinterpret_cast<struct igmpv3_grec *>(skb_put(b->skb, sizeof(struct igmpv3_grec)));

	g->grec_type = type;
	g->grec_auxwords = 0;
	g->grec_nsrcs = 0;
	g->grec_mca = group;
	b->rep->ngrec = __builtin_bswap16((u16)(__builtin_bswap16(b->rep->ngrec) + 1));
}

/* The state-change report: mode changes of groups left and joined, each sent the robustness number of times. */
void igmpv3_send_cr(struct in_device *in_dev)
{
	struct igmpv3_builder b = { in_dev, nullptr, nullptr, in_dev->dev->mtu };
	struct ip_mc_list *pmc, **pp;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pp = &in_dev->mc_tomb; (pmc = *pp) != nullptr;) {
		if (pmc->crcount) {
			if (pmc->sfmode == 0)
				igmpv3_add_grec(&b, pmc->multiaddr, IGMPV3_CHANGE_TO_INCLUDE);
			pmc->crcount--;
		}
		if (!pmc->crcount) {
			*pp = pmc->next;
			in_dev_put(pmc->interface);
			kfree(pmc);
			continue;
		}
		pp = &pmc->next;
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);

	rcu_read_lock();
	for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		spin_lock_bh(&pmc->lock);
		if (pmc->crcount) {
			igmpv3_add_grec(&b, pmc->multiaddr,
					pmc->sfmode == 0 ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE);
			pmc->crcount--;
		}
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
	if (b.skb)
		igmpv3_sendpack(&b);
}

void igmp_ifc_timer_expire(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, mr_ifc_timer);
	unsigned char left = READ_ONCE(in_dev->mr_ifc_count);

	igmpv3_send_cr(in_dev);
	if (left) {
		WRITE_ONCE(in_dev->mr_ifc_count, (unsigned char)(left - 1));
		igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
	}
	in_dev_put(in_dev);
}

/* A left group is remembered so that its leave is retransmitted. */
void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	auto *pmc = static_cast<struct ip_mc_list *>(kzalloc(sizeof(*im), GFP_KERNEL));

	if (!pmc)
		return;
	spin_lock_bh(&im->lock);
	pmc->interface = im->interface;
	in_dev_hold(in_dev);
	pmc->multiaddr = im->multiaddr;
	pmc->sfmode = im->sfmode;
	pmc->crcount = igmp_qrv(in_dev);
	spin_unlock_bh(&im->lock);
	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
}

/* A group joined again takes its delete record back. */
void igmpv3_del_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list *pmc, **pp;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pp = &in_dev->mc_tomb; (pmc = *pp) != nullptr; pp = &pmc->next)
		if (pmc->multiaddr == im->multiaddr)
			break;
	if (pmc)
		*pp = pmc->next;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	if (!pmc)
		return;
	spin_lock_bh(&im->lock);
	im->crcount = igmp_qrv(in_dev);
	im->sfmode = pmc->sfmode;
	spin_unlock_bh(&im->lock);
	in_dev_put(pmc->interface);
	kfree(pmc);
}

void igmpv3_clear_delrec(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc = in_dev->mc_tomb;
	in_dev->mc_tomb = nullptr;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	while (pmc) {
		struct ip_mc_list *next = pmc->next;

		in_dev_put(pmc->interface);
		kfree(pmc);
		pmc = next;
	}
}

void igmp_group_added(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;

	if (!im->loaded) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (in_dev->dead || igmp_unreported(in_dev, im->multiaddr))
		return;
	/* FIXME: version 1 and 2 reports (after a query from an older router) are not sent yet. */
	if (igmp_version(in_dev) < 3)
		return;
	spin_lock_bh(&im->lock);
	im->crcount = igmp_qrv(in_dev);
	spin_unlock_bh(&im->lock);
	igmp_ifc_event(in_dev);
}

void igmp_group_dropped(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;

	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (in_dev->dead || igmp_unreported(in_dev, im->multiaddr))
		return;
	/* FIXME: the version 2 leave message is not sent yet. */
	if (igmp_version(in_dev) < 3)
		return;
	igmpv3_add_delrec(in_dev, im);
	igmp_ifc_event(in_dev);
}

/* Received IGMP: checked and consumed; queries and heard reports are not acted on yet. */
int igmp_rcv(struct sk_buff *skb)
{
	if (!__in_dev_get_rcu(skb->dev) || !pskb_may_pull(skb, sizeof(struct igmphdr)) ||
	    (skb->ip_summed != CHECKSUM_UNNECESSARY && ip_compute_csum(skb->data, (int)skb->len))) {
		kfree_skb(skb);
		return 0;
	}
	/* FIXME: queries (delayed reports, older-version fallback) are answered once the query path is built. */
	consume_skb(skb);
	return 0;
}

constinit const struct net_protocol igmp_protocol = {
	.handler = igmp_rcv,
	.netns_ok = 1,
};

void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **mc_hash = in_dev->mc_hash;

	if (mc_hash) {
		u32 h = ip_mc_hash(im->multiaddr);

		im->next_hash = mc_hash[h];
		rcu_assign_pointer(mc_hash[h], im);
		return;
	}
	if (in_dev->mc_count < 4)
		return;
	/* Busy interfaces get a hash so that receive does not walk a long list; it is never taken down. */
	mc_hash = static_cast<struct ip_mc_list **>(kzalloc(sizeof(*mc_hash) * mc_hash_size, GFP_KERNEL));
	if (!mc_hash)
		return;
	for (struct ip_mc_list *i = in_dev->mc_list; i; i = i->next) {
		u32 h = ip_mc_hash(i->multiaddr);

		i->next_hash = mc_hash[h];
		mc_hash[h] = i;
	}
	rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **mc_hash = in_dev->mc_hash;

	if (!mc_hash)
		return;
	struct ip_mc_list **pp = &mc_hash[ip_mc_hash(im->multiaddr)];

	while (*pp != im)
		pp = &(*pp)->next_hash;
	*pp = im->next_hash;
}

struct ip_mc_list *ip_mc_find_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list **mc_hash = rcu_dereference(in_dev->mc_hash);
	struct ip_mc_list *im;

	if (mc_hash) {
		for (im = rcu_dereference(mc_hash[ip_mc_hash(addr)]); im; im = rcu_dereference(im->next_hash))
			if (im->multiaddr == addr)
				return im;
		return nullptr;
	}
	for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
		if (im->multiaddr == addr)
			return im;
	return nullptr;
}

/* The interface a request names: by index, else by local address, else by the route to the group. */
struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
	struct net_device *dev = nullptr;

	if (imr->imr_ifindex)
		return inetdev_by_index(net, imr->imr_ifindex);
	if (imr->imr_address.s_addr) {
		dev = __ip_dev_find(net, imr->imr_address.s_addr, false);
		if (!dev)
			return nullptr;
	}
	if (!dev) {
		struct flowi4 fl4 = {};

		fl4.daddr = imr->imr_multiaddr.s_addr;
		struct rtable *rt = ip_route_output_key(net, &fl4);

		if (!IS_ERR(rt)) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

void ip_mc_socklist_free(struct sock *sk, struct ip_mc_socklist *iml)
{
	atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
	kfree_rcu(iml, rcu);
}

} // namespace

void ip_mc_inc_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *im;

	ASSERT_RTNL();
	for (im = in_dev->mc_list; im; im = im->next) {
		if (im->multiaddr == addr) {
			im->users++;
			/* A further listener in exclude mode with no sources. */
			spin_lock_bh(&im->lock);
			im->sfcount[0]++;
			spin_unlock_bh(&im->lock);
			return;
		}
	}
	im = static_cast<struct ip_mc_list *>(kzalloc(sizeof(*im), GFP_KERNEL));
	if (!im)
		return;
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	im->sfmode = 0;
	im->sfcount[0] = 1;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	im->unsolicit_count = (char)dev_net(in_dev->dev)->ipv4.sysctl_igmp_qrv;
	im->next_rcu = in_dev->mc_list;
	in_dev->mc_count++;
	rcu_assign_pointer(in_dev->mc_list, im);
	ip_mc_hash_add(in_dev, im);
	igmpv3_del_delrec(in_dev, im);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}
EXPORT_SYMBOL(ip_mc_inc_group);

void ip_mc_dec_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *i, **ip;

	ASSERT_RTNL();
	for (ip = &in_dev->mc_list; (i = *ip) != nullptr; ip = &i->next) {
		if (i->multiaddr != addr)
			continue;
		if (--i->users == 0) {
			ip_mc_hash_remove(in_dev, i);
			*ip = i->next_rcu;
			in_dev->mc_count--;
			igmp_group_dropped(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
		} else {
			spin_lock_bh(&i->lock);
			if (i->sfcount[0])
				i->sfcount[0]--;
			spin_unlock_bh(&i->lock);
		}
		return;
	}
}
EXPORT_SYMBOL(ip_mc_dec_group);

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
	__be32 addr = imr->imr_multiaddr.s_addr;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ip_mc_socklist *iml, *i;
	struct in_device *in_dev;
	int count = 0;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	in_dev = ip_mc_find_dev(net, imr);
	if (!in_dev)
		return -ENODEV;
	for (i = inet->mc_list; i; i = i->next_rcu) {
		if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
			return -EADDRINUSE;
		count++;
	}
	if (count >= net->ipv4.sysctl_igmp_max_memberships)
		return -ENOBUFS;
	iml = static_cast<struct ip_mc_socklist *>(sock_kmalloc(sk, sizeof(*iml), GFP_KERNEL));
	if (!iml)
		return -ENOBUFS;
	memset(iml, 0, sizeof(*iml));
	memcpy(&iml->multi, imr, sizeof(*imr));
	iml->next_rcu = inet->mc_list;
	iml->sfmode = 0;
	rcu_assign_pointer(inet->mc_list, iml);
	ip_mc_inc_group(in_dev, addr);
	return 0;
}
EXPORT_SYMBOL(ip_mc_join_group);

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *iml, **imlp;
	struct in_device *in_dev;
	__be32 group = imr->imr_multiaddr.s_addr;
	int ifindex;

	ASSERT_RTNL();
	in_dev = ip_mc_find_dev(sock_net(sk), imr);
	if (!imr->imr_ifindex && !imr->imr_address.s_addr && !in_dev)
		return -ENODEV;
	ifindex = imr->imr_ifindex;
	for (imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
		if (iml->multi.imr_multiaddr.s_addr != group)
			continue;
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
			continue;
		}
		*imlp = iml->next_rcu;
		if (in_dev)
			ip_mc_dec_group(in_dev, group);
		ip_mc_socklist_free(sk, iml);
		return 0;
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ip_mc_leave_group);

void ip_mc_drop_socket(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *iml;

	if (!inet->mc_list)
		return;
	RtnlGuard rtnl;
	while ((iml = inet->mc_list) != nullptr) {
		struct in_device *in_dev;

		inet->mc_list = iml->next_rcu;
		in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
		if (in_dev)
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
		ip_mc_socklist_free(sk, iml);
	}
}

int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
	struct ip_mc_list *im = ip_mc_find_group(in_dev, mc_addr);

	if (!im)
		return 0;
	if (proto == IPPROTO_IGMP || !src_addr)
		return 1;
	/* No per-source records are kept, so a source is wanted while anyone listens in exclude mode. */
	return READ_ONCE(im->sfcount[0]) != 0;
}

int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32, int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *pmc;
	int ret = inet->mc_all;

	if (!ipv4_is_multicast(loc_addr))
		return 1;
	rcu_read_lock();
	for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif) {
			/* Without a source list a member in exclude mode takes every source. */
			ret = pmc->sfmode == 0;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

void ip_mc_init_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	timer_setup(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, 0);
	in_dev->mr_qrv = (unsigned char)dev_net(in_dev->dev)->ipv4.sysctl_igmp_qrv;
	spin_lock_init(&in_dev->mc_tomb_lock);
}

void ip_mc_up(struct in_device *in_dev)
{
	ASSERT_RTNL();
	in_dev->mr_qrv = (unsigned char)dev_net(in_dev->dev)->ipv4.sysctl_igmp_qrv;
	ip_mc_inc_group(in_dev, all_hosts_group);
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		igmpv3_del_delrec(in_dev, pmc);
		igmp_group_added(pmc);
	}
}

void ip_mc_down(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_dropped(pmc);
	WRITE_ONCE(in_dev->mr_ifc_count, 0);
	if (del_timer_sync(&in_dev->mr_ifc_timer))
		in_dev_put(in_dev);
	ip_mc_dec_group(in_dev, all_hosts_group);
}

void ip_mc_destroy_dev(struct in_device *in_dev)
{
	struct ip_mc_list *i;

	ASSERT_RTNL();
	ip_mc_down(in_dev);
	igmpv3_clear_delrec(in_dev);
	while ((i = in_dev->mc_list) != nullptr) {
		in_dev->mc_list = i->next_rcu;
		in_dev->mc_count--;
		ip_ma_put(i);
	}
}

namespace {

/* /proc/net/igmp: every interface that has groups, then its groups in list order. */
int igmp_mc_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		struct ip_mc_list *im;

		if (!in_dev || !rcu_dereference(in_dev->mc_list))
			continue;
		static constexpr const char *querier[] = {"", "V1", "V2", "V3"};

		seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, (int)in_dev->mc_count,
			   querier[igmp_version(in_dev)]);
		for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running,
				   0UL, im->reporter);
	}
	rcu_read_unlock();
	return 0;
}

int igmp_mc_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, igmp_mc_seq_show);
}

constinit const struct file_operations igmp_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mc_seq_open,
	.release = single_release_net,
};

int igmp_net_init(struct net *net)
{
	if (!proc_create("igmp", 0444, net->proc_net, &igmp_mc_seq_fops))
		return -ENOMEM;
	return 0;
}

void igmp_net_exit(struct net *net)
{
	remove_proc_entry("igmp", net->proc_net);
}

constinit struct pernet_operations igmp_net_ops = {
	.init = igmp_net_init,
	.exit = igmp_net_exit,
};

} // namespace

int __init igmp_mc_init(void)
{
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);
	return register_pernet_subsys(&igmp_net_ops);
}
