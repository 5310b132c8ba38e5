/* The IPv6 route requests of the old ioctl interface (SIOCADDRT, SIOCDELRT on an IPv6 socket). */
#pragma once
#include <varno/types.h>
#include <uapi/varno/in6.h>

struct in6_rtmsg {
	struct in6_addr rtmsg_dst;
	struct in6_addr rtmsg_src;
	struct in6_addr rtmsg_gateway;
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	unsigned long rtmsg_info;
	u32 rtmsg_flags;
	int rtmsg_ifindex;
};
