/* Copying between flat buffers and scatter lists, a page piece at a time. */
#include "internal.h"
#include <varno/export.h>
#include <varno/highmem.h>
#include <varno/scatterlist.h>
#include <varno/string.h>

namespace {

// Copies between a flat buffer and a scatter list in pieces that cross neither a page nor an entry
// boundary. scatterwalk_map_and_copy skips to the start offset with scatterwalk_ffwd, sets up a
// walk there and lets scatterwalk_copychunks loop over the pieces. The walk holds the current
// entry and an offset counted from the entry's first page, not from its data.
unsigned int scatterwalk_pagelen(const struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = (unsigned int)(PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1)));
	return len_this_page > len ? len : len_this_page;
}

void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}

void memcpy_dir(void *buf, void *sgdata, size_t nbytes, int out)
{
	void *src = out ? buf : sgdata;
	void *dst = out ? sgdata : buf;
	memcpy(dst, src, nbytes);
}

} // namespace

extern "C" {

// With out 0 bytes go from the list to buf, with 1 from buf to the list, and with 2 nothing is
// copied and only the walk advances.
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;

		if (out != 2) {
			// An entry may span several pages, so the high bits of the offset choose the page and
			// the low bits the place in it.
			struct page *page = sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
			u8 *vaddr = static_cast<u8 *>(kmap_atomic(page));
			memcpy_dir(buf, vaddr + (walk->offset & (PAGE_SIZE - 1)), len_this_page, out);
			kunmap_atomic(vaddr);
		}

		walk->offset += len_this_page;

		// Leaving before the step to the next entry means a copy that ends with the list never
		// moves past its last entry.
		if (nbytes == len_this_page)
			break;

		buf = static_cast<u8 *>(buf) + len_this_page;
		nbytes -= len_this_page;

		if (walk->offset >= walk->sg->offset + walk->sg->length)
			scatterwalk_start(walk, sg_next(walk->sg));
	}
}
EXPORT_SYMBOL(scatterwalk_copychunks);

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
	struct scatter_walk walk;
	struct scatterlist tmp[2];

	if (!nbytes)
		return;

	sg = scatterwalk_ffwd(tmp, sg, start);
	scatterwalk_start(&walk, sg);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
}
EXPORT_SYMBOL(scatterwalk_map_and_copy);

// Returns a list starting len bytes into src. If len falls on an entry's start, that entry itself
// is returned and dst is unused. Otherwise dst[0] describes the rest of the split entry and dst[1]
// links to the next: with entries of 100 and 50 bytes and len 30, dst[0] covers 70 bytes. dst must
// therefore live as long as the result is used.
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len)
{
	for (;;) {
		if (!len)
			return src;
		if (src->length > len)
			break;
		len -= src->length;
		src = sg_next(src);
	}

	sg_init_table(dst, 2);
	sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
	struct scatterlist *next = sg_next(src);
	if (next)
		sg_chain(dst, 2, next);
	else
		sg_mark_end(dst);
	return dst;
}
EXPORT_SYMBOL(scatterwalk_ffwd);

} // extern "C"
