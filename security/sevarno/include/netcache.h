/* The port and node label caches (netport.cpp, netnode.cpp). */
#pragma once
#include <varno/types.h>

struct net;

extern "C" {
extern int sevarno_enabled;
int sev_netif_sid(struct net *ns, int ifindex, u32 *sid);
void sev_netif_flush(void);
int sev_netport_sid(u8 protocol, u16 pnum, u32 *sid);
void sev_netport_flush(void);
/* family 2 (IPv4, 4 address bytes) or 10 (IPv6, 16 bytes), network byte order */
int sev_netnode_sid(const void *addr, u16 family, u32 *sid);
void sev_netnode_flush(void);
}
