/*
 * Raw IPv6 sockets: every socket of a protocol gets a copy of each packet
 * of that next header delivered here, from that header on (ICMPv6 sockets
 * through their type filter), and sends datagrams whose payload the user
 * builds, with the checksum filled in where the socket asks (always, at
 * offset 2, for ICMPv6).
 *
 * A socket of protocol IPPROTO_RAW (or one with IP6_OPT_HDRINCL) sends the
 * IPv6 header its user wrote.
 */
#include <net/ip6mr.h>
#include <varno/ipv6.h>
#include <net/ipv6_flowlabel.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/raw.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <varno/datagram.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/scm.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/etherdevice.h>
#include <varno/net_namespace.h>
#include <varno/spinlock.h>
#include <varno/checksum.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <net/raw.h>
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/ioctls.h>

namespace {

constinit struct raw_hashinfo raw_v6_hashinfo;

int raw6_hash_sk(struct sock *sk)
{
	return raw_hashinfo_add(&raw_v6_hashinfo, sk);
}

void raw6_unhash_sk(struct sock *sk)
{
	raw_hashinfo_del(&raw_v6_hashinfo, sk);
}

bool raw6_match(struct sock *sk, struct net *net, unsigned short num, const struct in6_addr *loc_addr,
		const struct in6_addr *rmt_addr, int dif)
{
	if (!net_eq(sock_net(sk), net) || inet_sk(sk)->inet_num != num)
		return false;
	if (!ipv6_addr_any(&sk->sk_v6_daddr) && !ipv6_addr_equal(&sk->sk_v6_daddr, rmt_addr))
		return false;
	if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
		return false;
	if (!ipv6_addr_any(&sk->sk_v6_rcv_saddr) && !ipv6_addr_equal(&sk->sk_v6_rcv_saddr, loc_addr) &&
	    !(ipv6_addr_is_multicast(loc_addr) && inet6_mc_check(sk, loc_addr, rmt_addr)))
		return false;
	return true;
}

/* The next socket after sk in its chain, or none. */
struct sock *raw6_chain_next(struct sock *sk)
{
	return hlist_entry_safe(rcu_dereference(hlist_next_rcu(&sk->sk_node)), struct sock, sk_node);
}

/* The first socket of the chain from sk on (under RCU) that takes the packet, or none. */
struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num, const struct in6_addr *loc_addr,
			     const struct in6_addr *rmt_addr, int dif)
{
	for (; sk; sk = raw6_chain_next(sk))
		if (raw6_match(sk, net, num, loc_addr, rmt_addr, dif))
			return sk;
	return nullptr;
}

/* The first socket of the protocol's chain, to start a lookup from. */
struct sock *raw6_chain_head(int nexthdr)
{
	return hlist_entry_safe(rcu_dereference(hlist_first_rcu(&raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)])),
				struct sock, sk_node);
}

/* Whether the socket's ICMPv6 filter blocks the message at the transport header. */
bool icmpv6_filter(const struct sock *sk, const struct sk_buff *skb)
{
	u8 head[4]; /* type, code and checksum */

	if (skb_copy_bits(skb, (int)(skb->transport_header - (skb->data - skb->head)), head, sizeof(head)))
		return true; /* shorter than an ICMPv6 header: nobody wants it */
	const u8 type = head[0];

	return (raw6_sk(sk)->filter.data[type >> 5] & (1U << (type & 31))) != 0;
}

int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *addr = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	int addr_type, err = 0;

	if (addr_len < 24)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EINVAL;
	addr_type = ipv6_addr_type(&addr->sin6_addr);
	if (addr_type == ADDR6T_MAPPED)
		return -EADDRNOTAVAIL;
	lock_sock(sk);
	if (sk->sk_state != TCP_CLOSE) {
		err = -EINVAL;
		goto out;
	}
	if (addr_type != ADDR6T_ANY) {
		struct net_device *dev = nullptr;
		/* The device the address names; the socket is bound to it only once the bind succeeds. */
		int bound_dev_if = sk->sk_bound_dev_if;

		if (addr_type & ADDR6T_LINKLOCAL) {
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				bound_dev_if = (int)addr->sin6_scope_id;
			if (!bound_dev_if) {
				err = -EINVAL;
				goto out;
			}
		}
		rcu_read_lock();
		if (bound_dev_if)
			dev = dev_get_by_index_rcu(sock_net(sk), bound_dev_if);
		if (bound_dev_if && !dev)
			err = -ENODEV;
		else if (!(addr_type & ADDR6T_MULTICAST) && !ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0) &&
			 !inet_sk(sk)->freebind && !inet_sk(sk)->transparent)
			err = -EADDRNOTAVAIL;
		rcu_read_unlock();
		if (err)
			goto out;
		sk->sk_bound_dev_if = bound_dev_if;
	}
	sk->sk_v6_rcv_saddr = addr->sin6_addr;
	if (!(addr_type & ADDR6T_MULTICAST))
		inet6_sk(sk)->saddr = addr->sin6_addr;
	sk_dst_reset(sk);
out:
	release_sock(sk);
	return err;
}

/*
 * A datagram whose IPv6 header the user wrote: sent as it is (the header is
 * not checked or rewritten, so its payload length is the user's too), never
 * fragmented.
 */
int rawv6_send_hdrinc(struct sock *sk, struct msghdr *msg, int length, struct flowi6 *fl6, struct dst_entry *dst,
		      unsigned int flags, const struct sockcm_cookie *sockc)
{
	struct net *net = sock_net(sk);
	struct net_device *dev = dst->dev;
	/* Counted on the route's device: the caller's route reference keeps its data. */
	struct inet6_dev *idev = ip6_dst_idev(dst);
	unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
	unsigned int tlen = dev->needed_tailroom;
	struct sk_buff *skb;
	int err;

	if ((unsigned int)length > READ_ONCE(dev->mtu)) {
		ipv6_local_error(sk, EMSGSIZE, fl6, READ_ONCE(dev->mtu));
		return -EMSGSIZE;
	}
	if (length < (int)sizeof(struct ipv6hdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		return 0;
	skb = sock_alloc_send_skb(sk, (unsigned long)length + hlen + tlen + 15, (flags & MSG_DONTWAIT) != 0, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, (int)hlen);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->priority = sk->sk_priority;
	skb->mark = sockc->mark;
	dst_hold(dst);
	skb_dst_set(skb, dst);
	skb_put(skb, (unsigned int)length);
	skb_reset_network_header(skb);
	skb->ip_summed = CHECKSUM_NONE;
	skb->transport_header = skb->network_header;
	if (ip_generic_getfrag(msg, reinterpret_cast<char *>(skb->data), 0, length, 0, skb) < 0) {
		kfree_skb(skb);
		return -EFAULT;
	}
	IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTREQUESTS);
	IP6_ADD_STATS(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, dst_output);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		goto error;
	return 0;
error:
	IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
	if (err == -ENOBUFS && !inet6_sk(sk)->recverr)
		err = 0;
	return err;
}

/* The message, with the head of its payload read ahead for the flow (hlen bytes of c). */
struct raw6_frag_vec {
	struct msghdr *msg;
	int hlen;
	char c[4];
};

/* ICMPv6 type and code, or the mobility header's type, belong to the flow: read them ahead. */
int rawv6_probe_proto_opt(struct raw6_frag_vec *rfv, struct flowi6 *fl6)
{
	int err = 0;

	switch (fl6->flowi6_proto) {
	case IPPROTO_ICMPV6:
		rfv->hlen = 2;
		if (copy_from_iter(rfv->c, 2, &rfv->msg->msg_iter) != 2)
			return -EFAULT;
		fl6->fl6_icmp_type = (u8)rfv->c[0];
		fl6->fl6_icmp_code = (u8)rfv->c[1];
		break;
	case IPPROTO_MH:
		rfv->hlen = 4;
		if (copy_from_iter(rfv->c, 4, &rfv->msg->msg_iter) != 4)
			return -EFAULT;
		fl6->fl6_mh_type = (u8)rfv->c[2];
		break;
	default:
		break;
	}
	return err;
}

/* The payload for assembly: the bytes read ahead first, then the rest of the message. */
int raw6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *rfv = static_cast<struct raw6_frag_vec *>(from);

	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;

		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			memcpy(to, rfv->c + offset, (size_t)copy);
		} else {
			memcpy(to, rfv->c + offset, (size_t)copy);
			skb->csum = csum_block_add_ext(skb->csum, csum_partial(to, copy, 0), odd, copy);
		}
		odd = 0;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

int rawv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct raw6_sock *rp = raw6_sk(sk);
	auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct flowi6 fl6 = {};
	struct in6_addr daddr;
	struct dst_entry *dst;
	struct ipcm6_cookie ipc6;
	struct sockcm_cookie sockc;
	int err;
	/* The label a send names, held until its datagram is built. */
	struct FlowLabelRef {
		struct ip6_flowlabel *fl = nullptr;
		~FlowLabelRef() { fl6_sock_release(fl); }
	} label;
	struct ipv6_txoptions opt_space;
	struct ipv6_txoptions *opt = nullptr, *opt_to_free = nullptr;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	ipcm6_init(&ipc6);
	sockcm_init(&sockc, sk);
	if (sin6) {
		if (msg->msg_namelen < 24)
			return -EINVAL;
		if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		/* The port field names the protocol: 0 for the socket's own, else it must be that one. */
		if (sin6->sin6_port && __builtin_bswap16(sin6->sin6_port) != inet->inet_num)
			return -EINVAL;
		daddr = sin6->sin6_addr;
		if (np->sndflow) {
			fl6.flowlabel = sin6->sin6_flowinfo & __builtin_bswap32(0x0FFFFFFF);
			if (fl6.flowlabel & IPV6_FLOWLABEL_MASK) {
				label.fl = fl6_sock_lookup(sk, fl6.flowlabel);
				if (!label.fl)
					return -EINVAL;
			}
		}
		if (msg->msg_namelen >= (int)sizeof(*sin6) && sin6->sin6_scope_id &&
		    __ipv6_addr_src_scope(__ipv6_addr_type(&daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
			fl6.flowi6_oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->sk_v6_daddr;
		fl6.flowlabel = np->flow_label;
	}
	if (ipv6_addr_v4mapped(&daddr))
		return -EINVAL;
	if (ipv6_addr_any(&daddr))
		ipv6_addr_set(&daddr, 0, 0, 0, __builtin_bswap32(1));
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.saddr = np->saddr;
	if (msg->msg_controllen) {
		memset(&opt_space, 0, sizeof(opt_space));
		opt_space.tot_len = sizeof(opt_space);
		ipc6.opt = &opt_space;
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6, &sockc);
		ipc6.opt = nullptr;
		if (err)
			return err;
		if ((fl6.flowlabel & IPV6_FLOWLABEL_MASK) && !label.fl) {
			label.fl = fl6_sock_lookup(sk, fl6.flowlabel);
			if (!label.fl)
				return -EINVAL;
		}
		if (opt_space.opt_nflen | opt_space.opt_flen)
			opt = &opt_space;
	}
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;
	if (!fl6.flowi6_oif && !ipv6_addr_loopback(&daddr) &&
	    __ipv6_addr_src_scope(__ipv6_addr_type(&daddr)) <= IPV6_ADDR_SCOPE_LINKLOCAL)
		return -EINVAL;
	fl6.flowi6_proto = (u8)inet->inet_num;
	fl6.flowi6_mark = sockc.mark;
	fl6.daddr = daddr;
	/* The user's header names the next hop itself: the route is only asked for the device. */
	if (inet->hdrincl)
		fl6.flowi6_flags |= FLOW_F_KNOWN_NEXTHOP;
	/* The checksum field must lie inside the datagram. */
	else if (rp->checksum && len < rp->offset + 2)
		return -EINVAL;
	/* The head of the payload read ahead for the flow: too short a message is -EFAULT. */
	struct raw6_frag_vec rfv = { msg, 0, {} };

	if (!inet->hdrincl) {
		if (len < (size_t)(fl6.flowi6_proto == IPPROTO_ICMPV6 ? 2 : fl6.flowi6_proto == IPPROTO_MH ? 4 : 0))
			return -EFAULT;
		err = rawv6_probe_proto_opt(&rfv, &fl6);
		if (err)
			return err;
	}
	/* A header the user builds carries whatever extension headers the user put in it. */
	if (inet->hdrincl) {
		opt = nullptr;
	} else {
		if (!opt)
			opt = opt_to_free = txopt_get(np);
		/* A held label's headers go with the datagram, the sender's destination options after them. */
		if (label.fl)
			opt = fl6_merge_options(&opt_space, label.fl, opt);
		opt = ipv6_fixup_options(&opt_space, opt);
	}
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);

	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		txopt_put(opt_to_free);
		return (int)PTR_ERR(dst);
	}
	ipcm6_fill_defaults(&ipc6, np, &daddr, dst);
	if (msg->msg_flags & MSG_CONFIRM) {
		ip6_confirm_neigh(dst, &fl6.daddr);
		/* A probe of no length only confirms. */
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			dst_release(dst);
			txopt_put(opt_to_free);
			return 0;
		}
	}
	if (inet->hdrincl) {
		err = rawv6_send_hdrinc(sk, msg, (int)len, &fl6, dst, msg->msg_flags, &sockc);
		dst_release(dst);
		return err ? err : (int)len;
	}
	ipc6.opt = opt;
	struct sk_buff *skb = ip6_make_skb(sk, raw6_getfrag, &rfv, (int)len, 0, &ipc6, &fl6, dst, msg->msg_flags, &sockc);

	dst_release(dst);
	txopt_put(opt_to_free);
	if (IS_ERR(skb))
		return (int)PTR_ERR(skb);
	if (!skb)
		return (int)len; /* a probe builds nothing and succeeds */
	/*
	 * A long datagram's further buffers hang on the fragment list: the
	 * checksum field may lie in any of them, and the sum covers them all.
	 */
	const int toff = (int)(skb_transport_header(skb) - skb->data);

	if (rp->checksum) {
		__sum16 csum = 0;

		skb_store_bits(skb, toff + rp->offset, &csum, sizeof(csum));
		csum = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, (u32)len, fl6.flowi6_proto,
				       skb_checksum(skb, toff, (int)len, 0));
		/* UDP-style: a computed 0 goes out as all ones. */
		if (csum == 0 && fl6.flowi6_proto == IPPROTO_UDP)
			csum = 0xffff;
		skb_store_bits(skb, toff + rp->offset, &csum, sizeof(csum));
	}
	err = ip6_send_skb(skb);
	if (err == -ENOBUFS && !np->recverr)
		err = 0;
	return err ? err : (int)len;
}

int rawv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	struct sk_buff *skb;
	unsigned int copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	if (inet6_sk(sk)->rxopt.bits.rxpmtu && READ_ONCE(inet6_sk(sk)->rxpmtu))
		return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);
	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	copied = skb->len;
	if (copied > len) {
		copied = (unsigned int)len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto out_free;
	if (sin6)
		ip6_datagram_recv_name(sin6, skb, 0, addr_len);
	__sock_recv_ts_and_drops(msg, sk, skb);
	if (inet6_sk(sk)->rxopt.all)
		ip6_datagram_recv_ctl(sk, msg, skb);
	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)skb->len;
out_free:
	skb_free_datagram(sk, skb);
	return err;
}

int rawv6_init_sk(struct sock *sk)
{
	struct raw6_sock *rp = raw6_sk(sk);

	sock_set_flag(sk, SOCK_RCU_FREE);
	if (inet_sk(sk)->inet_num == IPPROTO_ICMPV6) {
		rp->checksum = 1;
		rp->offset = 2;
	}
	return 0;
}

void rawv6_close(struct sock *sk, long)
{
	if (inet_sk(sk)->inet_num == IPPROTO_RAW)
		ip6_ra_control(sk, -1);
	ip6mr_sk_done(sk);
	sk_common_release(sk);
}

/* What a corked datagram held goes with the socket. */
void raw6_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip6_flush_pending_frames(sk);
	release_sock(sk);
	inet6_destroy_sock(sk);
}

int rawv6_seticmpfilter(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	if (optname != ICMP6_OPT_FILTER)
		return -EOPNOTSUPP;
	if (optlen > sizeof(struct icmp6_filter))
		optlen = sizeof(struct icmp6_filter);
	if (copy_from_user(&raw6_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

int rawv6_geticmpfilter(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	int len;

	if (optname != ICMP6_OPT_FILTER)
		return -EOPNOTSUPP;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if ((unsigned int)len > sizeof(struct icmp6_filter))
		len = sizeof(struct icmp6_filter);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &raw6_sk(sk)->filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int val;

	if (level == SOL_ICMPV6) {
		if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
			return -EOPNOTSUPP;
		return rawv6_seticmpfilter(sk, optname, optval, optlen);
	}
	if (level == SOL_RAW ||
	    (level == SOL_IPV6 && (optname == IP6_OPT_CHECKSUM || optname == IP6_OPT_HDRINCL))) {
		if (optname != IP6_OPT_CHECKSUM && optname != IP6_OPT_HDRINCL)
			return -ENOPROTOOPT;
		if (optlen < sizeof(int))
			return -EINVAL;
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
		if (optname == IP6_OPT_HDRINCL) {
			if (sk->sk_type != SOCK_RAW)
				return -EINVAL;
			inet_sk(sk)->hdrincl = val != 0;
			return 0;
		}
		/* ICMPv6 always carries its checksum at offset 2. */
		if (inet_sk(sk)->inet_num == IPPROTO_ICMPV6 && level == SOL_IPV6)
			return -EINVAL;
		if (inet_sk(sk)->inet_num == IPPROTO_ICMPV6)
			return val == 2 ? 0 : -EINVAL;
		if (val > 0 && (val & 1))
			return -EINVAL;
		if (val < 0) {
			rp->checksum = 0;
		} else {
			rp->checksum = 1;
			rp->offset = (u32)val;
		}
		return 0;
	}
	return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);

	if (level == SOL_ICMPV6) {
		if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
			return -EOPNOTSUPP;
		return rawv6_geticmpfilter(sk, optname, optval, optlen);
	}
	if (level == SOL_RAW ||
	    (level == SOL_IPV6 && (optname == IP6_OPT_CHECKSUM || optname == IP6_OPT_HDRINCL))) {
		int len, val;

		if (optname != IP6_OPT_CHECKSUM && optname != IP6_OPT_HDRINCL)
			return -ENOPROTOOPT;
		if (get_user(len, optlen))
			return -EFAULT;
		if (optname == IP6_OPT_HDRINCL)
			val = inet_sk(sk)->hdrincl;
		else
			val = rp->checksum ? (int)rp->offset : -1;
		len = (unsigned int)len < sizeof(int) ? len : (int)sizeof(int);
		if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

/* The raw socket's own options (ICMPv6 filter, checksum, header inclusion) are the same for 32-bit callers. */
bool rawv6_own_option(int level, int optname)
{
	return level == SOL_ICMPV6 || level == SOL_RAW ||
	       (level == SOL_IPV6 && (optname == IP6_OPT_CHECKSUM || optname == IP6_OPT_HDRINCL));
}

int compat_rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (rawv6_own_option(level, optname))
		return rawv6_setsockopt(sk, level, optname, optval, optlen);
	return compat_ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int compat_rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (rawv6_own_option(level, optname))
		return rawv6_getsockopt(sk, level, optname, optval, optlen);
	return compat_ipv6_getsockopt(sk, level, optname, optval, optlen);
}

int rawv6_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	if (cmd == TIOCOUTQ || cmd == TIOCINQ)
		return inet_queue_ioctl(sk, cmd, arg, 0);
	return ip6mr_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

int compat_rawv6_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	if (cmd == TIOCOUTQ || cmd == TIOCINQ)
		return inet_queue_ioctl(sk, (int)cmd, arg, 0);
	return ip6mr_compat_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

int rawv6_get_port(struct sock *, unsigned short)
{
	return 0;
}

int rawv6_disconnect(struct sock *sk, int)
{
	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	inet_sk(sk)->inet_dport = 0;
	sk->sk_v6_daddr = {};
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

} // namespace

int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
	int ret;

	/* A raw socket is no way around the inbound policy of its own or its namespace. */
	if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return 1;
	}
	/*
	 * A socket that has its protocol's checksum computed (ICMPv6, or one
	 * given a checksum offset) takes no packet whose sum is wrong. A sum
	 * still to be completed by a device was made on this host and never
	 * left it.
	 */
	if (raw6_sk(sk)->checksum && skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL) {
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);

		if (csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, (u8)inet_sk(sk)->inet_num,
				    skb_checksum(skb, 0, (int)skb->len, 0))) {
			atomic_inc(&sk->sk_drops);
			kfree_skb(skb);
			return 1;
		}
	}
	skb_dst_force(skb);
	bh_lock_sock(sk);
	ret = rawv6_rcv_skb(sk, skb);
	bh_unlock_sock(sk);
	return ret;
}
EXPORT_SYMBOL(rawv6_rcv);

struct proto rawv6_prot = {
	.close = rawv6_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = rawv6_disconnect,
	.ioctl = rawv6_ioctl,
	.init = rawv6_init_sk,
	.destroy = raw6_destroy,
	.setsockopt = rawv6_setsockopt,
	.getsockopt = rawv6_getsockopt,
	.compat_setsockopt = compat_rawv6_setsockopt,
	.compat_getsockopt = compat_rawv6_getsockopt,
	.compat_ioctl = compat_rawv6_ioctl,
	.sendmsg = rawv6_sendmsg,
	.recvmsg = rawv6_recvmsg,
	.bind = rawv6_bind,
	.backlog_rcv = rawv6_rcv_skb,
	.hash = raw6_hash_sk,
	.unhash = raw6_unhash_sk,
	.get_port = rawv6_get_port,
	.obj_size = sizeof(struct raw6_sock),
	.name = "RAWv6",
};
EXPORT_SYMBOL(rawv6_prot);

namespace {

/* The mobility-header filter: 0 delivers to the socket, positive skips it, negative ends the delivery. */
constinit mh_filter_t *mh_filter;

} // namespace

int rawv6_mh_filter_register(mh_filter_t *filter)
{
	rcu_assign_pointer(mh_filter, filter);
	return 0;
}
EXPORT_SYMBOL(rawv6_mh_filter_register);

int rawv6_mh_filter_unregister(mh_filter_t *filter)
{
	RCU_INIT_POINTER(mh_filter, nullptr);
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL(rawv6_mh_filter_unregister);

bool raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
	struct net *net = dev_net(skb->dev);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct sock *sk;
	bool delivered = false;

	/* Most packets find no raw socket of their protocol: nothing more to do for them. */
	if (hlist_empty(&raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)]))
		return false;
	rcu_read_lock();
	const int dif = inet6_iif(skb);

	for (sk = __raw_v6_lookup(net, raw6_chain_head(nexthdr), (unsigned short)nexthdr, daddr, saddr, dif); sk;
	     sk = __raw_v6_lookup(net, raw6_chain_next(sk), (unsigned short)nexthdr, daddr, saddr, dif)) {
		delivered = true;
		if (nexthdr == IPPROTO_ICMPV6 && icmpv6_filter(sk, skb))
			continue;
		if (nexthdr == IPPROTO_MH) {
			mh_filter_t *filter = rcu_dereference(mh_filter);
			int verdict = filter ? filter(sk, skb) : 0;

			if (verdict < 0)
				break;
			if (verdict > 0)
				continue;
		}
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

		if (clone) {
			/* The copy starts at the header the socket asked for. */
			skb_pull(clone, (unsigned int)(clone->transport_header - (clone->data - clone->head)));
			rawv6_rcv(sk, clone);
		}
	}
	rcu_read_unlock();
	return delivered;
}
EXPORT_SYMBOL(raw6_local_deliver);

void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int, __be32 info)
{
	const struct ipv6hdr *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	struct net *net = dev_net(skb->dev);
	struct sock *sk;

	rcu_read_lock();
	/* The quoted packet went from this host to the peer. */
	for (sk = __raw_v6_lookup(net, raw6_chain_head(nexthdr), (unsigned short)nexthdr, &hdr->saddr, &hdr->daddr,
				  inet6_iif(skb));
	     sk; sk = __raw_v6_lookup(net, raw6_chain_next(sk), (unsigned short)nexthdr, &hdr->saddr, &hdr->daddr,
				       inet6_iif(skb))) {
		struct ipv6_pinfo *np = inet6_sk(sk);

		if (!np->recverr && sk->sk_state != TCP_ESTABLISHED)
			continue;
		int err;
		bool harderr = icmpv6_err_convert(type, code, &err);

		if (type == ICMPV6_PKT_TOOBIG) {
			ip6_sk_update_pmtu(skb, sk, info);
			harderr = np->pmtudisc == IPV6_PMTUDISC_DO;
		}
		if (type == NDISC_REDIRECT) {
			ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark);
			continue;
		}
		if (np->recverr)
			ipv6_icmp_error(sk, skb, err, 0, __builtin_bswap32(info), skb->data);
		if (inet6_sk(sk)->recverr || (harderr && sk->sk_state == TCP_ESTABLISHED)) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
		}
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(raw6_icmp_error);

/* ---- /proc/net/raw6 ---- */

namespace {

int raw6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
			      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
		return 0;
	}
	auto *sp = static_cast<struct sock *>(v);

	ip6_dgram_sock_seq_show(seq, sp, inet_sk(sp)->inet_num, 0,
				static_cast<struct raw_iter_state *>(seq->private_)->bucket);
	return 0;
}

constinit const struct seq_operations raw6_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw6_seq_show,
};

int raw6_seq_open(struct inode *inode, struct file *file)
{
	return raw_seq_open(inode, file, &raw_v6_hashinfo, &raw6_seq_ops);
}

constinit const struct file_operations raw6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw6_seq_open,
	.release = seq_release_net,
};

int raw6_init_net(struct net *net)
{
	return proc_create("raw6", 0444, net->proc_net, &raw6_seq_fops) ? 0 : -ENOMEM;
}

void raw6_exit_net(struct net *net)
{
	remove_proc_entry("raw6", net->proc_net);
}

constinit struct pernet_operations raw6_net_ops = {
	.init = raw6_init_net,
	.exit = raw6_exit_net,
};

} // namespace

int raw6_proc_init(void)
{
	return register_pernet_subsys(&raw6_net_ops);
}

void raw6_proc_exit(void)
{
	unregister_pernet_subsys(&raw6_net_ops);
}

namespace {

/* Any protocol number: the socket's protocol is the next header it sends and takes. */
constinit struct inet_protosw rawv6_protosw = {
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP,
	.prot = &rawv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

} // namespace

int rawv6_init(void)
{
	raw_hashinfo_init(&raw_v6_hashinfo);
	inet6_register_protosw(&rawv6_protosw);
	return 0;
}

void rawv6_exit(void)
{
	inet6_unregister_protosw(&rawv6_protosw);
}
