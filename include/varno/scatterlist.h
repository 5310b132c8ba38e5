/*
 * Scatterlists: buffers described as page pieces, stored in arrays that are
 * chained together so no single allocation exceeds one page.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/bug.h>

/* Describes a buffer as a list of page pieces whose pointer word also carries the list's structure
   in its two low bits. Entries are filled through sg_set_page() or sg_set_buf(), which keep those
   bits, so the end mark may be set before or after the pages. sg_chain() gives up an array's last
   slot to link to the next array, which is why walks step with sg_next() instead of indexing.
   sg_page_iter and sg_mapping_iter hold a walk's position in the caller's own structure between
   calls. */
struct scatterlist {
	/* page pointer; bit 0: chain link to the next array, bit 1: last entry */
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	/* The setters here leave both DMA fields alone: a refilled entry still holds the values of its
	   last mapping until it is mapped again. */
	dma_addr_t dma_address;
	unsigned int dma_length;
};
/* The fields take 28 bytes and 8-byte alignment pads them to 32, so 128 entries fill 4096 bytes. */
static_assert(sizeof(struct scatterlist) == 32);

struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;      /* entries in use (a DMA mapping may lower it) */
	unsigned int orig_nents; /* entries allocated for data */
};

#define SG_CHAIN 0x01UL
#define SG_END   0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

/* Entries per page-sized array. */
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))
#define SG_CHUNK_SIZE 128

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
/* Meaningful only when sg_is_chain() holds; in a data entry the same bits are a page pointer. */
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}

static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	/* Keeping the marks lets the last entry change its page without losing the list's end. A link
	   slot would keep SG_CHAIN too, and its new page would then be read as an array. */
	unsigned long page_link = sg->page_link & SG_PAGE_LINK_MASK;

	/* The marks live in the low bits: a page pointer must leave them free. */
	BUG_ON((unsigned long)page & SG_PAGE_LINK_MASK);
	sg->page_link = page_link | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

/* Makes one entry even when the buffer crosses pages, so it must be physically contiguous: with
   4096-byte pages, 0x200 bytes at page offset 0xf00 run 0x100 bytes into the next page. */
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

static inline void *sg_virt(const struct scatterlist *sg)
{
	return (char *)page_address(sg_page(sg)) + sg->offset;
}

static inline phys_addr_t sg_phys(const struct scatterlist *sg)
{
	return page_to_phys(sg_page(sg)) + sg->offset;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END;
	/* A slot is either a link or the end, so a former link stops being followed. */
	sg->page_link &= ~SG_CHAIN;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }

/* Make the last of `prv_nents` slots of `prv` a link to `sgl`. */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents,
			    struct scatterlist *sgl)
{
	/* prv_nents counts the link slot itself and must be at least 1: an array of 128 keeps 127 data
	   entries. Zero offset and length keep the link from counting as data. */
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	/* Replaces the whole word, so a page or end mark stored in this slot is lost. */
	prv[prv_nents - 1].page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

/* sg_next() also runs after the last pass and reads the entry just visited, so the body must not
   free it. */
#define for_each_sg(sglist, sg, nr, __i) \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

struct sg_page_iter {
	struct scatterlist *sg;
	unsigned int sg_pgoffset;
	unsigned int __nents;
	int __pg_advance;
};

#define SG_MITER_ATOMIC  (1 << 0)
#define SG_MITER_TO_SG   (1 << 1)
#define SG_MITER_FROM_SG (1 << 2)

struct sg_mapping_iter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed;
	struct sg_page_iter piter;
	unsigned int __offset;
	unsigned int __remaining;
	unsigned int __flags;
};

/* These are function types, not pointers, hence the explicit * where they are passed as
   parameters. */
typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

#ifdef __cplusplus
extern "C" {
#endif
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
		     sg_free_fn *free_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned long offset, unsigned long size, gfp_t gfp_mask);

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk);
void sg_free_table_chained(struct sg_table *table, bool first_chunk);
struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask);
void sg_pool_free(struct scatterlist *sgl, unsigned int nents);
unsigned int sg_pool_index(unsigned short nents);
int sg_pool_init(void);
void sg_pool_exit(void);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      long skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, long skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  long skip);
#ifdef __cplusplus
}
#endif

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	/* sg_pgoffset counts pages from the entry's first page: 2 gives the third. The entry's byte
	   offset is not consulted, so whole pages within it must already be included in sg_pgoffset. */
	return nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}
