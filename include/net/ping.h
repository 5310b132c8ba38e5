/* Ping sockets: unprivileged ICMP echo over datagram sockets. */
#pragma once
#include <net/inet_sock.h>

struct sk_buff;

extern "C" struct proto ping_prot;

#ifdef __cplusplus
extern "C" {
#endif
bool ping_rcv(struct sk_buff *skb);
void ping_err(struct sk_buff *skb, int offset, u32 info);
void ping_init(void);
#ifdef __cplusplus
}
#endif
