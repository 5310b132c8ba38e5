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
#include <varno/mm.h>
#include <varno/scatterlist.h>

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

/*
 * A message that only announces a change: the chain hears it and nobody is
 * asked to load the manager for it (only requests and registrations, which
 * need an answer, go through crypto_probing_notify).
 */
static inline int crypto_notify(unsigned long msg, void *v)
{
	return srcu_notifier_call_chain(&crypto_chain, msg, v);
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

/* Positions of the block-cipher walks: a spot that does not straddle a page, and the source and destination positions. */
namespace crypto_walk {

inline u8 *blkcipher_get_spot(u8 *start, unsigned int len)
{
	u8 *end_page = reinterpret_cast<u8 *>(((unsigned long)(start + len - 1)) & PAGE_MASK);
	return start > end_page ? start : end_page;
}

inline unsigned int walk_pagelen(struct scatter_walk *w)
{
	unsigned int len = w->sg->offset + w->sg->length - w->offset;
	unsigned int len_this_page = (unsigned int)(PAGE_SIZE - offset_in_page(w->offset));
	return len_this_page > len ? len : len_this_page;
}

inline struct page *walk_page(struct scatter_walk *w) { return sg_page(w->sg) + (w->offset >> PAGE_SHIFT); }

inline void walk_start(struct scatter_walk *w, struct scatterlist *sg)
{
	w->sg = sg;
	w->offset = sg->offset;
}

inline bool walk_aligned(struct scatter_walk *w, unsigned int mask) { return !(w->offset & mask); }

/* Moves to the next entry once the current one is used up and more is wanted. */
inline void walk_advance_entry(struct scatter_walk *w, bool more)
{
	if (more && w->offset >= w->sg->offset + w->sg->length)
		walk_start(w, sg_next(w->sg));
}


} // namespace crypto_walk

/* A kind's report: one attribute holding its record, built zeroed so every name is padded. */
struct sk_buff;
extern "C" int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);

template <typename Record, typename Fill>
int crypto_report_record(struct sk_buff *skb, int attrtype, Fill fill)
{
	Record rec;
	memset(&rec, 0, sizeof(rec));
	fill(rec);
	return nla_put(skb, attrtype, sizeof(rec), &rec) ? -EMSGSIZE : 0;
}

inline void crypto_report_name(char (&dst)[64], const char *src) { strncpy(dst, src, sizeof(dst)); }
