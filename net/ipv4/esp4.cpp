/*
 * ESP (RFC 4303), for IPv4 here and for IPv6 through net/esp.h. An
 * association's encryption and authentication algorithms make one AEAD
 * transform, authenc(<authentication>,<encryption>) (AES-CBC with HMAC-SHA1
 * or HMAC-SHA256, truncated to the association's length), or it names a
 * combined algorithm itself (rfc4106(gcm(aes))): the payload and its
 * trailer are encrypted behind an IV (random for CBC, the sequence number
 * for a counter mode), and the ICV covers the ESP header, the IV and the
 * ciphertext, which the transform takes as its associated data and text.
 * Received packets are authenticated before anything of them is decrypted.
 */
#include <net/xfrm.h>
#include <net/esp.h>
#include <net/ip.h>
#include <net/udp.h>
#include <varno/crypto/aead.h>
#include <varno/crypto/authenc.h>
#include <varno/random.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

constexpr unsigned int ESP_HDR = 8;
constexpr unsigned int MAX_IV = 16;

struct esp_hdr {
	__be32 spi;
	__be32 seq_no;
};

struct crypto_aead *aead_of(struct xfrm_state *x)
{
	return static_cast<struct crypto_aead *>(x->data);
}

/* The payload and trailer are padded to the cipher's block, and at least to 4 bytes. */
unsigned int esp_blksize(struct crypto_aead *aead)
{
	unsigned int bs = crypto_aead_blocksize(aead);
	return bs < 4 ? 4 : (bs + 3) & ~3U;
}

/*
 * One pass of the transform over buf in place: assoclen bytes of header and
 * IV, then cryptlen bytes of text (with the ICV behind it when decrypting).
 * The IV is given as a copy, which the cipher may overwrite.
 */
int esp_crypt(struct crypto_aead *aead, u8 *buf, unsigned int assoclen, unsigned int cryptlen, unsigned int total,
	      bool enc)
{
	u8 iv[MAX_IV];
	struct scatterlist sg;
	unsigned int ivlen = crypto_aead_ivsize(aead);

	struct aead_request *req = aead_request_alloc(aead, GFP_ATOMIC);
	if (!req)
		return -ENOMEM;
	memcpy(iv, buf + ESP_HDR, ivlen);
	sg_init_one(&sg, buf, total);
	aead_request_set_callback(req, 0, nullptr, nullptr);
	aead_request_set_crypt(req, &sg, &sg, cryptlen, iv);
	aead_request_set_ad(req, assoclen);
	int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
	aead_request_free(req);
	return err;
}

} // namespace

int esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct crypto_aead *aead = aead_of(x);
	unsigned int blksize = esp_blksize(aead), ivlen = crypto_aead_ivsize(aead), icv_len = crypto_aead_authsize(aead);
	unsigned int plen = skb->len;
	unsigned int clen = (plen + 2 + blksize - 1) & ~(blksize - 1);
	unsigned int padlen = clen - plen - 2;
	unsigned int tail = padlen + 2 + icv_len;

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
	esph->spi = x->id.spi;
	esph->seq_no = __builtin_bswap32(XFRM_SKB_CB(skb)->seq.output.low);
	if (x->aead && ivlen == 8) {
		/*
		 * A counter mode must never see an IV twice under one key: the
		 * 64-bit sequence number, unique per association, is the IV.
		 */
		u64 seq = (u64)XFRM_SKB_CB(skb)->seq.output.hi << 32 | XFRM_SKB_CB(skb)->seq.output.low;
		__be64 be = __builtin_bswap64(seq);
		memcpy(esph + 1, &be, sizeof(be));
	} else {
		get_random_bytes(esph + 1, ivlen);
	}
	int err = esp_crypt(aead, reinterpret_cast<u8 *>(esph), ESP_HDR + ivlen, clen, ESP_HDR + ivlen + clen + icv_len,
			    true);
	if (err)
		return err;
	skb_push(skb, (unsigned int)-skb_network_offset(skb));
	if (uh)
		uh->len = __builtin_bswap16((u16)(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(uh)));
	return 0;
}

int esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	struct crypto_aead *aead = aead_of(x);
	unsigned int blksize = esp_blksize(aead), icv_len = crypto_aead_authsize(aead);
	unsigned int hlen = ESP_HDR + crypto_aead_ivsize(aead);

	if (!pskb_may_pull(skb, hlen))
		return -EINVAL;
	if (skb->len < hlen + icv_len + blksize)
		return -EINVAL;
	unsigned int elen = skb->len - hlen - icv_len;
	if (elen % blksize)
		return -EINVAL;
	if (skb_linearize(skb) || (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return -ENOMEM;
	u8 *data = skb->data;
	int err = esp_crypt(aead, data, hlen, elen + icv_len, hlen + elen + icv_len, false);
	if (err)
		return err;
	unsigned int padlen = data[hlen + elen - 2];
	int nexthdr = data[hlen + elen - 1];
	if (padlen + 2 > elen)
		return -EINVAL;
	if (pskb_trim(skb, skb->len - icv_len - padlen - 2))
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
	struct crypto_aead *aead = aead_of(x);
	unsigned int iphl = x->props.family == AF_INET6 ? 40 : sizeof(struct iphdr);
	unsigned int net_adj = x->props.mode == XFRM_MODE_TRANSPORT ? iphl : 0;
	unsigned int blksize = esp_blksize(aead);

	return (((u32)mtu - (u32)x->props.header_len - crypto_aead_authsize(aead) - net_adj) & ~(blksize - 1)) +
	       net_adj - 2;
}

void esp_destroy(struct xfrm_state *x)
{
	struct crypto_aead *aead = aead_of(x);

	if (!IS_ERR_OR_NULL(aead))
		crypto_free_aead(aead);
	x->data = nullptr;
}

namespace {

/* The transform's key: the authenc key record of the association's two keys. */
int esp_setkey(struct crypto_aead *aead, struct xfrm_state *x)
{
	unsigned int akeylen = x->aalg->alg_key_len / 8, ekeylen = x->ealg->alg_key_len / 8;
	unsigned int keylen = RTA_LENGTH(sizeof(struct crypto_authenc_key_param)) + akeylen + ekeylen;

	u8 *key = static_cast<u8 *>(kmalloc(keylen, GFP_KERNEL));
	if (!key)
		return -ENOMEM;
	struct rtattr rta = { (unsigned short)RTA_LENGTH(sizeof(struct crypto_authenc_key_param)),
			      CRYPTO_AUTHENC_KEYA_PARAM };
	struct crypto_authenc_key_param param = { __builtin_bswap32(ekeylen) };
	memcpy(key, &rta, sizeof(rta));
	memcpy(key + sizeof(rta), &param, sizeof(param));
	u8 *p = key + rta.rta_len;
	memcpy(p, x->aalg->alg_key, akeylen);
	memcpy(p + akeylen, x->ealg->alg_key, ekeylen);
	int err = crypto_aead_setkey(aead, key, keylen);
	kzfree(key);
	return err;
}

} // namespace

namespace {

/* The transform of an association: its combined algorithm, or authenc of its two. */
int esp_alloc_aead(struct xfrm_state *x, struct crypto_aead **out)
{
	char name[CRYPTO_MAX_ALG_NAME];

	if (x->aead) {
		if (x->ealg || x->aalg || x->aead->alg_icv_len % 8)
			return -EINVAL;
		strscpy(name, x->aead->alg_name, sizeof(name));
	} else {
		/* Only authenticated encryption is offered: an unauthenticated stream could be rewritten in transit. */
		if (!x->ealg || !x->aalg || x->aalg->alg_trunc_len % 8 || x->aalg->alg_trunc_len < 96)
			return -EINVAL;
		if (snprintf(name, sizeof(name), "authenc(%s,%s)", x->aalg->alg_name, x->ealg->alg_name) >=
		    (int)sizeof(name))
			return -ENAMETOOLONG;
	}
	*out = crypto_alloc_aead(name, 0, CRA_ASYNC);
	return 0;
}

} // namespace

int esp_init_state(struct xfrm_state *x)
{
	struct crypto_aead *aead;
	int err = esp_alloc_aead(x, &aead);
	if (err)
		return err;
	if (IS_ERR(aead)) {
		/* An algorithm of either part the system does not have. */
		int err = (int)PTR_ERR(aead);
		return err == -ENOENT ? -EINVAL : err;
	}
	x->data = aead;
	if (crypto_aead_ivsize(aead) > MAX_IV)
		return -EINVAL;
	/* A tag length the algorithm does not offer (past the full digest, say) is refused here. */
	err = crypto_aead_setauthsize(aead, x->aead ? x->aead->alg_icv_len / 8 : x->aalg->alg_trunc_len / 8);
	if (err)
		return err;
	err = x->aead ? crypto_aead_setkey(aead, reinterpret_cast<const u8 *>(x->aead->alg_key), x->aead->alg_key_len / 8)
		      : esp_setkey(aead, x);
	if (err)
		return err;
	x->props.header_len = (int)(ESP_HDR + crypto_aead_ivsize(aead));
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
	x->props.trailer_len = (int)(esp_blksize(aead) - 1 + 2 + crypto_aead_authsize(aead));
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
	/* An ICMP error about an ESP packet is taken (0) and not acted on: no path-MTU update is made from it. */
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
