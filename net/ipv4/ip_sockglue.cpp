/*
 * IP-level socket options, the control messages of sends and receives, and
 * the error queue that IP_RECVERR sockets read ICMP errors from.
 */
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/inet_ecn.h>
#include <net/ipv6.h>
#include <net/ip_fib.h>
#include <varno/ipv6.h>
#include <varno/igmp.h>
#include <varno/inetdevice.h>
#include <varno/rtnetlink.h>
#include <net/icmp.h>
#include <net/route.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/sock_opts.h>
#include <varno/netfilter.h>
#include <varno/scm.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/net_namespace.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/export.h>
#include <varno/datagram.h>
#include <uapi/varno/errqueue.h>
#include <uapi/varno/mroute.h>
#include <net/ipmr.h>
#include <net/raw.h>
#include <net/errqueue.h>

namespace {

int skb_copy_to_msg(struct sk_buff *skb, struct msghdr *msg, int len)
{
	return skb_copy_datagram_msg(skb, 0, msg, len);
}

} // namespace

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	struct sock_exterr_skb *serr;

	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmp_hdr(skb)->type;
	serr->ee.ee_code = icmp_hdr(skb)->code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	/* Where the quoted datagram was going; the offender is the ICMP message's sender. */
	serr->addr_offset = (u16)((u8 *)&reinterpret_cast<struct iphdr *>(skb->data)->daddr - skb_network_header(skb));
	serr->port = port;
	/* The payload of the quoted datagram is what the reader gets. */
	if (skb_pull(skb, (unsigned int)(payload - skb->data)) != nullptr) {
		skb_reset_transport_header(skb);
		if (sock_queue_err_skb(sk, skb) == 0)
			return;
	}
	kfree_skb(skb);
}
EXPORT_SYMBOL(ip_icmp_error);

void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;

	if (!inet_sk(sk)->recverr)
		return;
	skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	/* A bare header names the destination; the reader gets no data. */
	skb_put(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);

	memset(iph, 0, sizeof(*iph));
	iph->daddr = daddr;
	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_type = 0;
	serr->ee.ee_code = 0;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
	serr->port = port;
	skb_pull(skb, sizeof(struct iphdr));
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL(ip_local_error);

int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in offender;
	} errhdr;
	int err, copied;

	err = -EAGAIN;
	skb = sock_dequeue_err_skb(sk);
	if (!skb)
		goto out;
	copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_to_msg(skb, msg, copied);
	if (unlikely(err)) {
		kfree_skb(skb);
		return err;
	}
	__sock_recv_timestamp(msg, sk, skb);
	serr = SKB_EXT_ERR(skb);
	if (sin && serr->port) {
		sin->sin_family = AF_INET;
		memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
		sin->sin_port = serr->port;
		memset(&sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
	/* No offender (all zeros, no family) unless one is named below. */
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
		/* The reporting host, and what the datagram's receive would have said. */
		errhdr.offender.sin_family = AF_INET;
		errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	} else if (serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_CMSG) &&
		   skb->dev) {
		/* A stamped copy of a sent packet (an empty stamp has no device): its source and device. */
		errhdr.offender.sin_family = AF_INET;
		errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) {
			struct in_pktinfo info;

			info.ipi_ifindex = skb->dev->ifindex;
			info.ipi_spec_dst.s_addr = ip_hdr(skb)->saddr;
			info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
			put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
		}
	}
	put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	err = copied;
	consume_skb(skb);
out:
	return err;
}
EXPORT_SYMBOL(ip_recv_error);

const unsigned char ip_tos2prio[16] = { 0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };
EXPORT_SYMBOL(ip_tos2prio);

int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
	struct cmsghdr *cmsg;
	int err;

	for (cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		/* An IPv6 socket sending to a mapped peer may name the source as IPv6 does. */
		if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6 && cmsg->cmsg_type == IP6_OPT_PKTINFO) {
			struct in6_pktinfo info;

			if (cmsg->cmsg_len < CMSG_LEN(sizeof(info)))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			if (!ipv6_addr_v4mapped(&info.ipi6_addr))
				return -EINVAL;
			if (info.ipi6_ifindex)
				ipc->oif = info.ipi6_ifindex;
			ipc->addr = info.ipi6_addr.s6_addr32[3];
			continue;
		}
		if (cmsg->cmsg_level == SOL_SOCKET) {
			err = __sock_cmsg_send(sk, msg, cmsg, &ipc->sockc);
			if (err)
				return err;
			continue;
		}
		if (cmsg->cmsg_level != SOL_IP)
			continue;
		size_t dlen = cmsg->cmsg_len - CMSG_LEN(0);

		switch (cmsg->cmsg_type) {
		case IP_PKTINFO: {
			struct in_pktinfo info;

			if (dlen != sizeof(info))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			if (info.ipi_ifindex)
				ipc->oif = info.ipi_ifindex;
			ipc->addr = info.ipi_spec_dst.s_addr;
			break;
		}
		case IP_TTL: {
			int val;

			if (dlen != sizeof(int))
				return -EINVAL;
			memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			if (val < 1 || val > 255)
				return -EINVAL;
			ipc->ttl = (u8)val;
			break;
		}
		case IP_TOS: {
			int val;

			if (dlen == sizeof(int))
				memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
			else if (dlen == sizeof(u8))
				val = *static_cast<u8 *>(CMSG_DATA(cmsg));
			else
				return -EINVAL;
			if (val < 0 || val > 255)
				return -EINVAL;
			ipc->tos = (s16)val;
			ipc->priority = rt_tos2priority((u8)val);
			break;
		}
		case IP_RETOPTS:
			/* Options to send with the datagram: at most 40 bytes of them are read. */
			err = ip_options_get(sock_net(sk), &ipc->opt, static_cast<unsigned char *>(CMSG_DATA(cmsg)),
					     dlen < 40 ? (int)dlen : 40);
			if (err)
				return err;
			break;
		default:
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL(ip_cmsg_send);

/*
 * Record what IP_PKTINFO reports before the packet waits on a receive
 * queue, where its route is no longer kept: the interface it came in on
 * (not the loopback device's index for a packet looped back) and the local
 * address a reply would leave from. Only a packet with options keeps its
 * route, for the options' reply later.
 */
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
	struct in_pktinfo *pktinfo = PKTINFO_SKB_CB(skb);
	bool prepare = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) ||
		       (sk->sk_family == AF_INET6 && inet6_sk(sk) && inet6_sk(sk)->rxopt.bits.rxinfo);

	if (prepare && skb_rtable(skb)) {
		const struct rtable *rt = skb_rtable(skb);

		/* Index 1 is every namespace's loopback device. */
		if (pktinfo->ipi_ifindex == 1)
			pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
	} else {
		pktinfo->ipi_ifindex = 0;
		pktinfo->ipi_spec_dst.s_addr = 0;
	}
	if (IPCB(skb)->opt.optlen)
		skb_dst_force(skb);
	else
		skb_dst_drop(skb);
}
EXPORT_SYMBOL(ipv4_pktinfo_prepare);

namespace {

/* The security context the packet's label maps to, when the security modules give it one. */
void ip_cmsg_recv_security(struct msghdr *msg, struct sk_buff *skb)
{
	char *secdata;
	u32 seclen, secid;

	if (security_socket_getpeersec_dgram(nullptr, skb, &secid))
		return;
	if (security_secid_to_secctx(secid, &secdata, &seclen))
		return;
	put_cmsg(msg, SOL_IP, SCM_SECURITY, (int)seclen, secdata);
	security_release_secctx(secdata, seclen);
}

/* Where the packet was addressed: its destination and the transport's destination port. */
void ip_cmsg_recv_dstaddr(struct msghdr *msg, struct sk_buff *skb)
{
	const int end = (int)(skb_transport_header(skb) - skb->data) + 4;
	struct sockaddr_in sin = {};

	if (end > 0 && !pskb_may_pull(skb, (unsigned int)end))
		return;
	const __be16 *ports = reinterpret_cast<const __be16 *>(skb_transport_header(skb));

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
	sin.sin_port = ports[1];
	put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

/* The device's sum of the packet, less the payload bytes the reader skipped behind the transport header. */
void ip_cmsg_recv_checksum(struct msghdr *msg, struct sk_buff *skb, int tlen, int offset)
{
	__wsum csum = skb->csum;

	if (skb->ip_summed != CHECKSUM_COMPLETE)
		return;
	if (offset != 0) {
		const int tend_off = (int)(skb_transport_header(skb) - skb->data) + tlen;

		csum = csum_sub(csum, skb_checksum(skb, tend_off, offset, 0));
	}
	put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof(__wsum), &csum);
}

} // namespace

void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset)
{
	struct inet_sock *inet = inet_sk(sk);
	unsigned int flags = inet->cmsg_flags;

	/* In a fixed order; done as soon as nothing the socket asked for is left. */
	if (flags & IP_CMSG_PKTINFO) {
		/* Index and local address were recorded when the packet was queued. */
		struct in_pktinfo info = *PKTINFO_SKB_CB(skb);

		info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
		put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
		flags &= ~IP_CMSG_PKTINFO;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_TTL) {
		int ttl = ip_hdr(skb)->ttl;

		put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
		flags &= ~IP_CMSG_TTL;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_TOS) {
		put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
		flags &= ~IP_CMSG_TOS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RECVOPTS) {
		if (IPCB(skb)->opt.optlen)
			put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
		flags &= ~IP_CMSG_RECVOPTS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RETOPTS) {
		if (IPCB(skb)->opt.optlen) {
			/* The options as a reply would carry them, source route in the caller's order. */
			alignas(struct ip_options) unsigned char buf[sizeof(struct ip_options) + 40];
			struct ip_options *opt = reinterpret_cast<struct ip_options *>(buf);

			if (__ip_options_echo(sock_net(sk), opt, skb, &IPCB(skb)->opt)) {
				msg->msg_flags |= MSG_CTRUNC;
			} else {
				ip_options_undo(opt);
				put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->optlen, opt->__data);
			}
		}
		flags &= ~IP_CMSG_RETOPTS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_PASSSEC) {
		ip_cmsg_recv_security(msg, skb);
		flags &= ~IP_CMSG_PASSSEC;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_ORIGDSTADDR) {
		ip_cmsg_recv_dstaddr(msg, skb);
		flags &= ~IP_CMSG_ORIGDSTADDR;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_CHECKSUM)
		ip_cmsg_recv_checksum(msg, skb, tlen, offset);
}
EXPORT_SYMBOL(ip_cmsg_recv_offset);

namespace {

/* The flag options and the single-byte ones share one parse. */
int ip_flag_option(int optname)
{
	switch (optname) {
	case IP_PKTINFO:
		return IP_CMSG_PKTINFO;
	case IP_RECVTTL:
		return IP_CMSG_TTL;
	case IP_RECVTOS:
		return IP_CMSG_TOS;
	case IP_RECVOPTS:
		return IP_CMSG_RECVOPTS;
	case IP_RETOPTS:
		return IP_CMSG_RETOPTS;
	case IP_PASSSEC:
		return IP_CMSG_PASSSEC;
	case IP_RECVORIGDSTADDR:
		return IP_CMSG_ORIGDSTADDR;
	case IP_CHECKSUM:
		return IP_CMSG_CHECKSUM;
	default:
		return 0;
	}
}

/* The source and protocol-independent membership options; the rtnl and socket locks are held. */
bool ip_mc_filter_option(int optname)
{
	switch (optname) {
	case IP_BLOCK_SOURCE:
	case IP_UNBLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP:
	case IP_MSFILTER:
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_MSFILTER:
		return true;
	default:
		return false;
	}
}

/* An IPv4 address from a socket address of the request, or false when it is of another family. */
bool sockaddr_in4(const struct sockaddr_storage *ss, __be32 *addr)
{
	const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ss);

	if (sin->sin_family != AF_INET)
		return false;
	*addr = sin->sin_addr.s_addr;
	return true;
}

/* Source filters from a whole list: the counts are bounded before any memory is taken for them. */
int ip_set_msfilter(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);

	if (optlen < IP_MSFILTER_SIZE(0))
		return -EINVAL;
	if (optlen > (unsigned int)sysctl_optmem_max)
		return -ENOBUFS;
	auto *msf = static_cast<struct ip_msfilter *>(kmalloc(optlen, GFP_KERNEL));
	if (!msf)
		return -ENOBUFS;
	int err = -EFAULT;
	if (copy_from_user(msf, optval, optlen))
		goto out;
	err = -ENOBUFS;
	if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (u32)net->ipv4.sysctl_igmp_max_msf)
		goto out;
	err = -EINVAL;
	if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
		goto out;
	err = ip_mc_msfilter(sk, msf, 0);
out:
	kfree(msf);
	return err;
}

int mcast_set_msfilter(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);
	struct ip_msfilter *msf = nullptr;

	if (optlen < GROUP_FILTER_SIZE(0))
		return -EINVAL;
	if (optlen > (unsigned int)sysctl_optmem_max)
		return -ENOBUFS;
	auto *gsf = static_cast<struct group_filter *>(kmalloc(optlen, GFP_KERNEL));
	if (!gsf)
		return -ENOBUFS;
	int err = -EFAULT;
	if (copy_from_user(gsf, optval, optlen))
		goto out;
	err = -ENOBUFS;
	if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (u32)net->ipv4.sysctl_igmp_max_msf)
		goto out;
	err = -EINVAL;
	if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
		goto out;
	msf = static_cast<struct ip_msfilter *>(kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL));
	err = -ENOBUFS;
	if (!msf)
		goto out;
	err = -EADDRNOTAVAIL;
	if (!sockaddr_in4(&gsf->gf_group, &msf->imsf_multiaddr))
		goto out;
	msf->imsf_interface = 0;
	msf->imsf_fmode = gsf->gf_fmode;
	msf->imsf_numsrc = gsf->gf_numsrc;
	for (u32 i = 0; i < gsf->gf_numsrc; i++)
		if (!sockaddr_in4(&gsf->gf_slist[i], &msf->imsf_slist[i]))
			goto out;
	err = ip_mc_msfilter(sk, msf, (int)gsf->gf_interface);
out:
	kfree(msf);
	kfree(gsf);
	return err;
}

int ip_mc_filter_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	if (inet_sk(sk)->is_icsk)
		return -EPROTO;
	switch (optname) {
	case IP_BLOCK_SOURCE:
	case IP_UNBLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP: {
		struct ip_mreq_source mreqs;

		if (optlen != sizeof(mreqs))
			return -EINVAL;
		if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
			return -EFAULT;
		int omode = optname == IP_BLOCK_SOURCE || optname == IP_UNBLOCK_SOURCE ? MCAST_EXCLUDE : MCAST_INCLUDE;
		int add = optname == IP_BLOCK_SOURCE || optname == IP_ADD_SOURCE_MEMBERSHIP;

		if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
			/* A first source joins the group; a member adds the source. */
			struct ip_mreqn mreq = {};

			mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
			mreq.imr_address.s_addr = mreqs.imr_interface;
			int err = ip_mc_join_group(sk, &mreq);
			if (err && err != -EADDRINUSE)
				return err;
		}
		return ip_mc_source(add, omode, sk, &mreqs, 0);
	}
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		struct group_req greq;
		struct ip_mreqn mreq = {};

		if (optlen < sizeof(greq))
			return -EINVAL;
		if (copy_from_user(&greq, optval, sizeof(greq)))
			return -EFAULT;
		if (!sockaddr_in4(&greq.gr_group, &mreq.imr_multiaddr.s_addr))
			return -EINVAL;
		mreq.imr_ifindex = (int)greq.gr_interface;
		return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE: {
		struct group_source_req greqs;
		struct ip_mreq_source mreqs = {};

		if (optlen != sizeof(greqs))
			return -EINVAL;
		if (copy_from_user(&greqs, optval, sizeof(greqs)))
			return -EFAULT;
		if (!sockaddr_in4(&greqs.gsr_group, &mreqs.imr_multiaddr) ||
		    !sockaddr_in4(&greqs.gsr_source, &mreqs.imr_sourceaddr))
			return -EADDRNOTAVAIL;
		int omode = optname == MCAST_BLOCK_SOURCE || optname == MCAST_UNBLOCK_SOURCE ? MCAST_EXCLUDE
											       : MCAST_INCLUDE;
		int add = optname == MCAST_BLOCK_SOURCE || optname == MCAST_JOIN_SOURCE_GROUP;

		if (optname == MCAST_JOIN_SOURCE_GROUP) {
			struct ip_mreqn mreq = {};

			mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
			mreq.imr_ifindex = (int)greqs.gsr_interface;
			int err = ip_mc_join_group(sk, &mreq);
			if (err && err != -EADDRINUSE)
				return err;
		}
		return ip_mc_source(add, omode, sk, &mreqs, (int)greqs.gsr_interface);
	}
	case IP_MSFILTER:
		return ip_set_msfilter(sk, optval, optlen);
	case MCAST_MSFILTER:
		return mcast_set_msfilter(sk, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
}

/* The filter reads: the header the caller passes says how many sources it has room for. */
int ip_mc_filter_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen, int len)
{
	if (optname == IP_MSFILTER) {
		struct ip_msfilter msf;

		if (len < (int)IP_MSFILTER_SIZE(0))
			return -EINVAL;
		if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
			return -EFAULT;
		RtnlGuard rtnl;
		lock_sock(sk);
		int err = ip_mc_msfget(sk, &msf, reinterpret_cast<struct ip_msfilter __user *>(optval), optlen);
		release_sock(sk);
		return err;
	}
	struct group_filter gsf;

	if (len < (int)GROUP_FILTER_SIZE(0))
		return -EINVAL;
	if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	RtnlGuard rtnl;
	lock_sock(sk);
	int err = ip_mc_gsfget(sk, &gsf, reinterpret_cast<struct group_filter __user *>(optval), optlen);
	release_sock(sk);
	return err;
}

} // namespace

/*
 * The router-alert chain: raw sockets that see every router-alert packet
 * of their protocol this host would otherwise forward. The multicast
 * routing daemon's socket is on it, with a destructor that detaches the
 * daemon when the socket leaves the chain (by request or by closing).
 */
struct ip_ra_chain {
	struct ip_ra_chain __rcu *next;
	struct sock *sk;	/* cleared when the record leaves the chain */
	struct sock *saved_sk;	/* the socket whose reference the record holds */
	void (*destructor)(struct sock *sk);
	struct callback_head rcu;
};

namespace {
constinit struct ip_ra_chain __rcu *ip_ra_chain_head;
constinit DEFINE_SPINLOCK(ip_ra_lock);

/* The last reader of a record that left the chain is gone: the record and its socket reference go. */
void ip_ra_destroy_rcu(struct callback_head *head)
{
	struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);

	sock_put(ra->saved_sk);
	kfree(ra);
}
} // namespace

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	struct ip_ra_chain *ra, *new_ra = nullptr;
	struct ip_ra_chain __rcu **rap;

	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
		return -EINVAL;
	if (on) {
		new_ra = static_cast<struct ip_ra_chain *>(kmalloc(sizeof(*new_ra), GFP_KERNEL));
		if (!new_ra)
			return -ENOBUFS;
	}
	spin_lock_bh(&ip_ra_lock);
	for (rap = &ip_ra_chain_head; (ra = rcu_dereference_protected(*rap, true)) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		if (on) {
			spin_unlock_bh(&ip_ra_lock);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		RCU_INIT_POINTER(*rap, rcu_dereference_protected(ra->next, true));
		/* Readers that still find the record skip it from now on. */
		WRITE_ONCE(ra->sk, nullptr);
		spin_unlock_bh(&ip_ra_lock);
		if (ra->destructor)
			ra->destructor(sk);
		call_rcu(&ra->rcu, ip_ra_destroy_rcu);
		return 0;
	}
	if (!new_ra) {
		spin_unlock_bh(&ip_ra_lock);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->saved_sk = sk;
	new_ra->destructor = destructor;
	sock_hold(sk);
	RCU_INIT_POINTER(new_ra->next, ra);
	rcu_assign_pointer(*rap, new_ra);
	spin_unlock_bh(&ip_ra_lock);
	return 0;
}
EXPORT_SYMBOL(ip_ra_control);

/* Every router-alert socket of the packet's protocol gets it; 1 when one did (or it waits for its fragments). */
int ip_call_ra_chain(struct sk_buff *skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	struct sock *last = nullptr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);

	rcu_read_lock();
	for (struct ip_ra_chain *ra = rcu_dereference(ip_ra_chain_head); ra; ra = rcu_dereference(ra->next)) {
		struct sock *sk = READ_ONCE(ra->sk);

		if (!sk || inet_sk(sk)->inet_num != protocol || !net_eq(sock_net(sk), net) ||
		    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex))
			continue;
		if (ip_is_fragment(ip_hdr(skb))) {
			if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN)) {
				rcu_read_unlock();
				return 1;
			}
		}
		if (last) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2) {
				bh_lock_sock(last);
				raw_rcv(last, skb2);
				bh_unlock_sock(last);
			}
		}
		last = sk;
	}
	if (last) {
		bh_lock_sock(last);
		raw_rcv(last, skb);
		bh_unlock_sock(last);
		rcu_read_unlock();
		return 1;
	}
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(ip_call_ra_chain);

namespace {

int do_ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	int val = 0, err = 0;

	if (level != SOL_IP)
		return -ENOPROTOOPT;
	if (optname >= MRT_BASE && optname <= MRT_MAX)
		return ip_mroute_setsockopt(sk, optname, optval, optlen);
	if (optname == IP_IPSEC_POLICY || optname == IP_XFRM_POLICY) {
		/* A socket's own policy overrides the namespace's: only its administrator may set one. */
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		lock_sock(sk);
		err = xfrm_user_policy(sk, optname, reinterpret_cast<u8 __user *>(optval), (int)optlen);
		release_sock(sk);
		return err;
	}
	/* An empty integer option is a zero; the others check their length themselves, after their own refusals. */
	if (optlen >= sizeof(int)) {
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
	} else if (optlen >= sizeof(char)) {
		unsigned char ucval;

		if (get_user(ucval, reinterpret_cast<unsigned char __user *>(optval)))
			return -EFAULT;
		val = ucval;
	}

	/*
	 * Leaving the router-alert chain detaches a multicast routing daemon, whose teardown takes
	 * the rtnl lock; that lock ranks above the socket's (membership takes rtnl, then the socket),
	 * so the chain, which has a lock of its own, is changed without the socket's.
	 */
	if (optname == IP_ROUTER_ALERT)
		return ip_ra_control(sk, val ? 1 : 0, nullptr);

	/* Membership changes the interfaces' group lists, which the rtnl lock guards; it comes first. */
	const bool needs_rtnl =
		optname == IP_ADD_MEMBERSHIP || optname == IP_DROP_MEMBERSHIP || ip_mc_filter_option(optname);

	if (needs_rtnl)
		rtnl_lock();
	lock_sock(sk);
	switch (optname) {
	case IP_MULTICAST_IF: {
		struct ip_mreqn mreq = {};
		struct net_device *dev = nullptr;

		if (sk->sk_type == SOCK_STREAM || optlen < sizeof(struct in_addr)) {
			err = -EINVAL;
			break;
		}
		size_t len = optlen >= sizeof(struct ip_mreqn) ? sizeof(struct ip_mreqn)
			     : optlen >= sizeof(struct ip_mreq) ? sizeof(struct ip_mreq)
								  : sizeof(struct in_addr);
		if (copy_from_user(&mreq, optval, len)) {
			err = -EFAULT;
			break;
		}
		/* A bare address is the interface's; ip_mreq keeps it where ip_mreqn does. */
		if (len == sizeof(struct in_addr)) {
			mreq.imr_address = mreq.imr_multiaddr;
			mreq.imr_multiaddr.s_addr = 0;
		}
		if (!mreq.imr_ifindex) {
			if (mreq.imr_address.s_addr == 0) {
				inet->mc_index = 0;
				inet->mc_addr = 0;
				break;
			}
			dev = __ip_dev_find(sock_net(sk), mreq.imr_address.s_addr, true);
			if (dev)
				mreq.imr_ifindex = dev->ifindex;
		} else {
			dev = dev_get_by_index(sock_net(sk), mreq.imr_ifindex);
		}
		if (!dev) {
			err = -EADDRNOTAVAIL;
			break;
		}
		dev_put(dev);
		if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if) {
			err = -EINVAL;
			break;
		}
		inet->mc_index = mreq.imr_ifindex;
		inet->mc_addr = mreq.imr_address.s_addr;
		break;
	}
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		struct ip_mreqn mreq = {};

		if (inet->is_icsk) {
			err = -EPROTO;
			break;
		}
		if (optlen < sizeof(struct ip_mreq)) {
			err = -EINVAL;
			break;
		}
		if (copy_from_user(&mreq, optval,
				   optlen >= sizeof(struct ip_mreqn) ? sizeof(struct ip_mreqn) : sizeof(struct ip_mreq))) {
			err = -EFAULT;
			break;
		}
		if (optlen < sizeof(struct ip_mreqn))
			mreq.imr_ifindex = 0;
		err = optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
		break;
	}
	case IP_OPTIONS: {
		struct ip_options_rcu *old = inet->inet_opt;
		struct ip_options_rcu *opt = nullptr;
		const int old_len = old ? old->opt.optlen : 0;

		if (optlen > 40) {
			err = -EINVAL;
			break;
		}
		err = ip_options_get_from_user(sock_net(sk), &opt, reinterpret_cast<unsigned char __user *>(optval),
					       (int)optlen);
		if (err)
			break;
		/*
		 * A connection's segments leave room for the options: the new size
		 * counts from the next segment on (an IPv6 socket only once it is
		 * connected to an IPv4 peer).
		 */
		if (inet->is_icsk && (sk->sk_family == PF_INET ||
				      (!((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) &&
				       inet->inet_daddr != LOOPBACK4_IPV6))) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len - old_len + (opt ? opt->opt.optlen : 0));
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
		/*
		 * Senders copy the options under RCU without the socket's lock: the
		 * old block's grace period starts only once none can find it.
		 */
		rcu_assign_pointer(inet->inet_opt, opt);
		if (old)
			kfree_rcu(old, rcu);
		break;
	}
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PASSSEC:
	case IP_RECVORIGDSTADDR:
		if (val)
			inet->cmsg_flags |= (u16)ip_flag_option(optname);
		else
			inet->cmsg_flags &= (u16)~ip_flag_option(optname);
		break;
	case IP_CHECKSUM:
		/* One count per socket asking for the device's sum, however often it asks. */
		if (val) {
			if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
				inet->convert_csum++;
				inet->cmsg_flags |= IP_CMSG_CHECKSUM;
			}
		} else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
			if (inet->convert_csum > 0)
				inet->convert_csum--;
			inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
		}
		break;
	case IP_UNICAST_IF: {
		if (optlen != sizeof(int)) {
			err = -EINVAL;
			break;
		}
		const int ifindex = (int)__builtin_bswap32((u32)val);

		if (ifindex == 0) {
			inet->uc_index = 0;
			break;
		}
		struct net_device *dev = dev_get_by_index(sock_net(sk), ifindex);

		if (!dev) {
			err = -EADDRNOTAVAIL;
			break;
		}
		dev_put(dev);
		if (sk->sk_bound_dev_if) {
			err = -EINVAL;
			break;
		}
		inet->uc_index = ifindex;
		break;
	}
	case IP_TOS:
		/* A stream keeps the congestion bits it negotiated. */
		if (sk->sk_type == SOCK_STREAM) {
			val &= ~INET_ECN_MASK;
			val |= inet->tos & INET_ECN_MASK;
		}
		if (inet->tos != (u8)val) {
			inet->tos = (u8)val;
			sk->sk_priority = rt_tos2priority((u8)val);
			sk_dst_reset(sk);
		}
		break;
	case IP_TTL:
		if (optlen < 1 || val < -1 || val > 255 || val == 0) {
			err = -EINVAL;
			break;
		}
		inet->uc_ttl = (s16)val;
		break;
	case IP_HDRINCL:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->hdrincl = val ? 1 : 0;
		break;
	case IP_NODEFRAG:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->nodefrag = val ? 1 : 0;
		break;
	case IP_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT) {
			err = -EINVAL;
			break;
		}
		inet->pmtudisc = (u8)val;
		break;
	case IP_RECVERR:
		inet->recverr = !!val;
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		break;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM) {
			err = -EINVAL;
			break;
		}
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255) {
			err = -EINVAL;
			break;
		}
		inet->mc_ttl = (u8)val;
		break;
	case IP_MULTICAST_LOOP:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->mc_loop = !!val;
		break;
	case IP_MULTICAST_ALL:
		if (optlen < 1 || (val != 0 && val != 1)) {
			err = -EINVAL;
			break;
		}
		inet->mc_all = val;
		break;
	case IP_FREEBIND:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->freebind = !!val;
		break;
	case IP_TRANSPARENT:
		if (!!val && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			err = -EPERM;
			break;
		}
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->transparent = !!val;
		break;
	case IP_BIND_ADDRESS_NO_PORT:
		inet->bind_address_no_port = val ? 1 : 0;
		break;
	case IP_MINTTL:
		if (optlen < 1 || val < 0 || val > 255) {
			err = -EINVAL;
			break;
		}
		inet->min_ttl = (u8)val;
		break;
	default:
		err = ip_mc_filter_option(optname) ? ip_mc_filter_setsockopt(sk, optname, optval, optlen) : -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	return err;
}

/* Options no netfilter module answers for when IP itself does not know them. */
bool ip_own_option(int optname)
{
	return optname == IP_HDRINCL || optname == IP_IPSEC_POLICY || optname == IP_XFRM_POLICY ||
	       (optname >= MRT_BASE && optname <= MRT_MAX);
}

} // namespace

int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	int err;

	if (level != SOL_IP)
		return -ENOPROTOOPT;
	err = do_ip_setsockopt(sk, level, optname, optval, optlen);
	/* The options of netfilter's modules (their tables, for one). */
	if (err == -ENOPROTOOPT && !ip_own_option(optname)) {
		lock_sock(sk);
		err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(ip_setsockopt);

int compat_ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	int err;

	if (level != SOL_IP)
		return -ENOPROTOOPT;
	/* The group requests have a 32-bit layout of their own. */
	if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER)
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, ip_setsockopt);
	err = do_ip_setsockopt(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && !ip_own_option(optname)) {
		lock_sock(sk);
		err = compat_nf_setsockopt(sk, PF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(compat_ip_setsockopt);

namespace {

int do_ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen, unsigned int)
{
	struct inet_sock *inet = inet_sk(sk);
	int val, len;

	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (optname >= MRT_BASE && optname <= MRT_MAX)
		return ip_mroute_getsockopt(sk, optname, optval, optlen);
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname == IP_MSFILTER || optname == MCAST_MSFILTER)
		return ip_mc_filter_getsockopt(sk, optname, optval, optlen, len);

	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		struct ip_options_data optbuf;
		struct ip_options *opt = &optbuf.opt.opt;
		struct ip_options_rcu *inet_opt = inet->inet_opt;

		opt->optlen = 0;
		if (inet_opt)
			memcpy(&optbuf, inet_opt, sizeof(struct ip_options_rcu) + inet_opt->opt.optlen);
		release_sock(sk);
		if (opt->optlen == 0)
			return put_user(0, optlen);
		ip_options_undo(opt);
		len = len < opt->optlen ? len : opt->optlen;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, opt->__data, (size_t)len))
			return -EFAULT;
		return 0;
	}
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PASSSEC:
	case IP_RECVORIGDSTADDR:
	case IP_CHECKSUM:
		val = (inet->cmsg_flags & ip_flag_option(optname)) != 0;
		break;
	case IP_UNICAST_IF:
		val = (int)__builtin_bswap32((u32)inet->uc_index);
		break;
	case IP_TOS:
		val = inet->tos;
		break;
	case IP_TTL:
		val = inet->uc_ttl == -1 ? sock_net(sk)->ipv4.sysctl_ip_default_ttl : inet->uc_ttl;
		break;
	case IP_HDRINCL:
		val = inet->hdrincl;
		break;
	case IP_NODEFRAG:
		val = inet->nodefrag;
		break;
	case IP_MTU_DISCOVER:
		val = inet->pmtudisc;
		break;
	case IP_MTU: {
		struct dst_entry *dst = sk_dst_get(sk);

		val = 0;
		if (dst) {
			val = (int)dst_mtu(dst);
			dst_release(dst);
		}
		if (!val) {
			release_sock(sk);
			return -ENOTCONN;
		}
		break;
	}
	case IP_RECVERR:
		val = inet->recverr;
		break;
	case IP_MULTICAST_TTL:
		val = inet->mc_ttl;
		break;
	case IP_MULTICAST_IF: {
		__be32 addr = inet->mc_addr;

		release_sock(sk);
		len = len < (int)sizeof(addr) ? len : (int)sizeof(addr);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &addr, (size_t)len))
			return -EFAULT;
		return 0;
	}
	case IP_MULTICAST_LOOP:
		val = inet->mc_loop;
		break;
	case IP_MULTICAST_ALL:
		val = inet->mc_all;
		break;
	case IP_FREEBIND:
		val = inet->freebind;
		break;
	case IP_TRANSPARENT:
		val = inet->transparent;
		break;
	case IP_BIND_ADDRESS_NO_PORT:
		val = inet->bind_address_no_port;
		break;
	case IP_MINTTL:
		val = inet->min_ttl;
		break;
	default:
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	release_sock(sk);

	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = (unsigned char)val;

		len = 1;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &ucval, 1))
			return -EFAULT;
	} else {
		len = len < (int)sizeof(int) ? len : (int)sizeof(int);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &val, (unsigned long)len))
			return -EFAULT;
	}
	return 0;
}

/* A netfilter module's answer to an option IP does not know: its length written back. */
int ip_nf_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen, bool compat)
{
	int len;

	if (get_user(len, optlen))
		return -EFAULT;
	lock_sock(sk);
	int err = compat ? compat_nf_getsockopt(sk, PF_INET, optname, optval, &len)
			 : nf_getsockopt(sk, PF_INET, optname, optval, &len);
	release_sock(sk);
	if (err >= 0)
		err = put_user(len, optlen);
	return err;
}

} // namespace

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	int err = do_ip_getsockopt(sk, level, optname, optval, optlen, 0);

	if (err == -ENOPROTOOPT && !(optname >= MRT_BASE && optname <= MRT_MAX))
		err = ip_nf_getsockopt(sk, optname, optval, optlen, false);
	return err;
}
EXPORT_SYMBOL(ip_getsockopt);

int compat_ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (optname == MCAST_MSFILTER)
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, ip_getsockopt);
	int err = do_ip_getsockopt(sk, level, optname, optval, optlen, MSG_CMSG_COMPAT);

	if (err == -ENOPROTOOPT && !(optname >= MRT_BASE && optname <= MRT_MAX))
		err = ip_nf_getsockopt(sk, optname, optval, optlen, true);
	return err;
}
EXPORT_SYMBOL(compat_ip_getsockopt);
