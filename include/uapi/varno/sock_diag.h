/*
 * Socket diagnostics as programs see them (netlink protocol
 * NETLINK_SOCK_DIAG): the request types, the family selector every request
 * starts with, the indexes of the memory-information attribute and the
 * multicast groups of socket-destruction events.
 */
#pragma once

#define TCPDIAG_GETSOCK		18 /* old-style requests, answered by the IPv4 handler */
#define DCCPDIAG_GETSOCK	19
#define SOCK_DIAG_BY_FAMILY	20
#define SOCK_DESTROY		21

struct sock_diag_req {
	unsigned char sdiag_family;
	unsigned char sdiag_protocol;
};

enum {
	SK_MEMINFO_RMEM_ALLOC,
	SK_MEMINFO_RCVBUF,
	SK_MEMINFO_WMEM_ALLOC,
	SK_MEMINFO_SNDBUF,
	SK_MEMINFO_FWD_ALLOC,
	SK_MEMINFO_WMEM_QUEUED,
	SK_MEMINFO_OPTMEM,
	SK_MEMINFO_BACKLOG,
	SK_MEMINFO_DROPS,

	SK_MEMINFO_VARS,
};

enum sknetlink_groups {
	SKNLGRP_NONE,
	SKNLGRP_INET_TCP_DESTROY,
	SKNLGRP_INET_UDP_DESTROY,
	SKNLGRP_INET6_TCP_DESTROY,
	SKNLGRP_INET6_UDP_DESTROY,
	__SKNLGRP_MAX,
};
#define SKNLGRP_MAX (__SKNLGRP_MAX - 1)
