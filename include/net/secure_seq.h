/* Initial sequence numbers and ephemeral-port offsets that cannot be predicted from outside. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
/* 48-bit sequence numbers (in a 64-bit result) for datagram congestion control. */
u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
#ifdef __cplusplus
}
#endif
