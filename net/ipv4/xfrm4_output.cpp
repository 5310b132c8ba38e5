/* IPv4's side of the IPsec output loop: the post-routing pass, the size check and local errors. */
#include <net/xfrm.h>
#include <net/ip.h>
#include <varno/etherdevice.h>
#include <net/icmp.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>

namespace {

int xfrm4_tunnel_check_size(struct sk_buff *skb)
{
	if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)
		return 0;
	if (!(ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF)) || skb->ignore_df)
		return 0;
	unsigned int mtu = dst_mtu(skb_dst(skb));
	if (skb->len > mtu) {
		skb->protocol = __builtin_bswap16(ETH_P_IP);
		/* Only a full socket hears of it itself; for others (a request's answer too) ICMP tells. */
		if (skb->sk && sk_fullsock(skb->sk))
			xfrm_local_error(skb, (int)mtu);
		else
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(mtu));
		return -EMSGSIZE;
	}
	return 0;
}

int __xfrm4_output(struct net *, struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_state *x = dst_xfrm(skb_dst(skb));

	if (!x) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(dev_net(skb_dst(skb)->dev), sk, skb);
	}
	return x->outer_mode->afinfo->output_finish(sk, skb);
}

} // namespace

extern "C" int xfrm4_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	int err = xfrm4_tunnel_check_size(skb);

	if (err)
		return err;
	XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
	return xfrm4_extract_header(skb);
}

/* The sending socket hears of a too-big packet through its error queue, addressed to the inner destination. */
extern "C" void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
	const u8 *inner = skb->head + skb->inner_network_header;
	const struct iphdr *hdr = skb->encapsulation ? reinterpret_cast<const struct iphdr *>(inner) : ip_hdr(skb);

	ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, inet_sk(skb->sk)->inet_dport, mtu);
}

extern "C" {

int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err = xfrm_inner_extract_output(x, skb);

	if (err)
		return err;
	IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm4_prepare_output);

int xfrm4_output_finish(struct sock *sk, struct sk_buff *skb)
{
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
	return xfrm_output(sk, skb);
}

int xfrm4_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return __xfrm4_output(net, sk, skb);
	int ret = nf_hook(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev,
			  __xfrm4_output);
	if (ret == 1)
		ret = __xfrm4_output(net, sk, skb);
	return ret;
}

} // extern "C"
