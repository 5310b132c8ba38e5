/*
 * IPv4 output: the local-output and post-routing steps of every sent
 * packet, the hand-off to the link layer, identification numbers, and the
 * building of one datagram from user data for the datagram protocols.
 */
#include <net/ip.h>
#include <net/route.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/net_namespace.h>
#include <varno/sock.h>
#include <varno/random.h>
#include <varno/jhash.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

constexpr unsigned int IP_IDENTS_SZ = 2048;
constinit atomic_t ip_idents[IP_IDENTS_SZ];
constinit u32 ip_idents_hashrnd;
constinit bool ip_idents_hashrnd_set;

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

int ip_finish_output2(struct net *, struct sock *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	unsigned int hh_len = ll_reserved_space(dev);

	if (unlikely((unsigned int)skb_headroom(skb) < hh_len && dev->header_ops)) {
		struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);

		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		consume_skb(skb);
		skb = skb2;
	}
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP) || !dev->header_ops) {
		/* No address resolution: the link header needs no peer address. */
		if (dev->header_ops &&
		    dev->header_ops->create(skb, dev, ETH_P_IP, nullptr, nullptr, skb->len) < 0) {
			kfree_skb(skb);
			return -EINVAL;
		}
		return dev_queue_xmit(skb);
	}
	/* STAND-IN: next hops that need ARP resolution are unreachable until the neighbour layer exists. */
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

int ip_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	unsigned int mtu = dst_mtu(skb_dst(skb));

	if (skb->len > mtu) {
		/* FIXME: fragmentation is not built; a datagram over the path MTU is dropped. */
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	return ip_finish_output2(net, sk, skb);
}

} // namespace

int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;

	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_finish_output);
}
EXPORT_SYMBOL(ip_output);

int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);

	iph->tot_len = __builtin_bswap16((u16)skb->len);
	ip_send_check(iph);
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = __ip_local_out(net, sk, skb);

	if (likely(err == 1))
		err = dst_output(net, sk, skb);
	return err;
}
EXPORT_SYMBOL(ip_local_out);

void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	if (unlikely(!__atomic_load_n(&ip_idents_hashrnd_set, __ATOMIC_ACQUIRE))) {
		ip_idents_hashrnd = get_random_u32();
		__atomic_store_n(&ip_idents_hashrnd_set, true, __ATOMIC_RELEASE);
	}
	u32 words[3] = { iph->daddr, iph->saddr, iph->protocol ^ (u32)(unsigned long)net };
	u32 hash = jhash(words, sizeof(words), ip_idents_hashrnd);
	int id = atomic_add_return(segs, &ip_idents[hash % IP_IDENTS_SZ]) - segs;

	iph->id = __builtin_bswap16((u16)id);
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = static_cast<struct msghdr *>(from);

	(void)offset;
	(void)odd;
	(void)skb;
	if (copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len)
		return -EFAULT;
	return 0;
}

/*
 * FIXME: a datagram is built as one linear buffer; corking, paged data
 * and fragments come with datagram building and fragmentation.
 */
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable *rt, unsigned int flags, int *err)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_device *dev = rt->dst.dev;
	unsigned int hh_len = ll_reserved_space(dev);
	unsigned int mtu = dst_mtu(&rt->dst);
	unsigned int total = sizeof(struct iphdr) + (unsigned int)transhdrlen + (unsigned int)length;
	struct sk_buff *skb;
	struct iphdr *iph;

	if (total > 0xFFFF || total > mtu) {
		*err = -EMSGSIZE;
		return nullptr;
	}
	skb = sock_alloc_send_skb(sk, hh_len + total, (flags & MSG_DONTWAIT) != 0, err);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)hh_len);
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = 0;
	skb_reset_network_header(skb);
	iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	skb->transport_header = (u16)(skb->network_header + sizeof(struct iphdr));
	char *data = reinterpret_cast<char *>(skb_put(skb, (unsigned int)(transhdrlen + length)));

	if (getfrag(from, data + transhdrlen, 0, length, transhdrlen, skb) < 0) {
		*err = -EFAULT;
		kfree_skb(skb);
		return nullptr;
	}
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = (u8)(ipc->tos >= 0 ? ipc->tos : inet->tos);
	iph->frag_off = 0;
	if (inet->pmtudisc >= IP_PMTUDISC_DO || (inet->pmtudisc == IP_PMTUDISC_WANT && !(rt->rt_flags & RTCF_LOCAL)))
		iph->frag_off = __builtin_bswap16(IP_DF);
	if (rt->rt_type == RTN_MULTICAST)
		iph->ttl = ipc->ttl ? ipc->ttl : inet->mc_ttl;
	else
		iph->ttl = ipc->ttl ? ipc->ttl : (u8)ip_select_ttl(inet, &rt->dst);
	iph->protocol = sk->sk_protocol;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	iph->id = 0;
	__ip_select_ident(sock_net(sk), iph, 1);
	skb->priority = (u32)(ipc->priority ? ipc->priority : (char)sk->sk_priority);
	skb->mark = sk->sk_mark;
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	*err = 0;
	return skb;
}
EXPORT_SYMBOL(ip_make_skb);

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	int err = ip_local_out(net, skb->sk, skb);

	if (err > 0)
		err = 0;
	return err;
}
EXPORT_SYMBOL(ip_send_skb);

/* Fill the IPv4 header of a transport segment that has room for it in front and send it. */
namespace {

void ip_fill_header(struct sock *sk, struct sk_buff *skb, struct rtable *rt, __be32 saddr, __be32 daddr)
{
	struct inet_sock *inet = inet_sk(sk);
	struct iphdr *iph;

	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = 0;
	if (inet->pmtudisc >= IP_PMTUDISC_DO || (inet->pmtudisc == IP_PMTUDISC_WANT && !skb->ignore_df))
		iph->frag_off = __builtin_bswap16(IP_DF);
	iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
	iph->protocol = sk->sk_protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->id = 0;
	__ip_select_ident(sock_net(sk), iph, 1);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
}

} // namespace

int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi4 *fl4)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct rtable *rt;

	/* FIXME: the socket's IP options go into the header here once IP options are built. */
	rcu_read_lock();
	rt = skb_rtable(skb);
	if (rt)
		goto packet_routed;
	rt = reinterpret_cast<struct rtable *>(sk->sk_dst_cache);
	if (rt && rt->dst.obsolete && (!rt->dst.ops->check || !rt->dst.ops->check(&rt->dst, 0)))
		rt = nullptr;
	if (!rt) {
		rcu_read_unlock();
		flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, (u8)(inet->tos & 0x1E), RT_SCOPE_UNIVERSE,
				   sk->sk_protocol, inet_sk_flowi_flags(sk), inet->inet_daddr, inet->inet_saddr,
				   inet->inet_dport, inet->inet_sport);
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt)) {
			kfree_skb(skb);
			return -EHOSTUNREACH;
		}
		sk_dst_set(sk, &rt->dst);
		rcu_read_lock();
		rt = reinterpret_cast<struct rtable *>(sk->sk_dst_cache);
		if (!rt) {
			rcu_read_unlock();
			kfree_skb(skb);
			return -EHOSTUNREACH;
		}
	}
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
packet_routed:
	ip_fill_header(sk, skb, rt, inet->inet_saddr, inet->inet_daddr);
	rcu_read_unlock();
	return ip_local_out(net, sk, skb);
}
EXPORT_SYMBOL(ip_queue_xmit);

int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr)
{
	struct rtable *rt = skb_rtable(skb);

	ip_fill_header(const_cast<struct sock *>(sk), skb, rt, saddr, daddr);
	return ip_local_out(sock_net(sk), skb->sk, skb);
}
EXPORT_SYMBOL_GPL(ip_build_and_send_pkt);

void ip_init(void)
{
	ip_rt_init();
}
