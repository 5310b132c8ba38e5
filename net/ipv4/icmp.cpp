/*
 * ICMP for IPv4: answering echo requests, passing received errors to the
 * transport of the datagram they quote, and sending error messages about
 * received packets. Replies and errors leave through a control socket of
 * the namespace, one per processor, under a global and a per-destination
 * rate limit.
 */
#include <net/icmp.h>
#include <net/icmp_sk_lock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <varno/net_utils.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/ping.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/sysrq.h>
#include <varno/printk.h>
#include <net/inet_sock.h>
#include <varno/sock.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <net/xfrm.h>
#include <varno/security.h>
#include <varno/netfilter.h>

const struct icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ ENETUNREACH, 0 },  /* ICMP_NET_UNREACH */
	{ EHOSTUNREACH, 0 }, /* ICMP_HOST_UNREACH */
	{ ENOPROTOOPT, 1 },  /* ICMP_PROT_UNREACH */
	{ ECONNREFUSED, 1 }, /* ICMP_PORT_UNREACH */
	{ EMSGSIZE, 0 },     /* ICMP_FRAG_NEEDED */
	{ EOPNOTSUPP, 0 },   /* ICMP_SR_FAILED */
	{ ENETUNREACH, 1 },  /* ICMP_NET_UNKNOWN */
	{ EHOSTDOWN, 1 },    /* ICMP_HOST_UNKNOWN */
	{ ENONET, 1 },       /* ICMP_HOST_ISOLATED */
	{ ENETUNREACH, 1 },  /* ICMP_NET_ANO */
	{ EHOSTUNREACH, 1 }, /* ICMP_HOST_ANO */
	{ ENETUNREACH, 0 },  /* ICMP_NET_UNR_TOS */
	{ EHOSTUNREACH, 0 }, /* ICMP_HOST_UNR_TOS */
	{ EHOSTUNREACH, 1 }, /* ICMP_PKT_FILTERED */
	{ EHOSTUNREACH, 1 }, /* ICMP_PREC_VIOLATION */
	{ EHOSTUNREACH, 1 }, /* ICMP_PREC_CUTOFF */
};

namespace {

struct icmp_global {
	spinlock_t lock;
	u32 credit;
	u32 stamp;
};

constinit struct icmp_global icmp_global = { __SPIN_LOCK_UNLOCKED(icmp_global.lock), 0, 0 };

/*
 * The per-destination limit: types in the namespace's mask (but
 * fragmentation needed, which path-MTU discovery relies on), not over
 * loopback, pass the global bucket and then the destination's own.
 */
bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
		return true;
	if (!((1 << type) & net->ipv4.sysctl_icmp_ratemask))
		return true;
	if (!icmp_global_allow())
		return false;
	struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, fl4->daddr, 0, 1);
	bool rc = inet_peer_xrlim_allow(peer, net->ipv4.sysctl_icmp_ratelimit);

	if (peer)
		inet_putpeer(peer);
	return rc;
}

/* One message to build: the header (and timestamps), and what of skb follows it. */
struct icmp_bxm {
	struct sk_buff *skb;
	int offset;
	int data_len;
	struct {
		struct icmphdr icmph;
		__be32 times[3];
	} data;
	int head_len;
	struct ip_options_data replyopts;
};

DEFINE_PER_CPU(struct icmp_sk_lock_state, icmp_sk_lock);

/* The processor's control socket, locked; NULL when it is busy (a message is dropped then). */
struct sock *icmp_xmit_lock(struct net *net, struct icmp_sk_lock_state **lp)
{
	local_bh_disable();
	const int cpu = raw_smp_processor_id();
	struct icmp_sk_lock_state *l = per_cpu_ptr(&icmp_sk_lock, cpu);
	struct sock *sk = *per_cpu_ptr(net->ipv4.icmp_sk, cpu);

	icmp_sk_lock_take(l);
	if (!spin_trylock(&sk->sk_lock.slock)) {
		icmp_sk_lock_give(l);
		local_bh_enable();
		return nullptr;
	}
	*lp = l;
	return sk;
}

void icmp_xmit_unlock(struct sock *sk, struct icmp_sk_lock_state *l)
{
	spin_unlock(&sk->sk_lock.slock);
	icmp_sk_lock_give(l);
	local_bh_enable();
}

bool icmp_type_is_error(int type);

/* Copies of the quoted or answered packet, summed; an error keeps its quoted packet's connection. */
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *icmp_param = static_cast<struct icmp_bxm *>(from);
	__wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, reinterpret_cast<u8 *>(to),
					     len, 0);

	skb->csum = csum_block_add_ext(skb->csum, csum, odd, len);
	if (icmp_type_is_error(icmp_param->data.icmph.type))
		nf_ct_attach(skb, icmp_param->skb);
	return 0;
}

/* Queue the message on the control socket and send it, its checksum over every buffer. */
void icmp_push_reply(struct sock *sk, struct icmp_bxm *icmp_param, struct flowi4 *fl4, struct ipcm_cookie *ipc,
		     struct rtable **rt)
{
	struct sk_buff *skb;

	if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
			   icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
		ICMP_INC_STATS(sock_net(sk), ICMP_MIB_OUTERRORS);
		ip_flush_pending_frames(sk);
	} else if ((skb = skb_peek(&sk->sk_write_queue)) != nullptr) {
		struct icmphdr *icmph = icmp_hdr(skb);
		__wsum csum = 0;
		struct sk_buff *skb1;

		skb_queue_walk(&sk->sk_write_queue, skb1)
			csum = csum_add(csum, skb1->csum);
		memcpy(icmph, &icmp_param->data, (size_t)icmp_param->head_len);
		csum = csum_partial(icmph, icmp_param->head_len, csum);
		icmph->checksum = csum_fold(csum);
		skb->ip_summed = CHECKSUM_NONE;
		ip_push_pending_frames(sk, fl4);
	}
}

/* The answer to a request: its options echoed, from the address it was sent to, at the sender's rate. */
void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct icmp_sk_lock_state *l;
	struct ipcm_cookie ipc = {};
	struct flowi4 fl4;
	struct sock *sk;
	__be32 daddr, saddr;
	const u32 mark = IP4_REPLY_MARK(net, skb->mark);

	if (__ip_options_echo(net, &icmp_param->replyopts.opt.opt, skb, &IPCB(skb)->opt))
		return;
	sk = icmp_xmit_lock(net, &l);
	if (!sk)
		return;
	icmp_param->data.icmph.checksum = 0;
	inet_sk(sk)->tos = ip_hdr(skb)->tos;
	sk->sk_mark = mark;
	ipc.sockc.mark = mark;
	daddr = ipc.addr = ip_hdr(skb)->saddr;
	saddr = fib_compute_spec_dst(skb);
	ipc.tos = -1;
	if (icmp_param->replyopts.opt.opt.optlen) {
		ipc.opt = &icmp_param->replyopts.opt;
		if (ipc.opt->opt.srr)
			daddr = icmp_param->replyopts.opt.opt.faddr;
	}
	flowi4_init_output(&fl4, 0, mark, ip_hdr(skb)->tos & IPTOS_TOS_MASK, RT_SCOPE_UNIVERSE, IPPROTO_ICMP,
			   FLOW_F_ANYSRC, daddr, saddr, 0, 0);
	fl4.fl4_icmp_type = icmp_param->data.icmph.type;
	fl4.fl4_icmp_code = icmp_param->data.icmph.code;
	security_skb_classify_flow(skb, flowi4_to_flowi(&fl4));
	rt = ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		if (icmpv4_xrlim_allow(net, rt, &fl4, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
			icmp_push_reply(sk, icmp_param, &fl4, &ipc, &rt);
		ip_rt_put(rt);
	}
	icmp_xmit_unlock(sk, l);
}

/*
 * The route of an error back to the sender of skb_in, through the
 * transforms an outbound policy puts on that flow.
 */
struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in, const struct iphdr *iph,
				 __be32 saddr, u8 tos, u32 mark, int type, int code, struct icmp_bxm *param)
{
	const __be32 daddr = param->replyopts.opt.opt.srr ? param->replyopts.opt.opt.faddr : iph->saddr;

	flowi4_init_output(fl4, 0, mark, tos & IPTOS_TOS_MASK, RT_SCOPE_UNIVERSE, IPPROTO_ICMP, FLOW_F_ANYSRC,
			   daddr, saddr, 0, 0);
	fl4->fl4_icmp_type = (u8)type;
	fl4->fl4_icmp_code = (u8)code;
	security_skb_classify_flow(skb_in, flowi4_to_flowi(fl4));
	struct rtable *rt = ip_route_output_key(net, fl4);

	if (IS_ERR(rt))
		return rt;
	struct rtable *rt2 = rt;
	struct dst_entry *dst = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(fl4), nullptr, 0);

	if (!IS_ERR(dst)) {
		rt = reinterpret_cast<struct rtable *>(dst);
		/* A transformed route: the error goes through the transform at once. */
		if (rt != rt2)
			return rt;
	} else if (PTR_ERR(dst) == -EPERM) {
		rt = nullptr;
	} else {
		return static_cast<struct rtable *>(ERR_PTR(PTR_ERR(dst)));
	}

	/*
	 * The error belongs to the quoted packet's session: a policy that
	 * protects that session (seen from our side, reversed) and admits
	 * ICMP decides the way back.
	 */
	struct flowi4 fl4_dec = {};
	int err = __xfrm_decode_session(skb_in, flowi4_to_flowi(&fl4_dec), AF_INET, 1);

	if (err)
		goto relookup_failed;
	if (inet_addr_type(net, fl4_dec.saddr) == RTN_LOCAL) {
		rt2 = __ip_route_output_key(net, &fl4_dec);
		if (IS_ERR(rt2))
			err = (int)PTR_ERR(rt2);
	} else {
		struct flowi4 fl4_2 = {};

		fl4_2.daddr = fl4_dec.saddr;
		rt2 = ip_route_output_key(net, &fl4_2);
		if (IS_ERR(rt2)) {
			err = (int)PTR_ERR(rt2);
			goto relookup_failed;
		}
		/* Routed as if it came in where the way to its source leads; the packet keeps its own route. */
		unsigned long orefdst = skb_in->_skb_refdst;

		skb_in->_skb_refdst = 0;
		err = ip_route_input_noref(skb_in, fl4_dec.daddr, fl4_dec.saddr, tos & IPTOS_TOS_MASK, rt2->dst.dev);
		dst_release(&rt2->dst);
		rt2 = skb_rtable(skb_in);
		skb_in->_skb_refdst = orefdst;
	}
	if (err)
		goto relookup_failed;
	dst = xfrm_lookup(net, &rt2->dst, flowi4_to_flowi(&fl4_dec), nullptr, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst)) {
		if (rt)
			dst_release(&rt->dst);
		memcpy(fl4, &fl4_dec, sizeof(*fl4));
		return reinterpret_cast<struct rtable *>(dst);
	}
	if (PTR_ERR(dst) == -EPERM) {
		if (rt)
			dst_release(&rt->dst);
		return static_cast<struct rtable *>(ERR_PTR(-EPERM));
	}
	err = (int)PTR_ERR(dst);
relookup_failed:
	if (rt)
		return rt;
	return static_cast<struct rtable *>(ERR_PTR(err));
}

/*
 * The quoted datagram's transport hears of the error: raw sockets of its
 * protocol first, then the protocol's own handler, while the data starts
 * at the quoted header.
 */
void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const struct net_protocol *ipprot;
	int protocol = iph->protocol;

	/* The quoted header and the first 8 bytes of its payload. */
	if (!pskb_may_pull(skb, iph->ihl * 4U + 8)) {
		ICMP_INC_STATS(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	raw_icmp_error(skb, protocol, info);
	ipprot = rcu_dereference(inet_protos[protocol]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, info);
}

/* Types nothing here acts on. */
bool icmp_discard(struct sk_buff *)
{
	return true;
}

/* Destination unreachable, source quench, time exceeded and parameter problem about a datagram we sent. */
bool icmp_unreach(struct sk_buff *skb)
{
	const struct iphdr *iph;
	struct icmphdr *icmph = icmp_hdr(skb);
	struct net *net = dev_net(skb->dev);
	u32 info = 0;

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto out_err;
	iph = reinterpret_cast<const struct iphdr *>(skb->data);
	if (iph->ihl < 5)
		goto out_err;
	switch (icmph->type) {
	case ICMP_DEST_UNREACH:
		switch (icmph->code & 15) {
		case ICMP_FRAG_NEEDED:
			/* What a frag-needed message is worth: 0 believe it, 2 never, 3 only for careful protocols. */
			switch (net->ipv4.sysctl_ip_no_pmtu_disc) {
			case 0:
				info = __builtin_bswap16(icmph->un.frag.mtu);
				break;
			case 2:
				return true;
			case 3: {
				const struct net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);

				if (!ipprot || !ipprot->icmp_strict_tag_validation)
					return true;
				info = __builtin_bswap16(icmph->un.frag.mtu);
				break;
			}
			default:
				pr_debug("icmp: %pI4: fragmentation needed and DF set\n", &iph->daddr);
				break;
			}
			break;
		case ICMP_SR_FAILED:
			pr_debug("icmp: %pI4: Source Route Failed\n", &iph->daddr);
			break;
		default:
			break;
		}
		if (icmph->code > NR_ICMP_UNREACH)
			return true;
		break;
	case ICMP_PARAMETERPROB:
		info = __builtin_bswap32(icmph->un.gateway) >> 24;
		break;
	case ICMP_TIME_EXCEEDED:
		ICMP_INC_STATS(net, ICMP_MIB_INTIMEEXCDS);
		if (icmph->code == ICMP_EXC_FRAGTIME)
			return true;
		break;
	default:
		break;
	}
	/* Without the setting, an error about a datagram sent to a broadcast address is ignored. */
	if (!net->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
	    inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
		if (net_ratelimit())
			pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
				&ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
		return true;
	}
	icmp_socket_deliver(skb, info);
	return true;
out_err:
	ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
	return false;
}

/* A better gateway for the quoted destination: the transports decide whether to follow it. */
bool icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct iphdr)) {
		ICMP_INC_STATS(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return false;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return false;
	icmp_socket_deliver(skb, __builtin_bswap32(icmp_hdr(skb)->un.gateway));
	return true;
}

/*
 * An echo request is answered with its identifier, sequence and payload.
 * With a cookie set, a 57-byte payload carrying it twice (at 20 and 50)
 * and one key byte twice (at 24 and 54) is a system request.
 */
bool icmp_echo(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct icmphdr reply = *icmp_hdr(skb);

	if (!net->ipv4.sysctl_icmp_echo_ignore_all) {
		struct icmp_bxm icmp_param;

		icmp_param.data.icmph = reply;
		icmp_param.data.icmph.type = ICMP_ECHOREPLY;
		icmp_param.skb = skb;
		icmp_param.offset = 0;
		icmp_param.data_len = (int)skb->len;
		icmp_param.head_len = sizeof(struct icmphdr);
		icmp_reply(&icmp_param, skb);
	}
	if (skb->len == 57 && net->ipv4.sysctl_icmp_echo_sysrq) {
		const u8 *p = skb->data;
		__be32 cookie = __builtin_bswap32((u32)net->ipv4.sysctl_icmp_echo_sysrq);

		if (!memcmp(p + 20, &cookie, 4) && !memcmp(p + 50, &cookie, 4) && p[24] == p[54])
			handle_sysrq(p[24]);
	}
	return true;
}

/*
 * A timestamp request is answered with its originate time and this host's
 * receive and transmit times, in milliseconds since midnight UT. A request
 * without room for the originate time is an error (false).
 */
bool icmp_timestamp(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct icmp_bxm icmp_param;
	struct timespec64 now;

	if (skb->len < 4) {
		ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
		return false;
	}
	getnstimeofday64(&now);
	const u32 ms = (u32)((u64)now.tv_sec % 86400) * 1000 + (u32)(now.tv_nsec / 1000000);

	memcpy(&icmp_param.data.times[0], skb->data, 4);
	icmp_param.data.times[1] = __builtin_bswap32(ms);
	icmp_param.data.times[2] = icmp_param.data.times[1];
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = 0;
	icmp_param.head_len = sizeof(struct icmphdr) + 12;
	icmp_reply(&icmp_param, skb);
	return true;
}

} // namespace

/* System-wide: at most icmp_msgs_burst at once, icmp_msgs_per_sec in all. */
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;

bool icmp_global_allow(void)
{
	u32 credit, delta, incr = 0, now = (u32)jiffies;
	bool rc = false;

	/* Nothing left and too soon for more: no need for the lock. */
	if (!READ_ONCE(icmp_global.credit)) {
		delta = now - READ_ONCE(icmp_global.stamp);
		if (delta < (u32)(HZ / 50))
			return false;
	}
	spin_lock(&icmp_global.lock);
	delta = now - icmp_global.stamp;
	if (delta > (u32)HZ)
		delta = HZ;
	if (delta >= (u32)(HZ / 50)) {
		/* Widened: a rate above 17 million a second times a second's ticks passes 32 bits. */
		incr = (u32)((u64)(u32)READ_ONCE(sysctl_icmp_msgs_per_sec) * delta / HZ);
		if (incr)
			WRITE_ONCE(icmp_global.stamp, now);
	}
	credit = icmp_global.credit + incr;
	if (credit > (u32)sysctl_icmp_msgs_burst)
		credit = (u32)sysctl_icmp_msgs_burst;
	if (credit) {
		credit--;
		rc = true;
	}
	WRITE_ONCE(icmp_global.credit, credit);
	spin_unlock(&icmp_global.lock);
	return rc;
}
EXPORT_SYMBOL(icmp_global_allow);

void icmp_out_count(struct net *net, unsigned char type)
{
	ICMPMSGOUT_INC_STATS(net, type);
	ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}
EXPORT_SYMBOL(icmp_out_count);

namespace {

/* What each type of message received is given to, and whether it is an error. */
struct icmp_control {
	bool (*handler)(struct sk_buff *skb);
	short error;
};

constinit const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	[ICMP_ECHOREPLY] = { ping_rcv, 0 },
	[1] = { icmp_discard, 1 },
	[2] = { icmp_discard, 1 },
	[ICMP_DEST_UNREACH] = { icmp_unreach, 1 },
	[ICMP_SOURCE_QUENCH] = { icmp_unreach, 1 },
	[ICMP_REDIRECT] = { icmp_redirect, 1 },
	[6] = { icmp_discard, 1 },
	[7] = { icmp_discard, 1 },
	[ICMP_ECHO] = { icmp_echo, 0 },
	[9] = { icmp_discard, 1 },
	[10] = { icmp_discard, 1 },
	[ICMP_TIME_EXCEEDED] = { icmp_unreach, 1 },
	[ICMP_PARAMETERPROB] = { icmp_unreach, 1 },
	[ICMP_TIMESTAMP] = { icmp_timestamp, 0 },
	[ICMP_TIMESTAMPREPLY] = { icmp_discard, 0 },
	[ICMP_INFO_REQUEST] = { icmp_discard, 0 },
	[ICMP_INFO_REPLY] = { icmp_discard, 0 },
	[ICMP_ADDRESS] = { icmp_discard, 0 },
	[ICMP_ADDRESSREPLY] = { icmp_discard, 0 },
};

bool icmp_type_is_error(int type)
{
	return type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error;
}

} // namespace

int icmp_rcv(struct sk_buff *skb)
{
	struct icmphdr *icmph;
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(skb->dev);

	/*
	 * The delivery loop leaves the input policy to this handler: an error
	 * about a packet that went out through an association flagged for ICMP
	 * is judged by the policy of the packet it quotes.
	 */
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		if (!xfrm_secpath_allows_icmp(skb))
			goto drop;
		if (!pskb_may_pull(skb, sizeof(*icmph) + sizeof(struct iphdr)))
			goto drop;
		int nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(*icmph));
		bool allowed = xfrm4_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb);
		skb_set_network_header(skb, nh);
		if (!allowed)
			goto drop;
	}
	ICMP_INC_STATS(net, ICMP_MIB_INMSGS);
	if (!pskb_may_pull(skb, skb->len))
		goto error;
	if (skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(csum_partial(skb->data, (int)skb->len, 0))) {
		ICMP_INC_STATS(net, ICMP_MIB_CSUMERRORS);
		goto error;
	}
	if (!pskb_pull(skb, sizeof(*icmph)))
		goto error;
	icmph = icmp_hdr(skb);
	ICMPMSGIN_INC_STATS(net, icmph->type);
	if (icmph->type > NR_ICMP_TYPES)
		goto error;

	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		/* Only echo, timestamp and address-mask messages may be sent to many. */
		if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
		    net->ipv4.sysctl_icmp_echo_ignore_broadcasts)
			goto error;
		if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
		    icmph->type != ICMP_ADDRESSREPLY)
			goto error;
	}
	if (icmp_pointers[icmph->type].handler(skb)) {
		consume_skb(skb);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
error:
	ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
	goto drop;
}
EXPORT_SYMBOL(icmp_rcv);

void icmp_err(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	int offset = iph->ihl << 2;
	struct icmphdr *icmph = reinterpret_cast<struct icmphdr *>(skb->data + offset);
	const int type = icmp_hdr(skb)->type;
	struct net *net = dev_net(skb->dev);

	/* What the error teaches about the path holds for every ICMP message to that host. */
	if (type == ICMP_DEST_UNREACH && icmp_hdr(skb)->code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
	else if (type == ICMP_REDIRECT)
		ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
	/* An error about an echo request we sent goes to its ping socket. */
	if (icmph->type != ICMP_ECHOREPLY)
		ping_err(skb, offset, info);
}

void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	struct iphdr *iph;
	struct rtable *rt = skb_rtable(skb_in);
	struct icmp_sk_lock_state *l;
	struct ipcm_cookie ipc = {};
	struct flowi4 fl4;
	struct net *net;
	struct sock *sk;
	__be32 saddr;
	u8 tos;
	u32 mark;
	int room;

	if (!rt)
		return;
	net = dev_net(rt->dst.dev);
	iph = ip_hdr(skb_in);
	if ((u8 *)iph < skb_in->head || (skb_network_header(skb_in) + sizeof(*iph)) > skb_tail_pointer(skb_in))
		return;
	/* Never about packets sent to many, about fragments after the first, or about an ICMP error. */
	if (skb_in->pkt_type != PACKET_HOST || (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return;
	if (iph->frag_off & __builtin_bswap16(IP_OFFSET))
		return;
	if (icmp_pointers[type].error && iph->protocol == IPPROTO_ICMP) {
		u8 inner_type;

		/* The quoted type may lie beyond the linear part: read, not dereferenced. */
		if (skb_copy_bits(skb_in, (int)(skb_network_header(skb_in) + iph->ihl * 4 - skb_in->data), &inner_type, 1))
			return;
		if (inner_type > NR_ICMP_TYPES || icmp_pointers[inner_type].error)
			return;
	}
	auto *icmp_param = static_cast<struct icmp_bxm *>(kmalloc(sizeof(struct icmp_bxm), GFP_ATOMIC));
	if (!icmp_param)
		return;
	sk = icmp_xmit_lock(net, &l);
	if (!sk)
		goto out_free;

	saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		struct net_device *dev = nullptr;

		/* An address of the interface the packet came in on, or routing's choice towards the sender. */
		rcu_read_lock();
		if (rt_is_input_route(rt) && net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr)
			dev = dev_get_by_index_rcu(net, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
		saddr = dev ? inet_select_addr(dev, 0, RT_SCOPE_LINK) : 0;
		rcu_read_unlock();
	}
	tos = icmp_pointers[type].error ? (u8)((iph->tos & IPTOS_TOS_MASK) | 0xc0 /* IPTOS_PREC_INTERNETCONTROL */)
				  : iph->tos;
	mark = IP4_REPLY_MARK(net, skb_in->mark);
	/* A source route the packet took is the way back. */
	if (__ip_options_echo(net, &icmp_param->replyopts.opt.opt, skb_in, &IPCB(skb_in)->opt))
		goto out_unlock;

	icmp_param->data.icmph = {};
	icmp_param->data.icmph.type = (u8)type;
	icmp_param->data.icmph.code = (u8)code;
	icmp_param->data.icmph.un.gateway = info;
	icmp_param->data.icmph.checksum = 0;
	icmp_param->skb = skb_in;
	icmp_param->offset = skb_network_offset(skb_in);
	inet_sk(sk)->tos = tos;
	sk->sk_mark = mark;
	ipc.sockc.mark = mark;
	ipc.addr = iph->saddr;
	ipc.opt = &icmp_param->replyopts.opt;
	ipc.tos = -1;

	rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, icmp_param);
	if (IS_ERR(rt))
		goto out_unlock;
	if (!icmpv4_xrlim_allow(net, rt, &fl4, type, code))
		goto ende;

	/* As much of the packet as fits in the smaller of the path's MTU and 576 bytes. */
	room = (int)dst_mtu(&rt->dst);
	if (room > 576)
		room = 576;
	room -= (int)sizeof(struct iphdr) + icmp_param->replyopts.opt.opt.optlen;
	room -= (int)sizeof(struct icmphdr);
	icmp_param->data_len = (int)skb_in->len - icmp_param->offset;
	if (icmp_param->data_len > room)
		icmp_param->data_len = room;
	icmp_param->head_len = sizeof(struct icmphdr);
	icmp_push_reply(sk, icmp_param, &fl4, &ipc, &rt);
ende:
	ip_rt_put(rt);
out_unlock:
	icmp_xmit_unlock(sk, l);
out_free:
	kfree(icmp_param);
}
EXPORT_SYMBOL(icmp_send);

namespace {

void icmp_sk_exit(struct net *net)
{
	int cpu;

	if (!net->ipv4.icmp_sk)
		return;
	for_each_possible_cpu(cpu)
		inet_ctl_sock_destroy(*per_cpu_ptr(net->ipv4.icmp_sk, cpu));
	free_percpu(net->ipv4.icmp_sk);
	net->ipv4.icmp_sk = nullptr;
}

/* The namespace's control sockets: raw ICMP, a send buffer for two 64 KiB messages, never fragmenting. */
int icmp_sk_init(struct net *net)
{
	int cpu, err;

	net->ipv4.icmp_sk = alloc_percpu(struct sock *);
	if (!net->ipv4.icmp_sk)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct sock *sk;

		err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
		if (err < 0) {
			icmp_sk_exit(net);
			return err;
		}
		*per_cpu_ptr(net->ipv4.icmp_sk, cpu) = sk;
		sk->sk_sndbuf = 2 * (int)SKB_TRUESIZE(64 * 1024);
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	}
	return 0;
}

constinit struct pernet_operations icmp_sk_ops = {
	.init = icmp_sk_init,
	.exit = icmp_sk_exit,
};

} // namespace

void icmp_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct icmp_sk_lock_state *l = per_cpu_ptr(&icmp_sk_lock, cpu);

		spin_lock_init(&l->lock);
		l->owner = nullptr;
		l->count = 0;
	}
	if (register_pernet_subsys(&icmp_sk_ops))
		panic("Failed to create the ICMP control socket.\n");
}
