/* IPv6's side of the IPsec output loop: the post-routing pass, the size checks, fragmenting for tunnels and local errors. */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <varno/ipv6.h>
#include <varno/sock.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>

namespace {

int __xfrm6_output_finish(struct net *, struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_state *x = dst_xfrm(skb_dst(skb));

	return x->outer_mode->afinfo->output_finish(sk, skb);
}

/* A UDP or raw IPv6 socket that asked for its datagrams never to be cut up. */
bool xfrm6_local_dontfrag(const struct sk_buff *skb)
{
	const struct sock *sk = skb->sk;

	if (!sk || !sk_fullsock(sk) || sk->sk_family != AF_INET6 ||
	    (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_RAW))
		return false;
	return inet6_sk(sk)->dontfrag;
}

/* A socket that may not fragment hears the MTU through its path-MTU notice. */
void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
	struct flowi6 fl6 = {};
	struct sock *sk = skb->sk;

	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	ipv6_local_rxpmtu(sk, &fl6, mtu);
}

int __xfrm6_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst_xfrm(dst);

	if (!x) {
		IP6CB(skb)->flags |= IP6SKB_REROUTED;
		return dst_output(dev_net(dst->dev), sk, skb);
	}
	if (x->props.mode == XFRM_MODE_TUNNEL) {
		unsigned int mtu = skb->protocol == __builtin_bswap16(ETH_P_IPV6) ? ip6_skb_dst_mtu(skb) : dst_mtu(dst);
		bool toobig = skb->len > mtu && !skb_shinfo(skb)->gso_size;

		if (toobig && xfrm6_local_dontfrag(skb)) {
			xfrm6_local_rxpmtu(skb, mtu);
			kfree_skb(skb);
			return -EMSGSIZE;
		}
		if (toobig && !skb->ignore_df && skb->sk && sk_fullsock(skb->sk)) {
			xfrm_local_error(skb, (int)mtu);
			kfree_skb(skb);
			return -EMSGSIZE;
		}
		/*
		 * The inner packet is cut up before the tunnel: each fragment travels
		 * in a packet of its own. A route that wants every packet fragmented
		 * gets even a small one with a fragment header.
		 */
		if (toobig || (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			return ip6_fragment(net, sk, skb, __xfrm6_output_finish);
	}
	return x->outer_mode->afinfo->output_finish(sk, skb);
}

} // namespace

extern "C" {

/* The sending socket hears of a too-big packet through its error queue. */
void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
	const u8 *inner = skb->head + skb->inner_network_header;
	const struct ipv6hdr *hdr = skb->encapsulation ? reinterpret_cast<const struct ipv6hdr *>(inner) : ipv6_hdr(skb);
	struct sock *sk = skb->sk;
	struct flowi6 fl6 = {};

	fl6.fl6_dport = inet_sk(sk)->inet_dport;
	fl6.daddr = hdr->daddr;
	ipv6_local_error(sk, EMSGSIZE, &fl6, mtu);
}

int xfrm6_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	if (!skb->ignore_df) {
		unsigned int mtu = dst_mtu(skb_dst(skb));

		if (mtu < 1280)
			mtu = 1280;
		if (skb->len > mtu) {
			skb->dev = skb_dst(skb)->dev;
			skb->protocol = __builtin_bswap16(ETH_P_IPV6);
			/* Only a full socket hears of it itself; for others (a request's answer too) ICMP tells. */
			if (!skb->sk || !sk_fullsock(skb->sk))
				icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
			else if (xfrm6_local_dontfrag(skb))
				xfrm6_local_rxpmtu(skb, mtu);
			else
				xfrm_local_error(skb, (int)mtu);
			return -EMSGSIZE;
		}
	}
	XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr(skb)->nexthdr;
	return xfrm6_extract_header(skb);
}

int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err = xfrm_inner_extract_output(x, skb);

	if (err)
		return err;
	skb->ignore_df = 1;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm6_prepare_output);

/* Where a transform's header goes in transport mode: where a fragment header would. */
int xfrm6_find_1stfragopt(struct xfrm_state *, struct sk_buff *skb, u8 **prevhdr)
{
	return ip6_find_1stfragopt(skb, prevhdr);
}
EXPORT_SYMBOL(xfrm6_find_1stfragopt);

int xfrm6_output_finish(struct sock *sk, struct sk_buff *skb)
{
	memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
	IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
	return xfrm_output(sk, skb);
}

int xfrm6_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	if (IP6CB(skb)->flags & IP6SKB_REROUTED)
		return __xfrm6_output(net, sk, skb);
	int ret = nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev,
			  __xfrm6_output);
	if (ret == 1)
		ret = __xfrm6_output(net, sk, skb);
	return ret;
}

} // extern "C"
