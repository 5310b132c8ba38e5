/* The UDP header and the UDP socket options. */
#pragma once
#include <varno/types.h>

struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	u16 check;
};
#ifdef __cplusplus /* C++ checks the layout */
static_assert(sizeof(struct udphdr) == 8, "user ABI layout");
#endif

#define SOL_UDP		17
#define SOL_UDPLITE	136
#define UDP_CORK	1
/* UDP-Lite checksum coverage: what this socket sends, the least it accepts. */
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define UDP_ENCAP	100
#define UDP_NO_CHECK6_TX 101
#define UDP_NO_CHECK6_RX 102
