/* The IPv6 operations of connection sockets. */
#pragma once
#include <varno/inet_connection_sock.h>
#include <net/flow.h>

struct request_sock;
struct dst_entry;

/* Does an address mean nothing without its interface (link-local, or multicast of interface or link scope)? */
static inline bool ipv6_addr_needs_scope_id(const struct in6_addr *addr)
{
	int type = __ipv6_addr_type(addr);

	if (type & ADDR6T_LINKLOCAL)
		return true;
	if (type & ADDR6T_MULTICAST) {
		int scope = addr->s6_addr[1] & 0x0f;

		return scope == IPV6_ADDR_SCOPE_NODELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL;
	}
	return false;
}

#ifdef __cplusplus
extern "C" {
#endif
struct dst_entry *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
				      u8 proto);
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
/* Cache dst (the caller's reference) as the socket's route. */
/* Caches dst in sk; daddr and saddr (or none) are what it was looked up for. */
void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr,
		   const struct in6_addr *saddr);
#ifdef __cplusplus
}
#endif
