/*
 * Galois/counter mode (NIST SP 800-38D) as AEADs: the "gcm" template over
 * a 16-byte block cipher (gcm(aes): a 12-byte IV, tags of 4, 8 and 12 to
 * 16 bytes), and the "rfc4106" template over such a GCM for ESP (RFC 4106):
 * the key carries a 4-byte salt behind the cipher key, the request's IV is
 * the 8-byte explicit part, and the associated data handed in ends with
 * that IV, which is not authenticated again.
 */
#include "internal.h"
#include <varno/crypto/aead.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Turns a 16-byte block cipher into an AEAD by encrypting a counter for the keystream and hashing
// in GF(2^128), then wraps such an AEAD in one that takes part of its nonce from the key. Each
// create function fills an instance, whose init hook later makes the inner transform and whose
// setkey must run before any request, since it derives the hash key. Encryption writes the
// ciphertext first and hashes it from the destination; decryption checks the tag over the source
// before it writes plaintext. The wrapper builds its inner request inside the outer request's own
// context.
constexpr unsigned int GCM_BLOCK = 16;
constexpr unsigned int GCM_IV = 12;

u64 get_be64(const u8 *p)
{
	u64 v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}

void put_be64(u8 *p, u64 v)
{
	for (int i = 7; i >= 0; i--, v >>= 8)
		p[i] = (u8)v;
}

/* x = x * h in GF(2^128) with GCM's bit order (the most significant bit of byte 0 is the first). */
void gf128_mul(u8 *x, const u8 *h)
{
	// v starts as h and is multiplied by x once a round, so at round i it holds h * x^i; z adds up
	// those whose bit i is set in x. An x with only the top bit of byte 0 set gives back h
	// unchanged.
	u64 zh = 0, zl = 0, vh = get_be64(h), vl = get_be64(h + 8);

	for (unsigned int i = 0; i < 128; i++) {
		if (x[i / 8] & (0x80 >> (i % 8))) {
			zh ^= vh;
			zl ^= vl;
		}
		// In this bit order the lowest bit of vl is the x^127 term. It has to be read before the
		// shift drops it; when it was set, x^128 is replaced by 1 + x + x^2 + x^7, the bits 0xe1
		// at the top of vh.
		bool carry = vl & 1;
		// vl goes first because it takes over the bit that the next line shifts out of vh.
		vl = vl >> 1 | vh << 63;
		vh >>= 1;
		if (carry)
			vh ^= 0xe100000000000000ULL;
	}
	// x is read bit by bit up to the last round, so the product is stored only now.
	put_be64(x, zh);
	put_be64(x + 8, zl);
}

// The cipher is made in gcm_init_tfm and freed in gcm_exit_tfm; h is the cipher's output for a
// zero block and changes with each key.
struct gcm_ctx {
	struct crypto_cipher *cipher;
	u8 h[GCM_BLOCK];
};

gcm_ctx *gctx_of(struct crypto_aead *tfm)
{
	return static_cast<gcm_ctx *>(crypto_aead_ctx(tfm));
}

/* Folds len bytes of sg from start into the hash state, the last block zero-padded. */
void ghash_sg(const gcm_ctx *ctx, u8 *state, struct scatterlist *sg, unsigned int start, unsigned int len)
{
	u8 block[GCM_BLOCK];

	// With len 20 the rounds take 16 and then 4 bytes, the second padded with 12 zeros. With len 0
	// the state stays as it was.
	for (unsigned int off = 0; off < len; off += GCM_BLOCK) {
		unsigned int n = len - off < GCM_BLOCK ? len - off : GCM_BLOCK;
		// Cleared every round, or a short last block would be padded with bytes of the block
		// before it.
		memset(block, 0, sizeof(block));
		scatterwalk_map_and_copy(block, sg, start + off, n, 0);
		crypto_xor(state, block, GCM_BLOCK);
		gf128_mul(state, ctx->h);
	}
}

/* The tag: GHASH of the associated data, the ciphertext and their bit lengths, masked with E(J0). */
void gcm_tag(const gcm_ctx *ctx, const u8 *j0, struct scatterlist *assoc_sg, unsigned int assoclen,
	     struct scatterlist *text_sg, unsigned int textlen, u8 *tag)
{
	u8 state[GCM_BLOCK] = {}, lens[GCM_BLOCK], mask[GCM_BLOCK];

	ghash_sg(ctx, state, assoc_sg, 0, assoclen);
	// A separate call starts on a fresh block, so associated data and text are padded
	// independently of each other. The text lies behind the associated data in its list, hence the
	// start offset.
	ghash_sg(ctx, state, text_sg, assoclen, textlen);
	// Widened before the multiplication: from 512 MiB on, the bit count no longer fits 32 bits. 16
	// bytes of associated data and 20 of text give the lengths 128 and 160.
	put_be64(lens, (u64)assoclen * 8);
	put_be64(lens + 8, (u64)textlen * 8);
	crypto_xor(state, lens, GCM_BLOCK);
	gf128_mul(state, ctx->h);
	crypto_cipher_encrypt_one(ctx->cipher, mask, j0);
	crypto_xor(state, mask, GCM_BLOCK);
	// All 16 bytes are handed out whatever the tag size; the callers use just the first authsize
	// of them.
	memcpy(tag, state, GCM_BLOCK);
}

// Steps the last four bytes as one big-endian number: a byte that wraps to 0 carries into the one
// before, so 00 00 00 ff becomes 00 00 01 00. Bytes 0 to 11, the IV, are left alone, and the count
// wraps at 2^32.
void inc32(u8 *ctr)
{
	for (int i = 15; i >= 12; i--)
		if (++ctr[i])
			break;
}

/* The counter stream from inc32(J0) over len bytes of text behind the associated data. */
void gcm_ctr(const gcm_ctx *ctx, const u8 *j0, struct aead_request *req, unsigned int len)
{
	u8 ctr[GCM_BLOCK], ks[GCM_BLOCK], block[GCM_BLOCK];

	memcpy(ctr, j0, GCM_BLOCK);
	for (unsigned int off = 0; off < len; off += GCM_BLOCK) {
		unsigned int n = len - off < GCM_BLOCK ? len - off : GCM_BLOCK;
		// Stepped before its first use, so the text starts at counter value 2. J0 itself, with
		// value 1, is kept for masking the tag; sharing it would use the same cipher output twice.
		inc32(ctr);
		crypto_cipher_encrypt_one(ctx->cipher, ks, ctr);
		// Each piece is read into block before anything is written back, so source and destination
		// may be the same list. A last piece of n bytes uses n keystream bytes and drops the rest.
		scatterwalk_map_and_copy(block, req->src, req->assoclen + off, n, 0);
		crypto_xor(block, ks, n);
		scatterwalk_map_and_copy(block, req->dst, req->assoclen + off, n, 1);
	}
	// Keystream and text would otherwise stay behind on the stack; a plain memset of dying locals
	// could be optimised away.
	memzero_explicit(ks, sizeof(ks));
	memzero_explicit(block, sizeof(block));
}

// Carries the associated data over to a separate destination in pieces of up to 64 bytes: 150
// bytes go as 64, 64 and 22. In place there is nothing to move.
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

int gcm_encrypt(struct aead_request *req)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	const gcm_ctx *ctx = gctx_of(tfm);
	u8 j0[GCM_BLOCK] = {}, tag[GCM_BLOCK];

	memcpy(j0, req->iv, GCM_IV);
	// J0 is the 12-byte IV followed by the 32-bit big-endian number 1.
	j0[15] = 1;
	// Both this copy and the encryption must precede gcm_tag, which reads associated data and
	// ciphertext from the destination.
	copy_assoc(req);
	gcm_ctr(ctx, j0, req, req->cryptlen);
	gcm_tag(ctx, j0, req->dst, req->assoclen, req->dst, req->cryptlen, tag);
	scatterwalk_map_and_copy(tag, req->dst, req->assoclen + req->cryptlen, crypto_aead_authsize(tfm), 1);
	return 0;
}

int gcm_decrypt(struct aead_request *req)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	const gcm_ctx *ctx = gctx_of(tfm);
	unsigned int authsize = crypto_aead_authsize(tfm);
	u8 j0[GCM_BLOCK] = {}, tag[GCM_BLOCK], want[GCM_BLOCK];

	// cryptlen counts the tag here. Without this test a 10-byte input with a 16-byte tag would
	// wrap the unsigned subtraction below to a huge length. Input of just a tag is valid and
	// leaves len 0.
	if (req->cryptlen < authsize)
		return -EINVAL;
	unsigned int len = req->cryptlen - authsize;
	memcpy(j0, req->iv, GCM_IV);
	j0[15] = 1;
	// The tag covers the ciphertext, so it is computed before an in-place decryption overwrites
	// that.
	gcm_tag(ctx, j0, req->src, req->assoclen, req->src, len, tag);
	scatterwalk_map_and_copy(want, req->src, req->assoclen + len, authsize, 0);
	// crypto_memneq takes the same time wherever the first difference lies, unlike memcmp. On a
	// mismatch the request ends before the destination is touched.
	if (crypto_memneq(tag, want, authsize))
		return -EBADMSG;
	copy_assoc(req);
	gcm_ctr(ctx, j0, req, len);
	return 0;
}

int gcm_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	gcm_ctx *ctx = gctx_of(tfm);
	static constexpr u8 zero[GCM_BLOCK] = {};

	crypto_cipher_clear_flags(ctx->cipher, CRT_RES_MASK);
	int err = crypto_cipher_setkey(ctx->cipher, key, keylen);
	// The cipher's result flags are passed up before err is looked at, so the caller learns why a
	// key was refused.
	crypto_aead_set_flags(tfm, crypto_cipher_get_flags(ctx->cipher) & CRT_RES_MASK);
	if (err)
		return err;
	crypto_cipher_encrypt_one(ctx->cipher, ctx->h, zero);
	return 0;
}

int gcm_setauthsize(struct crypto_aead *, unsigned int authsize)
{
	switch (authsize) {
	case 4: case 8: case 12: case 13: case 14: case 15: case 16:
		return 0;
	default:
		return -EINVAL;
	}
}

int gcm_init_tfm(struct crypto_aead *tfm)
{
	auto *spawn = static_cast<struct crypto_spawn *>(aead_instance_ctx(aead_alg_instance(tfm)));
	struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRA_TYPE_CIPHER, CRA_TYPE_MASK);

	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	// Stored only on success, so a failed init leaves no error pointer in the context.
	gctx_of(tfm)->cipher = __crypto_cipher_cast(cipher);
	return 0;
}

void gcm_exit_tfm(struct crypto_aead *tfm)
{
	gcm_ctx *ctx = gctx_of(tfm);

	crypto_free_cipher(ctx->cipher);
	memzero_explicit(ctx->h, sizeof(ctx->h));
}

// The spawn lives in the memory behind the instance, so it has to be dropped before that is freed.
void gcm_free(struct aead_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(aead_instance_ctx(inst)));
	kfree(inst);
}

int gcm_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRA_TYPE_AEAD);
	if (err)
		return err;
	// Takes a reference on the cipher algorithm, which out_put_alg gives back on success as well
	// as on failure.
	struct crypto_alg *alg = crypto_attr_alg2(tb[1], nullptr, CRA_TYPE_CIPHER, CRA_TYPE_MASK);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	// Declared ahead of the first goto, as C++ forbids jumping past an initialisation into the
	// variable's scope.
	struct aead_instance *inst = nullptr;
	err = -EINVAL;
	if (alg->cra_blocksize != GCM_BLOCK)
		goto out_put_alg;
	inst = static_cast<struct aead_instance *>(kzalloc(sizeof(*inst) + sizeof(struct crypto_spawn), GFP_KERNEL));
	err = -ENOMEM;
	if (!inst)
		goto out_put_alg;
	INIT_LIST_HEAD(&inst->s.base.list);
	err = crypto_inst_setname(aead_crypto_instance(inst), "gcm", alg);
	if (err)
		goto out_free_inst;
	err = crypto_init_spawn(static_cast<struct crypto_spawn *>(aead_instance_ctx(inst)), alg,
				aead_crypto_instance(inst), CRA_TYPE_MASK);
	if (err)
		goto out_free_inst;

	inst->alg.base.cra_priority = alg->cra_priority;
	// The counter stream takes text of any length, so the block size shown to users is 1; the real
	// 16 goes into chunksize.
	inst->alg.base.cra_blocksize = 1;
	inst->alg.base.cra_alignmask = alg->cra_alignmask;
	inst->alg.base.cra_ctxsize = sizeof(struct gcm_ctx);
	inst->alg.ivsize = GCM_IV;
	inst->alg.chunksize = GCM_BLOCK;
	inst->alg.maxauthsize = GCM_BLOCK;
	inst->alg.init = gcm_init_tfm;
	inst->alg.exit = gcm_exit_tfm;
	inst->alg.setkey = gcm_setkey;
	inst->alg.setauthsize = gcm_setauthsize;
	inst->alg.encrypt = gcm_encrypt;
	inst->alg.decrypt = gcm_decrypt;
	inst->free = gcm_free;

	err = aead_register_instance(tmpl, inst);
	if (err) {
		// Only a failed registration has a live spawn to drop. The earlier failures enter at the
		// label below it and free just the instance.
		crypto_drop_spawn(static_cast<struct crypto_spawn *>(aead_instance_ctx(inst)));
out_free_inst:
		kfree(inst);
	}
out_put_alg:
	crypto_mod_put(alg);
	return err;
}

constinit struct crypto_template gcm_tmpl = {
	.list = LIST_HEAD_INIT(gcm_tmpl.list),
	.instances = LIST_HEAD_INIT(gcm_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = nullptr,
	.create = gcm_create,
	.name = "gcm",
};

/* ---- rfc4106: the ESP form ---- */

constexpr unsigned int SALT = 4;
constexpr unsigned int EXPLICIT_IV = 8;

struct rfc4106_ctx {
	struct crypto_aead *child;
	u8 nonce[SALT];
};

/* The request's own part: the inner request sees the associated data without the IV. */
struct rfc4106_req {
	// Each two-entry list holds the shortened associated data and a link to the text; the _rest
	// pairs are room for scatterwalk_ffwd to build the list entered at the text.
	struct scatterlist src[2], dst[2], src_rest[2], dst_rest[2];
	// The longest associated data accepted is 20 bytes, which leaves 12 without the 8-byte IV.
	u8 assoc[12];
	u8 iv[GCM_IV];
	// Holds the inner aead_request and, behind it, the child's own request context;
	// rfc4106_init_tfm counts both into the request size.
	alignas(8) u8 subreq[];
};

rfc4106_ctx *rctx_of(struct crypto_aead *tfm)
{
	return static_cast<rfc4106_ctx *>(crypto_aead_ctx(tfm));
}

int rfc4106_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	rfc4106_ctx *ctx = rctx_of(tfm);

	if (keylen < SALT)
		return -EINVAL;
	// The salt is the tail of the key: of 20 bytes the first 16 go to the child and the last 4
	// stay here.
	keylen -= SALT;
	memcpy(ctx->nonce, key + keylen, SALT);
	crypto_aead_clear_flags(ctx->child, CRT_RES_MASK);
	int err = crypto_aead_setkey(ctx->child, key, keylen);
	crypto_aead_set_flags(tfm, crypto_aead_get_flags(ctx->child) & CRT_RES_MASK);
	return err;
}

int rfc4106_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	if (authsize != 8 && authsize != 12 && authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(rctx_of(tfm)->child, authsize);
}

// Builds the child's request from the outer one. The callers must have checked that assoclen is 16
// or 20: adlen, assoc and the copy buffer below depend on it.
struct aead_request *rfc4106_subreq(struct aead_request *req)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	rfc4106_ctx *ctx = rctx_of(tfm);
	auto *rr = static_cast<rfc4106_req *>(aead_request_ctx(req));
	auto *sub = reinterpret_cast<struct aead_request *>(rr->subreq);
	unsigned int adlen = req->assoclen - EXPLICIT_IV;

	/* SPI and sequence number (and its high half) go on; the explicit IV ends the data handed in. */
	scatterwalk_map_and_copy(rr->assoc, req->src, 0, adlen, 0);
	// Salt and explicit part make up the child's 12-byte IV.
	memcpy(rr->iv, ctx->nonce, SALT);
	memcpy(rr->iv + SALT, req->iv, EXPLICIT_IV);

	sg_init_table(rr->src, 2);
	sg_set_buf(rr->src, rr->assoc, adlen);
	// Skips the whole assoclen, IV included, so the child sees the text directly after the 8 or 12
	// bytes in assoc.
	struct scatterlist *rest = scatterwalk_ffwd(rr->src_rest, req->src, req->assoclen);
	sg_chain(rr->src, 2, rest);
	// In place, the child gets the same list twice, which makes copy_assoc's pointer test hold
	// there too.
	struct scatterlist *dst = rr->src;
	if (req->src != req->dst) {
		/* The destination's header and IV are the source's. */
		u8 buf[20];
		scatterwalk_map_and_copy(buf, req->src, 0, req->assoclen, 0);
		scatterwalk_map_and_copy(buf, req->dst, 0, req->assoclen, 1);
		sg_init_table(rr->dst, 2);
		// Both lists start with the same assoc buffer, so the child's own copy of the associated
		// data does not reach the caller's destination; the copy above has filled that.
		sg_set_buf(rr->dst, rr->assoc, adlen);
		sg_chain(rr->dst, 2, scatterwalk_ffwd(rr->dst_rest, req->dst, req->assoclen));
		dst = rr->dst;
	}
	aead_request_set_tfm(sub, ctx->child);
	aead_request_set_callback(sub, req->base.flags, nullptr, nullptr);
	// cryptlen passes through unchanged: on decryption it includes the tag, on encryption the
	// child puts the tag behind it.
	aead_request_set_crypt(sub, rr->src, dst, req->cryptlen, rr->iv);
	aead_request_set_ad(sub, adlen);
	return sub;
}

int rfc4106_encrypt(struct aead_request *req)
{
	// 8 bytes of SPI and sequence number, or 12 with the high half, plus the 8-byte IV.
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	return crypto_aead_encrypt(rfc4106_subreq(req));
}

int rfc4106_decrypt(struct aead_request *req)
{
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	return crypto_aead_decrypt(rfc4106_subreq(req));
}

int rfc4106_init_tfm(struct crypto_aead *tfm)
{
	auto *spawn = static_cast<struct crypto_aead_spawn *>(aead_instance_ctx(aead_alg_instance(tfm)));
	struct crypto_aead *child = crypto_spawn_aead(spawn);

	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	rctx_of(tfm)->child = child;
	crypto_aead_set_reqsize(tfm, (unsigned int)(sizeof(struct rfc4106_req) + sizeof(struct aead_request)) +
					     crypto_aead_reqsize(child));
	return 0;
}

void rfc4106_exit_tfm(struct crypto_aead *tfm)
{
	crypto_free_aead(rctx_of(tfm)->child);
}

void rfc4106_free(struct aead_instance *inst)
{
	crypto_drop_aead(static_cast<struct crypto_aead_spawn *>(aead_instance_ctx(inst)));
	kfree(inst);
}

int rfc4106_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRA_TYPE_AEAD);
	if (err)
		return err;
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	auto *inst = static_cast<struct aead_instance *>(
		kzalloc(sizeof(struct aead_instance) + sizeof(struct crypto_aead_spawn), GFP_KERNEL));
	if (!inst)
		return -ENOMEM;
	INIT_LIST_HEAD(&inst->s.base.list);
	auto *spawn = static_cast<struct crypto_aead_spawn *>(aead_instance_ctx(inst));
	crypto_set_aead_spawn(spawn, aead_crypto_instance(inst));
	/* Called in the caller's context: a synchronous GCM only. */
	err = crypto_grab_aead(spawn, name, 0, CRA_ASYNC);
	if (err) {
		kfree(inst);
		return err;
	}
	struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
	err = -EINVAL;
	// The IV assembled in rfc4106_subreq is exactly 12 bytes, so a child wanting another size
	// cannot be driven.
	if (alg->ivsize != GCM_IV || alg->maxauthsize != GCM_BLOCK)
		goto out_drop;
	err = crypto_inst_setname(aead_crypto_instance(inst), "rfc4106", &alg->base);
	if (err)
		goto out_drop;
	inst->alg.base.cra_priority = alg->base.cra_priority;
	inst->alg.base.cra_blocksize = 1;
	inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
	inst->alg.base.cra_ctxsize = sizeof(struct rfc4106_ctx);
	inst->alg.ivsize = EXPLICIT_IV;
	inst->alg.chunksize = alg->chunksize;
	inst->alg.maxauthsize = GCM_BLOCK;
	inst->alg.init = rfc4106_init_tfm;
	inst->alg.exit = rfc4106_exit_tfm;
	inst->alg.setkey = rfc4106_setkey;
	inst->alg.setauthsize = rfc4106_setauthsize;
	inst->alg.encrypt = rfc4106_encrypt;
	inst->alg.decrypt = rfc4106_decrypt;
	inst->free = rfc4106_free;
	err = aead_register_instance(tmpl, inst);
	if (!err)
		return 0;
// Reached only once the spawn has been grabbed; a failed grab frees the instance by itself above.
out_drop:
	crypto_drop_aead(spawn);
	kfree(inst);
	return err;
}

constinit struct crypto_template rfc4106_tmpl = {
	.list = LIST_HEAD_INIT(rfc4106_tmpl.list),
	.instances = LIST_HEAD_INIT(rfc4106_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = nullptr,
	.create = rfc4106_create,
	.name = "rfc4106",
};

} // namespace

extern "C" int crypto_gcm_module_init(void);
int __init crypto_gcm_module_init(void)
{
	int err = crypto_register_template(&gcm_tmpl);
	// Both templates are registered or neither: if the second fails, the first is taken back.
	if (!err && (err = crypto_register_template(&rfc4106_tmpl)))
		crypto_unregister_template(&gcm_tmpl);
	return err;
}
device_initcall(crypto_gcm_module_init);
