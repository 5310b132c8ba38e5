/*
 * The "authenc" template: an AEAD made of a keyed hash and an skcipher,
 * encrypt-then-MAC. Encryption enciphers the text behind the associated
 * data and appends the hash of the associated data and the ciphertext,
 * cut to the tag length; decryption checks that tag before it deciphers
 * anything. authenc(hmac(sha1),cbc(aes)) is what ESP's AES-CBC with
 * HMAC-SHA1 associations use.
 */
#include "internal.h"
#include <varno/crypto/aead.h>
#include <varno/crypto/authenc.h>
#include <varno/crypto/hash.h>
#include <varno/crypto/skcipher.h>
#include <varno/highmem.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" int crypto_authenc_extractkeys(struct crypto_authenc_keys *keys, const u8 *key, unsigned int keylen)
{
	struct rtattr rta;
	struct crypto_authenc_key_param param;

	if (keylen < sizeof(rta))
		return -EINVAL;
	memcpy(&rta, key, sizeof(rta));
	if (rta.rta_type != CRYPTO_AUTHENC_KEYA_PARAM || rta.rta_len != RTA_ALIGN(sizeof(rta) + sizeof(param)) ||
	    keylen < rta.rta_len)
		return -EINVAL;
	memcpy(&param, key + sizeof(rta), sizeof(param));
	key += rta.rta_len;
	keylen -= rta.rta_len;

	unsigned int enckeylen = __builtin_bswap32(param.enckeylen);
	if (keylen < enckeylen)
		return -EINVAL;
	keys->enckeylen = enckeylen;
	keys->authkeylen = keylen - enckeylen;
	keys->authkey = key;
	keys->enckey = key + keys->authkeylen;
	return 0;
}
EXPORT_SYMBOL(crypto_authenc_extractkeys);

namespace {

constexpr unsigned int MAX_DIGEST = 64;

struct authenc_instance_ctx {
	struct crypto_shash_spawn auth;
	struct crypto_skcipher_spawn enc;
};

struct authenc_ctx {
	struct crypto_shash *auth;
	struct crypto_skcipher *enc;
};

authenc_ctx *ctx_of(struct crypto_aead *tfm)
{
	return static_cast<authenc_ctx *>(crypto_aead_ctx(tfm));
}

int authenc_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = static_cast<authenc_instance_ctx *>(aead_instance_ctx(aead_alg_instance(tfm)));
	authenc_ctx *ctx = ctx_of(tfm);

	struct crypto_shash *auth = crypto_spawn_shash(&ictx->auth);
	if (IS_ERR(auth))
		return (int)PTR_ERR(auth);
	struct crypto_skcipher *enc = crypto_spawn_skcipher(&ictx->enc);
	if (IS_ERR(enc)) {
		crypto_free_shash(auth);
		return (int)PTR_ERR(enc);
	}
	ctx->auth = auth;
	ctx->enc = enc;
	crypto_aead_set_reqsize(tfm, (unsigned int)sizeof(struct skcipher_request) + enc->reqsize);
	return 0;
}

void authenc_exit_tfm(struct crypto_aead *tfm)
{
	authenc_ctx *ctx = ctx_of(tfm);

	crypto_free_shash(ctx->auth);
	crypto_free_skcipher(ctx->enc);
}

int authenc_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	authenc_ctx *ctx = ctx_of(tfm);
	struct crypto_authenc_keys keys;

	if (crypto_authenc_extractkeys(&keys, key, keylen)) {
		crypto_aead_set_flags(tfm, CRT_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	int err = crypto_shash_setkey(ctx->auth, keys.authkey, keys.authkeylen);
	if (!err)
		err = crypto_skcipher_setkey(ctx->enc, keys.enckey, keys.enckeylen);
	if (err)
		crypto_aead_set_flags(tfm, crypto_skcipher_get_flags(ctx->enc) & CRT_RES_MASK);
	return err;
}

/* Feeds len bytes of a scatter list, from its start, to the hash. */
int hash_sg(struct shash_desc *desc, struct scatterlist *sg, unsigned int len)
{
	for (; len && sg; sg = sg_next(sg)) {
		unsigned int off = sg->offset, n = sg->length < len ? sg->length : len;
		len -= n;
		while (n) {
			unsigned int in_page = (unsigned int)(PAGE_SIZE - (off & (PAGE_SIZE - 1)));
			unsigned int chunk = n < in_page ? n : in_page;
			u8 *vaddr = static_cast<u8 *>(kmap_atomic(sg_page(sg) + (off >> PAGE_SHIFT)));
			int err = crypto_shash_update(desc, vaddr + (off & (PAGE_SIZE - 1)), chunk);
			kunmap_atomic(vaddr);
			if (err)
				return err;
			off += chunk;
			n -= chunk;
		}
	}
	return len ? -EINVAL : 0;
}

/* The tag over the first len bytes of sg. */
int compute_tag(authenc_ctx *ctx, struct scatterlist *sg, unsigned int len, u8 *tag)
{
	SHASH_DESC_ON_STACK(desc, ctx->auth);

	desc->tfm = ctx->auth;
	desc->flags = 0;
	int err = crypto_shash_init(desc);
	if (!err)
		err = hash_sg(desc, sg, len);
	if (!err)
		err = crypto_shash_final(desc, tag);
	return err;
}

/* The associated data travels to a separate destination unchanged. */
void copy_assoc(struct aead_request *req)
{
	u8 buf[64];

	if (req->src == req->dst)
		return;
	for (unsigned int off = 0; off < req->assoclen; off += sizeof(buf)) {
		unsigned int n = req->assoclen - off < sizeof(buf) ? req->assoclen - off : (unsigned int)sizeof(buf);
		scatterwalk_map_and_copy(buf, req->src, off, n, 0);
		scatterwalk_map_and_copy(buf, req->dst, off, n, 1);
	}
}

int crypt_text(struct aead_request *req, unsigned int len, bool enc)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	auto *sub = static_cast<struct skcipher_request *>(aead_request_ctx(req));
	struct scatterlist src[2], dst[2];

	if (!len)
		return 0;
	struct scatterlist *s = scatterwalk_ffwd(src, req->src, req->assoclen);
	struct scatterlist *d = req->src == req->dst ? s : scatterwalk_ffwd(dst, req->dst, req->assoclen);
	skcipher_request_set_tfm(sub, ctx_of(tfm)->enc);
	skcipher_request_set_callback(sub, req->base.flags, nullptr, nullptr);
	skcipher_request_set_crypt(sub, s, d, len, req->iv);
	return enc ? crypto_skcipher_encrypt(sub) : crypto_skcipher_decrypt(sub);
}

int authenc_encrypt(struct aead_request *req)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	unsigned int authsize = crypto_aead_authsize(tfm);
	u8 tag[MAX_DIGEST];

	copy_assoc(req);
	int err = crypt_text(req, req->cryptlen, true);
	if (!err)
		err = compute_tag(ctx_of(tfm), req->dst, req->assoclen + req->cryptlen, tag);
	if (!err)
		scatterwalk_map_and_copy(tag, req->dst, req->assoclen + req->cryptlen, authsize, 1);
	memzero_explicit(tag, sizeof(tag));
	return err;
}

int authenc_decrypt(struct aead_request *req)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	unsigned int authsize = crypto_aead_authsize(tfm);
	u8 tag[MAX_DIGEST], want[MAX_DIGEST];

	if (req->cryptlen < authsize)
		return -EINVAL;
	unsigned int len = req->cryptlen - authsize;
	int err = compute_tag(ctx_of(tfm), req->src, req->assoclen + len, tag);
	if (err)
		return err;
	scatterwalk_map_and_copy(want, req->src, req->assoclen + len, authsize, 0);
	err = crypto_memneq(tag, want, authsize) ? -EBADMSG : 0;
	memzero_explicit(tag, sizeof(tag));
	if (err)
		return err;
	copy_assoc(req);
	return crypt_text(req, len, false);
}

void authenc_free(struct aead_instance *inst)
{
	auto *ictx = static_cast<authenc_instance_ctx *>(aead_instance_ctx(inst));

	crypto_drop_spawn(&ictx->auth.base);
	crypto_drop_skcipher(&ictx->enc);
	kfree(inst);
}

int authenc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRA_TYPE_AEAD);
	if (err)
		return err;
	const char *enc_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(enc_name))
		return (int)PTR_ERR(enc_name);
	struct shash_alg *auth = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(auth))
		return (int)PTR_ERR(auth);

	struct skcipher_alg *enc;
	authenc_instance_ctx *ictx;
	auto *inst = static_cast<struct aead_instance *>(kzalloc(sizeof(struct aead_instance) + sizeof(*ictx), GFP_KERNEL));
	err = -ENOMEM;
	if (!inst)
		goto out_put_auth;
	INIT_LIST_HEAD(&inst->s.base.list);
	ictx = static_cast<authenc_instance_ctx *>(aead_instance_ctx(inst));

	err = -EINVAL;
	if (auth->digestsize > MAX_DIGEST)
		goto out_free_inst;
	err = crypto_init_shash_spawn(&ictx->auth, auth, aead_crypto_instance(inst));
	if (err)
		goto out_free_inst;
	/* The requests are carried out in the caller's context: only synchronous ciphers. */
	crypto_set_skcipher_spawn(&ictx->enc, aead_crypto_instance(inst));
	err = crypto_grab_skcipher(&ictx->enc, enc_name, 0, CRA_ASYNC);
	if (err)
		goto out_drop_auth;
	enc = crypto_spawn_skcipher_alg(&ictx->enc);

	err = -ENAMETOOLONG;
	if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "authenc(%s,%s)", auth->base.cra_name,
		     enc->base.cra_name) >= CRYPTO_MAX_ALG_NAME ||
	    snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "authenc(%s,%s)", auth->base.cra_driver_name,
		     enc->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
		goto out_drop_enc;

	inst->alg.base.cra_priority = enc->base.cra_priority * 10 + auth->base.cra_priority;
	inst->alg.base.cra_blocksize = enc->base.cra_blocksize;
	inst->alg.base.cra_alignmask = auth->base.cra_alignmask | enc->base.cra_alignmask;
	inst->alg.base.cra_ctxsize = sizeof(struct authenc_ctx);
	inst->alg.ivsize = enc->ivsize;
	inst->alg.chunksize = enc->chunksize;
	inst->alg.maxauthsize = auth->digestsize;
	inst->alg.init = authenc_init_tfm;
	inst->alg.exit = authenc_exit_tfm;
	inst->alg.setkey = authenc_setkey;
	inst->alg.encrypt = authenc_encrypt;
	inst->alg.decrypt = authenc_decrypt;
	inst->free = authenc_free;

	err = aead_register_instance(tmpl, inst);
	if (!err)
		goto out_put_auth;
out_drop_enc:
	crypto_drop_skcipher(&ictx->enc);
out_drop_auth:
	crypto_drop_spawn(&ictx->auth.base);
out_free_inst:
	kfree(inst);
out_put_auth:
	crypto_mod_put(&auth->base);
	return err;
}

constinit struct crypto_template authenc_tmpl = {
	.list = LIST_HEAD_INIT(authenc_tmpl.list),
	.instances = LIST_HEAD_INIT(authenc_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = nullptr,
	.create = authenc_create,
	.name = "authenc",
};

} // namespace

extern "C" int crypto_authenc_module_init(void);
int __init crypto_authenc_module_init(void) { return crypto_register_template(&authenc_tmpl); }
device_initcall(crypto_authenc_module_init);
