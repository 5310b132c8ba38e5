/*
 * IPComp (RFC 3173) with the compressors of the crypto API: a payload
 * that is long enough and shrinks is sent compressed behind the 4-byte
 * IPComp header; anything else goes as it is (which is why the inbound
 * templates of IPComp are optional). Received payloads are decompressed
 * into the association's scratch area, never past the largest IP packet.
 */
#include <net/ipcomp.h>
#include <varno/crypto/algapi.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>

namespace {

constexpr unsigned int IPCOMP_HDR = 4;
constexpr unsigned int SCRATCH = 65536;
/* Shorter payloads do not gain enough to pay for the header. */
constexpr unsigned int THRESHOLD = 90;

struct ipcomp_ctx {
	spinlock_t lock; /* the compressor's work memory and the scratch area are one per association */
	struct crypto_comp *tfm;
	u8 *scratch;
};

struct ip_comp_hdr {
	u8 nexthdr;
	u8 flags;
	__be16 cpi;
};

ipcomp_ctx *ctx_of(struct xfrm_state *x)
{
	return static_cast<ipcomp_ctx *>(x->data);
}

} // namespace

int ipcomp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	ipcomp_ctx *c = ctx_of(x);
	unsigned int plen = skb->len;

	if (plen >= THRESHOLD && !skb_linearize(skb) && !(skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))) {
		unsigned int dlen = SCRATCH;
		bool shrank;

		spin_lock_bh(&c->lock);
		int err = crypto_comp_compress(c->tfm, skb->data, plen, c->scratch, &dlen);
		shrank = !err && dlen + IPCOMP_HDR < plen;
		if (shrank)
			memcpy(skb->data + IPCOMP_HDR, c->scratch, dlen);
		spin_unlock_bh(&c->lock);
		if (shrank) {
			pskb_trim(skb, dlen + IPCOMP_HDR);
			auto *h = reinterpret_cast<struct ip_comp_hdr *>(skb->data);
			skb->transport_header = (u16)(skb->data - skb->head);
			h->nexthdr = *skb_mac_header(skb);
			h->flags = 0;
			h->cpi = __builtin_bswap16((u16)__builtin_bswap32(x->id.spi));
			*skb_mac_header(skb) = 108;
		}
	}
	skb_push(skb, (unsigned int)-skb_network_offset(skb));
	return 0;
}

int ipcomp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	ipcomp_ctx *c = ctx_of(x);

	if (!pskb_may_pull(skb, IPCOMP_HDR) || skb_linearize(skb) ||
	    (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return -EINVAL;
	int hl = (int)(skb->data - skb_network_header(skb));
	int nexthdr = skb->data[0];
	/* The packet this becomes must still be an IP packet. */
	unsigned int room = 65535 - (unsigned int)hl;
	unsigned int dlen = room < SCRATCH ? room : SCRATCH;

	spin_lock_bh(&c->lock);
	int err = crypto_comp_decompress(c->tfm, skb->data + IPCOMP_HDR, skb->len - IPCOMP_HDR, c->scratch, &dlen);
	if (!err) {
		int grow = (int)dlen - (int)(skb->len - IPCOMP_HDR);
		if (grow > 0 && skb_tailroom(skb) < grow && pskb_expand_head(skb, 0, grow, GFP_ATOMIC))
			err = -ENOMEM;
		if (!err) {
			pskb_trim(skb, IPCOMP_HDR);
			memcpy(skb_put(skb, dlen), c->scratch, dlen);
		}
	}
	spin_unlock_bh(&c->lock);
	if (err)
		return -EINVAL;
	skb_pull(skb, IPCOMP_HDR);
	if (x->props.mode == XFRM_MODE_TUNNEL)
		skb_reset_transport_header(skb);
	else
		skb_set_transport_header(skb, -hl);
	return nexthdr;
}

void ipcomp_destroy(struct xfrm_state *x)
{
	ipcomp_ctx *c = ctx_of(x);

	if (!c)
		return;
	if (c->tfm && !IS_ERR(c->tfm))
		crypto_free_comp(c->tfm);
	vfree(c->scratch);
	kfree(c);
	x->data = nullptr;
}

int ipcomp_init_state(struct xfrm_state *x)
{
	/* Compression alone: the index is 16 bits, and nothing authenticates or encrypts here. */
	if (!x->calg || x->aalg || x->ealg || __builtin_bswap32(x->id.spi) >= 0x10000)
		return -EINVAL;
	if (!crypto_has_comp(x->calg->alg_name, 0, 0))
		return -EINVAL;
	auto *c = static_cast<ipcomp_ctx *>(kzalloc(sizeof(ipcomp_ctx), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	x->data = c;
	spin_lock_init(&c->lock);
	c->scratch = static_cast<u8 *>(vmalloc(SCRATCH));
	if (!c->scratch)
		return -ENOMEM;
	c->tfm = crypto_alloc_comp(x->calg->alg_name, 0, 0);
	if (IS_ERR(c->tfm))
		return (int)PTR_ERR(c->tfm);
	/* IPComp carries no sequence numbers: a replay window would refuse every packet as number 0. */
	x->props.replay_window = 0;
	x->props.header_len = 0;
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len = x->props.family == AF_INET6 ? 40 : 20;
	return 0;
}
