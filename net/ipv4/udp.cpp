/*
 * UDP and UDP-Lite over IPv4: the socket tables (by local port), receive
 * with checksum (and UDP-Lite coverage) check and delivery to the
 * best-matching socket, ICMP errors reported to connected sockets, sending
 * one datagram per call, and the /proc/net listings of the tables.
 */
#include <net/busy_poll.h>
#include <net/xfrm.h>
#include <net/udp.h>
#include <varno/page_services.h>
#include <uapi/varno/udp.h>
#include <varno/igmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/arp.h>
#include <varno/neighbour.h>
#include <varno/inetdevice.h>
#include <varno/datagram.h>
#include <varno/poll.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/spinlock.h>
#include <varno/random.h>
#include <varno/prandom.h>
#include <varno/bitmap.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/scm.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/cred.h>
#include <varno/init.h>
#include <varno/once.h>
#include <varno/kstrtox.h>
#include <varno/inet_hashtables.h>
#include <net/sock_reuseport.h>
#include <uapi/varno/ioctls.h>
#include <varno/trace_events_sock.h>
#include <varno/filter.h>
#include <varno/ipv6.h>
#include <varno/trace_events_skb.h>

DEFINE_TRACE(udp_fail_queue_rcv_skb);

/* Whether two sockets' bound IPv4 addresses clash: equal, or (when asked) either the wildcard. */
int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2, bool match_wildcard)
{
	if (sk2->sk_ipv6only)
		return 0;
	if (sk1->sk_rcv_saddr == sk2->sk_rcv_saddr)
		return 1;
	return match_wildcard && (!sk1->sk_rcv_saddr || !sk2->sk_rcv_saddr);
}
EXPORT_SYMBOL(ipv4_rcv_saddr_equal);

namespace {

constexpr unsigned int UDP_HTABLE_SIZE_MIN = 256;
constexpr unsigned int UDP_HTABLE_SIZE_MAX = 65536;

/* IPv6 sockets share the UDP table without naming it in their protocol. */
inline struct udp_table *udp_sk_table(const struct sock *sk)
{
	struct udp_table *t = sk->sk_prot->h.udp_table;

	return t ? t : &udp_table;
}

/* The counter set of UDP-Lite or of UDP. */
inline void udp_count(struct net *net, int field, bool lite)
{
	if (lite)
		SNMP_ADD_STATS(net->ipv4.udplite_statistics, field, 1);
	else
		SNMP_ADD_STATS(net->ipv4.udp_statistics, field, 1);
}

/*
 * What the receive path learned about a datagram's checksum: the bytes it
 * covers from the UDP header on, and whether that is less than all of it.
 */
struct udp_skb_cb {
	struct inet_skb_parm h4;
	u16 cscov;
	u8 partial_cov;
};
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "control block room");

inline struct udp_skb_cb *UDP_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct udp_skb_cb *>(skb->cb);
}

/* Could sk2, holding the same port, take datagrams meant for sk? Then both may not hold it. */
bool udp_lib_conflict(const struct sock *sk, const struct sock *sk2)
{
	if (sk2 == sk || !net_eq(sock_net(sk2), sock_net(sk)))
		return false;
	/* An IPv6-only socket leaves IPv4 its port. */
	if (sk2->sk_family == PF_INET6 && sk2->sk_ipv6only)
		return false;
	if (sk2->sk_reuse && sk->sk_reuse)
		return false;
	if (sk2->sk_bound_dev_if && sk->sk_bound_dev_if && sk2->sk_bound_dev_if != sk->sk_bound_dev_if)
		return false;
	/*
	 * An IPv6 owner bound to an IPv6 address proper: the IPv4 wildcard
	 * meets it, but the address its IPv4 fields hold is a placeholder no
	 * IPv4 address clashes with.
	 */
	if (sk2->sk_family == PF_INET6 && sk2->sk_rcv_saddr && !ipv6_addr_v4mapped(&sk2->sk_v6_rcv_saddr))
		return !sk->sk_rcv_saddr;
	return !sk2->sk_rcv_saddr || !sk->sk_rcv_saddr || sk2->sk_rcv_saddr == sk->sk_rcv_saddr;
}

/* One bit per port of a primary bucket: a bucket's ports differ by multiples of its table size, 256 at least. */
constexpr unsigned int PORTS_PER_CHAIN = 65536 / UDP_HTABLE_SIZE_MIN;

/*
 * Whether a socket of sk's primary bucket holds port num in a way
 * conflict() forbids sharing. With a bitmap, every port of the bucket is
 * tested at once: each port held so is marked (bit port >> log), and the
 * result is false.
 */
bool udp_lib_lport_inuse(struct sock *sk, u16 num, const struct udp_hslot *hslot, unsigned long *bitmap,
			 bool (*conflict)(const struct sock *, const struct sock *), unsigned int log)
{
	const bool reuseport = sk->sk_reuseport && !rcu_access_pointer(sk->sk_reuseport_cb);
	const kuid_t uid = reuseport ? sock_i_uid(sk) : GLOBAL_ROOT_UID;
	struct sock *sk2;

	sk_for_each(sk2, &hslot->head) {
		if (sk2 == sk || !net_eq(sock_net(sk2), sock_net(sk)))
			continue;
		if (!bitmap && sk2->sk_num != num)
			continue;
		/* Port sharers of one owner may hold one port, whatever else they share. */
		if (reuseport && sk2->sk_reuseport && uid_eq(uid, sock_i_uid(sk2)))
			continue;
		if (!conflict(sk, sk2))
			continue;
		if (!bitmap)
			return true;
		__set_bit(sk2->sk_num >> log, bitmap);
	}
	return false;
}

/* The same test on one secondary bucket, under its lock. */
bool udp_lib_lport_inuse2(struct sock *sk, struct udp_hslot *hslot2,
			  bool (*conflict)(const struct sock *, const struct sock *))
{
	const bool reuseport = sk->sk_reuseport && !rcu_access_pointer(sk->sk_reuseport_cb);
	const kuid_t uid = reuseport ? sock_i_uid(sk) : GLOBAL_ROOT_UID;
	struct sock *sk2;
	bool res = false;

	SpinLockIrqSave g(hslot2->lock);
	hlist_for_each_entry(sk2, &hslot2->head, __sk_common.skc_portaddr_node) {
		if (sk2->sk_num != sk->sk_num)
			continue;
		if (reuseport && sk2->sk_reuseport && uid_eq(uid, sock_i_uid(sk2)))
			continue;
		if (conflict(sk, sk2)) {
			res = true;
			break;
		}
	}
	return res;
}

/* The same bound address, exactly (a wildcard matches only a wildcard). */
bool udp_same_rcv_saddr(const struct sock *sk, const struct sock *sk2)
{
	if (sk->sk_family == PF_INET6)
		return ipv6_addr_equal(&sk->sk_v6_rcv_saddr, &sk2->sk_v6_rcv_saddr);
	return ipv4_rcv_saddr_equal(sk, sk2, false);
}

/*
 * A port-sharing socket that just got its port joins the group of one bound
 * exactly like it by the same owner, or starts a group of its own.
 */
int udp_reuseport_join(struct sock *sk, struct udp_hslot *hslot)
{
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;

	sk_for_each(sk2, &hslot->head) {
		if (sk2 != sk && net_eq(sock_net(sk2), sock_net(sk)) && sk2->sk_family == sk->sk_family &&
		    sk2->sk_ipv6only == sk->sk_ipv6only && sk2->sk_num == sk->sk_num &&
		    sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport && uid_eq(uid, sock_i_uid(sk2)) &&
		    udp_same_rcv_saddr(sk, sk2))
			return reuseport_add_sock(sk, sk2);
	}
	return reuseport_alloc(sk);
}

/* Enter the port's slot, its group first for a port sharer; false (nothing changed) when that fails. */
bool udp_enter_slot(struct sock *sk, struct udp_hslot *hslot)
{
	if (sk->sk_reuseport && udp_reuseport_join(sk, hslot))
		return false;
	sk_add_node_rcu(sk, &hslot->head);
	hslot->count++;
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

	struct udp_hslot *hslot2 = udp_hashslot2(udp_sk_table(sk), udp_portaddr_hash(sk));
	SpinLockIrqSave g(hslot2->lock);
	hlist_add_head_rcu(&sk->__sk_common.skc_portaddr_node, &hslot2->head);
	hslot2->count++;
	return true;
}

constinit u32 udp_ehash_secret;

void udp_ehash_secret_init()
{
	get_random_bytes(&udp_ehash_secret, sizeof(udp_ehash_secret));
}

/* The flow hash that spreads datagrams over a port-sharing group; keyed by a secret never shown. */
u32 udp_ehashfn(const struct net *net, __be32 laddr, unsigned short lport, __be32 faddr, __be16 fport)
{
	DO_ONCE(udp_ehash_secret_init);
	return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport << 16) | (u32)fport, udp_ehash_secret + net_hash_mix(net));
}

} // namespace

constinit struct udp_table udp_table = {};
constinit struct udp_table udplite_table = {};

/* The boot option "uhash_entries=": buckets per array, 0 to size them from memory. */
constinit unsigned long uhash_entries;

namespace {

int __init set_uhash_entries(char *str)
{
	unsigned long ret;

	if (!str)
		return 0;
	if (kstrtoul(str, 0, &ret))
		return 0;
	if (ret && ret < UDP_HTABLE_SIZE_MIN)
		ret = UDP_HTABLE_SIZE_MIN;
	uhash_entries = ret;
	return 1;
}
__setup("uhash_entries=", set_uhash_entries);

constinit u32 hashrnd;

void udp_flow_hashrnd_init()
{
	get_random_bytes(&hashrnd, sizeof(hashrnd));
}

/*
 * Whether the port's own bucket is the cheaper place to look: it is short,
 * or shorter than the secondary bucket.
 */
bool udp_scan_primary(const struct udp_hslot *hslot, const struct udp_hslot *hslot2)
{
	return hslot->count <= UDP_HSLOT_SCAN_MAX || hslot->count < hslot2->count;
}

} // namespace

u32 udp_flow_hashrnd(void)
{
	DO_ONCE(udp_flow_hashrnd_init);
	return hashrnd;
}
EXPORT_SYMBOL(udp_flow_hashrnd);

int udp_lib_get_port(struct sock *sk, unsigned short snum, bool (*conflict)(const struct sock *, const struct sock *),
		     unsigned int hash2_nulladdr)
{
	struct net *net = sock_net(sk);
	struct udp_table *table = udp_sk_table(sk);
	struct udp_hslot *hslot;

	if (!snum) {
		int low = net->ipv4.ip_local_ports.range[0];
		int high = net->ipv4.ip_local_ports.range[1];
		unsigned int remaining = (unsigned int)(high - low) + 1;
		u32 rand = prandom_u32();
		DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
		/*
		 * An odd multiple of the table size as the step keeps to one
		 * bucket and visits all of its ports before coming back: each
		 * bucket is scanned once, under one lock, for all its ports.
		 */
		u16 first = (u16)((u32)(((u64)rand * remaining) >> 32) + (u32)low);
		const u32 step = (rand | 1) * (table->mask + 1);
		const u16 last = (u16)(first + table->mask + 1);

		do {
			hslot = udp_hashslot(table, net, first);
			bitmap_zero(bitmap, PORTS_PER_CHAIN);
			SpinLockIrqSave g(hslot->lock);
			udp_lib_lport_inuse(sk, 0, hslot, bitmap, conflict, table->log);
			u16 port = first;

			do {
				if (low <= port && port <= high && !test_bit(port >> table->log, bitmap) &&
				    !inet_is_local_reserved_port(net, port)) {
					const u16 addr_hash = udp_portaddr_hash(sk);

					sk->sk_num = port;
					udp_portaddr_hash(sk) = (u16)(addr_hash ^ port);
					if (!udp_enter_slot(sk, hslot)) {
						udp_portaddr_hash(sk) = addr_hash;
						sk->sk_num = 0;
						return 1;
					}
					return 0;
				}
				port = (u16)(port + step);
			} while (port != first);
		} while (++first != last);
		return 1;
	}
	hslot = udp_hashslot(table, net, snum);
	SpinLockIrqSave g(hslot->lock);
	unsigned short old = sk->sk_num;
	const u16 addr_hash = udp_portaddr_hash(sk);

	sk->sk_num = snum;
	udp_portaddr_hash(sk) = (u16)(addr_hash ^ snum);
	bool busy;
	const unsigned int slot2 = udp_portaddr_hash(sk) & table->mask;
	const unsigned int slot0 = hash2_nulladdr & table->mask;
	struct udp_hslot *hslot2 = udp_hashslot2(table, slot2);

	/*
	 * A crowded port is searched where clashes can be: among the sockets of
	 * the same bound address and among the wildcard ones. A wildcard bind
	 * clashes with every address, so it always searches the whole port.
	 */
	if (slot2 == slot0 || udp_scan_primary(hslot, hslot2))
		busy = udp_lib_lport_inuse(sk, snum, hslot, nullptr, conflict, 0);
	else
		busy = udp_lib_lport_inuse2(sk, hslot2, conflict) ||
		       udp_lib_lport_inuse2(sk, udp_hashslot2(table, slot0), conflict);
	if (busy || !udp_enter_slot(sk, hslot)) {
		sk->sk_num = old;
		udp_portaddr_hash(sk) = addr_hash;
		return 1;
	}
	return 0;
}

EXPORT_SYMBOL(udp_lib_get_port);

void udp_lib_unhash(struct sock *sk)
{
	if (!sk->sk_num)
		return;
	struct udp_hslot *hslot = udp_hashslot(udp_sk_table(sk), sock_net(sk), sk->sk_num);
	SpinLockIrqSave g(hslot->lock);

	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (sk_del_node_init_rcu(sk)) {
		struct udp_hslot *hslot2 = udp_hashslot2(udp_sk_table(sk), udp_portaddr_hash(sk));

		hslot->count--;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		sk->sk_num = 0;
		inet_sk(sk)->inet_sport = 0;
		SpinLockIrqSave g2(hslot2->lock);
		hlist_del_init_rcu(&sk->__sk_common.skc_portaddr_node);
		hslot2->count--;
	}
}

EXPORT_SYMBOL(udp_lib_unhash);

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	if (hlist_unhashed(&sk->sk_node))
		return;
	struct udp_table *table = udp_sk_table(sk);
	struct udp_hslot *hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
	struct udp_hslot *nhslot2 = udp_hashslot2(table, newhash);

	udp_portaddr_hash(sk) = newhash;
	if (hslot2 == nhslot2 && !rcu_access_pointer(sk->sk_reuseport_cb))
		return;
	struct udp_hslot *hslot = udp_hashslot(table, sock_net(sk), sk->sk_num);
	SpinLockIrqSave g(hslot->lock);

	/* A sharer with another address no longer shares with its group. */
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (hslot2 != nhslot2) {
		{
			SpinLockIrqSave g2(hslot2->lock);
			hlist_del_init_rcu(&sk->__sk_common.skc_portaddr_node);
			hslot2->count--;
		}
		SpinLockIrqSave g2(nhslot2->lock);
		hlist_add_head_rcu(&sk->__sk_common.skc_portaddr_node, &nhslot2->head);
		nhslot2->count++;
	}
}
EXPORT_SYMBOL(udp_lib_rehash);

int udp_lib_hash(struct sock *)
{
	return 0; /* sockets enter the table when they get a port */
}
EXPORT_SYMBOL(udp_lib_hash);


struct sock *udp_lib_lookup_best(struct udp_table *udptable, struct net *net, unsigned short hnum,
				 int (*score)(struct sock *sk, const void *key),
				 u32 (*ehash)(const struct net *, const void *), const void *key, struct sk_buff *skb)
{
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	struct udp_pick pick = {};
	struct sock *result;

	rcu_read_lock();
	udp_pick_bucket<false>(
		&pick, &hslot->head,
		[&](struct sock *sk) { return net_eq(sock_net(sk), net) && sk->sk_num == hnum ? score(sk, key) : -1; },
		ehash, key, skb);
	result = udp_pick_take(&pick);
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(udp_lib_lookup_best);

namespace {

/* The secondary hash of an IPv4 address (as it lies in memory) and a port, per namespace. */
u32 ipv4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
	return jhash_1word((u32)saddr, net_hash_mix(net)) ^ port;
}

} // namespace

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
	const unsigned int hash2_nulladdr = ipv4_portaddr_hash(sock_net(sk), 0, snum);

	udp_portaddr_hash(sk) = (u16)ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, 0);
	return udp_lib_get_port(sk, snum, udp_lib_conflict, hash2_nulladdr);
}

void udp_v4_rehash(struct sock *sk)
{
	udp_lib_rehash(sk, (u16)ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num));
}

namespace {

/* How well sk matches a datagram: -1 not at all, higher is more specific. */
int compute_score(struct sock *sk, struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum,
		  int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	int score;

	if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum)
		return -1;
	if (sk->sk_family == PF_INET) {
		score = 2;
	} else {
		/*
		 * A dual-stack IPv6 socket takes IPv4 datagrams too, after any
		 * IPv4 socket of the same match; but not once bound to or
		 * pointed at an IPv6 address proper, whose IPv4 fields hold a
		 * placeholder no IPv4 datagram is for.
		 */
		if (sk->sk_family != PF_INET6 || sk->sk_ipv6only)
			return -1;
		if (inet->inet_rcv_saddr && !ipv6_addr_v4mapped(&sk->sk_v6_rcv_saddr))
			return -1;
		if (inet->inet_daddr && !ipv6_addr_v4mapped(&sk->sk_v6_daddr))
			return -1;
		score = 1;
	}
	if (inet->inet_rcv_saddr) {
		if (inet->inet_rcv_saddr != daddr)
			return -1;
		score += 4;
	}
	if (inet->inet_daddr) {
		if (inet->inet_daddr != saddr)
			return -1;
		score += 4;
	}
	if (inet->inet_dport) {
		if (inet->inet_dport != sport)
			return -1;
		score += 4;
	}
	if (sk->sk_bound_dev_if) {
		if (sk->sk_bound_dev_if != dif)
			return -1;
		score += 4;
	}
	return score;
}

} // namespace

/* Queue a checked datagram on the receive queue (also the backlog's handler). */
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	const bool lite = udp_sk(sk)->pcflag != 0;
	int rc;

	/*
	 * A connected socket's flow is steered to the processor reading it, and
	 * its reader may busy-poll the device queue the flow comes through.
	 */
	if (inet_sk(sk)->inet_daddr) {
		if (skb->hash && READ_ONCE(sk->sk_rxhash) != skb->hash)
			WRITE_ONCE(sk->sk_rxhash, skb->hash);
		sk_mark_napi_id(sk, skb);
		sk->sk_incoming_cpu = (int)raw_smp_processor_id();
	}
	/*
	 * The queue holds payload only: a peek offset and the queue's sizes
	 * count the bytes a reader gets, datagram after datagram.
	 */
	skb_pull_rcsum(skb, sizeof(struct udphdr));
	rc = __sock_queue_rcv_skb(sk, skb);
	if (rc < 0) {
		/*
		 * -ENOMEM: the receive buffer is full, anything else a charge
		 * refusal. The socket's queueing has counted the drop already.
		 */
		if (rc == -ENOMEM)
			udp_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, lite);
		udp_count(sock_net(sk), UDP_MIB_INERRORS, lite);
		kfree_skb(skb);
		trace_udp_fail_queue_rcv_skb(rc, sk);
		return -1;
	}
	return 0;
}

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	const bool lite = up->pcflag != 0;
	int rc;

	/* A datagram its socket's or namespace's inbound policy refuses never reaches the queue. */
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;
	/*
	 * A UDP-Lite receiver that set its least coverage takes partly covered
	 * datagrams only down to that coverage; without the option it wants
	 * the whole datagram covered.
	 */
	if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen)
			goto drop;
	}
	/*
	 * The socket's filter may shorten the datagram, never below the header
	 * every read skips; a device's sum then covers bytes no longer there.
	 */
	{
		const unsigned int whole = skb->len;

		if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr)))
			goto drop;
		if (skb->len < whole && skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	}
	ipv4_pktinfo_prepare(sk, skb);
	/*
	 * The backlog and the queue share the receive buffer: while the owner
	 * holds the socket, no more waits for it than the buffer takes.
	 */
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		rc = __udp_queue_rcv_skb(sk, skb);
	} else if ((rc = sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf))) {
		bh_unlock_sock(sk);
		/* A full backlog is the receive buffer out of room as well. */
		if (rc == -ENOBUFS)
			udp_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, lite);
		goto drop;
	} else {
		rc = 0;
	}
	bh_unlock_sock(sk);
	return rc;
drop:
	udp_count(sock_net(sk), UDP_MIB_INERRORS, lite);
	atomic_inc(&sk->sk_drops);
	kfree_skb(skb);
	return -1;
}

void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	struct udphdr *uh = udp_hdr(skb);
	const int offset = (int)(skb_transport_header(skb) - skb->data);
	const int len = (int)skb->len - offset;
	struct sk_buff *frags = skb_shinfo(skb)->frag_list;

	if (!frags) {
		/* The device sums from the UDP header on; the field starts with the pseudo-header. */
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, 0);
		return;
	}
	/*
	 * Chained buffers: their sums plus the head's own bytes (its linear part
	 * and its page fragments), all in software.
	 */
	__wsum csum = 0;
	int own = len;

	do {
		csum = csum_add(csum, frags->csum);
		own -= (int)frags->len;
		frags = frags->next;
	} while (frags);
	csum = skb_checksum(skb, offset, own, csum);
	skb->ip_summed = CHECKSUM_NONE;
	uh->check = csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = 0xffff;
}
EXPORT_SYMBOL_GPL(udp4_hwcsum);

/* Counts up once the first encapsulation socket appears: until then no datagram looks for a hook. */
atomic_t udp_encap_needed = ATOMIC_INIT(0);

namespace {

/*
 * The sum an outer header's checksum needs when the inner one is still to
 * be filled in: the inner checksum field holds the complement of what its
 * own header and data will sum to, so the bytes from the UDP header to the
 * inner checksum's start, with that, sum the whole packet.
 */
__wsum lco_csum(struct sk_buff *skb)
{
	unsigned char *csum_start = skb->head + skb->csum_start;
	unsigned char *l4_hdr = skb_transport_header(skb);
	__sum16 inner;

	memcpy(&inner, csum_start + skb->csum_offset, sizeof(inner));
	return csum_partial(l4_hdr, (int)(csum_start - l4_hdr), (__wsum)~(u32)(u16)inner & 0xffff);
}

} // namespace

void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
	struct udphdr *uh = udp_hdr(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		/* The inner checksum is still to be filled: the outer one sums around it. */
		uh->check = 0;
		uh->check = csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, lco_csum(skb));
		if (uh->check == 0)
			uh->check = (__sum16)0xffff;
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	}
}
EXPORT_SYMBOL(udp_set_csum);

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = static_cast<struct msghdr *>(from);

	(void)offset;
	(void)odd;
	(void)skb;
	/* The coverage is summed once the datagram is whole. */
	return copy_from_iter(to, (size_t)len, &msg->msg_iter) == (size_t)len ? 0 : -EFAULT;
}
EXPORT_SYMBOL(udplite_getfrag);

int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4)
{
	struct sock *sk = skb->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	const bool lite = up->pcflag != 0;
	const int offset = (int)(skb_transport_header(skb) - skb->data);
	const int len = (int)skb->len - offset;
	struct udphdr *uh = udp_hdr(skb);
	__wsum csum = 0;
	int err;

	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = __builtin_bswap16((u16)len);
	uh->check = 0;
	if (lite) {
		/*
		 * The length field carries the coverage when it is less than the
		 * datagram; the checksum is mandatory and summed in software.
		 */
		int cscov = len;

		if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
			uh->len = __builtin_bswap16(up->pcslen);
			if (up->pcslen)
				cscov = up->pcslen;
		}
		skb->ip_summed = CHECKSUM_NONE;
		csum = skb_checksum(skb, offset, cscov, 0);
	} else if (sk->sk_no_check_tx && !skb_is_gso(skb)) {
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
		goto send;
	} else {
		/* The data was summed while it was copied: the header and the chained buffers remain. */
		struct sk_buff *frag;

		csum = csum_partial(uh, sizeof(*uh), skb->csum);
		skb_walk_frags(skb, frag) csum = csum_add(csum, frag->csum);
	}
	uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (u32)len, sk->sk_protocol, csum);
	if (uh->check == 0)
		uh->check = 0xffff; /* a computed 0 is sent as all ones */
send:
	err = ip_send_skb(sock_net(sk), skb);
	if (err) {
		if (err == -ENOBUFS && !inet->recverr) {
			udp_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, lite);
			err = 0;
		}
	} else {
		udp_count(sock_net(sk), UDP_MIB_OUTDATAGRAMS, lite);
	}
	return err;
}
EXPORT_SYMBOL(udp_send_skb);

int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	struct sk_buff *skb;
	int err = 0;

	skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
	if (skb)
		err = udp_send_skb(skb, fl4);
	up->len = 0;
	up->pending = 0;
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

namespace {

/* A send that found no route: a destination no route leads to is counted. */
int udp_no_route(struct net *net, int err)
{
	if (err == -ENETUNREACH)
		IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	return err;
}

} // namespace

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 fl4;
	__be32 daddr, faddr, saddr;
	__be16 dport;
	u8 tos;
	int connected = 0;
	struct ipcm_cookie ipc = {};
	IpCmsgOptions cmsg_opts;
	struct ip_options_data opt_copy;
	struct rtable *rt = nullptr;
	struct udp_sock *up = udp_sk(sk);
	const bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	ip_getfrag_t getfrag = up->pcflag ? udplite_getfrag : ip_generic_getfrag;
	int ulen = (int)len;
	int err;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (up->pending) {
		/* A corked datagram takes this data behind what it holds, to its destination. */
		lock_sock(sk);
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET)) {
				release_sock(sk);
				return -EINVAL;
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += (int)sizeof(struct udphdr);

	if (msg->msg_name) {
		auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
		dport = inet->inet_dport;
		connected = 1;
	}
	sockcm_init(&ipc.sockc, sk);
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;
	ipc.tos = -1;
	if (msg->msg_controllen) {
		/* An IPv6 socket's messages to a mapped peer come here with their IPv6 packet information. */
		err = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
		cmsg_opts.take(ipc.opt);
		if (err)
			return err;
		connected = 0;
	}
	/* Without options of its own the send carries a copy of the socket's. */
	if (!ipc.opt)
		ipc.opt = inet_sk_opt_copy(inet, &opt_copy);
	/* The stamps the socket or this send asked for, and the wireless status. */
	__sock_tx_timestamp(ipc.sockc.tsflags, &ipc.tx_flags);
	if (sock_flag(sk, SOCK_WIFI_STATUS))
		ipc.tx_flags |= SKBTX_WIFI_STATUS;
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;
	/* A source route sends to its first hop; the destination waits in the last slot. */
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		faddr = ipc.opt->opt.faddr;
		connected = 0;
	}
	tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & IPTOS_TOS_MASK);
	/* Kept to directly connected destinations: the on-link bit, and no cached route. */
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute)) {
		tos |= 1;
		connected = 0;
	}
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
		connected = 0;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	if (connected)
		rt = reinterpret_cast<struct rtable *>(sk_dst_check(sk, 0));
	if (!rt) {
		flowi4_init_output(&fl4, ipc.oif, ipc.sockc.mark, tos, RT_SCOPE_UNIVERSE, sk->sk_protocol,
				   inet_sk_flowi_flags(sk), faddr, saddr, dport, inet->inet_sport);
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt))
			return udp_no_route(sock_net(sk), (int)PTR_ERR(rt));
		err = -EACCES;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
			ip_rt_put(rt);
			return err;
		}
		if (connected) {
			dst_hold(&rt->dst);
			sk_dst_set(sk, &rt->dst);
		}
	} else {
		flowi4_init_output(&fl4, ipc.oif, ipc.sockc.mark, tos, RT_SCOPE_UNIVERSE, sk->sk_protocol,
				   inet_sk_flowi_flags(sk), faddr, inet->inet_saddr ? inet->inet_saddr : saddr, dport,
				   inet->inet_sport);
		if (!fl4.saddr) {
			ip_rt_put(rt);
			rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
			if (IS_ERR(rt))
				return udp_no_route(sock_net(sk), (int)PTR_ERR(rt));
		}
	}
	if (msg->msg_flags & MSG_CONFIRM) {
		ipv4_confirm_neigh(rt, fl4.daddr);
		/* A probe of no length only confirms. */
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			ip_rt_put(rt);
			return 0;
		}
	}
	saddr = fl4.saddr;
	if (!ipc.addr)
		daddr = ipc.addr = fl4.daddr;
	if (!corkreq) {
		struct sk_buff *skb = ip_make_skb(sk, &fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, rt,
						  msg->msg_flags, &err);

		if (skb)
			err = udp_send_skb(skb, &fl4);
		goto out;
	}
	lock_sock(sk);
	if (unlikely(up->pending)) {
		/* Another sender corked a datagram meanwhile. */
		release_sock(sk);
		pr_debug("UDP: cork app bug 2\n");
		err = -EINVAL;
		goto out;
	}
	{
		struct flowi4 *cfl4 = &inet->cork.fl.u.ip4;

		cfl4->daddr = daddr;
		cfl4->saddr = saddr;
		cfl4->fl4_dport = dport;
		cfl4->fl4_sport = inet->inet_sport;
	}
	up->pending = AF_INET;
do_append_data:
	up->len = (u16)(up->len + ulen);
	err = ip_append_data(sk, &inet->cork.fl.u.ip4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
			     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		up->pending = 0;
	release_sock(sk);
out:
	if (rt)
		ip_rt_put(rt);
	if (!err)
		return (int)len;
	/* A full send buffer is counted whatever the socket asked for. */
	if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
		udp_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, up->pcflag != 0);
	return err;
}

int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	int ret;

	if (flags & MSG_SENDPAGE_NOTLAST)
		flags |= MSG_MORE;
	if (!up->pending) {
		/* An empty datagram corks the socket's destination first. */
		struct msghdr msg = {};

		msg.msg_flags = (unsigned int)flags | MSG_MORE;
		iov_iter_kvec(&msg.msg_iter, WRITE, nullptr, 0, 0);
		ret = udp_sendmsg(sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	lock_sock(sk);
	if (unlikely(!up->pending)) {
		release_sock(sk);
		pr_debug("UDP: udp cork app bug 3\n");
		return -EINVAL;
	}
	ret = (int)ip_append_page(sk, &inet->cork.fl.u.ip4, page, offset, size, flags);
	if (ret == -EOPNOTSUPP) {
		release_sock(sk);
		return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		goto out;
	}
	up->len = (u16)(up->len + size);
	if (!(up->corkflag || (flags & MSG_MORE)))
		ret = udp_push_pending_frames(sk);
	if (!ret)
		ret = (int)size;
out:
	release_sock(sk);
	return ret;
}

void udp_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	/* A corked datagram dies with its socket. */
	lock_sock(sk);
	udp_flush_pending_frames(sk);
	release_sock(sk);
	/* An encapsulation socket's tunnel goes with it. */
	if (atomic_read(&udp_encap_needed) && up->encap_type) {
		void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);

		if (encap_destroy)
			encap_destroy(sk);
	}
}

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int peeked, peeking, off;
	int err;

	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	peeking = flags & MSG_PEEK;
	off = peeking && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	skb = __skb_recv_datagram(sk, (unsigned int)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
	if (!skb)
		return err;

	ulen = skb->len;
	copied = (unsigned int)len;
	if (copied > ulen - (unsigned int)off)
		copied = ulen - (unsigned int)off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_msg(skb, off, msg, (int)copied);
	if (unlikely(err)) {
		/* A datagram the reader could not take is a drop, here, even while others hold it (a peek). */
		trace_kfree_skb(skb, (void *)udp_recvmsg);
		if (!peeked) {
			atomic_inc(&sk->sk_drops);
			udp_count(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
		}
		__skb_free_datagram_locked(sk, skb, 0);
		return err;
	}
	if (!peeked)
		udp_count(sock_net(sk), UDP_MIB_INDATAGRAMS, udp_is_lite(sk));
	sock_recv_ts_and_drops(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);
	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)ulen;
	/*
	 * Under the socket's lock: the reader gives the buffer's memory back to
	 * the forward allocation that the queueing path draws on at the same
	 * time, under the same lock. A peek moves the peek offset past what it
	 * returned; a read takes the whole datagram out from under it.
	 */
	__skb_free_datagram_locked(sk, skb, peeking ? -(int)copied : (int)ulen);
	return err;
}


/* Lookups hold no lock: a socket is freed only after readers are done with it. */
int udp_init_sock(struct sock *sk)
{
	sock_set_flag(sk, SOCK_RCU_FREE);
	return 0;
}

/* Forgets the peer; the bound address and port stay when they were bound explicitly. Caller holds the lock. */
int __udp_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk->sk_rxhash = 0;
	sk->sk_bound_dev_if = 0;
	/* An IPv6 socket (an IPv6 echo socket comes here) forgets its IPv6 ends as well. */
	const bool v6 = sk->sk_family == AF_INET6;

	if (v6)
		sk->sk_v6_daddr = {};
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
		if (v6) {
			sk->sk_v6_rcv_saddr = {};
			inet6_sk(sk)->saddr = {};
		}
		/* A port kept while the address goes: back to the wildcard's bucket. */
		if (sk->sk_prot->rehash && (sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			sk->sk_prot->rehash(sk);
	}
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->inet_sport = 0;
	}
	sk_dst_reset(sk);
	return 0;
}
EXPORT_SYMBOL(__udp_disconnect);

int udp_disconnect(struct sock *sk, int flags)
{
	lock_sock(sk);
	__udp_disconnect(sk, flags);
	release_sock(sk);
	return 0;
}

/* A socket destroyed through socket diagnostics: its user hears err, and it forgets its peer. */
int udp_abort(struct sock *sk, int err)
{
	lock_sock(sk);
	sk->sk_err = err;
	sk->sk_error_report(sk);
	__udp_disconnect(sk, 0);
	release_sock(sk);
	return 0;
}
EXPORT_SYMBOL_GPL(udp_abort);

void udp_lib_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

namespace {

/* The options of the UDP and UDP-Lite levels. */
int udp_lib_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct udp_sock *up = udp_sk(sk);
	int val;

	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, reinterpret_cast<int __user *>(optval)))
		return -EFAULT;
	switch (optname) {
	case UDP_ENCAP:
		/*
		 * Types 1 and 2 make the socket an ESP-in-UDP endpoint (its IKE
		 * datagrams still queue as usual), type 3 is stored for tunnels
		 * of other kinds, 0 turns it off.
		 */
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
			WRITE_ONCE(up->encap_rcv, xfrm4_udp_encap_rcv);
			[[fallthrough]];
		case UDP_ENCAP_L2TPINUDP:
			WRITE_ONCE(up->encap_type, (u8)val);
			udp_encap_enable();
			return 0;
		default:
			return -ENOPROTOOPT;
		}
	case UDPLITE_SEND_CSCOV:
	case UDPLITE_RECV_CSCOV:
		if (!up->pcflag)
			return -ENOPROTOOPT;
		/* Less than the header is taken as the header alone. */
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 0xFFFF)
			val = 0xFFFF;
		lock_sock(sk);
		if (optname == UDPLITE_SEND_CSCOV) {
			up->pcslen = (u16)val;
			up->pcflag |= UDPLITE_SEND_CC;
		} else {
			up->pcrlen = (u16)val;
			up->pcflag |= UDPLITE_RECV_CC;
		}
		release_sock(sk);
		return 0;
	case UDP_NO_CHECK6_TX:
		up->no_check6_tx = val != 0;
		return 0;
	case UDP_NO_CHECK6_RX:
		up->no_check6_rx = val != 0;
		return 0;
	case UDP_CORK:
		if (val != 0) {
			WRITE_ONCE(up->corkflag, 1U);
		} else {
			WRITE_ONCE(up->corkflag, 0U);
			/* Uncorking sends what is pending, of whichever family corked it. */
			lock_sock(sk);
			if (up->pending == AF_INET)
				udp_push_pending_frames(sk);
			release_sock(sk);
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int udp_lib_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	const struct udp_sock *up = udp_sk(sk);
	int val, len;

	if (get_user(len, optlen))
		return -EFAULT;
	/* Taken as unsigned: a negative length reads the whole value. */
	if ((unsigned int)len > sizeof(int))
		len = sizeof(int);
	switch (optname) {
	case UDP_CORK:
		val = (int)READ_ONCE(up->corkflag);
		break;
	case UDP_ENCAP:
		val = READ_ONCE(up->encap_type);
		break;
	case UDPLITE_SEND_CSCOV:
		val = up->pcslen;
		break;
	case UDPLITE_RECV_CSCOV:
		val = up->pcrlen;
		break;
	case UDP_NO_CHECK6_TX:
		val = up->no_check6_tx;
		break;
	case UDP_NO_CHECK6_RX:
		val = up->no_check6_rx;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

} // namespace

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, optname, optval, optlen);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

/* 32-bit callers: the UDP levels read alike, the IP level has its own conversions. */
int compat_udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, optname, optval, optlen);
	return compat_ip_setsockopt(sk, level, optname, optval, optlen);
}

int compat_udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, optname, optval, optlen);
	return compat_ip_getsockopt(sk, level, optname, optval, optlen);
}

namespace {

/*
 * The payload length of the next datagram a read would return, -1 when
 * none is queued. Checksums are verified on arrival (a bad datagram never
 * reaches the queue), so the head is always the one a read returns.
 */
int first_packet_length(struct sock *sk)
{
	SpinLockIrqSave g(sk->sk_receive_queue.lock);
	const struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

	return skb ? (int)skb->len : -1;
}

} // namespace

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	if (cmd == TIOCINQ) {
		int amount = first_packet_length(sk);

		return put_user(amount < 0 ? 0 : amount, reinterpret_cast<int __user *>(arg));
	}
	return inet_queue_ioctl(sk, cmd, arg, 0);
}

constinit long sysctl_udp_mem[3];
EXPORT_SYMBOL(sysctl_udp_mem);
constinit int sysctl_udp_rmem_min;
EXPORT_SYMBOL(sysctl_udp_rmem_min);
constinit int sysctl_udp_wmem_min;
EXPORT_SYMBOL(sysctl_udp_wmem_min);
constinit atomic_long_t udp_memory_allocated;
EXPORT_SYMBOL(udp_memory_allocated);

struct proto udp_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udp_init_sock,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.compat_setsockopt = compat_udp_setsockopt,
	.compat_getsockopt = compat_udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.backlog_rcv = __udp_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.obj_size = sizeof(struct udp_sock),
	.h = { .udp_table = &udp_table },
	.name = "UDP",
	.diag_destroy = udp_abort,
};
EXPORT_SYMBOL(udp_prot);

void udp_encap_enable(void)
{
	atomic_cmpxchg(&udp_encap_needed, 0, 1);
}
EXPORT_SYMBOL(udp_encap_enable);

namespace {

struct udp4_flow {
	__be32 saddr, daddr;
	__be16 sport;
	unsigned short hnum;
};

u32 udp4_flow_hash(const struct net *net, const void *key)
{
	auto *f = static_cast<const udp4_flow *>(key);

	return udp_ehashfn(net, f->daddr, f->hnum, f->saddr, f->sport);
}

/* The pick among one secondary bucket's sockets, continued from what pick already holds. */
void udp4_lib_lookup2(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum, int dif,
		      struct udp_hslot *hslot2, const udp4_flow *flow, struct sk_buff *skb, struct udp_pick *pick)
{
	udp_pick_bucket<true>(
		pick, &hslot2->head,
		[&](struct sock *sk) { return compute_score(sk, net, saddr, sport, daddr, hnum, dif); }, udp4_flow_hash,
		flow, skb);
}

struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       struct udp_table *udptable, struct sk_buff *skb = nullptr)
{
	unsigned short hnum = __builtin_bswap16(dport);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	const udp4_flow flow = { saddr, daddr, sport, hnum };
	struct udp_pick pick = {};
	struct sock *result;

	rcu_read_lock();
	if (hslot->count > UDP_HSLOT_SCAN_MAX) {
		const unsigned int slot2 = ipv4_portaddr_hash(net, daddr, hnum) & udptable->mask;
		const unsigned int slot0 = ipv4_portaddr_hash(net, 0, hnum) & udptable->mask;
		struct udp_hslot *hslot2 = &udptable->hash2[slot2];
		struct udp_hslot *hslot0 = &udptable->hash2[slot0];

		/*
		 * A crowded port: the sockets bound to the destination and the
		 * wildcard ones are all that can match, and the best of both wins.
		 */
		if (hslot->count >= hslot2->count + (slot0 != slot2 ? hslot0->count : 0)) {
			udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, hslot2, &flow, skb, &pick);
			if (!pick.chosen && slot0 != slot2)
				udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, hslot0, &flow, skb, &pick);
			goto found;
		}
	}
	udp_pick_bucket<false>(
		&pick, &hslot->head,
		[&](struct sock *sk) { return compute_score(sk, net, saddr, sport, daddr, hnum, dif); }, udp4_flow_hash,
		&flow, skb);
found:
	result = udp_pick_take(&pick);
	rcu_read_unlock();
	return result;
}

} // namespace

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
	return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL(udp4_lib_lookup);

namespace {

/*
 * An encapsulation socket's hook sees the datagram before the socket is
 * locked: what it decapsulates re-enters IP and may come back to this
 * very socket. 1: queue the datagram as usual; otherwise it is consumed.
 */
int udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);

	if (!atomic_read(&udp_encap_needed) || !READ_ONCE(up->encap_type))
		return 1;
	int (*encap_rcv)(struct sock *, struct sk_buff *) = READ_ONCE(up->encap_rcv);
	if (!encap_rcv)
		return 1;
	if (encap_rcv(sk, skb) > 0)
		return 1;
	UDP_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS);
	return 0;
}

/* Queue skb on sk (or its backlog while the owner holds it) and drop the caller's reference; 1 when dropped. */
int udp_deliver(struct sock *sk, struct sk_buff *skb)
{
	if (udp_encap_rcv(sk, skb))
		udp_queue_rcv_skb(sk, skb);
	sock_put(sk);
	return 0;
}

/*
 * A broadcast or multicast datagram goes to every socket of its port that
 * matches it and, for a group, is a member on the receiving interface.
 * Returns whether any socket took it (skb is then consumed).
 */
bool udp4_mcast_deliver(struct net *net, struct sk_buff *skb, const struct udphdr *uh, __be32 saddr, __be32 daddr,
			struct udp_table *udptable, bool lite)
{
	unsigned short hnum = __builtin_bswap16(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	const int dif = skb->dev->ifindex;
	struct sock *stack[32], *sk;
	unsigned int count = 0;
	bool taken = false;

	/* The sockets gathered get a copy each; the very last one of all takes skb itself. */
	auto deliver = [&](bool last) {
		for (unsigned int i = 0; i < count; i++) {
			struct sk_buff *copy = last && i + 1 == count ? skb : skb_clone(skb, GFP_ATOMIC);

			if (!copy) {
				atomic_inc(&stack[i]->sk_drops);
				udp_count(net, UDP_MIB_RCVBUFERRORS, lite);
				udp_count(net, UDP_MIB_INERRORS, lite);
				sock_put(stack[i]);
				continue;
			}
			udp_deliver(stack[i], copy);
		}
		count = 0;
		taken = true;
	};
	rcu_read_lock();
	sk_for_each_rcu(sk, &hslot->head) {
		if (compute_score(sk, net, saddr, uh->source, daddr, hnum, dif) < 0)
			continue;
		/* Dual-stack sockets too: they keep IPv4 memberships in the same inet fields. */
		if (!ip_mc_sf_allow(sk, daddr, saddr, dif))
			continue;
		/* A full batch is served at once, and the walk goes on: every member gets the datagram. */
		if (count == sizeof(stack) / sizeof(stack[0]))
			deliver(false);
		if (atomic_inc_not_zero(&sk->sk_refcnt))
			stack[count++] = sk;
	}
	rcu_read_unlock();
	if (count)
		deliver(true);
	else if (taken)
		consume_skb(skb);
	return taken;
}

} // namespace

/*
 * Receive of UDP (proto 17) and UDP-Lite (136). A UDP-Lite length field is
 * the checksum coverage (0: all of it); the datagram ends with the packet.
 */
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	const bool lite = proto == IPPROTO_UDPLITE;
	struct udphdr *uh;
	struct sock *sk;
	unsigned int ulen, cscov;
	__be32 saddr, daddr;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;
	uh = udp_hdr(skb);
	ulen = __builtin_bswap16(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;
	if (ulen > skb->len)
		goto drop;
	if (!lite) {
		if (ulen < sizeof(*uh))
			goto drop;
		/* The bytes behind the datagram go, and a device's sum that covered them with them. */
		if (pskb_trim_rcsum(skb, ulen))
			goto drop;
	}
	ulen = skb->len;
	if (!pskb_may_pull(skb, ulen))
		goto drop;
	uh = udp_hdr(skb);
	cscov = ulen;
	UDP_SKB_CB(skb)->partial_cov = 0;
	if (lite) {
		unsigned int cov = __builtin_bswap16(uh->len);

		if (!uh->check)
			goto csum_error; /* the checksum is mandatory */
		if (cov != 0 && cov < sizeof(*uh))
			goto drop;
		if (cov != 0 && cov < ulen) {
			UDP_SKB_CB(skb)->partial_cov = 1;
			cscov = cov;
		}
	}
	UDP_SKB_CB(skb)->cscov = (u16)cscov;
	/* A datagram this host sent, its sum left to offload, is as good as checked. */
	if (uh->check && skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL &&
	    csum_tcpudp_magic(saddr, daddr, ulen, (u8)proto, csum_partial(uh, (int)cscov, 0)))
		goto csum_error;

	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if (udp4_mcast_deliver(net, skb, uh, saddr, daddr, udptable, lite))
			return 0;
		goto no_socket;
	}
	/* The socket early demultiplexing found comes with its reference, which delivery consumes. */
	if (skb->sk && skb->destructor == sock_efree && udptable == &udp_table) {
		sk = skb->sk;
		skb->sk = nullptr;
		skb->destructor = nullptr;
		if (udp_deliver(sk, skb))
			goto drop;
		return 0;
	}
	/* A datagram this host sent itself arrives on the interface its route left by, not the loopback. */
	sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, rt->rt_iif ? rt->rt_iif : skb->dev->ifindex,
			       udptable, skb);
	if (sk) {
		if (udp_deliver(sk, skb))
			goto drop;
		return 0;
	}
no_socket:
	if (!(skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
		udp_count(net, UDP_MIB_NOPORTS, lite);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	} else {
		udp_count(net, UDP_MIB_IGNOREDMULTI, lite);
	}
	kfree_skb(skb);
	return 0;
csum_error:
	udp_count(net, UDP_MIB_CSUMERRORS, lite);
drop:
	udp_count(net, UDP_MIB_INERRORS, lite);
	kfree_skb(skb);
	return 0;
}

void udp_v4_early_demux(struct sk_buff *skb)
{
	const struct iphdr *iph;
	const struct udphdr *uh;
	struct sock *sk;

	if (skb->pkt_type != PACKET_HOST)
		return;
	if (!pskb_may_pull(skb, (unsigned int)(skb_transport_header(skb) - skb->data) + sizeof(struct udphdr)))
		return;
	iph = ip_hdr(skb);
	uh = udp_hdr(skb);
	sk = __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, uh->source, iph->daddr, uh->dest, skb->skb_iif,
			       &udp_table, nullptr);
	if (!sk)
		return;
	/* Only a socket connected to exactly this pair of ends: another socket may yet bind closer. */
	if (inet_sk(sk)->inet_daddr != iph->saddr || inet_sk(sk)->inet_dport != uh->source ||
	    inet_sk(sk)->inet_rcv_saddr != iph->daddr || inet_sk(sk)->inet_sport != uh->dest) {
		sock_put(sk);
		return;
	}
	skb->sk = sk;
	skb->destructor = sock_efree;
}

int udp_rcv(struct sk_buff *skb)
{
	return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}
EXPORT_SYMBOL(udp_rcv);

void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	struct inet_sock *inet;
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct udphdr *uh = reinterpret_cast<struct udphdr *>(skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	struct sock *sk;
	bool harderr;
	int err;

	/* The quoted datagram went from iph->saddr:source to iph->daddr:dest. */
	sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, udptable);
	if (!sk) {
		ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
		return;
	}
	err = 0;
	harderr = false;
	inet = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		goto out;
	}

	/* Without IP_RECVERR only a connected socket hears of hard errors. */
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

void udp_err(struct sk_buff *skb, u32 info)
{
	__udp4_lib_err(skb, info, &udp_table);
}
EXPORT_SYMBOL(udp_err);

unsigned int udp_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	return datagram_poll(file, sock, wait);
}
EXPORT_SYMBOL(udp_poll);

void udp_table_init(struct udp_table *table, const char *name)
{
	unsigned int shift = 0, mask = 0;

	/* One allocation of two buckets per entry: the secondary array follows the primary one. */
	table->hash = static_cast<struct udp_hslot *>(alloc_large_system_hash(
		name, 2 * sizeof(struct udp_hslot), uhash_entries, 21, 0, &shift, &mask, UDP_HTABLE_SIZE_MIN,
		UDP_HTABLE_SIZE_MAX));
	table->log = shift;
	table->mask = mask;
	table->hash2 = table->hash + (mask + 1);
	table->name = name;
	for (unsigned int i = 0; i <= table->mask; i++) {
		INIT_HLIST_HEAD(&table->hash[i].head);
		table->hash[i].count = 0;
		spin_lock_init(&table->hash[i].lock);
		INIT_HLIST_HEAD(&table->hash2[i].head);
		table->hash2[i].count = 0;
		spin_lock_init(&table->hash2[i].lock);
	}
}

void udp_init(void)
{
	unsigned long limit;

	udp_table_init(&udp_table, "UDP");
	/* An eighth of the memory buffers may use, at least 128 pages; the hard limit twice the low one. */
	limit = nr_free_buffer_pages() / 8;
	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = (long)(limit / 4 * 3);
	sysctl_udp_mem[1] = (long)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}

namespace {

struct udp_iter_state *udp_iter(struct seq_file *seq)
{
	return static_cast<struct udp_iter_state *>(seq->private_);
}

/* The first socket of the reader's namespace and family from bucket start on, its bucket left locked. */
struct sock *udp_get_first(struct seq_file *seq, int start)
{
	struct udp_iter_state *state = udp_iter(seq);
	struct net *net = seq_file_net(seq);
	struct sock *sk;

	for (state->bucket = start; state->bucket <= (int)state->udp_table->mask; ++state->bucket) {
		struct udp_hslot *hslot = &state->udp_table->hash[state->bucket];

		if (hlist_empty(&hslot->head))
			continue;
		spin_lock_bh(&hslot->lock);
		sk_for_each(sk, &hslot->head) {
			if (net_eq(sock_net(sk), net) && sk->sk_family == state->family)
				return sk;
		}
		spin_unlock_bh(&hslot->lock);
	}
	return nullptr;
}

struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
	struct udp_iter_state *state = udp_iter(seq);
	struct net *net = seq_file_net(seq);

	do {
		sk = hlist_entry_safe(sk->sk_node.next, struct sock, sk_node);
	} while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family));
	if (!sk) {
		if (state->bucket <= (int)state->udp_table->mask)
			spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
		return udp_get_first(seq, state->bucket + 1);
	}
	return sk;
}

struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = udp_get_first(seq, 0);

	if (sk) {
		while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
			--pos;
	}
	return pos ? nullptr : sk;
}

void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct udp_iter_state *state = udp_iter(seq);

	state->bucket = 65536; /* no bucket held */
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk;

	if (v == SEQ_START_TOKEN)
		sk = udp_get_idx(seq, 0);
	else
		sk = udp_get_next(seq, static_cast<struct sock *>(v));
	++*pos;
	return sk;
}

void udp_seq_stop(struct seq_file *seq, void *)
{
	struct udp_iter_state *state = udp_iter(seq);

	if (state->bucket <= (int)state->udp_table->mask)
		spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
}

} // namespace

int udp_seq_open(struct inode *inode, struct file *file)
{
	auto *afinfo = static_cast<struct udp_seq_afinfo *>(PDE_DATA(inode));
	int err = seq_open_net(inode, file, afinfo->seq_ops, sizeof(struct udp_iter_state));

	if (err < 0)
		return err;
	struct udp_iter_state *s = udp_iter(static_cast<struct seq_file *>(file->private_data));

	s->family = afinfo->family;
	s->udp_table = afinfo->udp_table;
	return 0;
}
EXPORT_SYMBOL(udp_seq_open);

int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo)
{
	afinfo->seq_ops->start = udp_seq_start;
	afinfo->seq_ops->next = udp_seq_next;
	afinfo->seq_ops->stop = udp_seq_stop;
	if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(udp_proc_register);

void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo)
{
	remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL(udp_proc_unregister);

int udp4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	} else {
		auto *sp = static_cast<struct sock *>(v);
		const struct inet_sock *inet = inet_sk(sp);

		seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
			   udp_iter(seq)->bucket, inet->inet_rcv_saddr, __builtin_bswap16(inet->inet_sport),
			   inet->inet_daddr, __builtin_bswap16(inet->inet_dport), sp->sk_state,
			   sk_wmem_alloc_get(sp), atomic_read(&sp->sk_rmem_alloc), 0, 0UL, 0,
			   from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
			   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
	}
	seq_pad(seq, '\n');
	return 0;
}

const struct file_operations udp_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open,
	.release = seq_release_net,
};

namespace {

constinit struct seq_operations udp4_seq_ops = {
	.start = nullptr,
	.stop = nullptr,
	.next = nullptr,
	.show = udp4_seq_show,
};

constinit struct udp_seq_afinfo udp4_seq_afinfo = {
	.name = "udp",
	.family = AF_INET,
	.udp_table = &udp_table,
	.seq_fops = &udp_afinfo_seq_fops,
	.seq_ops = &udp4_seq_ops,
};

int udp4_proc_init_net(struct net *net)
{
	return udp_proc_register(net, &udp4_seq_afinfo);
}

void udp4_proc_exit_net(struct net *net)
{
	udp_proc_unregister(net, &udp4_seq_afinfo);
}

constinit struct pernet_operations udp4_net_ops = {
	.init = udp4_proc_init_net,
	.exit = udp4_proc_exit_net,
};

} // namespace

int __init udp4_proc_init(void)
{
	return register_pernet_subsys(&udp4_net_ops);
}

void udp4_proc_exit(void)
{
	unregister_pernet_subsys(&udp4_net_ops);
}
