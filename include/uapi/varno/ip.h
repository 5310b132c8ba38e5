/* The IPv4 header as it is on the wire, and the header fields' constants. */
#pragma once
#include <varno/types.h>

#define IPVERSION	4
#define MAXTTL		255
#define IPDEFTTL	64

#define IPTOS_TOS_MASK	0x1E
#define IP_CE		0x8000 /* congestion */
#define IP_DF		0x4000 /* don't fragment */
#define IP_MF		0x2000 /* more fragments */
#define IP_OFFSET	0x1FFF

/* Path MTU discovery modes (IP_MTU_DISCOVER). */
#define IP_PMTUDISC_DONT	0
#define IP_PMTUDISC_WANT	1
#define IP_PMTUDISC_DO		2
#define IP_PMTUDISC_PROBE	3
#define IP_PMTUDISC_INTERFACE	4
#define IP_PMTUDISC_OMIT	5

struct iphdr {
	u8 ihl : 4, version : 4;
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	u16 check;
	__be32 saddr;
	__be32 daddr;
};
#ifdef __cplusplus /* C++ checks the layout */
static_assert(sizeof(struct iphdr) == 20, "user ABI layout");
#endif
