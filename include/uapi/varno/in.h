/*
 * Internet addresses and protocol numbers as programs see them: the IPv4
 * socket address, the protocol numbers of the IP header, and the IP-level
 * socket option numbers.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/socket.h>

enum {
	IPPROTO_IP = 0,
	IPPROTO_ICMP = 1,
	IPPROTO_IGMP = 2,
	IPPROTO_IPIP = 4,
	IPPROTO_TCP = 6,
	IPPROTO_UDP = 17,
	IPPROTO_IPV6 = 41,
	IPPROTO_DCCP = 33,
	IPPROTO_GRE = 47,
	IPPROTO_ICMPV6 = 58,
	IPPROTO_PIM = 103,
	IPPROTO_SCTP = 132,
	IPPROTO_UDPLITE = 136,
	IPPROTO_RAW = 255,
	IPPROTO_MAX = 256,
};

struct in_addr {
	__be32 s_addr;
};

/* The IPv4 socket address: 16 bytes, the tail zero. */
struct sockaddr_in {
	unsigned short sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};

/* IP-level socket options. */
#define SOL_IP			0
#define IP_TOS			1
#define IP_TTL			2
#define IP_HDRINCL		3
#define IP_OPTIONS		4
#define IP_ROUTER_ALERT		5
#define IP_RECVOPTS		6
#define IP_RETOPTS		7
#define IP_PKTINFO		8
#define IP_MTU_DISCOVER		10
#define IP_RECVERR		11
#define IP_RECVTTL		12
#define IP_RECVTOS		13
#define IP_MTU			14
#define IP_FREEBIND		15
#define IP_PASSSEC		18
#define IP_TRANSPARENT		19
#define IP_RECVORIGDSTADDR	20
#define IP_ORIGDSTADDR		IP_RECVORIGDSTADDR
#define IP_MINTTL		21
#define IP_NODEFRAG		22
#define IP_CHECKSUM		23
#define IP_BIND_ADDRESS_NO_PORT	24
#define IP_RECVFRAGSIZE		25
#define IP_MULTICAST_IF		32
#define IP_MULTICAST_TTL	33
#define IP_MULTICAST_LOOP	34
#define IP_ADD_MEMBERSHIP	35
#define IP_DROP_MEMBERSHIP	36
#define IP_UNBLOCK_SOURCE	37
#define IP_BLOCK_SOURCE		38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER		41
#define MCAST_JOIN_GROUP	42
#define MCAST_BLOCK_SOURCE	43
#define MCAST_UNBLOCK_SOURCE	44
#define MCAST_LEAVE_GROUP	45
#define MCAST_JOIN_SOURCE_GROUP	46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER		48
#define IP_MULTICAST_ALL	49
#define IP_UNICAST_IF		50

/* Source filter modes. */
#define MCAST_EXCLUDE		0
#define MCAST_INCLUDE		1

/* Group membership requests: the short form names the interface by address only. */
struct ip_mreq {
	struct in_addr imr_multiaddr;
	struct in_addr imr_interface;
};

struct ip_mreqn {
	struct in_addr imr_multiaddr;
	struct in_addr imr_address;
	int imr_ifindex;
};

/* One source of a group, the interface named by its address. */
struct ip_mreq_source {
	__be32 imr_multiaddr;
	__be32 imr_interface;
	__be32 imr_sourceaddr;
};

/* A whole filter: the mode and the sources (16 bytes, then 4 per source). */
struct ip_msfilter {
	__be32 imsf_multiaddr;
	__be32 imsf_interface;
	u32 imsf_fmode;
	u32 imsf_numsrc;
	__be32 imsf_slist[1];
};

#define IP_MSFILTER_SIZE(numsrc) (sizeof(struct ip_msfilter) - sizeof(__be32) + (numsrc) * sizeof(__be32))

/* The protocol-independent requests name the interface by index and carry full socket addresses. */
struct group_req {
	u32 gr_interface;
	struct sockaddr_storage gr_group;
};

struct group_source_req {
	u32 gsr_interface;
	struct sockaddr_storage gsr_group;
	struct sockaddr_storage gsr_source;
};

struct group_filter {
	u32 gf_interface;
	struct sockaddr_storage gf_group;
	u32 gf_fmode;
	u32 gf_numsrc;
	struct sockaddr_storage gf_slist[1];
};

#define GROUP_FILTER_SIZE(numsrc)                                                                            \
	(sizeof(struct group_filter) - sizeof(struct sockaddr_storage) + (numsrc) * sizeof(struct sockaddr_storage))

/* The ancillary record of IP_PKTINFO. */
struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};

#define INADDR_ANY		((u32)0x00000000)
#define INADDR_BROADCAST	((u32)0xffffffff)
#define INADDR_LOOPBACK		((u32)0x7f000001)
#define INADDR_NONE		((u32)0xffffffff)
