/*
 * Raw IPv4 sockets: every socket bound to a protocol number gets a copy of
 * each received packet of that protocol (IP header included), may filter
 * ICMP types, and sends either its payload behind a header the kernel
 * builds or, with IP_HDRINCL, a whole packet of its own.
 */
#include <varno/igmp.h>
#include <net/ipmr.h>
#include <uapi/varno/ioctls.h>
#include <net/xfrm.h>
#include <net/raw.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <varno/inetdevice.h>
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/scm.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/uidgid.h>
#include <varno/cred.h>
#include <varno/rculist.h>

constinit struct raw_hashinfo raw_v4_hashinfo;

namespace {

int raw_hash_sk(struct sock *sk)
{
	return raw_hashinfo_add(&raw_v4_hashinfo, sk);
}

void raw_unhash_sk(struct sock *sk)
{
	raw_hashinfo_del(&raw_v4_hashinfo, sk);
}

} // namespace

/*
 * The first socket from sk on along its bucket that takes a packet of
 * protocol num from raddr to laddr arriving on dif. Readers hold the RCU
 * read lock.
 */
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr,
			     int dif)
{
	for (; sk; sk = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)), struct sock, sk_node)) {
		struct inet_sock *inet = inet_sk(sk);

		if (net_eq(sock_net(sk), net) && inet->inet_num == num &&
		    !(inet->inet_daddr && inet->inet_daddr != raddr) &&
		    !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
		    !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
			return sk;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(__raw_v4_lookup);

namespace {

struct sock *raw_next_of(struct sock *sk)
{
	return hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)), struct sock, sk_node);
}

struct sock *raw_bucket_first(struct hlist_head *head)
{
	return hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(head)), struct sock, sk_node);
}

/* Whether the ICMP filter drops this packet (bit t of the filter: drop type t). */
bool raw_icmp_filtered(const struct sock *sk, const struct sk_buff *skb)
{
	struct icmphdr h;

	if (skb_copy_bits(skb, 0, &h, sizeof(h)))
		return true; /* too short to be an ICMP message */
	if (h.type < 32)
		return (raw_sk(sk)->filter.data >> h.type) & 1;
	return false; /* types above 31 are never filtered */
}

int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	ipv4_pktinfo_prepare(sk, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return NET_RX_SUCCESS;
}

} // namespace

/* One packet for one raw socket: the IPsec input policy and the socket's minimum TTL first. */
int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	if (inet_sk(sk)->min_ttl && ip_hdr(skb)->ttl < inet_sk(sk)->min_ttl) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	/* The reader gets the packet from its IP header on. */
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	return raw_rcv_skb(sk, skb);
}

namespace {

void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	int err = 0;
	bool harderr = false;

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
		ipv4_sk_update_pmtu(skb, sk, info);
	} else if (type == ICMP_REDIRECT) {
		ipv4_sk_redirect(skb, sk);
		return;
	}
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_err_convert[code].errno_;
		harderr = icmp_err_convert[code].fatal;
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	}
	if (inet->recverr) {
		const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
		u8 *payload = skb->data + (inet->hdrincl ? 0 : iph->ihl * 4);

		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	if (inet->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
	unsigned int chk_addr_ret;
	int ret = -EINVAL;

	if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
		return ret;
	chk_addr_ret = inet_addr_type_table(sock_net(sk), addr->sin_addr.s_addr, RT_TABLE_LOCAL);
	ret = -EADDRNOTAVAIL;
	if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
	    chk_addr_ret != RTN_BROADCAST)
		return ret;
	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0;
	sk_dst_reset(sk);
	return 0;
}

/* A whole packet from the user: its header is checked and completed. */
int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg, size_t length, struct rtable *rt,
		    unsigned int flags, const struct sockcm_cookie *sockc)
{
	struct net *net = sock_net(sk);
	struct net_device *dev = rt->dst.dev;
	struct iphdr *iph;
	struct sk_buff *skb;
	unsigned int iphlen;
	int err;
	unsigned int hh = (((unsigned int)dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;

	/* Measured against the device: a smaller path is the IP layer's to fragment for, or to refuse. */
	if (length > dev->mtu) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_sk(sk)->inet_dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct iphdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		return 0;
	skb = sock_alloc_send_skb(sk, length + hh + dev->needed_tailroom + 15, (flags & MSG_DONTWAIT) != 0, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, (int)hh);
	skb->priority = sk->sk_priority;
	skb->mark = sockc->mark;
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	skb_put(skb, (unsigned int)length);
	skb->ip_summed = CHECKSUM_NONE;
	__sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
	skb->transport_header = skb->network_header;
	err = -EFAULT;
	if (copy_from_iter(iph, length, &msg->msg_iter) != length)
		goto error_free;
	/* The header must describe what was given: its length within the packet, version 4. */
	iphlen = iph->ihl * 4U;
	err = -EINVAL;
	if (iphlen < sizeof(*iph) || iphlen > length || iph->version != 4)
		goto error_free;
	skb->transport_header = (u16)(skb->network_header + iphlen);
	if (!iph->saddr)
		iph->saddr = fl4->saddr;
	iph->tot_len = __builtin_bswap16((u16)length);
	/* A datagram that may not be fragmented here needs no identifier. */
	if (!iph->id && !((iph->frag_off & __builtin_bswap16(IP_DF)) && !skb->ignore_df))
		__ip_select_ident(net, iph, 1);
	/* An ICMP message with its whole header is counted by its type. */
	if (iph->protocol == IPPROTO_ICMP && length >= iphlen + 8)
		icmp_out_count(net, *skb_transport_header(skb));
	/* The header checksum is filled in on the way out. */
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	err = ip_local_out(net, sk, skb);
	if (err > 0)
		err = net_xmit_errno(err);
	if (err)
		goto error;
	return 0;

error_free:
	kfree_skb(skb);
error:
	IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	if (err == -ENOBUFS && !inet_sk(sk)->recverr)
		err = 0;
	return err;
}

/* One send of a raw socket: the user's message and its first bytes, held back for the flow. */
struct raw_frag_vec {
	struct msghdr *msg;
	union {
		struct icmphdr icmph;
		char c[1];
	} hdr;
	int hlen;
};

/* An ICMP socket's type and code come from the data; they choose the flow's policy. */
int raw_probe_proto_opt(struct raw_frag_vec *rfv, struct flowi4 *fl4)
{
	if (fl4->flowi4_proto != IPPROTO_ICMP)
		return 0;
	rfv->hlen = 2;
	if (copy_from_iter(rfv->hdr.c, (size_t)rfv->hlen, &rfv->msg->msg_iter) != (size_t)rfv->hlen)
		return -EFAULT;
	fl4->fl4_icmp_type = rfv->hdr.icmph.type;
	fl4->fl4_icmp_code = rfv->hdr.icmph.code;
	return 0;
}

/*
 * The copier of a raw send: the bytes held back come from their copy (so
 * what leaves is what the flow was routed by), the rest from the message.
 */
int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *rfv = static_cast<struct raw_frag_vec *>(from);

	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset;

		if (copy > len)
			copy = len;
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			memcpy(to, rfv->hdr.c + offset, (size_t)copy);
		} else {
			__wsum csum = csum_partial(rfv->hdr.c + offset, copy, 0);

			memcpy(to, rfv->hdr.c + offset, (size_t)copy);
			skb->csum = csum_block_add_ext(skb->csum, csum, odd, copy);
		}
		odd = 0;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
		offset += copy;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipcm_cookie ipc = {};
	IpCmsgOptions cmsg_opts;
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	__be32 daddr, saddr;
	u8 tos;
	int err;

	struct raw_frag_vec rfv = {};
	struct ip_options_data opt_copy;
	__be32 faddr;
	/* Read once: the flow and the way the datagram is built must agree. */
	const bool hdrincl = READ_ONCE(inet->hdrincl);

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (msg->msg_namelen) {
		auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			__pr_once(pr_info, "%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
			if (usin->sin_family)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}
	sockcm_init(&ipc.sockc, sk);
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;
	ipc.tos = -1;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		cmsg_opts.take(ipc.opt);
		if (err)
			return err;
	}
	/* Without options of its own the send carries a copy of the socket's. */
	if (!ipc.opt)
		ipc.opt = inet_sk_opt_copy(inet, &opt_copy);
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;
	if (ipc.opt) {
		/* A header the user built has no room for options of ours. */
		if (hdrincl)
			return -EINVAL;
		/* A source route sends to its first hop; the destination waits in the last slot. */
		if (ipc.opt->opt.srr) {
			if (!daddr)
				return -EINVAL;
			faddr = ipc.opt->opt.faddr;
		}
	}
	tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & IPTOS_TOS_MASK);
	/* Kept to directly connected destinations: the on-link bit. */
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE))
		tos |= 1;
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}
	/*
	 * A header of the user's own may name another destination than the
	 * send: the route's next hop is the send's (a route of its own).
	 */
	flowi4_init_output(&fl4, ipc.oif, ipc.sockc.mark, tos, RT_SCOPE_UNIVERSE,
			   (u8)(hdrincl ? (unsigned int)IPPROTO_RAW : sk->sk_protocol),
			   (u8)(inet_sk_flowi_flags(sk) | (hdrincl ? FLOW_F_ANYSRC | FLOW_F_KNOWN_NEXTHOP : 0)), faddr,
			   saddr, 0, 0);
	if (!hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		err = raw_probe_proto_opt(&rfv, &fl4);
		if (err)
			return err;
	}
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;
	if (msg->msg_flags & MSG_CONFIRM) {
		ipv4_confirm_neigh(rt, fl4.daddr);
		/* A probe of no length only confirms. */
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto done;
		}
	}
	/* The stamps the socket or this send asked for. */
	__sock_tx_timestamp(ipc.sockc.tsflags, &ipc.tx_flags);
	if (hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg, len, rt, msg->msg_flags, &ipc.sockc);
	} else {
		/* The data joins the datagram MSG_MORE keeps corked; the last piece sends it. */
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt, msg->msg_flags);
		if (err) {
			ip_flush_pending_frames(sk);
		} else if (!(msg->msg_flags & MSG_MORE)) {
			err = ip_push_pending_frames(sk, &fl4);
			/* A full queue below is not this send's failure unless the socket asked to hear of it. */
			if (err == -ENOBUFS && !inet->recverr)
				err = 0;
		}
		release_sock(sk);
	}
done:
	if (rt)
		ip_rt_put(rt);
	if (err < 0)
		return err;
	return (int)len;
}

int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	size_t copied = 0;
	int err = -EOPNOTSUPP;
	auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
	struct sk_buff *skb;

	if (flags & MSG_OOB)
		return err;
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto done;
	sock_recv_ts_and_drops(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		sin->sin_port = 0;
		memset(&sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	if (flags & MSG_TRUNC)
		copied = skb->len;
done:
	skb_free_datagram(sk, skb);
	return err ? err : (int)copied;
}

int raw_sk_init(struct sock *sk)
{
	struct raw_sock *rp = raw_sk(sk);

	if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
		memset(&rp->filter, 0, sizeof(rp->filter));
	sock_set_flag(sk, SOCK_RCU_FREE);
	return 0;
}

void raw_close(struct sock *sk, long)
{
	/* Leaving the router-alert chain also detaches a multicast routing daemon. */
	ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

/* A datagram still corked when the socket goes is dropped with it. */
void raw_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip_flush_pending_frames(sk);
	release_sock(sk);
}

/* The raw level: the ICMP filter of an ICMP socket. */
int do_raw_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	if (optlen > sizeof(struct icmp_filter))
		optlen = sizeof(struct icmp_filter);
	if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

int raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	return do_raw_setsockopt(sk, optname, optval, optlen);
}

int compat_raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return compat_ip_setsockopt(sk, level, optname, optval, optlen);
	return do_raw_setsockopt(sk, optname, optval, optlen);
}

int do_raw_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	int len;

	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp_filter))
		len = sizeof(struct icmp_filter);
	if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	return do_raw_getsockopt(sk, optname, optval, optlen);
}

int compat_raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_RAW)
		return compat_ip_getsockopt(sk, level, optname, optval, optlen);
	return do_raw_getsockopt(sk, optname, optval, optlen);
}

int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	if (cmd == TIOCOUTQ || cmd == TIOCINQ)
		return inet_queue_ioctl(sk, cmd, arg, 0);
	return ipmr_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

int compat_raw_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	/* The queue sizes read alike: the native call answers them. */
	if (cmd == TIOCOUTQ || cmd == TIOCINQ)
		return -ENOIOCTLCMD;
	return ipmr_compat_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

int raw_get_port(struct sock *, unsigned short)
{
	return 0;
}

int raw_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

} // namespace

struct proto raw_prot = {
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = raw_disconnect,
	.ioctl = raw_ioctl,
	.init = raw_sk_init,
	.destroy = raw_destroy,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.compat_setsockopt = compat_raw_setsockopt,
	.compat_getsockopt = compat_raw_getsockopt,
	.compat_ioctl = compat_raw_ioctl,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.get_port = raw_get_port,
	.obj_size = sizeof(struct raw_sock),
	.name = "RAW",
};
EXPORT_SYMBOL(raw_prot);

/* raw_local_deliver past its look at the bucket, which held a socket. */
int __raw_local_deliver(struct sk_buff *skb, int protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	struct sock *sk;
	int delivered = 0;

	rcu_read_lock();
	const int dif = skb->dev->ifindex;
	sk = __raw_v4_lookup(net, raw_bucket_first(head), (unsigned short)protocol, iph->saddr, iph->daddr, dif);
	for (; sk; sk = __raw_v4_lookup(net, raw_next_of(sk), (unsigned short)protocol, iph->saddr, iph->daddr, dif)) {
		delivered = 1;
		if (protocol == IPPROTO_ICMP && raw_icmp_filtered(sk, skb))
			continue;
		if (!ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif))
			continue;
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

		if (clone) {
			skb_dst_force(clone);
			bh_lock_sock(sk);
			raw_rcv(sk, clone);
			bh_unlock_sock(sk);
		}
	}
	rcu_read_unlock();
	return delivered;
}
EXPORT_SYMBOL(__raw_local_deliver);

void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct net *net = dev_net(skb->dev);
	struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	struct sock *sk;

	rcu_read_lock();
	/* The quoted datagram went from us (saddr) to its destination (daddr). */
	const int dif = skb->dev->ifindex;
	sk = __raw_v4_lookup(net, raw_bucket_first(head), (unsigned short)protocol, iph->daddr, iph->saddr, dif);
	for (; sk; sk = __raw_v4_lookup(net, raw_next_of(sk), (unsigned short)protocol, iph->daddr, iph->saddr, dif))
		raw_err(sk, skb, info);
	rcu_read_unlock();
}
EXPORT_SYMBOL(raw_icmp_error);

/* Raw sockets of both families are hashed by protocol number alone; each family keeps its own table. */
void raw_hashinfo_init(struct raw_hashinfo *h)
{
	spin_lock_init(&h->lock);
	for (auto &head : h->ht)
		INIT_HLIST_HEAD(&head);
}
EXPORT_SYMBOL(raw_hashinfo_init);

int raw_hashinfo_add(struct raw_hashinfo *h, struct sock *sk)
{
	struct hlist_head *head = &h->ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];

	SpinLockIrqSave g(h->lock);
	sk_add_node_rcu(sk, head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	return 0;
}
EXPORT_SYMBOL(raw_hashinfo_add);

void raw_hashinfo_del(struct raw_hashinfo *h, struct sock *sk)
{
	SpinLockIrqSave g(h->lock);
	if (sk_del_node_init_rcu(sk))
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}
EXPORT_SYMBOL(raw_hashinfo_del);

/* ---- /proc/net/raw ---- */

namespace {

struct raw_iter_state *raw_seq_private(struct seq_file *seq)
{
	return static_cast<struct raw_iter_state *>(seq->private_);
}

struct sock *raw_first_from(struct seq_file *seq, struct sock *sk)
{
	struct raw_iter_state *state = raw_seq_private(seq);
	struct net *net = seq_file_net(seq);

	for (;;) {
		while (sk && !net_eq(sock_net(sk), net))
			sk = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)), struct sock, sk_node);
		if (sk || ++state->bucket >= (int)RAW_HTABLE_SIZE)
			return sk;
		sk = hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(&state->h->ht[state->bucket])), struct sock,
				      sk_node);
	}
}

struct sock *raw_get_first(struct seq_file *seq)
{
	struct raw_iter_state *state = raw_seq_private(seq);

	state->bucket = 0;
	return raw_first_from(seq, hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(&state->h->ht[0])),
						    struct sock, sk_node));
}

struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
	return raw_first_from(seq, hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&sk->sk_node)), struct sock,
						    sk_node));
}

int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops\n");
		return 0;
	}
	auto *sp = static_cast<struct sock *>(v);
	const struct inet_sock *inet = inet_sk(sp);

	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
		   raw_seq_private(seq)->bucket, inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, 0,
		   sp->sk_state, sk_wmem_alloc_get(sp), atomic_read(&sp->sk_rmem_alloc), 0, 0UL, 0,
		   from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
	return 0;
}

constinit const struct seq_operations raw_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw_seq_show,
};

int raw_v4_seq_open(struct inode *inode, struct file *file)
{
	return raw_seq_open(inode, file, &raw_v4_hashinfo, &raw_seq_ops);
}

constinit const struct file_operations raw_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw_v4_seq_open,
	.release = seq_release_net,
};

int raw_init_net(struct net *net)
{
	return proc_create("raw", 0444, net->proc_net, &raw_seq_fops) ? 0 : -ENOMEM;
}

void raw_exit_net(struct net *net)
{
	remove_proc_entry("raw", net->proc_net);
}

constinit struct pernet_operations raw_net_ops = {
	.init = raw_init_net,
	.exit = raw_exit_net,
};

} // namespace

/* The listing walks the table under RCU from start to stop; the reader's namespace only. */
void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *sk = raw_get_first(seq);

	for (loff_t i = 1; sk && i < *pos; i++)
		sk = raw_get_next(seq, sk);
	return sk;
}
EXPORT_SYMBOL_GPL(raw_seq_start);

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return v == SEQ_START_TOKEN ? raw_get_first(seq) : raw_get_next(seq, static_cast<struct sock *>(v));
}
EXPORT_SYMBOL_GPL(raw_seq_next);

void raw_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(raw_seq_stop);

int raw_seq_open(struct inode *inode, struct file *file, struct raw_hashinfo *h, const struct seq_operations *ops)
{
	int err = seq_open_net(inode, file, ops, sizeof(struct raw_iter_state));

	if (err < 0)
		return err;
	raw_seq_private(static_cast<struct seq_file *>(file->private_data))->h = h;
	return 0;
}
EXPORT_SYMBOL_GPL(raw_seq_open);

int raw_proc_init(void)
{
	return register_pernet_subsys(&raw_net_ops);
}

void raw_proc_exit(void)
{
	unregister_pernet_subsys(&raw_net_ops);
}

void raw_init(void)
{
	raw_hashinfo_init(&raw_v4_hashinfo);
	if (raw_proc_init())
		pr_err("IPv4: cannot create /proc/net/raw\n");
}
