/*
 * A bio's page add, the dirtying of its pages and a page reference's drop
 * in line, for direct I/O, which adds, dirties and releases the pages of
 * every bio it builds. bio_add_page() and bio_set_pages_dirty() are these
 * same bodies.
 */
#pragma once
#include <varno/bio.h>
#include <varno/bug.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>

/* put_page's body in line, the device page's map reference included. */
static __always_inline void bio_page_put(struct page *page)
{
	put_page_inline(page);
}

/*
 * Adds len bytes at offset of page; a piece that continues the last one in
 * the same page joins it. Returns the bytes added: 0 when the bio is full or
 * cloned.
 */
static __always_inline int bio_add_page_inline(struct bio *bio, struct page *page, unsigned int len,
					       unsigned int offset)
{
	/* A clone shares its vectors with its source: adding to it is a caller's mistake. */
	if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];

		if (page == bv->bv_page && offset == bv->bv_offset + bv->bv_len) {
			bv->bv_len += len;
			bio->bi_iter.bi_size += len;
			return (int)len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_iter.bi_size += len;
	bio_clear_flag(bio, BIO_SEG_VALID);
	return (int)len;
}

/* Marks the bio's pages dirty (those not part of a compound page), before a read into them. */
static __always_inline void bio_set_pages_dirty_inline(struct bio *bio)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;

		if (page && !PageCompound(page))
			set_page_dirty_lock(page);
	}
}
