/* Network address text, incremental checksum updates and the network message limit. */
#pragma once
#include <varno/types.h>
#include <asm/checksum_64.h>

struct sk_buff;

#ifdef __cplusplus
extern "C" {
#endif
bool mac_pton(const char *s, u8 *mac);

/* Non-zero when a rate-limited network message may be printed now. */
int net_ratelimit(void);
extern struct ratelimit_state net_ratelimit_state;

/* Dotted IPv4 text to an address in network order; no checking, for trusted text. */
__be32 in_aton(const char *str);
/*
 * Text of srclen bytes (or up to its zero byte when srclen < 0) to 4 or 16
 * address bytes. delim ends the address (-1: any character that cannot be
 * part of one). 1 on success, 0 on failure; *end, if asked, is where
 * parsing stopped.
 */
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);

/* A checksum field kept true while part of what it covers is rewritten. */
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr);
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr);
#ifdef __cplusplus
}
#endif
