/*
 * AH (RFC 4302), for IPv4 here and for IPv6 through net/ah.h, with an HMAC (SHA-1 or SHA-256, truncated to the
 * association's length): the ICV covers the IP header with its mutable
 * fields (type of service, fragment field, TTL, checksum) taken as zero,
 * the AH header with a zero ICV, and the payload, which travels in clear.
 * IP options are covered as they stand: none of the ones this system
 * sends changes in transit.
 */
#include <net/ah.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/crypto/algapi.h>
#include <varno/crypto/hash.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

ah_ctx *ctx_of(struct xfrm_state *x)
{
	return static_cast<ah_ctx *>(x->data);
}

} // namespace

/*
 * The ICV of the packet from its network header on: the headers in front
 * of AH as the family's normalise() leaves them (mutable fields zero), AH
 * with a zero ICV, and the rest as it stands.
 */
int ah_icv(struct ah_ctx *c, struct sk_buff *skb, u8 *ahp, int (*normalise)(u8 *hdrs, unsigned int len), u8 *out)
{
	unsigned int hlen = (unsigned int)(ahp - skb_network_header(skb));
	u8 hdrs[AH_MAX_HEADERS], ahcopy[AH_FIXED + MAX_ICV + 4], full[64];
	SHASH_DESC_ON_STACK(desc, c->auth);

	if (hlen > sizeof(hdrs) || c->ah_len > sizeof(ahcopy))
		return -EINVAL;
	memcpy(hdrs, skb_network_header(skb), hlen);
	int err = normalise(hdrs, hlen);
	if (err)
		return err;
	memcpy(ahcopy, ahp, AH_FIXED);
	memset(ahcopy + AH_FIXED, 0, c->ah_len - AH_FIXED);
	desc->tfm = c->auth;
	desc->flags = 0;
	err = crypto_shash_init(desc);
	if (!err)
		err = crypto_shash_update(desc, hdrs, hlen);
	if (!err)
		err = crypto_shash_update(desc, ahcopy, c->ah_len);
	if (!err)
		err = crypto_shash_update(desc, ahp + c->ah_len, (unsigned int)(skb_tail_pointer(skb) - ahp) - c->ah_len);
	if (!err)
		err = crypto_shash_final(desc, full);
	if (!err)
		memcpy(out, full, c->icv_len);
	memzero_explicit(full, sizeof(full));
	return err;
}

namespace {

/* IPv4: type of service, fragment field, TTL and checksum change in transit. */
int normalise4(u8 *h, unsigned int len)
{
	if (len < sizeof(struct iphdr))
		return -EINVAL;
	auto *iph = reinterpret_cast<struct iphdr *>(h);
	iph->tos = 0;
	iph->ttl = 0;
	iph->frag_off = 0;
	iph->check = 0;
	return 0;
}

} // namespace

int ah_output_common(struct xfrm_state *x, struct sk_buff *skb, u8 protocol_mark,
		     int (*normalise)(u8 *hdrs, unsigned int len))
{
	ah_ctx *c = ctx_of(x);

	if (skb_linearize(skb) || (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return -ENOMEM;
	auto *ah = reinterpret_cast<struct ip_auth_hdr *>(skb_transport_header(skb));
	u8 nexthdr = *skb_mac_header(skb);
	*skb_mac_header(skb) = protocol_mark;
	skb_push(skb, (unsigned int)-skb_network_offset(skb));
	if (x->props.family == AF_INET6) {
		ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)(skb->len - sizeof(struct ipv6hdr)));
	} else {
		ip_hdr(skb)->tot_len = __builtin_bswap16((u16)skb->len);
	}
	ah->nexthdr = nexthdr;
	ah->hdrlen = (u8)(c->ah_len / 4 - 2);
	ah->reserved = 0;
	ah->spi = x->id.spi;
	ah->seq_no = __builtin_bswap32(XFRM_SKB_CB(skb)->seq.output.low);
	memset(ah->auth_data, 0, c->ah_len - AH_FIXED);
	u8 icv[MAX_ICV];
	int err = ah_icv(c, skb, reinterpret_cast<u8 *>(ah), normalise, icv);
	if (err)
		return err;
	memcpy(ah->auth_data, icv, c->icv_len);
	if (x->props.family == AF_INET)
		ip_send_check(ip_hdr(skb));
	return 0;
}

int ah_input_common(struct xfrm_state *x, struct sk_buff *skb, int (*normalise)(u8 *hdrs, unsigned int len))
{
	ah_ctx *c = ctx_of(x);
	u8 icv[MAX_ICV];

	if (!pskb_may_pull(skb, AH_FIXED))
		return -EINVAL;
	auto *ah = reinterpret_cast<struct ip_auth_hdr *>(skb->data);
	unsigned int ahlen = ((unsigned int)ah->hdrlen + 2) * 4;
	/* The header must hold exactly this association's ICV; anything else is not ours to trust. */
	if (ahlen != c->ah_len || skb->len < ahlen)
		return -EINVAL;
	if (skb_linearize(skb) || (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return -ENOMEM;
	ah = reinterpret_cast<struct ip_auth_hdr *>(skb->data);
	int err = ah_icv(c, skb, reinterpret_cast<u8 *>(ah), normalise, icv);
	if (err)
		return err;
	if (crypto_memneq(icv, ah->auth_data, c->icv_len))
		return -EBADMSG;
	int nexthdr = ah->nexthdr;
	int ihl = (int)(skb->data - skb_network_header(skb));
	skb_pull(skb, ahlen);
	if (x->props.mode == XFRM_MODE_TUNNEL)
		skb_reset_transport_header(skb);
	else
		skb_set_transport_header(skb, -ihl);
	return nexthdr;
}

void ah_destroy(struct xfrm_state *x)
{
	ah_ctx *c = ctx_of(x);

	if (!c)
		return;
	if (c->auth && !IS_ERR(c->auth))
		crypto_free_shash(c->auth);
	kfree(c);
	x->data = nullptr;
}

int ah_init_state(struct xfrm_state *x)
{
	/* The header with its ICV fills whole 32-bit words over IPv4 and 64-bit ones over IPv6. */
	unsigned int align = x->props.family == AF_INET6 ? 8 : 4;

	/* AH authenticates only: an encryption algorithm on an AH association is a configuration error. */
	if (!x->aalg || x->ealg)
		return -EINVAL;
	unsigned int full = !strcmp(x->aalg->alg_name, "hmac(sha1)") ? 20 : !strcmp(x->aalg->alg_name, "hmac(sha256)") ? 32 : 0;
	unsigned int icv = x->aalg->alg_trunc_len / 8;
	if (!full || icv < 12 || icv > full || x->aalg->alg_trunc_len % 8)
		return -EINVAL;
	auto *c = static_cast<ah_ctx *>(kzalloc(sizeof(ah_ctx), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	x->data = c;
	c->icv_len = icv;
	c->ah_len = (AH_FIXED + icv + align - 1) & ~(align - 1);
	c->auth = crypto_alloc_shash(x->aalg->alg_name, 0, 0);
	if (IS_ERR(c->auth))
		return (int)PTR_ERR(c->auth);
	int err = crypto_shash_setkey(c->auth, reinterpret_cast<const u8 *>(x->aalg->alg_key), x->aalg->alg_key_len / 8);
	if (err)
		return err;
	x->props.header_len = (int)c->ah_len;
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len += x->props.family == AF_INET6 ? 40 : (int)sizeof(struct iphdr);
	return 0;
}

namespace {

int ah4_output(struct xfrm_state *x, struct sk_buff *skb)
{
	return ah_output_common(x, skb, 51, normalise4);
}

int ah4_input(struct xfrm_state *x, struct sk_buff *skb)
{
	return ah_input_common(x, skb, normalise4);
}

constinit const struct xfrm_type ah_type = {
	.description = "AH4",
	.proto = 51,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = ah_init_state,
	.destructor = ah_destroy,
	.input = ah4_input,
	.output = ah4_output,
};

int ah4_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

int ah4_err(struct sk_buff *, u32)
{
	return 0;
}

constinit struct xfrm4_protocol ah4_protocol = {
	.handler = xfrm4_rcv,
	.input_handler = xfrm_input,
	.cb_handler = ah4_rcv_cb,
	.err_handler = ah4_err,
	.priority = 0,
};

} // namespace

void ah4_init(void)
{
	if (xfrm_register_type(&ah_type, AF_INET) < 0 || xfrm4_protocol_register(&ah4_protocol, 51) < 0)
		pr_info("ah4: can't register\n");
}
