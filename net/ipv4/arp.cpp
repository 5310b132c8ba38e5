/*
 * ARP: the IPv4 instance of the neighbour tables. It classifies each new
 * entry (which need resolution and which are fixed: multicast, broadcast,
 * loopback, no-ARP and point-to-point), sends the probes the neighbour
 * core asks for, answers requests for this host's addresses and for the
 * addresses it proxies, learns from what it hears, and offers the table
 * to administrators through ioctls and /proc/net/arp. IPv4 output reaches
 * it only through the entries' output functions.
 */
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/snmp.h>
#include <varno/inetdevice.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/seq_file.h>
#include <varno/proc_fs.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/fs.h>
#include <varno/notifier.h>
#include <varno/err.h>

#define ARPOP_REQUEST	1
#define ARPOP_REPLY	2
#define ARPHRD_IEEE802	6
#define ARPHRD_FDDI	774

#define ATF_COM		0x02
#define ATF_PERM	0x04
#define ATF_PUBL	0x08
#define ATF_NETMASK	0x20
#define ATF_DONTPUB	0x40

#define SIOCDARP	0x8953
#define SIOCGARP	0x8954
#define SIOCSARP	0x8955

/* The ARP hooks of netfilter. */
#define NF_ARP_IN	0
#define NF_ARP_OUT	1

struct arphdr {
	__be16 ar_hrd;
	__be16 ar_pro;
	unsigned char ar_hln;
	unsigned char ar_pln;
	__be16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

struct arpreq {
	struct sockaddr arp_pa;
	struct sockaddr arp_ha;
	int arp_flags;
	struct sockaddr arp_netmask;
	char arp_dev[16];
};
static_assert(sizeof(struct arpreq) == 68);

namespace {

inline __be16 be16(u16 v)
{
	return __builtin_bswap16(v);
}

inline struct arphdr *arp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct arphdr *>(skb_network_header(skb));
}

inline unsigned int arp_hdr_len(const struct net_device *dev)
{
	return sizeof(struct arphdr) + (dev->addr_len + sizeof(u32)) * 2;
}

/* Settings where the larger of the namespace-wide and the device's value counts. */
inline int in_dev_conf_max(const struct in_device *in_dev, int idx)
{
	int a = (*dev_net(in_dev->dev)->ipv4.devconf_all).data[idx - 1];
	int d = in_dev->cnf.data[idx - 1];

	return a > d ? a : d;
}
#define IN_DEV_ARP_ANNOUNCE(in_dev) in_dev_conf_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) in_dev_conf_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_ORCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_CONF_GET((in_dev), PROXY_ARP_PVLAN)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET((in_dev), MEDIUM_ID)
#define IN_DEV_DROP_GRAT_ARP(in_dev) IN_DEV_ORCONF((in_dev), DROP_GRATUITOUS_ARP)

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	return arp_hashfn(pkey, dev, hash_rnd);
}

bool arp_key_eq(const struct neighbour *neigh, const void *pkey)
{
	return !memcmp(neigh->primary_key, pkey, 4);
}

int arp_constructor(struct neighbour *neigh);
void parp_redo(struct sk_buff *skb);
void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);

/* A packet whose next hop could not be resolved: its route tells the sender, then it goes. */
void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
	dst_link_failure(skb);
	kfree_skb(skb);
}

constinit const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

constinit const struct neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

constinit const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

} // namespace

struct neigh_table arp_tbl = {
	.family = AF_INET,
	.key_len = 4,
	.protocol = 0x0008, /* ETH_P_IP in network order */
	.hash = arp_hash,
	.key_eq = arp_key_eq,
	.constructor = arp_constructor,
	.proxy_redo = parp_redo,
	.id = "arp_cache",
	.parms = {
		.tbl = &arp_tbl,
		.reachable_time = 30 * HZ,
		.data = {
			[NEIGH_VAR_MCAST_PROBES] = 3,
			[NEIGH_VAR_UCAST_PROBES] = 3,
			[NEIGH_VAR_APP_PROBES] = 0,
			[NEIGH_VAR_MCAST_REPROBES] = 0,
			[NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
			[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
			[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
			[NEIGH_VAR_GC_STALETIME] = 60 * HZ,
			[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024,
			[NEIGH_VAR_PROXY_QLEN] = 64,
			[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
			[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
			[NEIGH_VAR_LOCKTIME] = 1 * HZ,
		},
	},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL(arp_tbl);

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802: {
		u32 a = __builtin_bswap32(addr);

		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (u8)((a >> 16) & 0x7f);
		haddr[4] = (u8)(a >> 8);
		haddr[5] = (u8)a;
		return 0;
	}
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(arp_mc_map);

namespace {

int arp_constructor(struct neighbour *neigh)
{
	__be32 addr;
	struct net_device *dev = neigh->dev;
	struct in_device *in_dev;
	struct neigh_parms *parms;

	/* Loopback and point-to-point devices need one entry for every next hop. */
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		memset(neigh->primary_key, 0, 4);
	memcpy(&addr, neigh->primary_key, 4);

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	neigh->type = (u8)inet_dev_addr_type(dev_net(dev), dev, addr);
	parms = in_dev->arp_parms;
	if (parms) {
		atomic_dec(&neigh->parms->refcnt); /* the table's default record, never the last reference */
		atomic_inc(&parms->refcnt);
		neigh->parms = parms;
	}
	rcu_read_unlock();

	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (neigh->type == RTN_MULTICAST) {
		neigh->nud_state = NUD_NOARP;
		arp_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	if (neigh->nud_state & NUD_VALID)
		neigh->output = neigh->ops->connected_output;
	else
		neigh->output = neigh->ops->output;
	return 0;
}

/* Build and send one ARP packet through the output hook; dst (may be none) goes with it. */
void arp_send_dst(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		  const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
		  struct dst_entry *dst)
{
	struct sk_buff *skb;

	if (dev->flags & IFF_NOARP)
		return;
	skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	if (dst) {
		dst_hold(dst);
		skb_dst_set(skb, dst);
	}
	arp_xmit(skb);
}

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	__be32 saddr = 0;
	u8 dst_ha[MAX_ADDR_LEN], *dst_hw = nullptr;
	struct net_device *dev = neigh->dev;
	__be32 target;
	int probes = atomic_read(&neigh->probes);
	struct in_device *in_dev;
	struct dst_entry *dst = nullptr;

	memcpy(&target, neigh->primary_key, 4);
	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return;
	}
	switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
	default:
	case 0: /* any local source of the queued packet */
		if (skb && inet_addr_type(dev_net(dev), ip_hdr(skb)->saddr) == RTN_LOCAL)
			saddr = ip_hdr(skb)->saddr;
		break;
	case 1: /* only one in the target's subnet */
		if (!skb)
			break;
		saddr = ip_hdr(skb)->saddr;
		if (inet_addr_type(dev_net(dev), saddr) == RTN_LOCAL) {
			if (inet_addr_onlink(in_dev, target, saddr))
				break;
		}
		saddr = 0;
		break;
	case 2: /* the best address for the target */
		break;
	}
	rcu_read_unlock();
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

	probes -= NEIGH_VAR(neigh->parms, UCAST_PROBES);
	if (probes < 0) {
		if (!(neigh->nud_state & NUD_VALID))
			pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
		neigh_ha_snapshot(reinterpret_cast<char *>(dst_ha), neigh, dev);
		dst_hw = dst_ha;
	} else {
		probes -= NEIGH_VAR(neigh->parms, APP_PROBES);
		if (probes < 0) {
			neigh_app_ns(neigh);
			return;
		}
	}
	if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE))
		dst = skb_dst(skb);
	arp_send_dst(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

/* Whether arp_ignore forbids answering a request for tip from sip. */
bool arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
	struct net *net = dev_net(in_dev->dev);
	int scope;

	switch (IN_DEV_ARP_IGNORE(in_dev)) {
	case 0: /* reply, the tip is already validated */
		return false;
	case 1: /* reply only if tip is configured on the incoming interface */
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2: /* and the sender is in one of its subnets */
		scope = RT_SCOPE_HOST;
		break;
	case 3: /* unless tip has host scope */
		sip = 0;
		scope = RT_SCOPE_LINK;
		in_dev = nullptr;
		break;
	case 4:
	case 5:
	case 6:
	case 7:
		return false;
	case 8:
		return true;
	default:
		return false;
	}
	return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

/* Route check of arp_filter: answer only where the reply would leave. */
bool arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
	struct rtable *rt;
	struct flowi4 fl4 = {};
	struct net *net = dev_net(dev);
	bool flag = false;

	fl4.daddr = sip;
	fl4.saddr = tip;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return true;
	if (rt->dst.dev != dev) {
		__NET_INC_STATS(net, VARNO_MIB_ARPFILTER);
		flag = true;
	}
	ip_rt_put(rt);
	return flag;
}

bool arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
	struct in_device *out_dev;
	int imi, omi = -1;

	if (rt->dst.dev == dev)
		return false;
	if (!IN_DEV_PROXY_ARP(in_dev))
		return false;
	imi = IN_DEV_MEDIUM_ID(in_dev);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	out_dev = __in_dev_get_rcu(rt->dst.dev);
	if (out_dev)
		omi = IN_DEV_MEDIUM_ID(out_dev);
	return omi != imi && omi != -1;
}

bool arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, __be32 sip, __be32 tip)
{
	if (rt->dst.dev != dev)
		return false;
	if (sip == tip)
		return false;
	return IN_DEV_PROXY_ARP_PVLAN(in_dev) != 0;
}

bool arp_is_proxied(struct net *net, struct in_device *in_dev, struct net_device *dev, struct rtable *rt,
		    __be32 sip, __be32 tip)
{
	return arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
	       (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0));
}

int arp_process(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct arphdr *arp;
	unsigned char *arp_ptr;
	struct rtable *rt;
	unsigned char *sha, *tha = nullptr;
	__be32 sip, tip;
	u16 dev_type = dev->type;
	int addr_type;
	struct neighbour *n;
	bool is_garp = false;

	if (!in_dev)
		goto out_free_skb;

	arp = arp_hdr(skb);
	switch (dev_type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		if ((arp->ar_hrd != be16(ARPHRD_ETHER) && arp->ar_hrd != be16(ARPHRD_IEEE802)) ||
		    arp->ar_pro != be16(ETH_P_IP))
			goto out_free_skb;
		break;
	default:
		if (arp->ar_pro != be16(ETH_P_IP) || __builtin_bswap16(arp->ar_hrd) != dev_type)
			goto out_free_skb;
		break;
	}
	if (arp->ar_op != be16(ARPOP_REPLY) && arp->ar_op != be16(ARPOP_REQUEST))
		goto out_free_skb;

	arp_ptr = reinterpret_cast<unsigned char *>(arp + 1);
	sha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&sip, arp_ptr, 4);
	arp_ptr += 4;
	tha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&tip, arp_ptr, 4);
	(void)tha;

	/* Never answered: multicast targets, and loopback ones unless that net is routed here. */
	if (ipv4_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(tip)))
		goto out_free_skb;
	if (sip == tip && IN_DEV_DROP_GRAT_ARP(in_dev))
		goto out_free_skb;

	/* A host checking its address for duplicates (RFC 2131): answer, learn nothing. */
	if (sip == 0) {
		if (arp->ar_op == be16(ARPOP_REQUEST) && inet_dev_addr_type(net, dev, tip) == RTN_LOCAL &&
		    !arp_ignore(in_dev, sip, tip))
			arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, nullptr);
		goto out_consume_skb;
	}

	if (arp->ar_op == be16(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
		rt = skb_rtable(skb);
		addr_type = rt->rt_type;
		if (addr_type == RTN_LOCAL) {
			bool dont_send = arp_ignore(in_dev, sip, tip);

			if (!dont_send && IN_DEV_ARPFILTER(in_dev))
				dont_send = arp_filter(sip, tip, dev);
			if (!dont_send) {
				n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n) {
					arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha,
						     nullptr);
					neigh_release(n);
				}
			}
			goto out_consume_skb;
		} else if (IN_DEV_FORWARD(in_dev)) {
			if (addr_type == RTN_UNICAST && arp_is_proxied(net, in_dev, dev, rt, sip, tip)) {
				n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n)
					neigh_release(n);
				if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
				    NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY) == 0) {
					arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha,
						     nullptr);
				} else {
					pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
					return 0;
				}
				goto out_consume_skb;
			}
		}
	}

	/* Update our table from what we heard. */
	n = neigh_lookup(&arp_tbl, &sip, dev);
	addr_type = -1;
	if (IN_DEV_ARP_ACCEPT(in_dev)) {
		/*
		 * A request with sender equal to target from a unicast address
		 * announces it (gratuitous). Only where unsolicited ARP is
		 * accepted: otherwise anyone on the link could take over an
		 * entry within its lock time by sending one.
		 */
		addr_type = (int)inet_dev_addr_type(net, dev, sip);
		is_garp = arp->ar_op == be16(ARPOP_REQUEST) && tip == sip && addr_type == RTN_UNICAST;
		if (!n && (is_garp || (arp->ar_op == be16(ARPOP_REPLY) && addr_type == RTN_UNICAST)))
			n = __neigh_create(&arp_tbl, &sip, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (n) {
		int state = NUD_REACHABLE;
		int override;

		/* Within the lock time the first answer wins; a different one later is taken. */
		override = time_after(jiffies, n->updated + (unsigned long)NEIGH_VAR(n->parms, LOCKTIME)) || is_garp;
		if (arp->ar_op != be16(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
			state = NUD_STALE;
		neigh_update(n, sha, (u8)state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
		neigh_release(n);
	}

out_consume_skb:
	consume_skb(skb);
	return NET_RX_SUCCESS;
out_free_skb:
	kfree_skb(skb);
	return NET_RX_DROP;
}

void parp_redo(struct sk_buff *skb)
{
	arp_process(dev_net(skb->dev), nullptr, skb);
}

} // namespace

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	struct sk_buff *skb;
	struct arphdr *arp;
	unsigned char *arp_ptr;
	int hlen = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16);
	int tlen = dev->needed_tailroom;

	skb = alloc_skb(arp_hdr_len(dev) + (unsigned int)hlen + (unsigned int)tlen, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	arp = reinterpret_cast<struct arphdr *>(skb_put(skb, arp_hdr_len(dev)));
	skb->dev = dev;
	skb->protocol = be16(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->header_ops && dev->header_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	arp->ar_hrd = be16(dev->type);
	arp->ar_pro = be16(ETH_P_IP);
	arp->ar_hln = (unsigned char)dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = be16((u16)type);

	arp_ptr = reinterpret_cast<unsigned char *>(arp + 1);
	memcpy(arp_ptr, src_hw, dev->addr_len);
	arp_ptr += dev->addr_len;
	memcpy(arp_ptr, &src_ip, 4);
	arp_ptr += 4;
	if (target_hw)
		memcpy(arp_ptr, target_hw, dev->addr_len);
	else
		memset(arp_ptr, 0, dev->addr_len);
	arp_ptr += dev->addr_len;
	memcpy(arp_ptr, &dest_ip, 4);
	return skb;
}
EXPORT_SYMBOL(arp_create);

namespace {

int arp_xmit_finish(struct net *, struct sock *, struct sk_buff *skb)
{
	return dev_queue_xmit(skb);
}

} // namespace

void arp_xmit(struct sk_buff *skb)
{
	NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev, arp_xmit_finish);
}
EXPORT_SYMBOL(arp_xmit);

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}
EXPORT_SYMBOL(arp_send);

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	const struct arphdr *arp;

	/* Not for us: consumed without a word. */
	if (dev->flags & IFF_NOARP || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK)
		goto consumeskb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		goto out_of_mem;
	if (!pskb_may_pull(skb, arp_hdr_len(dev)))
		goto freeskb;
	arp = arp_hdr(skb);
	if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
		goto freeskb;
	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
	return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, dev_net(dev), nullptr, skb, dev, nullptr, arp_process);

consumeskb:
	consume_skb(skb);
	return NET_RX_SUCCESS;
freeskb:
	kfree_skb(skb);
out_of_mem:
	return NET_RX_DROP;
}
EXPORT_SYMBOL(arp_rcv);

/* ---- ioctls ---- */

namespace {

int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
	if (!dev) {
		IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
		return 0;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	if (in_dev) {
		IN_DEV_CONF_GET(in_dev, PROXY_ARP) = on;
		set_bit(IPV4_DEVCONF_PROXY_ARP - 1, &in_dev->cnf.state);
		return 0;
	}
	return -ENXIO;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = reinterpret_cast<struct sockaddr_in *>(&r->arp_pa)->sin_addr.s_addr;
	__be32 mask = reinterpret_cast<struct sockaddr_in *>(&r->arp_netmask)->sin_addr.s_addr;

	if (mask && mask != 0xffffffffU)
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_req_set_proxy(net, dev, 1);
}

/* The device an entry for ip without a named device belongs to: where an on-link route leads. */
struct net_device *arp_route_dev(struct net *net, __be32 ip, int *err)
{
	struct flowi4 fl4 = {};
	struct rtable *rt;
	struct net_device *dev;

	fl4.daddr = ip;
	fl4.flowi4_flags = 0;
	fl4.flowi4_tos = 0x01; /* on-link */
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt)) {
		*err = (int)PTR_ERR(rt);
		return nullptr;
	}
	dev = rt->dst.dev;
	ip_rt_put(rt);
	if (!dev)
		*err = -EINVAL;
	return dev;
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip;
	struct neighbour *neigh;
	int err;

	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(net, r, dev);
	ip = reinterpret_cast<struct sockaddr_in *>(&r->arp_pa)->sin_addr.s_addr;
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		err = 0;
		dev = arp_route_dev(net, ip, &err);
		if (!dev)
			return err;
	}
	switch (dev->type) {
	case ARPHRD_FDDI:
		if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
		    r->arp_ha.sa_family != ARPHRD_IEEE802)
			return -EINVAL;
		break;
	default:
		if (r->arp_ha.sa_family != dev->type)
			return -EINVAL;
		break;
	}
	neigh = __neigh_create(&arp_tbl, &ip, dev, true);
	err = PTR_ERR_OR_ZERO(neigh);
	if (!err) {
		unsigned int state = NUD_STALE;

		if (r->arp_flags & ATF_PERM)
			state = NUD_PERMANENT;
		err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? reinterpret_cast<u8 *>(r->arp_ha.sa_data) : nullptr,
				   (u8)state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(neigh);
	}
	return err;
}

unsigned int arp_state_to_flags(struct neighbour *neigh)
{
	if (neigh->nud_state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (neigh->nud_state & NUD_VALID)
		return ATF_COM;
	return 0;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
	__be32 ip = reinterpret_cast<struct sockaddr_in *>(&r->arp_pa)->sin_addr.s_addr;
	struct neighbour *neigh;
	int err = -ENXIO;

	neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (neigh) {
		if (!(neigh->nud_state & NUD_NOARP)) {
			read_lock(&neigh->lock);
			memcpy(r->arp_ha.sa_data, neigh->ha, dev->addr_len < 14 ? dev->addr_len : 14);
			r->arp_flags = (int)arp_state_to_flags(neigh);
			read_unlock(&neigh->lock);
			r->arp_ha.sa_family = dev->type;
			strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
			err = 0;
		}
		neigh_release(neigh);
	}
	return err;
}

int arp_invalidate(struct net_device *dev, __be32 ip)
{
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	int err = -ENXIO;

	if (neigh) {
		if (neigh->nud_state & ~NUD_NOARP)
			err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(neigh);
	}
	return err;
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = reinterpret_cast<struct sockaddr_in *>(&r->arp_pa)->sin_addr.s_addr;

	if (r->arp_flags & ATF_PUBL) {
		__be32 mask = reinterpret_cast<struct sockaddr_in *>(&r->arp_netmask)->sin_addr.s_addr;

		if (mask == 0xffffffffU)
			return pneigh_delete(&arp_tbl, net, &ip, dev);
		if (mask == 0)
			return arp_req_set_proxy(net, dev, 0);
		return -EINVAL;
	}
	if (!dev) {
		int err = 0;

		dev = arp_route_dev(net, ip, &err);
		if (!dev)
			return err;
	}
	return arp_invalidate(dev, ip);
}

} // namespace

int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	int err;
	struct arpreq r;
	struct net_device *dev = nullptr;

	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCGARP:
		if (copy_from_user(&r, arg, sizeof(struct arpreq)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK))
		reinterpret_cast<struct sockaddr_in *>(&r.arp_netmask)->sin_addr.s_addr = 0xffffffffU;

	rtnl_lock();
	if (r.arp_dev[0]) {
		r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
		err = -ENODEV;
		dev = __dev_get_by_name(net, r.arp_dev);
		if (!dev)
			goto out;
		/* Mmmm... It is wrong... ARPHRD_NETROM == 0 */
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		err = -EINVAL;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
			goto out;
	} else if (cmd == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case SIOCDARP:
		err = arp_req_delete(net, &r, dev);
		break;
	case SIOCSARP:
		err = arp_req_set(net, &r, dev);
		break;
	case SIOCGARP:
		err = arp_req_get(&r, dev);
		break;
	}
out:
	rtnl_unlock();
	if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}
EXPORT_SYMBOL(arp_ioctl);

int arp_ifdown(struct net_device *dev)
{
	return neigh_ifdown(&arp_tbl, dev);
}
EXPORT_SYMBOL(arp_ifdown);

/* ---- device events, /proc/net/arp, start-up ---- */

namespace {

int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev));
		break;
	case NETDEV_CHANGE: {
		auto *change_info = static_cast<struct netdev_notifier_change_info *>(ptr);

		if (change_info->flags_changed & IFF_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		break;
	}
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block arp_netdev_notifier = {
	.notifier_call = arp_netdev_event,
};

constinit struct packet_type arp_packet_type = {
	.type = 0x0608, /* ETH_P_ARP in network order */
	.func = arp_rcv,
};

constexpr int HBUFFERLEN = 30;

void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	char hbuffer[HBUFFERLEN];
	int k, j;
	char tbuf[16];
	struct net_device *dev = n->dev;
	int hatype = dev->type;
	static const char hex[] = "0123456789abcdef";

	read_lock(&n->lock);
	for (k = 0, j = 0; k < HBUFFERLEN - 3 && j < dev->addr_len; j++) {
		hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
		hbuffer[k++] = hex[n->ha[j] & 15];
		hbuffer[k++] = ':';
	}
	if (k != 0)
		--k;
	hbuffer[k] = 0;
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, hatype, arp_state_to_flags(n), hbuffer,
		   dev->name);
	read_unlock(&n->lock);
}

void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
	struct net_device *dev = n->dev;
	int hatype = dev ? dev->type : 0;
	char tbuf[16];

	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, ATF_PUBL | ATF_PERM,
		   "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	} else {
		auto *state = static_cast<struct neigh_seq_state *>(seq->private_);

		if (state->flags & NEIGH_SEQ_IS_PNEIGH)
			arp_format_pneigh_entry(seq, static_cast<struct pneigh_entry *>(v));
		else
			arp_format_neigh_entry(seq, static_cast<struct neighbour *>(v));
	}
	return 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	/* Don't want to confuse "arp -a" w/ magic entries, so we skip them. */
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

constinit const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

int arp_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_seq_state));
}

constinit const struct file_operations arp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = arp_seq_open,
	.release = seq_release_net,
};

int arp_net_init(struct net *net)
{
	if (!proc_create("arp", 0444, net->proc_net, &arp_seq_fops))
		return -ENOMEM;
	return 0;
}

void arp_net_exit(struct net *net)
{
	remove_proc_entry("arp", net->proc_net);
}

constinit struct pernet_operations arp_net_ops = {
	.init = arp_net_init,
	.exit = arp_net_exit,
};

} // namespace

void __init arp_init(void)
{
	neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
	dev_add_pack(&arp_packet_type);
	register_pernet_subsys(&arp_net_ops);
	neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
	register_netdevice_notifier(&arp_netdev_notifier);
}
