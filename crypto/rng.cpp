/*
 * The random-number-generator kind: registration, seeding from the entropy
 * pool, and the shared default generator, created on first use and kept
 * until a generator module asks for it to go.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/rng.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/random.h>
#include <varno/seq_file.h>
#include <varno/slab.h>

namespace {

// Defines the rng kind of transform and looks after one shared default generator.
// crypto_get_default_rng allocates and seeds "stdrng" on first use and counts the user,
// crypto_put_default_rng lowers that count without freeing, and crypto_del_default_rng frees the
// generator once the count is zero. These three functions touch the shared pointer and count only
// while holding this mutex. Registration stamps the kind onto an algorithm before passing it to
// the common registry.
DEFINE_MUTEX(crypto_default_rng_lock);

int crypto_rng_init_tfm(struct crypto_tfm *tfm) { return 0; }

void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", __crypto_rng_alg(alg)->seedsize);
}

int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_record<struct crypto_report_rng>(skb, CRYPTOCFGA_REPORT_RNG, [&](auto &r) {
		crypto_report_name(r.type, "rng");
		r.seedsize = __crypto_rng_alg(alg)->seedsize;
	});
}

} // namespace

extern "C" {

struct crypto_rng *crypto_default_rng;
EXPORT_SYMBOL(crypto_default_rng);
unsigned int crypto_default_rng_refcnt;

constinit const struct crypto_type crypto_rng_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init = nullptr,
	.init_tfm = crypto_rng_init_tfm,
	.show = crypto_rng_show,
	.report = crypto_rng_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_RNG,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = 0,
};
EXPORT_SYMBOL(crypto_rng_type);

// A null seed with a non-zero length asks for slen bytes from the entropy pool. A seed given by
// the caller, or a null one with length zero, goes to the algorithm as it is.
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;
	int err;

	if (!seed && slen) {
		buf = static_cast<u8 *>(kmalloc(slen, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		get_random_bytes(buf, (int)slen);
		seed = buf;
	}

	err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
	// Wipes the drawn seed before freeing it. When the caller supplied the seed, buf is still null
	// and this does nothing.
	kzfree(buf);
	return err;
}
EXPORT_SYMBOL(crypto_rng_reset);

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_rng *>(crypto_alloc_tfm(alg_name, &crypto_rng_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_rng);

int crypto_get_default_rng(void)
{
	MutexGuard guard(crypto_default_rng_lock);

	if (!crypto_default_rng) {
		struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
		if (IS_ERR(rng))
			return (int)PTR_ERR(rng);

		// Seeding comes before the pointer is published, so no user can meet an unseeded default
		// generator. On failure the shared pointer stays null and the next call starts afresh.
		int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			return err;
		}
		crypto_default_rng = rng;
	}
	// Counted under the same lock as the creation, so crypto_del_default_rng cannot slip in and
	// free the generator before this caller is on record.
	crypto_default_rng_refcnt++;
	return 0;
}
EXPORT_SYMBOL(crypto_get_default_rng);

// Must pair with one successful crypto_get_default_rng, since the count is unsigned and is not
// checked for zero here.
void crypto_put_default_rng(void)
{
	MutexGuard guard(crypto_default_rng_lock);
	crypto_default_rng_refcnt--;
}
EXPORT_SYMBOL(crypto_put_default_rng);

int crypto_del_default_rng(void)
{
	MutexGuard guard(crypto_default_rng_lock);

	if (crypto_default_rng_refcnt)
		return -EBUSY;
	if (crypto_default_rng)
		crypto_free_rng(crypto_default_rng);
	crypto_default_rng = nullptr;
	return 0;
}
EXPORT_SYMBOL(crypto_del_default_rng);

int crypto_register_rng(struct rng_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	// A seed size of exactly 512 is still accepted. The test comes before any write, so a refused
	// algorithm is left unchanged.
	if (alg->seedsize > 512)
		return -EINVAL;

	base->cra_type = &crypto_rng_type;
	// The type is a field of several bits, so the old value is cleared first; OR-ing alone could
	// blend two types into a third.
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_RNG;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL(crypto_register_rng);

void crypto_unregister_rng(struct rng_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_rng);

int crypto_register_rngs(struct rng_alg *algs, int count)
{
	int i;
	int ret = 0;

	for (i = 0; i < count; i++) {
		ret = crypto_register_rng(algs + i);
		if (ret)
			goto err;
	}
	return 0;

err:
	// i is the index that failed, so undoing starts one below it: a failure at 2 unregisters 1 and
	// then 0.
	for (--i; i >= 0; --i)
		crypto_unregister_rng(algs + i);
	return ret;
}
EXPORT_SYMBOL(crypto_register_rngs);

void crypto_unregister_rngs(struct rng_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_rng(algs + i);
}
EXPORT_SYMBOL(crypto_unregister_rngs);

} // extern "C"
