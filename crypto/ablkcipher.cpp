/*
 * The asynchronous block-cipher kinds: the plain asynchronous one, and the
 * IV-generating one whose generator forwards keys to the cipher it wraps.
 * Their transforms carry the bound operations of the asynchronous binding.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/skcipher.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/export.h>
#include <varno/seq_file.h>

namespace {

int setkey_unaligned(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_u.ablkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask, GFP_ATOMIC,
				     [=](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
}

int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *base = crypto_ablkcipher_tfm(tfm);
	struct ablkcipher_alg *cipher = &base->__crt_alg->cra_u.ablkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(base);

	// The length is checked before the key is used, so setkey_unaligned and the algorithm see only
	// lengths in range; the flag tells the caller why -EINVAL came back.
	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		base->crt_flags |= CRT_RES_BAD_KEY_LEN;
		return -EINVAL;
	}

	// alignmask is the alignment less one: with 15, a key whose address ends in hex 8 leaves 8 and
	// takes the copying path.
	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask) { return alg->cra_ctxsize; }

// Fills the transform's bound operations from its algorithm. With own_setkey the algorithm's
// setkey is called directly, without the length and alignment checks of setkey above.
int bind(struct crypto_tfm *tfm, bool own_setkey)
{
	struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
	struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;

	if (alg->ivsize > 512)
		return -EINVAL;

	crt->setkey = own_setkey ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask) { return bind(tfm, false); }

/* A generator hands keys to the cipher it wraps, which checks them. */
int crypto_init_givcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	return bind(tfm, tfm->__crt_alg->cra_flags & CRA_GENIV);
}

void show(struct seq_file *m, struct crypto_alg *alg, const char *kind, const char *no_geniv)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;

	seq_printf(m, "type         : %s\n", kind);
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRA_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: no_geniv);
}

void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg) { show(m, alg, "ablkcipher", "<default>"); }
void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg) { show(m, alg, "givcipher", "<built-in>"); }

int report(struct sk_buff *skb, struct crypto_alg *alg, const char *kind, const char *no_geniv)
{
	return crypto_report_record<struct crypto_report_blkcipher>(skb, CRYPTOCFGA_REPORT_BLKCIPHER, [&](auto &r) {
		crypto_report_name(r.type, kind);
		crypto_report_name(r.geniv, alg->cra_u.ablkcipher.geniv ?: no_geniv);
		r.blocksize = alg->cra_blocksize;
		r.min_keysize = alg->cra_u.ablkcipher.min_keysize;
		r.max_keysize = alg->cra_u.ablkcipher.max_keysize;
		r.ivsize = alg->cra_u.ablkcipher.ivsize;
	});
}

int crypto_ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return report(skb, alg, "ablkcipher", "<default>");
}
int crypto_givcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return report(skb, alg, "givcipher", "<built-in>");
}

} // namespace

extern "C" {

constinit const struct crypto_type crypto_ablkcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.extsize = nullptr,
	.init = crypto_init_ablkcipher_ops,
	.init_tfm = nullptr,
	.show = crypto_ablkcipher_show,
	.report = crypto_ablkcipher_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = 0,
	.maskclear = 0,
	.maskset = 0,
	.tfmsize = 0,
};
EXPORT_SYMBOL(crypto_ablkcipher_type);

// Differs from the plain kind in init, show and report; its init is what lets a generator keep its
// own setkey.
constinit const struct crypto_type crypto_givcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.extsize = nullptr,
	.init = crypto_init_givcipher_ops,
	.init_tfm = nullptr,
	.show = crypto_givcipher_show,
	.report = crypto_givcipher_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = 0,
	.maskclear = 0,
	.maskset = 0,
	.tfmsize = 0,
};
EXPORT_SYMBOL(crypto_givcipher_type);

} // extern "C"

/* ---- the asynchronous walk ---- */

namespace {

using namespace crypto_walk;

int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

/* A slow block's result is written where the block began once the implementation has finished. */
unsigned int ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int bsize)
{
	unsigned int n = bsize;

	// Only out moves, since walk->in advanced when ablkcipher_next_slow copied the block. The
	// block may span entries: with 10 of 16 bytes left in one, out moves 10, steps to the next
	// entry and moves 6.
	while (n) {
		unsigned int len = walk_pagelen(&walk->out);
		if (len > n)
			len = n;
		walk->out.offset += len;
		n -= len;
		if (n && walk->out.offset >= walk->out.sg->offset + walk->out.sg->length)
			walk_start(&walk->out, sg_next(walk->out.sg));
	}
	return bsize;
}

int ablkcipher_next_slow(struct ablkcipher_request *req, struct ablkcipher_walk *walk, unsigned int bsize,
			 unsigned int alignmask)
{
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
	// Room for the header, the block and its shifts: with alignmask 15 and bsize 16 that is the
	// aligned header plus 48 - 16 + 8 = 40 bytes, the last 8 covering a start aligned only to 8.
	unsigned int n = (unsigned int)ALIGN(sizeof(struct ablkcipher_buffer), alignmask + 1) + aligned_bsize * 3 -
			 (alignmask + 1) + (alignmask & ~(8u - 1));

	auto *p = static_cast<struct ablkcipher_buffer *>(kmalloc(n, GFP_ATOMIC));
	if (!p)
		return ablkcipher_walk_done(req, walk, -ENOMEM);

	u8 *spot = reinterpret_cast<u8 *>(ALIGN((unsigned long)(p + 1), alignmask + 1));
	// The block must lie within one page, since src and dst describe it by a single page and
	// offset.
	spot = blkcipher_get_spot(spot, bsize);

	p->len = bsize;
	p->data = spot;
	// The output position is saved by value now, because walk->out moves on before
	// __ablkcipher_walk_complete writes the block there.
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);

	scatterwalk_copychunks(spot, &walk->in, bsize, 0);

	walk->nbytes = bsize;
	walk->flags |= AWALK_SLOW;
	walk->src.page = virt_to_page(spot);
	walk->src.offset = (unsigned int)offset_in_page(spot);
	walk->dst = walk->src;
	return 0;
}

int ablkcipher_copy_iv(struct ablkcipher_walk *walk, struct crypto_tfm *tfm, unsigned int alignmask)
{
	unsigned int bs = walk->blocksize;
	unsigned int ivsize = tfm->crt_ablkcipher.ivsize;
	unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
	// Two aligned blocks are left in front of the IV: with 16-byte blocks and IV and alignmask 15,
	// this gives 32 + 16 + 16 - 16 = 48, and the next statement adds 8.
	unsigned int size = aligned_bs * 2 + ivsize + (aligned_bs > ivsize ? aligned_bs : ivsize) - (alignmask + 1);

	size += alignmask & ~(8u - 1);
	walk->iv_buffer = static_cast<u8 *>(kmalloc(size, GFP_ATOMIC));
	if (!walk->iv_buffer)
		return -ENOMEM;

	u8 *iv = reinterpret_cast<u8 *>(ALIGN((unsigned long)walk->iv_buffer, alignmask + 1));
	iv = blkcipher_get_spot(iv, bs) + aligned_bs;
	iv = blkcipher_get_spot(iv, bs) + aligned_bs;
	iv = blkcipher_get_spot(iv, ivsize);

	// From here walk->iv differs from req->info, which is how ablkcipher_walk_done knows to copy
	// the IV back.
	walk->iv = static_cast<u8 *>(memcpy(iv, walk->iv, ivsize));
	return 0;
}

int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	unsigned int alignmask = crypto_tfm_alg_alignmask(req->base.tfm);
	unsigned int n = walk->total;

	// A tail shorter than a block ends the walk with an error: a total of 40 with 16-byte blocks
	// fails here with 8 left, after 32 have been done.
	if (unlikely(n < walk->blocksize)) {
		req->base.flags |= CRT_RES_BAD_BLOCK_LEN;
		return ablkcipher_walk_done(req, walk, -EINVAL);
	}

	// The flag describes one step; left over from a slow block, it would make ablkcipher_walk_done
	// finish a direct step as a slow one.
	walk->flags &= ~AWALK_SLOW;
	unsigned int bsize = walk->blocksize < n ? walk->blocksize : n;

	unsigned int in_len = walk_pagelen(&walk->in), out_len = walk_pagelen(&walk->out);
	if (n > in_len)
		n = in_len;
	if (n > out_len)
		n = out_len;

	// A step goes through a copied block when the current piece of either side holds less than a
	// block or is misaligned; otherwise the caller's pages are used directly.
	if (n < bsize || !walk_aligned(&walk->in, alignmask) || !walk_aligned(&walk->out, alignmask))
		return ablkcipher_next_slow(req, walk, bsize, alignmask);

	walk->nbytes = n;
	walk->src.page = walk_page(&walk->in);
	walk->src.offset = (unsigned int)offset_in_page(walk->in.offset);
	walk->dst.page = walk_page(&walk->out);
	walk->dst.offset = (unsigned int)offset_in_page(walk->out.offset);
	return 0;
}

} // namespace

extern "C" {

void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	struct ablkcipher_buffer *p, *tmp;

	// Must run after the implementation has finished writing the buffers. The safe form of the
	// loop is needed because each entry is freed on the way.
	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
		list_del(&p->entry);
		kfree(p);
	}
}
EXPORT_SYMBOL(__ablkcipher_walk_complete);

// err is the number of bytes of this step left undone, or a negative error. With nbytes 40 and err
// 8, 32 bytes count as done and the other 8 stay in the total for the next step.
int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int nbytes = 0;

	if (likely(err >= 0)) {
		unsigned int n = walk->nbytes - (unsigned int)err;

		if (likely(!(walk->flags & AWALK_SLOW))) {
			walk->in.offset += n;
			walk->out.offset += n;
		} else if (WARN_ON(err)) {
			// A slow block must be finished whole, so leftover bytes become an error that ends the
			// walk.
			err = -EINVAL;
			goto err;
		} else {
			n = ablkcipher_done_slow(walk, n);
		}

		nbytes = walk->total - n;
		err = 0;
	}

	walk_advance_entry(&walk->in, nbytes);
	walk_advance_entry(&walk->out, nbytes);

err:
	walk->total = nbytes;
	walk->nbytes = nbytes;

	if (nbytes)
		return ablkcipher_walk_next(req, walk);

	// Reached on success and on failure alike: the IV goes back to the request and its copy is
	// freed, so the caller must not free iv_buffer again.
	if (walk->iv != req->info)
		memcpy(req->info, walk->iv, tfm->crt_ablkcipher.ivsize);
	kfree(walk->iv_buffer);
	return err;
}
EXPORT_SYMBOL(ablkcipher_walk_done);

// Starts the walk; walk->total, both scatterlists and the buffers list must already be set. The
// caller then processes each step and calls ablkcipher_walk_done until nbytes is 0, and
// __ablkcipher_walk_complete once the slow blocks' results are ready.
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);

	walk->blocksize = crypto_tfm_alg_blocksize(tfm);

	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = static_cast<u8 *>(req->info);
	walk->nbytes = walk->total;
	if (unlikely(!walk->total))
		return 0;

	walk->iv_buffer = nullptr;
	if (unlikely(((unsigned long)walk->iv & alignmask))) {
		int err = ablkcipher_copy_iv(walk, tfm, alignmask);
		if (err)
			return err;
	}

	walk_start(&walk->in, walk->in.sg);
	walk_start(&walk->out, walk->out.sg);
	return ablkcipher_walk_next(req, walk);
}
EXPORT_SYMBOL(ablkcipher_walk_phys);

} // extern "C"
