/*
 * ICMPv6: received messages are checked (length, checksum), counted by type
 * and dispatched: echo requests answered, echo replies handed to echo
 * sockets, neighbour discovery to its handler, errors to the upper-layer
 * protocol of the quoted packet. Errors about received packets are sent
 * back to their source, never about an error message, a multicast or
 * unspecified source, or (with two exceptions) a multicast destination.
 * Errors are rate limited per destination (the namespace's inet peers),
 * more loosely towards wide prefixes, never over the loopback. Errors and
 * echo replies are built on the processor's control socket as corked
 * datagrams, the header and checksum put in front when the queue is sent.
 */
#include <net/ipv6.h>
#include <varno/sock_opts.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/inetpeer.h>
#include <net/icmp.h>
#include <net/icmp_sk_lock.h>
#include <net/ping.h>
#include <net/l3mdev.h>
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
#include <varno/netfilter.h>
#include <varno/percpu.h>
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
 * chain is walked wherever its headers lie, in the linear part or past it,
 * so a quoted error cannot hide behind a header the receive path has not
 * pulled yet. A chain that cannot be walked, or a later fragment, shows no
 * ICMPv6 header and is not taken for an error.
 */
bool is_ineligible(const struct sk_buff *skb)
{
	const int ptr = (int)(skb_network_header(skb) + sizeof(struct ipv6hdr) - skb->data);
	const int len = (int)skb->len - ptr;
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	__be16 frag_off;
	u8 type;

	if (len < 0)
		return true;
	const int off = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);

	if (off == -1 || nexthdr != IPPROTO_ICMPV6)
		return false;
	if (skb_copy_bits(skb, off + (int)offsetof(struct icmp6hdr, icmp6_type), &type, 1))
		return true;
	return icmpv6_is_error(type) || type == NDISC_REDIRECT;
}

/*
 * A parameter problem about an unknown option may go to a multicast
 * destination only when the option's type asks for an answer whatever the
 * destination (top bits 10); its type byte is at offset from the IPv6 header.
 */
bool opt_unrec(const struct sk_buff *skb, u32 offset)
{
	u8 optval;

	offset += (u32)(skb_network_header(skb) - skb->data);
	if (skb_copy_bits(skb, (int)offset, &optval, 1))
		return true;
	return (optval & 0xC0) == 0x80;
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
	IP6_ADD_STATS(net, dst_rt6_info(dst)->rt6i_idev, IPSTATS_MIB_OUTOCTETS, skb->len);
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

DEFINE_PER_CPU(struct icmp_sk_lock_state, icmpv6_sk_lock);

struct icmpv6_xmit_state {
	struct icmp_sk_lock_state *l;
};

/* This processor's control socket, locked with bottom halves off; NULL when busy (nothing is sent then). */
struct sock *icmpv6_xmit_lock(struct net *net, struct icmpv6_xmit_state *xs)
{
	if (!net->ipv6.icmp_sk)
		return nullptr;
	local_bh_disable();
	const int cpu = raw_smp_processor_id();
	struct icmp_sk_lock_state *l = per_cpu_ptr(&icmpv6_sk_lock, cpu);
	struct sock *sk = net->ipv6.icmp_sk[cpu];

	if (!sk) {
		local_bh_enable();
		return nullptr;
	}
	icmp_sk_lock_take(l);
	if (!spin_trylock(&sk->sk_lock.slock)) {
		icmp_sk_lock_give(l);
		local_bh_enable();
		return nullptr;
	}
	xs->l = l;
	return sk;
}

void icmpv6_xmit_unlock(struct sock *sk, struct icmpv6_xmit_state *xs)
{
	spin_unlock(&sk->sk_lock.slock);
	icmp_sk_lock_give(xs->l);
	local_bh_enable();
}

/* The hop limit of a message on a control socket: its setting for the destination's kind, else the route's. */
int icmpv6_hoplimit(const struct ipv6_pinfo *np, const struct flowi6 *fl6, struct dst_entry *dst)
{
	int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;

	return hlimit < 0 ? ip6_dst_hoplimit(dst) : hlimit;
}

} // namespace

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *msg = static_cast<struct icmpv6_msg *>(from);
	struct sk_buff *org_skb = msg->skb;
	const __wsum csum =
		skb_copy_and_csum_bits(org_skb, msg->offset + offset, reinterpret_cast<u8 *>(to), len, 0);

	/* The part's sum at its place in the message, so that the parts' sums add up. */
	skb->csum = csum_block_add_ext(skb->csum, csum, odd, len);
	if (icmpv6_is_error(msg->type))
		nf_ct_attach(skb, org_skb);
	return 0;
}
EXPORT_SYMBOL(icmpv6_getfrag);

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	struct sk_buff *part;
	__wsum tmp_csum = 0;

	if (!skb)
		return 0;
	/*
	 * The room kept for the header is at the first part's transport header;
	 * its data begins with the room for the IPv6 header, filled only when
	 * the parts are assembled.
	 */
	auto *icmp6h = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));

	memcpy(icmp6h, thdr, sizeof(struct icmp6hdr));
	icmp6h->icmp6_cksum = 0;
	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		skb->csum = csum_partial(icmp6h, (int)sizeof(struct icmp6hdr), skb->csum);
		icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, fl6->flowi6_proto, skb->csum);
	} else {
		skb_queue_walk(&sk->sk_write_queue, part)
			tmp_csum = csum_add(tmp_csum, part->csum);
		tmp_csum = csum_partial(icmp6h, (int)sizeof(struct icmp6hdr), tmp_csum);
		icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, fl6->flowi6_proto, tmp_csum);
	}
	ip6_push_pending_frames(sk);
	return 0;
}
EXPORT_SYMBOL(icmpv6_push_pending_frames);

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
	const u32 mark = READ_ONCE(net->ipv6.sysctl_fwmark_reflect) ? skb->mark : 0;
	int addr_type, iif = 0;

	if ((u8 *)hdr < skb->head || (skb_network_header(skb) + sizeof(*hdr)) > skb_tail_pointer(skb))
		return;
	/* Our own address as the source when the packet was sent to us. */
	addr_type = ipv6_addr_type(&hdr->daddr);
	if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
		saddr = &hdr->daddr;
	/* Only too-big and unknown-option errors answer a multicast or non-host packet. */
	if ((addr_type & ADDR6T_MULTICAST) || skb->pkt_type != PACKET_HOST) {
		if (type != ICMPV6_PKT_TOOBIG &&
		    !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
			return;
		saddr = nullptr;
	}
	if (force_saddr)
		saddr = force_saddr;
	addr_type = ipv6_addr_type(&hdr->saddr);
	/* A link-scope source is answered over the link it came from. */
	if (__ipv6_addr_src_scope(__ipv6_addr_type(&hdr->saddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL) {
		iif = skb->dev->ifindex;
	} else {
		/* Otherwise out of the layer-3 domain the packet came through, if any. */
		rcu_read_lock();
		iif = l3mdev_master_ifindex_rcu(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
		rcu_read_unlock();
	}
	if (addr_type == ADDR6T_ANY || (addr_type & ADDR6T_MULTICAST)) {
		pr_debug("IPv6: icmp6_send: addr_any/mcast source [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
		return;
	}
	if (is_ineligible(skb)) {
		pr_debug("IPv6: icmp6_send: no reply to icmp error [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
		return;
	}
	/* The quoted packet as it was sent: a home address applied on receive is swapped back. */
	if (IP6CB(skb)->dsthao) {
		const int off = ipv6_find_tlv(skb, IP6CB(skb)->dsthao, 0xC9 /* home address */);

		if (off >= 0 && skb_network_header(skb) + off + 2 + sizeof(struct in6_addr) <= skb_tail_pointer(skb)) {
			auto *hao = reinterpret_cast<struct in6_addr *>(skb_network_header(skb) + off + 2);
			struct in6_addr tmp = ipv6_hdr(skb)->saddr;

			ipv6_hdr(skb)->saddr = *hao;
			*hao = tmp;
		}
	}
	struct flowi6 fl6 = {};

	fl6.flowi6_oif = iif;
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = hdr->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.flowi6_mark = mark;
	fl6.fl6_icmp_type = type;
	fl6.fl6_icmp_code = code;
	security_skb_classify_flow(skb, flowi6_to_flowi(&fl6));

	struct icmpv6_xmit_state xs;
	struct sock *sk = icmpv6_xmit_lock(net, &xs);

	if (!sk)
		return;
	sk->sk_mark = mark;
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!icmpv6_xrlim_allow(net, type, &fl6))
		goto out;
	{
		struct icmp6hdr tmp_hdr = {};

		tmp_hdr.icmp6_type = type;
		tmp_hdr.icmp6_code = code;
		tmp_hdr.icmp6_pointer = __builtin_bswap32(info);
		if (!fl6.flowi6_oif)
			fl6.flowi6_oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_oif : np->ucast_oif;
		fl6.flowlabel = __builtin_bswap32((u32)np->tclass << 20);

		struct dst_entry *dst = icmpv6_route_lookup(net, skb, sk, &fl6);

		if (IS_ERR(dst))
			goto out;
		struct ipcm6_cookie ipc6;

		ipcm6_init(&ipc6);
		struct sockcm_cookie sockc;

		sockcm_init(&sockc, sk);
		ipc6.hlimit = (s16)icmpv6_hoplimit(np, &fl6, dst);
		ipc6.tclass = (s16)np->tclass;
		ipc6.dontfrag = (s8)np->dontfrag;

		/* The quote: as much of the packet as fits in the minimum MTU with both headers. */
		struct icmpv6_msg msg;

		msg.skb = skb;
		msg.offset = (int)(skb_network_header(skb) - skb->data);
		msg.type = type;
		int len = (int)skb->len - msg.offset;

		len = len < IPV6_MIN_MTU - (int)sizeof(struct ipv6hdr) - (int)sizeof(struct icmp6hdr)
			      ? len
			      : IPV6_MIN_MTU - (int)sizeof(struct ipv6hdr) - (int)sizeof(struct icmp6hdr);
		if (len < 0) {
			dst_release(dst);
			goto out;
		}
		rcu_read_lock();
		struct inet6_dev *idev = __in6_dev_get(skb->dev);

		/* The quote behind the room kept for the header (the length counts both, as for every sender). */
		if (ip6_append_data(sk, icmpv6_getfrag, &msg, len + (int)sizeof(struct icmp6hdr),
				    (int)sizeof(struct icmp6hdr), &ipc6, &fl6, dst,
				    MSG_DONTWAIT, &sockc)) {
			ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTERRORS);
			ip6_flush_pending_frames(sk);
		} else {
			icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + (int)sizeof(struct icmp6hdr));
		}
		rcu_read_unlock();
		dst_release(dst);
	}
out:
	icmpv6_xmit_unlock(sk, &xs);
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

/* The packet is the caller's no longer: it is freed whether or not a message went out. */
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
	kfree_skb(skb);
}
EXPORT_SYMBOL(icmpv6_param_prob);

namespace {

void icmpv6_echo_reply(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	const u32 mark = READ_ONCE(net->ipv6.sysctl_fwmark_reflect) ? skb->mark : 0;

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
	/* The request's data starts just past its header. */
	if (skb->data - skb_transport_header(skb) != (int)sizeof(struct icmp6hdr))
		return;
	struct icmp6hdr tmp_hdr = *icmp6_hdr(skb);

	tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

	struct flowi6 fl6 = {};

	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = hdr->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.flowi6_oif = __ipv6_addr_src_scope(__ipv6_addr_type(&fl6.daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL
				 ? IP6CB(skb)->iif
				 : 0;
	fl6.fl6_icmp_type = ICMPV6_ECHO_REPLY;
	fl6.flowi6_mark = mark;
	security_skb_classify_flow(skb, flowi6_to_flowi(&fl6));

	struct icmpv6_xmit_state xs;
	struct sock *sk = icmpv6_xmit_lock(net, &xs);

	if (!sk)
		return;
	sk->sk_mark = mark;
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_oif : np->ucast_oif;
	{
		struct dst_entry *dst;

		if (ip6_dst_lookup(net, sk, &dst, &fl6))
			goto out;
		dst = xfrm_lookup(net, dst, flowi6_to_flowi(&fl6), sk, 0);
		if (IS_ERR(dst))
			goto out;
		struct ipcm6_cookie ipc6;

		ipcm6_init(&ipc6);
		struct sockcm_cookie sockc;

		sockcm_init(&sockc, sk);
		ipc6.hlimit = (s16)icmpv6_hoplimit(np, &fl6, dst);
		/* The reply keeps the request's traffic class. */
		ipc6.tclass = (s16)((__builtin_bswap32(*reinterpret_cast<const __be32 *>(hdr)) >> 20) & 0xff);
		ipc6.dontfrag = (s8)np->dontfrag;

		struct icmpv6_msg msg;

		msg.skb = skb;
		msg.offset = 0;
		msg.type = ICMPV6_ECHO_REPLY;
		const int len = (int)skb->len + (int)sizeof(struct icmp6hdr);

		rcu_read_lock();
		struct inet6_dev *idev = __in6_dev_get(skb->dev);

		if (ip6_append_data(sk, icmpv6_getfrag, &msg, len, (int)sizeof(struct icmp6hdr), &ipc6, &fl6, dst,
				    MSG_DONTWAIT, &sockc)) {
			ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTERRORS);
			ip6_flush_pending_frames(sk);
		} else {
			icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len);
		}
		rcu_read_unlock();
		dst_release(dst);
	}
out:
	icmpv6_xmit_unlock(sk, &xs);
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
		goto out;
	nexthdr = reinterpret_cast<const struct ipv6hdr *>(skb->data)->nexthdr;
	if (ipv6_ext_hdr(nexthdr)) {
		inner_offset = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nexthdr, &frag_off);
		if (inner_offset < 0)
			goto out;
	} else {
		inner_offset = sizeof(struct ipv6hdr);
	}
	/* The transports read their ports from the eight bytes after the quoted headers. */
	if (!pskb_may_pull(skb, (unsigned int)inner_offset + 8))
		goto out;
	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
	raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
	return;
out:
	/* A quote too short to name its sender's protocol is an input error of the message. */
	ICMP6_INC_STATS(dev_net(skb->dev), __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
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

	/*
	 * The delivery loop leaves the input policy to this handler: an error
	 * about a packet that went out through an association flagged for ICMP
	 * is judged by the policy of the packet it quotes.
	 */
	if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		if (!xfrm_secpath_allows_icmp(skb))
			goto drop_no_count;
		if (!pskb_may_pull(skb, sizeof(struct icmp6hdr) + sizeof(struct ipv6hdr)))
			goto drop_no_count;
		int nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(struct icmp6hdr));
		bool allowed = xfrm6_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb);
		skb_set_network_header(skb, nh);
		if (!allowed)
			goto drop_no_count;
		/* The pull may have moved the header the addresses point into. */
		saddr = &ipv6_hdr(skb)->saddr;
		daddr = &ipv6_hdr(skb)->daddr;
	}
	ICMP6_INC_STATS(net, idev, ICMP6_MIB_INMSGS);
	/*
	 * The sum covers the message wherever it lies, so it is checked
	 * first: pulling the header in may move the IPv6 header that the
	 * addresses point into.
	 */
	if (skb->ip_summed != CHECKSUM_UNNECESSARY &&
	    csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, skb_checksum(skb, 0, (int)skb->len, 0))) {
		pr_debug("IPv6: ICMPv6 checksum failed [%pI6c > %pI6c]\n", saddr, daddr);
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_CSUMERRORS);
		goto discard_it;
	}
	if (!pskb_may_pull(skb, sizeof(struct icmp6hdr)))
		goto discard_it;
	hdr = icmp6_hdr(skb);
	type = hdr->icmp6_type;
	ICMP6MSGIN_INC_STATS(net, idev, type);

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		/* The reply echoes what follows the request's header. */
		if (pskb_pull(skb, sizeof(*hdr)))
			icmpv6_echo_reply(skb);
		break;
	case ICMPV6_ECHO_REPLY:
		ping_rcv(skb);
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
		if (type == ICMPV6_PKT_TOOBIG) {
			/* Without the quoted IPv6 header there is no destination to lower the path MTU of. */
			if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
				goto discard_it;
			/* A too-big message lowers the path MTU of the one destination it is about. */
			ip6_update_pmtu(skb, net, info, 0, 0);
		}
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
			pr_debug("IPv6: icmpv6: msg of unknown type [%pI6c > %pI6c]\n", &ipv6_hdr(skb)->saddr,
				 &ipv6_hdr(skb)->daddr);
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
drop_no_count:
	kfree_skb(skb);
	return 0;
}

/*
 * An error about an ICMPv6 message this host sent: only echo requests have
 * a socket to tell. A redirect about one changes its route and is no error
 * for the socket, nor is any other informational message.
 */
void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8, int offset, __be32 info)
{
	if (type == NDISC_REDIRECT)
		ip6_redirect(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
	if (!icmpv6_is_error(type))
		return;
	ping_err(skb, offset, __builtin_bswap32(info));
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
	{ EACCES, true },        /* REJECT_ROUTE */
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
