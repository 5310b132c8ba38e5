/*
 * The "cbc" template: cipher-block chaining over a single-block cipher, as
 * an skcipher whose IV is one block. Each block is XORed with the previous
 * ciphertext block (the IV for the first) before encryption; the request's
 * IV is left holding the last ciphertext block, so a caller may chain
 * requests. Lengths must be whole blocks.
 */
#include "internal.h"
#include <varno/crypto/skcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Builds a chaining mode instance around a block cipher and runs requests through it. cbc_create
// checks the cipher, stores a spawn for it behind the instance and registers the result; each
// transform then gets its own child cipher in cbc_init_tfm and gives it up in cbc_exit_tfm. Both
// directions share cbc_crypt, which passes one block at a time through stack buffers.
constexpr unsigned int MAX_BLOCK = 16;

struct cbc_ctx {
	struct crypto_cipher *child;
};

cbc_ctx *ctx_of(struct crypto_skcipher *tfm)
{
	return static_cast<cbc_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)));
}

// The spawn occupies the extra bytes that cbc_create allocates directly after the instance.
struct crypto_spawn *spawn_of(struct crypto_skcipher *tfm)
{
	return static_cast<struct crypto_spawn *>(skcipher_instance_ctx(skcipher_alg_instance(tfm)));
}

int cbc_init_tfm(struct crypto_skcipher *tfm)
{
	struct crypto_tfm *child = crypto_spawn_tfm(spawn_of(tfm), CRA_TYPE_CIPHER, CRA_TYPE_MASK);

	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	ctx_of(tfm)->child = __crypto_cipher_cast(child);
	return 0;
}

void cbc_exit_tfm(struct crypto_skcipher *tfm)
{
	crypto_free_cipher(ctx_of(tfm)->child);
}

// Old result bits are cleared in the child first, so that only those of this call are copied up.
// They are copied on failure too, which lets the caller see why a key was refused.
int cbc_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_cipher *child = ctx_of(tfm)->child;

	crypto_cipher_clear_flags(child, CRT_RES_MASK);
	int err = crypto_cipher_setkey(child, key, keylen);
	crypto_skcipher_set_flags(tfm, crypto_cipher_get_flags(child) & CRT_RES_MASK);
	return err;
}

int cbc_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_cipher *child = ctx_of(tfm)->child;
	unsigned int bs = crypto_cipher_blocksize(child);
	// Large enough because cbc_create refuses ciphers with blocks over MAX_BLOCK.
	u8 chain[MAX_BLOCK], in[MAX_BLOCK], out[MAX_BLOCK];

	// A length of 20 with 16-byte blocks leaves 4 and is refused before any data or the IV is
	// touched.
	if (req->cryptlen % bs)
		return -EINVAL;
	if (!req->cryptlen)
		return 0;
	memcpy(chain, req->iv, bs);
	for (unsigned int off = 0; off < req->cryptlen; off += bs) {
		scatterwalk_map_and_copy(in, req->src, off, bs, 0);
		if (enc) {
			crypto_xor(in, chain, bs);
			crypto_cipher_encrypt_one(child, out, in);
			memcpy(chain, out, bs);
		} else {
			crypto_cipher_decrypt_one(child, out, in);
			crypto_xor(out, chain, bs);
			// The ciphertext is taken from the local copy, not from the source list: in an
			// in-place request the write below replaces it, yet the next block still needs it.
			memcpy(chain, in, bs);
		}
		scatterwalk_map_and_copy(out, req->dst, off, bs, 1);
	}
	memcpy(req->iv, chain, bs);
	// One of these two buffers holds data derived from the plaintext in either direction. chain
	// has only ever held the IV or ciphertext.
	memzero_explicit(in, sizeof(in));
	memzero_explicit(out, sizeof(out));
	return 0;
}

int cbc_encrypt(struct skcipher_request *req) { return cbc_crypt(req, true); }
int cbc_decrypt(struct skcipher_request *req) { return cbc_crypt(req, false); }

// The spawn lies inside the instance's allocation, so it is dropped before the memory goes.
void cbc_free(struct skcipher_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(skcipher_instance_ctx(inst)));
	kfree(inst);
}

int cbc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRA_TYPE_SKCIPHER);
	if (err)
		return err;
	struct crypto_alg *alg = crypto_attr_alg2(tb[1], nullptr, CRA_TYPE_CIPHER, CRA_TYPE_MASK);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	struct skcipher_instance *inst = nullptr;
	// The power-of-two test clears the lowest set bit: 16 & 15 is 0 and passes, 12 & 11 is 8 and
	// fails.
	err = -EINVAL;
	/* The chain value lives on the stack: blocks of at most 16 bytes, a power of two. */
	if (alg->cra_blocksize > MAX_BLOCK || alg->cra_blocksize & (alg->cra_blocksize - 1))
		goto out_put_alg;
	inst = static_cast<struct skcipher_instance *>(
		kzalloc(sizeof(*inst) + sizeof(struct crypto_spawn), GFP_KERNEL));
	err = -ENOMEM;
	if (!inst)
		goto out_put_alg;
	INIT_LIST_HEAD(&inst->s.base.list);
	err = crypto_inst_setname(skcipher_crypto_instance(inst), "cbc", alg);
	if (err)
		goto out_free_inst;
	err = crypto_init_spawn(static_cast<struct crypto_spawn *>(skcipher_instance_ctx(inst)), alg,
				skcipher_crypto_instance(inst), CRA_TYPE_MASK);
	if (err)
		goto out_free_inst;

	inst->alg.base.cra_priority = alg->cra_priority;
	inst->alg.base.cra_blocksize = alg->cra_blocksize;
	inst->alg.base.cra_alignmask = alg->cra_alignmask;
	inst->alg.base.cra_ctxsize = sizeof(struct cbc_ctx);
	// An IV of exactly one block is what cbc_crypt reads and writes back.
	inst->alg.ivsize = alg->cra_blocksize;
	inst->alg.min_keysize = alg->cra_cipher.cia_min_keysize;
	inst->alg.max_keysize = alg->cra_cipher.cia_max_keysize;
	inst->alg.init = cbc_init_tfm;
	inst->alg.exit = cbc_exit_tfm;
	inst->alg.setkey = cbc_setkey;
	inst->alg.encrypt = cbc_encrypt;
	inst->alg.decrypt = cbc_decrypt;
	inst->free = cbc_free;

	err = skcipher_register_instance(tmpl, inst);
	// Undoes the steps in reverse by falling through the labels. Success skips this block but
	// still reaches crypto_mod_put, since the reference from the lookup is dropped on every path
	// once it is held.
	if (err) {
		crypto_drop_spawn(static_cast<struct crypto_spawn *>(skcipher_instance_ctx(inst)));
out_free_inst:
		kfree(inst);
	}
out_put_alg:
	crypto_mod_put(alg);
	return err;
}

constinit struct crypto_template cbc_tmpl = {
	.list = LIST_HEAD_INIT(cbc_tmpl.list),
	.instances = LIST_HEAD_INIT(cbc_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = nullptr,
	.create = cbc_create,
	.name = "cbc",
};

} // namespace

extern "C" int crypto_cbc_module_init(void);
int __init crypto_cbc_module_init(void) { return crypto_register_template(&cbc_tmpl); }
device_initcall(crypto_cbc_module_init);
