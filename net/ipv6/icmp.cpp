/*
 * ICMPv6: received messages are checked (length, checksum), counted by type
 * and dispatched: echo requests answered, echo replies handed to echo
 * sockets, neighbour discovery to its handler, errors to the upper-layer
 * protocol of the quoted packet. Errors about received packets are sent
 * back to their source, never about an error message, a multicast or
 * unspecified source, or (with two exceptions) a multicast destination.
 * Errors are rate limited per destination (the namespace's inet peers),
 * more loosely towards wide prefixes, never over the loopback.
 */
#include <net/ipv6.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/inetpeer.h>
#include <net/icmp.h>
#include <varno/sysctl.h>
#include <varno/slab.h>
#include <net/transp_v6.h>
#include <net/xfrm.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/checksum.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/security.h>
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/icmp.h>

namespace {

inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
}

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

/* Error messages are types 0 to 127; informational ones 128 and up. */
inline bool icmpv6_is_error(u8 type)
{
	return !(type & 0x80);
}

/*
 * Whether the packet that caused an error is itself an ICMPv6 error (or
 * cannot be told apart from one): then no error is sent about it. The
 * headers are read where they lie, in the packet's linear part.
 */
bool is_ineligible(const struct sk_buff *skb)
{
	const u8 *nh = skb_network_header(skb);
	const u8 *end = skb_tail_pointer(skb);
	const u8 *p = nh + sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;

	if (p > end)
		return true;
	while (ipv6_ext_hdr(nexthdr)) {
		int hdrlen;

		if (nexthdr == IPPROTO_NONE || end - p < 8)
			return false;
		if (nexthdr == IPPROTO_FRAGMENT) {
			/* A later fragment carries no ICMPv6 header to judge. */
			if (__builtin_bswap16(reinterpret_cast<const struct frag_hdr *>(p)->frag_off) & ~0x7)
				return false;
			hdrlen = 8;
		} else if (nexthdr == 51 /* AH */) {
			hdrlen = (p[1] + 2) << 2;
		} else {
			hdrlen = (p[1] + 1) << 3;
		}
		nexthdr = p[0];
		p += hdrlen;
	}
	if (nexthdr == IPPROTO_ICMPV6) {
		if (p >= end)
			return true;
		return icmpv6_is_error(p[0]) || p[0] == NDISC_REDIRECT;
	}
	return false;
}

} // namespace

void icmp6_out_count(struct net *net, u8 type, struct inet6_dev *idev)
{
	ICMP6MSGOUT_INC_STATS(net, idev, type);
	ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
}
EXPORT_SYMBOL(icmp6_out_count);

void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	*fl6 = {};
	fl6->saddr = *saddr;
	fl6->daddr = *daddr;
	fl6->flowi6_proto = IPPROTO_ICMPV6;
	fl6->fl6_icmp_type = type;
	fl6->fl6_icmp_code = 0;
	fl6->flowi6_oif = oif;
	/* Labelled policies see the sending socket's label; a message without a socket has none to give. */
	if (sk)
		security_sk_classify_flow(sk, flowi6_to_flowi(fl6));
}
EXPORT_SYMBOL(icmpv6_flow_init);

namespace {

/* One built message over dst (the caller's reference, consumed) for the flow fl6. */
int __icmpv6_push_msg(struct net *net, struct dst_entry *dst, const struct flowi6 &fl6, int hlimit, void *msg,
		      int len)
{
	struct sk_buff *skb;
	struct ipv6hdr *hdr;
	auto *ih = static_cast<struct icmp6hdr *>(msg);
	int err = 0;

	if (sizeof(struct ipv6hdr) + (unsigned int)len > dst_mtu(dst)) {
		err = -EMSGSIZE;
		goto out;
	}
	skb = alloc_skb(ll_reserved_space(dst->dev) + sizeof(struct ipv6hdr) + (unsigned int)len, GFP_ATOMIC);
	if (!skb) {
		ICMP6_INC_STATS(net, nullptr, ICMP6_MIB_OUTERRORS);
		err = -ENOBUFS;
		goto out;
	}
	skb_reserve(skb, (int)ll_reserved_space(dst->dev));
	/* Charged to this processor's control socket, past its send limit. */
	if (net->ipv6.icmp_sk) {
		struct sock *sk = net->ipv6.icmp_sk[raw_smp_processor_id()];

		if (sk)
			skb_set_owner_w(skb, sk);
	}
	skb_reset_network_header(skb);
	hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(*hdr)));
	skb->transport_header = (u16)(skb->network_header + sizeof(*hdr));
	{
		auto *out = reinterpret_cast<struct icmp6hdr *>(skb_put(skb, (unsigned int)len));

		memcpy(out, msg, (size_t)len);
		out->icmp6_cksum = 0;
		out->icmp6_cksum = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, (u32)len, IPPROTO_ICMPV6,
						   csum_partial(out, len, 0));
	}
	ip6_flow_hdr(hdr, 0, 0);
	hdr->nexthdr = IPPROTO_ICMPV6;
	hdr->hop_limit = (u8)(hlimit > 0 ? hlimit : ip6_dst_hoplimit(dst));
	hdr->saddr = fl6.saddr;
	hdr->daddr = fl6.daddr;
	skb->priority = 6; /* TC_PRIO_CONTROL */
	dst_hold(dst);
	skb_dst_set(skb, dst);
	icmp6_out_count(net, ih->icmp6_type, dst_rt6_info(dst)->rt6i_idev);
	IP6_INC_STATS(net, dst_rt6_info(dst)->rt6i_idev, IPSTATS_MIB_OUTREQUESTS);
	err = ip6_local_out(net, nullptr, skb);
	if (err > 0)
		err = 0;
out:
	dst_release(dst);
	return err;
}

} // namespace

int icmpv6_push_msg(struct net *net, int oif, const struct in6_addr *saddr, const struct in6_addr *daddr, int hlimit,
		    void *msg, int len)
{
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	auto *ih = static_cast<struct icmp6hdr *>(msg);
	int err;

	fl6.flowi6_oif = oif;
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = *daddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.fl6_icmp_type = ih->icmp6_type;
	fl6.fl6_icmp_code = ih->icmp6_code;
	dst = ip6_route_output(net, nullptr, &fl6);
	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);
	if (dst->error) {
		err = dst->error;
		dst_release(dst);
		return err;
	}
	if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_is_solict_mult(daddr)) {
		struct rt6_info *rt = dst_rt6_info(dst);
		struct net_device *sdev =
			(rt->rt6i_flags & RT6F_LOCAL) && rt->rt6i_idev ? rt->rt6i_idev->dev : dst->dev;

		err = ipv6_dev_get_saddr(net, sdev, daddr, 0, &fl6.saddr);
		if (err) {
			dst_release(dst);
			return err;
		}
	}
	return __icmpv6_push_msg(net, dst, fl6, hlimit, msg, len);
}
EXPORT_SYMBOL(icmpv6_push_msg);

/*
 * The route of an error for fl6 (about skb): never to an anycast source,
 * through the transforms the flow's policy asks for, or else those of the
 * reverse of the packet it answers.
 */
struct dst_entry *icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk, struct flowi6 *fl6)
{
	struct dst_entry *dst, *dst2;
	struct flowi6 fl2;
	int err = ip6_dst_lookup(net, sk, &dst, fl6);

	if (err)
		return static_cast<struct dst_entry *>(ERR_PTR(err));
	/* A packet from an anycast address gets no error back: its sender cannot be told apart. */
	{
		struct rt6_info *rt = dst_rt6_info(dst);

		if ((rt->rt6i_flags & RT6F_ANYCAST) ||
		    (rt->rt6i_dst.plen < 128 && ipv6_addr_equal(&fl6->daddr, &rt->rt6i_dst.addr))) {
			pr_debug("IPv6: icmp6_send: acast source\n");
			dst_release(dst);
			return static_cast<struct dst_entry *>(ERR_PTR(-EINVAL));
		}
	}
	dst2 = dst;
	dst = xfrm_lookup(net, dst, flowi6_to_flowi(fl6), sk, 0);
	if (!IS_ERR(dst)) {
		if (dst != dst2)
			return dst;
	} else if (PTR_ERR(dst) == -EPERM) {
		dst = nullptr;
	} else {
		return dst;
	}
	err = __xfrm_decode_session(skb, flowi6_to_flowi(&fl2), AF_INET6, 1);
	if (err)
		goto relookup_failed;
	err = ip6_dst_lookup(net, sk, &dst2, &fl2);
	if (err)
		goto relookup_failed;
	dst2 = xfrm_lookup(net, dst2, flowi6_to_flowi(&fl2), sk, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst2)) {
		if (dst)
			dst_release(dst);
		dst = dst2;
	} else {
		err = (int)PTR_ERR(dst2);
		if (err == -EPERM) {
			if (dst)
				dst_release(dst);
			return dst2;
		}
		goto relookup_failed;
	}
relookup_failed:
	if (dst)
		return dst;
	return static_cast<struct dst_entry *>(ERR_PTR(err));
}
EXPORT_SYMBOL(icmpv6_route_lookup);

namespace {

/* Whether one more error of type may go to fl6's destination now. */
bool icmpv6_xrlim_allow(struct net *net, u8 type, struct flowi6 *fl6)
{
	/* Informational messages, and packet too big, which path-MTU discovery depends on. */
	if ((type & 0x80) || type == ICMPV6_PKT_TOOBIG)
		return true;
	struct dst_entry *dst = ip6_route_output(net, nullptr, fl6);
	bool res = false;

	if (IS_ERR(dst))
		return false;
	if (dst->error) {
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
	} else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
		res = true;
	} else {
		struct rt6_info *rt = dst_rt6_info(dst);
		int tmo = READ_ONCE(net->ipv6.icmpv6_time);

		/* A wider prefix stands for more hosts: give it more messages. */
		if (rt->rt6i_dst.plen < 128)
			tmo >>= ((128 - rt->rt6i_dst.plen) >> 5);
		if (icmp_global_allow()) {
			struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &fl6->daddr, 1);

			res = inet_peer_xrlim_allow(peer, tmo);
			if (peer)
				inet_putpeer(peer);
		}
	}
	dst_release(dst);
	return res;
}

} // namespace

namespace {

/* The sender errors go through: set once at start-up, read under RCU. */
constinit ip6_icmp_send_t *ip6_icmp_send;

} // namespace

int inet6_register_icmp_sender(ip6_icmp_send_t *fn)
{
	ip6_icmp_send_t *expected = nullptr;

	return AtomicRef<ip6_icmp_send_t *>(ip6_icmp_send).compare_exchange(expected, fn) ? 0 : -EBUSY;
}
EXPORT_SYMBOL(inet6_register_icmp_sender);

int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn)
{
	ip6_icmp_send_t *expected = fn;
	int ret = AtomicRef<ip6_icmp_send_t *>(ip6_icmp_send).compare_exchange(expected, nullptr) ? 0 : -EINVAL;

	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet6_unregister_icmp_sender);

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	rcu_read_lock();
	ip6_icmp_send_t *send = rcu_dereference(ip6_icmp_send);

	if (send)
		send(skb, type, code, info, nullptr);
	rcu_read_unlock();
}
EXPORT_SYMBOL(icmpv6_send);

void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	const struct in6_addr *saddr = nullptr;
	int addr_type, iif = 0;

	if ((u8 *)hdr < skb->head || (skb_network_header(skb) + sizeof(*hdr)) > skb_tail_pointer(skb))
		return;
	/* Our own address as the source when the packet was sent to us. */
	addr_type = ipv6_addr_type(&hdr->daddr);
	if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0))
		saddr = &hdr->daddr;
	/* Only too-big and unknown-option errors answer a multicast or non-host packet. */
	if ((addr_type & ADDR6T_MULTICAST) || skb->pkt_type != PACKET_HOST) {
		if (type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION))
			return;
		saddr = nullptr;
	}
	if (force_saddr)
		saddr = force_saddr;
	addr_type = ipv6_addr_type(&hdr->saddr);
	/* A link-scope source is answered over the link it came from. */
	if (__ipv6_addr_src_scope(__ipv6_addr_type(&hdr->saddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
		iif = skb->dev->ifindex;
	if (addr_type == ADDR6T_ANY || (addr_type & ADDR6T_MULTICAST))
		return;
	if (is_ineligible(skb))
		return;
	struct flowi6 fl6 = {};

	fl6.flowi6_oif = iif;
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = hdr->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.fl6_icmp_type = type;
	fl6.fl6_icmp_code = code;
	if (!icmpv6_xrlim_allow(net, type, &fl6))
		return;

	/* The error quotes as much of the packet as fits in the minimum MTU. */
	int plen = (int)(skb_tail_pointer(skb) - skb_network_header(skb));
	int room = IPV6_MIN_MTU - (int)sizeof(struct ipv6hdr) - (int)sizeof(struct icmp6hdr);

	if (plen > room)
		plen = room;
	if (plen < 0)
		return;
	auto *msg = static_cast<u8 *>(kmalloc(sizeof(struct icmp6hdr) + (size_t)plen, GFP_ATOMIC));

	if (!msg) {
		ICMP6_INC_STATS(net, nullptr, ICMP6_MIB_OUTERRORS);
		return;
	}
	auto *ih = reinterpret_cast<struct icmp6hdr *>(msg);

	*ih = {};
	ih->icmp6_type = type;
	ih->icmp6_code = code;
	ih->icmp6_pointer = __builtin_bswap32(info);
	memcpy(msg + sizeof(*ih), skb_network_header(skb), (size_t)plen);
	struct dst_entry *dst = icmpv6_route_lookup(net, skb, nullptr, &fl6);

	if (IS_ERR(dst)) {
		kfree(msg);
		return;
	}
	if (__icmpv6_push_msg(net, dst, fl6, 0, msg, (int)sizeof(*ih) + plen))
		ICMP6_INC_STATS(net, nullptr, ICMP6_MIB_OUTERRORS);
	kfree(msg);
}
EXPORT_SYMBOL(icmp6_send);

/*
 * An IPv4 error about a packet that an IPv4-in-IPv6 tunnel had wrapped
 * (its outer header nhs bytes long, the inner IPv6 packet behind it) told
 * to the inner packet's sender, from the IPv4-mapped address of the outer
 * source. data_len, when a usable RFC 4884 length, keeps that much of the
 * inner packet in front of the extensions. 0 when an error was attempted.
 */
int ip6_err_gen_icmpv6_unreach(struct sk_buff *skb, int nhs, int type, unsigned int data_len)
{
	struct in6_addr temp_saddr;
	u32 info = 0;

	if (!pskb_may_pull(skb, (unsigned int)nhs + sizeof(struct ipv6hdr) + 8))
		return 1;
	if (data_len < 128 || (data_len & 7) || skb->len < data_len)
		data_len = 0;
	struct sk_buff *skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);

	if (!skb2)
		return 1;
	skb_dst_drop(skb2);
	skb_pull(skb2, (unsigned int)nhs);
	skb_reset_network_header(skb2);
	struct rt6_info *rt = rt6_lookup(dev_net(skb->dev), &ipv6_hdr(skb2)->saddr, nullptr, 0, 0);

	if (rt && rt->dst.dev)
		skb2->dev = rt->dst.dev;
	ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &temp_saddr);
	if (data_len) {
		/* The inner packet up to the extensions, padded with zeros where the outer header was. */
		skb_push(skb2, (unsigned int)nhs);
		skb_reset_network_header(skb2);
		memmove(skb2->data, skb2->data + nhs, data_len - (unsigned int)nhs);
		memset(skb2->data + data_len - nhs, 0, (size_t)nhs);
		/* The length in 64-bit words, in the first byte after the checksum. */
		info = (data_len / 8) << 24;
	}
	if (type == ICMP_TIME_EXCEEDED)
		icmp6_send(skb2, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &temp_saddr);
	else
		icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &temp_saddr);
	if (rt)
		ip6_rt_put(rt);
	kfree_skb(skb2);
	return 0;
}
EXPORT_SYMBOL(ip6_err_gen_icmpv6_unreach);

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
}
EXPORT_SYMBOL(icmpv6_param_prob);

namespace {

void icmpv6_echo_reply(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	int len = (int)skb->len;

	/*
	 * A request to an address of the host is answered from it; one to an
	 * anycast address only where the namespace allows anycast sources,
	 * one to a group from a unicast address the route lookup picks.
	 */
	if (!ipv6_addr_is_multicast(&hdr->daddr) &&
	    (ipv6_chk_addr(net, &hdr->daddr, nullptr, 0) ||
	     (READ_ONCE(net->ipv6.sysctl_anycast_src_echo_reply) &&
	      ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))))
		saddr = &hdr->daddr;
	if (len < (int)sizeof(struct icmp6hdr))
		return;
	auto *msg = static_cast<u8 *>(kmalloc((size_t)len, GFP_ATOMIC));

	if (!msg)
		return;
	if (skb_copy_bits(skb, 0, msg, len)) {
		kfree(msg);
		return;
	}
	reinterpret_cast<struct icmp6hdr *>(msg)->icmp6_type = ICMPV6_ECHO_REPLY;
	struct in6_addr to = hdr->saddr;
	int oif = __ipv6_addr_src_scope(__ipv6_addr_type(&to)) <= IPV6_ADDR_SCOPE_LINKLOCAL ? IP6CB(skb)->iif : 0;

	if (icmpv6_push_msg(net, oif, saddr, &to, 0, msg, len))
		ICMP6_INC_STATS(net, nullptr, ICMP6_MIB_OUTERRORS);
	kfree(msg);
}

} // namespace

/* Tell the upper layer of the quoted packet about an error: data points at the quoted IPv6 header. */
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
	const struct inet6_protocol *ipprot;
	int inner_offset;
	__be16 frag_off;
	u8 nexthdr;

	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		return;
	nexthdr = reinterpret_cast<const struct ipv6hdr *>(skb->data)->nexthdr;
	if (ipv6_ext_hdr(nexthdr)) {
		inner_offset = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nexthdr, &frag_off);
		if (inner_offset < 0)
			return;
	} else {
		inner_offset = sizeof(struct ipv6hdr);
	}
	/* The transports read their ports from the eight bytes after the quoted headers. */
	if (!pskb_may_pull(skb, (unsigned int)inner_offset + 8))
		return;
	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
	raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

namespace {

int icmpv6_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	struct icmp6hdr *hdr;
	u8 type;

	ICMP6_INC_STATS(net, idev, ICMP6_MIB_INMSGS);
	if (!pskb_may_pull(skb, sizeof(struct icmp6hdr)))
		goto discard_it;
	if (skb->ip_summed != CHECKSUM_UNNECESSARY &&
	    csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, skb_checksum(skb, 0, (int)skb->len, 0))) {
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_CSUMERRORS);
		goto discard_it;
	}
	hdr = icmp6_hdr(skb);
	type = hdr->icmp6_type;
	ICMP6MSGIN_INC_STATS(net, idev, type);

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		icmpv6_echo_reply(skb);
		break;
	case ICMPV6_ECHO_REPLY:
		pingv6_rcv(skb);
		break;
	case ICMPV6_PKT_TOOBIG:
	case ICMPV6_DEST_UNREACH:
	case ICMPV6_TIME_EXCEED:
	case ICMPV6_PARAMPROB:
	{
		u8 code = hdr->icmp6_code;
		__be32 info = hdr->icmp6_mtu;

		if (!pskb_pull(skb, sizeof(*hdr)))
			goto discard_it;
		/* A too-big message lowers the path MTU of the one destination it is about. */
		if (type == ICMPV6_PKT_TOOBIG && pskb_may_pull(skb, sizeof(struct ipv6hdr)))
			ip6_update_pmtu(skb, net, info, 0, 0);
		icmpv6_notify(skb, type, code, info);
	}
		break;
	case NDISC_ROUTER_SOLICITATION:
	case NDISC_ROUTER_ADVERTISEMENT:
	case NDISC_NEIGHBOUR_SOLICITATION:
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
	case NDISC_REDIRECT:
		ndisc_rcv(skb);
		break;
	case ICMPV6_MGM_QUERY:
		igmp6_event_query(skb);
		break;
	case ICMPV6_MGM_REPORT:
		igmp6_event_report(skb);
		break;
	case ICMPV6_MGM_REDUCTION:
	case ICMPV6_MLD2_REPORT:
		/* Messages for routers: a host has nothing to do with them. */
		break;
	default:
		/* An unknown error type still tells the upper layer; unknown informational ones are ignored. */
		if (icmpv6_is_error(type)) {
			if (!pskb_pull(skb, sizeof(*hdr)))
				goto discard_it;
			icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		}
		break;
	}
	consume_skb(skb);
	return 0;

discard_it:
	ICMP6_INC_STATS(net, idev, ICMP6_MIB_INERRORS);
	kfree_skb(skb);
	return 0;
}

/* An error about an ICMPv6 message this host sent: only echo requests have a socket to tell. */
void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info)
{
	pingv6_err(skb, type, code, offset, info);
}

constinit const struct inet6_protocol icmpv6_protocol = {
	.handler = icmpv6_rcv,
	.err_handler = icmpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

struct icmp6_err {
	int err;
	bool fatal;
};

constexpr icmp6_err tab_unreach[] = {
	{ ENETUNREACH, false },  /* NOROUTE */
	{ EACCES, true },        /* ADM_PROHIBITED */
	{ EHOSTUNREACH, false }, /* Was NOT_NEIGHBOUR, now reserved */
	{ EHOSTUNREACH, false }, /* ADDR_UNREACH */
	{ ECONNREFUSED, true },  /* PORT_UNREACH */
	{ EACCES, true },        /* POLICY_FAIL */
	{ EHOSTUNREACH, true },  /* REJECT_ROUTE */
};

} // namespace

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
	bool fatal = false;

	*err = EPROTO;
	switch (type) {
	case ICMPV6_DEST_UNREACH:
		fatal = true;
		if (code < sizeof(tab_unreach) / sizeof(tab_unreach[0])) {
			*err = tab_unreach[code].err;
			fatal = tab_unreach[code].fatal;
		}
		break;
	case ICMPV6_PKT_TOOBIG:
		*err = EMSGSIZE;
		break;
	case ICMPV6_PARAMPROB:
		*err = EPROTO;
		fatal = true;
		break;
	case ICMPV6_TIME_EXCEED:
		*err = EHOSTUNREACH;
		break;
	default:
		break;
	}
	return fatal;
}
EXPORT_SYMBOL(icmpv6_err_convert);

namespace {

/* net/ipv6/icmp: the interval of the per-destination error limit. */
constinit const struct ctl_table ipv6_icmp_table_template[] = {
	{
		.procname = "ratelimit",
		.data = &init_net.ipv6.icmpv6_time,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_ms_jiffies,
	},
	{},
};

} // namespace

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(
		kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template), GFP_KERNEL));

	if (table)
		table[0].data = &net->ipv6.icmpv6_time;
	return table;
}

namespace {

void icmpv6_sk_exit(struct net *net)
{
	if (!net->ipv6.icmp_sk)
		return;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		inet_ctl_sock_destroy(net->ipv6.icmp_sk[cpu]);
	kfree(net->ipv6.icmp_sk);
	net->ipv6.icmp_sk = nullptr;
}

/* The namespace's control sockets: raw ICMPv6, a send buffer for two 64 KiB messages. */
int icmpv6_sk_init(struct net *net)
{
	net->ipv6.icmp_sk = static_cast<struct sock **>(kcalloc(nr_cpu_ids, sizeof(struct sock *), GFP_KERNEL));
	if (!net->ipv6.icmp_sk)
		return -ENOMEM;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct sock *sk;
		const int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);

		if (err < 0) {
			pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
			icmpv6_sk_exit(net);
			return err;
		}
		net->ipv6.icmp_sk[cpu] = sk;
		/* Room for two 64 KiB messages with their buffer overhead. */
		sk->sk_sndbuf = 132224;
	}
	return 0;
}

constinit struct pernet_operations icmpv6_sk_ops = {
	.init = icmpv6_sk_init,
	.exit = icmpv6_sk_exit,
};

} // namespace

int icmpv6_init(void)
{
	int err = register_pernet_subsys(&icmpv6_sk_ops);

	if (err < 0)
		return err;
	err = -EAGAIN;
	if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0)
		goto fail;
	err = inet6_register_icmp_sender(icmp6_send);
	if (err)
		goto sender_reg_err;
	return 0;

sender_reg_err:
	inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
fail:
	pr_err("IPv6: Failed to register ICMP6 protocol\n");
	unregister_pernet_subsys(&icmpv6_sk_ops);
	return err;
}

void icmpv6_cleanup(void)
{
	inet6_unregister_icmp_sender(icmp6_send);
	unregister_pernet_subsys(&icmpv6_sk_ops);
	inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
}
