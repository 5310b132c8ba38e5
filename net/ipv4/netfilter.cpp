/*
 * What netfilter asks of IPv4: transport checksums verified at its hooks,
 * output routes, and the route of a locally sent packet looked up again
 * after its addresses or mark were rewritten (also for packets that come
 * back from a user-space queue changed).
 */
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/xfrm.h>
#include <net/inet_sock.h>
#include <net/netfilter_ipv4.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/inet_connection_sock.h>
#include <varno/tcp.h>
#include <varno/skbuff.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <uapi/varno/netfilter.h>

int ip_route_me_harder(struct net *net, struct sk_buff *skb, unsigned int addr_type)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct rtable *rt;
	struct flowi4 fl4 = {};
	/* The settings a new route follows: a request's answer takes its listener's. */
	const struct sock *sk = skb_to_full_sk(skb);
	u8 flags = sk ? inet_sk_flowi_flags(sk) : 0;
	unsigned int hh_len;

	if (addr_type == RTN_UNSPEC)
		addr_type = inet_addr_type_table(net, iph->saddr, RT_TABLE_LOCAL);
	/* A source of this host (or any unicast one NAT chose) is kept; others are left to routing. */
	if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST)
		flags |= FLOW_F_ANYSRC;
	else
		addr_type = RTN_UNSPEC;

	fl4.daddr = iph->daddr;
	fl4.saddr = addr_type == RTN_UNSPEC ? 0 : iph->saddr;
	fl4.flowi4_tos = iph->tos & IPTOS_TOS_MASK;
	/* Without layer-3 master devices an unbound socket leaves the device to routing. */
	fl4.flowi4_oif = sk ? sk->sk_bound_dev_if : 0;
	fl4.flowi4_iif = 1;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_flags = flags;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);

	/* Drop the old route, take the new one. */
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	if (skb_dst(skb)->error)
		return skb_dst(skb)->error;

	if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED)) {
		struct flowi fl = {};

		if (__xfrm_decode_session(skb, &fl, AF_INET, 0) == 0) {
			struct dst_entry *dst = skb_dst(skb);

			skb_dst_set(skb, nullptr);
			dst = xfrm_lookup(net, dst, &fl, sk, 0);
			if (IS_ERR(dst))
				return (int)PTR_ERR(dst);
			skb_dst_set(skb, dst);
		}
	}

	/* The new device may need more room for its link header. */
	hh_len = skb_dst(skb)->dev->hard_header_len;
	if (skb_headroom(skb) < (int)hh_len &&
	    pskb_expand_head(skb, (int)((hh_len - (unsigned int)skb_headroom(skb) + 15) & ~15U), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(ip_route_me_harder);

__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	__sum16 csum = 0;

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		/* A device's sum is trusted only where the packet arrived. */
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			break;
		if ((protocol == 0 && !csum_fold(skb->csum)) ||
		    !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - dataoff, protocol, skb->csum)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		[[fallthrough]];
	case CHECKSUM_NONE:
		if (protocol == 0)
			skb->csum = 0;
		else
			skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
		csum = __skb_checksum_complete(skb);
		break;
	default:
		break;
	}
	return csum;
}
EXPORT_SYMBOL(nf_ip_checksum);

namespace {

__sum16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			       u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		/* The pseudo header names the whole transport length, whatever part is verified. */
		skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
		skb->ip_summed = CHECKSUM_NONE;
		return __skb_checksum_complete_head(skb, (int)(dataoff + len));
	default:
		return 0;
	}
}

int nf_ip_route(struct net *net, void **dst, void *fl, bool)
{
	struct rtable *rt = ip_route_output_key(net, static_cast<struct flowi4 *>(fl));

	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	*dst = &rt->dst;
	return 0;
}

/* The routing key of a locally sent packet while it waits at a queue. */
struct ip_rt_info {
	__be32 daddr;
	__be32 saddr;
	u8 tos;
	u32 mark;
};

void nf_ip_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	auto *rt_info = static_cast<struct ip_rt_info *>(nf_queue_entry_reroute(entry));

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct iphdr *iph = ip_hdr(skb);

		rt_info->tos = iph->tos;
		rt_info->daddr = iph->daddr;
		rt_info->saddr = iph->saddr;
		rt_info->mark = skb->mark;
	}
}

int nf_ip_reroute(struct net *net, struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	const auto *rt_info = static_cast<const struct ip_rt_info *>(nf_queue_entry_reroute(const_cast<struct nf_queue_entry *>(entry)));

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct iphdr *iph = ip_hdr(skb);

		if (!(iph->tos == rt_info->tos && skb->mark == rt_info->mark && iph->daddr == rt_info->daddr &&
		      iph->saddr == rt_info->saddr))
			return ip_route_me_harder(net, skb, RTN_UNSPEC);
	}
	return 0;
}

constinit const struct nf_afinfo nf_ip_afinfo = {
	.family = AF_INET,
	.checksum = nf_ip_checksum,
	.checksum_partial = nf_ip_checksum_partial,
	.route = nf_ip_route,
	.saveroute = nf_ip_saveroute,
	.reroute = nf_ip_reroute,
	.route_key_size = sizeof(struct ip_rt_info),
};

int __init ipv4_netfilter_init(void)
{
	return nf_register_afinfo(&nf_ip_afinfo);
}

} // namespace

subsys_initcall(ipv4_netfilter_init);
