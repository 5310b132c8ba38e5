/*
 * The synchronous block-cipher kind: its type object and binding, and the
 * walk that hands an implementation contiguous, aligned stretches of its
 * scatter lists, copying through a spare page or a small buffer only where
 * alignment or a block split over entries requires it.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/bug.h>
#include <varno/crypto/aead.h>
#include <varno/crypto/skcipher.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/highmem.h>
#include <varno/preempt.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

using namespace crypto_walk;

// Moves a caller through source and destination scatter lists step by step, and binds synchronous
// block ciphers to a transform. An entry point fixes the sizes and alignment, blkcipher_walk_first
// prepares the IV, and blkcipher_walk_next chooses a fast, copy or slow step. The caller processes
// walk->nbytes bytes and then calls blkcipher_walk_done, which stores the result, releases the
// mappings and sets up the next step, until nbytes is 0. The SLOW, COPY and DIFF flags carry the
// choice made for a step over to its completion. The remaining code checks keys and uses the type
// mask to pick the synchronous or asynchronous interface.
int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

/* Ends the walk: the IV goes back to the caller, the buffers are freed. Nothing may be mapped. */
int blkcipher_walk_end(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
	// Zeroing nbytes is what stops a caller that loops on it, on success and on error alike.
	walk->total = 0;
	walk->nbytes = 0;

	// The pointers differ only when blkcipher_copy_iv moved the IV into walk->buffer, so this copy
	// has to come before that buffer is freed.
	if (walk->iv != desc->info)
		memcpy(desc->info, walk->iv, walk->ivsize);
	// blkcipher_next_slow may let buffer point at the spare page. That memory came from the page
	// allocator, so it must not go to kfree and is released once, below.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
	return err;
}

// Finishes a slow step by writing the processed block to the destination. It adds nothing to the
// offsets, as blkcipher_done_fast does; moving on is left to the copy helper, which gets the walk
// by address.
int blkcipher_done_slow(struct blkcipher_walk *walk, unsigned int bsize)
{
	unsigned long alignmask = walk->alignmask;
	// The same rounding and blkcipher_get_spot call as in blkcipher_next_slow, so both arrive at
	// the same output block. Change the two together.
	u8 *addr = reinterpret_cast<u8 *>(ALIGN((unsigned long)walk->buffer, alignmask + 1));
	addr = blkcipher_get_spot(addr, bsize);
	scatterwalk_copychunks(addr, &walk->out, bsize, 1);
	return (int)bsize;
}

// Finishes a fast or copy step of which n bytes were processed, and moves both lists on by n.
// Bytes the implementation left over are therefore offered again in the next step.
int blkcipher_done_fast(struct blkcipher_walk *walk, unsigned int n)
{
	if (walk->flags & BWALK_COPY) {
		u8 *dst = static_cast<u8 *>(kmap_atomic(walk_page(&walk->out)));
		memcpy(dst + offset_in_page(walk->out.offset), walk->page, n);
		kunmap_atomic(dst);
	} else if (!(walk->flags & BWALK_PHYS)) {
		// Atomic mappings nest like a stack: the source was mapped first, so the destination is
		// unmapped first. Without BWALK_DIFF there is one mapping for both sides, to be released
		// once.
		if (walk->flags & BWALK_DIFF)
			kunmap_atomic(walk->dst.virt.page);
		kunmap_atomic(walk->src.virt.page);
	}
	walk->in.offset += n;
	walk->out.offset += n;
	return (int)n;
}

// Gathers one block that is split over entries or pages into a small buffer, with separate aligned
// places for output and input. The buffer is kept for later slow steps; it stays large enough
// because bsize never grows while total shrinks.
int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int bsize,
			unsigned int alignmask)
{
	unsigned int n;
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);

	// A buffer may already exist from an earlier slow step or from blkcipher_copy_iv, which leaves
	// room for both blocks in front of the IV.
	if (walk->buffer)
		goto ok;

	walk->buffer = static_cast<u8 *>(walk->page);
	if (walk->buffer)
		goto ok;

	// Room for two blocks plus what alignment and page placement can lose. With bsize 16 and
	// alignmask 15 this is 48 - 16 + 8 = 40: up to 8 bytes skipped from an 8-byte-aligned start,
	// then 16 for output and 16 for input.
	n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(8u - 1));
	walk->buffer = static_cast<u8 *>(kmalloc(n, GFP_ATOMIC));
	if (!walk->buffer)
		return blkcipher_walk_end(desc, walk, -ENOMEM);

ok:
	walk->dst.virt.addr = reinterpret_cast<u8 *>(ALIGN((unsigned long)walk->buffer, alignmask + 1));
	walk->dst.virt.addr = blkcipher_get_spot(walk->dst.virt.addr, bsize);
	walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);

	scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);

	walk->nbytes = bsize;
	walk->flags |= BWALK_SLOW;
	return 0;
}

// Loads the step's input into the spare page, which then serves as both source and destination, so
// the implementation works in place. The mapping is dropped at once; blkcipher_done_fast maps the
// output page later to store the result.
int blkcipher_next_copy(struct blkcipher_walk *walk)
{
	u8 *tmp = static_cast<u8 *>(walk->page);
	u8 *src = static_cast<u8 *>(kmap_atomic(walk_page(&walk->in)));
	memcpy(tmp, src + offset_in_page(walk->in.offset), walk->nbytes);
	kunmap_atomic(src);

	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;
	return 0;
}

int blkcipher_next_fast(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	walk->src.phys.page = walk_page(&walk->in);
	walk->src.phys.offset = offset_in_page(walk->in.offset);
	walk->dst.phys.page = walk_page(&walk->out);
	walk->dst.phys.offset = offset_in_page(walk->out.offset);

	// In physical mode the caller gets pages and offsets only; nothing is mapped, so nothing is
	// unmapped when the step ends.
	if (walk->flags & BWALK_PHYS)
		return 0;

	// Nonzero when the two sides differ in page or in offset. When both match, the operation is in
	// place and one mapping is enough.
	unsigned long diff = walk->src.phys.offset - walk->dst.phys.offset;
	diff |= (unsigned long)(walk->src.phys.page != walk->dst.phys.page);

	u8 *src_page = static_cast<u8 *>(kmap_atomic(walk->src.phys.page));
	unsigned long src_off = walk->src.phys.offset;
	walk->src.virt.page = src_page;
	walk->src.virt.addr = src_page + src_off;
	walk->dst.virt.page = src_page;
	walk->dst.virt.addr = walk->src.virt.addr;

	if (diff) {
		walk->flags |= BWALK_DIFF;
		u8 *dst_page = static_cast<u8 *>(kmap_atomic(walk_page(&walk->out)));
		walk->dst.virt.page = dst_page;
		walk->dst.virt.addr = dst_page + offset_in_page(walk->out.offset);
	}
	return 0;
}

int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	unsigned int bsize;
	unsigned int n;
	int err;

	// An implementation may leave a tail, but not one shorter than a cipher block. With 21 bytes
	// and 16-byte blocks, the first step can offer 21 and get 5 back as unprocessed; total is then
	// 5 and this check ends the walk with -EINVAL.
	n = walk->total;
	if (unlikely(n < walk->cipher_blocksize)) {
		desc->flags |= CRT_RES_BAD_BLOCK_LEN;
		return blkcipher_walk_end(desc, walk, -EINVAL);
	}

	// The walk block may be larger than the cipher block, so the last stretch may be shorter than
	// it: with 64-byte walk blocks and 48 bytes left, bsize is 48.
	bsize = walk->walk_blocksize < n ? walk->walk_blocksize : n;

	walk->flags &= ~(BWALK_SLOW | BWALK_COPY | BWALK_DIFF);
	if (!walk_aligned(&walk->in, walk->alignmask) || !walk_aligned(&walk->out, walk->alignmask)) {
		walk->flags |= BWALK_COPY;
		if (!walk->page) {
			// If no page can be had, n = 0 forces the slow path below, which needs only a small
			// buffer. BWALK_COPY then stays set beside BWALK_SLOW, which is why
			// blkcipher_walk_done tests BWALK_SLOW first.
			walk->page = reinterpret_cast<void *>(__get_free_page(GFP_ATOMIC));
			if (!walk->page)
				n = 0;
		}
	}

	unsigned int in_len = walk_pagelen(&walk->in), out_len = walk_pagelen(&walk->out);
	if (n > in_len)
		n = in_len;
	if (n > out_len)
		n = out_len;

	// Less than a block lies in one piece, for example 10 bytes before a page end with 16-byte
	// blocks. Otherwise n is offered as it is, not rounded down to whole blocks.
	if (unlikely(n < bsize)) {
		err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
		goto set_phys_lowmem;
	}

	walk->nbytes = n;
	if (walk->flags & BWALK_COPY) {
		err = blkcipher_next_copy(walk);
		goto set_phys_lowmem;
	}

	return blkcipher_next_fast(desc, walk);

set_phys_lowmem:
	// Copy and slow steps set only virtual addresses, so physical mode derives the page and offset
	// from them. Masking phys.offset relies on it sharing storage with virt.addr, so virt_to_page
	// has to read each address before the mask cuts it down.
	if (!err && (walk->flags & BWALK_PHYS)) {
		walk->src.phys.page = virt_to_page(walk->src.virt.addr);
		walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
		walk->src.phys.offset &= PAGE_SIZE - 1;
		walk->dst.phys.offset &= PAGE_SIZE - 1;
	}
	return err;
}

// Moves a misaligned IV into an aligned buffer, which also becomes walk->buffer for slow steps.
int blkcipher_copy_iv(struct blkcipher_walk *walk)
{
	unsigned int bs = walk->walk_blocksize;
	unsigned int aligned_bs = ALIGN(bs, walk->alignmask + 1);
	// Two blocks, the IV and the worst placement loss. With blocks and IV of 16 bytes and
	// alignmask 15, this and the addition below give 32 + 16 + 16 - 16 + 8 = 56, that is 8 bytes
	// of alignment loss and three 16-byte areas.
	unsigned int size = aligned_bs * 2 + walk->ivsize + (aligned_bs > walk->ivsize ? aligned_bs : walk->ivsize) -
			    (walk->alignmask + 1);
	u8 *iv;

	size += walk->alignmask & ~(8u - 1);
	walk->buffer = static_cast<u8 *>(kmalloc(size, GFP_ATOMIC));
	if (!walk->buffer)
		return -ENOMEM;

	iv = reinterpret_cast<u8 *>(ALIGN((unsigned long)walk->buffer, walk->alignmask + 1));
	// Skips the output and input places in the order blkcipher_next_slow lays them out; otherwise
	// a slow step would overwrite the IV.
	iv = blkcipher_get_spot(iv, bs) + aligned_bs;
	iv = blkcipher_get_spot(iv, bs) + aligned_bs;
	iv = blkcipher_get_spot(iv, walk->ivsize);

	walk->iv = static_cast<u8 *>(memcpy(iv, walk->iv, walk->ivsize));
	return 0;
}

// Expects total and both scatter list pointers to be set by the caller, and sizes and alignment by
// the entry point.
int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = static_cast<u8 *>(desc->info);
	walk->nbytes = walk->total;
	// An empty request succeeds with nbytes 0. The buffer and page pointers are not set yet, so
	// blkcipher_walk_done must not be called after it.
	if (unlikely(!walk->total))
		return 0;

	// Cleared before blkcipher_copy_iv, which may fill it in; clearing it later would lose the
	// IV's buffer.
	walk->buffer = nullptr;
	if (unlikely(((unsigned long)walk->iv & walk->alignmask))) {
		int err = blkcipher_copy_iv(walk);
		if (err)
			return err;
	}

	walk_start(&walk->in, walk->in.sg);
	walk_start(&walk->out, walk->out.sg);
	walk->page = nullptr;

	return blkcipher_walk_next(desc, walk);
}

void start_walk(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize)
{
	struct crypto_tfm *tfm = &desc->tfm->base;
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_tfm_alg_blocksize(tfm);
	walk->ivsize = tfm->__crt_alg->cra_u.blkcipher.ivsize;
	walk->alignmask = crypto_tfm_alg_alignmask(tfm);
}

} // namespace

extern "C" {

// Takes the outcome of a step: a negative err aborts the walk, while zero or more is the number of
// bytes left unprocessed. With nbytes 100 and err 4, 96 bytes are stored and consumed.
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
	unsigned int n;
	unsigned int nbytes;

	if (unlikely(err < 0)) {
		/* A failed fast step in virtual mode still holds its pages mapped. */
		if (!(walk->flags & (BWALK_PHYS | BWALK_SLOW | BWALK_COPY))) {
			if (walk->flags & BWALK_DIFF)
				kunmap_atomic(walk->dst.virt.page);
			kunmap_atomic(walk->src.virt.page);
		}
		return blkcipher_walk_end(desc, walk, err);
	}

	n = walk->nbytes - (unsigned int)err;
	// A slow step holds a single block, which must be processed whole, so any remainder is
	// refused.
	if (likely(!(walk->flags & BWALK_SLOW)))
		n = (unsigned int)blkcipher_done_fast(walk, n);
	else if (WARN_ON(err))
		return blkcipher_walk_end(desc, walk, -EINVAL);
	else
		n = (unsigned int)blkcipher_done_slow(walk, n);

	nbytes = walk->total - n;
	if (!nbytes)
		return blkcipher_walk_end(desc, walk, 0);

	// Reached only while bytes remain; after the last byte a list need not have another entry to
	// move to.
	walk_advance_entry(&walk->in, true);
	walk_advance_entry(&walk->out, true);
	walk->total = nbytes;
	walk->nbytes = nbytes;
	return blkcipher_walk_next(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_done);

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	// The mode is settled once per walk, while blkcipher_walk_next clears the other three flags at
	// each step, so none carries over from an earlier walk.
	walk->flags &= ~BWALK_PHYS;
	start_walk(desc, walk, crypto_tfm_alg_blocksize(&desc->tfm->base));
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt);

int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	walk->flags |= BWALK_PHYS;
	start_walk(desc, walk, crypto_tfm_alg_blocksize(&desc->tfm->base));
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_phys);

int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize)
{
	walk->flags &= ~BWALK_PHYS;
	start_walk(desc, walk, blocksize);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt_block);

/* An AEAD built on blocks walks with its own block size, IV size and alignment. */
int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *tfm, unsigned int blocksize)
{
	// The sizes come from the AEAD, not through start_walk, which would read them from desc->tfm.
	// From here on the walk uses only info and flags of desc.
	walk->flags &= ~BWALK_PHYS;
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_aead_blocksize(tfm);
	walk->ivsize = crypto_aead_ivsize(tfm);
	walk->alignmask = crypto_aead_alignmask(tfm);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_aead_walk_virt_block);

} // extern "C"

/* ---- the type ---- */

namespace {

int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask, GFP_ATOMIC,
				     [=](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
}

int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		tfm->crt_flags |= CRT_RES_BAD_KEY_LEN;
		return -EINVAL;
	}

	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

// Adds room for a private IV behind the context under the full type mask. A context of 100 bytes
// with alignmask 15 and a 16-byte IV gives 112 + 16 = 128.
unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	struct blkcipher_alg *cipher = &alg->cra_u.blkcipher;
	unsigned int len = alg->cra_ctxsize;

	if ((mask & CRA_TYPE_MASK) == CRA_TYPE_MASK && cipher->ivsize) {
		len = ALIGN(len, (unsigned long)alg->cra_alignmask + 1);
		len += cipher->ivsize;
	}
	return len;
}

int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

/* A synchronous cipher behind the asynchronous binding finishes before it returns. */
int async_crypt(struct ablkcipher_request *req, bool enc)
{
	struct crypto_tfm *tfm = req->base.tfm;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
	// The cast relies on base lying at the start of crypto_blkcipher, since start_walk takes
	// &desc->tfm->base to get the transform back. info is passed as a pointer, so the IV written
	// at the end of a walk lands in the request's own buffer.
	struct blkcipher_desc desc = {
		.tfm = reinterpret_cast<struct crypto_blkcipher *>(tfm),
		.info = req->info,
		.flags = req->base.flags,
	};
	return (enc ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->nbytes);
}

int async_encrypt(struct ablkcipher_request *req) { return async_crypt(req, true); }
int async_decrypt(struct ablkcipher_request *req) { return async_crypt(req, false); }

/* With the full type mask the synchronous interface, with its private IV; otherwise the asynchronous one. */
int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
	unsigned long addr;

	if (alg->ivsize > 512)
		return -EINVAL;

	if ((mask & CRA_TYPE_MASK) != CRA_TYPE_MASK) {
		struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
		crt->setkey = async_setkey;
		crt->encrypt = async_encrypt;
		crt->decrypt = async_decrypt;
		crt->base = __crypto_ablkcipher_cast(tfm);
		crt->ivsize = alg->ivsize;
		return 0;
	}

	struct blkcipher_tfm *crt = &tfm->crt_blkcipher;
	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;

	// Finds the IV by the rounding used in crypto_blkcipher_ctxsize; the two must agree. With
	// ivsize 0 no room was added, so this pointer must not be written through.
	addr = (unsigned long)crypto_tfm_ctx(tfm);
	addr = ALIGN(addr, align);
	addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
	crt->iv = reinterpret_cast<void *>(addr);
	return 0;
}

void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : blkcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", alg->cra_u.blkcipher.min_keysize);
	seq_printf(m, "max keysize  : %u\n", alg->cra_u.blkcipher.max_keysize);
	seq_printf(m, "ivsize       : %u\n", alg->cra_u.blkcipher.ivsize);
	// A null geniv is shown as "<default>", here and in the report below.
	seq_printf(m, "geniv        : %s\n", alg->cra_u.blkcipher.geniv ?: "<default>");
}

int crypto_blkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_record<struct crypto_report_blkcipher>(skb, CRYPTOCFGA_REPORT_BLKCIPHER, [&](auto &r) {
		crypto_report_name(r.type, "blkcipher");
		crypto_report_name(r.geniv, alg->cra_u.blkcipher.geniv ?: "<default>");
		r.blocksize = alg->cra_blocksize;
		r.min_keysize = alg->cra_u.blkcipher.min_keysize;
		r.max_keysize = alg->cra_u.blkcipher.max_keysize;
		r.ivsize = alg->cra_u.blkcipher.ivsize;
	});
}

} // namespace

extern "C" {

constinit const struct crypto_type crypto_blkcipher_type = {
	.ctxsize = crypto_blkcipher_ctxsize,
	.extsize = nullptr,
	.init = crypto_init_blkcipher_ops,
	.init_tfm = nullptr,
	.show = crypto_blkcipher_show,
	.report = crypto_blkcipher_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = 0,
	.maskclear = 0,
	.maskset = 0,
	.tfmsize = 0,
};
EXPORT_SYMBOL(crypto_blkcipher_type);

} // extern "C"
