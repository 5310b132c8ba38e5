/*
 * IPv6: the header and its extension headers on the wire, the per-packet
 * control block, address classification and comparison, and the calls of
 * the packet path that the transports share.
 */
#pragma once
#include <varno/types.h>
#include <varno/string.h>
#include <varno/skbuff.h>
#include <varno/percpu.h>
#include <varno/spinlock_types.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/in.h>
#include <net/snmp.h>
#include <net/flow.h>
#include <uapi/varno/icmpv6.h>

struct net;
struct sock;
struct net_device;
struct dst_entry;
struct msghdr;
struct packet_type;
struct seq_file;

struct ipv6hdr {
	u8 priority : 4, version : 4;
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6hdr) == 40);

/* Hop-by-hop and destination options: next header, length in 8-byte units beyond the first. */
struct ipv6_opt_hdr {
	u8 nexthdr;
	u8 hdrlen;
};
#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)

struct ipv6_rt_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
};

#define IPV6_SRCRT_TYPE_0	0
#define IPV6_SRCRT_TYPE_2	2

/* A type 0 routing header: its addresses, hdrlen / 2 of them. */
struct rt0_hdr {
	struct ipv6_rt_hdr rt_hdr;
	u32 reserved;
	struct in6_addr addr[0];
};

/* A type 2 routing header: one address, the mobile node's home address. */
struct rt2_hdr {
	struct ipv6_rt_hdr rt_hdr;
	u32 reserved;
	struct in6_addr addr;
};

/* The home address option of a destination-options header (18 bytes, unaligned). */
struct ipv6_destopt_hao {
	u8 type;
	u8 length;
	struct in6_addr addr;
} __attribute__((packed));
static_assert(sizeof(struct ipv6_destopt_hao) == 18);
static_assert(sizeof(struct rt2_hdr) == 24);

struct frag_hdr {
	u8 nexthdr;
	u8 reserved;
	__be16 frag_off;
	__be32 identification;
};
#define IP6_MF		0x0001
#define IP6_OFFSET	0xFFF8

/* Option types of the TLV areas. */
#define IPV6_TLV_PAD1		0
#define IPV6_TLV_PADN		1
#define IPV6_TLV_ROUTERALERT	5
#define IPV6_TLV_CALIPSO	7
#define IPV6_TLV_JUMBO		194
#define IPV6_TLV_HAO		201

/* The longest payload a packet without a jumbo payload option carries. */
#define IPV6_MAXPLEN		65535

#define IPV6_MIN_MTU		1280

/* ff02::1, every node of the link. */
extern "C" const struct in6_addr in6addr_linklocal_allnodes;
#define IPV6_DEFAULT_HOPLIMIT	64

/*
 * The IPv6 control block of a packet (the packet's cb): where the
 * extension headers seen on input are, from the network header.
 */
struct inet6_skb_parm {
	int iif;
	__be16 ra;
	u16 dst0;
	u16 srcrt;
	u16 dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
	u16 dsthao;
	u16 frag_max_size;
};
#define IP6SKB_XFRM_TRANSFORMED	0x01
#define IP6SKB_FORWARDED	0x02
#define IP6SKB_REROUTED		0x04
#define IP6SKB_ROUTERALERT	0x08
#define IP6SKB_FRAGMENTED	0x10
#define IP6SKB_HOPBYHOP		0x20
#define IP6SKB_L3SLAVE		0x40

#define IP6CB(skb) ((struct inet6_skb_parm *)((skb)->cb))
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->cb));

/* The interface a received packet counts as arriving on: its own device under a layer-3 master. */
static inline int inet6_iif(const struct sk_buff *skb)
{
	bool l3_slave = (IP6CB(skb)->flags & IP6SKB_L3SLAVE) != 0;

	return l3_slave ? skb->skb_iif : IP6CB(skb)->iif;
}

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return (struct ipv6hdr *)skb_network_header(skb);
}

/* Address-type bits (the low half of __ipv6_addr_type's word; the scope is in bits 16 to 19). */
#define ADDR6T_ANY		0x0000
#define ADDR6T_UNICAST		0x0001
#define ADDR6T_MULTICAST	0x0002
#define ADDR6T_LOOPBACK		0x0010
#define ADDR6T_LINKLOCAL	0x0020
#define ADDR6T_SITELOCAL	0x0040
#define ADDR6T_COMPATV4		0x0080
#define ADDR6T_SCOPE_MASK	0x00f0
#define ADDR6T_MAPPED		0x1000

/* Scopes, as multicast addresses carry them. */
#define IPV6_ADDR_SCOPE_NODELOCAL	0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL	0x02
#define IPV6_ADDR_SCOPE_SITELOCAL	0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL	0x08
#define IPV6_ADDR_SCOPE_GLOBAL		0x0e

#ifdef __cplusplus
extern "C" {
#endif
/* The type bits of an address and its scope in bits 16 and up. */
int __ipv6_addr_type(const struct in6_addr *addr);
/* How many leading bits a1 and a2 share (128 when equal). */
int ipv6_addr_diff(const struct in6_addr *a1, const struct in6_addr *a2);
#ifdef __cplusplus
}
#endif

static inline int ipv6_addr_type(const struct in6_addr *addr)
{
	return __ipv6_addr_type(addr) & 0xffff;
}

static inline int ipv6_addr_scope(const struct in6_addr *addr)
{
	return __ipv6_addr_type(addr) & ADDR6T_SCOPE_MASK;
}

/* The scope a multicast address names, or the one its unicast type implies. */
static inline int __ipv6_addr_src_scope(int type)
{
	return type == ADDR6T_ANY ? -1 : type >> 16;
}

static inline int ipv6_addr_src_scope(const struct in6_addr *addr)
{
	return __ipv6_addr_src_scope(__ipv6_addr_type(addr));
}

/* Compared as two 64-bit halves: the connection and route look-ups do this on every packet. */
static inline bool ipv6_addr_equal(const struct in6_addr *a1, const struct in6_addr *a2)
{
	u64 x[2], y[2];

	__builtin_memcpy(x, a1, sizeof(x));
	__builtin_memcpy(y, a2, sizeof(y));
	return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

static inline bool ipv6_addr_any(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}

static inline bool ipv6_addr_loopback(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | (a->s6_addr32[3] ^ __builtin_bswap32(1))) == 0;
}

/*
 * The IPv4 fields of an IPv6 socket bound or connected to an address IPv4
 * cannot name hold this, so IPv4 lookups and binds never take it for theirs.
 */
constexpr __be32 LOOPBACK4_IPV6 = __builtin_bswap32(0x7f000006);

static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ __builtin_bswap32(0x0000ffff))) == 0;
}

static inline bool ipv6_addr_is_multicast(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xff;
}

/* Whether the first plen bits of a1 and a2 agree. */
static inline bool ipv6_prefix_equal(const struct in6_addr *a1, const struct in6_addr *a2, unsigned int plen)
{
	unsigned int pdw = plen >> 5, pbi = plen & 31;

	if (plen > 128)
		return false;
	for (unsigned int i = 0; i < pdw; i++)
		if (a1->s6_addr32[i] != a2->s6_addr32[i])
			return false;
	if (pbi) {
		u32 mask = __builtin_bswap32(0xffffffffU << (32 - pbi));

		if ((a1->s6_addr32[pdw] ^ a2->s6_addr32[pdw]) & mask)
			return false;
	}
	return true;
}

/* pfx = the first plen bits of addr, the rest zero. */
static inline void ipv6_addr_prefix(struct in6_addr *pfx, const struct in6_addr *addr, int plen)
{
	int o = plen >> 3, b = plen & 7;

	memset(pfx->s6_addr, 0, sizeof(pfx->s6_addr));
	memcpy(pfx->s6_addr, addr, (size_t)o);
	if (b)
		pfx->s6_addr[o] = (u8)(addr->s6_addr[o] & (0xff00 >> b));
}

static inline void ipv6_addr_set(struct in6_addr *addr, __be32 w1, __be32 w2, __be32 w3, __be32 w4)
{
	addr->s6_addr32[0] = w1;
	addr->s6_addr32[1] = w2;
	addr->s6_addr32[2] = w3;
	addr->s6_addr32[3] = w4;
}

static inline void ipv6_addr_set_v4mapped(__be32 addr, struct in6_addr *v4mapped)
{
	ipv6_addr_set(v4mapped, 0, 0, __builtin_bswap32(0x0000ffff), addr);
}

/* The solicited-node multicast group of addr: ff02::1:ffXX:XXXX. */
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
	ipv6_addr_set(solicited, __builtin_bswap32(0xFF020000), 0, __builtin_bswap32(0x1),
		      __builtin_bswap32(0xFF000000) | addr->s6_addr32[3]);
}

static inline bool ipv6_addr_is_solict_mult(const struct in6_addr *addr)
{
	return ((addr->s6_addr32[0] ^ __builtin_bswap32(0xff020000)) | addr->s6_addr32[1] |
		(addr->s6_addr32[2] ^ __builtin_bswap32(0x00000001)) |
		(addr->s6_addr[12] ^ 0xff)) == 0;
}

static inline bool ipv6_addr_is_ll_all_nodes(const struct in6_addr *addr)
{
	return ((addr->s6_addr32[0] ^ __builtin_bswap32(0xff020000)) | addr->s6_addr32[1] | addr->s6_addr32[2] |
		(addr->s6_addr32[3] ^ __builtin_bswap32(0x00000001))) == 0;
}

static inline bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == IPPROTO_HOPOPTS || nexthdr == IPPROTO_ROUTING || nexthdr == IPPROTO_FRAGMENT ||
	       nexthdr == 51 /* AH */ || nexthdr == IPPROTO_NONE || nexthdr == IPPROTO_DSTOPTS;
}

static inline __be32 ip6_flowinfo(const struct ipv6hdr *hdr)
{
	return *(const __be32 *)hdr & __builtin_bswap32(0x0FFFFFFF);
}

static inline void ip6_flow_hdr(struct ipv6hdr *hdr, unsigned int tclass, __be32 flowlabel)
{
	*(__be32 *)hdr = __builtin_bswap32(0x60000000 | (tclass << 20)) | flowlabel;
}

/*
 * Counters of the namespace and, given the device's IPv6 data, of the
 * device too (its file in /proc/net/dev_snmp6). Call sites without a
 * device pass nullptr.
 */
template <typename Idev>
inline void ip6_dev_stats_add(Idev *idev, int field, long val)
{
	if (idev)
		SNMP_ADD_STATS(idev->stats.ipv6, field, val);
}
inline void ip6_dev_stats_add(decltype(nullptr), int, long) {}
template <typename Idev>
inline void icmp6_dev_stats_add(Idev *idev, int field)
{
	if (idev)
		SNMP_ADD_STATS(idev->stats.icmpv6dev, field, 1);
}
inline void icmp6_dev_stats_add(decltype(nullptr), int) {}
template <typename Idev>
inline void icmp6msg_dev_stats_add(Idev *idev, int index)
{
	if (idev)
		SNMP_ADD_STATS(idev->stats.icmpv6msgdev, index, 1);
}
inline void icmp6msg_dev_stats_add(decltype(nullptr), int) {}

/*
 * The namespace's blocks have one copy per processor: a count goes to the
 * copy of the processor the caller runs on (atomically, as the caller may
 * move on meanwhile), a read sums the copies.
 */
#define SNMP_ADD_STATS_PCPU(mib, field, val) atomic_long_add((long)(val), &this_cpu_ptr(mib)->mibs[field])
#define SNMP_READ_STATS_PCPU(mib, field) snmp6_fold_pcpu(&(mib)->mibs[0], field)
extern "C" long snmp6_fold_pcpu(const atomic_long_t *mibs, int field);

#define IP6_ADD_STATS(net, idev, field, val)                                    \
	do {                                                                    \
		SNMP_ADD_STATS_PCPU((net)->ipv6.ip6_statistics, field, val);    \
		ip6_dev_stats_add(idev, field, (long)(val));                    \
	} while (0)
#define IP6_INC_STATS(net, idev, field) IP6_ADD_STATS(net, idev, field, 1)
#define __IP6_INC_STATS(net, idev, field) IP6_INC_STATS(net, idev, field)
#define __IP6_ADD_STATS(net, idev, field, val) IP6_ADD_STATS(net, idev, field, val)
#define IP6_READ_STATS(net, field) SNMP_READ_STATS_PCPU((net)->ipv6.ip6_statistics, field)
#define ICMP6_INC_STATS(net, idev, field)                                       \
	do {                                                                    \
		SNMP_ADD_STATS_PCPU((net)->ipv6.icmpv6_statistics, field, 1);   \
		icmp6_dev_stats_add(idev, field);                               \
	} while (0)
#define __ICMP6_INC_STATS(net, idev, field) ICMP6_INC_STATS(net, idev, field)
#define ICMP6_READ_STATS(net, field) SNMP_READ_STATS_PCPU((net)->ipv6.icmpv6_statistics, field)
#define ICMP6MSGIN_INC_STATS(net, idev, type)                                   \
	do {                                                                    \
		SNMP_ADD_STATS(*(net)->ipv6.icmpv6msg_statistics, (type) & 0xff, 1); \
		icmp6msg_dev_stats_add(idev, (type) & 0xff);                    \
	} while (0)
#define ICMP6MSGOUT_INC_STATS(net, idev, type)                                  \
	do {                                                                    \
		SNMP_ADD_STATS(*(net)->ipv6.icmpv6msg_statistics, 256 + ((type) & 0xff), 1); \
		icmp6msg_dev_stats_add(idev, 256 + ((type) & 0xff));            \
	} while (0)
#define UDP6_INC_STATS(net, field) SNMP_ADD_STATS_PCPU((net)->ipv6.udp_stats_in6, field, 1)
#define UDP6_READ_STATS(net, field) SNMP_READ_STATS_PCPU((net)->ipv6.udp_stats_in6, field)

/*
 * A raw socket of protocol 255 that takes forwarded packets carrying a
 * router-alert option of value sel; the chain holds a reference to it.
 */
struct ip6_ra_chain {
	struct ip6_ra_chain *next;
	struct sock *sk;
	int sel;
	void (*destructor)(struct sock *);
};
/*
 * The extension headers a socket (or one send) puts in front of every
 * packet. A set built by ipv6_renew_options is one block: the record, then
 * the headers it owns at 8-byte boundaries, each complete in wire format.
 * A published set never changes: a change builds a new one.
 */
struct ipv6_txoptions {
	atomic_t refcnt;
	/* Size of the block; also what the owning socket's option memory was charged. */
	int tot_len;
	/* Bytes of the fragmentable part (dst1opt) and of hopopt + dst0opt + srcrt. */
	u16 opt_flen;
	u16 opt_nflen;
	struct ipv6_opt_hdr *hopopt;
	/* Destination options read by the hops of the routing header. */
	struct ipv6_opt_hdr *dst0opt;
	struct ipv6_rt_hdr *srcrt;
	/* Destination options for the final destination. */
	struct ipv6_opt_hdr *dst1opt;
	struct callback_head rcu;
};

/* ipv6_find_hdr flags: a fragment header was passed; stop at AH; a spent routing header is no match. */
#define IP6_FH_F_FRAG		(1 << 0)
#define IP6_FH_F_AUTH		(1 << 1)
#define IP6_FH_F_SKIP_RH	(1 << 2)

/* What the settings of every new namespace start from ("ipv6.disable_ipv6", "ipv6.autoconf"). */
struct ipv6_params {
	s32 disable_ipv6;
	s32 autoconf;
};

#ifdef __cplusplus
extern "C" {
#endif
extern int disable_ipv6_mod;
extern struct ipv6_params ipv6_defaults;
/* Whether a received packet carries headers or flow information the socket asked to be told of. */
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb, const struct inet6_skb_parm *opt);
/* False when "ipv6.disable" kept the family off at boot. */
bool ipv6_mod_enabled(void);
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
/* Multicast routing's copy of a received multicast packet, while the namespace forwards multicast. */
void ip6_mr_input_copy(struct sk_buff *skb);
int ip6_input(struct sk_buff *skb);
extern struct ip6_ra_chain *ip6_ra_chain;
extern rwlock_t ip6_ra_lock;
/* Join the router-alert chain with value sel (sel >= 0) or leave it (sel < 0). */
int ip6_ra_control(struct sock *sk, int sel);
/* Queue a whole received packet on a raw socket (consumed): 0, or -1 when it had no room. */
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
/* The input of routes that lead away from this host: the packet is passed on, answered or dropped. */
int ip6_forward(struct sk_buff *skb);
int ip6_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
/* The local-out pass without the output: 1 when the caller goes on with dst_output. */
int __ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
/* Receive after the pre-routing hook: the input route, then its input. */
int ip6_rcv_finish(struct net *net, struct sock *sk, struct sk_buff *skb);
/* Push the IPv6 header onto skb (data at the transport header) for the flow and send it. */
/* opt: the sender's transmit options or none, read under its read section. */
int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, u32 mark, struct ipv6_txoptions *opt,
	     int tclass);
/* The route of a flow for a socket: a route holding a reference, or an error pointer. */
struct dst_entry *ip6_dst_lookup_flow(const struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst);
/* The same, trying the socket's cached route first: kept when it still suits the flow. */
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst);
int ip6_dst_hoplimit(struct dst_entry *dst);
/* The route of a flow into *dst (cleared first): 0 or a negative error. */
int ip6_dst_lookup(struct net *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
struct ipv6_pinfo;
/* Whether the socket's packets get an automatic flow label: its own choice, else the namespace's. */
bool ip6_autoflowlabel(struct net *net, const struct ipv6_pinfo *np);
/* The namespace's automatic flow label modes (net.ipv6.auto_flowlabels). */
#define IP6_AUTO_FLOW_LABEL_OFF	   0
#define IP6_AUTO_FLOW_LABEL_OPTOUT 1
#define IP6_AUTO_FLOW_LABEL_OPTIN  2
#define IP6_AUTO_FLOW_LABEL_FORCED 3
#define IPV6_FLOWLABEL_MASK	       __builtin_bswap32(0x000FFFFFU)
#define IPV6_FLOWLABEL_STATELESS_FLAG __builtin_bswap32(0x00080000U)
struct flowi6;
/* The flow label a packet of fl6 goes out with (the flow's own, else an automatic one, else 0). */
__be32 ip6_make_flowlabel(struct net *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  const struct flowi6 *fl6);
/*
 * Walk the extension headers from *nexthdrp at offset start; the offset of
 * the first upper-layer header (its number in *nexthdrp), or -1 for a chain
 * that runs past the packet.
 */
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
/* One datagram of a socket: header room, the transport header and the caller's data. */
typedef int (*ip6_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
/* What one send asks for beyond the socket's settings: -1 (or none) leaves each to the socket. */
struct ipcm6_cookie {
	s16 hlimit;
	s16 tclass;
	s8 dontfrag;
	struct ipv6_txoptions *opt;
};

static inline void ipcm6_init(struct ipcm6_cookie *ipc6)
{
	ipc6->hlimit = -1;
	ipc6->tclass = -1;
	ipc6->dontfrag = -1;
	ipc6->opt = nullptr;
}

struct ipv6_pinfo;
/* What a send's items left unset: the socket's hop limit for daddr's kind (else the route's) and class. */
void ipcm6_fill_defaults(struct ipcm6_cookie *ipc6, const struct ipv6_pinfo *np, const struct in6_addr *daddr,
			 struct dst_entry *dst);

struct sockcm_cookie;
/*
 * A datagram in one call, built on a private queue and cork (the socket's
 * lock is not needed): the packet, none for a probe, or an error pointer.
 */
struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen,
			     struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct dst_entry *dst, unsigned int flags,
			     const struct sockcm_cookie *sockc);
int ip6_send_skb(struct sk_buff *skb);
/*
 * Corked sending: data added over several calls leaves as one datagram when
 * pushed. The first call's length counts its transport header (transhdrlen
 * bytes the sender fills in before the push); later calls' only their data.
 */
int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen,
		    struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct dst_entry *dst, unsigned int flags,
		    const struct sockcm_cookie *sockc);
struct inet_cork_full;
struct inet6_cork;
struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
			       struct inet6_cork *v6_cork);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);
/*
 * Cut skb into fragments that fit its path and pass each to output in
 * order; the packet is always consumed. 0, or the first error.
 */
int ip6_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		 int (*output)(struct net *, struct sock *, struct sk_buff *));
/* The MTU a packet leaves with: the device's for a socket probing it (unless nested in a transmit), else the route's. */
unsigned int ip6_skb_dst_mtu(const struct sk_buff *skb);
/* Offset of the first fragmentable header; *nexthdr points at the byte naming it. -EINVAL past the linear part. */
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
/* A fragment identification for a packet from saddr to daddr (network order, never 0). */
__be32 ipv6_select_ident(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr);
/* The same for a packet sent on behalf of another sender, kept in its shared information (ip6_frag_id). */
void ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb);
/* Reassembly of fragments addressed to this host: 1 when delivery goes on with skb, -1 when it was taken. */
int ipv6_frag_rcv(struct sk_buff *skb);
int ipv6_frag_init(void);
void ipv6_frag_exit(void);
int ipv6_exthdrs_init(void);
void ipv6_exthdrs_exit(void);
int ipv6_parse_hopopts(struct sk_buff *skb);
/*
 * The header of type target (any upper-layer header when target < 0) in
 * the chain after the IPv6 header at *offset (0: the packet's own); its
 * type with its offset in *offset, -ENOENT or -EBADMSG.
 */
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);
/* The offset of option type in the options header at offset, or -1. */
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);

/* Transmit option sets: pushing, copying, renewing one header, per-send fix-ups. */
void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr);
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto);
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr __user *newopt, int newoptlen);
/* The same for a new header in kernel memory. */
struct ipv6_txoptions *ipv6_renew_options_kern(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					       struct ipv6_opt_hdr *newopt, int newoptlen);
struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt);
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig);
/* Install opt as sk's sticky set; the old set is returned for the caller to release. */
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt);
/* Give up a socket's reference to a set: its option memory, then the reference. */
void ipv6_txopt_release(struct sock *sk, struct ipv6_txoptions *opt);
/* One step of the family's start-up and what undoes it (none: nothing to undo). */
struct inet6_init_step {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
};
/* Run the steps in order; on the first failure undo the ones done, last first, and return its error. */
int inet6_run_init_steps(const struct inet6_init_step *steps, unsigned int n);
int ipv6_misc_proc_init(void);
void ipv6_misc_proc_exit(void);
/* The net.ipv6 files: the system-wide ones once, then the tables of every namespace. */
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);
/* The text of /proc/net/snmp6 of the file's namespace. */
int snmp6_seq_show(struct seq_file *seq, void *v);
#ifdef __cplusplus
}
#endif
