/*
 * TCP over IPv4: receiving segments (checksum, lookup, then direct
 * processing or the owner's backlog), connecting, answering SYNs with
 * requests and children, resets and ACKs sent without a full socket,
 * ICMP errors, and the protocol record of AF_INET stream sockets.
 */
#include <net/busy_poll.h>
#include <net/xfrm.h>
#include <varno/security.h>
#include <varno/tcp.h>
#include <varno/slab.h>
#include <varno/random.h>
#include <varno/jhash.h>
#include <net/secure_seq.h>
#include <varno/ktime.h>
#include <varno/timekeeping.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/export.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/inet_ecn.h>
#include <varno/ipv6.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/uidgid.h>
#include <varno/cred.h>
#include <varno/filter.h>
#include <varno/filter_inline.h>
#include <varno/locallock.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/wait_sleep.h>
#include "tcp_internal.h"
#include "route_internal.h"
#include "ip_output_internal.h"
#include "inet_hashtables_internal.h"

namespace {

/* Serialises the use of a processor's control socket (the holder stays preemptible). */
DEFINE_LOCAL_IRQ_LOCK(tcp_sk_lock);

u32 tcp_v4_init_sequence(const struct sk_buff *skb)
{
	return secure_tcp_sequence_number(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
}

/*
 * A reply built without a connected socket (reset or ACK): ports of the
 * received segment swapped, sent back to its source by this processor's
 * control socket with the segment's IP options echoed (a source route is
 * followed back).
 */
void tcp_v4_send_reply(struct net *net, struct sk_buff *in, u32 seq, u32 ack, u32 win, u8 flags, int oif,
		       u8 tos, int reply_flags, bool ts = false, u32 tsval = 0, u32 tsecr = 0,
		       const struct tcp_md5sig_key *key = nullptr)
{
	const struct iphdr *iph = ip_hdr(in);
	const struct tcphdr *th = tcp_hdr(in);
	struct {
		struct tcphdr th;
		__be32 opt[(TCPOLEN_TSTAMP_ALIGNED + TCPOLEN_MD5SIG_ALIGNED) / 4];
	} rep;
	struct ip_reply_arg arg;

	/* A dying namespace's control sockets are gone: it answers nothing more. */
	if (unlikely(!net->ipv4.tcp_sk))
		return;
	const unsigned int hlen = sizeof(struct tcphdr) + (ts ? TCPOLEN_TSTAMP_ALIGNED : 0) +
				  (key ? TCPOLEN_MD5SIG_ALIGNED : 0);

	memset(&rep.th, 0, sizeof(rep.th));
	if (ts) {
		rep.opt[0] = __builtin_bswap32(TCP_TSTAMP_ALIGNED_WORD);
		rep.opt[1] = __builtin_bswap32(tsval);
		rep.opt[2] = __builtin_bswap32(tsecr);
	}
	rep.th.source = th->dest;
	rep.th.dest = th->source;
	rep.th.seq = __builtin_bswap32(seq);
	rep.th.ack_seq = __builtin_bswap32(ack);
	rep.th.doff = (u16)(hlen / 4);
	rep.th.rst = !!(flags & TCPHDR_RST);
	rep.th.ack = !!(flags & TCPHDR_ACK);
	rep.th.window = __builtin_bswap16((u16)win);
	if (key) {
		/* The signature follows any timestamp; it covers the reply's own header. */
		__be32 *opt = rep.opt + (ts ? 3 : 0);

		opt[0] = __builtin_bswap32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
		tcp_v4_md5_hash_hdr(reinterpret_cast<char *>(opt + 1), key, iph->saddr, iph->daddr, &rep.th);
	}
	memset(&arg, 0, sizeof(arg));
	arg.iov[0].iov_base = &rep;
	arg.iov[0].iov_len = hlen;
	arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, hlen, IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.flags = reply_flags;
	arg.bound_dev_if = oif;
	/*
	 * Only the type of service is echoed: a reply is no ECN-capable
	 * transport, and a congestion mark on the segment answered would
	 * otherwise leave marked, as if the reverse path were congested.
	 */
	arg.tos = (u8)(tos & ~INET_ECN_MASK);
	local_bh_disable();
	/* Sent by the namespace's control socket of this processor. */
	local_lock(tcp_sk_lock);
	ip_send_unicast_reply(*this_cpu_ptr(net->ipv4.tcp_sk), in, &TCP_SKB_CB(in)->header.h4.opt, iph->saddr,
			      iph->daddr, &arg, hlen);
	local_unlock(tcp_sk_lock);
	TCP_INC_STATS(net, TCP_MIB_OUTSEGS);
	if (flags & TCPHDR_RST)
		TCP_INC_STATS(net, TCP_MIB_OUTRSTS);
	local_bh_enable();
}

} // namespace

void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct tcphdr *th = tcp_hdr(skb);
	unsigned int len = skb->len - (unsigned int)(skb_transport_header(skb) - skb->data);

	th->check = 0;
	th->check = csum_tcpudp_magic(saddr, daddr, len, IPPROTO_TCP, skb_checksum(skb, (int)(skb_transport_header(skb) - skb->data), (int)len, 0));
	skb->ip_summed = CHECKSUM_NONE;
}
EXPORT_SYMBOL(__tcp_v4_send_check);

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	tcp_v4_send_check_inline(sk, skb);
}
EXPORT_SYMBOL(tcp_v4_send_check);

namespace {

/*
 * The key a reply without a full socket is signed with. A signed segment
 * that reached no connection is answered only when the listener on its
 * source port number holds a key for the sender that verifies it: a reset
 * nobody could check is never sent in reply to a signed segment.
 * *send is cleared when nothing may be sent.
 */
const struct tcp_md5sig_key *tcp_v4_reset_md5_key(const struct sock *sk, const struct sk_buff *skb, struct net *net,
						  bool *send)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *hash_location = tcp_parse_md5sig_option(th);
	union tcp_md5_addr addr;
	const struct tcp_md5sig_key *key;
	const struct sock *sk1;
	char newhash[16];

	*send = true;
	addr.a4.s_addr = iph->saddr;
	if (sk && sk_fullsock(sk))
		return tcp_md5_do_lookup(sk, &addr, AF_INET);
	/* A TIME-WAIT record or a request is no socket here: its own key would sign what nobody verified. */
	if (!hash_location)
		return nullptr;
	*send = false;
	/* On the interface the segment's route was chosen for, as the segment's own lookup was. */
	sk1 = __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, iph->saddr, th->source, iph->daddr,
				     __builtin_bswap16(th->source), inet_iif(skb));
	if (!sk1)
		return nullptr;
	key = tcp_md5_do_lookup(sk1, &addr, AF_INET);
	if (!key)
		return nullptr;
	if (tcp_v4_md5_hash_skb(newhash, key, nullptr, skb) || memcmp(hash_location, newhash, 16) != 0)
		return nullptr;
	*send = true;
	return key;
}

/* Whether a reply on behalf of sk may leave from an address that is not this host's. */
bool tcp_v4_reply_transparent(const struct sock *sk)
{
	if (!sk)
		return false;
	if (sk->sk_state == TCP_TIME_WAIT)
		return inet_twsk(sk)->tw_transparent;
	if (sk->sk_state == TCP_NEW_SYN_RECV)
		return inet_rsk(reinterpret_cast<const struct request_sock *>(sk))->no_srccheck;
	return inet_sk(sk)->transparent;
}

/* Answer a segment no connection wants; never answer a reset. */
void tcp_v4_send_reset(const struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct tcp_md5sig_key *key;
	struct net *net;
	u32 seq = 0, ack = 0;
	u8 flags = TCPHDR_RST;
	bool send;

	if (th->rst)
		return;
	/* Only unicast segments meant for us get an answer. */
	if (!sk && (!skb_rtable(skb) || skb_rtable(skb)->rt_type != RTN_LOCAL))
		return;
	if (th->ack) {
		seq = __builtin_bswap32(th->ack_seq);
	} else {
		flags |= TCPHDR_ACK;
		ack = __builtin_bswap32(th->seq) + th->syn + th->fin + skb->len - th->doff * 4;
	}
	net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
	rcu_read_lock();
	key = tcp_v4_reset_md5_key(sk, skb, net, &send);
	if (send)
		tcp_v4_send_reply(net, skb, seq, ack, 0, flags, sk ? sk->sk_bound_dev_if : 0, ip_hdr(skb)->tos,
				  tcp_v4_reply_transparent(sk) ? IP_REPLY_ARG_NOSRCCHECK : 0, false, 0, 0, key);
	rcu_read_unlock();
}

/* A bare ACK in reply to skb; with a time-stamp echo the option goes with it. */
void tcp_v4_send_ack(struct net *net, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
		     const struct tcp_md5sig_key *key, int reply_flags, u8 tos)
{
	tcp_v4_send_reply(net, skb, seq, ack, win, TCPHDR_ACK, oif, tos, reply_flags, tsecr != 0, tsval, tsecr, key);
}

void tcp_v4_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	/* A Fast Open child already sent: its own next sequence number. */
	u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	union tcp_md5_addr addr;

	addr.a4.s_addr = ip_hdr(skb)->saddr;
	rcu_read_lock();
	tcp_v4_send_ack(sock_net(sk), skb, seq, tcp_rsk(req)->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale,
			tcp_time_stamp(), inet_rsk(req)->tstamp_ok ? req->ts_recent : 0, 0,
			tcp_md5_do_lookup(sk, &addr, AF_INET), inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0,
			ip_hdr(skb)->tos);
	rcu_read_unlock();
}

/* Acknowledge for a TIME-WAIT record, and drop the caller's reference. */
void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);

	tcp_v4_send_ack(sock_net(sk), skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
			tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent_stamp ? tcptw->tw_ts_recent : 0,
			tw->tw_bound_dev_if, tcptw->tw_md5_key, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0,
			(u8)tw->tw_tos);
	inet_twsk_put(tw);
}

void tcp_v4_reqsk_destructor(struct request_sock *req)
{
	kfree(inet_rsk(req)->ireq_opt);
}

int tcp_v4_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
		       struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct flowi4 fl4;
	struct sk_buff *skb;
	int err = -1;

	if (!dst) {
		dst = inet_csk_route_req(sk, fl ? &fl->u.ip4 : &fl4, req);
		if (!dst)
			return -1;
	}
	skb = tcp_make_synack(sk, dst, req, foc, synack_type);
	if (skb) {
		__tcp_v4_send_check(skb, ireq->ir_loc_addr, ireq->ir_rmt_addr);
		err = ip_build_and_send_pkt(skb, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr, ireq->ireq_opt);
		/* A congestion notice still sent it; a drop below is no retransmission to count. */
		if (err == NET_XMIT_CN)
			err = 0;
	}
	return err;
}

} // namespace

struct ip_options_rcu *tcp_v4_save_options(struct net *net, struct sk_buff *skb)
{
	const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;
	struct ip_options_rcu *dopt;

	if (!opt->optlen)
		return nullptr;
	dopt = static_cast<struct ip_options_rcu *>(kmalloc(sizeof(*dopt) + opt->optlen, GFP_ATOMIC));
	if (dopt && __ip_options_echo(net, &dopt->opt, skb, opt)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}
EXPORT_SYMBOL(tcp_v4_save_options);

namespace {

void tcp_v4_init_req(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	sk_rcv_saddr_set(req_to_sk(req), ip_hdr(skb)->daddr);
	sk_daddr_set(req_to_sk(req), ip_hdr(skb)->saddr);
	ireq->ir_iif = inet_request_bound_dev_if(sk_listener, skb);
	ireq->ireq_opt = tcp_v4_save_options(sock_net(sk_listener), skb);
}

struct dst_entry *tcp_v4_route_req(const struct sock *sk, struct flowi *fl, const struct request_sock *req,
				   bool *strict)
{
	struct dst_entry *dst = inet_csk_route_req(sk, &fl->u.ip4, req);

	if (strict)
		*strict = fl->u.ip4.daddr == inet_rsk(req)->ir_rmt_addr;
	return dst;
}

constinit const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
	.mss_clamp = TCP_MSS_DEFAULT,
	.req_md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.init_req = tcp_v4_init_req,
	.cookie_init_seq = cookie_v4_init_sequence,
	.route_req = tcp_v4_route_req,
	.init_seq = tcp_v4_init_sequence,
	.send_synack = tcp_v4_send_synack,
};

} // namespace

constinit struct request_sock_ops tcp_request_sock_ops = {
	.family = PF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_send_reset,
	.destructor = tcp_v4_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	/* Never answer SYNs sent to broadcast or multicast addresses. */
	if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		goto drop;
	return tcp_conn_request(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
drop:
	tcp_listendrop(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_v4_conn_request);

struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct inet_request_sock *ireq;
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct sock *newsk;

	if (sk_acceptq_is_full(sk))
		goto exit_overflow;
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit_nonewsk;
	newsk->sk_gso_type = SKB_GSO_TCPV4;
	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	ireq = inet_rsk(req);
	sk_daddr_set(newsk, ireq->ir_rmt_addr);
	sk_rcv_saddr_set(newsk, ireq->ir_loc_addr);
	newinet->inet_saddr = ireq->ir_loc_addr;
	newsk->sk_bound_dev_if = ireq->ir_iif;
	/* The child answers with the SYN's options reversed; they pass to it once it is hashed. */
	newinet->inet_opt = ireq->ireq_opt;
	newinet->mc_index = skb->skb_iif;
	newinet->mc_ttl = ip_hdr(skb)->ttl;
	newinet->rcv_tos = ip_hdr(skb)->tos;
	inet_csk(newsk)->icsk_ext_hdr_len = ireq->ireq_opt ? ireq->ireq_opt->opt.optlen : 0;
	newinet->inet_id = (u16)(newtp->write_seq ^ jiffies);
	if (!dst) {
		dst = inet_csk_route_child_sock(sk, newsk, req);
		if (!dst)
			goto put_and_exit;
	}
	sk_setup_caps(newsk, dst);
	tcp_ca_openreq_child(newsk, dst);
	inet_sk_rx_dst_set(newsk, skb);
	/* The child signs with the listener's key for its peer. */
	{
		union tcp_md5_addr addr;
		struct tcp_md5sig_key *key;

		addr.a4.s_addr = newinet->inet_daddr;
		key = tcp_md5_do_lookup(sk, &addr, AF_INET);
		if (key && !tcp_md5_do_add(newsk, &addr, AF_INET, key->key, key->keylen, GFP_ATOMIC))
			newtp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
	}
	tcp_sync_mss(newsk, dst_mtu(dst));
	newtp->advmss = (u16)tcp_route_advmss(newsk, dst);
	if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
		newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
	tcp_initialize_rcv_mss(newsk);
	if (__inet_inherit_port(sk, newsk) < 0)
		goto put_and_exit;
	/*
	 * A cookie's child replaces no request: the ACK and the first data
	 * segment, both with the cookie, may make one each on two processors.
	 * The second finds the first hashed and is closed.
	 */
	if (!req_unhash && !req->rsk_listener)
		*own_req = inet_ehash_nolisten_unique(newsk);
	else
		*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash));
	if (*own_req) {
		tcp_move_syn(newtp, req);
		ireq->ireq_opt = nullptr;
	} else {
		newinet->inet_opt = nullptr;
		if (!req_unhash) {
			bh_unlock_sock(newsk);
			sock_put(newsk);
			return nullptr;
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
put_and_exit:
	/* A child that cannot be routed or take the listener's port is a drop like any other. */
	newinet->inet_opt = nullptr;
	inet_csk_prepare_forced_close(newsk);
	tcp_done(newsk);
	goto exit;
}
EXPORT_SYMBOL(tcp_v4_syn_recv_sock);

/* ---- receive ---- */

__always_inline int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		struct dst_entry *dst = sk->sk_rx_dst;

		sock_rps_save_rxhash(sk, skb);
		sk_mark_napi_id(sk, skb);

		/* The cached input route went stale: forget it, the next one is cached instead. */
		if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif ||
			    (dst->obsolete && dst->ops->check && !ip_route_check(dst)))) {
			dst_release(dst);
			sk->sk_rx_dst = nullptr;
		}
		tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
		return 0;
	}
	if (skb->len < tcp_hdrlen(skb))
		goto discard;
	if (sk->sk_state == TCP_LISTEN && !tcp_hdr(skb)->syn) {
		/* An ACK for no request may complete a handshake answered with a SYN cookie. */
		struct sock *nsk = cookie_v4_check(sk, skb);

		if (!nsk)
			goto discard;
		if (nsk != sk) {
			sock_rps_save_rxhash(nsk, skb);
			sk_mark_napi_id(nsk, skb);
			if (tcp_child_process(sk, nsk, skb)) {
				tcp_v4_send_reset(nsk, skb);
				goto discard;
			}
			return 0;
		}
	}
	if (sk->sk_state != TCP_LISTEN)
		sock_rps_save_rxhash(sk, skb);
	if (tcp_rcv_state_process(sk, skb)) {
		tcp_v4_send_reset(sk, skb);
		goto discard;
	}
	return 0;
discard:
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(tcp_v4_do_rcv);

namespace {

struct sock *tcp_v4_lookup(struct sk_buff *skb, bool *refcounted)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return __inet_lookup(dev_net(skb->dev), &tcp_hashinfo, skb, th->doff * 4, iph->saddr, th->source, iph->daddr,
			     th->dest, inet_iif(skb), refcounted);
}

struct sock *tcp_v4_lookup_listener(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return __inet_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, skb, th->doff * 4, iph->saddr, th->source,
				      iph->daddr, __builtin_bswap16(th->dest), inet_iif(skb));
}

constinit const struct tcp_rcv_family tcp_v4_rcv_family = {
	.family = AF_INET,
	.lookup = tcp_v4_lookup,
	.lookup_listener = tcp_v4_lookup_listener,
	.do_rcv = tcp_v4_do_rcv,
	.send_reset = tcp_v4_send_reset,
	.timewait_ack = tcp_v4_timewait_ack,
	.inbound_md5_hash = tcp_v4_inbound_md5_hash,
};

} // namespace

void tcp_skb_cb_fill(struct sk_buff *skb, const struct tcphdr *th, u8 dsfield)
{
	TCP_SKB_CB(skb)->seq = __builtin_bswap32(th->seq);
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + th->syn + th->fin + skb->len - th->doff * 4;
	TCP_SKB_CB(skb)->ack_seq = __builtin_bswap32(th->ack_seq);
	TCP_SKB_CB(skb)->tcp_flags = tcp_flag_byte(th);
	TCP_SKB_CB(skb)->ip_dsfield = dsfield;
	TCP_SKB_CB(skb)->sacked = 0;
	TCP_SKB_CB(skb)->tcp_tw_isn = 0;
}

/*
 * A checked segment with its control block filled in: find its connection
 * through the family's tables and hand it to the request, TIME-WAIT record
 * or socket it belongs to, or answer it with a reset.
 */
namespace {

/* tcp_filter's body, in line on every segment's receive. */
__always_inline int tcp_filter_inline(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = reinterpret_cast<const struct tcphdr *>(skb->data);
	unsigned int eaten = skb->len;
	/* The filter may trim the payload, never the header. */
	int err = sk_filter_trim_cap_inline(sk, skb, th->doff * 4U);

	if (!err) {
		eaten -= skb->len;
		TCP_SKB_CB(skb)->end_seq -= eaten;
	}
	return err;
}

/* A dropped segment counts in the socket's drops once per segment it carries. */
__always_inline void sk_drops_add_segs(struct sock *sk, const struct sk_buff *skb)
{
	const int segs = skb_shinfo(skb)->gso_segs;

	atomic_add(segs > 1 ? segs : 1, &sk->sk_drops);
}

/* sock_put's body: every segment drops the reference its lookup took. */
__always_inline void sock_put_inline(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}

/*
 * The body of tcp_rcv_deliver; IPv4's receive inlines it with its own
 * family, so that its lookup, signature check and delivery are direct calls.
 */
__always_inline int __tcp_rcv_deliver(const struct tcp_rcv_family *fam, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	bool refcounted;
	struct sock *sk;
	int ret;

	/* Early demultiplexing found the socket already: its reference passes to us. */
	if (skb->sk && skb->destructor == sock_edemux) {
		sk = skb->sk;
		skb->sk = nullptr;
		skb->destructor = nullptr;
		refcounted = true;
		goto found;
	}
lookup:
	/*
	 * Inside the read section of the local delivery that called us (the
	 * tables are walked under it); a listener comes without a reference:
	 * pin it before that section, and the listener's grace period, ends.
	 */
	sk = fam->lookup(skb, &refcounted);
	if (sk && !refcounted) {
		if (!sk_refcnt_inc_not_zero(sk))
			sk = nullptr;
		refcounted = true;
	}
	if (!sk)
		goto no_tcp_socket;
found:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;
	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		auto *req = reinterpret_cast<struct request_sock *>(sk);
		struct sock *nsk;

		sk = req->rsk_listener;
		/*
		 * The handshake's segments are signed as the listener's key for
		 * the peer says, checked first: a segment failing it changes
		 * nothing, not even a request whose listener has gone.
		 */
		if (unlikely(fam->inbound_md5_hash(sk, skb))) {
			sk_drops_add_segs(sk, skb);
			reqsk_put(req);
			goto discard_it;
		}
		if (unlikely(sk->sk_state != TCP_LISTEN)) {
			inet_csk_reqsk_queue_drop_and_put(sk, req);
			goto lookup;
		}
		sock_hold(sk);
		nsk = tcp_check_req(sk, skb, req, false);
		if (!nsk) {
			reqsk_put(req);
			goto discard_and_relse;
		}
		if (nsk == sk) {
			reqsk_put(req);
		} else if (tcp_child_process(sk, nsk, skb)) {
			fam->send_reset(nsk, skb);
			goto discard_and_relse;
		} else {
			sock_put(sk);
			return 0;
		}
	}
process:
	/*
	 * A socket with a minimum TTL (IP_MINTTL) or hop limit
	 * (IPV6_MINHOPCOUNT) takes nothing that came from further away.
	 */
	if (fam->family == AF_INET && unlikely(ip_hdr(skb)->ttl < inet_sk(sk)->min_ttl)) {
		__NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMINTTLDROP);
		goto discard_and_relse;
	}
	if (fam->family == AF_INET6 && unlikely(ipv6_hdr(skb)->hop_limit < inet6_sk(sk)->min_hopcount)) {
		__NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMINTTLDROP);
		goto discard_and_relse;
	}
	if (!xfrm_policy_check(sk, XFRM_POLICY_IN, skb, fam->family))
		goto discard_and_relse;
	if (unlikely(!tcp_md5_unsigned_pass(sk, skb) && fam->inbound_md5_hash(sk, skb)))
		goto discard_and_relse;
	/* The socket filter, for listeners and connections alike; it asks the security module first. */
	if (tcp_filter_inline(sk, skb))
		goto discard_and_relse;
	/* From here on the segment belongs to the socket, not to the device it came in on. */
	skb->dev = nullptr;
	th = tcp_hdr(skb);
	if (sk->sk_state == TCP_LISTEN) {
		ret = fam->do_rcv(sk, skb);
		goto put_and_return;
	}
	sk->sk_incoming_cpu = (int)raw_smp_processor_id();
	/*
	 * bh_lock_sock, its uncontended turn in line: every segment takes it.
	 * Segments are received in a softirq run or a bottom-half section,
	 * both of which pin the task to its processor for the whole hold:
	 * slock takes the pinned turns (the owner exchange alone).
	 */
	rt_spin_lock_pinned_inline(&sk->sk_lock.slock);
	tcp_segs_in(tcp_sk(sk), skb);
	ret = 0;
	if (!sock_owned_by_user(sk)) {
		if (!tcp_prequeue(sk, skb))
			ret = fam->do_rcv(sk, skb);
	} else if (tcp_add_backlog(sk, skb)) {
		rt_spin_unlock_pinned_inline(&sk->sk_lock.slock);
		goto discard_and_relse;
	}
	rt_spin_unlock_pinned_inline(&sk->sk_lock.slock);
put_and_return:
	if (refcounted)
		sock_put_inline(sk);
	return ret ? -1 : 0;

no_tcp_socket:
	/* A segment the inbound policy refuses gets no answer either. */
	if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, fam->family))
		goto discard_it;
	fam->send_reset(nullptr, skb);
	goto discard_it;
discard_it:
	kfree_skb(skb);
	return 0;
discard_and_relse:
	sk_drops_add_segs(sk, skb);
	if (refcounted)
		sock_put(sk);
	goto discard_it;

do_time_wait:
	/* A record answers nothing the inbound policy refuses: no ACK, no reset, no reopening. */
	if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, fam->family)) {
		inet_twsk_put(inet_twsk(sk));
		goto discard_it;
	}
	switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
	case TCP_TW_SYN: {
		/* A new connection on the old tuple: the listener takes it, and the record goes. */
		rcu_read_lock();
		struct sock *sk2 = fam->lookup_listener(skb);

		if (sk2 && !sk_refcnt_inc_not_zero(sk2))
			sk2 = nullptr;
		rcu_read_unlock();
		if (sk2) {
			inet_twsk_deschedule_put(inet_twsk(sk));
			sk = sk2;
			refcounted = true;
			goto process;
		}
	}
		[[fallthrough]];
	case TCP_TW_ACK:
		fam->timewait_ack(sk, skb);
		break;
	case TCP_TW_RST:
		fam->send_reset(sk, skb);
		inet_twsk_deschedule_put(inet_twsk(sk));
		goto discard_it;
	case TCP_TW_SUCCESS:
		break;
	}
	goto discard_it;
}

} // namespace

int tcp_rcv_deliver(const struct tcp_rcv_family *fam, struct sk_buff *skb)
{
	return __tcp_rcv_deliver(fam, skb);
}

int tcp_v4_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct iphdr *iph;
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
	iph = ip_hdr(skb);
	/*
	 * A segment with a bad checksum never reaches a socket and gets no
	 * answer. One still to be completed (partial) was made here, or merged
	 * by receive offload from segments it checked.
	 */
	if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL &&
	    csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, skb_checksum(skb, 0, (int)skb->len, 0))) {
		TCP_INC_STATS(net, TCP_MIB_CSUMERRORS);
		goto bad_packet;
	}
	skb->ip_summed = CHECKSUM_UNNECESSARY;

	/* The IPv4 control block moves behind the TCP fields of the same area. */
	__builtin_memmove(&TCP_SKB_CB(skb)->header.h4, IPCB(skb), sizeof(struct inet_skb_parm));
	tcp_skb_cb_fill(skb, th, iph->tos);
	return __tcp_rcv_deliver(&tcp_v4_rcv_family, skb);

bad_packet:
	TCP_INC_STATS(net, TCP_MIB_INERRS);
discard_it:
	kfree_skb(skb);
	return 0;
}

/* An ICMP error about a segment we sent. */
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(icmp_skb->data);
	auto *th = reinterpret_cast<const struct tcphdr *>(icmp_skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(icmp_skb)->type;
	const int code = icmp_hdr(icmp_skb)->code;
	struct net *net = dev_net(icmp_skb->dev);
	struct inet_connection_sock *icsk;
	struct request_sock *fastopen;
	struct tcp_sock *tp;
	struct sock *sk;
	u32 seq, snd_una;
	int err;

	/* The error is looked up where a segment from the peer would be: a looped-back one on its route's device. */
	sk = __inet_lookup_established(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
				       __builtin_bswap16(th->source), inet_iif(icmp_skb));
	if (!sk) {
		/* About a connection this host does not have. */
		ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
		return;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return;
	}
	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		/* The peer cannot be reached at all: the request goes rather than wait for its retransmissions. */
		const bool abort = type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
				   (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));

		tcp_req_err(sk, __builtin_bswap32(th->seq), abort);
		return;
	}
	bh_lock_sock(sk);
	/* The owner keeps the socket: the error is lost, unless it is a smaller path MTU (applied at release). */
	if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
		NET_INC_STATS(net, VARNO_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;
	/* The quoted segment left here with our TTL: one below the minimum came from farther than allowed. */
	if (unlikely(iph->ttl < inet_sk(sk)->min_ttl)) {
		NET_INC_STATS(net, VARNO_MIB_TCPMINTTLDROP);
		goto out;
	}
	icsk = inet_csk(sk);
	tp = tcp_sk(sk);
	seq = __builtin_bswap32(th->seq);
	/* A Fast Open child still in its handshake has its SYN-ACK in flight: that counts from the ISN. */
	fastopen = tp->fastopen_rsk;
	snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
	/* Only an error about data still in flight is believed. */
	if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
		NET_INC_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS);
		goto out;
	}
	switch (type) {
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_REDIRECT:
		if (!sock_owned_by_user(sk)) {
			struct dst_entry *dst = sk_dst_check(sk, 0);

			if (dst) {
				if (dst->ops->redirect)
					dst->ops->redirect(dst, sk, icmp_skb);
				dst_release(dst);
			}
		}
		goto out;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			/* The path is narrower than the segments: a smaller MSS, now or when the owner lets go. */
			if (sk->sk_state == TCP_LISTEN)
				goto out;
			tp->mtu_info = info;
			if (!sock_owned_by_user(sk))
				tcp_v4_mtu_reduced(sk);
			else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
				sock_hold(sk);
			goto out;
		}
		err = icmp_err_convert[code].errno_;
		/*
		 * An unreachable network or host about the oldest segment
		 * retransmitted: the loss was a connectivity outage, not
		 * congestion, so one back-off step is taken back and the
		 * retransmission is due when the shorter time-out says.
		 */
		if (code != ICMP_NET_UNREACH && code != ICMP_HOST_UNREACH)
			break;
		if (seq != tp->snd_una || !icsk->icsk_retransmits || !icsk->icsk_backoff || fastopen ||
		    sock_owned_by_user(sk))
			break;
		{
			const struct sk_buff *head = tcp_write_queue_head(sk);
			u32 elapsed, remaining;

			if (WARN_ON_ONCE(!head))
				break;
			icsk->icsk_backoff--;
			icsk->icsk_rto = tp->srtt_us ? (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us)
						     : TCP_TIMEOUT_INIT;
			icsk->icsk_rto = (u32)inet_csk_rto_backoff(icsk, TCP_RTO_MAX);
			elapsed = tcp_time_stamp() - head->skb_mstamp.stamp_jiffies;
			remaining = icsk->icsk_rto - (elapsed < icsk->icsk_rto ? elapsed : icsk->icsk_rto);
			if (remaining)
				inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
			else
				tcp_retransmit_timer(sk);
		}
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	default:
		goto out;
	}
	tcp_report_icmp_error(sk, err, inet_sk(sk)->recverr);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_report_icmp_error(struct sock *sk, int err, bool recverr)
{
	const struct request_sock *fastopen = tcp_sk(sk)->fastopen_rsk;

	switch (sk->sk_state) {
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		/* A Fast Open child already accepted is a connection in use: reported as one below. */
		if (fastopen && !fastopen->sk)
			break;
		/* A connection that never opened ends with the error. */
		if (!sock_owned_by_user(sk)) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
			tcp_done(sk);
		} else {
			sk->sk_err_soft = err;
		}
		return;
	}
	if (!sock_owned_by_user(sk) && recverr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	} else {
		sk->sk_err_soft = err;
	}
}
EXPORT_SYMBOL(tcp_report_icmp_error);

void tcp_req_err(struct sock *sk, u32 seq, bool abort)
{
	auto *req = reinterpret_cast<struct request_sock *>(sk);
	struct net *net = sock_net(sk);

	if (seq != tcp_rsk(req)->snt_isn) {
		NET_INC_STATS(net, VARNO_MIB_OUTOFWINDOWICMPS);
	} else if (abort) {
		/* The peer cannot be reached: the request goes now instead of after its retransmissions. */
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		tcp_listendrop(req->rsk_listener);
	}
	reqsk_put(req);
}
EXPORT_SYMBOL(tcp_req_err);

/* ---- connect ---- */

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<struct sockaddr_in *>(uaddr);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const struct ip_options_rcu *inet_opt;
	__be32 daddr, nexthop;
	struct rtable *rt;
	struct flowi4 *fl4;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	nexthop = daddr = usin->sin_addr.s_addr;
	/* The socket's own source route: the first hop is routed to, the destination ends the route. */
	inet_opt = rcu_dereference_protected(inet->inet_opt, true);
	if (inet_opt && inet_opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet_opt->opt.faddr;
	}
	fl4 = &inet->cork.fl4;
	const __be16 orig_sport = inet->inet_sport;
	const __be16 orig_dport = usin->sin_port;

	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   IPPROTO_TCP, inet_sk_flowi_flags(sk), nexthop, inet->inet_saddr, orig_dport, orig_sport);
	rt = ip_route_connect(fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		if (err == -ENETUNREACH)
			IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	/* 0.0.0.0 was this host: the connection is to the address routing chose. */
	if (!inet_opt || !inet_opt->opt.srr)
		daddr = fl4->daddr;
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr;
	sk_rcv_saddr_set(sk, inet->inet_saddr);
	if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		if (likely(!tp->repair))
			tp->write_seq = 0;
	}
	inet->inet_dport = usin->sin_port;
	sk_daddr_set(sk, daddr);
	inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

	/* Choose the local port and hash the socket: its four-tuple is unique from here on. */
	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet_hash_connect(sk);
	if (err)
		goto failure;
	sk->sk_txhash = net_tx_rndhash();
	rt = ip_route_newports(fl4, rt, orig_sport, orig_dport, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		rt = nullptr;
		goto failure;
	}
	sk->sk_gso_type = SKB_GSO_TCPV4;
	sk_setup_caps(sk, &rt->dst);
	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4->daddr == daddr)
		tcp_fetch_timewait_stamp(sk, &rt->dst);
	rt = nullptr;
	if (!tp->write_seq && likely(!tp->repair))
		tp->write_seq = secure_tcp_sequence_number(inet->inet_saddr, inet->inet_daddr, inet->inet_sport, usin->sin_port);
	tp->snd_isn = tp->write_seq;
	inet->inet_id = (u16)(tp->write_seq ^ jiffies);
	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;

failure:
	/* Unhash it and give the port back. */
	tcp_set_state(sk, TCP_CLOSE);
	/*
	 * A source this connect chose is given back with it: the next connect
	 * may go elsewhere (or, on an IPv6 socket, over IPv6) and chooses its
	 * own. One the user bound stays.
	 */
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_saddr = 0;
		sk->sk_rcv_saddr = 0;
		memset(&sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
	}
	if (rt)
		ip_rt_put(rt);
	sk->sk_route_caps = 0;
	inet->inet_dport = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v4_connect);

void tcp_v4_mtu_reduced(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *dst;
	u32 mtu;

	if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
		return;
	mtu = tcp_sk(sk)->mtu_info;
	dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;
	/* The route would not go as low as the path: what may not be fragmented does not fit. */
	if (mtu < dst_mtu(dst) && ip_dont_fragment(inet, dst))
		sk->sk_err_soft = EMSGSIZE;
	mtu = dst_mtu(dst);
	/* Sockets that keep to the interface's MTU go on at their size. */
	if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
	    inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		tcp_simple_retransmit(sk);
	}
	dst_release(dst);
}
EXPORT_SYMBOL(tcp_v4_mtu_reduced);

int inet_sk_rebuild_header(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *dst = sk_dst_check(sk, 0);
	struct flowi4 *fl4 = &inet->cork.fl4;
	struct rtable *rt;

	if (dst) {
		dst_release(dst);
		return 0;
	}
	/* A source-routed connection is routed to its first hop. */
	rcu_read_lock();
	const __be32 daddr = ip_options_first_hop(rcu_dereference(inet->inet_opt), inet->inet_daddr);
	rcu_read_unlock();
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, inet->inet_dport,
			   inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt)) {
		int err = (int)PTR_ERR(rt);

		sk->sk_route_caps = 0;
		/* A source that went away while connecting may be exchanged for one that routes. */
		if (!sock_net(sk)->ipv4.sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT ||
		    (sk->sk_userlocks & SOCK_BINDADDR_LOCK) || (err = inet_sk_reselect_saddr(sk)) != 0)
			sk->sk_err_soft = -err;
		return err;
	}
	sk_setup_caps(sk, &rt->dst);
	return 0;
}
EXPORT_SYMBOL(inet_sk_rebuild_header);

int tcp_filter(struct sock *sk, struct sk_buff *skb)
{
	return tcp_filter_inline(sk, skb);
}
EXPORT_SYMBOL(tcp_filter);

bool tcp_stream_memory_free(const struct sock *sk)
{
	return tcp_stream_memory_free_inline(sk);
}
EXPORT_SYMBOL(tcp_stream_memory_free);

constinit int sysctl_tcp_low_latency;

/*
 * A segment for a connection whose reader waits in recvmsg is left on the
 * prequeue for the reader to process: true when queued. Too many buffers,
 * or too much memory, and the whole prequeue is processed here at once.
 */
__always_inline bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sysctl_tcp_low_latency || !tp->ucopy.task)
		return false;
	if (skb->len <= tcp_hdrlen(skb) && skb_queue_len(&tp->ucopy.prequeue) == 0)
		return false;
	/* The connection's own input route serves later; the buffer's must outlive the RCU section. */
	if (likely(sk->sk_rx_dst))
		skb_dst_drop(skb);
	else
		skb_dst_force(skb);
	__skb_queue_tail(&tp->ucopy.prequeue, skb);
	tp->ucopy.memory += (int)skb->truesize;
	if (skb_queue_len(&tp->ucopy.prequeue) >= 32 ||
	    tp->ucopy.memory + atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
		struct sk_buff *skb1;

		BUG_ON(sock_owned_by_user(sk));
		NET_ADD_STATS(sock_net(sk), VARNO_MIB_TCPPREQUEUEDROPPED, (int)skb_queue_len(&tp->ucopy.prequeue));
		while ((skb1 = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
			sk_backlog_rcv(sk, skb1);
		tp->ucopy.memory = 0;
	} else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
		/*
		 * The reader's synchronous wake-up (wake_up_interruptible_sync),
		 * its walk in line; inside slock's hold, which pins the task, the
		 * queue lock takes the pinned turns.
		 */
		wake_up_sync_key_inline<PinnedWaitQueueLock>(sk_sleep(sk), TASK_INTERRUPTIBLE, 1, nullptr);
		if (!inet_csk_ack_scheduled(sk)) {
			/*
			 * inet_csk_reset_xmit_timer's delayed-ACK event in line, for three
			 * quarters of the least time-out (the route's locked one, if any):
			 * that is never above TCP_RTO_MAX, so the time is below the cap.
			 */
			struct inet_connection_sock *icsk = inet_csk(sk);

			static_assert((3 * TCP_RTO_MAX) / 4 <= TCP_RTO_MAX);
			icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
			icsk->icsk_ack.timeout = jiffies + (3 * tcp_rto_min(sk)) / 4;
			inet_csk_arm_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		}
	}
	return true;
}
EXPORT_SYMBOL(tcp_prequeue);

/* The reader's part: what the prequeue holds, processed under the socket lock. */
void tcp_prequeue_process(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	/* Counted per processing, not per segment. */
	NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPPREQUEUED);
	while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr) {
		/* An IPv4 socket's own receive in line; a reserve buffer and other families as ever. */
		if (likely(!(sk_memalloc_socks() && skb->pfmemalloc) && sk->sk_backlog_rcv == tcp_v4_do_rcv))
			tcp_v4_do_rcv(sk, skb);
		else
			sk_backlog_rcv(sk, skb);
	}
	tp->ucopy.memory = 0;
}

void tcp_v4_early_demux(struct sk_buff *skb)
{
	const struct iphdr *iph;
	const struct tcphdr *th;
	struct sock *sk;

	if (skb->pkt_type != PACKET_HOST)
		return;
	if (!pskb_may_pull(skb, (unsigned int)(skb_transport_header(skb) - skb->data) + sizeof(struct tcphdr)))
		return;
	iph = ip_hdr(skb);
	th = tcp_hdr(skb);
	if (th->doff < sizeof(struct tcphdr) / 4)
		return;
	sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
				       __builtin_bswap16(th->dest), skb->skb_iif);
	if (!sk)
		return;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	if (!sk_fullsock(sk))
		return;
	/* The connection's cached input route spares the packet its route lookup. */
	rcu_read_lock();
	struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);

	if (dst && atomic_inc_not_zero(&dst->__refcnt)) {
		if (dst_check(dst, 0) == dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
			skb_dst_set(skb, dst);
		else
			dst_release(dst);
	}
	rcu_read_unlock();
}

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	/* A borrowed route its last holder already let go of is on its way out: keep none then. */
	if (!dst || !dst_hold_safe(dst))
		return;
	dst_release(sk->sk_rx_dst);
	sk->sk_rx_dst = dst;
	inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
}
EXPORT_SYMBOL(inet_sk_rx_dst_set);

constinit const struct inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
	.net_frag_header_len = 0,
	.sockaddr_len = sizeof(struct sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = compat_ip_setsockopt,
	.compat_getsockopt = compat_ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
	.mtu_reduced = tcp_v4_mtu_reduced,
};

namespace {

int tcp_v4_init_sock(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv4_specific;
	tcp_sk(sk)->af_specific = &tcp_sock_ipv4_specific;
	return 0;
}

} // namespace

void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_clear_xmit_timers(sk);
	tcp_cleanup_congestion_control(sk);
	tcp_saved_syn_free(tp);
	tcp_write_queue_purge(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);
	__skb_queue_purge(&tp->ucopy.prequeue);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	tcp_clear_md5_list(sk);
	BUG_ON(tp->fastopen_rsk);
	tcp_free_fastopen_req(tp);
	sk_mem_reclaim(sk);
	local_bh_disable();
	percpu_counter_dec(&tcp_sockets_allocated);
	local_bh_enable();
}
EXPORT_SYMBOL(tcp_v4_destroy_sock);

constinit struct proto tcp_prot = {
	.close = tcp_close,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_init_sock,
	.destroy = tcp_v4_destroy_sock,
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
	.backlog_rcv = tcp_v4_do_rcv,
	.release_cb = tcp_release_cb,
	.hash = inet_hash,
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
	.obj_size = sizeof(struct tcp_sock),
	/*
	 * Lookups walk the established chains without locks and pin what they
	 * meet, then check it again: a socket's memory may be reused at once,
	 * but only for another TCP socket until a grace period has passed.
	 * The request and TIME-WAIT caches made at registration get the same
	 * flags: those records are found on the same chains.
	 */
	.slab_flags = SLAB_DESTROY_BY_RCU,
	.orphan_count = &tcp_orphan_count,
	.rsk_prot = &tcp_request_sock_ops,
	.twsk_prot = &tcp_timewait_sock_ops,
	.h = { .hashinfo = &tcp_hashinfo },
	.owner = nullptr,
	.name = "TCP",
	.node = {},
	.diag_destroy = tcp_abort,
};

namespace {

/* Releases the namespace's control sockets (those made so far). */
void tcp_sk_exit(struct net *net)
{
	int cpu;

	if (!net->ipv4.tcp_sk)
		return;
	for_each_possible_cpu(cpu)
		inet_ctl_sock_destroy(*per_cpu_ptr(net->ipv4.tcp_sk, cpu));
	free_percpu(net->ipv4.tcp_sk);
	net->ipv4.tcp_sk = nullptr;
}

/*
 * A namespace's control sockets, one per processor, that send the resets
 * and ACKs belonging to no connection; and its TCP settings that start
 * other than zero.
 */
int tcp_sk_init(struct net *net)
{
	int cpu, res;

	net->ipv4.tcp_sk = alloc_percpu(struct sock *);
	if (!net->ipv4.tcp_sk)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct sock *sk;

		res = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_TCP, net);
		if (res) {
			tcp_sk_exit(net);
			return res;
		}
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		*per_cpu_ptr(net->ipv4.tcp_sk, cpu) = sk;
	}
	net->ipv4.sysctl_tcp_notsent_lowat = 0xFFFFFFFFU;
	net->ipv4.sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
	net->ipv4.sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
	net->ipv4.sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
	net->ipv4.sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
	net->ipv4.sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
	net->ipv4.sysctl_tcp_reordering = TCP_FASTRETRANS_THRESH;
	net->ipv4.sysctl_tcp_retries1 = TCP_RETR1;
	net->ipv4.sysctl_tcp_orphan_retries = TCP_ORPHAN_RETRIES;
	net->ipv4.sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
	return 0;
}

/* TIME-WAIT records hold no reference of their namespace: they go with it. */
void tcp_sk_exit_batch(struct list_head *)
{
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

constinit struct pernet_operations tcp_sk_ops = {
	.init = tcp_sk_init,
	.exit = tcp_sk_exit,
	.exit_batch = tcp_sk_exit_batch,
};

} // namespace

void __init tcp_v4_init(void)
{
	if (register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
}

/* ---- /proc/net/tcp ---- */

namespace {

struct tcp_iter_state *tcp_iter(struct seq_file *seq)
{
	return static_cast<struct tcp_iter_state *>(seq->private_);
}

/* The next listener from cur (NULL: the head of the current bucket); the bucket stays locked while one is returned. */
struct sock *listening_get_next(struct seq_file *seq, struct sock *cur)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct net *net = seq_file_net(seq);
	struct inet_listen_hashbucket *ilb;
	struct hlist_node *node;

	if (!cur) {
		if (st->bucket >= INET_LHTABLE_SIZE)
			return nullptr;
		ilb = &tcp_hashinfo.listening_hash[st->bucket];
		spin_lock_bh(&ilb->lock);
		node = ilb->head.first;
		/* From the bucket's head: a resumed read counts its steps into the bucket again. */
		st->offset = 0;
		goto get_sk;
	}
	ilb = &tcp_hashinfo.listening_hash[st->bucket];
	++st->num;
	++st->offset;
	node = cur->sk_node.next;
get_sk:
	for (; node; node = node->next) {
		struct sock *sk = hlist_entry(node, struct sock, sk_node);

		if (net_eq(sock_net(sk), net) && sk->sk_family == st->family)
			return sk;
	}
	spin_unlock_bh(&ilb->lock);
	st->offset = 0;
	if (++st->bucket < INET_LHTABLE_SIZE) {
		ilb = &tcp_hashinfo.listening_hash[st->bucket];
		spin_lock_bh(&ilb->lock);
		node = ilb->head.first;
		goto get_sk;
	}
	return nullptr;
}

struct sock *listening_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct sock *rc;

	st->bucket = 0;
	st->offset = 0;
	rc = listening_get_next(seq, nullptr);
	while (rc && *pos) {
		rc = listening_get_next(seq, rc);
		--*pos;
	}
	return rc;
}

bool empty_bucket(const struct tcp_iter_state *st)
{
	return is_a_nulls(tcp_hashinfo.ehash[st->bucket].chain.first);
}

struct sock *established_get_first(struct seq_file *seq)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct net *net = seq_file_net(seq);

	st->offset = 0;
	for (; st->bucket <= (int)tcp_hashinfo.ehash_mask; ++st->bucket) {
		spinlock_t *lock = inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket);

		if (empty_bucket(st))
			continue;
		spin_lock_bh(lock);
		for (struct hlist_nulls_node *node = tcp_hashinfo.ehash[st->bucket].chain.first; !is_a_nulls(node);
		     node = node->next) {
			struct sock *sk = container_of(node, struct sock, sk_nulls_node);

			if (sk->sk_family == st->family && net_eq(sock_net(sk), net))
				return sk;
		}
		spin_unlock_bh(lock);
	}
	return nullptr;
}

struct sock *established_get_next(struct seq_file *seq, struct sock *cur)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct net *net = seq_file_net(seq);

	++st->num;
	++st->offset;
	for (struct hlist_nulls_node *node = cur->sk_nulls_node.next; !is_a_nulls(node); node = node->next) {
		struct sock *sk = container_of(node, struct sock, sk_nulls_node);

		if (sk->sk_family == st->family && net_eq(sock_net(sk), net))
			return sk;
	}
	spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket));
	++st->bucket;
	return established_get_first(seq);
}

struct sock *established_get_idx(struct seq_file *seq, loff_t pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	struct sock *rc;

	st->bucket = 0;
	rc = established_get_first(seq);
	while (rc && pos) {
		rc = established_get_next(seq, rc);
		--pos;
	}
	return rc;
}

void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	st->state = TCP_SEQ_STATE_LISTENING;
	rc = listening_get_idx(seq, &pos);
	if (!rc) {
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		rc = established_get_idx(seq, pos);
	}
	return rc;
}

/*
 * A continuation read: back to the bucket and offset where the last one
 * stopped. The steps stay within that bucket: when entries of it went away
 * meanwhile, the walk goes on from the next bucket's first entry, or from
 * the first established one when the listeners ran out, rather than
 * passing over entries that never moved.
 */
void *tcp_seek_last_pos(struct seq_file *seq)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	const int bucket = st->bucket;
	int offset = st->offset;
	int orig_num = st->num;
	void *rc = nullptr;

	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
		if (st->bucket >= INET_LHTABLE_SIZE)
			break;
		st->state = TCP_SEQ_STATE_LISTENING;
		rc = listening_get_next(seq, nullptr);
		while (offset-- && rc && st->bucket == bucket)
			rc = listening_get_next(seq, static_cast<struct sock *>(rc));
		if (rc)
			break;
		st->bucket = 0;
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		offset = 0;
		[[fallthrough]];
	case TCP_SEQ_STATE_ESTABLISHED:
		if (st->bucket > (int)tcp_hashinfo.ehash_mask)
			break;
		rc = established_get_first(seq);
		while (offset-- && rc && st->bucket == bucket)
			rc = established_get_next(seq, static_cast<struct sock *>(rc));
	}
	st->num = orig_num;
	return rc;
}

void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc;

	if (*pos && *pos == st->last_pos) {
		rc = tcp_seek_last_pos(seq);
		if (rc)
			goto out;
	}
	st->state = TCP_SEQ_STATE_LISTENING;
	st->num = 0;
	st->bucket = 0;
	st->offset = 0;
	rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
out:
	st->last_pos = *pos;
	return rc;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	void *rc = nullptr;

	if (v == SEQ_START_TOKEN) {
		rc = tcp_get_idx(seq, 0);
		goto out;
	}
	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
		rc = listening_get_next(seq, static_cast<struct sock *>(v));
		if (!rc) {
			st->state = TCP_SEQ_STATE_ESTABLISHED;
			st->bucket = 0;
			st->offset = 0;
			rc = established_get_first(seq);
		}
		break;
	case TCP_SEQ_STATE_ESTABLISHED:
		rc = established_get_next(seq, static_cast<struct sock *>(v));
		break;
	}
out:
	++*pos;
	st->last_pos = *pos;
	return rc;
}

void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = tcp_iter(seq);

	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
		if (v != SEQ_START_TOKEN)
			spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
		break;
	case TCP_SEQ_STATE_ESTABLISHED:
		if (v)
			spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket));
		break;
	}
}

/* Jiffies (250 a second) as the 100-a-second clock ticks of the listing. */
long jiffies_to_clock(long j)
{
	return j * 100 / HZ;
}

/* The addresses and ports of a listing line: IPv4 as one word each, IPv6 as four. */
void seq_print_endpoints(struct seq_file *f, int i, bool v6, const struct sock_common *skc, u16 lport)
{
	if (v6) {
		const __be32 *l = skc->skc_v6_rcv_saddr.s6_addr32, *r = skc->skc_v6_daddr.s6_addr32;

		seq_printf(f, "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X", i, l[0], l[1], l[2], l[3], lport, r[0],
			   r[1], r[2], r[3], __builtin_bswap16(skc->skc_dport));
	} else {
		seq_printf(f, "%4d: %08X:%04X %08X:%04X", i, skc->skc_rcv_saddr, lport, skc->skc_daddr,
			   __builtin_bswap16(skc->skc_dport));
	}
}

void get_openreq(const struct request_sock *req, struct seq_file *f, int i, bool v6)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	long delta = (long)(req->rsk_timer.expires - jiffies);

	seq_print_endpoints(f, i, v6, &req->__req_common, ireq->ir_num);
	seq_printf(f, v6 ? " %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n"
			 : " %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK",
		   TCP_SYN_RECV, 0, 0, 1, (unsigned long)jiffies_to_clock(delta < 0 ? 0 : delta), req->num_timeout,
		   from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(req->rsk_listener)), 0, 0U, 0, req);
}

void get_tcp_sock(struct sock *sk, struct seq_file *f, int i, bool v6)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int timer_active;
	unsigned long timer_expires;
	int rx_queue;
	int state = sk->sk_state;

	if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
	    icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		timer_active = 1;
		timer_expires = icsk->icsk_timeout;
	} else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&sk->sk_timer)) {
		timer_active = 2;
		timer_expires = sk->sk_timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}
	if (state == TCP_LISTEN) {
		rx_queue = (int)sk->sk_ack_backlog;
	} else {
		rx_queue = (int)(tp->rcv_nxt - tp->copied_seq);
		if (rx_queue < 0)
			rx_queue = 0;
	}
	long delta = (long)(timer_expires - jiffies);

	seq_print_endpoints(f, i, v6, &sk->__sk_common, inet_sk(sk)->inet_num);
	seq_printf(f, v6 ? " %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d\n"
			 : " %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d",
		   state, tp->write_seq - tp->snd_una, rx_queue, timer_active,
		   (unsigned long)jiffies_to_clock(delta < 0 ? 0 : delta), icsk->icsk_retransmits,
		   from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(sk)), icsk->icsk_probes_out, sock_i_ino(sk),
		   atomic_read(&sk->sk_refcnt), sk, (unsigned long)jiffies_to_clock((long)icsk->icsk_rto),
		   (unsigned long)jiffies_to_clock((long)icsk->icsk_ack.ato),
		   ((unsigned int)icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd,
		   state == TCP_LISTEN ? icsk->icsk_accept_queue.fastopenq.max_qlen
				       : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh));
}

void get_timewait_sock(const struct inet_timewait_sock *tw, struct seq_file *f, int i, bool v6)
{
	long delta = (long)(tw->tw_timer.expires - jiffies);

	seq_print_endpoints(f, i, v6, &tw->__tw_common, __builtin_bswap16(tw->tw_sport));
	seq_printf(f, v6 ? " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n"
			 : " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK",
		   tw->tw_substate, 0, 0, 3, (unsigned long)jiffies_to_clock(delta < 0 ? 0 : delta), 0, 0, 0, 0,
		   atomic_read(&tw->tw_refcnt), tw);
}

constexpr int TMPSZ = 150;

int tcp4_seq_show(struct seq_file *seq, void *v)
{
	auto *sk = static_cast<struct sock *>(v);

	seq_setwidth(seq, TMPSZ - 1);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode");
		goto out;
	}
	tcp_seq_show_entry(seq, sk, false);
out:
	seq_pad(seq, '\n');
	return 0;
}

constinit struct seq_operations tcp4_seq_ops = {
	.start = nullptr,
	.stop = nullptr,
	.next = nullptr,
	.show = tcp4_seq_show,
};

} // namespace

constinit const struct file_operations tcp_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_seq_open,
	.release = seq_release_net,
};

namespace {

constinit struct tcp_seq_afinfo tcp4_seq_afinfo = {
	.name = "tcp",
	.family = AF_INET,
	.seq_fops = &tcp_afinfo_seq_fops,
	.seq_ops = &tcp4_seq_ops,
};

int tcp4_proc_init_net(struct net *net)
{
	return tcp_proc_register(net, &tcp4_seq_afinfo);
}

void tcp4_proc_exit_net(struct net *net)
{
	tcp_proc_unregister(net, &tcp4_seq_afinfo);
}

constinit struct pernet_operations tcp4_net_ops = {
	.init = tcp4_proc_init_net,
	.exit = tcp4_proc_exit_net,
};

} // namespace

void tcp_seq_show_entry(struct seq_file *seq, struct sock *sk, bool v6)
{
	struct tcp_iter_state *st = tcp_iter(seq);

	if (sk->sk_state == TCP_TIME_WAIT)
		get_timewait_sock(inet_twsk(sk), seq, st->num, v6);
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		get_openreq(reinterpret_cast<const struct request_sock *>(sk), seq, st->num, v6);
	else
		get_tcp_sock(sk, seq, st->num, v6);
}

int tcp_seq_open(struct inode *inode, struct file *file)
{
	auto *afinfo = static_cast<struct tcp_seq_afinfo *>(PDE_DATA(inode));
	int err = seq_open_net(inode, file, afinfo->seq_ops, sizeof(struct tcp_iter_state));

	if (err < 0)
		return err;
	struct tcp_iter_state *s = tcp_iter(static_cast<struct seq_file *>(file->private_data));

	s->family = afinfo->family;
	s->last_pos = 0;
	return 0;
}
EXPORT_SYMBOL(tcp_seq_open);

int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo)
{
	afinfo->seq_ops->start = tcp_seq_start;
	afinfo->seq_ops->next = tcp_seq_next;
	afinfo->seq_ops->stop = tcp_seq_stop;
	if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(tcp_proc_register);

void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo)
{
	remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL(tcp_proc_unregister);

int __init tcp4_proc_init(void)
{
	return register_pernet_subsys(&tcp4_net_ops);
}

void tcp4_proc_exit(void)
{
	unregister_pernet_subsys(&tcp4_net_ops);
}
