/*
 * ESP (RFC 4303), for IPv4 here and for IPv6 through net/esp.h, with AES in CBC mode and an HMAC (SHA-1 or
 * SHA-256, truncated to the association's length): the payload and its
 * trailer are encrypted behind a random IV, and the ICV covers the ESP
 * header, the IV and the ciphertext. Received packets are authenticated
 * before anything of them is decrypted.
 */
#include <net/xfrm.h>
#include <net/esp.h>
#include <net/ip.h>
#include <net/udp.h>
#include <varno/crypto/algapi.h>
#include <varno/crypto/hash.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

constexpr unsigned int AES_BLOCK = 16;
constexpr unsigned int ESP_HDR = 8;
constexpr unsigned int MAX_ICV = 32;

struct esp_ctx {
	struct crypto_cipher *cipher;
	struct crypto_shash *auth;
	unsigned int icv_len;
};

struct esp_hdr {
	__be32 spi;
	__be32 seq_no;
};

esp_ctx *ctx_of(struct xfrm_state *x)
{
	return static_cast<esp_ctx *>(x->data);
}

int compute_icv(esp_ctx *c, const u8 *data, unsigned int len, u8 *icv)
{
	u8 full[64];
	SHASH_DESC_ON_STACK(desc, c->auth);

	desc->tfm = c->auth;
	desc->flags = 0;
	int err = crypto_shash_digest(desc, data, len, full);
	if (!err)
		memcpy(icv, full, c->icv_len);
	memzero_explicit(full, sizeof(full));
	return err;
}

void cbc_encrypt(struct crypto_cipher *tfm, const u8 *iv, u8 *data, unsigned int len)
{
	const u8 *prev = iv;

	for (unsigned int off = 0; off < len; off += AES_BLOCK) {
		for (unsigned int i = 0; i < AES_BLOCK; i++)
			data[off + i] ^= prev[i];
		crypto_cipher_encrypt_one(tfm, data + off, data + off);
		prev = data + off;
	}
}

void cbc_decrypt(struct crypto_cipher *tfm, const u8 *iv, u8 *data, unsigned int len)
{
	u8 prev[AES_BLOCK], cur[AES_BLOCK];

	memcpy(prev, iv, AES_BLOCK);
	for (unsigned int off = 0; off < len; off += AES_BLOCK) {
		memcpy(cur, data + off, AES_BLOCK);
		crypto_cipher_decrypt_one(tfm, data + off, data + off);
		for (unsigned int i = 0; i < AES_BLOCK; i++)
			data[off + i] ^= prev[i];
		memcpy(prev, cur, AES_BLOCK);
	}
}

} // namespace

int esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	esp_ctx *c = ctx_of(x);
	unsigned int plen = skb->len;
	unsigned int clen = (plen + 2 + AES_BLOCK - 1) & ~(AES_BLOCK - 1);
	unsigned int padlen = clen - plen - 2;
	unsigned int tail = padlen + 2 + c->icv_len;

	/* The trailer is written in place: the data must be ours, linear, with room behind it. */
	if (skb_linearize(skb))
		return -ENOMEM;
	if (skb_cloned(skb) || skb_tailroom(skb) < (int)tail) {
		int ntail = (int)tail - (int)skb_tailroom(skb);
		if (pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC))
			return -ENOMEM;
	}
	u8 *trailer = skb_put(skb, tail);
	for (unsigned int i = 0; i < padlen; i++)
		trailer[i] = (u8)(i + 1);
	trailer[padlen] = (u8)padlen;
	trailer[padlen + 1] = *skb_mac_header(skb);
	*skb_mac_header(skb) = 50;

	u8 *start = skb_transport_header(skb);
	struct udphdr *uh = nullptr;
	if (x->encap) {
		/* ESP in UDP: the header (and the zero marker of type 1) the association's ports name. */
		uh = reinterpret_cast<struct udphdr *>(start);
		uh->source = x->encap->encap_sport;
		uh->dest = x->encap->encap_dport;
		uh->check = 0;
		start += sizeof(*uh);
		if (x->encap->encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
			memset(start, 0, 8);
			start += 8;
		}
		*skb_mac_header(skb) = IPPROTO_UDP;
	}
	auto *esph = reinterpret_cast<struct esp_hdr *>(start);
	u8 *iv = reinterpret_cast<u8 *>(esph + 1);
	esph->spi = x->id.spi;
	esph->seq_no = __builtin_bswap32(XFRM_SKB_CB(skb)->seq.output.low);
	get_random_bytes(iv, AES_BLOCK);
	cbc_encrypt(c->cipher, iv, iv + AES_BLOCK, clen);
	int err = compute_icv(c, reinterpret_cast<u8 *>(esph), ESP_HDR + AES_BLOCK + clen, iv + AES_BLOCK + clen);
	if (err)
		return err;
	skb_push(skb, (unsigned int)-skb_network_offset(skb));
	if (uh)
		uh->len = __builtin_bswap16((u16)(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(uh)));
	return 0;
}

int esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	esp_ctx *c = ctx_of(x);
	unsigned int hlen = ESP_HDR + AES_BLOCK;
	u8 icv[MAX_ICV];

	if (!pskb_may_pull(skb, hlen))
		return -EINVAL;
	if (skb->len < hlen + c->icv_len + AES_BLOCK)
		return -EINVAL;
	unsigned int elen = skb->len - hlen - c->icv_len;
	if (elen % AES_BLOCK)
		return -EINVAL;
	if (skb_linearize(skb) || (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return -ENOMEM;
	u8 *data = skb->data;
	int err = compute_icv(c, data, hlen + elen, icv);
	if (err)
		return err;
	if (crypto_memneq(icv, data + hlen + elen, c->icv_len))
		return -EBADMSG;
	cbc_decrypt(c->cipher, data + ESP_HDR, data + hlen, elen);
	unsigned int padlen = data[hlen + elen - 2];
	int nexthdr = data[hlen + elen - 1];
	if (padlen + 2 > elen)
		return -EINVAL;
	if (pskb_trim(skb, skb->len - c->icv_len - padlen - 2))
		return -ENOMEM;
	/* The headers in front of ESP: transport mode moves them over it. */
	int ihl = (int)(skb->data - skb_network_header(skb));
	skb_pull(skb, hlen);
	if (x->props.mode == XFRM_MODE_TUNNEL) {
		skb_reset_transport_header(skb);
	} else {
		skb_set_transport_header(skb, -ihl);
		/*
		 * Behind a NAT the inner checksums cover addresses the packet no
		 * longer has; the ICV has vouched for the payload instead.
		 */
		if (x->encap)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	return nexthdr;
}

u32 esp_get_mtu(struct xfrm_state *x, int mtu)
{
	unsigned int iphl = x->props.family == AF_INET6 ? 40 : sizeof(struct iphdr);
	unsigned int net_adj = x->props.mode == XFRM_MODE_TRANSPORT ? iphl : 0;
	esp_ctx *c = ctx_of(x);

	return (((u32)mtu - (u32)x->props.header_len - c->icv_len - net_adj) & ~(AES_BLOCK - 1)) + net_adj - 2;
}

void esp_destroy(struct xfrm_state *x)
{
	esp_ctx *c = ctx_of(x);

	if (!c)
		return;
	if (c->cipher && !IS_ERR(c->cipher))
		crypto_free_cipher(c->cipher);
	if (c->auth && !IS_ERR(c->auth))
		crypto_free_shash(c->auth);
	kfree(c);
	x->data = nullptr;
}

int esp_init_state(struct xfrm_state *x)
{
	/* Only authenticated encryption is offered: an unauthenticated stream could be rewritten in transit. */
	if (!x->ealg || !x->aalg || strcmp(x->ealg->alg_name, "cbc(aes)"))
		return -EINVAL;
	unsigned int klen = x->ealg->alg_key_len / 8;
	if (klen != 16 && klen != 24 && klen != 32)
		return -EINVAL;
	unsigned int full = !strcmp(x->aalg->alg_name, "hmac(sha1)") ? 20 : !strcmp(x->aalg->alg_name, "hmac(sha256)") ? 32 : 0;
	unsigned int icv = x->aalg->alg_trunc_len / 8;
	if (!full || icv < 12 || icv > full || x->aalg->alg_trunc_len % 8)
		return -EINVAL;
	auto *c = static_cast<esp_ctx *>(kzalloc(sizeof(esp_ctx), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	x->data = c;
	c->icv_len = icv;
	c->cipher = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(c->cipher))
		return (int)PTR_ERR(c->cipher);
	int err = crypto_cipher_setkey(c->cipher, reinterpret_cast<const u8 *>(x->ealg->alg_key), klen);
	if (err)
		return err;
	c->auth = crypto_alloc_shash(x->aalg->alg_name, 0, 0);
	if (IS_ERR(c->auth))
		return (int)PTR_ERR(c->auth);
	err = crypto_shash_setkey(c->auth, reinterpret_cast<const u8 *>(x->aalg->alg_key), x->aalg->alg_key_len / 8);
	if (err)
		return err;
	x->props.header_len = (int)(ESP_HDR + AES_BLOCK);
	if (x->encap) {
		/* UDP encapsulation exists for IPv4 only. */
		if (x->props.family != AF_INET)
			return -EINVAL;
		x->props.header_len += (int)sizeof(struct udphdr);
		if (x->encap->encap_type == UDP_ENCAP_ESPINUDP_NON_IKE)
			x->props.header_len += 8;
		else if (x->encap->encap_type != UDP_ENCAP_ESPINUDP)
			return -EINVAL;
	}
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len += x->props.family == AF_INET6 ? 40 : (int)sizeof(struct iphdr);
	x->props.trailer_len = (int)(AES_BLOCK - 1 + 2 + icv);
	return 0;
}

namespace {

constinit const struct xfrm_type esp_type = {
	.description = "ESP4",
	.proto = 50,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = esp_init_state,
	.destructor = esp_destroy,
	.input = esp_input,
	.output = esp_output,
	.get_mtu = esp_get_mtu,
};

int esp4_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

int esp4_err(struct sk_buff *, u32)
{
	/* Path-MTU news for an association has nowhere to go yet. */
	return 0;
}

constinit struct xfrm4_protocol esp4_protocol = {
	.handler = xfrm4_rcv,
	.input_handler = xfrm_input,
	.cb_handler = esp4_rcv_cb,
	.err_handler = esp4_err,
	.priority = 0,
};

} // namespace

void esp4_init(void)
{
	if (xfrm_register_type(&esp_type, AF_INET) < 0 || xfrm4_protocol_register(&esp4_protocol, 50) < 0)
		pr_info("esp4: can't register\n");
}
