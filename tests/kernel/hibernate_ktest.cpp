/*
 * Hibernation: the frame bitmaps over ranges of the suite's own (their
 * shapes, lookups across trees, iteration and its end), the loader's checks
 * of an image stream (a foreign architecture record, another memory size,
 * a frame outside memory), the files of /sys/power and the snapshot device
 * from a program, and a whole hibernation in the "test_resume" mode on a
 * swap disk of the suite's own: the image is written, read back and jumped
 * into, and memory changed after the copy is found as it was at the copy;
 * a jump abandoned because a device refuses its quiesce brings every
 * device back.
 */
#include "../../kernel/power/power.h"
#include "ktest_swapdev.h"
#include "ktest_uprog.h"
#include <varno/device.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/crc32.h>
#include <varno/lzo.h>
#include <varno/vmalloc.h>

namespace {

/* ---- bitmaps ---- */

struct Range {
	unsigned long start, end; /* frames, end exclusive */
};

/* A bitmap over the frame ranges given, built the way the snapshot builds its own. */
class [[nodiscard]] Bitmap {
public:
	explicit Bitmap(Range a, Range b = { 0, 0 })
	{
		struct list_head extents;
		INIT_LIST_HEAD(&extents);
		const Range ranges[] = { a, b };
		for (unsigned int i = 0; i < 2; i++) {
			if (ranges[i].start == ranges[i].end)
				continue;
			ext_[i].start = ranges[i].start;
			ext_[i].end = ranges[i].end;
			list_add_tail(&ext_[i].hook, &extents);
		}
		ok_ = memory_bm_create_extents(&bm_, GFP_KERNEL, PG_ANY, &extents) == 0;
	}
	~Bitmap()
	{
		if (ok_)
			memory_bm_free(&bm_, PG_ANY);
	}
	Bitmap(const Bitmap &) = delete;
	Bitmap &operator=(const Bitmap &) = delete;
	bool ok() const { return ok_; }
	struct memory_bitmap *bm() { return &bm_; }

	unsigned int trees()
	{
		unsigned int n = 0;
		struct mem_zone_bm_rtree *z;
		list_for_each_entry(z, &bm_.zones, list)
			n++;
		return n;
	}
	struct mem_zone_bm_rtree *tree(unsigned int i)
	{
		struct mem_zone_bm_rtree *z;
		list_for_each_entry(z, &bm_.zones, list)
			if (!i--)
				return z;
		return nullptr;
	}

private:
	struct memory_bitmap bm_ = {};
	struct mem_extent ext_[2] = {};
	bool ok_ = false;
};

constexpr unsigned long BLOCK = BM_BITS_PER_BLOCK; /* frames per leaf */

/* Leaves and inner levels by the size of the range. */
void bitmap_tree_shapes(struct ktest *t)
{
	static const struct {
		unsigned long frames;
		unsigned int blocks;
		int levels;
	} cases[] = {
		{ 1, 1, 0 },
		{ BLOCK, 1, 0 },
		{ BLOCK + 1, 2, 1 },
		{ 512 * BLOCK, 512, 1 },
		{ 512 * BLOCK + 1, 513, 2 },
	};
	for (const auto &c : cases) {
		Bitmap b({ 0x100000, 0x100000 + c.frames });
		KTEST_ASSERT(t, b.ok());
		KTEST_CASE_EQ(t, "blocks", b.tree(0)->blocks, c.blocks);
		KTEST_CASE_EQ(t, "levels", b.tree(0)->levels, c.levels);
		/* The last frame is reachable through the tree, one past it is not covered. */
		const unsigned long last = 0x100000 + c.frames - 1;
		memory_bm_set_bit(b.bm(), last);
		memory_bm_position_reset(b.bm());
		KTEST_CASE_EQ(t, "last frame", memory_bm_next_pfn(b.bm()), last);
		KTEST_CASE_EQ(t, "end", memory_bm_next_pfn(b.bm()), BM_END_OF_MAP);
		KTEST_EXPECT(t, !memory_bm_pfn_present(b.bm(), last + 1));
		KTEST_EXPECT_EQ(t, mem_bm_set_bit_check(b.bm(), last + 1), -EFAULT);
	}
}

/* Frames set across leaves and trees come back in order, each once; clear_current clears only the last. */
void bitmap_walk_and_lookups(struct ktest *t)
{
	/* Two trees with a gap between them; the first one three leaves long. */
	Bitmap b({ 1000, 1000 + 2 * BLOCK + 10 }, { 1000 + 4 * BLOCK, 1000 + 5 * BLOCK });
	KTEST_ASSERT(t, b.ok());
	KTEST_EXPECT_EQ(t, b.trees(), 2u);

	memory_bm_position_reset(b.bm());
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), BM_END_OF_MAP);

	const unsigned long frames[] = { 1000, 1001, 1000 + BLOCK - 1, 1000 + BLOCK, 1000 + 2 * BLOCK + 9,
					 1000 + 4 * BLOCK, 1000 + 5 * BLOCK - 1 };
	for (unsigned long f : frames)
		memory_bm_set_bit(b.bm(), f);
	/* The same offset in the other tree: its own leaf, not the first tree's. */
	KTEST_EXPECT(t, !memory_bm_test_bit(b.bm(), 1000 + 4 * BLOCK + 1));
	KTEST_EXPECT(t, memory_bm_test_bit(b.bm(), 1001));
	KTEST_EXPECT(t, !memory_bm_test_bit(b.bm(), 1002));
	KTEST_EXPECT(t, !memory_bm_pfn_present(b.bm(), 1000 + 3 * BLOCK));
	KTEST_EXPECT(t, !memory_bm_pfn_present(b.bm(), 999));

	memory_bm_position_reset(b.bm());
	for (unsigned long f : frames)
		KTEST_CASE_EQ(t, "walk", memory_bm_next_pfn(b.bm()), f);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), BM_END_OF_MAP);

	memory_bm_position_reset(b.bm());
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), 1000ul);
	memory_bm_clear_current(b.bm());
	KTEST_EXPECT(t, !memory_bm_test_bit(b.bm(), 1000));
	KTEST_EXPECT(t, memory_bm_test_bit(b.bm(), 1001));
	memory_bm_clear_bit(b.bm(), 1000 + BLOCK);
	memory_bm_position_reset(b.bm());
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), 1001ul);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), 1000 + BLOCK - 1);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), 1000 + 2 * BLOCK + 9);

	/* A copy holds the same frames. */
	Bitmap c({ 1000, 1000 + 2 * BLOCK + 10 }, { 1000 + 4 * BLOCK, 1000 + 5 * BLOCK });
	KTEST_ASSERT(t, c.ok());
	duplicate_memory_bitmap(c.bm(), b.bm());
	memory_bm_position_reset(b.bm());
	memory_bm_position_reset(c.bm());
	for (;;) {
		const unsigned long f = memory_bm_next_pfn(b.bm());
		KTEST_EXPECT_EQ(t, memory_bm_next_pfn(c.bm()), f);
		if (f == BM_END_OF_MAP)
			break;
	}
}

/* Bits beyond the end of a tree's last, partial leaf are never returned. */
void bitmap_partial_last_leaf(struct ktest *t)
{
	Bitmap b({ 1, BLOCK + 100 }, { 2 * BLOCK, 2 * BLOCK + 1 });
	KTEST_ASSERT(t, b.ok());
	struct mem_zone_bm_rtree *z = b.tree(0);
	struct rtree_node *last = list_last_entry(&z->leaves, struct rtree_node, list);
	/* Stray bits in the unused tail of the leaf page. */
	set_bit(100, last->data);
	set_bit(5000, last->data);
	memory_bm_set_bit(b.bm(), BLOCK + 99);
	memory_bm_set_bit(b.bm(), 2 * BLOCK);
	memory_bm_position_reset(b.bm());
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), BLOCK + 99);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), 2 * BLOCK);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(b.bm()), BM_END_OF_MAP);
}

/* Pages two bitmaps of a zone need: leaves, their records and the inner nodes. */
void bitmap_additional_pages(struct ktest *t)
{
	static const struct {
		unsigned long spanned;
		unsigned int pages;
	} cases[] = {
		{ BLOCK, 2 * (1 + 1 + 0) },
		{ BLOCK + 1, 2 * (2 + 1 + 1) },
		/* 513 leaves: 513 records of 24 bytes take 4 linked pages; inner levels 2 + 1. */
		{ 512 * BLOCK + 1, 2 * (513 + 4 + 3) },
	};
	for (const auto &c : cases) {
		struct zone z = {};
		z.spanned_pages = c.spanned;
		KTEST_CASE_EQ(t, "pages", snapshot_additional_pages(&z), c.pages);
	}
}

/* The bitmap over this machine's memory covers every present frame of every zone. */
void bitmap_covers_memory(struct ktest *t)
{
	struct memory_bitmap bm = {};
	KTEST_ASSERT(t, memory_bm_create(&bm, GFP_KERNEL, PG_ANY) == 0);
	struct zone *zone;
	for_each_populated_zone(zone) {
		KTEST_EXPECT(t, memory_bm_pfn_present(&bm, zone->zone_start_pfn));
		KTEST_EXPECT(t, memory_bm_pfn_present(&bm, zone_end_pfn(zone) - 1));
	}
	/* Touching or overlapping zones share one tree: there are never more trees than zones. */
	unsigned int trees = 0, zones = 0;
	struct mem_zone_bm_rtree *z;
	list_for_each_entry(z, &bm.zones, list)
		trees++;
	for_each_populated_zone(zone)
		zones++;
	KTEST_EXPECT(t, trees >= 1 && trees <= zones);
	memory_bm_free(&bm, PG_ANY);
}

/* Frames of the zone that carry a free mark in the snapshot's map. */
unsigned long free_marks(struct zone *zone)
{
	unsigned long n = 0;
	for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++)
		if (pfn_valid(pfn) && swsusp_page_is_free(pfn_to_page(pfn)))
			n++;
	return n;
}

/*
 * A bitmap that cannot be built gives its pages back without their free
 * marks: a page in use again that kept one would be left out of the next
 * image. Its pages come from the small DMA zone, which runs out first.
 */
void bitmap_failed_create_unmarks(struct ktest *t)
{
	struct zone *dma = nullptr, *zone;
	for_each_populated_zone(zone)
		if (zone_idx(zone) == ZONE_DMA)
			dma = zone;
	if (!dma)
		KTEST_SKIP(t, "no DMA zone to exhaust");

	lock_system_sleep();
	const int created = create_basic_memory_bitmaps();
	if (created) {
		unlock_system_sleep();
		KTEST_ASSERT(t, created == 0);
	}
	const unsigned long before = free_marks(dma);

	/* More leaves than the zone has pages. */
	struct mem_extent ext = {};
	struct list_head extents;
	INIT_LIST_HEAD(&extents);
	ext.start = 0x100000;
	ext.end = ext.start + (dma->spanned_pages + 64) * BLOCK;
	list_add_tail(&ext.hook, &extents);
	struct memory_bitmap bm = {};
	const int ret = memory_bm_create_extents(&bm, GFP_NOWAIT | __GFP_DMA | __GFP_NOWARN, PG_ANY, &extents);
	const unsigned long after = free_marks(dma);
	if (!ret)
		memory_bm_free(&bm, PG_UNSAFE_CLEAR);

	free_basic_memory_bitmaps();
	unlock_system_sleep();
	KTEST_EXPECT_EQ(t, ret, -ENOMEM);
	KTEST_EXPECT_EQ(t, after, before);
}

KTEST_SUITE(hibernate_bitmap, KTEST_CASE(bitmap_tree_shapes), KTEST_CASE(bitmap_walk_and_lookups),
	    KTEST_CASE(bitmap_partial_last_leaf), KTEST_CASE(bitmap_additional_pages), KTEST_CASE(bitmap_covers_memory),
	    KTEST_CASE(bitmap_failed_create_unmarks));

/* ---- the loader's checks ---- */

unsigned long present_pages(void)
{
	struct zone *zone;
	unsigned long n = 0;
	for_each_populated_zone(zone)
		n += zone->present_pages;
	return n;
}

/* A header this kernel accepts, for image_pages data pages in a stream of pages pages. */
int fill_header(struct swsusp_info *info, unsigned long image_pages, unsigned long pages)
{
	memset(info, 0, PAGE_SIZE);
	const int ret = arch_hibernation_header_save(info, 394);
	info->num_physpages = present_pages();
	info->image_pages = image_pages;
	info->pages = pages;
	info->size = pages * PAGE_SIZE;
	return ret;
}

/* Feeds the loader a header and, when given, one frame-number page: the result of the step after them. */
int load_stream(const struct swsusp_info *info, const unsigned long *pfns)
{
	struct snapshot_handle h = {};
	int ret;

	lock_system_sleep();
	ret = create_basic_memory_bitmaps();
	if (ret)
		goto out;
	ret = snapshot_write_next(&h);
	if (ret != (int)PAGE_SIZE)
		goto free;
	memcpy(h.buffer, info, PAGE_SIZE);
	ret = snapshot_write_next(&h);
	if (ret == (int)PAGE_SIZE && pfns) {
		memcpy(h.buffer, pfns, PAGE_SIZE);
		ret = snapshot_write_next(&h);
	}
free:
	swsusp_free();
	free_basic_memory_bitmaps();
out:
	unlock_system_sleep();
	return ret;
}

void image_header_checks(struct ktest *t)
{
	struct swsusp_info *info = (struct swsusp_info *)get_zeroed_page(GFP_KERNEL);
	unsigned long *pfns = (unsigned long *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, info && pfns);

	/* The architecture record needs 32 bytes. */
	KTEST_EXPECT_EQ(t, arch_hibernation_header_save(info, 31), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, arch_hibernation_header_save(info, 32), 0);
	KTEST_EXPECT_EQ(t, arch_hibernation_header_restore(info), 0);

	struct {
		const char *name;
		unsigned long magic_xor, physpages_delta, pfn, image_pages, pages;
		int result;
		bool second_frame = false; /* the frame of pfns itself follows the first */
	} cases[] = {
		{ "foreign architecture record", 1, 0, 0, 1, 3, -EPERM },
		{ "memory one page larger", 0, 1, 0, 1, 3, -EPERM },
		{ "frame outside memory", 0, 0, ~0UL >> 12, 1, 3, -EFAULT },
		{ "frame one past the last", 0, 0, 0, 1, 3, -EFAULT },
		/* Counts that do not fit together: the header itself is refused. */
		{ "no page for the frame numbers", 0, 0, 0, 1, 2, -EFAULT },
		{ "fewer pages than data pages", 0, 0, 0, 1, 1, -EFAULT },
		{ "no pages at all", 0, 0, 0, 0, 0, -EFAULT },
		{ "more data pages than memory", 0, 0, 0, ~0UL >> 1, ~0UL, -EFAULT },
		/* Frames in use here: the loader's own pages cannot land on them. */
		{ "two frames for two data pages", 0, 0, 0, 2, 4, (int)PAGE_SIZE, true },
		{ "more frames than data pages", 0, 0, 0, 1, 3, -EFAULT, true },
	};
	unsigned long max = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		if (zone_end_pfn(zone) > max)
			max = zone_end_pfn(zone);
	cases[3].pfn = max;

	for (const auto &c : cases) {
		KTEST_ASSERT(t, fill_header(info, c.image_pages, c.pages) == 0);
		((unsigned long *)info->uts)[3] ^= c.magic_xor;
		info->num_physpages += c.physpages_delta;
		memset(pfns, 0, PAGE_SIZE);
		pfns[0] = c.pfn;
		pfns[1] = BM_END_OF_MAP;
		if (c.second_frame) {
			pfns[0] = virt_to_pfn(info);
			pfns[1] = virt_to_pfn(pfns);
			pfns[2] = BM_END_OF_MAP;
		}
		KTEST_CASE_EQ(t, c.name, load_stream(info, pfns), c.result);
	}
	free_page((unsigned long)pfns);
	free_page((unsigned long)info);
}

/*
 * A whole image of one data page for a page of the suite's own, or one of
 * no data pages: taken, finalized twice (as a program may ask for the
 * restore twice), then the first safe pages handed out must all differ.
 */
void image_finalized_once(struct ktest *t)
{
	struct swsusp_info *info = (struct swsusp_info *)get_zeroed_page(GFP_KERNEL);
	unsigned long *pfns = (unsigned long *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, info && pfns);

	for (unsigned long copy = 0; copy < 2; copy++) {
		struct snapshot_handle h = {};
		unsigned long safe[8];

		lock_system_sleep();
		KTEST_ASSERT(t, create_basic_memory_bitmaps() == 0);
		KTEST_EXPECT_EQ(t, fill_header(info, copy, 1 + 2 * copy), 0);
		pfns[0] = virt_to_pfn(pfns);
		pfns[1] = BM_END_OF_MAP;
		int ret = snapshot_write_next(&h);
		if (ret == (int)PAGE_SIZE) {
			memcpy(h.buffer, info, PAGE_SIZE);
			ret = snapshot_write_next(&h);
		}
		for (unsigned long page = 0; page < 2 * copy && ret == (int)PAGE_SIZE; page++) {
			memcpy(h.buffer, pfns, PAGE_SIZE);
			ret = snapshot_write_next(&h);
		}
		KTEST_EXPECT_EQ(t, ret, copy ? 0 : (int)PAGE_SIZE);
		if (!copy)
			KTEST_EXPECT_EQ(t, snapshot_write_next(&h), 0);
		KTEST_CASE_EQ(t, copy ? "one data page: loaded" : "no data pages: not loaded",
			      snapshot_image_loaded(&h), (int)copy);
		snapshot_write_finalize(&h);
		snapshot_write_finalize(&h);
		bool distinct = true;
		for (unsigned int i = 0; i < ARRAY_SIZE(safe); i++) {
			safe[i] = get_safe_page(GFP_ATOMIC);
			for (unsigned int j = 0; j < i; j++)
				distinct = distinct && safe[i] && safe[j] != safe[i];
		}
		KTEST_CASE_EQ(t, "safe pages handed out once", distinct, true);
		swsusp_free();
		free_basic_memory_bitmaps();
		unlock_system_sleep();
	}
	free_page((unsigned long)pfns);
	free_page((unsigned long)info);
}

/* Frame numbers for fewer pages than the image has: refused, and a program's retry is refused too. */
void image_without_frames_stays_refused(struct ktest *t)
{
	struct swsusp_info *info = (struct swsusp_info *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, info);
	struct snapshot_handle h = {};

	lock_system_sleep();
	KTEST_ASSERT(t, create_basic_memory_bitmaps() == 0);
	KTEST_EXPECT_EQ(t, fill_header(info, 1, 3), 0);
	KTEST_EXPECT_EQ(t, snapshot_write_next(&h), (int)PAGE_SIZE);
	memcpy(h.buffer, info, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, snapshot_write_next(&h), (int)PAGE_SIZE);
	memset(h.buffer, 0, PAGE_SIZE);
	*(unsigned long *)h.buffer = BM_END_OF_MAP;
	KTEST_CASE_EQ(t, "no frame for the data page", snapshot_write_next(&h), -EFAULT);
	KTEST_CASE_EQ(t, "written again", snapshot_write_next(&h), -EFAULT);
	KTEST_EXPECT_EQ(t, snapshot_image_loaded(&h), 0);
	swsusp_free();
	free_basic_memory_bitmaps();
	unlock_system_sleep();
	free_page((unsigned long)info);
}

KTEST_SUITE(hibernate_image, KTEST_CASE(image_header_checks), KTEST_CASE(image_finalized_once),
	    KTEST_CASE(image_without_frames_stays_refused));

/* ---- the swap image reader ---- */

/*
 * An image of one data page, laid out on a disk of the suite's own the way
 * the writer lays it out: the swap header page at block 0, one map page at
 * block 1, then the stream's blocks (the image header, the frame numbers
 * and the data page, or LZO records of the pages after the header).
 */
class [[nodiscard]] DiskImage {
public:
	static constexpr unsigned int PAGES = 64;

	DiskImage() : disk_(PAGES, false, 1)
	{
		target_ = (char *)get_zeroed_page(GFP_KERNEL);
		stream_ = (char *)vzalloc(2 * PAGE_SIZE);
		cmp_ = (char *)vzalloc(8 * PAGE_SIZE);
		wrk_ = vzalloc(LZO1X_1_11_MEM_COMPRESS);
	}
	~DiskImage()
	{
		vfree(wrk_);
		vfree(cmp_);
		vfree(stream_);
		free_page((unsigned long)target_);
	}
	DiskImage(const DiskImage &) = delete;
	DiskImage &operator=(const DiskImage &) = delete;
	bool ok() const { return disk_.ok() && target_ && stream_ && cmp_ && wrk_; }
	dev_t dev() const { return disk_.dev(); }
	char *block(unsigned long b) const { return disk_.data() + b * PAGE_SIZE; }
	char *target() const { return target_; }

	/* Lays the image out; the CRC is over the pages after the image header. */
	void write(bool compressed, u32 crc_xor = 0)
	{
		memset(disk_.data(), 0, PAGES * PAGE_SIZE);
		ktest_swap::write_header(block(0), PAGES - 1);
		strscpy(target_, "the page as saved", PAGE_SIZE);

		struct swsusp_info *info = (struct swsusp_info *)block(2);
		arch_hibernation_header_save(info, 394);
		info->num_physpages = present_pages();
		info->image_pages = 1;
		info->pages = 3;
		info->size = 3 * PAGE_SIZE;

		unsigned long *pfns = (unsigned long *)stream_;
		memset(stream_, 0, 2 * PAGE_SIZE);
		pfns[0] = virt_to_pfn(target_);
		pfns[1] = BM_END_OF_MAP;
		strscpy(stream_ + PAGE_SIZE, "the page as loaded", PAGE_SIZE);

		sector_t *map = (sector_t *)block(1);
		map[0] = 2;
		unsigned int next = 3;
		if (compressed) {
			unsigned long len = 0;
			lzo1x_1_11_compress((const unsigned char *)stream_, 2 * PAGE_SIZE, (unsigned char *)cmp_ + 8, &len,
					    wrk_);
			*(u64 *)cmp_ = len;
			record_len_ = block(3);
			for (unsigned long off = 0; off < 8 + len; off += PAGE_SIZE, next++) {
				memcpy(block(next), cmp_ + off, PAGE_SIZE);
				map[next - 2] = next;
			}
		} else {
			memcpy(block(3), stream_, 2 * PAGE_SIZE);
			map[1] = 3;
			map[2] = 4;
		}
		/* The header's tail, as the writer stamps it. */
		char *h = block(0);
		memcpy(h + 4076, "SWAPSPACE2", 10);
		memcpy(h + 4086, "S1SUSPEND", 10);
		*(u64 *)(h + 4064) = 1;
		*(u32 *)(h + 4072) = compressed ? SF_CRC32_MODE : SF_NOCOMPRESS_MODE;
		*(u32 *)(h + 4060) = crc32_le(0, stream_, 2 * PAGE_SIZE) ^ crc_xor;
	}
	/* The length field of the compressed record. */
	u64 *record_len() const { return (u64 *)record_len_; }

private:
	ktest_swap::Disk disk_;
	char *target_ = nullptr;
	char *stream_ = nullptr;
	char *cmp_ = nullptr;
	void *wrk_ = nullptr;
	char *record_len_ = nullptr;
};

/* Checks for the image and loads it: the load's result, or the check's; what the loader left for the jump in *pbe. */
int check_and_read(dev_t dev, const char *target, char *loaded, size_t size)
{
	const dev_t saved = swsusp_resume_device;
	unsigned int flags = 0;
	int ret;

	lock_system_sleep();
	swsusp_resume_device = dev;
	ret = swsusp_check();
	if (ret)
		goto out;
	ret = create_basic_memory_bitmaps();
	if (!ret) {
		ret = swsusp_read(&flags);
		loaded[0] = 0;
		for (struct pbe *p = restore_pblist; p; p = p->next)
			if (p->orig_address == target)
				strscpy(loaded, (const char *)p->address, size);
		swsusp_free();
		free_basic_memory_bitmaps();
	}
	swsusp_close(FMODE_READ);
out:
	swsusp_resume_device = saved;
	unlock_system_sleep();
	return ret;
}

int check_and_read(DiskImage &img, char *loaded, size_t size)
{
	return check_and_read(img.dev(), img.target(), loaded, size);
}

/* Plain and compressed images load the page for its own frame; the signature is consumed once. */
void swap_image_loads(struct ktest *t)
{
	DiskImage img;
	KTEST_ASSERT(t, img.ok());
	for (int i = 0; i < 2; i++) {
		const bool compressed = i;
		char loaded[64];

		img.write(compressed);
		KTEST_CASE_EQ(t, compressed ? "compressed" : "plain", check_and_read(img, loaded, sizeof(loaded)), 0);
		KTEST_EXPECT_STREQ(t, loaded, "the page as loaded");
		KTEST_EXPECT_STREQ(t, img.target(), "the page as saved");
		/* The swap signature is back, the rest of the header page as it was. */
		KTEST_EXPECT(t, !memcmp(img.block(0) + 4086, "SWAPSPACE2", 10));
		KTEST_EXPECT_EQ(t, check_and_read(img, loaded, sizeof(loaded)), -EINVAL);
	}
}

/* What the reader refuses: each fault on an otherwise good image. */
void swap_image_refusals(struct ktest *t)
{
	DiskImage img;
	KTEST_ASSERT(t, img.ok());
	char loaded[64];

	static const struct {
		const char *name;
		bool compressed;
		int fault;
		int result;
	} cases[] = {
		{ "no map page", false, 0, -EINVAL },
		{ "map chain ends early", false, 1, -EFAULT },
		{ "checksum off by a bit", true, 2, -ENODATA },
		{ "record length 0", true, 3, -1 },
		{ "record length one over the worst case", true, 4, -1 },
		{ "data ends inside a record", true, 5, -1 },
		{ "plain image without checksum", false, 6, 0 },
		/* Block numbers past the device: their sector numbers wrap onto blocks 4 and 1. */
		{ "data block past the device", false, 7, -EFAULT },
		{ "first map page past the device", false, 8, -EFAULT },
		{ "map chain that loops back", false, 9, -EFAULT },
	};
	for (const auto &c : cases) {
		img.write(c.compressed, c.fault == 2 ? 1u : 0u);
		char *h = img.block(0);
		switch (c.fault) {
		case 0:
			*(u64 *)(h + 4064) = 0;
			break;
		case 1:
			((sector_t *)img.block(1))[2] = 0;
			break;
		case 3:
			*img.record_len() = 0;
			break;
		case 4:
			*img.record_len() = 139332;
			break;
		case 5:
			/* The record claims more blocks than the map lists. */
			*img.record_len() = 3 * PAGE_SIZE;
			break;
		case 6:
			*(u32 *)(h + 4060) ^= 1; /* no checksum flag: not compared */
			break;
		case 7:
			((sector_t *)img.block(1))[2] = (1UL << 61) + 4;
			break;
		case 8:
			*(u64 *)(h + 4064) = (1UL << 61) + 1;
			break;
		case 9:
			((sector_t *)img.block(1))[511] = 1;
			break;
		}
		KTEST_CASE_EQ(t, c.name, check_and_read(img, loaded, sizeof(loaded)), c.result);
	}
}

/*
 * A compressed image whose data ends inside a record, just where the
 * reader's first pass stops because its read-ahead is full (8192 pages,
 * with this much memory free): the end is found with no read in flight.
 * Frame numbers, then records of one page each (two blocks) up to that end.
 */
void swap_image_cut_after_full_read_ahead(struct ktest *t)
{
	constexpr unsigned int RING = 8192, DATA = RING / 2 + 16, META = DIV_ROUND_UP(DATA, 512);
	constexpr unsigned int MAPS = DIV_ROUND_UP(1 + RING, 511), FIRST = 1 + MAPS, BLOCKS = FIRST + 1 + RING;
	if (global_page_state(NR_FREE_PAGES) < 2 * RING + DATA + BLOCKS + 4096)
		KTEST_SKIP(t, "needs the read-ahead at its largest: not enough free memory");
	ktest_swap::Disk disk(BLOCKS, false, 2);
	char *unc = (char *)vzalloc(META * PAGE_SIZE);
	char *cmp = (char *)vzalloc(META * PAGE_SIZE * 2);
	void *wrk = vzalloc(LZO1X_1_11_MEM_COMPRESS);
	KTEST_ASSERT(t, disk.ok() && unc && cmp && wrk);
	char *const d = disk.data();

	ktest_swap::write_header(d, BLOCKS - 1);
	memcpy(d + 4076, "SWAPSPACE2", 10);
	memcpy(d + 4086, "S1SUSPEND", 10);
	*(u64 *)(d + 4064) = 1;
	*(u32 *)(d + 4072) = 0; /* compressed, no checksum */
	for (unsigned int m = 0; m < MAPS; m++) {
		sector_t *map = (sector_t *)(d + (1 + m) * PAGE_SIZE);
		for (unsigned int e = 0; e < 511 && m * 511 + e < 1 + RING; e++)
			map[e] = FIRST + m * 511 + e;
		map[511] = m + 1 < MAPS ? 2 + m : 0;
	}
	KTEST_EXPECT_EQ(t, fill_header((struct swsusp_info *)(d + FIRST * PAGE_SIZE), DATA, 1 + META + DATA), 0);

	/* The frame numbers: the disk's own pages. */
	unsigned long *pfns = (unsigned long *)unc;
	for (unsigned int i = 0; i < DATA; i++)
		pfns[i] = vmalloc_to_pfn(d + i * PAGE_SIZE);
	pfns[DATA] = BM_END_OF_MAP;
	unsigned long len = 0;
	lzo1x_1_11_compress((unsigned char *)unc, META * PAGE_SIZE, (unsigned char *)cmp + 8, &len, wrk);
	*(u64 *)cmp = len;
	unsigned int block = FIRST + 1;
	for (unsigned long off = 0; off < 8 + len; off += PAGE_SIZE)
		memcpy(d + block++ * PAGE_SIZE, cmp + off, PAGE_SIZE);

	/* One page that does not compress, as one record of two blocks, up to the end of the data. */
	u32 x = 2463534242u;
	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		((u32 *)unc)[i] = x;
	}
	lzo1x_1_11_compress((unsigned char *)unc, PAGE_SIZE, (unsigned char *)cmp + 8, &len, wrk);
	*(u64 *)cmp = len;
	KTEST_ASSERT(t, DIV_ROUND_UP(8 + len, PAGE_SIZE) == 2);
	const unsigned int end = FIRST + 1 + RING;
	for (; block + 2 <= end; block += 2)
		memcpy(d + block * PAGE_SIZE, cmp, 2 * PAGE_SIZE);
	if (block < end)
		memcpy(d + block * PAGE_SIZE, cmp, PAGE_SIZE); /* the first block of one more */
	else
		*(u64 *)(d + (block - 2) * PAGE_SIZE) = 2 * PAGE_SIZE; /* the last one claims a third block */

	char loaded[8];
	KTEST_CASE_EQ(t, "cut record", check_and_read(disk.dev(), nullptr, loaded, sizeof(loaded)), -1);
	vfree(wrk);
	vfree(cmp);
	vfree(unc);
}

/* Putting the swap signature back needs the image's signature there. */
void swap_unmark(struct ktest *t)
{
	DiskImage img;
	KTEST_ASSERT(t, img.ok());
	img.write(false);
	const dev_t saved = swsusp_resume_device;

	lock_system_sleep();
	swsusp_resume_device = img.dev();
	/* The reader's device, open as after a check. */
	int ret = swsusp_check();
	KTEST_EXPECT_EQ(t, ret, 0);
	if (!ret) {
		memcpy(img.block(0) + 4086, "S1SUSPEND", 10);
		KTEST_EXPECT_EQ(t, swsusp_unmark(), 0);
		KTEST_EXPECT(t, !memcmp(img.block(0) + 4086, "SWAPSPACE2", 10));
		KTEST_EXPECT_EQ(t, swsusp_unmark(), -ENODEV);
		/* A header that cannot be read is not taken for one without the signature. */
		memcpy(img.block(0) + 4086, "S1SUSPEND", 10);
		WRITE_ONCE(ktest_swap::ram_fail_io, true);
		KTEST_CASE_EQ(t, "header unreadable", swsusp_unmark(), -EIO);
		WRITE_ONCE(ktest_swap::ram_fail_io, false);
		KTEST_EXPECT(t, !memcmp(img.block(0) + 4086, "S1SUSPEND", 10));
		swsusp_close(FMODE_READ);
		/* As after the writer, which released the device before the machine slept. */
		KTEST_CASE_EQ(t, "device released", swsusp_unmark(), 0);
		KTEST_EXPECT(t, !memcmp(img.block(0) + 4086, "SWAPSPACE2", 10));
	}
	swsusp_resume_device = saved;
	unlock_system_sleep();
}

KTEST_SUITE(hibernate_swap, KTEST_CASE(swap_image_loads), KTEST_CASE(swap_image_refusals),
	    KTEST_CASE(swap_image_cut_after_full_read_ahead), KTEST_CASE(swap_unmark));

/* ---- from user space ---- */

void user_program_files(struct ktest *t)
{
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "hibernate_files: state and modes", "hibernate_files: sizes",
					     "hibernate_files: snapshot device", "hibernate_files: passed", nullptr };
	ktest_uprog::check_run(t, { "hibernate_files", args, lines });
}

void user_program_files_disabled(struct ktest *t)
{
	if (!ktest_named("hibernate_off"))
		KTEST_SKIP(t, "needs nohibernate on the command line: runs when named (ktest=hibernate_off)");
	const char *const args[] = { "disabled", nullptr };
	static const char *const lines[] = { "hibernate_files: disabled", "hibernate_files: passed", nullptr };
	ktest_uprog::check_run(t, { "hibernate_files", args, lines });
}

/* A program's own hibernation and restore through the snapshot device. */
void user_program_snapshot_cycle(struct ktest *t)
{
	if (!ktest_named("hibernate_device"))
		KTEST_SKIP(t, "freezes and restores the whole machine: runs when named (ktest=hibernate_device)");
	const char *const args[] = { nullptr };
	/*
	 * What the program printed after the copy is gone with the rest of that
	 * memory (its lines "image read" and "image written" are on the console
	 * only): the output kept is that of the restored program.
	 */
	static const char *const lines[] = { "snapshot_cycle: restored", "snapshot_cycle: passed", nullptr };
	/* The runner waits for the program: the freezer need not wait for it. */
	freezer_do_not_count();
	ktest_uprog::check_run(t, { "snapshot_cycle", args, lines });
	freezer_count();
}

/*
 * The boot options: "resume=" names the device the start-up looks at (no
 * image there, the number stays), "noresume" anywhere on the line keeps it
 * from looking at all. Each boot names its expectation in "hibresume=".
 */
char hib_resume_want[16];

int __init hibresume_setup(char *str)
{
	strscpy(hib_resume_want, str, sizeof(hib_resume_want));
	return 1;
}
__setup("hibresume=", hibresume_setup);

void user_program_resume_option(struct ktest *t)
{
	if (!ktest_named("hibernate_resume_opt"))
		KTEST_SKIP(t, "needs resume= on the command line: runs when named (ktest=hibernate_resume_opt)");
	const char *const args[] = { "resume", hib_resume_want, nullptr };
	static const char *const lines[] = { "hibernate_files: resume device", "hibernate_files: passed", nullptr };
	ktest_uprog::check_run(t, { "hibernate_files", args, lines });
}

KTEST_SUITE(hibernate_files, KTEST_CASE(user_program_files));
KTEST_SUITE(hibernate_resume_opt, KTEST_CASE(user_program_resume_option));
KTEST_SUITE(hibernate_device, KTEST_CASE(user_program_snapshot_cycle));
KTEST_SUITE(hibernate_off, KTEST_CASE(user_program_files_disabled));

/* ---- a whole hibernation and its restore ---- */

/*
 * A device that changes memory in the saving kernel after the copy (its
 * thaw callback) and counts the restore callback of the restored one.
 */
struct Witness {
	struct device dev;
	char *page;	  /* written by thaw: the restored kernel must see the old text */
	int thawed;	  /* counted after the copy: lost by a real restore */
	int restored;	  /* counted in the restored kernel */
	int frozen;	  /* counted before the copy: kept */
};
constinit Witness witness;

int witness_freeze(struct device *)
{
	witness.frozen++;
	return 0;
}

int witness_thaw(struct device *)
{
	witness.thawed++;
	strscpy(witness.page, "changed after the copy", PAGE_SIZE);
	return 0;
}

int witness_restore(struct device *)
{
	witness.restored++;
	return 0;
}

const struct dev_pm_ops witness_pm_ops = {
	.freeze = witness_freeze,
	.thaw = witness_thaw,
	.restore = witness_restore,
};

const struct device_type witness_type = {
	.name = "hib_witness",
	.pm = &witness_pm_ops,
};

void witness_release(struct device *) {}

void test_resume_restores_memory(struct ktest *t)
{
	if (!ktest_named("hibernate_restore"))
		KTEST_SKIP(t, "hibernates the whole machine: runs when named (ktest=hibernate_restore)");

	/* Zero pages compress to nearly nothing: the disk's own memory costs the image little. */
	ktest_swap::Area area(16384);
	KTEST_ASSERT(t, area.ok());

	memset(&witness, 0, sizeof(witness));
	witness.page = (char *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, witness.page);
	strscpy(witness.page, "as at the copy", PAGE_SIZE);
	device_initialize(&witness.dev);
	witness.dev.release = witness_release;
	witness.dev.type = &witness_type;
	dev_set_name(&witness.dev, "hib_witness");
	KTEST_ASSERT(t, device_add(&witness.dev) == 0);

	const int saved_mode = hibernation_mode;
	const dev_t saved_dev = swsusp_resume_device;
	hibernation_mode = 5; /* test_resume */
	swsusp_resume_device = area.disk().dev();

	freezer_do_not_count();
	const int ret = hibernate();
	freezer_count();

	hibernation_mode = saved_mode;
	swsusp_resume_device = saved_dev;

	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, in_suspend, 0);
	KTEST_EXPECT_EQ(t, witness.frozen, 1);
	KTEST_EXPECT_EQ(t, witness.thawed, 0);
	KTEST_EXPECT_EQ(t, witness.restored, 1);
	KTEST_EXPECT_STREQ(t, witness.page, "as at the copy");

	device_del(&witness.dev);
	put_device(&witness.dev);
	free_page((unsigned long)witness.page);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

KTEST_SUITE(hibernate_restore, KTEST_CASE(test_resume_restores_memory));

/* ---- a restore whose quiesce of the devices fails ---- */

struct QuiesceDev {
	struct device dev;
	bool fail; /* its freeze callback refuses */
	int frozen, thawed, completed;
};
constinit QuiesceDev qdevs[2];

QuiesceDev *qdev(struct device *dev)
{
	return container_of(dev, QuiesceDev, dev);
}

void qdev_complete(struct device *dev)
{
	qdev(dev)->completed++;
}

int qdev_freeze(struct device *dev)
{
	qdev(dev)->frozen++;
	return qdev(dev)->fail ? -EIO : 0;
}

int qdev_thaw(struct device *dev)
{
	qdev(dev)->thawed++;
	return 0;
}

const struct dev_pm_ops qdev_pm_ops = {
	.complete = qdev_complete,
	.freeze = qdev_freeze,
	.thaw = qdev_thaw,
};

const struct device_type qdev_type = {
	.name = "hib_quiesce",
	.pm = &qdev_pm_ops,
};

/*
 * The jump into a loaded image is abandoned when a device refuses to be
 * quiesced: the boot kernel goes on, and every device the quiesce reached
 * must be back (thawed if it was quiesced, completed if it was prepared).
 */
void failed_quiesce_brings_devices_back(struct ktest *t)
{
	if (!ktest_named("hibernate_quiesce"))
		KTEST_SKIP(t, "takes every device through a quiesce: runs when named (ktest=hibernate_quiesce)");

	/* Quiesced in reverse order of registration: the second first, then the first refuses. */
	memset(qdevs, 0, sizeof(qdevs));
	qdevs[0].fail = true;
	for (unsigned int i = 0; i < 2; i++) {
		device_initialize(&qdevs[i].dev);
		qdevs[i].dev.release = witness_release;
		qdevs[i].dev.type = &qdev_type;
		dev_set_name(&qdevs[i].dev, "hib_quiesce%u", i);
		KTEST_ASSERT(t, device_add(&qdevs[i].dev) == 0);
	}

	lock_system_sleep();
	lock_device_hotplug();
	const int ret = hibernation_restore(0);
	unlock_device_hotplug();
	unlock_system_sleep();

	KTEST_EXPECT_EQ(t, ret, -EIO);
	KTEST_EXPECT_EQ(t, qdevs[1].frozen, 1);
	KTEST_EXPECT_EQ(t, qdevs[1].thawed, 1);
	KTEST_EXPECT_EQ(t, qdevs[0].frozen, 1);
	KTEST_EXPECT_EQ(t, qdevs[0].thawed, 0);
	for (unsigned int i = 0; i < 2; i++) {
		KTEST_CASE_EQ(t, "completed", qdevs[i].completed, 1);
		KTEST_EXPECT(t, !qdevs[i].dev.power.is_prepared);
		device_del(&qdevs[i].dev);
		put_device(&qdevs[i].dev);
	}
}

KTEST_SUITE(hibernate_quiesce, KTEST_CASE(failed_quiesce_brings_devices_back));

} // namespace
