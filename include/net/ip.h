/*
 * The IPv4 packet path: the control block of IPv4 packets, header and
 * checksum helpers, the receive and output entry points and datagram
 * building for the datagram protocols.
 */
#pragma once
#include <varno/types.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/checksum.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/in.h>
#include <net/inet_sock.h>
#include <varno/sock_opts.h>
#include <net/route.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/net.h>
#include <varno/uio.h>

struct net_device;
struct packet_type;
struct msghdr;

/* The IPv4 control block of a packet (skb->cb). */
struct inet_skb_parm {
	int iif;
	struct ip_options opt;
	u16 flags;
	u16 frag_max_size;
};
#define IPSKB_FORWARDED		0x01
#define IPSKB_XFRM_TUNNEL_SIZE	0x02
#define IPSKB_XFRM_TRANSFORMED	0x04
#define IPSKB_FRAG_COMPLETE	0x08
#define IPSKB_REROUTED		0x10
#define IPSKB_DOREDIRECT	0x20
#define IPSKB_FRAG_PMTU		0x40
#define IPSKB_L3SLAVE		0x80

#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))
/* Over the start of the control block once a socket has the packet: ipi_ifindex is IPCB's iif. */
#define PKTINFO_SKB_CB(skb) ((struct in_pktinfo *)((skb)->cb))

/* What a send call asks of the IP layer beyond the flow. */
struct ipcm_cookie {
	struct sockcm_cookie sockc; /* mark and stamping of this send: the socket's unless its messages say */
	__be32 addr; /* the final destination */
	int oif;
	struct ip_options_rcu *opt; /* options to send, or none */
	u8 tx_flags;
	u8 ttl;
	s16 tos;
	char priority;
};

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}

static inline bool ip_is_fragment(const struct iphdr *iph)
{
	return (iph->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET)) != 0;
}

static inline unsigned int ip_hdrlen(const struct sk_buff *skb)
{
	return ip_hdr(skb)->ihl * 4;
}

static inline bool ipv4_is_multicast(__be32 addr)
{
	return (addr & __builtin_bswap32(0xf0000000)) == __builtin_bswap32(0xe0000000);
}
static inline bool ipv4_is_loopback(__be32 addr)
{
	return (addr & __builtin_bswap32(0xff000000)) == __builtin_bswap32(0x7f000000);
}
static inline bool ipv4_is_lbcast(__be32 addr)
{
	return addr == 0xffffffffU;
}
static inline bool ipv4_is_zeronet(__be32 addr)
{
	return (addr & __builtin_bswap32(0xff000000)) == 0;
}
static inline bool ipv4_is_local_multicast(__be32 addr)
{
	return (addr & __builtin_bswap32(0xffffff00)) == __builtin_bswap32(0xe0000000);
}

/*
 * The ones'-complement sum of an IP header of ihl words, folded. A header
 * without options (nearly every one) is five words added with carry; a
 * longer one (at most 15 words) is summed a word at a time into a 64-bit
 * accumulator, which cannot overflow before the fold.
 */
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	if (__builtin_expect(ihl == 5, 1))
		return csum_fold(csum_five_words(iph));

	const unsigned char *p = (const unsigned char *)iph;
	u64 s = 0;

	for (unsigned int i = 0; i < ihl; i++) {
		u32 w;

		__builtin_memcpy(&w, p + i * 4, sizeof(w));
		s += w;
	}
	s = (s & 0xffffffff) + (s >> 32);
	s = (s & 0xffffffff) + (s >> 32);
	return csum_fold((__wsum)s);
}

/* The pseudo-header sum of a transport segment, unfolded: the words added with carry. */
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	asm("addl %1, %0\n\t"
	    "adcl %2, %0\n\t"
	    "adcl %3, %0\n\t"
	    "adcl $0, %0"
	    : "+r"(sum)
	    : "r"(saddr), "r"(daddr), "r"(__builtin_bswap32((u32)proto + len))
	    : "cc");
	return sum;
}

static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

static inline void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

/* The route's hop-limit metric, else the namespace's default TTL. */
static inline int ip4_dst_hoplimit(const struct dst_entry *dst)
{
	int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);

	return hoplimit ? hoplimit : dev_net(dst->dev)->ipv4.sysctl_ip_default_ttl;
}

static inline int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
	int ttl = inet->uc_ttl;

	if (ttl < 0)
		ttl = ip4_dst_hoplimit(dst);
	return ttl;
}

/* Copies user data into a datagram being built: (from, to, offset, len, odd, skb). */
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

struct page_frag;
int ip_append_page_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag,
			 void *from, int offset, int copy);
int ip_append_all_page_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag,
			     void *from, int len);
struct sk_buff *ip_ufo_head_skb(struct sock *sk, struct sk_buff_head *queue, int hh_len, int net_offset,
				int fragheaderlen, int transhdrlen, unsigned int flags, int *err);

#ifdef __cplusplus
extern "C" {
#endif
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip_local_deliver(struct sk_buff *skb);
/* The input of routes that send a received packet on: 0 taken, 1 dropped. */
int ip_forward(struct sk_buff *skb);
int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb);
void ip_init(void);
/* Reserve segs consecutive identifications of the generator's slot for hash; the first of them. */
u32 ip_idents_reserve(u32 hash, int segs);
/* The next identification for a header of a packet of count fragments. */
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);
/* Reserves segs consecutive identifiers in the bucket of hash: the first. */
u32 ip_idents_reserve(u32 hash, int segs);
void ip_idents_init(void);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
/* One datagram of transhdrlen + length bytes behind an IPv4 header, ready to send. */
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from,
			    int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable *rt,
			    unsigned int flags, int *err);
int ip_send_skb(struct net *net, struct sk_buff *skb);
/* Corked sending: the cork is set up by the first append to an empty write queue. */
int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp);
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		   struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
/* Send a transport segment on the socket's route (routed first when it has none). */
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
/*
 * Send a segment that carries its route, from saddr to daddr, without a
 * connected socket; with options opt (a source route's first hop gets it).
 */
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  const struct ip_options_rcu *opt);
/* Parse a send's control messages into ipc; allow_ipv6 takes IPv6 packet information with a mapped source. */
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
/* Packet priority by (TOS & 0x1E) / 2: best effort, bulk, interactive, interactive bulk. */
extern const unsigned char ip_tos2prio[16];
static inline char rt_tos2priority(u8 tos)
{
	return (char)ip_tos2prio[(tos & 0x1E) >> 1];
}
void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset);
/*
 * The options a send's control messages brought (ip_cmsg_send allocates
 * them, also when it then fails): a sender takes them after the parse and
 * they are freed when the send returns, on every path.
 */
class IpCmsgOptions {
public:
	IpCmsgOptions() = default;
	IpCmsgOptions(const IpCmsgOptions &) = delete;
	IpCmsgOptions &operator=(const IpCmsgOptions &) = delete;
	~IpCmsgOptions() { kfree(opt_); }
	void take(struct ip_options_rcu *opt) { opt_ = opt; }

private:
	struct ip_options_rcu *opt_ = nullptr;
};
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* The same for 32-bit callers: their group requests are widened first. */
/* A connecting socket's source, chosen again (net.ipv4.ip_dynaddr). */
int inet_sk_reselect_saddr(struct sock *sk);
int compat_ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int compat_ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* Reassembly users: the key keeps their queues apart. */
enum ip_defrag_users {
	IP_DEFRAG_LOCAL_DELIVER,
	IP_DEFRAG_CALL_RA_CHAIN,
	IP_DEFRAG_CONNTRACK_IN,
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 65535,
	IP_DEFRAG_CONNTRACK_OUT,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 65535,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 65535,
	IP_DEFRAG_VS_IN,
	IP_DEFRAG_VS_OUT,
	IP_DEFRAG_VS_FWD,
	IP_DEFRAG_AF_PACKET,
	IP_DEFRAG_MACVLAN,
};

/* Fragmentation (ip_output.cpp) and reassembly (ip_fragment.cpp). */
int ip_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
		int (*output)(struct net *, struct sock *, struct sk_buff *));
int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		   int (*output)(struct net *, struct sock *, struct sk_buff *));
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);
int ip_defrag(struct net *net, struct sk_buff *skb, u32 user);
/* The router-alert chain of raw sockets: join (on) with a destructor run on leaving, or leave. */
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
int ip_call_ra_chain(struct sk_buff *skb);
struct sk_buff *ip_check_defrag(struct net *net, struct sk_buff *skb, u32 user);
int ip_frag_mem(struct net *net);
void ipfrag_init(void);

/* The statistics files /proc/net/snmp and /proc/net/netstat (proc.cpp). */
int ip_misc_proc_init(void);
struct seq_file;
/* The generators of the two files, for a seq_file whose private_ is the namespace. */
int snmp_seq_show(struct seq_file *seq, void *v);
int netstat_seq_show(struct seq_file *seq, void *v);

/* Options (ip_options.cpp). */
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt, int is_frag);
int __ip_options_echo(struct net *net, struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt);
void ip_options_fragment(struct sk_buff *skb);
void ip_options_undo(struct ip_options *opt);
void ip_forward_options(struct sk_buff *skb);
int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen);
int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, unsigned char __user *data,
			     int optlen);
/* Milliseconds since midnight UTC in network order, or the time with the top bit set if unknown. */
__be32 inet_current_timestamp(void);
/* The source address of this host on the route a packet follows. */
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
/* The error-queue read of TCP and ping sockets of either family. */
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
/* The mark of a reply to a packet of mark mark that no socket sends. */
#define IP4_REPLY_MARK(net, mark) ((net)->ipv4.sysctl_fwmark_reflect ? (mark) : 0)
/* Whether port may not be chosen automatically in net. */
static inline bool inet_is_local_reserved_port(const struct net *net, unsigned int port)
{
	const unsigned long *map = net->ipv4.sysctl_local_reserved_ports;

	return map && (map[port / (8 * sizeof(long))] >> (port % (8 * sizeof(long)))) & 1;
}

/* A local error (a datagram too big for its path) queued for a socket with the receive-errors option. */
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net);
static inline void inet_ctl_sock_destroy(struct sock *sk)
{
	if (sk)
		sock_release(sk->sk_socket);
}

/* A reply made without a full socket: the transport bytes, and where their checksum goes. */
struct ip_reply_arg {
	struct kvec iov[1];
	int flags;
	__wsum csum;
	int csumoffset; /* in 16-bit words from the transport header; -1: none */
	int bound_dev_if;
	u8 tos;
};
#define IP_REPLY_ARG_NOSRCCHECK 1

void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, __be32 daddr,
			   __be32 saddr, const struct ip_reply_arg *arg, unsigned int len);
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);
#ifdef __cplusplus
}
#endif

static inline void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
	ip_cmsg_recv_offset(msg, skb->sk, skb, 0, 0);
}
