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

/* IPv4 header options: kinds (the top bit says "copied into fragments") and limits. */
#define IPOPT_COPY		0x80
#define IPOPT_CLASS_MASK	0x60
#define IPOPT_NUMBER_MASK	0x1f
#define IPOPT_copied(o)		((o) & IPOPT_COPY)
#define IPOPT_END		0
#define IPOPT_NOOP		1
#define IPOPT_SEC		130
#define IPOPT_LSRR		131
#define IPOPT_TIMESTAMP		68
#define IPOPT_CIPSO		134
#define IPOPT_RR		7
#define IPOPT_SID		136
#define IPOPT_SSRR		137
#define IPOPT_RA		148
#define IPOPT_OPTVAL		0
#define IPOPT_OLEN		1
#define IPOPT_OFFSET		2
#define IPOPT_MINOFF		4
#define MAX_IPOPTLEN		40
#define IPOPT_NOP		IPOPT_NOOP
#define IPOPT_EOL		IPOPT_END
#define IPOPT_TS		IPOPT_TIMESTAMP
#define IPOPT_TS_TSONLY		0
#define IPOPT_TS_TSANDADDR	1
#define IPOPT_TS_PRESPEC	3
