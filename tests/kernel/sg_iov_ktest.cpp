/*
 * Scatterlists and I/O iterators over real kernel pages: the page of a
 * kernel address, its direct-mapped address and copies through both, as
 * only the kernel build maps them.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/scatterlist.h>
#include <varno/uio.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/string.h>

/* Two pages of image data, so a piece can cross a page boundary. */
static char image_buf[2 * 4096] __attribute__((aligned(4096)));

static void sg_copies_across_pages(struct ktest *t)
{
	struct page *pg = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, pg);
	char *page_buf = static_cast<char *>(page_address(pg));
	KTEST_EXPECT(t, virt_to_page(page_buf) == pg);

	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], image_buf + 4090, 12);
	sg_set_buf(&sg[1], page_buf + 100, 8);
	/* image data is reached through its direct-mapped alias */
	KTEST_EXPECT(t, __pa(sg_virt(&sg[0])) == __pa(image_buf + 4090));
	KTEST_EXPECT(t, sg_virt(&sg[1]) == page_buf + 100);

	static const char msg[] = "0123456789abcdefghij";
	KTEST_EXPECT_EQ(t, sg_copy_from_buffer(sg, 2, msg, 20), 20);
	KTEST_EXPECT(t, !memcmp(image_buf + 4090, "0123456789ab", 12));
	KTEST_EXPECT(t, !memcmp(page_buf + 100, "cdefghij", 8));
	char back[21] = {};
	KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(sg, 2, back, 20, 3), 17);
	KTEST_EXPECT_STREQ(t, back, "3456789abcdefghij");
	__free_page(pg);
}

static void sg_table_round_trip(struct ktest *t)
{
	struct sg_table table;

	KTEST_ASSERT(t, sg_alloc_table(&table, 300, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, sg_nents(table.sgl), 300);
	KTEST_EXPECT_EQ(t, table.orig_nents, 300);
	sg_free_table(&table);
	KTEST_EXPECT(t, table.sgl == nullptr);
}

static void iov_iter_bvec_over_pages(struct ktest *t)
{
	struct bio_vec bv[2] = {
		{ virt_to_page(image_buf), 6, 4090 },
		{ virt_to_page(image_buf + 4096), 4, 0 },
	};
	struct iov_iter i;

	iov_iter_bvec(&i, WRITE | ITER_BVEC, bv, 2, 10);
	memcpy(image_buf + 4090, "ABCDEF", 6);
	memcpy(image_buf + 4096, "GHIJ", 4);
	char out[11] = {};
	KTEST_EXPECT_EQ(t, copy_from_iter(out, 10, &i), 10);
	KTEST_EXPECT_STREQ(t, out, "ABCDEFGHIJ");
	iov_iter_revert(&i, 7);
	KTEST_EXPECT_EQ(t, i.count, 7);
	KTEST_EXPECT_EQ(t, i.iov_offset, 3);
	KTEST_EXPECT(t, i.bvec == &bv[0]);
}

KTEST_SUITE(sg_iov, KTEST_CASE(sg_copies_across_pages), KTEST_CASE(sg_table_round_trip),
	    KTEST_CASE(iov_iter_bvec_over_pages));
