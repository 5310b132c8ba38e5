/*
 * The synchronous hash kind: registration defaults, the transform type and
 * the front end, which hands the algorithm only buffers that respect its
 * alignment mask (unaligned heads and outputs go through stack copies).
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

/* Room for the data of one unaligned head plus the alignment slack. */
constexpr unsigned int MAX_ALIGNMASK = 63;

// The buffers are declared alignas(16), so only alignment beyond 16 costs extra room. For mask 63
// the slack is 63 & ~15 = 48, the furthest a 16-byte boundary can be from the next 64-byte one.
constexpr unsigned int shash_align_buffer_size(unsigned int len, unsigned long mask)
{
	return len + (unsigned int)(mask & ~15UL);
}

// The algorithm's setkey runs inside the callback, on the key pointer k that the helper passes in,
// not on the caller's misaligned one.
int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask & ~(8UL - 1), GFP_KERNEL,
				     [=](const u8 *k) { return shash->setkey(tfm, k, keylen); });
}

int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	// Bytes up to the next aligned address: with mask 15 and an address ending in 5, that is 16 -
	// 5 = 11. After those, the rest of data is aligned and can be passed on without copying.
	unsigned int unaligned_len = (unsigned int)(alignmask + 1 - ((unsigned long)data & alignmask));
	alignas(16) u8 ubuf[shash_align_buffer_size(MAX_ALIGNMASK + 1, MAX_ALIGNMASK)];
	u8 *buf = reinterpret_cast<u8 *>(ALIGN((unsigned long)ubuf, alignmask + 1));

	// Input that ends before the boundary is handled wholly by the copy, and the second update
	// below then gets length 0.
	if (unaligned_len > len)
		unaligned_len = len;

	memcpy(buf, data, unaligned_len);
	int err = shash->update(desc, buf, unaligned_len);
	memset(buf, 0, unaligned_len);

	// The second update runs only if the first returned 0; otherwise its error is returned.
	return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int ds = crypto_shash_digestsize(tfm);
	/* Registration lets a digest be as long as a state, so the copy is sized for that. */
	alignas(16) u8 ubuf[shash_align_buffer_size(HASH_MAX_STATESIZE, MAX_ALIGNMASK)];
	u8 *buf = reinterpret_cast<u8 *>(ALIGN((unsigned long)ubuf, alignmask + 1));

	// The digest goes to the aligned copy first and reaches out only on success, so a failing
	// algorithm leaves the caller's buffer untouched.
	int err = shash->final(desc, buf);
	if (!err)
		memcpy(out, buf, ds);
	memset(buf, 0, ds);
	return err;
}

// Also the default finup for algorithms without one. Going through the public update and final
// lets each check its own pointer, so only the misaligned side pays for a copy.
int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

// Also the default digest. It builds on init and finup, neither of which calls digest, so the
// fallbacks cannot loop.
int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

// Copies the descriptor's context as raw bytes, so out must hold descsize bytes, which
// shash_prepare_alg announces as the statesize. An algorithm whose context cannot be copied that
// way has to supply its own pair.
int shash_default_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
	return 0;
}

int shash_default_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
	return 0;
}

int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	// Each new transform gets its own copy of the algorithm's descriptor size.
	hash->descsize = crypto_shash_alg(hash)->descsize;
	return 0;
}

void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct shash_alg *salg = __crypto_shash_alg(alg);

	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_record<struct crypto_report_hash>(skb, CRYPTOCFGA_REPORT_HASH, [&](auto &r) {
		crypto_report_name(r.type, "shash");
		r.blocksize = alg->cra_blocksize;
		r.digestsize = __crypto_shash_alg(alg)->digestsize;
	});
}

// Gives every algorithm a full set of finup, digest, export, import and setkey hooks, so the front
// end can call them without null tests. init, update and final get no default.
int shash_prepare_alg(struct shash_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	// Sizes equal to the limit pass. All checks come before the first write, so a refused
	// algorithm is not altered.
	if (alg->digestsize > HASH_MAX_STATESIZE || alg->descsize > HASH_MAX_STATESIZE ||
	    alg->statesize > HASH_MAX_STATESIZE)
		return -EINVAL;
	/* The front end's stack copies are sized for this much alignment. */
	if (base->cra_alignmask > MAX_ALIGNMASK)
		return -EINVAL;

	base->cra_type = &crypto_shash_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_SHASH;

	if (!alg->finup)
		alg->finup = shash_finup_unaligned;
	if (!alg->digest)
		alg->digest = shash_digest_unaligned;
	// Export and import are replaced as a pair, decided by export alone: an algorithm with its own
	// export must bring the matching import and statesize.
	if (!alg->export_) {
		alg->export_ = shash_default_export;
		alg->import = shash_default_import;
		alg->statesize = alg->descsize;
	}
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

} // namespace

extern "C" {

// tfmsize is the offset of the embedded base, that is, the size of the part of crypto_shash lying
// in front of the generic transform.
constinit const struct crypto_type crypto_shash_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init = nullptr,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	.report = crypto_shash_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_SHASH,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = __builtin_offsetof(struct crypto_shash, base),
};
EXPORT_SYMBOL(crypto_shash_type);

// Installed where an algorithm has no setkey, so that setting a key on an unkeyed hash yields
// -ENOSYS.
int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }
EXPORT_SYMBOL(shash_no_setkey);

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	// The mask is the alignment minus one, so any common bit means misaligned: with mask 3, an
	// address ending in 6 gives 2. A mask of 0 never takes the slow path.
	if ((unsigned long)key & alignmask)
		return shash_setkey_unaligned(tfm, key, keylen);
	return shash->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL(crypto_shash_setkey);

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	if ((unsigned long)data & alignmask)
		return shash_update_unaligned(desc, data, len);
	return shash->update(desc, data, len);
}
EXPORT_SYMBOL(crypto_shash_update);

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	// Only the output pointer matters here, as final takes no input data.
	if ((unsigned long)out & alignmask)
		return shash_final_unaligned(desc, out);
	return shash->final(desc, out);
}
EXPORT_SYMBOL(crypto_shash_final);

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	// OR-ing the two addresses tests both at once. One misaligned pointer is enough to bypass the
	// algorithm's own finup for separate update and final steps.
	if (((unsigned long)data | (unsigned long)out) & alignmask)
		return shash_finup_unaligned(desc, data, len, out);
	return shash->finup(desc, data, len, out);
}
EXPORT_SYMBOL(crypto_shash_finup);

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	// The algorithm's own digest hook is used only when both pointers are aligned.
	if (((unsigned long)data | (unsigned long)out) & alignmask)
		return shash_digest_unaligned(desc, data, len, out);
	return shash->digest(desc, data, len, out);
}
EXPORT_SYMBOL(crypto_shash_digest);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_shash *>(crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_shash);

int crypto_register_shash(struct shash_alg *alg)
{
	// Must come before registration, so that the entry is complete by the time others can look it
	// up.
	int err = shash_prepare_alg(alg);
	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_shash);

int crypto_unregister_shash(struct shash_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_shash);

int crypto_register_shashes(struct shash_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_shash(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;

err:
	// The entry at i was never registered, so undoing starts one below it and runs backwards; with
	// count 0 the loop above ends at once and 0 is returned.
	for (--i; i >= 0; --i)
		crypto_unregister_shash(&algs[i]);
	return ret;
}
EXPORT_SYMBOL(crypto_register_shashes);

int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i) {
		// A failure is logged and the remaining entries are still tried; the function returns 0
		// either way.
		int ret = crypto_unregister_shash(&algs[i]);
		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name, algs[i].base.cra_name,
			       ret);
	}
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_shashes);

// Instances built by a template get the same checks and default hooks as directly registered
// algorithms.
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
	int err = shash_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}
EXPORT_SYMBOL(shash_register_instance);

void shash_free_instance(struct crypto_instance *inst)
{
	// Relies on the instance's context beginning with its spawn. The spawn is dropped first
	// because its memory goes away with the instance.
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(shash_instance(inst));
}
EXPORT_SYMBOL(shash_free_instance);

int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
			    struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}
EXPORT_SYMBOL(crypto_init_shash_spawn);

struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
	// An error pointer is passed on by a plain cast, keeping its code for the caller's IS_ERR
	// test; only a real algorithm is converted to its enclosing shash_alg.
	return IS_ERR(alg) ? reinterpret_cast<struct shash_alg *>(alg) : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL(shash_attr_alg);

} // extern "C"
