/*
 * The "hmac" template (RFC 2104) over any unkeyed synchronous hash. Setting
 * the key stores the hash states after the inner and the outer padded key
 * blocks, so a message costs its own blocks plus one short outer pass.
 */
#include "internal.h"
#include <varno/crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Computes a keyed hash by resuming an unkeyed one from two saved states. The transform's context
// holds the inner state, the outer state and then this struct, all found by address arithmetic
// that must agree with the size set in hmac_create. hmac_setkey fills the two states; hmac_init
// loads the first, updates feed the message to it, and the final step hashes the inner digest on
// top of the second. Each descriptor carries the inner hash's descriptor in its own context, so
// requests share only the saved states and the inner transform.
struct hmac_ctx {
	struct crypto_shash *hash;
};

// Rounds p up to the next multiple of align, which must be a power of two: 0x1009 with align 8
// becomes 0x1010. The callers pass alignmask + 1.
inline void *align_ptr(void *p, unsigned int align)
{
	return reinterpret_cast<void *>(ALIGN((unsigned long)p, (unsigned long)align));
}

/* The inner and outer pad states, aligned for the inner hash, then the inner transform. */
u8 *hmac_ipad(struct crypto_shash *tfm)
{
	return static_cast<u8 *>(align_ptr(crypto_shash_ctx(tfm), crypto_shash_alignmask(tfm) + 1));
}
u8 *hmac_opad(struct crypto_shash *tfm) { return hmac_ipad(tfm) + crypto_shash_statesize(tfm); }

struct hmac_ctx *hmac_ctx(struct crypto_shash *tfm)
{
	return static_cast<struct hmac_ctx *>(align_ptr(hmac_opad(tfm) + crypto_shash_statesize(tfm), 8));
}

// The inner descriptor takes up the outer one's context; hmac_init_tfm sets descsize to leave room
// for it and the inner hash's state.
struct shash_desc *inner_desc(struct shash_desc *pdesc)
{
	return static_cast<struct shash_desc *>(shash_desc_ctx(pdesc));
}

int hmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	unsigned int bs = crypto_shash_blocksize(parent);
	unsigned int ds = crypto_shash_digestsize(parent);
	unsigned int ss = crypto_shash_statesize(parent);
	u8 *ipad = hmac_ipad(parent);
	u8 *opad = ipad + ss;
	struct hmac_ctx *ctx = hmac_ctx(parent);
	struct crypto_shash *hash = ctx->hash;
	SHASH_DESC_ON_STACK(shash, hash);

	shash->tfm = hash;
	shash->flags = crypto_shash_get_flags(parent) & CRT_REQ_MAY_SLEEP;

	/* Unsigned: a key of 2 GiB or more is long, not a negative length to copy. */
	if (keylen > bs) {
		// A key longer than a block is replaced by its digest, written straight into the ipad
		// buffer.
		int err = crypto_shash_digest(shash, inkey, keylen, ipad);
		if (err)
			return err;
		keylen = ds;
	} else {
		memcpy(ipad, inkey, keylen);
	}

	// Fills up to one block. With 64-byte blocks and a 16-byte digest, a 20-byte key gets 44
	// zeros, a 100-byte key is hashed and gets 48, and a 64-byte key gets none. hmac_create
	// refuses digests longer than a block, so the length cannot go below zero.
	memset(ipad + keylen, 0, bs - keylen);
	memcpy(opad, ipad, bs);

	for (unsigned int i = 0; i < bs; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}

	// The chain stops at the first nonzero result and returns it. Each export overwrites the
	// padded key with the hash state reached after it, and the first must be done before the
	// descriptor is started again for the outer pad.
	return crypto_shash_init(shash) ?: crypto_shash_update(shash, ipad, bs) ?:
	       crypto_shash_export(shash, ipad) ?: crypto_shash_init(shash) ?:
	       crypto_shash_update(shash, opad, bs) ?: crypto_shash_export(shash, opad);
}

// Only the inner state goes out; the outer one belongs to the key, so an exported state must be
// imported under the same key to give the right result.
int hmac_export(struct shash_desc *pdesc, void *out)
{
	struct shash_desc *desc = inner_desc(pdesc);
	desc->flags = pdesc->flags & CRT_REQ_MAY_SLEEP;
	return crypto_shash_export(desc, out);
}

int hmac_import(struct shash_desc *pdesc, const void *in)
{
	struct shash_desc *desc = inner_desc(pdesc);
	struct hmac_ctx *ctx = hmac_ctx(pdesc->tfm);

	// The descriptor may be fresh, so the inner transform is set here; update, final and export
	// rely on it.
	desc->tfm = ctx->hash;
	desc->flags = pdesc->flags & CRT_REQ_MAY_SLEEP;
	return crypto_shash_import(desc, in);
}

// Starts a message from the state saved after the inner pad, so hmac_setkey must have run before.
int hmac_init(struct shash_desc *pdesc) { return hmac_import(pdesc, hmac_ipad(pdesc->tfm)); }

int hmac_update(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
	struct shash_desc *desc = inner_desc(pdesc);
	desc->flags = pdesc->flags & CRT_REQ_MAY_SLEEP;
	return crypto_shash_update(desc, data, nbytes);
}

int hmac_final(struct shash_desc *pdesc, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	unsigned int ds = crypto_shash_digestsize(parent);
	u8 *opad = hmac_opad(parent);
	struct shash_desc *desc = inner_desc(pdesc);

	desc->flags = pdesc->flags & CRT_REQ_MAY_SLEEP;
	// out serves as scratch: it receives the inner digest, the descriptor is then reloaded with
	// the outer state, and the digest is hashed from out back into out.
	return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad) ?:
	       crypto_shash_finup(desc, out, ds, out);
}

int hmac_finup(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	unsigned int ds = crypto_shash_digestsize(parent);
	u8 *opad = hmac_opad(parent);
	struct shash_desc *desc = inner_desc(pdesc);

	desc->flags = pdesc->flags & CRT_REQ_MAY_SLEEP;
	// As in hmac_final, with the last piece of data taken in by the inner finup.
	return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad) ?:
	       crypto_shash_finup(desc, out, ds, out);
}

int hmac_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *parent = __crypto_shash_cast(tfm);
	// The transform's algorithm is the one embedded in the instance, and the cast counts on it
	// sitting at the instance's start.
	struct crypto_instance *inst = reinterpret_cast<struct crypto_instance *>(tfm->__crt_alg);
	auto *spawn = static_cast<struct crypto_shash_spawn *>(crypto_instance_ctx(inst));
	struct hmac_ctx *ctx = hmac_ctx(parent);

	struct crypto_shash *hash = crypto_spawn_shash(spawn);
	if (IS_ERR(hash))
		return (int)PTR_ERR(hash);

	parent->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(hash);
	ctx->hash = hash;
	return 0;
}

void hmac_exit_tfm(struct crypto_tfm *tfm)
{
	struct hmac_ctx *ctx = hmac_ctx(__crypto_shash_cast(tfm));
	crypto_free_shash(ctx->hash);
}

int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct shash_instance *inst;
	struct crypto_alg *alg;
	struct shash_alg *salg;
	int err;
	unsigned int ds, ss;

	err = crypto_check_attr_type(tb, CRA_TYPE_SHASH);
	if (err)
		return err;

	// The reference taken here is given back at out_put_alg on every later path, success included.
	salg = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(salg))
		return (int)PTR_ERR(salg);
	alg = &salg->base;

	/* The inner hash must be unkeyed, and its sizes fit HMAC's construction. */
	err = -EINVAL;
	if (salg->setkey != shash_no_setkey)
		goto out_put_alg;

	ds = salg->digestsize;
	ss = salg->statesize;
	// hmac_setkey builds a whole padded block in each state buffer, so a state smaller than a
	// block would be overrun; a digest larger than a block would not fit as a replacement key.
	if (ds > alg->cra_blocksize || ss < alg->cra_blocksize)
		goto out_put_alg;

	inst = static_cast<struct shash_instance *>(
		crypto_alloc_instance2("hmac", alg, __builtin_offsetof(struct shash_instance, s.base)));
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (IS_ERR(inst))
		goto out_put_alg;

	err = crypto_init_shash_spawn(static_cast<struct crypto_shash_spawn *>(shash_instance_ctx(inst)), salg,
				      shash_crypto_instance(inst));
	if (err)
		goto out_free_inst;

	inst->alg.base.cra_priority = alg->cra_priority;
	inst->alg.base.cra_blocksize = alg->cra_blocksize;
	inst->alg.base.cra_alignmask = alg->cra_alignmask;

	// Rounded so that the outer state, placed one statesize behind the inner, is aligned as well:
	// 90 with alignmask 7 becomes 96.
	ss = ALIGN(ss, alg->cra_alignmask + 1);
	inst->alg.digestsize = ds;
	inst->alg.statesize = ss;

	// Room for both states, rounded up to 8 as hmac_ctx() does when it looks for the struct behind
	// them.
	inst->alg.base.cra_ctxsize = (unsigned int)(sizeof(struct hmac_ctx) + ALIGN(ss * 2, 8u));

	inst->alg.base.cra_init = hmac_init_tfm;
	inst->alg.base.cra_exit = hmac_exit_tfm;

	inst->alg.init = hmac_init;
	inst->alg.update = hmac_update;
	inst->alg.final = hmac_final;
	inst->alg.finup = hmac_finup;
	inst->alg.export_ = hmac_export;
	inst->alg.import = hmac_import;
	inst->alg.setkey = hmac_setkey;

	err = shash_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		// Reached by a failed spawn setup and by a failed registration; success skips it and keeps
		// the instance.
		shash_free_instance(shash_crypto_instance(inst));
	}

out_put_alg:
	crypto_mod_put(alg);
	return err;
}

constinit struct crypto_template hmac_tmpl = {
	.list = LIST_HEAD_INIT(hmac_tmpl.list),
	.instances = LIST_HEAD_INIT(hmac_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = shash_free_instance,
	.create = hmac_create,
	.name = "hmac",
};


} // namespace

extern "C" int hmac_module_init(void);
extern "C" void hmac_module_exit(void);
int __init hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
device_initcall(hmac_module_init);
/* Takes the template away with every instance it made. */
void hmac_module_exit(void) { crypto_unregister_template(&hmac_tmpl); }
