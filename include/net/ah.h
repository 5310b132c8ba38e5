/*
 * The AH engine (an HMAC over the packet), shared by the IPv4 and IPv6
 * transform types; each family says which of its header fields change in
 * transit and so are taken as zero.
 */
#pragma once
#include <net/xfrm.h>

constexpr unsigned int AH_FIXED = 12;
constexpr unsigned int MAX_ICV = 32;
/* The headers in front of AH that the ICV covers, at most. */
constexpr unsigned int AH_MAX_HEADERS = 256;

struct crypto_shash;

struct ah_ctx {
	struct crypto_shash *auth;
	unsigned int icv_len;
	unsigned int ah_len; /* the AH header with its ICV, padded to the family's word */
};

struct ip_auth_hdr {
	u8 nexthdr;
	u8 hdrlen; /* length in 4-byte words, minus 2 */
	__be16 reserved;
	__be32 spi;
	__be32 seq_no;
	u8 auth_data[];
};

int ah_icv(struct ah_ctx *c, struct sk_buff *skb, u8 *ahp, int (*normalise)(u8 *hdrs, unsigned int len), u8 *out);
int ah_output_common(struct xfrm_state *x, struct sk_buff *skb, u8 protocol_mark,
		     int (*normalise)(u8 *hdrs, unsigned int len));
int ah_input_common(struct xfrm_state *x, struct sk_buff *skb, int (*normalise)(u8 *hdrs, unsigned int len));
int ah_init_state(struct xfrm_state *x);
void ah_destroy(struct xfrm_state *x);
