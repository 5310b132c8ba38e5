/* IPv6 reassembly queues: what other users of the fragment-queue framework share with local delivery. */
#pragma once
#include <varno/types.h>
#include <uapi/varno/in6.h>
#include <net/inet_frag.h>

struct net;

/* Who reassembles: only local delivery does here. */
enum ip6_defrag_users {
	IP6_DEFRAG_LOCAL_DELIVER,
};

struct frag_queue {
	struct inet_frag_queue q;
	__be32 id;
	u32 user;
	struct in6_addr saddr;
	struct in6_addr daddr;
	int iif;
	u16 nhoffset;
	u8 ecn;
};

struct ip6_create_arg {
	__be32 id;
	u32 user;
	const struct in6_addr *src;
	const struct in6_addr *dst;
	int iif;
	u8 ecn;
};

#ifdef __cplusplus
extern "C" {
#endif
/* The queue-table hash of a datagram's identification and addresses. */
unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr, const struct in6_addr *daddr);
bool ip6_frag_match(const struct inet_frag_queue *q, const void *a);
void ip6_frag_init(struct inet_frag_queue *q, const void *a);
/* A queue's time ran out: it goes, and time-exceeded answers when its first fragment was seen. */
void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags);
#ifdef __cplusplus
}
#endif
