/*
 * Scatterlists: walking chained arrays, allocating and freeing chained
 * tables, page and mapping iterators, and copies to and from buffers.
 */
#include <varno/scatterlist.h>
#include <varno/highmem.h>
#include <varno/uaccess.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>

// Walks, builds, frees, maps and copies scatterlists, whose arrays are joined by turning the last
// slot of a full array into a link to the next. Walks step with sg_next, which jumps over links,
// so entry counts cover data entries only. Tables are built and freed array by array with the same
// size limit, and orig_nents tells the free how far to go. The mapping iterator sits on the page
// iterator, and the buffer copies run through it in the order start, skip, next, stop.
struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}
EXPORT_SYMBOL(sg_next);

int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}
EXPORT_SYMBOL(sg_nents);

// Counts the entries needed to cover len bytes: with two entries of 4096 bytes, 5000 needs 2. A
// list that ends short of len gives -EINVAL. The 64-bit sum keeps many 32-bit lengths from
// wrapping.
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	int nents = 0;
	u64 total = 0;

	if (!len)
		return 0;
	for (; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}
EXPORT_SYMBOL(sg_nents_for_len);

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	return ret;
}
EXPORT_SYMBOL(sg_last);

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	/* An empty table has no last entry to mark. */
	if (!nents)
		return;
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}
EXPORT_SYMBOL(sg_init_table);

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	// The table comes first, because clearing the entry would wipe a buffer already set.
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}
EXPORT_SYMBOL(sg_init_one);

// Retraces the layout made by __sg_alloc_table, so max_ents must be the value used there. free_fn
// gets the array's full size, link slot included, while orig_nents drops by the data entries
// alone. skip_first_chunk keeps a caller-owned first array out of free_fn.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
		     sg_free_fn *free_fn)
{
	struct scatterlist *sgl = table->sgl, *next;

	if (unlikely(!sgl))
		return;

	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		unsigned int sg_size;

		if (alloc_size > max_ents) {
			// The link lives in the array about to be freed, so it is read first.
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}

		table->orig_nents -= sg_size;
		if (skip_first_chunk)
			skip_first_chunk = false;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}
EXPORT_SYMBOL(__sg_free_table);

// Every array but the last gives one slot to the link: 300 entries with max_ents 128 become 127,
// 127 and 46. A first_chunk serves as the first array and needs room for max_ents entries when
// nents exceeds that. On failure the partial chain stays in the table for the caller to free.
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv = nullptr;
	unsigned int left = nents;

	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > max_ents) {
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			/*
			 * The previous array's last slot is not a link yet:
			 * count it as data so freeing stops at that array.
			 */
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		if (prv)
			sg_chain(prv, max_ents, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
	} while (left);

	return 0;
}
EXPORT_SYMBOL(__sg_alloc_table);

namespace {

/* A full array is exactly one page; smaller ones come from kmalloc. */
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<struct scatterlist *>(__get_free_page(gfp_mask));
	return static_cast<struct scatterlist *>(
		kmalloc(nents * sizeof(struct scatterlist), gfp_mask));
}

// nents must be the size passed to sg_kmalloc, as it alone decides between page and kmalloc
// memory.
void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

} // namespace

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
}
EXPORT_SYMBOL(sg_free_table);

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp_mask, sg_kmalloc);

	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
	return ret;
}
EXPORT_SYMBOL(sg_alloc_table);

// Merges pages with consecutive frame numbers into one entry: the first loop counts the runs to
// size the table, the second fills one entry per run. offset applies to the first run alone. With
// 4096-byte pages, frames 10, 11 and 20, offset 512 and size 10000 give entries of 7680 and 2320
// bytes.
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned long offset, unsigned long size, gfp_t gfp_mask)
{
	unsigned int chunks = 1, cur_page, i;
	struct scatterlist *s;
	int ret;

	/* Without pages there is no first run to describe. */
	if (!n_pages)
		return -EINVAL;

	for (i = 1; i < n_pages; i++)
		if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
			chunks++;

	ret = sg_alloc_table(sgt, chunks, gfp_mask);
	if (unlikely(ret))
		return ret;

	cur_page = 0;
	for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
		unsigned int j;

		for (j = cur_page + 1; j < n_pages; j++)
			if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
				break;

		unsigned long chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], min(size, chunk_size), offset);
		size -= min(size, chunk_size);
		offset = 0;
		cur_page = j;
	}
	return 0;
}
EXPORT_SYMBOL(sg_alloc_table_from_pages);

namespace {
// The offset counts too: offset 3000 and length 2000 touch two 4096-byte pages.
unsigned int sg_page_count(const struct scatterlist *sg)
{
	return PAGE_ALIGN(sg->offset + sg->length) >> PAGE_SHIFT;
}
} // namespace

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
	// Zero keeps the first __sg_page_iter_next on the starting page; later calls advance by one.
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = pgoffset;
}
EXPORT_SYMBOL(__sg_page_iter_start);

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	// Carries the page offset over entry ends, possibly several at once: page 5 over entries of 3
	// and 4 pages becomes page 2 of the second.
	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}
EXPORT_SYMBOL(__sg_page_iter_next);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)),
	     "sg_miter_start: no direction given\n");
	miter->__flags = flags;
}
EXPORT_SYMBOL(sg_miter_start);

namespace {
// Moves to another page only once the current one is used up, so a partly consumed page is
// continued. Offset 3000 and length 2000 give 1096 bytes at 3000, then 904 at the start of the
// next page.
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (!miter->__remaining) {
		if (!__sg_page_iter_next(&miter->piter))
			return false;

		struct scatterlist *sg = miter->piter.sg;
		unsigned long pgoffset = miter->piter.sg_pgoffset;

		miter->__offset = pgoffset ? 0 : sg->offset;
		unsigned long rest = sg->offset + sg->length - (pgoffset << PAGE_SHIFT) -
				     miter->__offset;
		miter->__remaining = min_t(unsigned long, rest, PAGE_SIZE - miter->__offset);
	}
	return true;
}
} // namespace

// Moves on by offset bytes without mapping anything. Returns false if the list ends first;
// stopping exactly at its end still gives true.
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset)
{
	sg_miter_stop(miter);

	while (offset > 0) {
		if (!sg_miter_get_next_page(miter))
			return false;

		unsigned int consumed = min_t(unsigned long, offset, miter->__remaining);
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}
EXPORT_SYMBOL(sg_miter_skip);

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	// Presetting consumed to the full length suits callers that use everything. One that lowers it
	// gets the rest next time: 1000 of 1096 consumed leaves 96 for the following call.
	miter->consumed = miter->length = miter->__remaining;
	if (miter->__flags & SG_MITER_ATOMIC)
		miter->addr = static_cast<char *>(kmap_atomic(miter->page)) + miter->__offset;
	else
		miter->addr = static_cast<char *>(kmap(miter->page)) + miter->__offset;
	return true;
}
EXPORT_SYMBOL(sg_miter_next);

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	/* Claiming more than was mapped would run the position past the page. */
	if (WARN(miter->consumed > miter->length, "sg_miter_stop: consumed %zu of %zu bytes\n",
		 miter->consumed, miter->length))
		miter->consumed = miter->length;

	// The position moves only while a mapping exists, and clearing addr below makes a repeated
	// stop harmless; sg_miter_next and sg_miter_skip rely on that.
	if (miter->addr) {
		miter->__offset += miter->consumed;
		miter->__remaining -= miter->consumed;

		if (miter->__flags & SG_MITER_ATOMIC) {
			/* Faults switched back on inside the mapping: the user's section was not balanced. */
			WARN_ONCE(!pagefault_disabled(),
				  "sg_miter_stop: atomic mapping ended with page faults enabled\n");
			kunmap_atomic(miter->addr);
		} else {
			kunmap(miter->page);
		}

		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}
EXPORT_SYMBOL(sg_miter_stop);

// Returns the number of bytes copied: less than buflen if the list runs out, 0 if it ends within
// skip. Mappings are atomic, so buf must be memory that can be touched without sleeping.
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      long skip, bool to_buffer)
{
	unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
	struct sg_mapping_iter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);

		if (to_buffer)
			memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
		else
			memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
		offset += len;
	}
	// The loop can end on a full buffer with the last page still mapped.
	sg_miter_stop(&miter);
	return offset;
}
EXPORT_SYMBOL(sg_copy_buffer);

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}
EXPORT_SYMBOL(sg_copy_from_buffer);

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
EXPORT_SYMBOL(sg_copy_to_buffer);

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}
EXPORT_SYMBOL(sg_pcopy_from_buffer);

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  long skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}
EXPORT_SYMBOL(sg_pcopy_to_buffer);
