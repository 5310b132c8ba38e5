/*
 * TCP over IPv6: receiving segments through the IPv6 lookups of the shared
 * connection tables, connecting (IPv4-mapped destinations go through
 * IPv4 and keep its operations), answering SYNs with requests and children
 * (IPv4 segments reaching an IPv6 listener make IPv4-mapped children),
 * resets and ACKs sent through the namespace's control socket, ICMPv6
 * errors, /proc/net/tcp6, and the protocol record of AF_INET6 stream
 * sockets. Everything else is the IPv4 TCP code.
 */
#include <varno/ipv6.h>
#include <varno/tcp.h>
#include <varno/inet6_hashtables.h>
#include <varno/inet6_connection_sock.h>
#include <net/busy_poll.h>
#include <net/secure_seq.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/transp_v6.h>
#include <net/addrconf.h>
#include <net/ipv6_flowlabel.h>
#include <net/l3mdev.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/checksum.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/init.h>
#include <varno/export.h>
#include "route_internal.h"

namespace {

/* An IPv4 segment on an IPv6 socket: a listener accepting IPv4 or an IPv4-mapped connection. */
inline bool skb_is_ipv4(const struct sk_buff *skb)
{
	return skb->protocol == __builtin_bswap16(ETH_P_IP);
}

/*
 * The input interface of a received segment whose control block is filled:
 * one that came in through a slave of a layer-3 master counts as the master's.
 */
inline int tcp_v6_iif(const struct sk_buff *skb)
{
	return (TCP_SKB_CB(skb)->header.h6.flags & IP6SKB_L3SLAVE) ? skb->skb_iif : TCP_SKB_CB(skb)->header.h6.iif;
}

/* Destinations whose route must name the interface. */
inline bool rt6_need_strict(const struct in6_addr *daddr)
{
	return (ipv6_addr_type(daddr) & (ADDR6T_MULTICAST | ADDR6T_LINKLOCAL | ADDR6T_LOOPBACK)) != 0;
}

/* Only packets routed to this host get answers. */
inline bool ipv6_unicast_destination(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	return dst && (dst_rt6_info(dst)->rt6i_flags & RT6F_LOCAL);
}

void tcp_v6_fill_cb(struct sk_buff *skb, const struct ipv6hdr *hdr, const struct tcphdr *th)
{
	/* The IPv6 control block moves behind the TCP fields of the same area. */
	memmove(&TCP_SKB_CB(skb)->header.h6, IP6CB(skb), sizeof(struct inet6_skb_parm));
	tcp_skb_cb_fill(skb, th, (u8)(__builtin_bswap32(ip6_flowinfo(hdr)) >> 20));
}

/* The IPv6 control block goes back where the IPv6 readers of a kept buffer look for it. */
void tcp_v6_restore_cb(struct sk_buff *skb)
{
	memmove(IP6CB(skb), &TCP_SKB_CB(skb)->header.h6, sizeof(struct inet6_skb_parm));
}

u32 tcp_v6_init_sequence(const struct sk_buff *skb)
{
	return secure_tcpv6_sequence_number(ipv6_hdr(skb)->daddr.s6_addr32, ipv6_hdr(skb)->saddr.s6_addr32,
					    tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
}

/*
 * A reply built without a full socket (reset or ACK): ports and addresses
 * of the received segment swapped, sent through the namespace's control
 * socket.
 */
void tcp_v6_send_response(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval,
			  u32 tsecr, int oif, const struct tcp_md5sig_key *key, bool rst, u8 tclass, __be32 label)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	struct net *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
	struct sock *ctl_sk = net->ipv6.tcp_sk;
	unsigned int tot_len =
		sizeof(struct tcphdr) + (tsecr ? TCPOLEN_TSTAMP_ALIGNED : 0) + (key ? TCPOLEN_MD5SIG_ALIGNED : 0);
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	struct sk_buff *buff;
	struct tcphdr *t1;

	if (!ctl_sk)
		return;
	buff = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (!buff)
		return;
	skb_reserve(buff, MAX_TCP_HEADER);
	t1 = reinterpret_cast<struct tcphdr *>(skb_push(buff, tot_len));
	skb_reset_transport_header(buff);
	memset(t1, 0, sizeof(*t1));
	t1->dest = th->source;
	t1->source = th->dest;
	t1->doff = (u16)(tot_len / 4);
	t1->seq = __builtin_bswap32(seq);
	t1->ack_seq = __builtin_bswap32(ack);
	t1->ack = !rst || !th->ack;
	t1->rst = rst;
	t1->window = __builtin_bswap16((u16)win);
	if (tsecr) {
		auto *opt = reinterpret_cast<__be32 *>(t1 + 1);

		opt[0] = __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD);
		opt[1] = __builtin_bswap32(tsval);
		opt[2] = __builtin_bswap32(tsecr);
	}
	if (key) {
		/* The signature follows any timestamp; it covers the reply's own header. */
		auto *opt = reinterpret_cast<__be32 *>(t1 + 1) + (tsecr ? 3 : 0);

		opt[0] = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
		tcp_v6_md5_hash_hdr(reinterpret_cast<char *>(opt + 1), key, &ip6h->saddr, &ip6h->daddr, t1);
	}
	fl6.daddr = ip6h->saddr;
	fl6.saddr = ip6h->daddr;
	fl6.flowlabel = label;
	fl6.flowi6_proto = IPPROTO_TCP;
	t1->check = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, tot_len, IPPROTO_TCP, csum_partial(t1, (int)tot_len, 0));
	buff->ip_summed = CHECKSUM_NONE;
	if (rt6_need_strict(&fl6.daddr) && !oif) {
		fl6.flowi6_oif = tcp_v6_iif(skb);
	} else {
		/* What came in through a layer-3 master is answered in the master's domain, by its table. */
		if (!oif && skb->skb_iif) {
			rcu_read_lock();
			if (netif_index_is_l3_master(net, skb->skb_iif))
				oif = skb->skb_iif;
			rcu_read_unlock();
		}
		fl6.flowi6_oif = oif;
	}
	/* A reply carries the mark of what it answers only where the namespace asks for that. */
	fl6.flowi6_mark = READ_ONCE(net->ipv6.sysctl_fwmark_reflect) ? skb->mark : 0;
	fl6.fl6_dport = t1->dest;
	fl6.fl6_sport = t1->source;
	dst = ip6_dst_lookup_flow(ctl_sk, &fl6, nullptr);
	if (IS_ERR(dst)) {
		kfree_skb(buff);
		return;
	}
	skb_dst_set(buff, dst);
	ip6_xmit(ctl_sk, buff, &fl6, fl6.flowi6_mark, nullptr, tclass);
	TCP_INC_STATS(net, TCP_MIB_OUTSEGS);
	if (rst)
		TCP_INC_STATS(net, TCP_MIB_OUTRSTS);
}

/*
 * The key a reply without a full socket is signed with: as over IPv4, a
 * signed segment that reached no connection is answered only when the
 * listener on its source port number holds a key for the sender that
 * verifies it. *send is cleared when nothing may be sent.
 */
const struct tcp_md5sig_key *tcp_v6_reset_md5_key(const struct sock *sk, const struct sk_buff *skb, bool *send)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *hash_location = tcp_parse_md5sig_option(th);
	union tcp_md5_addr addr;
	const struct tcp_md5sig_key *key;
	const struct sock *sk1;
	char newhash[16];

	*send = true;
	addr.a6 = ip6h->saddr;
	if (sk && sk_fullsock(sk))
		return tcp_md5_do_lookup(sk, &addr, AF_INET6);
	/* A TIME-WAIT record or a request is no socket here: its own key would sign what nobody verified. */
	if (!hash_location)
		return nullptr;
	*send = false;
	sk1 = inet6_lookup_listener(dev_net(skb_dst(skb)->dev), &tcp_hashinfo, nullptr, 0, &ip6h->saddr, th->source,
				    &ip6h->daddr, __builtin_bswap16(th->source), tcp_v6_iif(skb));
	if (!sk1)
		return nullptr;
	key = tcp_md5_do_lookup(sk1, &addr, AF_INET6);
	if (!key)
		return nullptr;
	if (tcp_v6_md5_hash_skb(newhash, key, nullptr, skb) || memcmp(hash_location, newhash, 16) != 0)
		return nullptr;
	*send = true;
	return key;
}

/* Answer a segment no connection wants; never answer a reset. */
void tcp_v6_send_reset(const struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct tcp_md5sig_key *key;
	u32 seq = 0, ack_seq = 0;
	bool send;

	if (th->rst)
		return;
	if (!sk && !ipv6_unicast_destination(skb))
		return;
	if (th->ack)
		seq = __builtin_bswap32(th->ack_seq);
	else
		ack_seq = __builtin_bswap32(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2);
	rcu_read_lock();
	key = tcp_v6_reset_md5_key(sk, skb, &send);
	if (send)
		tcp_v6_send_response(sk, skb, seq, ack_seq, 0, 0, 0, sk ? sk->sk_bound_dev_if : 0, key, true, 0, 0);
	rcu_read_unlock();
}

/* Acknowledge for a TIME-WAIT record, and drop the caller's reference. */
void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);

	tcp_v6_send_response(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
			     tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent_stamp ? tcptw->tw_ts_recent : 0,
			     tw->tw_bound_dev_if, tcptw->tw_md5_key, false, (u8)tw->tw_tos,
			     __builtin_bswap32(tw->tw_flowlabel));
	inet_twsk_put(tw);
}

void tcp_v6_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	/* A child made from the request already sent: its own next sequence number. */
	u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	union tcp_md5_addr addr;

	addr.a6 = ipv6_hdr(skb)->saddr;
	rcu_read_lock();
	tcp_v6_send_response(sk, skb, seq, tcp_rsk(req)->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale,
			     tcp_time_stamp(), inet_rsk(req)->tstamp_ok ? req->ts_recent : 0, sk->sk_bound_dev_if,
			     tcp_md5_do_lookup(sk, &addr, AF_INET6), false, 0, 0);
	rcu_read_unlock();
}

void tcp_v6_reqsk_destructor(struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	kfree(ireq->ipv6_opt);
	ireq->ipv6_opt = nullptr;
	kfree_skb(ireq->pktopts);
	ireq->pktopts = nullptr;
}

int tcp_v6_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
		       struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct flowi6 local;
	struct flowi6 *fl6 = fl ? &fl->u.ip6 : &local;
	struct sk_buff *skb;
	int err;

	if (!dst) {
		dst = inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP);
		if (!dst)
			return -ENOMEM;
	}
	skb = tcp_make_synack(sk, dst, req, foc, synack_type);
	if (!skb)
		return -ENOMEM;
	__tcp_v6_send_check(skb, &ireq->ir_v6_loc_addr, &ireq->ir_v6_rmt_addr);
	fl6->daddr = ireq->ir_v6_rmt_addr;
	/* A listener that reflects labels answers with the SYN's own, from the SYN it kept for that. */
	if (inet6_sk(sk)->repflow && ireq->pktopts)
		fl6->flowlabel = ip6_flowinfo(ipv6_hdr(ireq->pktopts)) & __builtin_bswap32(0x000FFFFF);
	/* The request's own options, else the listener's. */
	rcu_read_lock();
	struct ipv6_txoptions *opt = ireq->ipv6_opt;

	if (!opt)
		opt = rcu_dereference(inet6_sk(sk)->opt);
	err = ip6_xmit(sk, skb, fl6, sk->sk_mark, opt, inet6_sk(sk)->tclass);
	rcu_read_unlock();
	return err == NET_XMIT_CN ? 0 : err;
}

void tcp_v6_init_req(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	ireq->ir_v6_rmt_addr = ipv6_hdr(skb)->saddr;
	ireq->ir_v6_loc_addr = ipv6_hdr(skb)->daddr;
	ireq->ir_iif = sk_listener->sk_bound_dev_if;
	ireq->ipv6_opt = nullptr;
	ireq->pktopts = nullptr;
	/* A link-local peer is reached only through the link its SYN came in on. */
	if (!sk_listener->sk_bound_dev_if && (ipv6_addr_type(&ireq->ir_v6_rmt_addr) & ADDR6T_LINKLOCAL))
		ireq->ir_iif = tcp_v6_iif(skb);
	/* A SYN that recycles a TIME-WAIT pair is not kept: its buffer goes on to the old connection's path. */
	if (!TCP_SKB_CB(skb)->tcp_tw_isn && tcp_v6_want_pktopts(sk_listener, skb))
		ireq->pktopts = skb_get(skb);
}

struct dst_entry *tcp_v6_route_req(const struct sock *sk, struct flowi *fl, const struct request_sock *req,
				   bool *strict)
{
	if (strict)
		*strict = true;
	return inet6_csk_route_req(sk, &fl->u.ip6, req, IPPROTO_TCP);
}

constinit const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops = {
	.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr),
	.req_md5_lookup = tcp_v6_md5_lookup,
	.calc_md5_hash = tcp_v6_md5_hash_skb,
	.init_req = tcp_v6_init_req,
	.cookie_init_seq = cookie_v6_init_sequence,
	.route_req = tcp_v6_route_req,
	.init_seq = tcp_v6_init_sequence,
	.send_synack = tcp_v6_send_synack,
};

} // namespace

/* Does the listener want the SYN kept for the packet options its child will report? */
bool tcp_v6_want_pktopts(const struct sock *sk, const struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	return ipv6_opt_accepted(sk, skb, &TCP_SKB_CB(skb)->header.h6) || np->rxopt.bits.rxinfo ||
	       np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim || np->repflow;
}
EXPORT_SYMBOL(tcp_v6_want_pktopts);

/* TIME-WAIT records keep both families' addresses in their common head: only the cache differs. */
constinit struct timewait_sock_ops tcp6_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

constinit struct request_sock_ops tcp6_request_sock_ops = {
	.family = AF_INET6,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v6_reqsk_send_ack,
	.send_reset = tcp_v6_send_reset,
	.destructor = tcp_v6_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	struct tcphdr *th = tcp_hdr(skb);
	unsigned int off = (unsigned int)(skb_transport_header(skb) - skb->data);
	unsigned int len = skb->len - off;

	th->check = 0;
	th->check = csum_ipv6_magic(saddr, daddr, len, IPPROTO_TCP, skb_checksum(skb, (int)off, (int)len, 0));
	skb->ip_summed = CHECKSUM_NONE;
}
EXPORT_SYMBOL(__tcp_v6_send_check);

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
	/* The device (or the segmentation below us) completes an offloaded sum from the pseudo-header's. */
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		struct tcphdr *th = tcp_hdr(skb);
		unsigned int len = skb->len - (unsigned int)(skb_transport_header(skb) - skb->data);

		th->check = (__sum16)~csum_ipv6_magic(&inet6_sk(sk)->saddr, &sk->sk_v6_daddr, len, IPPROTO_TCP, 0);
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
		return;
	}
	__tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, &sk->sk_v6_daddr);
}
EXPORT_SYMBOL(tcp_v6_send_check);

extern "C" const struct inet_connection_sock_af_ops ipv6_specific;
extern "C" const struct inet_connection_sock_af_ops ipv6_mapped;

int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
	if (skb_is_ipv4(skb))
		return tcp_v4_conn_request(sk, skb);
	if (!ipv6_unicast_destination(skb)) {
		tcp_listendrop(sk);
		return 0;
	}
	return tcp_conn_request(&tcp6_request_sock_ops, &tcp_request_sock_ipv6_ops, sk, skb);
}
EXPORT_SYMBOL(tcp_v6_conn_request);

namespace {

struct tcp6_sock {
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};

/* A child's own IPv6 record, a copy of its listener's. */
struct ipv6_pinfo *tcp_v6_child_pinfo(const struct sock *sk, struct sock *newsk)
{
	struct ipv6_pinfo *newnp = inet6_sk_generic(newsk);

	inet_sk(newsk)->pinet6 = newnp;
	*newnp = *inet6_sk(sk);
	/* The labels and the group memberships stay the listener's. */
	newnp->ipv6_fl_list = nullptr;
	newnp->ipv6_mc_list = nullptr;
	newnp->ipv6_ac_list = nullptr;
	/* Sticky headers are copied for the child, never shared without a reference; kept packets are its own. */
	newnp->opt = nullptr;
	newnp->pktoptions = nullptr;
	newnp->cork = {};
	return newnp;
}

/* What a child learns from the packet that completed its handshake. */
void tcp_v6_child_rx_opts(struct ipv6_pinfo *newnp, const struct sk_buff *skb, bool ipv4)
{
	if (ipv4) {
		newnp->mcast_oif = skb->skb_iif;
		newnp->mcast_hops = ip_hdr(skb)->ttl;
		newnp->rcv_flowinfo = 0;
	} else {
		newnp->mcast_oif = tcp_v6_iif(skb);
		newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
		newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
	}
}

} // namespace

struct sock *tcp_v6_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct ipv6_pinfo *newnp;
	struct tcp_sock *newtp;
	struct sock *newsk;

	if (skb_is_ipv4(skb)) {
		/* An IPv4 handshake on an IPv6 listener: an IPv4 child that speaks IPv6 to its owner. */
		newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);
		if (!newsk)
			return nullptr;
		newnp = tcp_v6_child_pinfo(sk, newsk);
		inet6_sk(newsk)->saddr = newsk->sk_v6_rcv_saddr;
		inet_csk(newsk)->icsk_af_ops = &ipv6_mapped;
		tcp_sk(newsk)->af_specific = &tcp_sock_ipv6_mapped_specific;
		newsk->sk_backlog_rcv = tcp_v4_do_rcv;
		tcp_v6_child_rx_opts(newnp, skb, true);
		newnp->flow_label = 0;
		/* The IPv6 header that was assumed is not there: the MSS grows by the difference. */
		tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
		return newsk;
	}

	if (sk_acceptq_is_full(sk))
		goto exit_overflow;
	if (!dst) {
		struct flowi6 fl6;

		dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
		if (!dst)
			goto exit;
	}
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit_nonewsk;
	/* Until here the clone's IPv6 record pointer is the listener's. */
	newnp = tcp_v6_child_pinfo(sk, newsk);
	newsk->sk_gso_type = SKB_GSO_TCPV6;
	ip6_dst_store(newsk, dst, nullptr, nullptr);
	tcp_ca_openreq_child(newsk, dst);
	inet6_sk_rx_dst_set(newsk, skb);
	newtp = tcp_sk(newsk);
	newsk->sk_v6_daddr = ireq->ir_v6_rmt_addr;
	newsk->sk_v6_rcv_saddr = ireq->ir_v6_loc_addr;
	newnp->saddr = ireq->ir_v6_loc_addr;
	newsk->sk_bound_dev_if = ireq->ir_iif;
	inet_sk(newsk)->inet_opt = nullptr;
	tcp_v6_child_rx_opts(newnp, skb, false);
	/* A listener that reflects labels answers each peer with the peer's own. */
	if (newnp->repflow)
		newnp->flow_label = ip6_flowinfo(ipv6_hdr(skb)) & __builtin_bswap32(0x000FFFFF);
	inet_csk(newsk)->icsk_ext_hdr_len = 0;
	{
		/* The options the request was answered with, else the listener's. */
		struct ipv6_txoptions *opt = ireq->ipv6_opt;

		if (!opt)
			opt = rcu_dereference(inet6_sk(sk)->opt);
		if (opt) {
			opt = ipv6_dup_options(newsk, opt);
			newnp->opt = opt;
			if (opt)
				inet_csk(newsk)->icsk_ext_hdr_len = (u16)(opt->opt_nflen + opt->opt_flen);
		}
	}
	tcp_sync_mss(newsk, dst_mtu(dst));
	newtp->advmss = (u16)tcp_route_advmss(newsk, dst);
	if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
		newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
	tcp_initialize_rcv_mss(newsk);
	inet_sk(newsk)->inet_daddr = LOOPBACK4_IPV6;
	inet_sk(newsk)->inet_saddr = LOOPBACK4_IPV6;
	inet_sk(newsk)->inet_rcv_saddr = LOOPBACK4_IPV6;
	/* The child signs with the listener's key for its peer. */
	{
		union tcp_md5_addr addr;
		struct tcp_md5sig_key *key;

		addr.a6 = newsk->sk_v6_daddr;
		key = tcp_md5_do_lookup(sk, &addr, AF_INET6);
		if (key && !tcp_md5_do_add(newsk, &addr, AF_INET6, key->key, key->keylen, GFP_ATOMIC))
			newtp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
	}
	if (__inet_inherit_port(sk, newsk) < 0) {
		inet_csk_prepare_forced_close(newsk);
		tcp_done(newsk);
		goto exit;
	}
	/* A cookie's child: the one another processor made from the same cookie first may be hashed already. */
	if (!req_unhash && !req->rsk_listener)
		*own_req = inet_ehash_nolisten_unique(newsk);
	else
		*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash));
	if (!*own_req && !req_unhash) {
		bh_unlock_sock(newsk);
		sock_put(newsk);
		return nullptr;
	}
	if (*own_req)
		tcp_move_syn(newtp, req);
	if (*own_req && ireq->pktopts) {
		/* The child reports the SYN's options until a segment of its own replaces them. */
		newnp->pktoptions = skb_clone(ireq->pktopts, GFP_ATOMIC);
		kfree_skb(ireq->pktopts);
		ireq->pktopts = nullptr;
		if (newnp->pktoptions) {
			tcp_v6_restore_cb(newnp->pktoptions);
			skb_set_owner_r(newnp->pktoptions, newsk);
		}
	}
	return newsk;

exit_overflow:
	NET_INC_STATS(sock_net(sk), VARNO_MIB_LISTENOVERFLOWS);
exit_nonewsk:
	dst_release(dst);
exit:
	tcp_listendrop(const_cast<struct sock *>(sk));
	return nullptr;
}
EXPORT_SYMBOL(tcp_v6_syn_recv_sock);

/* ---- receive ---- */

namespace {

/*
 * What the packet options of an in-order segment leave with the socket: the
 * interface, hop limit and flow information it asked for, and the packet
 * itself when it carries options the socket accepts.
 */
void tcp_v6_latch_options(struct sock *sk, struct sk_buff *opt_skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct ipv6hdr *hdr = ipv6_hdr(opt_skb);

	if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo)
		np->mcast_oif = tcp_v6_iif(opt_skb);
	if (np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim)
		np->mcast_hops = hdr->hop_limit;
	if (np->rxopt.bits.rxflow || np->rxopt.bits.rxtclass)
		np->rcv_flowinfo = ip6_flowinfo(hdr);
	if (np->repflow)
		np->flow_label = ip6_flowinfo(hdr) & __builtin_bswap32(0x000FFFFF);
	struct sk_buff *old;

	if (ipv6_opt_accepted(sk, opt_skb, &TCP_SKB_CB(opt_skb)->header.h6)) {
		skb_set_owner_r(opt_skb, sk);
		tcp_v6_restore_cb(opt_skb);
		old = AtomicRef<struct sk_buff *>(np->pktoptions).exchange(opt_skb);
	} else {
		/* Nothing worth keeping: the packet goes, and so does the one kept before. */
		old = AtomicRef<struct sk_buff *>(np->pktoptions).exchange(nullptr);
		kfree_skb(opt_skb);
	}
	kfree_skb(old);
}

} // namespace

int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff *opt_skb = nullptr;

	/* The backlog of an IPv4-mapped connection, or an IPv4 SYN for an IPv6 listener. */
	if (skb_is_ipv4(skb))
		return tcp_v4_do_rcv(sk, skb);
	/* The socket filter ran on the way in, beside the policy check. */
	if (inet6_sk(sk)->rxopt.all)
		opt_skb = skb_clone(skb, sk_memalloc_socks() && sock_flag(sk, SOCK_MEMALLOC) ? GFP_ATOMIC | __GFP_MEMALLOC
											: GFP_ATOMIC);
	if (sk->sk_state == TCP_ESTABLISHED) {
		struct dst_entry *dst = sk->sk_rx_dst;

		sock_rps_save_rxhash(sk, skb);
		sk_mark_napi_id(sk, skb);

		/* The cached input route went stale: forget it, the next one is cached instead. */
		if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif ||
			    (dst->obsolete && dst->ops->check && !dst->ops->check(dst, inet6_sk(sk)->rx_dst_cookie)))) {
			dst_release(dst);
			sk->sk_rx_dst = nullptr;
		}
		tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
		goto ipv6_pktoptions;
	}
	if (skb->len < tcp_hdrlen(skb))
		goto discard;
	if (sk->sk_state == TCP_LISTEN && !tcp_hdr(skb)->syn) {
		/* An ACK for no request may complete a handshake answered with a SYN cookie. */
		struct sock *nsk = cookie_v6_check(sk, skb);

		if (!nsk)
			goto discard;
		if (nsk != sk) {
			sock_rps_save_rxhash(nsk, skb);
			sk_mark_napi_id(nsk, skb);
			if (tcp_child_process(sk, nsk, skb)) {
				/* The child is gone: the listener answers, with its key and its interface. */
				tcp_v6_send_reset(sk, skb);
				goto discard;
			}
			kfree_skb(opt_skb);
			return 0;
		}
	}
	if (sk->sk_state != TCP_LISTEN)
		sock_rps_save_rxhash(sk, skb);
	if (tcp_rcv_state_process(sk, skb)) {
		tcp_v6_send_reset(sk, skb);
		goto discard;
	}
ipv6_pktoptions:
	/* Only a segment queued in order speaks for the connection's packet options. */
	if (opt_skb && TCP_SKB_CB(opt_skb)->end_seq == tcp_sk(sk)->rcv_nxt &&
	    !((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))) {
		tcp_v6_latch_options(sk, opt_skb);
		return 0;
	}
	kfree_skb(opt_skb);
	return 0;
discard:
	kfree_skb(opt_skb);
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(tcp_v6_do_rcv);

namespace {

struct sock *tcp_v6_lookup(struct sk_buff *skb, bool *refcounted)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return __inet6_lookup(dev_net(skb->dev), &tcp_hashinfo, skb, th->doff * 4, &hdr->saddr, th->source,
			      &hdr->daddr, __builtin_bswap16(th->dest), tcp_v6_iif(skb), refcounted);
}

struct sock *tcp_v6_lookup_listener(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return inet6_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, skb, th->doff * 4, &hdr->saddr, th->source,
				     &hdr->daddr, __builtin_bswap16(th->dest), tcp_v6_iif(skb));
}

constinit const struct tcp_rcv_family tcp_v6_rcv_family = {
	.family = AF_INET6,
	.lookup = tcp_v6_lookup,
	.lookup_listener = tcp_v6_lookup_listener,
	.do_rcv = tcp_v6_do_rcv,
	.send_reset = tcp_v6_send_reset,
	.timewait_ack = tcp_v6_timewait_ack,
	.inbound_md5_hash = tcp_v6_inbound_md5_hash,
};

} // namespace

int tcp_v6_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct ipv6hdr *hdr;
	const struct tcphdr *th;

	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;
	/* Every segment that came in counts, a bad one too. */
	TCP_INC_STATS(net, TCP_MIB_INSEGS);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		goto discard_it;
	th = tcp_hdr(skb);
	if (th->doff < sizeof(struct tcphdr) / 4)
		goto bad_packet;
	if (!pskb_may_pull(skb, th->doff * 4U))
		goto discard_it;
	th = tcp_hdr(skb);
	hdr = ipv6_hdr(skb);
	/* IPv6 has no header checksum: the pseudo-header of the TCP one covers the addresses. */
	if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL &&
	    csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_TCP, skb_checksum(skb, 0, (int)skb->len, 0))) {
		TCP_INC_STATS(net, TCP_MIB_CSUMERRORS);
		goto bad_packet;
	}
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	/* No IPsec policy check needs the IPv6 control block, so it moves before the lookup. */
	tcp_v6_fill_cb(skb, hdr, th);
	return tcp_rcv_deliver(&tcp_v6_rcv_family, skb);

bad_packet:
	TCP_INC_STATS(net, TCP_MIB_INERRS);
discard_it:
	kfree_skb(skb);
	return 0;
}

/* An ICMPv6 error about a segment we sent; skb->data is at the quoted IPv6 header. */
void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info)
{
	const auto *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct request_sock *fastopen;
	struct ipv6_pinfo *np;
	struct tcp_sock *tp;
	struct sock *sk;
	u32 seq, snd_una;
	int err;

	/* Looked up on the interface a segment from the peer would be: the one its input recorded. */
	sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
					__builtin_bswap16(th->source), inet6_iif(skb));
	if (!sk) {
		/* An input error of the device it came through as well as of the namespace. */
		ICMP6_INC_STATS(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
		return;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return;
	}
	seq = __builtin_bswap32(th->seq);
	const bool fatal = icmpv6_err_convert(type, code, &err) != 0;

	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		tcp_req_err(sk, seq, fatal);
		return;
	}
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
		NET_INC_STATS(net, VARNO_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;
	np = inet6_sk(sk);
	if (ipv6_hdr(skb)->hop_limit < np->min_hopcount) {
		NET_INC_STATS(net, VARNO_MIB_TCPMINTTLDROP);
		goto out;
	}
	tp = tcp_sk(sk);
	/* Only an error about data still in flight is believed; a Fast Open child's SYN-ACK counts from the ISN. */
	fastopen = tp->fastopen_rsk;
	snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
	if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
		NET_INC_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS);
		goto out;
	}
	if (type == NDISC_REDIRECT) {
		/* The connection's own route learns the better first hop, while it still is the route. */
		if (!sock_owned_by_user(sk)) {
			struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);

			if (dst)
				dst->ops->redirect(dst, sk, skb);
		}
		goto out;
	}
	if (type == ICMPV6_PKT_TOOBIG) {
		if (sk->sk_state == TCP_LISTEN || np->pmtudisc >= IPV6_PMTUDISC_INTERFACE)
			goto out;
		tp->mtu_info = __builtin_bswap32(info);
		if (!sock_owned_by_user(sk))
			tcp_v6_mtu_reduced(sk);
		else if (!(__atomic_fetch_or(&tp->tsq_flags, 1UL << TCP_MTU_REDUCED_DEFERRED, __ATOMIC_SEQ_CST) &
			   (1UL << TCP_MTU_REDUCED_DEFERRED)))
			sock_hold(sk); /* the owner's release runs the reduction and drops this */
		goto out;
	}
	tcp_report_icmp_error(sk, err, np->recverr);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_v6_mtu_reduced(struct sock *sk)
{
	struct dst_entry *dst;

	if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
		return;
	dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
	if (!dst)
		return;
	if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
		tcp_sync_mss(sk, dst_mtu(dst));
		/* What is in flight at the old size is lost: marked so, and sent again cut to the new one. */
		tcp_simple_retransmit(sk);
	}
	dst_release(dst);
}
EXPORT_SYMBOL(tcp_v6_mtu_reduced);

/* ---- connect ---- */

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct in6_addr *saddr = nullptr;
	const struct ipv6_txoptions *opt;
	const struct in6_addr *final_p;
	struct flowi6 fl6 = {};
	struct in6_addr final;
	struct dst_entry *dst;
	u32 ext_hdr_len;
	int addr_type;
	int err;

	if (addr_len < 24)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	if (np->sndflow) {
		/* Traffic class and label as given, but ECN is TCP's own to set. */
		err = fl6_sock_flowinfo(sk, usin->sin6_flowinfo & ~__builtin_bswap32(0x00300000), &fl6.flowlabel);
		if (err)
			return err;
	}
	/* connect() to :: means the loopback, in the family of the socket's own address. */
	if (ipv6_addr_any(&usin->sin6_addr)) {
		if (ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
			ipv6_addr_set_v4mapped(__builtin_bswap32(0x7f000001), &usin->sin6_addr);
		else
			ipv6_addr_set(&usin->sin6_addr, 0, 0, 0, __builtin_bswap32(1));
	}
	addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type & ADDR6T_MULTICAST)
		return -ENETUNREACH;
	if (addr_type & ADDR6T_LINKLOCAL) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			/* A scope that names another interface than the bound one is a contradiction. */
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id)
				return -EINVAL;
			sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
		}
		if (!sk->sk_bound_dev_if)
			return -EINVAL;
	}
	if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(&sk->sk_v6_daddr, &usin->sin6_addr)) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		if (likely(!tp->repair))
			tp->write_seq = 0;
	}
	sk->sk_v6_daddr = usin->sin6_addr;
	np->flow_label = fl6.flowlabel;

	if (addr_type & ADDR6T_MAPPED) {
		u32 exthdrlen = icsk->icsk_ext_hdr_len;
		struct sockaddr_in sin = {};

		if (sock_flag(sk, SOCK_DBG))
			pr_debug("connect: ipv4 mapped\n");
		if (sk->sk_ipv6only)
			return -ENETUNREACH;
		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
		icsk->icsk_af_ops = &ipv6_mapped;
		tcp_sk(sk)->af_specific = &tcp_sock_ipv6_mapped_specific;
		sk->sk_backlog_rcv = tcp_v4_do_rcv;
		err = tcp_v4_connect(sk, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		if (err) {
			icsk->icsk_ext_hdr_len = (u16)exthdrlen;
			icsk->icsk_af_ops = &ipv6_specific;
			tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
			sk->sk_backlog_rcv = tcp_v6_do_rcv;
			goto failure;
		}
		np->saddr = sk->sk_v6_rcv_saddr;
		return 0;
	}

	/* A socket that went over IPv4 before (then disconnected) is native again. */
	icsk->icsk_af_ops = &ipv6_specific;
	tp->af_specific = &tcp_sock_ipv6_specific;
	sk->sk_backlog_rcv = tcp_v6_do_rcv;
	if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr))
		saddr = &sk->sk_v6_rcv_saddr;
	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.daddr = sk->sk_v6_daddr;
	fl6.saddr = saddr ? *saddr : np->saddr;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = usin->sin6_port;
	fl6.fl6_sport = inet->inet_sport;
	/* A routing header sends the connection to its first hop. */
	rcu_read_lock();
	opt = rcu_dereference(np->opt);
	final_p = fl6_update_dst(&fl6, opt, &final);
	ext_hdr_len = opt ? (u32)opt->opt_flen + opt->opt_nflen : 0;
	rcu_read_unlock();
	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto failure;
	}
	if (!saddr) {
		saddr = &fl6.saddr;
		sk->sk_v6_rcv_saddr = *saddr;
	}
	np->saddr = *saddr;
	/*
	 * Only the local IPv4 field takes the mark of a native IPv6 connection:
	 * sticky extension headers set later are counted against the MSS of a
	 * connection whose IPv4 destination is not the mark.
	 */
	inet->inet_rcv_saddr = LOOPBACK4_IPV6;
	sk->sk_gso_type = SKB_GSO_TCPV6;
	ip6_dst_store(sk, dst, nullptr, nullptr);
	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp &&
	    ipv6_addr_equal(&fl6.daddr, &sk->sk_v6_daddr))
		tcp_fetch_timewait_stamp(sk, dst);
	icsk->icsk_ext_hdr_len = (u16)ext_hdr_len;
	tp->rx_opt.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr);
	inet->inet_dport = usin->sin6_port;

	/* Choose the local port and hash the socket: its four-tuple is unique from here on. */
	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet6_hash_connect(&tcp_death_row, sk);
	if (err)
		goto late_failure;
	sk->sk_txhash = net_tx_rndhash();
	if (!tp->write_seq && likely(!tp->repair))
		tp->write_seq = secure_tcpv6_sequence_number(np->saddr.s6_addr32, sk->sk_v6_daddr.s6_addr32,
							     inet->inet_sport, inet->inet_dport);
	tp->snd_isn = tp->write_seq;
	err = tcp_connect(sk);
	if (err)
		goto late_failure;
	return 0;

late_failure:
	/* Unhash it and give the port back. */
	tcp_set_state(sk, TCP_CLOSE);
	sk_dst_reset(sk);
failure:
	/* A source this connect chose goes with it; one the user bound stays. */
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		memset(&np->saddr, 0, sizeof(np->saddr));
		memset(&sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
		inet->inet_saddr = 0;
		inet->inet_rcv_saddr = 0;
	}
	inet->inet_dport = 0;
	sk->sk_route_caps = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v6_connect);

constinit const struct inet_connection_sock_af_ops ipv6_specific = {
	.queue_xmit = inet6_csk_xmit,
	.send_check = tcp_v6_send_check,
	.rebuild_header = inet6_sk_rebuild_header,
	.sk_rx_dst_set = inet6_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct ipv6hdr),
	.net_frag_header_len = sizeof(struct frag_hdr),
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.compat_setsockopt = compat_ipv6_setsockopt,
	.compat_getsockopt = compat_ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.bind_conflict = inet6_csk_bind_conflict,
	.mtu_reduced = tcp_v6_mtu_reduced,
};
EXPORT_SYMBOL(ipv6_specific);

/* An IPv6 socket talking IPv4: IPv4 underneath, IPv6 towards its owner. */
constinit const struct inet_connection_sock_af_ops ipv6_mapped = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
	.net_frag_header_len = 0,
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.compat_setsockopt = compat_ipv6_setsockopt,
	.compat_getsockopt = compat_ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.bind_conflict = inet6_csk_bind_conflict,
	.mtu_reduced = tcp_v4_mtu_reduced,
};
EXPORT_SYMBOL(ipv6_mapped);

void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);

	inet_sk_rx_dst_set(sk, skb);
	/* The tree node's serial number: a change of the table under the route invalidates it. */
	if (dst)
		inet6_sk(sk)->rx_dst_cookie = rt6_get_cookie(reinterpret_cast<const struct rt6_info *>(dst));
}
EXPORT_SYMBOL(inet6_sk_rx_dst_set);

int inet6_sk_rebuild_header(struct sock *sk)
{
	struct flowi6 fl6;
	struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);

	if (dst) {
		dst_release(dst);
		return 0;
	}
	fl6 = {};
	fl6.flowi6_proto = (u8)sk->sk_protocol;
	fl6.daddr = sk->sk_v6_daddr;
	fl6.saddr = inet6_sk(sk)->saddr;
	fl6.flowlabel = inet6_sk(sk)->flow_label;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = inet_sk(sk)->inet_dport;
	fl6.fl6_sport = inet_sk(sk)->inet_sport;

	/* As on connect: a routing header leads the route to its first hop. */
	struct in6_addr final;
	const struct in6_addr *final_p;

	rcu_read_lock();
	final_p = fl6_update_dst(&fl6, rcu_dereference(inet6_sk(sk)->opt), &final);
	rcu_read_unlock();
	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		sk->sk_route_caps = 0;
		sk->sk_err_soft = (int)-PTR_ERR(dst);
		return (int)PTR_ERR(dst);
	}
	ip6_dst_store(sk, dst, nullptr, nullptr);
	return 0;
}
EXPORT_SYMBOL(inet6_sk_rebuild_header);

namespace {

int tcp_v6_init_sock(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv6_specific;
	tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
	return 0;
}

void tcp_v6_destroy_sock(struct sock *sk)
{
	tcp_v4_destroy_sock(sk);
	/*
	 * An IPv4 child of an IPv6 listener takes an IPv6 part of its own only
	 * once the IPv4 code has made it: one that fails before still points
	 * at its listener's, none of which is its own to release.
	 */
	if (inet_sk(sk)->pinet6 != inet6_sk_generic(sk))
		return;
	fl6_free_socklist(sk);
	/* A child that was never accepted has no release: its copy of the sticky headers goes here. */
	inet6_destroy_sock(sk);
}

} // namespace

constinit struct proto tcpv6_prot = {
	.close = tcp_close,
	.connect = tcp_v6_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v6_init_sock,
	.destroy = tcp_v6_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.compat_setsockopt = compat_tcp_setsockopt,
	.compat_getsockopt = compat_tcp_getsockopt,
	.compat_ioctl = nullptr,
	.sendmsg = tcp_sendmsg,
	.recvmsg = tcp_recvmsg,
	.sendpage = tcp_sendpage,
	.bind = nullptr,
	.backlog_rcv = tcp_v6_do_rcv,
	.release_cb = tcp_release_cb,
	.hash = inet6_hash,
	.unhash = inet_unhash,
	.rehash = nullptr,
	.get_port = inet_csk_get_port,
	.inuse_idx = 0,
	.stream_memory_free = tcp_stream_memory_free,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.sockets_allocated = &tcp_sockets_allocated,
	.memory_pressure = &tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = sysctl_tcp_wmem,
	.sysctl_rmem = sysctl_tcp_rmem,
	.max_header = MAX_TCP_HEADER,
	.no_autobind = true,
	.slab = nullptr,
	.obj_size = sizeof(struct tcp6_sock),
	/*
	 * Lookups walk the established chains without locks and pin what they
	 * meet, then check it again: a socket's memory may be reused at once,
	 * but only for another TCP socket until a grace period has passed.
	 * The request and TIME-WAIT caches made at registration get the same
	 * flags: those records are found on the same chains.
	 */
	.slab_flags = SLAB_DESTROY_BY_RCU,
	.orphan_count = &tcp_orphan_count,
	.rsk_prot = &tcp6_request_sock_ops,
	.twsk_prot = &tcp6_timewait_sock_ops,
	.h = { .hashinfo = &tcp_hashinfo },
	.owner = nullptr,
	.name = "TCPv6",
	.node = {},
	.diag_destroy = tcp_abort,
};

/*
 * Before routing: a segment of an established connection takes the
 * connection's cached input route, when still valid and for the same
 * input interface.
 */
void tcp_v6_early_demux(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr;
	const struct tcphdr *th;
	struct sock *sk;

	if (skb->pkt_type != PACKET_HOST)
		return;
	if (!pskb_may_pull(skb, (unsigned int)(skb_transport_header(skb) - skb->data) + sizeof(struct tcphdr)))
		return;
	hdr = ipv6_hdr(skb);
	th = tcp_hdr(skb);
	if (th->doff < sizeof(struct tcphdr) / 4)
		return;
	sk = __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
					__builtin_bswap16(th->dest), skb->skb_iif);
	if (!sk)
		return;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	if (!sk_fullsock(sk))
		return;
	rcu_read_lock();
	struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);

	if (dst && atomic_inc_not_zero(&dst->__refcnt)) {
		if ((!dst->obsolete || !dst->ops->check || ip6_dst_check_direct(dst, inet6_sk(sk)->rx_dst_cookie)) &&
		    inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
			skb_dst_set(skb, dst);
		else
			dst_release(dst);
	}
	rcu_read_unlock();
}

namespace {

constinit struct inet_protosw tcpv6_protosw = {
	.type = SOCK_STREAM,
	.protocol = IPPROTO_TCP,
	.prot = &tcpv6_prot,
	.ops = &inet6_stream_ops,
	.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

constinit const struct inet6_protocol tcpv6_protocol = {
	.early_demux = tcp_v6_early_demux,
	.handler = tcp_v6_rcv,
	.err_handler = tcp_v6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

int tcpv6_net_init(struct net *net)
{
	struct socket *sock;
	int err = sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_TCP, &sock);

	if (err)
		return err;
	/* It only sends: out of the raw table, it never gets a copy of what arrives. */
	sock->sk->sk_prot->unhash(sock->sk);
	net->ipv6.tcp_sk = sock->sk;
	err = tcp6_proc_init(net);
	if (err) {
		/* A failed set-up is not taken down by the exit: the socket goes here. */
		net->ipv6.tcp_sk = nullptr;
		sock_release(sock);
	}
	return err;
}

void tcpv6_net_exit(struct net *net)
{
	tcp6_proc_exit(net);
	if (net->ipv6.tcp_sk) {
		sock_release(net->ipv6.tcp_sk->sk_socket);
		net->ipv6.tcp_sk = nullptr;
	}
}

/* TIME-WAIT records hold no reference of their namespace: they go with it. */
void tcpv6_net_exit_batch(struct list_head *)
{
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET6);
}

constinit struct pernet_operations tcpv6_net_ops = {
	.init = tcpv6_net_init,
	.exit = tcpv6_net_exit,
	.exit_batch = tcpv6_net_exit_batch,
};

} // namespace

int __init tcpv6_init(void)
{
	int ret;

	ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
	if (ret)
		return ret;
	inet6_register_protosw(&tcpv6_protosw);
	ret = register_pernet_subsys(&tcpv6_net_ops);
	if (ret) {
		inet6_unregister_protosw(&tcpv6_protosw);
		inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
	}
	return ret;
}

void tcpv6_exit(void)
{
	unregister_pernet_subsys(&tcpv6_net_ops);
	inet6_unregister_protosw(&tcpv6_protosw);
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

/* ---- /proc/net/tcp6 ---- */

namespace {

int tcp6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
			      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
		return 0;
	}
	tcp_seq_show_entry(seq, static_cast<struct sock *>(v), true);
	return 0;
}

constinit struct seq_operations tcp6_seq_ops = {
	.start = nullptr,
	.stop = nullptr,
	.next = nullptr,
	.show = tcp6_seq_show,
};

constinit struct tcp_seq_afinfo tcp6_seq_afinfo = {
	.name = "tcp6",
	.family = AF_INET6,
	.seq_fops = &tcp_afinfo_seq_fops,
	.seq_ops = &tcp6_seq_ops,
};

} // namespace

int tcp6_proc_init(struct net *net)
{
	return tcp_proc_register(net, &tcp6_seq_afinfo);
}

void tcp6_proc_exit(struct net *net)
{
	tcp_proc_unregister(net, &tcp6_seq_afinfo);
}
