/*
 * What netfilter asks of IPv6: transport checksums verified at its hooks,
 * output routes (strict ones held to the flow's device), the route of a
 * locally sent packet looked up again after a hook rewrote its addresses or
 * mark (also when it comes back changed from a user-space queue), and the
 * operations modules reach through nf_ipv6_ops.
 */
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/xfrm.h>
#include <net/netfilter_ipv6.h>
#include <varno/ipv6.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/export.h>
#include <uapi/varno/netfilter.h>

const struct nf_ipv6_ops __rcu *nf_ipv6_ops;
EXPORT_SYMBOL_GPL(nf_ipv6_ops);

int ip6_route_me_harder(struct net *net, struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	/* The settings a new route follows: a request's answer takes its listener's. */
	struct sock *sk = skb_to_full_sk(skb);
	struct dst_entry *dst;
	struct flowi6 fl6 = {};
	int err;

	fl6.flowi6_oif = sk ? sk->sk_bound_dev_if : 0;
	fl6.flowi6_mark = skb->mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;

	dst = ip6_route_output(net, sk, &fl6);
	err = dst->error;
	if (err) {
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
		printk_ratelimited(KERN_DEBUG "ip6_route_me_harder: No more route\n");
		dst_release(dst);
		return err;
	}

	/* Drop the old route, take the new one. */
	skb_dst_drop(skb);
	skb_dst_set(skb, dst);

	if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED)) {
		struct flowi fl = {};

		if (__xfrm_decode_session(skb, &fl, AF_INET6, 0) == 0) {
			skb_dst_set(skb, nullptr);
			dst = xfrm_lookup(net, dst, &fl, sk, 0);
			if (IS_ERR(dst))
				return (int)PTR_ERR(dst);
			skb_dst_set(skb, dst);
		}
	}

	/* The new device may need more room for its link header. */
	unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;

	if (skb_headroom(skb) < (int)hh_len &&
	    pskb_expand_head(skb, (int)((hh_len - (unsigned int)skb_headroom(skb) + 15) & ~15U), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(ip6_route_me_harder);

__sum16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	__sum16 csum = 0;

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		/* A device's sum is trusted only where the packet arrived. */
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			break;
		if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
				     csum_sub(skb->csum, skb_checksum(skb, 0, (int)dataoff, 0)))) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = ~(__wsum)csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
						     csum_sub(0, skb_checksum(skb, 0, (int)dataoff, 0)));
		csum = __skb_checksum_complete(skb);
		break;
	default:
		break;
	}
	return csum;
}
EXPORT_SYMBOL(nf_ip6_checksum);

namespace {

__sum16 nf_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
				u8 protocol)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	__wsum hsum;

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip6_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		/* The pseudo header names the whole transport length, whatever part is verified. */
		hsum = skb_checksum(skb, 0, (int)dataoff, 0);
		skb->csum = ~(__wsum)csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
						     csum_sub(0, hsum));
		skb->ip_summed = CHECKSUM_NONE;
		return __skb_checksum_complete_head(skb, (int)(dataoff + len));
	default:
		return 0;
	}
}

/*
 * The socket of strict lookups: bound to a device, which makes the lookup
 * insist on the flow's output interface. Its IPv6 record is all zero, for
 * a lookup that reads one.
 */
constinit struct ipv6_pinfo fake_pinfo = {};
constinit struct inet_sock fake_sk = {};

int nf_ip6_route(struct net *net, void **dst, void *fl, bool strict)
{
	auto *fl6 = static_cast<struct flowi6 *>(fl);
	struct dst_entry *result = ip6_route_output(net, strict ? &fake_sk.sk : nullptr, fl6);
	int err = result->error;

	if (err) {
		dst_release(result);
		return err;
	}
	*dst = result;
	return 0;
}

/* The routing key of a locally sent packet while it waits at a queue. */
struct ip6_rt_info {
	struct in6_addr daddr;
	struct in6_addr saddr;
	u32 mark;
};
static_assert(sizeof(struct ip6_rt_info) == 36);

void nf_ip6_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	auto *rt_info = static_cast<struct ip6_rt_info *>(nf_queue_entry_reroute(entry));

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct ipv6hdr *iph = ipv6_hdr(skb);

		rt_info->daddr = iph->daddr;
		rt_info->saddr = iph->saddr;
		rt_info->mark = skb->mark;
	}
}

int nf_ip6_reroute(struct net *net, struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	const auto *rt_info =
		static_cast<const struct ip6_rt_info *>(nf_queue_entry_reroute(const_cast<struct nf_queue_entry *>(entry)));

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct ipv6hdr *iph = ipv6_hdr(skb);

		if (!ipv6_addr_equal(&iph->daddr, &rt_info->daddr) || !ipv6_addr_equal(&iph->saddr, &rt_info->saddr) ||
		    skb->mark != rt_info->mark)
			return ip6_route_me_harder(net, skb);
	}
	return 0;
}

constinit const struct nf_ipv6_ops ipv6ops = {
	.chk_addr = ipv6_chk_addr,
	.route_input = ip6_route_input,
	.fragment = ip6_fragment,
};

constinit const struct nf_afinfo nf_ip6_afinfo = {
	.family = AF_INET6,
	.checksum = nf_ip6_checksum,
	.checksum_partial = nf_ip6_checksum_partial,
	.route = nf_ip6_route,
	.saveroute = nf_ip6_saveroute,
	.reroute = nf_ip6_reroute,
	.route_key_size = sizeof(struct ip6_rt_info),
};

} // namespace

int ipv6_netfilter_init(void)
{
	fake_sk.sk.sk_bound_dev_if = 1;
	fake_sk.pinet6 = &fake_pinfo;
	RCU_INIT_POINTER(nf_ipv6_ops, &ipv6ops);
	return nf_register_afinfo(&nf_ip6_afinfo);
}

void ipv6_netfilter_fini(void)
{
	RCU_INIT_POINTER(nf_ipv6_ops, nullptr);
	nf_unregister_afinfo(&nf_ip6_afinfo);
}
