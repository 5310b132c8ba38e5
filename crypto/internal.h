/* What the crypto core's own files share. */
#pragma once
#include <varno/crypto/algapi.h>
#include <varno/notifier.h>
#include <varno/module.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

/* Notifier results crypto_chain answers with. */
#define CRYPTO_NOTIFY_DONE NOTIFIER_RESULT_DONE
#define CRYPTO_NOTIFY_OK   NOTIFIER_RESULT_OK
#define CRYPTO_NOTIFY_STOP NOTIFIER_RESULT_STOP

extern "C" {
extern struct srcu_notifier_head crypto_chain;
extern struct list_head crypto_template_list;

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
int crypto_init_proc(void);
void crypto_exit_proc(void);
void crypto_alg_put(struct crypto_alg *alg);
int crypto_chain_init(void);
}

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	atomic_inc(&alg->cra_refcnt);
	return alg;
}

static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->cra_flags & CRA_LARVAL; }
static inline bool crypto_is_dead(const struct crypto_alg *alg) { return alg->cra_flags & CRA_DEAD; }
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
	return alg->cra_flags & (CRA_DEAD | CRA_DYING);
}
static inline bool crypto_is_test_larval(const struct crypto_larval *larval)
{
	return larval->alg.cra_driver_name[0];
}
static inline struct crypto_larval *crypto_larval_of(struct crypto_alg *alg)
{
	return reinterpret_cast<struct crypto_larval *>(alg);
}

/*
 * A key the algorithm cannot read in place is handed over from an aligned
 * heap copy, wiped with the whole allocation once the algorithm has taken
 * it. slack is what the allocation needs past the key to reach the
 * alignment: front ends that count on kmalloc's own alignment ask for less.
 */
template <typename SetKey>
int crypto_setkey_aligned(const u8 *key, unsigned int keylen, unsigned long alignmask, unsigned long slack,
			  gfp_t gfp, SetKey setkey)
{
	u8 *buffer = static_cast<u8 *>(kmalloc(keylen + slack, gfp));
	if (!buffer)
		return -ENOMEM;

	u8 *alignbuffer = reinterpret_cast<u8 *>(ALIGN((unsigned long)buffer, alignmask + 1));
	memcpy(alignbuffer, key, keylen);
	int ret = setkey(alignbuffer);
	kzfree(buffer);
	return ret;
}
