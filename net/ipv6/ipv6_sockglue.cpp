/*
 * IPv6-level socket options (level 41) of every AF_INET6 socket: hop
 * limits, the v6-only flag, the receive control messages, path-MTU modes,
 * the multicast interface and loop flag, and the error-reporting flag.
 * The receive flags choose the ancillary data of datagram_recv_ctl.
 *
 * The router-alert chain: raw sockets that take forwarded packets with a
 * router-alert option of the value they chose.
 *
 * Group membership: the basic joins and leaves, the protocol-independent
 * group and source requests and whole source filters, under RTNL and the
 * socket lock.
 *
 * Address form conversion: a TCP or UDP socket connected to an IPv4-mapped
 * peer becomes the IPv4 socket it already is on the wire.
 *
 * Sticky extension headers: hop-by-hop options, destination options and
 * a routing header every packet of the socket carries, replaced one kind
 * at a time by building a new set.
 */
#include <varno/sock_opts.h>
#include <varno/netfilter.h>
#include <varno/ipv6.h>
#include <varno/scm.h>
#include <net/ip6_route.h>
#include <net/xfrm.h>
#include <varno/capability.h>
#include <varno/net_namespace.h>
#include <net/addrconf.h>
#include <net/udp.h>
#include <varno/sock.h>
#include <varno/netdevice.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/rwlock.h>
#include <varno/rtnetlink.h>
#include <varno/export.h>
#include <uapi/varno/in.h>
#include <net/ipv6_flowlabel.h>
#include <net/ip6mr.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/mld.h>
#include <varno/tcp.h>
#include <varno/inet_connection_sock.h>

// Head of a singly linked list guarded by ip6_ra_lock. ip6_ra_control keeps at most one entry per
// socket, and each entry it adds holds a reference on its socket.
constinit struct ip6_ra_chain *ip6_ra_chain;
constinit DEFINE_RWLOCK(ip6_ra_lock);

// A sel of 0 or more adds the socket with that value, a negative one takes it off. One scan serves
// both: it either meets the socket's entry or ends with rap at the last null link, which is where
// a new entry is hung.
int ip6_ra_control(struct sock *sk, int sel)
{
	struct ip6_ra_chain *ra, *new_ra = nullptr, **rap;
	unsigned long flags;

	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_RAW)
		return -ENOPROTOOPT;
	// Allocated before the lock is taken, since GFP_KERNEL may sleep and that is forbidden with
	// interrupts off. A failure is not acted on until the scan is over, so a socket already listed
	// still gets -EADDRINUSE.
	if (sel >= 0)
		new_ra = static_cast<struct ip6_ra_chain *>(kmalloc(sizeof(*new_ra), GFP_KERNEL));

	write_lock_irqsave(&ip6_ra_lock, flags);
	for (rap = &ip6_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		if (sel >= 0) {
			write_unlock_irqrestore(&ip6_ra_lock, flags);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		*rap = ra->next;
		write_unlock_irqrestore(&ip6_ra_lock, flags);
		// By now the entry is unlinked and the lock dropped: a walker holding the lock can no
		// longer reach it when the reference and the memory go.
		sock_put(sk);
		kfree(ra);
		return 0;
	}
	if (!new_ra) {
		write_unlock_irqrestore(&ip6_ra_lock, flags);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->sel = sel;
	new_ra->destructor = nullptr;
	new_ra->next = nullptr;
	*rap = new_ra;
	// Taken while the write lock is still held, so no reader sees the entry without its reference;
	// the removal branch above gives it back with sock_put.
	sock_hold(sk);
	write_unlock_irqrestore(&ip6_ra_lock, flags);
	return 0;
}
EXPORT_SYMBOL(ip6_ra_control);

namespace {

/* The hop limit a socket's unicast packets get when it set none. */
int default_hoplimit(struct sock *sk)
{
	// sk_dst_get returns the cached route with a reference, which has to be released after use.
	// With no route cached the constant stands.
	struct dst_entry *dst = sk_dst_get(sk);
	int val = IPV6_DEFAULT_HOPLIMIT;

	if (dst) {
		val = ip6_dst_hoplimit(dst);
		dst_release(dst);
	}
	return val;
}

/*
 * The source-address preferences: of each pair (temporary or public,
 * care-of or home, CGA or not) one, or neither; the chosen one replaces
 * its partner, an unchosen pair stays as it was.
 */
int ipv6_set_srcprefs(struct ipv6_pinfo *np, unsigned int val)
{
	// pref gathers the bits to set, mask loses the bits to clear. With TMP and COA stored, a
	// request for PUBLIC alone clears TMP, sets PUBLIC and leaves COA in place. Asking for TMP and
	// PUBLIC together matches no case and is refused.
	unsigned int pref = 0, mask = ~0U;

	switch (val & (IP6_PREFER_SRC_PUBLIC | IP6_PREFER_SRC_TMP | IP6_PREFER_SRC_PUBTMP_DEFAULT)) {
	case IP6_PREFER_SRC_PUBLIC:
		pref |= IPV6_PREFER_SRC_PUBLIC;
		mask &= ~(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
		break;
	case IP6_PREFER_SRC_TMP:
		pref |= IPV6_PREFER_SRC_TMP;
		mask &= ~(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
		break;
	// The default clears both bits and sets neither: having no bit is how it is stored, and
	// ipv6_get_srcprefs reads it back that way.
	case IP6_PREFER_SRC_PUBTMP_DEFAULT:
		mask &= ~(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
		break;
	case 0:
		break;
	default:
		return -EINVAL;
	}
	// One stored bit covers this pair. Home is the absence of COA, so HOME has only a bit to clear
	// and COA only a bit to set.
	switch (val & (IP6_PREFER_SRC_HOME | IP6_PREFER_SRC_COA)) {
	case IP6_PREFER_SRC_HOME:
		mask &= ~IPV6_PREFER_SRC_COA;
		break;
	case IP6_PREFER_SRC_COA:
		pref |= IPV6_PREFER_SRC_COA;
		break;
	case 0:
		break;
	default:
		return -EINVAL;
	}
	/* Nothing here tells CGAs from other addresses: either choice is taken and changes nothing. */
	switch (val & (IP6_PREFER_SRC_CGA | IP6_PREFER_SRC_NONCGA)) {
	case IP6_PREFER_SRC_CGA:
	case IP6_PREFER_SRC_NONCGA:
	case 0:
		break;
	default:
		return -EINVAL;
	}
	// Reached when all three groups were valid, so a refused request leaves the stored preferences
	// untouched.
	np->srcprefs = (u8)((np->srcprefs & mask) | pref);
	return 0;
}

// Translates the stored bits back into one flag of the temporary/public group and one of the
// care-of/home pair. A stored 0 therefore reads as PUBTMP_DEFAULT | HOME, not as 0. The CGA choice
// is not stored, so it is not reported either.
int ipv6_get_srcprefs(const struct ipv6_pinfo *np)
{
	int val = 0;

	if (np->srcprefs & IPV6_PREFER_SRC_TMP)
		val |= IP6_PREFER_SRC_TMP;
	else if (np->srcprefs & IPV6_PREFER_SRC_PUBLIC)
		val |= IP6_PREFER_SRC_PUBLIC;
	else
		val |= IP6_PREFER_SRC_PUBTMP_DEFAULT;
	if (np->srcprefs & IPV6_PREFER_SRC_COA)
		val |= IP6_PREFER_SRC_COA;
	else
		val |= IP6_PREFER_SRC_HOME;
	return val;
}

// Selects the requests that do_ipv6_setsockopt hands to mc_setsockopt. A number inside the range
// that has no case in mc_setsockopt_locked ends there in -ENOPROTOOPT.
inline bool mc_option(int optname)
{
	return optname == IP6_OPT_ADD_MEMBERSHIP || optname == IP6_OPT_DROP_MEMBERSHIP ||
	       (optname >= IP6_OPT_MCAST_JOIN_GROUP && optname <= IP6_OPT_MCAST_MSFILTER);
}

/* The group of a protocol-independent request: an IPv6 socket address, else null. */
const struct in6_addr *req_group(const struct sockaddr_storage *ss)
{
	if (ss->ss_family != AF_INET6)
		return nullptr;
	return &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
}

// Runs with RTNL and the socket lock held. Each case checks the length before copying, and works
// on the kernel copy from then on, so user memory changing meanwhile has no effect. For the
// fixed-size requests a longer buffer is accepted and its excess ignored.
int mc_setsockopt_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	switch (optname) {
	case IP6_OPT_ADD_MEMBERSHIP:
	case IP6_OPT_DROP_MEMBERSHIP: {
		struct ipv6_mreq mreq;

		if (optlen < sizeof(mreq))
			return -EINVAL;
		/* A connection has one peer: it takes no part in groups this way. */
		if (inet_sk(sk)->is_icsk)
			return -EPROTO;
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
		if (optname == IP6_OPT_ADD_MEMBERSHIP)
			return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
		return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	}
	case IP6_OPT_MCAST_JOIN_GROUP:
	case IP6_OPT_MCAST_LEAVE_GROUP: {
		struct group_req greq;
		const struct in6_addr *group;

		if (optlen < sizeof(greq))
			return -EINVAL;
		if (copy_from_user(&greq, optval, sizeof(greq)))
			return -EFAULT;
		group = req_group(&greq.gr_group);
		if (!group)
			return -EADDRNOTAVAIL;
		if (optname == IP6_OPT_MCAST_JOIN_GROUP)
			return ipv6_sock_mc_join(sk, (int)greq.gr_interface, group);
		return ipv6_sock_mc_drop(sk, (int)greq.gr_interface, group);
	}
	case IP6_OPT_MCAST_BLOCK_SOURCE:
	case IP6_OPT_MCAST_UNBLOCK_SOURCE:
	case IP6_OPT_MCAST_JOIN_SOURCE_GROUP:
	case IP6_OPT_MCAST_LEAVE_SOURCE_GROUP: {
		struct group_source_req greqs;
		int omode, add;

		if (optlen < sizeof(greqs))
			return -EINVAL;
		if (copy_from_user(&greqs, optval, sizeof(greqs)))
			return -EFAULT;
		if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
			return -EADDRNOTAVAIL;
		// The four requests come down to two arguments of ip6_mc_source: the filter mode the
		// request works in and whether the source is added or removed. Blocking adds to an EXCLUDE
		// list and unblocking removes from it; joining a source adds to an INCLUDE list and
		// leaving removes from it.
		if (optname == IP6_OPT_MCAST_BLOCK_SOURCE) {
			omode = MCAST_EXCLUDE;
			add = 1;
		} else if (optname == IP6_OPT_MCAST_UNBLOCK_SOURCE) {
			omode = MCAST_EXCLUDE;
			add = 0;
		} else if (optname == IP6_OPT_MCAST_JOIN_SOURCE_GROUP) {
			int err = ipv6_sock_mc_join(sk, (int)greqs.gsr_interface, req_group(&greqs.gsr_group));

			/* Joined already: the source is added to the membership there is. */
			if (err && err != -EADDRINUSE)
				return err;
			omode = MCAST_INCLUDE;
			add = 1;
		} else {
			omode = MCAST_INCLUDE;
			add = 0;
		}
		return ip6_mc_source(add, omode, sk, &greqs);
	}
	case IP6_OPT_MCAST_MSFILTER: {
		struct group_filter *gsf;
		int err;

		if (optlen < GROUP_FILTER_SIZE(0))
			return -EINVAL;
		// The caller's length becomes the allocation size, so the option-memory limit bounds it
		// before kmalloc.
		if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
			return -ENOBUFS;
		gsf = static_cast<struct group_filter *>(kmalloc(optlen, GFP_KERNEL));
		if (!gsf)
			return -ENOBUFS;
		err = -EFAULT;
		if (copy_from_user(gsf, optval, optlen))
			goto out_free;
		/* The count is checked before it is used to size anything. */
		err = -ENOBUFS;
		// The fixed bound keeps the size computed from the count below from wrapping in 32 bits;
		// the second bound is the configured limit on sources per filter.
		if (gsf->gf_numsrc >= 0x1ffffffU ||
		    gsf->gf_numsrc > (u32)READ_ONCE(sysctl_mld_max_msf))
			goto out_free;
		err = -EINVAL;
		// The claimed count must fit in the bytes actually copied. Without this test a count of 10
		// in a buffer holding 2 sources would send the filter code past the end of the allocation.
		if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
			goto out_free;
		err = ip6_mc_msfilter(sk, gsf);
out_free:
		kfree(gsf);
		return err;
	}
	default:
		return -ENOPROTOOPT;
	}
}

/* Options that change device groups: RTNL first, then the socket lock. */
int mc_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	int err;

	// The address-form and anycast paths of do_ipv6_setsockopt take the two locks in this same
	// order. A path taking them the other way round could deadlock against these.
	rtnl_lock();
	lock_sock(sk);
	err = mc_setsockopt_locked(sk, optname, optval, optlen);
	release_sock(sk);
	rtnl_unlock();
	return err;
}

// Only the fixed head of the filter is copied in here, enough to name the group. ip6_mc_msfget is
// handed the user pointers for the buffer and its length and answers through them, under the
// socket lock.
int mc_getsockopt_msfilter(struct sock *sk, char __user *optval, int __user *optlen)
{
	struct group_filter gsf;
	int len, err;

	if (get_user(len, optlen))
		return -EFAULT;
	// The cast keeps the comparison signed: unsigned, a length of -1 would count as huge and pass.
	if (len < (int)GROUP_FILTER_SIZE(0))
		return -EINVAL;
	if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	if (gsf.gf_group.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;
	lock_sock(sk);
	err = ip6_mc_msfget(sk, &gsf, reinterpret_cast<struct group_filter __user *>(optval), optlen);
	release_sock(sk);
	return err;
}

/* IP6_OPT_ADDRFORM to AF_INET: with RTNL and the socket lock held. */
int ipv6_addrform_to_inet(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);

	if (sk->sk_type == SOCK_RAW)
		return -ENOPROTOOPT;
	if (sk->sk_protocol != IPPROTO_TCP && sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE)
		return -ENOPROTOOPT;
	// A datagram socket with a pending IPv6 send holds data already laid out for IPv6, so the
	// change has to wait until that send is finished or dropped.
	if (sk->sk_protocol != IPPROTO_TCP && udp_sk(sk)->pending == AF_INET6)
		return -EBUSY;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (sk->sk_ipv6only || !ipv6_addr_v4mapped(&sk->sk_v6_daddr))
		return -EADDRNOTAVAIL;
	/* What only IPv6 sockets hold goes now: the IPv4 release knows nothing of it. */
	fl6_free_socklist(sk);
	__ipv6_sock_mc_close(sk);
	__ipv6_sock_ac_close(sk);
	// The exchange takes the buffer out of the socket in one step, so it cannot be both freed here
	// and picked up by someone else exchanging the same pointer.
	kfree_skb(AtomicRef<struct sk_buff *>(np->rxpmtu).exchange(nullptr));
	/* UDP-Lite stays UDP-Lite: its coverage settings are the IPv4 side's too. */
	struct proto *prot = sk->sk_protocol == IPPROTO_TCP	  ? &tcp_prot
			     : sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_prot
								  : &udp_prot;

	// The old protocol is read from sk_prot, so the counts must move before sk_prot is replaced
	// below. Both adjustments are made with bottom halves off.
	local_bh_disable();
	sock_prot_inuse_add(net, sk->sk_prot, -1);
	sock_prot_inuse_add(net, prot, 1);
	local_bh_enable();
	sk->sk_prot = prot;
	if (sk->sk_protocol == IPPROTO_TCP) {
		struct inet_connection_sock *icsk = inet_csk(sk);

		icsk->icsk_af_ops = &ipv4_specific;
		sk->sk_socket->ops = &inet_stream_ops;
		sk->sk_family = PF_INET;
		// Runs after the operations are switched, so the segment size is worked out for the IPv4
		// header, 20 bytes against IPv6's 40, from the path MTU already stored.
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	} else {
		sk->sk_socket->ops = &inet_dgram_ops;
		sk->sk_family = PF_INET;
	}
	/* The sticky headers are IPv6's: an IPv4 socket sends without them. */
	inet6_destroy_sock(sk);
	// The IPv6 part has just been torn down, so the socket's final destruction is left to the IPv4
	// routine alone.
	sk->sk_destruct = inet_sock_destruct;
	return 0;
}

/* The sticky header of kind optname from user memory; optlen 0 removes it. Socket lock held. */
int ipv6_set_sticky_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt;
	int err = 0;

	// A zero length means removal whatever pointer came with it. Any other length must be a
	// multiple of 8, the unit extension headers are measured in, and at most 2040, which is 255
	// units: 16 passes, 12 fails the multiple test and 2048 the limit.
	if (optlen == 0)
		optval = nullptr;
	else if (!optval)
		return -EINVAL;
	else if (optlen < sizeof(struct ipv6_opt_hdr) || optlen > 2040 || (optlen & 7))
		return -EINVAL;
	// The socket lock keeps other writers out, which is what allows this plain read. From here opt
	// names three sets in turn: the current one, the newly built one and, after
	// ipv6_update_options, the displaced one. The single release at the end thus drops the old set
	// on success and the new one on refusal.
	opt = rcu_dereference_protected(np->opt, true);
	opt = ipv6_renew_options(sk, opt, optname, reinterpret_cast<struct ipv6_opt_hdr __user *>(optval),
				 (int)optlen);
	if (IS_ERR(opt))
		return (int)PTR_ERR(opt);
	/* Of the routing headers only the home-address type may be sent. */
	if (optname == IP6_OPT_RTHDR && opt && opt->srcrt) {
		// Checked on the new set before it is installed. A type 2 header carries one 16-byte
		// address: hdrlen counts 8-byte units after the first 8 bytes, so 2 means 24 bytes in all,
		// with one segment left to visit.
		const struct ipv6_rt_hdr *rthdr = opt->srcrt;

		if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 || rthdr->segments_left != 1)
			err = -EINVAL;
	}
	if (!err)
		opt = ipv6_update_options(sk, opt);
	if (opt)
		ipv6_txopt_release(sk, opt);
	return err;
}

/*
 * The whole sticky set from ancillary data (the old interface): the items
 * are parsed in a copy held behind the new set, whose headers point into
 * it; optlen 0 drops the set. Socket lock held.
 */
int ipv6_set_pktoptions_locked(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct ipv6_txoptions *opt = nullptr;
	int err = 0;

	if (optlen > 65536)
		return -EINVAL;
	if (optlen) {
		// A single allocation charged to the socket, so releasing the set also frees the bytes its
		// headers point into. The length limit above keeps the sum small.
		opt = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, sizeof(*opt) + optlen, GFP_KERNEL));
		if (!opt)
			return -ENOBUFS;
		memset(opt, 0, sizeof(*opt));
		atomic_set(&opt->refcnt, 1);
		// The whole size is recorded because ipv6_txopt_release subtracts tot_len from the
		// socket's option memory: 64 bytes of ancillary data are charged, and later returned, as
		// sizeof(*opt) + 64.
		opt->tot_len = (int)(sizeof(*opt) + optlen);
		if (copy_from_user(opt + 1, optval, optlen)) {
			err = -EFAULT;
		} else {
			// The items go through the parser for ancillary send data, with a flow and cookies
			// that exist for this call alone. What it puts into them is discarded on return; only
			// the headers it records in opt, reached through ipc6.opt, are kept.
			struct msghdr msg = {};
			struct flowi6 fl6 = {};
			struct ipcm6_cookie ipc6;
			struct sockcm_cookie sockc;

			msg.msg_control = opt + 1;
			msg.msg_controllen = optlen;
			fl6.flowi6_oif = sk->sk_bound_dev_if;
			fl6.flowi6_mark = sk->sk_mark;
			ipcm6_init(&ipc6);
			ipc6.opt = opt;
			sockcm_init(&sockc, sk);
			err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6, &sockc);
		}
	}
	if (!err)
		opt = ipv6_update_options(sk, opt);
	if (opt)
		ipv6_txopt_release(sk, opt);
	return err;
}

// Returns the number of bytes copied, 0 when no such header is set, or -EFAULT; the caller writes
// a result of 0 or more back as the length. A buffer that is too short gets the start of the
// header and no error.
int ipv6_get_sticky_locked(struct sock *sk, int optname, char __user *optval, int len)
{
	struct ipv6_txoptions *opt = rcu_dereference_protected(inet6_sk(sk)->opt, true);
	const void *hdr = nullptr;

	if (opt) {
		switch (optname) {
		case IP6_OPT_HOPOPTS:
			hdr = opt->hopopt;
			break;
		case IP6_OPT_RTHDRDSTOPTS:
			hdr = opt->dst0opt;
			break;
		case IP6_OPT_RTHDR:
			hdr = opt->srcrt;
			break;
		// The caller passes four option kinds, so what is left for the default is IP6_OPT_DSTOPTS.
		default:
			hdr = opt->dst1opt;
			break;
		}
	}
	if (!hdr)
		return 0;
	/* Taken as unsigned: a negative length reads the whole header, never past it. */
	len = (int)min_t(unsigned int, (unsigned int)len, ipv6_optlen(static_cast<const struct ipv6_opt_hdr *>(hdr)));
	if (copy_to_user(optval, hdr, (unsigned long)len))
		return -EFAULT;
	return len;
}

// Requests that do their own locking come first and return early: those needing RTNL must take it
// before the socket lock. The rest run in the switch under the socket lock, where a case has to
// break and not return, or the lock would stay held. An answer of -ENOPROTOOPT has a meaning to
// the callers, which may then try netfilter.
int do_ipv6_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int val = 0, valbool, err = 0;

	if (optname == IP6_OPT_IPSEC_POLICY || optname == IP6_OPT_XFRM_POLICY) {
		/* A socket's own policy overrides the namespace's: only its administrator may set one. */
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		lock_sock(sk);
		err = xfrm_user_policy(sk, optname, reinterpret_cast<u8 __user *>(optval), (int)optlen);
		release_sock(sk);
		return err;
	}
	// A missing or short buffer is no error yet: val stays 0, because some options carry a
	// structure or nothing at all. Cases that insist on an int test optlen themselves.
	if (optval && optlen >= sizeof(int)) {
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
	}
	valbool = val != 0;
	if (optname >= MRT6_BASE && optname <= MRT6_MAX)
		return ip6_mroute_setsockopt(sk, optname, optval, optlen);
	// Refused before any lock is taken. The multicast-routing range has been matched already, so
	// this limit does not cut it off.
	if (optname >= 77)
		return -ENOPROTOOPT;
	if (mc_option(optname))
		return mc_setsockopt(sk, optname, optval, optlen);
	if (optname == IP6_OPT_ADDRFORM) {
		if (optlen < sizeof(int) || val != PF_INET)
			return -EINVAL;
		// The guard lets go of RTNL when the scope ends, after release_sock, so the locks are
		// undone in reverse order.
		RtnlGuard rtnl;
		lock_sock(sk);
		err = ipv6_addrform_to_inet(sk);
		release_sock(sk);
		return err;
	}
	if (optname == IP6_OPT_JOIN_ANYCAST || optname == IP6_OPT_LEAVE_ANYCAST) {
		struct ipv6_mreq mreq;

		if (optlen < sizeof(mreq))
			return -EINVAL;
		/* A connection has one peer: it answers for no anycast address. */
		if (inet_sk(sk)->is_icsk)
			return -EINVAL;
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
		RtnlGuard rtnl;
		lock_sock(sk);
		if (optname == IP6_OPT_JOIN_ANYCAST)
			err = ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
		else
			err = ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
		release_sock(sk);
		return err;
	}

	lock_sock(sk);
	switch (optname) {
	// These flags share one length check, and the inner switch picks the bit. A 2292 option has a
	// bit of its own beside that of its newer counterpart, so a socket can ask for either form or
	// for both.
	case IP6_OPT_2292PKTINFO:
	case IP6_OPT_RECVPKTINFO:
	case IP6_OPT_2292HOPLIMIT:
	case IP6_OPT_RECVHOPLIMIT:
	case IP6_OPT_RECVTCLASS:
	case IP6_OPT_RECVHOPOPTS:
	case IP6_OPT_2292HOPOPTS:
	case IP6_OPT_RECVDSTOPTS:
	case IP6_OPT_2292DSTOPTS:
	case IP6_OPT_RECVRTHDR:
	case IP6_OPT_2292RTHDR:
	case IP6_OPT_FLOWINFO:
	case IP6_OPT_FLOWINFO_SEND:
	case IP6_OPT_RECVORIGDSTADDR:
	case IP6_OPT_RECVERR:
	case IP6_OPT_RECVPATHMTU:
	case IP6_OPT_V6ONLY:
		if (optlen < sizeof(int)) {
			err = -EINVAL;
			break;
		}
		switch (optname) {
		case IP6_OPT_2292PKTINFO:
			np->rxopt.bits.rxoinfo = valbool;
			break;
		case IP6_OPT_RECVPKTINFO:
			np->rxopt.bits.rxinfo = valbool;
			break;
		case IP6_OPT_2292HOPLIMIT:
			np->rxopt.bits.rxohlim = valbool;
			break;
		case IP6_OPT_RECVHOPLIMIT:
			np->rxopt.bits.rxhlim = valbool;
			break;
		case IP6_OPT_RECVTCLASS:
			np->rxopt.bits.rxtclass = valbool;
			break;
		case IP6_OPT_RECVHOPOPTS:
			np->rxopt.bits.hopopts = valbool;
			break;
		case IP6_OPT_2292HOPOPTS:
			np->rxopt.bits.ohopopts = valbool;
			break;
		case IP6_OPT_RECVDSTOPTS:
			np->rxopt.bits.dstopts = valbool;
			break;
		case IP6_OPT_2292DSTOPTS:
			np->rxopt.bits.odstopts = valbool;
			break;
		case IP6_OPT_RECVRTHDR:
			np->rxopt.bits.srcrt = valbool;
			break;
		case IP6_OPT_2292RTHDR:
			np->rxopt.bits.osrcrt = valbool;
			break;
		case IP6_OPT_FLOWINFO:
			np->rxopt.bits.rxflow = valbool;
			break;
		case IP6_OPT_FLOWINFO_SEND:
			np->sndflow = valbool;
			break;
		case IP6_OPT_RECVORIGDSTADDR:
			np->rxopt.bits.rxorigdstaddr = valbool;
			break;
		case IP6_OPT_RECVPATHMTU:
			np->rxopt.bits.rxpmtu = valbool;
			break;
		case IP6_OPT_RECVERR:
			np->recverr = valbool;
			// Switching reporting off also empties the queue, so errors from before do not surface
			// if it is switched on again later.
			if (!val)
				skb_queue_purge(&sk->sk_error_queue);
			break;
		case IP6_OPT_V6ONLY:
			/* The flag decides which port space a bound socket shares: fixed once it has a port. */
			if (inet_sk(sk)->inet_num)
				err = -EINVAL;
			else
				sk->sk_ipv6only = valbool;
			break;
		}
		break;
	case IP6_OPT_FLOWLABEL_MGR:
		err = ipv6_flowlabel_opt(sk, optval, (int)optlen);
		break;
	case IP6_OPT_PKTINFO: {
		struct in6_pktinfo pkt;

		if (optlen < sizeof(pkt) || !optval) {
			err = -EINVAL;
			break;
		}
		if (copy_from_user(&pkt, optval, sizeof(pkt))) {
			err = -EFAULT;
			break;
		}
		/* A socket bound to a device sends through that one only. */
		if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if) {
			err = -EINVAL;
			break;
		}
		np->sticky_pktinfo.ipi6_ifindex = pkt.ipi6_ifindex;
		np->sticky_pktinfo.ipi6_addr = pkt.ipi6_addr;
		break;
	}
	case IP6_OPT_HOPOPTS:
	case IP6_OPT_RTHDRDSTOPTS:
	case IP6_OPT_DSTOPTS:
		/* Options the hops read are the raw-network holder's to set; a home-address route is anyone's. */
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW)) {
			err = -EPERM;
			break;
		}
		// The routing header enters below the capability test, so it skips it;
		// ipv6_set_sticky_locked limits what kind of routing header is accepted instead.
		[[fallthrough]];
	case IP6_OPT_RTHDR:
		err = ipv6_set_sticky_locked(sk, optname, optval, optlen);
		break;
	case IP6_OPT_2292PKTOPTIONS:
		err = ipv6_set_pktoptions_locked(sk, optval, optlen);
		break;
	case IP6_OPT_AUTOFLOWLABEL:
		np->autoflowlabel = valbool;
		// Records that the socket made a choice, even when the choice was 0, so that an explicit
		// "off" can be told from a flag never set.
		np->autoflowlabel_set = 1;
		break;
	case IP6_OPT_DONTFRAG:
		np->dontfrag = valbool;
		break;
	case IP6_OPT_ADDR_PREFERENCES:
		err = optlen < sizeof(int) ? -EINVAL : ipv6_set_srcprefs(np, (unsigned int)val);
		break;
	case IP6_OPT_MINHOPCOUNT:
		if (optlen < sizeof(int) || val < 0 || val > 255)
			err = -EINVAL;
		else
			np->min_hopcount = (u8)val;
		break;
	case IP6_OPT_TRANSPARENT:
		/* Answering for foreign addresses is an administrator's choice; switching it off is anyone's. */
		if (valbool && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) &&
		    !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW)) {
			err = -EPERM;
			break;
		}
		if (optlen < sizeof(int)) {
			err = -EINVAL;
			break;
		}
		inet_sk(sk)->transparent = valbool;
		break;
	case IP6_OPT_UNICAST_IF: {
		if (optlen != sizeof(int)) {
			err = -EINVAL;
			break;
		}
		/* The index comes in network byte order. */
		const int ifindex = (int)__builtin_bswap32((u32)val);

		// Index 0 clears the choice and needs no device, so it is handled before the lookup.
		if (!ifindex) {
			np->ucast_oif = 0;
			break;
		}
		// The lookup only establishes that the device exists. dev is compared with null after the
		// read section and not dereferenced, which is why no reference is needed; the index is
		// stored, not the pointer.
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
		rcu_read_unlock();
		if (!dev) {
			err = -EADDRNOTAVAIL;
			break;
		}
		if (sk->sk_bound_dev_if) {
			err = -EINVAL;
			break;
		}
		np->ucast_oif = ifindex;
		break;
	}
	case IP6_OPT_ROUTER_ALERT:
		if (optlen < sizeof(int))
			err = -EINVAL;
		else
			err = ip6_ra_control(sk, val);
		break;
	// -1 is stored as it is and means that the socket has no limit of its own; reading the option
	// then answers with default_hoplimit. The multicast limit below differs: -1 is turned into 1
	// at once.
	case IP6_OPT_UNICAST_HOPS:
		if (optlen < sizeof(int) || val > 255 || val < -1)
			err = -EINVAL;
		else
			np->hop_limit = (s16)val;
		break;
	case IP6_OPT_MULTICAST_HOPS:
		if (sk->sk_type == SOCK_STREAM) {
			err = -ENOPROTOOPT;
			break;
		}
		if (optlen < sizeof(int) || val > 255 || val < -1)
			err = -EINVAL;
		else
			np->mcast_hops = (s16)(val == -1 ? 1 : val);
		break;
	case IP6_OPT_MULTICAST_LOOP:
		if (optlen < sizeof(int) || (val != 0 && val != 1))
			err = -EINVAL;
		else
			np->mc_loop = valbool;
		break;
	case IP6_OPT_MULTICAST_IF:
		if (sk->sk_type == SOCK_STREAM) {
			err = -ENOPROTOOPT;
			break;
		}
		if (optlen < sizeof(int)) {
			err = -EINVAL;
			break;
		}
		// 0 skips the checks and clears the choice. A bound socket may name just its own device,
		// but existence is tested first, so an unknown index gives -ENODEV there too.
		if (val) {
			struct net_device *dev;

			rcu_read_lock();
			dev = dev_get_by_index_rcu(sock_net(sk), val);
			rcu_read_unlock();
			if (!dev) {
				err = -ENODEV;
				break;
			}
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val) {
				err = -EINVAL;
				break;
			}
		}
		np->mcast_oif = val;
		break;
	case IP6_OPT_MTU_DISCOVER:
		if (optlen < sizeof(int) || val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
			err = -EINVAL;
		else
			np->pmtudisc = (u8)val;
		break;
	// 0 removes the limit. Any other value must reach IPV6_MIN_MTU, 1280, the packet size every
	// IPv6 link has to carry: 1000 is refused, 1280 is taken.
	case IP6_OPT_MTU:
		if (optlen < sizeof(int) || (val && val < IPV6_MIN_MTU))
			err = -EINVAL;
		else
			np->frag_size = (u32)val;
		break;
	case IP6_OPT_TCLASS:
		if (optlen < sizeof(int) || val < -1 || val > 0xff)
			err = -EINVAL;
		else
			np->tclass = (u8)(val == -1 ? 0 : val);
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

namespace {

/*
 * IP6_OPT_2292PKTOPTIONS of a stream socket: the ancillary data of the
 * last packet it kept, else what its latched state says, in the records
 * of the caller's layout (flags: MSG_CMSG_COMPAT for a 32-bit caller).
 * Returns the space used in the caller's buffer.
 */
int ipv6_get_pktoptions(struct sock *sk, char __user *optval, int len, unsigned int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct msghdr msg = {};
	struct sk_buff *skb;

	msg.msg_control = optval;
	msg.msg_controllen = (size_t)len;
	msg.msg_flags = flags;
	lock_sock(sk);
	skb = np->pktoptions;
	if (skb) {
		ip6_datagram_recv_ctl(sk, &msg, skb);
	} else {
		struct in6_pktinfo src_info;

		// With a multicast interface set, the record pairs that interface with the peer address;
		// otherwise it repeats the interface and address stored by IP6_OPT_PKTINFO.
		if (np->mcast_oif) {
			src_info.ipi6_ifindex = np->mcast_oif;
			src_info.ipi6_addr = sk->sk_v6_daddr;
		} else {
			src_info.ipi6_ifindex = np->sticky_pktinfo.ipi6_ifindex;
			src_info.ipi6_addr = np->sticky_pktinfo.ipi6_addr;
		}
		int hlim = np->mcast_hops;
		// In host order the traffic class is the eight bits above the 20-bit flow label:
		// 0x0ab12345 shifted right by 20 and masked gives 0xab.
		int tclass = (int)((__builtin_bswap32(np->rcv_flowinfo) >> 20) & 0xff);

		if (np->rxopt.bits.rxinfo)
			put_cmsg(&msg, SOL_IPV6, IP6_OPT_PKTINFO, sizeof(src_info), &src_info);
		if (np->rxopt.bits.rxhlim)
			put_cmsg(&msg, SOL_IPV6, IP6_OPT_HOPLIMIT, sizeof(hlim), &hlim);
		if (np->rxopt.bits.rxtclass)
			put_cmsg(&msg, SOL_IPV6, IP6_OPT_TCLASS, sizeof(tclass), &tclass);
		if (np->rxopt.bits.rxoinfo)
			put_cmsg(&msg, SOL_IPV6, IP6_OPT_2292PKTINFO, sizeof(src_info), &src_info);
		if (np->rxopt.bits.rxohlim)
			put_cmsg(&msg, SOL_IPV6, IP6_OPT_2292HOPLIMIT, sizeof(hlim), &hlim);
		if (np->rxopt.bits.rxflow)
			put_cmsg(&msg, SOL_IPV6, IP6_OPT_FLOWINFO, sizeof(np->rcv_flowinfo), &np->rcv_flowinfo);
	}
	release_sock(sk);
	// Each record written lowers msg_controllen by the space it took. With a buffer of 100 bytes
	// and 60 left over, 40 is returned.
	return len - (int)msg.msg_controllen;
}

} // namespace

// Options answer in one of two ways. Those with a structure or header of their own copy it out and
// return from their case; the others leave an int in val for the shared tail. The filter and
// multicast-routing requests branch off before the length is read because they are handed the
// length pointer itself.
int do_ipv6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen,
		       unsigned int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int len, val;

	if (optname == IP6_OPT_MCAST_MSFILTER)
		return mc_getsockopt_msfilter(sk, optval, optlen);
	if (optname >= MRT6_BASE && optname <= MRT6_MAX)
		return ip6_mroute_getsockopt(sk, optname, optval, optlen);
	if (get_user(len, optlen))
		return -EFAULT;
	switch (optname) {
	case IP6_OPT_2292PKTOPTIONS:
		if (sk->sk_type != SOCK_STREAM)
			return -ENOPROTOOPT;
		if (len < 0)
			return -EINVAL;
		len = ipv6_get_pktoptions(sk, optval, len, flags);
		return put_user(len, optlen) ? -EFAULT : 0;
	case IP6_OPT_2292PKTINFO:
		val = np->rxopt.bits.rxoinfo;
		break;
	case IP6_OPT_RECVPKTINFO:
		val = np->rxopt.bits.rxinfo;
		break;
	case IP6_OPT_2292HOPLIMIT:
		val = np->rxopt.bits.rxohlim;
		break;
	case IP6_OPT_RECVHOPLIMIT:
		val = np->rxopt.bits.rxhlim;
		break;
	case IP6_OPT_RECVTCLASS:
		val = np->rxopt.bits.rxtclass;
		break;
	case IP6_OPT_RECVHOPOPTS:
		val = np->rxopt.bits.hopopts;
		break;
	case IP6_OPT_2292HOPOPTS:
		val = np->rxopt.bits.ohopopts;
		break;
	case IP6_OPT_RECVDSTOPTS:
		val = np->rxopt.bits.dstopts;
		break;
	case IP6_OPT_2292DSTOPTS:
		val = np->rxopt.bits.odstopts;
		break;
	case IP6_OPT_RECVRTHDR:
		val = np->rxopt.bits.srcrt;
		break;
	case IP6_OPT_2292RTHDR:
		val = np->rxopt.bits.osrcrt;
		break;
	case IP6_OPT_FLOWINFO:
		val = np->rxopt.bits.rxflow;
		break;
	case IP6_OPT_FLOWINFO_SEND:
		val = np->sndflow;
		break;
	case IP6_OPT_FLOWLABEL_MGR: {
		struct in6_flowlabel_req freq;
		int flags;

		if (len < (int)sizeof(freq))
			return -EINVAL;
		if (copy_from_user(&freq, optval, sizeof(freq)))
			return -EFAULT;
		if (freq.flr_action != IPV6_FL_A_GET)
			return -EINVAL;
		// The flags are saved because the next line wipes the request. Clearing it means that
		// fields ipv6_flowlabel_opt_get does not fill go back as zeros and not as the caller's own
		// input.
		flags = freq.flr_flags;
		memset(&freq, 0, sizeof(freq));
		val = ipv6_flowlabel_opt_get(sk, &freq, flags);
		if (val < 0)
			return val;
		len = sizeof(freq);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &freq, sizeof(freq)))
			return -EFAULT;
		return 0;
	}
	case IP6_OPT_RECVORIGDSTADDR:
		val = np->rxopt.bits.rxorigdstaddr;
		break;
	case IP6_OPT_RECVERR:
		val = np->recverr;
		break;
	case IP6_OPT_RECVPATHMTU:
		val = np->rxopt.bits.rxpmtu;
		break;
	case IP6_OPT_DONTFRAG:
		val = np->dontfrag;
		break;
	case IP6_OPT_ADDR_PREFERENCES:
		val = ipv6_get_srcprefs(np);
		break;
	case IP6_OPT_MINHOPCOUNT:
		val = np->min_hopcount;
		break;
	case IP6_OPT_TRANSPARENT:
		val = inet_sk(sk)->transparent;
		break;
	case IP6_OPT_UNICAST_IF:
		// Swapped back to network order, so a value read here can be passed to the set call
		// unchanged.
		val = (int)__builtin_bswap32((u32)np->ucast_oif);
		break;
	case IP6_OPT_AUTOFLOWLABEL:
		val = ip6_autoflowlabel(sock_net(sk), np);
		break;
	case IP6_OPT_HOPOPTS:
	case IP6_OPT_RTHDRDSTOPTS:
	case IP6_OPT_RTHDR:
	case IP6_OPT_DSTOPTS:
		lock_sock(sk);
		len = ipv6_get_sticky_locked(sk, optname, optval, len);
		release_sock(sk);
		// 0 is a success here: the header is not set, and the caller learns it from a length of 0.
		if (len < 0)
			return len;
		return put_user(len, optlen) ? -EFAULT : 0;
	case IP6_OPT_PATHMTU: {
		struct ip6_mtuinfo mtu_info = {};
		struct dst_entry *dst;

		if (len < (int)sizeof(mtu_info))
			return -EINVAL;
		// Only the MTU is filled in, so the rest of the structure goes back as zeros. Without a
		// cached route the MTU stays 0 and the answer is -ENOTCONN.
		dst = sk_dst_get(sk);
		if (dst) {
			mtu_info.ip6m_mtu = dst_mtu(dst);
			dst_release(dst);
		}
		if (!mtu_info.ip6m_mtu)
			return -ENOTCONN;
		len = sizeof(mtu_info);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &mtu_info, sizeof(mtu_info)))
			return -EFAULT;
		return 0;
	}
	case IP6_OPT_V6ONLY:
		val = sk->sk_ipv6only;
		break;
	case IP6_OPT_UNICAST_HOPS:
		val = np->hop_limit;
		// A stored -1 is answered with the limit that applies, from the cached route or the
		// constant, so the caller does not see -1.
		if (val < 0)
			val = default_hoplimit(sk);
		break;
	case IP6_OPT_MULTICAST_HOPS:
		val = np->mcast_hops;
		if (val < 0)
			val = 1;
		break;
	case IP6_OPT_MULTICAST_LOOP:
		val = np->mc_loop;
		break;
	case IP6_OPT_MULTICAST_IF:
		val = np->mcast_oif;
		break;
	case IP6_OPT_MTU_DISCOVER:
		val = np->pmtudisc;
		break;
	case IP6_OPT_MTU: {
		// The answer is the MTU of the cached route, not the frag_size that setting this option
		// stores. A socket without a route has none to report.
		struct dst_entry *dst = sk_dst_get(sk);

		val = 0;
		if (dst) {
			val = (int)dst_mtu(dst);
			dst_release(dst);
		}
		if (!val)
			return -ENOTCONN;
		break;
	}
	case IP6_OPT_TCLASS:
		val = np->tclass;
		break;
	default:
		return -ENOPROTOOPT;
	}
	/* At most an int; a negative length compares as a large unsigned one. */
	len = (unsigned int)len < sizeof(int) ? len : (int)sizeof(int);
	if (put_user(len, optlen))
		return -EFAULT;
	// Copies the leading bytes of val: a length of 2 gets the first two, and a length of 0 gets
	// nothing and still succeeds.
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

} // namespace

// Installs opt, which may be null, and returns the set it displaced, or null if there was none.
// Ownership crosses over with it: the socket now holds opt, and the caller must release what comes
// back, as the two sticky-option setters do with ipv6_txopt_release.
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	if (inet_sk(sk)->is_icsk) {
		// Listening and closed sockets have no running connection whose segment size would need
		// adjusting.
		if (opt && !((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) &&
		    inet_sk(sk)->inet_daddr != LOOPBACK4_IPV6) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			/* A connection's segments shrink by the headers now in front of them. */
			icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
			// The header length must be stored before this call, which recomputes the segment
			// size. With opt_flen 24 and opt_nflen 8 it is 32 bytes.
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
	}
	// One atomic exchange, so a reader of the pointer finds either the old set or the new one, and
	// the old one is handed to exactly one caller.
	opt = AtomicRef<struct ipv6_txoptions *>(inet6_sk(sk)->opt).exchange(opt);
	// The cached route may have been chosen under the old headers, and a routing header changes
	// where packets go first. Dropping it forces a new lookup.
	sk_dst_reset(sk);
	return opt;
}
EXPORT_SYMBOL(ipv6_update_options);

void ipv6_txopt_release(struct sock *sk, struct ipv6_txoptions *opt)
{
	// The charge is returned first because tot_len lives in the set, and txopt_put may free it.
	atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
	txopt_put(opt);
}

namespace {

/* An option IPv6 does not know may be a netfilter module's (not the two firewall-table ones). */
bool ipv6_nf_option(int optname, bool set)
{
	// On a get, IP6_OPT_2292PKTOPTIONS is held back because do_ipv6_getsockopt answers it with
	// -ENOPROTOOPT on a socket that is not a stream; that refusal is final and netfilter is not
	// asked.
	return set ? optname != 34 && optname != 35 : optname != IP6_OPT_2292PKTOPTIONS;
}

// Called after do_ipv6_setsockopt has released the socket lock, so the lock is taken afresh.
// Calling this with the lock held would deadlock.
int ipv6_nf_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen, bool compat)
{
	lock_sock(sk);
	const int err = compat ? compat_nf_setsockopt(sk, PF_INET6, optname, optval, optlen)
			       : nf_setsockopt(sk, PF_INET6, optname, optval, optlen);
	release_sock(sk);
	return err;
}

/* The module's answer with its length written back. */
int ipv6_nf_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen, bool compat)
{
	int len;

	if (get_user(len, optlen))
		return -EFAULT;
	lock_sock(sk);
	// The module works on a kernel copy of the length. It goes back to the caller only when err is
	// 0 or more, so a failed request leaves the caller's length alone.
	int err = compat ? compat_nf_getsockopt(sk, PF_INET6, optname, optval, &len)
			 : nf_getsockopt(sk, PF_INET6, optname, optval, &len);
	release_sock(sk);
	if (err >= 0)
		err = put_user(len, optlen);
	return err;
}

} // namespace

// IPv4-level options on anything but a raw socket go to the handler in udp_prot, TCP sockets
// included; a raw socket gets -ENOPROTOOPT for them. IPv6-level options try the built-in handler
// first and netfilter only when that one does not know the number, so a module cannot take over a
// built-in option.
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	int err = do_ipv6_setsockopt(sk, optname, optval, optlen);

	if (err == -ENOPROTOOPT && ipv6_nf_option(optname, true))
		err = ipv6_nf_setsockopt(sk, optname, optval, optlen, false);
	return err;
}
EXPORT_SYMBOL(ipv6_setsockopt);

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	// Flags of 0 ask for ancillary records in the native layout; the 32-bit variant passes
	// MSG_CMSG_COMPAT here.
	int err = do_ipv6_getsockopt(sk, optname, optval, optlen, 0);

	if (err == -ENOPROTOOPT && ipv6_nf_option(optname, false))
		err = ipv6_nf_getsockopt(sk, optname, optval, optlen, false);
	return err;
}
EXPORT_SYMBOL(ipv6_getsockopt);

/* The same for 32-bit callers: only the group requests and netfilter's options have layouts of their own. */
int compat_ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	// The compat handler is optional: when udp_prot has none, the ordinary one takes the request.
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.compat_setsockopt ? udp_prot.compat_setsockopt(sk, level, optname, optval, optlen)
						  : udp_prot.setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	// ipv6_setsockopt is passed along as the function to continue with, so the group checks stay
	// in one place. The basic join and leave are outside this range and need no conversion: a
	// 16-byte address and an int are laid out alike for both kinds of caller.
	if (optname >= IP6_OPT_MCAST_JOIN_GROUP && optname <= IP6_OPT_MCAST_MSFILTER)
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, ipv6_setsockopt);
	int err = do_ipv6_setsockopt(sk, optname, optval, optlen);

	if (err == -ENOPROTOOPT && ipv6_nf_option(optname, true))
		err = ipv6_nf_setsockopt(sk, optname, optval, optlen, true);
	return err;
}
EXPORT_SYMBOL(compat_ipv6_setsockopt);

int compat_ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.compat_getsockopt ? udp_prot.compat_getsockopt(sk, level, optname, optval, optlen)
						  : udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	if (optname == IP6_OPT_MCAST_MSFILTER)
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, ipv6_getsockopt);
	// The flag matters to IP6_OPT_2292PKTOPTIONS, whose records must be laid out for a 32-bit
	// caller; the other built-in options ignore it.
	int err = do_ipv6_getsockopt(sk, optname, optval, optlen, MSG_CMSG_COMPAT);

	if (err == -ENOPROTOOPT && ipv6_nf_option(optname, false))
		err = ipv6_nf_getsockopt(sk, optname, optval, optlen, true);
	return err;
}
EXPORT_SYMBOL(compat_ipv6_getsockopt);
