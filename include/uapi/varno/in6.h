/* IPv6 addresses. */
#pragma once
#include <varno/types.h>

struct in6_addr {
	union {
		u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
};

struct sockaddr_in6 {
	unsigned short sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};

/* A path-MTU notice (IP6_OPT_PATHMTU): the destination and the MTU towards it. */
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	u32 ip6m_mtu;
};

/* The address and interface of a packet (IP6_OPT_PKTINFO). */
struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	int ipi6_ifindex;
};

/* A group and the interface to join or leave it on (IP6_OPT_ADD_MEMBERSHIP, IP6_OPT_DROP_MEMBERSHIP). */
struct ipv6_mreq {
	struct in6_addr ipv6mr_multiaddr;
	int ipv6mr_ifindex;
};

#define s6_addr			in6_u.u6_addr8
#define s6_addr16		in6_u.u6_addr16
#define s6_addr32		in6_u.u6_addr32

/* Protocol numbers of the IPv6 extension headers. */
#define IPPROTO_HOPOPTS		0
#define IPPROTO_ROUTING		43
#define IPPROTO_FRAGMENT	44
#define IPPROTO_NONE		59
#define IPPROTO_DSTOPTS		60
#define IPPROTO_MH		135

/* Socket option levels of IPv6, ICMPv6 and raw sockets. */
#define SOL_IPV6		41
#define SOL_ICMPV6		58
#define SOL_RAW			255

/* IPv6-level socket options and ancillary data types. */
#define IP6_OPT_ADDRFORM		1
#define IP6_OPT_2292PKTINFO		2
#define IP6_OPT_2292HOPOPTS		3
#define IP6_OPT_2292DSTOPTS		4
#define IP6_OPT_2292RTHDR		5
#define IP6_OPT_2292PKTOPTIONS		6
#define IP6_OPT_CHECKSUM		7
#define IP6_OPT_2292HOPLIMIT		8
#define IP6_OPT_FLOWINFO		11
#define IP6_OPT_UNICAST_HOPS		16
#define IP6_OPT_MULTICAST_IF		17
#define IP6_OPT_MULTICAST_HOPS		18
#define IP6_OPT_MULTICAST_LOOP		19
#define IP6_OPT_ADD_MEMBERSHIP		20
#define IP6_OPT_DROP_MEMBERSHIP		21
#define IP6_OPT_ROUTER_ALERT		22
#define IP6_OPT_MTU_DISCOVER		23
#define IP6_OPT_MTU			24
#define IP6_OPT_RECVERR			25
#define IP6_OPT_V6ONLY			26
#define IP6_OPT_JOIN_ANYCAST		27
#define IP6_OPT_LEAVE_ANYCAST		28
#define IP6_OPT_RECVPKTINFO		49
#define IP6_OPT_PKTINFO			50
#define IP6_OPT_RECVHOPLIMIT		51
#define IP6_OPT_HOPLIMIT		52
#define IP6_OPT_RECVHOPOPTS		53
#define IP6_OPT_HOPOPTS			54
#define IP6_OPT_RTHDRDSTOPTS		55
#define IP6_OPT_RECVRTHDR		56
#define IP6_OPT_RTHDR			57
#define IP6_OPT_RECVDSTOPTS		58
#define IP6_OPT_DSTOPTS			59
#define IP6_OPT_RECVPATHMTU		60
#define IP6_OPT_PATHMTU			61
#define IP6_OPT_DONTFRAG		62
#define IP6_OPT_RECVTCLASS		66
#define IP6_OPT_TCLASS			67
#define IP6_OPT_AUTOFLOWLABEL		70
#define IP6_OPT_ADDR_PREFERENCES	72
/* Its values: one of each pair, or neither. */
#define IP6_PREFER_SRC_TMP		0x0001
#define IP6_PREFER_SRC_PUBLIC		0x0002
#define IP6_PREFER_SRC_PUBTMP_DEFAULT	0x0100
#define IP6_PREFER_SRC_COA		0x0004
#define IP6_PREFER_SRC_HOME		0x0400
#define IP6_PREFER_SRC_CGA		0x0008
#define IP6_PREFER_SRC_NONCGA		0x0800
#define IP6_OPT_MINHOPCOUNT		73
#define IP6_OPT_RECVORIGDSTADDR		74
#define IP6_OPT_ORIGDSTADDR		74
#define IP6_OPT_TRANSPARENT		75
#define IP6_OPT_UNICAST_IF		76
#define IP6_OPT_FLOWLABEL_MGR		32
#define IP6_OPT_FLOWINFO_SEND		33
#define IP6_OPT_IPSEC_POLICY		34
#define IP6_OPT_HDRINCL			36
#define IP6_OPT_MCAST_JOIN_GROUP	42
#define IP6_OPT_MCAST_BLOCK_SOURCE	43
#define IP6_OPT_MCAST_UNBLOCK_SOURCE	44
#define IP6_OPT_MCAST_LEAVE_GROUP	45
#define IP6_OPT_MCAST_JOIN_SOURCE_GROUP	46
#define IP6_OPT_MCAST_LEAVE_SOURCE_GROUP	47
#define IP6_OPT_MCAST_MSFILTER		48
#define IP6_OPT_XFRM_POLICY		35

/* The raw ICMPv6 socket's type filter (level SOL_ICMPV6). */
#define ICMP6_OPT_FILTER		1
struct icmp6_filter {
	u32 data[8];
};

/* The argument of the IPv6 address ioctls (SIOCSIFADDR, SIOCDIFADDR, SIOCSIFDSTADDR). */
struct in6_ifreq {
	struct in6_addr ifr6_addr;
	u32 ifr6_prefixlen;
	int ifr6_ifindex;
};
