/*
 * IPv6 output: route lookups for sockets' flows (with the source address
 * chosen for the route), the header a datagram or segment is sent with,
 * the local-output and post-routing hooks, and the hand-over to the
 * neighbour layer, which resolves the next hop through neighbour discovery.
 *
 * FIXME: datagrams are built as one linear buffer and refused beyond the
 * path MTU; corking and fragmentation come with datagram assembly.
 */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/transp_v6.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/sock.h>
#include <varno/uio.h>
#include <varno/err.h>
#include <varno/export.h>

namespace {

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

int ip6_finish_output2(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	unsigned int hh_len = ll_reserved_space(dev);

	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->dev = dev;
	if (unlikely((unsigned int)skb_headroom(skb) < hh_len && dev->header_ops)) {
		struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);

		if (!skb2) {
			IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return -ENOMEM;
		}
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		consume_skb(skb);
		skb = skb2;
	}
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTMCASTPKTS);
	IP6_ADD_STATS(net, nullptr, IPSTATS_MIB_OUTOCTETS, skb->len);
	if ((dev->flags & IFF_LOOPBACK) || !dev->header_ops) {
		/* No resolution: the link header needs no peer address. */
		if (dev->header_ops && dev->header_ops->create(skb, dev, ETH_P_IPV6, nullptr, nullptr, skb->len) < 0) {
			kfree_skb(skb);
			return -EINVAL;
		}
		return dev_queue_xmit(skb);
	}
	const struct in6_addr *nexthop = rt6_nexthop(dst_rt6_info(dst), &ipv6_hdr(skb)->daddr);
	struct neighbour *neigh;
	int res;

	rcu_read_lock_bh();
	neigh = neigh_lookup(&nd_tbl, nexthop, dev);
	if (!neigh)
		neigh = __neigh_create(&nd_tbl, nexthop, dev, true);
	rcu_read_unlock_bh();
	if (IS_ERR_OR_NULL(neigh)) {
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
		kfree_skb(skb);
		return -EINVAL;
	}
	/* The entry sends at once, or queues the packet while it solicits the neighbour. */
	res = neigh->output(neigh, skb);
	neigh_release(neigh);
	return res;
}

int __ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int len = (int)skb->len - (int)sizeof(struct ipv6hdr);

	if (len > 0xFFFF)
		len = 0;
	ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)len);
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

} // namespace

int ip6_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (unlikely(idev && idev->cnf.disable_ipv6)) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		return 0;
	}
	if (skb->len > dst_mtu(skb_dst(skb)) && !skb->ignore_df) {
		/* FIXME: fragmentation on output; until then an oversize packet is refused. */
		IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip6_finish_output2);
}
EXPORT_SYMBOL(ip6_output);

int ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = __ip6_local_out(net, sk, skb);

	if (likely(err == 1))
		err = dst_output(net, sk, skb);
	return err;
}
EXPORT_SYMBOL(ip6_local_out);

int ip6_dst_hoplimit(struct dst_entry *dst)
{
	struct inet6_dev *idev;
	int hoplimit = IPV6_DEFAULT_HOPLIMIT;

	rcu_read_lock();
	idev = __in6_dev_get(dst->dev);
	if (idev)
		hoplimit = idev->cnf.hop_limit;
	rcu_read_unlock();
	return hoplimit;
}
EXPORT_SYMBOL(ip6_dst_hoplimit);

struct dst_entry *ip6_dst_lookup_flow(const struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
	struct net *net = sock_net(sk);
	struct dst_entry *dst = ip6_route_output(net, sk, fl6);
	int err;

	if (IS_ERR(dst))
		return dst;
	err = dst->error;
	if (err)
		goto out_err;
	if (ipv6_addr_any(&fl6->saddr)) {
		struct rt6_info *rt = dst_rt6_info(dst);
		/* A local route's device is the loopback; the source belongs to the address's own device. */
		struct net_device *sdev = (rt->rt6i_flags & RT6F_LOCAL) && rt->rt6i_idev ? rt->rt6i_idev->dev : dst->dev;

		err = ipv6_dev_get_saddr(net, sdev, &fl6->daddr, 0, &fl6->saddr);
		if (err)
			goto out_err;
	}
	if (final_dst)
		fl6->daddr = *final_dst;
	/* A flow an outbound policy covers leaves through its bundle (or not at all). */
	return xfrm_lookup_route(net, dst, reinterpret_cast<const struct flowi *>(fl6), sk, 0);
out_err:
	dst_release(dst);
	if (err == -ENETUNREACH)
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
	return static_cast<struct dst_entry *>(ERR_PTR(err));
}
EXPORT_SYMBOL(ip6_dst_lookup_flow);

int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, u32 mark, int tclass)
{
	struct net *net = sock_net(sk);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst = skb_dst(skb);
	unsigned int head_room = sizeof(struct ipv6hdr) + ll_reserved_space(dst->dev);
	struct ipv6hdr *hdr;
	int hlimit;

	if (unlikely((unsigned int)skb_headroom(skb) < head_room)) {
		struct sk_buff *skb2 = skb_realloc_headroom(skb, head_room);

		if (!skb2) {
			IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		consume_skb(skb);
		skb = skb2;
	}
	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);
	hlimit = np ? np->hop_limit : -1;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	ip6_flow_hdr(hdr, (unsigned int)tclass, fl6->flowlabel);
	hdr->nexthdr = fl6->flowi6_proto;
	hdr->hop_limit = (u8)hlimit;
	hdr->saddr = fl6->saddr;
	hdr->daddr = fl6->daddr;
	skb->priority = sk->sk_priority;
	skb->mark = mark;
	if (skb->len - sizeof(struct ipv6hdr) > 0xFFFF || (skb->len > dst_mtu(dst) && !skb->ignore_df)) {
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTREQUESTS);
	return ip6_local_out(net, const_cast<struct sock *>(sk), skb);
}
EXPORT_SYMBOL(ip6_xmit);

struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen,
			     int hlimit, int tclass, struct flowi6 *fl6, struct dst_entry *dst, unsigned int flags,
			     int *err)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_device *dev = dst->dev;
	unsigned int hh_len = ll_reserved_space(dev);
	unsigned int payload = (unsigned int)transhdrlen + (unsigned int)length;
	unsigned int mtu = dst_mtu(dst);
	struct sk_buff *skb;
	struct ipv6hdr *hdr;

	if (np->frag_size && np->frag_size < mtu && np->frag_size >= IPV6_MIN_MTU)
		mtu = np->frag_size;
	if (payload > 0xFFFF || sizeof(struct ipv6hdr) + payload > mtu) {
		*err = -EMSGSIZE;
		return nullptr;
	}
	skb = sock_alloc_send_skb(sk, hh_len + sizeof(struct ipv6hdr) + payload, (flags & MSG_DONTWAIT) != 0, err);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)hh_len);
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = 0;
	skb_reset_network_header(skb);
	hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6hdr));
	char *data = reinterpret_cast<char *>(skb_put(skb, payload));

	if (getfrag(from, data + transhdrlen, 0, length, transhdrlen, skb) < 0) {
		*err = -EFAULT;
		kfree_skb(skb);
		return nullptr;
	}
	ip6_flow_hdr(hdr, (unsigned int)(tclass & 0xff), fl6->flowlabel);
	hdr->hop_limit = (u8)hlimit;
	hdr->nexthdr = fl6->flowi6_proto;
	hdr->saddr = fl6->saddr;
	hdr->daddr = fl6->daddr;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->ignore_df = 1; /* sized against the MTU above */
	dst_hold(dst);
	skb_dst_set(skb, dst);
	*err = 0;
	return skb;
}
EXPORT_SYMBOL(ip6_make_skb);

int ip6_send_skb(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	int err;

	IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTREQUESTS);
	err = ip6_local_out(net, skb->sk, skb);
	if (err > 0)
		err = 0;
	if (err)
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip6_send_skb);
