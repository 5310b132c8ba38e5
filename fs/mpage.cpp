/*
 * Page-mapped block I/O: pages of a block-mapped file whose blocks lie
 * contiguously on the device are read and written without page buffers,
 * and consecutive such pages share one bio. A page that does not fit goes
 * through its buffers instead.
 */
#include <varno/buffer_head.h>
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/writeback.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/backing-dev.h>
#include <varno/blk-cgroup.h>

namespace {

/* The largest bio built here, in pages. */
constexpr unsigned int MPAGE_MAX_PAGES = 256;

/* One write-out pass. */
struct mpage_data {
	struct bio *bio;
	sector_t last_block_in_bio;
	get_block_t *get_block;
	unsigned use_writepage;
};

void map_buffer_to_page(struct page *page, struct buffer_head *bh, int page_block)
{
	struct inode *inode = page->mapping->host;

	if (!page_has_buffers(page)) {
		/* One block per page: the page is as good as its one buffer. */
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh))
			SetPageUptodate(page);
		else
			create_page_buffers(page, inode, 0);
		if (!page_has_buffers(page))
			return;
	}
	struct buffer_head *head = page_buffers(page), *page_bh = head;
	int block = 0;
	do {
		if (block == page_block) {
			page_bh->b_state = bh->b_state;
			page_bh->b_bdev = bh->b_bdev;
			page_bh->b_blocknr = bh->b_blocknr;
			break;
		}
		page_bh = page_bh->b_this_page;
		block++;
	} while (page_bh != head);
}

} // namespace

extern "C" {

void mpage_end_io(struct bio *bio)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++)
		page_endio(bio->bi_io_vec[i].bv_page, op_is_write(bio_op(bio)), bio->bi_error);
	bio_put(bio);
}

} // extern "C"

namespace {

/* mpage_bio_submit, in line where a read batch submits its last bio (the operation then known when compiled). */
__always_inline struct bio *bio_submit_inline(int op, int op_flags, struct bio *bio)
{
	bio->bi_end_io = mpage_end_io;
	WARN_ON_ONCE(op >= 8);
	WARN_ON_ONCE((unsigned int)op_flags >= (1U << 29));
	bio_set_op_attrs(bio, (unsigned int)op, (unsigned int)op_flags);
	guard_bio_eod(op, bio);
	submit_bio(bio);
	return nullptr;
}

/* mpage_alloc, in line where a page read starts its bio. */
__always_inline struct bio *bio_alloc_inline(struct block_device *bdev, sector_t first_sector, int nr_vecs,
					     gfp_t gfp_flags)
{
	gfp_flags &= GFP_KERNEL;
	struct bio *bio = bio_alloc(gfp_flags, (unsigned int)nr_vecs);

	if (!bio && (current->flags & PF_MEMALLOC)) {
		while (!bio && (nr_vecs /= 2))
			bio = bio_alloc(gfp_flags, (unsigned int)nr_vecs);
	}
	if (bio) {
		bio->bi_bdev = bdev;
		bio->bi_iter.bi_sector = first_sector;
	}
	return bio;
}

} // namespace

extern "C" {

struct bio *mpage_bio_submit(int op, int op_flags, struct bio *bio)
{
	return bio_submit_inline(op, op_flags, bio);
}

struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp_flags)
{
	return bio_alloc_inline(bdev, first_sector, nr_vecs, gfp_flags);
}

} // extern "C"

namespace {

/*
 * The body of do_mpage_readpage for blocks of 1 << blkbits bytes; with
 * OneBlock, blkbits is PAGE_SHIFT and the walks over a page's blocks are
 * one step each, known when compiled.
 */
template <bool OneBlock>
__always_inline struct bio *read_page_blocks(struct bio *bio, struct page *page, unsigned nr_pages,
					     sector_t *last_block_in_bio, struct buffer_head *map_bh,
					     unsigned long *first_logical_block, get_block_t *get_block, gfp_t gfp,
					     unsigned blkbits_read)
{
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = OneBlock ? PAGE_SHIFT : blkbits_read;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	const unsigned blocksize = 1U << blkbits;
	sector_t blocks[PAGE_SIZE / 512];
	unsigned page_block = 0, first_hole = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool fully_mapped = true;
	unsigned nblocks, relative_block;
	sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);

	if (page_has_buffers(page))
		goto confused;
	{
		sector_t last_block = block_in_file + (sector_t)nr_pages * blocks_per_page;
		sector_t last_block_in_file = (sector_t)((READ_ONCE(inode->i_size) + blocksize - 1) >> blkbits);
		if (last_block > last_block_in_file)
			last_block = last_block_in_file;

		/* What the previous mapper answer still covers. */
		nblocks = (unsigned)(map_bh->b_size >> blkbits);
		if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
		    block_in_file < (*first_logical_block + nblocks)) {
			unsigned map_offset = (unsigned)(block_in_file - *first_logical_block);
			unsigned last = nblocks - map_offset;

			for (relative_block = 0;; relative_block++) {
				if (relative_block == last) {
					clear_buffer_mapped(map_bh);
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
				page_block++;
				block_in_file++;
			}
			bdev = map_bh->b_bdev;
		}

		map_bh->b_page = page;
		while (page_block < blocks_per_page) {
			map_bh->b_state = 0;
			map_bh->b_size = 0;
			if (block_in_file < last_block) {
				map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
				if (get_block(inode, block_in_file, map_bh, 0))
					goto confused;
				*first_logical_block = (unsigned long)block_in_file;
			}
			if (!buffer_mapped(map_bh)) {
				fully_mapped = false;
				if (first_hole == blocks_per_page)
					first_hole = page_block;
				page_block++;
				block_in_file++;
				continue;
			}
			/* The mapper read the block itself: the page goes through its buffers. */
			if (buffer_uptodate(map_bh)) {
				map_buffer_to_page(page, map_bh, (int)page_block);
				goto confused;
			}
			if (first_hole != blocks_per_page)
				goto confused; /* a hole, then data */
			if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
				goto confused; /* not contiguous */
			nblocks = (unsigned)(map_bh->b_size >> blkbits);
			for (relative_block = 0;; relative_block++) {
				if (relative_block == nblocks) {
					clear_buffer_mapped(map_bh);
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map_bh->b_blocknr + relative_block;
				page_block++;
				block_in_file++;
			}
			bdev = map_bh->b_bdev;
		}
	}

	if (first_hole != blocks_per_page) {
		memset((char *)page_address(page) + (first_hole << blkbits), 0, PAGE_SIZE - (first_hole << blkbits));
		if (first_hole == 0) {
			SetPageUptodate(page);
			unlock_page(page);
			return bio;
		}
	} else if (fully_mapped) {
		SetPageMappedToDisk(page);
	}

	if (bio && (*last_block_in_bio != blocks[0] - 1))
		bio = mpage_bio_submit(REQ_OP_READ, 0, bio);

alloc_new:
	if (!bio) {
		if (first_hole == blocks_per_page) {
			if (!bdev_read_page(bdev, blocks[0] << (blkbits - 9), page))
				return nullptr;
		}
		bio = bio_alloc_inline(bdev, blocks[0] << (blkbits - 9),
				       (int)(nr_pages < MPAGE_MAX_PAGES ? nr_pages : MPAGE_MAX_PAGES), gfp);
		if (!bio)
			goto confused;
	}
	{
		unsigned length = first_hole << blkbits;
		if ((unsigned)bio_add_page(bio, page, length, 0) < length) {
			bio = mpage_bio_submit(REQ_OP_READ, 0, bio);
			goto alloc_new;
		}
	}
	/* A boundary answer used up exactly here: the blocks after it are elsewhere. */
	relative_block = (unsigned)(block_in_file - *first_logical_block);
	nblocks = (unsigned)(map_bh->b_size >> blkbits);
	if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
		bio = mpage_bio_submit(REQ_OP_READ, 0, bio);
	else
		*last_block_in_bio = blocks[blocks_per_page - 1];
	return bio;

confused:
	if (bio)
		bio = mpage_bio_submit(REQ_OP_READ, 0, bio);
	if (!PageUptodate(page))
		block_read_full_page(page, get_block);
	else
		unlock_page(page);
	return nullptr;
}

} // namespace

extern "C" {

/*
 * Adds one locked page to the read being built when its blocks follow the
 * bio's on the device; anything else ends in the buffer path. Returns the
 * bio still being built, or none. The block size is read once; one block
 * per page (block-device files and most file systems) takes the body made
 * for it.
 */
struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned nr_pages, sector_t *last_block_in_bio,
			      struct buffer_head *map_bh, unsigned long *first_logical_block,
			      get_block_t *get_block, gfp_t gfp)
{
	const unsigned blkbits = READ_ONCE(page->mapping->host->i_blkbits);

	if (blkbits == PAGE_SHIFT)
		return read_page_blocks<true>(bio, page, nr_pages, last_block_in_bio, map_bh, first_logical_block,
					      get_block, gfp, blkbits);
	return read_page_blocks<false>(bio, page, nr_pages, last_block_in_bio, map_bh, first_logical_block,
				       get_block, gfp, blkbits);
}

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    get_block_t *get_block)
{
	struct bio *bio = nullptr;
	sector_t last_block_in_bio = 0;
	struct buffer_head map_bh = {};
	unsigned long first_logical_block = 0;
	/* As readahead allocates its pages: cold, no retry, no warning. */
	gfp_t gfp = mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN;

	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		struct page *page = list_entry(pages->prev, struct page, lru);

		list_del_inline(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, gfp))
			bio = do_mpage_readpage(bio, page, nr_pages - page_idx, &last_block_in_bio, &map_bh,
						&first_logical_block, get_block, gfp);
		put_page(page);
	}
	BUG_ON(!list_empty(pages));
	if (bio)
		bio_submit_inline(REQ_OP_READ, 0, bio);
	return 0;
}
EXPORT_SYMBOL(mpage_readpages);

int mpage_readpage(struct page *page, get_block_t *get_block)
{
	struct bio *bio = nullptr;
	sector_t last_block_in_bio = 0;
	struct buffer_head map_bh = {};
	unsigned long first_logical_block = 0;
	gfp_t gfp = mapping_gfp_mask(page->mapping) & GFP_KERNEL;

	bio = do_mpage_readpage(bio, page, 1, &last_block_in_bio, &map_bh, &first_logical_block, get_block, gfp);
	if (bio)
		mpage_bio_submit(REQ_OP_READ, 0, bio);
	return 0;
}
EXPORT_SYMBOL(mpage_readpage);

void clean_buffers(struct page *page, unsigned first_unmapped)
{
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned buffer_counter = 0;
	do {
		if (buffer_counter++ == first_unmapped)
			break;
		clear_buffer_dirty(bh);
		bh = bh->b_this_page;
	} while (bh != head);
	/* The data goes out without the buffers: they may go if they are too many. */
	if (READ_ONCE(buffer_heads_over_limit) && PageUptodate(page))
		try_to_free_buffers(page);
}

void clean_page_buffers(struct page *page)
{
	clean_buffers(page, ~0U);
}

/*
 * Writes one locked dirty page into the bio being built when its blocks
 * are mapped and follow the bio's; otherwise through the mapping's
 * writepage (use_writepage) or -EAGAIN for the caller's buffer path.
 */
int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	struct mpage_data *mpd = (struct mpage_data *)data;
	struct bio *bio = mpd->bio;
	struct address_space *mapping = page->mapping;
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	sector_t blocks[PAGE_SIZE / 512];
	unsigned page_block, first_unmapped = blocks_per_page;
	struct block_device *bdev = nullptr;
	int boundary = 0;
	sector_t boundary_block = 0;
	struct block_device *boundary_bdev = nullptr;
	struct buffer_head map_bh = {};
	loff_t i_size = READ_ONCE(inode->i_size);
	int ret = 0;
	/* The bios submitted mid-pass carry the same synchronous flags as the pass's last one. */
	int op_flags = wbc_to_write_flags(wbc);
	pgoff_t end_index;
	sector_t block_in_file, last_block;
	bool accounted = false;

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;

		/* Every dirty buffer must be mapped and follow the previous one; clean ones after them only. */
		page_block = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused; /* hole, then data */
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bdev = bh->b_bdev;
		} while ((bh = bh->b_this_page) != head);
		if (first_unmapped)
			goto page_is_mapped;
		/* Nothing mapped: a page of holes, or of delayed blocks. */
		goto confused;
	}

	/* No buffers: map the page's blocks. */
	BUG_ON(!PageUptodate(page));
	block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
	last_block = (sector_t)((i_size - 1) >> blkbits);
	map_bh.b_page = page;
	for (page_block = 0; page_block < blocks_per_page;) {
		map_bh.b_state = 0;
		map_bh.b_size = 1UL << blkbits;
		if (mpd->get_block(inode, block_in_file, &map_bh, 1))
			goto confused;
		if (buffer_new(&map_bh))
			unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
		if (buffer_boundary(&map_bh)) {
			boundary_block = map_bh.b_blocknr;
			boundary_bdev = map_bh.b_bdev;
		}
		if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
			goto confused;
		blocks[page_block++] = map_bh.b_blocknr;
		boundary = buffer_boundary(&map_bh);
		bdev = map_bh.b_bdev;
		if (block_in_file == last_block)
			break;
		block_in_file++;
	}
	BUG_ON(page_block == 0);
	first_unmapped = page_block;

page_is_mapped:
	end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		/* The page that straddles the end has its tail zeroed: the file may be mmapped. */
		unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
		if (page->index > end_index || !offset)
			goto confused;
		memset((char *)page_address(page) + offset, 0, PAGE_SIZE - offset);
	}

	if (bio && mpd->last_block_in_bio != blocks[0] - 1)
		bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
	/*
	 * An earlier write-out's failure is already the mapping's, for the
	 * next fsync to report: left on the page, it would fail the wait for
	 * this write (through the driver or a bio), whatever its outcome.
	 */
	ClearPageError(page);

alloc_new:
	if (!bio) {
		/* The driver's page write cleans the buffers and unlocks the page: they are not ours to touch after it. */
		if (first_unmapped == blocks_per_page && !bdev_write_page(bdev, blocks[0] << (blkbits - 9), page, wbc))
			goto out;
		bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), MPAGE_MAX_PAGES, GFP_NOFS | __GFP_HIGH);
		if (!bio)
			goto confused;
		/* The writes are the writeback context's group's, not the flusher's. */
		if (wbc->wb)
			bio_associate_blkcg(bio, wbc->wb->blkcg_css);
	}
	/* Every page a bio carries counts to the pass's owner (once, though a full bio sends it to the next). */
	if (!accounted) {
		wbc_account_io(wbc, page, PAGE_SIZE);
		accounted = true;
	}
	{
		unsigned length = first_unmapped << blkbits;
		if ((unsigned)bio_add_page(bio, page, length, 0) < length) {
			bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
			goto alloc_new;
		}
	}
	clean_buffers(page, first_unmapped);
	BUG_ON(PageWriteback(page));
	set_page_writeback(page);
	unlock_page(page);
	if (boundary || (first_unmapped != blocks_per_page)) {
		bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
		if (boundary_block)
			write_boundary_block(boundary_bdev, boundary_block, 1U << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	goto out;

confused:
	if (bio)
		bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(page, wbc);
	} else {
		ret = -EAGAIN;
		goto out;
	}
	/* An error of the buffer path reaches fsync through the mapping. */
	mapping_set_error(mapping, ret);
out:
	mpd->bio = bio;
	return ret;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block)
{
	struct blk_plug plug;
	int ret;

	blk_start_plug(&plug);
	if (!get_block) {
		ret = generic_writepages(mapping, wbc);
	} else {
		struct mpage_data mpd = {
			.bio = nullptr,
			.last_block_in_bio = 0,
			.get_block = get_block,
			.use_writepage = 1,
		};
		ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
		if (mpd.bio)
			mpage_bio_submit(REQ_OP_WRITE,
					 wbc_to_write_flags(wbc), mpd.bio);
	}
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(mpage_writepages);

int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct mpage_data mpd = {
		.bio = nullptr,
		.last_block_in_bio = 0,
		.get_block = get_block,
		.use_writepage = 0,
	};
	int ret = __mpage_writepage(page, wbc, &mpd);

	if (mpd.bio)
		mpage_bio_submit(REQ_OP_WRITE, wbc_to_write_flags(wbc),
				 mpd.bio);
	return ret;
}
EXPORT_SYMBOL(mpage_writepage);

} // extern "C"
