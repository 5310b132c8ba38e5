/* I/O iterators: walking, copying, inspection and pinning, for every kind. */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "host_prefix.h"
#include <varno/uio.h>
#include <varno/uaccess.h>
#include <varno/mm.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/pipe_fs_i.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "segments.h"

extern "C" {
extern unsigned long iov_test_fault_start, iov_test_fault_end;
extern mm_segment_t iov_test_fs;
extern int iov_test_gup_max, iov_test_gup_error, iov_test_page_refs, iov_test_warnings;
extern int iov_test_pages_live, iov_test_page_alloc_left, iov_test_releases;
extern char iov_test_log[4096];
extern int iov_test_copies_faults_off, iov_test_migrate_disabled;
}

namespace {

using Pos = std::tuple<long, size_t, unsigned long, size_t>;

class IovIterTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		iov_test_fault_start = iov_test_fault_end = 0;
		iov_test_fs = USER_DS;
		iov_test_gup_max = 1 << 30;
		iov_test_gup_error = 0;
		iov_test_page_refs = 0;
		iov_test_warnings = 0;
		live = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(slab_host_live_objects(), live);
		EXPECT_EQ(iov_test_warnings, 0);
	}
	long live;
};

const Kind all_kinds[] = { USER, KERN, PAGES };

int iov_iter_warnings_and_reset()
{
	int n = iov_test_warnings;
	iov_test_warnings = 0;
	return n;
}

TEST_F(IovIterTest, CopyToIterWalksSegments)
{
	const struct {
		std::vector<size_t> lens;
		size_t bytes, copied;
		Pos after;
	} cases[] = {
		/* 10, 0, 200: the empty one is skipped, the third left 90 bytes in */
		{ { 10, 0, 200 }, 100, 100, { 2, 90, 1, 110 } },
		/* exactly to a segment's end: the next is current at 0 */
		{ { 10, 20, 30 }, 30, 30, { 2, 0, 1, 30 } },
		{ { 10, 20, 30 }, 10, 10, { 1, 0, 2, 50 } },
		/* the request is cut to the count; the last segment is stepped over */
		{ { 10, 20 }, 100, 30, { 2, 0, 0, 0 } },
		{ { 0, 0, 5 }, 2, 2, { 2, 2, 1, 3 } },
		{ { 10 }, 0, 0, { 0, 0, 1, 10 } },
		/* within the current segment: one step that stays in it, or ends the last one */
		{ { 10, 20, 30 }, 4, 4, { 0, 4, 3, 56 } },
		{ { 10 }, 1, 1, { 0, 1, 1, 9 } },
		{ { 10 }, 10, 10, { 1, 0, 0, 0 } },
	};
	for (Kind k : all_kinds)
		for (const auto &c : cases) {
			Segments s(k, c.lens);
			iov_iter i = s.iter(READ);
			std::vector<unsigned char> src(c.bytes);
			for (size_t b = 0; b < c.bytes; b++)
				src[b] = (unsigned char)(b + 1);
			EXPECT_EQ(copy_to_iter(src.data(), c.bytes, &i), c.copied) << kind_name(k);
			EXPECT_EQ(s.where(i), c.after) << kind_name(k) << " " << c.bytes;
			/* the bytes landed in order across the segments */
			size_t b = 0;
			for (size_t n = 0; n < c.lens.size() && b < c.copied; n++)
				for (size_t o = 0; o < c.lens[n] && b < c.copied; o++, b++)
					ASSERT_EQ(s.seg(n)[o], src[b]) << kind_name(k) << " byte " << b;
		}
}

TEST_F(IovIterTest, UserFaultEndsTheCopy)
{
	const struct {
		std::vector<size_t> lens;
		size_t fault_seg, fault_off; /* first faulting byte */
		size_t bytes, copied;
		Pos after;
	} cases[] = {
		/* 4 bytes into the 10-byte second piece: earlier pieces and those 4 count */
		{ { 5, 10, 20 }, 1, 4, 35, 9, { 1, 4, 2, 26 } },
		{ { 5, 10, 20 }, 0, 0, 35, 0, { 0, 0, 3, 35 } },
		{ { 5, 10, 20 }, 2, 0, 35, 15, { 2, 0, 1, 20 } },
		/* a fault past the request changes nothing */
		{ { 5, 10, 20 }, 2, 5, 20, 20, { 2, 5, 1, 15 } },
		/* requests within the first segment: the bytes before the fault count, and only those */
		{ { 20, 5 }, 0, 6, 10, 6, { 0, 6, 2, 19 } },
		{ { 20, 5 }, 0, 0, 10, 0, { 0, 0, 2, 25 } },
		{ { 20 }, 0, 19, 20, 19, { 0, 19, 1, 1 } },
	};
	for (const auto &c : cases) {
		for (int op = 0; op < 3; op++) {
			Segments s(USER, c.lens);
			iov_test_fault_start = (unsigned long)(s.seg(c.fault_seg) + c.fault_off);
			iov_test_fault_end = iov_test_fault_start + 4096;
			iov_iter i = s.iter(op == 0 ? READ : WRITE);
			std::vector<unsigned char> buf(c.bytes, 0x5a);
			size_t got = op == 0 ? copy_to_iter(buf.data(), c.bytes, &i)
				   : op == 1 ? copy_from_iter(buf.data(), c.bytes, &i)
					     : iov_iter_zero(c.bytes, &i);
			EXPECT_EQ(got, c.copied) << "op " << op;
			EXPECT_EQ(s.where(i), c.after) << "op " << op;
		}
	}
}

TEST_F(IovIterTest, RangePastTheLimitIsRefused)
{
	/* The limit ends 4 bytes into the first segment: within it or across segments, nothing moves. */
	const struct {
		std::vector<size_t> lens;
		size_t bytes;
	} cases[] = {
		{ { 10 }, 6 },
		{ { 10, 10 }, 8 },
		{ { 10, 10 }, 15 },
	};
	for (const auto &c : cases) {
		for (int op = 0; op < 2; op++) {
			Segments s(USER, c.lens);
			iov_test_fs = MAKE_MM_SEG((unsigned long)s.seg(0) + 4);
			iov_iter i = s.iter(op == 0 ? READ : WRITE);
			const Pos before = s.where(i);
			std::vector<unsigned char> buf(c.bytes, 0x5a);
			size_t got = op == 0 ? copy_to_iter(buf.data(), c.bytes, &i)
					     : copy_from_iter(buf.data(), c.bytes, &i);
			iov_test_fs = USER_DS;
			EXPECT_EQ(got, 0u) << "op " << op << " " << c.bytes;
			EXPECT_EQ(s.where(i), before) << "op " << op << " " << c.bytes;
			/* neither side was touched */
			EXPECT_EQ(op == 0 ? s.seg(0)[0] : buf[0], op == 0 ? 0 : 0x5a) << "op " << op << " " << c.bytes;
		}
	}
}

TEST_F(IovIterTest, AdvanceAndRevertAcrossSegments)
{
	/* segments 3, 0, 5, 4 (12 bytes); each step is +advance or -revert */
	const struct {
		std::vector<long> steps;
		Pos after;
	} cases[] = {
		{ { 2 }, { 0, 2, 4, 10 } },
		/* the first segment consumed to its end: the empty one is current */
		{ { 3 }, { 1, 0, 3, 9 } },
		{ { 4 }, { 2, 1, 2, 8 } },
		{ { 8 }, { 3, 0, 1, 4 } },
		{ { 12 }, { 4, 0, 0, 0 } },
		{ { 50 }, { 4, 0, 0, 0 } },
		{ { 4, -1 }, { 2, 0, 2, 9 } },
		/* back over the segment start: across the empty one into the first */
		{ { 4, -2 }, { 0, 2, 4, 10 } },
		{ { 9, -9 }, { 0, 0, 4, 12 } },
		{ { 12, -12 }, { 0, 0, 4, 12 } },
		{ { 12, -4 }, { 3, 0, 1, 4 } },
		{ { 12, -5 }, { 2, 4, 2, 5 } },
		{ { 6, 0, -0 }, { 2, 3, 2, 6 } },
		{ { 5, -3, 7 }, { 3, 1, 1, 3 } },
	};
	for (Kind k : all_kinds)
		for (const auto &c : cases) {
			Segments s(k, { 3, 0, 5, 4 });
			iov_iter i = s.iter(WRITE);
			std::string desc;
			for (long st : c.steps) {
				desc += std::to_string(st) + " ";
				if (st >= 0)
					iov_iter_advance(&i, st);
				else
					iov_iter_revert(&i, -st);
			}
			EXPECT_EQ(s.where(i), c.after) << kind_name(k) << ": " << desc;
		}
}

TEST_F(IovIterTest, CopyFromIterAndZero)
{
	for (Kind k : all_kinds) {
		Segments s(k, { 4, 6 });
		for (size_t b = 0; b < 4; b++)
			s.seg(0)[b] = 'a' + b;
		for (size_t b = 0; b < 6; b++)
			s.seg(1)[b] = 'A' + b;
		iov_iter i = s.iter(WRITE);
		char buf[16] = {};
		EXPECT_EQ(copy_from_iter(buf, 3, &i), 3u);
		EXPECT_EQ(copy_from_iter_nocache(buf + 3, 3, &i), 3u);
		EXPECT_STREQ(buf, "abcdAB") << kind_name(k);

		/*
		 * the atomic copy does not move the iterator; from user memory it
		 * copies with page faults disabled (a fault ends it short), and
		 * leaves faults and migration as they were
		 */
		Segments dst(KERN, { 100 });
		iov_test_copies_faults_off = 0;
		EXPECT_EQ(iov_iter_copy_from_user_atomic(virt_to_page(dst.seg(0)), &i,
							 (unsigned long)dst.seg(0) & 4095, 10),
			  4u);
		EXPECT_EQ(memcmp(dst.seg(0), "CDEF", 4), 0);
		EXPECT_EQ(s.where(i), (Pos{ 1, 2, 1, 4 }));
		if (k == USER)
			EXPECT_GE(iov_test_copies_faults_off, 1);
		EXPECT_EQ(iov_test_migrate_disabled, 0);

		iov_iter z = s.iter(READ);
		iov_iter_advance(&z, 2);
		EXPECT_EQ(iov_iter_zero(5, &z), 5u);
		EXPECT_EQ(memcmp(s.seg(0), "ab\0\0", 4), 0) << kind_name(k);
		EXPECT_EQ(memcmp(s.seg(1), "\0\0\0DEF", 6), 0) << kind_name(k);
	}
}

TEST_F(IovIterTest, PageCopies)
{
	for (Kind k : all_kinds) {
		Segments s(k, { 5, 5 });
		Segments page(KERN, { 4096 });
		struct page *pg = virt_to_page(page.seg(0));
		memcpy(page.seg(0) + 100, "0123456789", 10);
		iov_iter i = s.iter(READ);
		EXPECT_EQ(copy_page_to_iter(pg, 100, 7, &i), 7u);
		EXPECT_EQ(memcmp(s.seg(0), "01234", 5), 0);
		EXPECT_EQ(memcmp(s.seg(1), "56", 2), 0);
		iov_iter w = s.iter(WRITE);
		EXPECT_EQ(copy_page_from_iter(pg, 2000, 20, &w), 10u);
		EXPECT_EQ(memcmp(page.seg(0) + 2000, "0123456\0\0\0", 10), 0) << kind_name(k);
	}
}

TEST_F(IovIterTest, Inspection)
{
	const struct {
		Kind kind;
		std::vector<size_t> lens;
		size_t first_offset;
		size_t advance;
		size_t single;
		unsigned long align; /* iov_iter_alignment within a page */
		int npages;
	} cases[] = {
		{ USER, { 512, 512 }, 0, 0, 512, 512 | 519, 2 },
		{ KERN, { 512, 512 }, 0, 0, 512, 512 | 519, 2 },
		{ PAGES, { 512, 512 }, 0, 0, 512, 512 | 519, 2 },
		{ USER, { 100 }, 4090, 0, 100, 4090 | 100, 2 },
		{ KERN, { 100, 3 }, 0, 40, 60, 40 | 60 | 107 | 3, 2 },
		{ USER, { 8192 }, 0, 0, 8192, 0, 2 },
		{ USER, { 8192 }, 1, 0, 8192, 1, 3 },
		{ PAGES, { 10, 0, 20 }, 0, 10, 0, 24 | 20, 1 },
	};
	for (const auto &c : cases) {
		Segments s(c.kind, c.lens, c.first_offset);
		iov_iter i = s.iter(WRITE);
		iov_iter_advance(&i, c.advance);
		EXPECT_EQ(iov_iter_single_seg_count(&i), c.single) << kind_name(c.kind);
		EXPECT_EQ(iov_iter_alignment(&i) & 0xfff, c.align) << kind_name(c.kind);
		EXPECT_EQ(iov_iter_npages(&i, 100), c.npages) << kind_name(c.kind);
		EXPECT_EQ(iov_iter_npages(&i, 1), 1);
	}

	/* gap alignment: later starts and short pieces' remaining counts */
	Segments s(KERN, { 16, 32, 64 });
	iov_iter i = s.iter(WRITE);
	unsigned long a1 = (unsigned long)s.seg(1), a2 = (unsigned long)s.seg(2);
	EXPECT_EQ(iov_iter_gap_alignment(&i), a1 | a2 | 112 | 96);
	iov_iter_advance(&i, 48);
	EXPECT_EQ(iov_iter_gap_alignment(&i), 0u);
	iov_iter_advance(&i, 64);
	EXPECT_EQ(iov_iter_gap_alignment(&i), 0u);
	EXPECT_EQ(iov_iter_npages(&i, 4), 0);
}

TEST_F(IovIterTest, GetPages)
{
	struct page *pages[4];
	size_t start;
	{
		/* a user range 100 bytes into a page, one page at most */
		Segments s(USER, { 10000 }, 100);
		iov_iter i = s.iter(READ);
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 1, &start), 3996);
		EXPECT_EQ(start, 100u);
		EXPECT_EQ(pages[0], virt_to_page(s.seg(0)));
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 4, &start), 10000);
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 50, 4, &start), 50);
		/* no page allowed: nothing pinned, not a negative length */
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 0, &start), 0);
		/* fewer pages pinned: whole pages up to the last one */
		iov_test_gup_max = 2;
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 4, &start), 2 * 4096 - 100);
		iov_test_gup_error = -EFAULT;
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 4, &start), -EFAULT);
		EXPECT_EQ(s.where(i), (Pos{ 0, 0, 1, 10000 }));
	}
	{
		Segments s(KERN, { 100 });
		iov_iter i = s.iter(READ);
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 100, 4, &start), -EFAULT);
	}
	{
		Segments s(PAGES, { 0, 300, 200 }, 16);
		iov_iter i = s.iter(READ);
		iov_iter_advance(&i, 50);
		iov_test_page_refs = 0;
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 4, &start), 250);
		EXPECT_EQ(start, 16u + 7 + 50);
		EXPECT_EQ(pages[0], s.bv[1].bv_page);
		EXPECT_EQ(iov_test_page_refs, 1);
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 20, 4, &start), 20);
		EXPECT_EQ(iov_iter_get_pages(&i, pages, 20, 0, &start), 0);
		EXPECT_EQ(iov_test_page_refs, 2);
		struct page **arr;
		EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start), 250);
		EXPECT_EQ(arr[0], s.bv[1].bv_page);
		kvfree(arr);
	}
	{
		Segments s(USER, { 3 * 4096 }, 4000);
		iov_iter i = s.iter(WRITE);
		struct page **arr = nullptr;
		iov_test_gup_error = 0;
		iov_test_gup_max = 1 << 30;
		ASSERT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start), 3 * 4096);
		EXPECT_EQ(start, 4000u);
		EXPECT_EQ(arr[3], virt_to_page(s.seg(0) + 3 * 4096));
		kvfree(arr);
		{
			SlabHostFailAfter fail(0);
			EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start), -ENOMEM);
		}
		iov_test_gup_error = -EFAULT;
		EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start), -EFAULT);
	}
	Segments empty(USER, { 10 });
	iov_iter i = empty.iter(READ);
	iov_iter_advance(&i, 10);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 100, 4, &start), 0);
}

TEST_F(IovIterTest, ImportSingleRangeChecksAndCuts)
{
	iovec iov;
	iov_iter i;
	char buf[16];
	EXPECT_EQ(import_single_range(READ, buf, sizeof(buf), &iov, &i), 0);
	EXPECT_EQ(i.count, sizeof(buf));
	EXPECT_EQ(i.iov, &iov);
	EXPECT_EQ(iov.iov_base, buf);

	/* above the limit: cut to 2 GiB less a page, before the range check */
	EXPECT_EQ(import_single_range(WRITE, (void *)0x10000, 1UL << 40, &iov, &i), 0);
	EXPECT_EQ(iov.iov_len, 2147479552u);
	EXPECT_EQ(i.count, 2147479552u);
	EXPECT_EQ(i.type, WRITE);

	const struct {
		unsigned long addr, len;
	} bad[] = {
		{ 0xffff880000000000UL, 16 },
		{ TASK_SIZE_MAX - 8, 16 },
		{ ~0UL - 4, 16 },
	};
	for (const auto &b : bad)
		EXPECT_EQ(import_single_range(READ, (void *)b.addr, b.len, &iov, &i), -EFAULT)
			<< std::hex << b.addr;

	/* a task running with kernel pointers allowed gets a kernel-memory iterator */
	iov_test_fs = KERNEL_DS;
	EXPECT_EQ(import_single_range(READ, (void *)0xffff880000000000UL, 16, &iov, &i), 0);
	EXPECT_EQ(i.type, READ | ITER_KVEC);
}

TEST_F(IovIterTest, FaultInReadable)
{
	Segments s(USER, { 3 * 4096 }, 10);
	iov_iter i = s.iter(WRITE);
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 3 * 4096), 0);
	/* the last byte lies in a page the page steps missed */
	iov_test_fault_start = (unsigned long)s.seg(0) + 3 * 4096 - 1;
	iov_test_fault_end = iov_test_fault_start + 1;
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 3 * 4096), -EFAULT);
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 3 * 4096 - 1), 0);
	/* one byte per page step is read: a fault between the steps goes unseen */
	iov_test_fault_start = (unsigned long)s.seg(0) + 4096;
	iov_test_fault_end = iov_test_fault_start + 1;
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 3 * 4096), -EFAULT);
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 4096), 0);
	iov_test_fault_start += 1;
	iov_test_fault_end += 1;
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 3 * 4096), 0);

	Segments k(KERN, { 10 });
	iov_iter ki = k.iter(WRITE);
	EXPECT_EQ(iov_iter_fault_in_readable(&ki, 10), 0);
}

TEST_F(IovIterTest, DupIterCopiesTheSegments)
{
	for (Kind k : all_kinds) {
		Segments s(k, { 1, 2, 3 });
		iov_iter i = s.iter(WRITE), copy;
		iov_iter_advance(&i, 2);
		const void *arr = dup_iter(&copy, &i, GFP_KERNEL);
		ASSERT_NE(arr, nullptr);
		EXPECT_NE(copy.iov, i.iov);
		EXPECT_EQ(copy.nr_segs, 2u);
		EXPECT_EQ(memcmp(arr, i.iov, 2 * 16), 0);
		char buf[8];
		EXPECT_EQ(copy_from_iter(buf, 8, &copy), 4u);
		kfree(arr);
		SlabHostFailAfter fail(0);
		EXPECT_EQ(dup_iter(&copy, &i, GFP_KERNEL), nullptr);
	}
}

/* A pipe of 4 slots; the ring's state is listed as "slot:kind offset+len". */
class PipeTest : public IovIterTest {
protected:
	void SetUp() override
	{
		IovIterTest::SetUp();
		memset(bufs, 0, sizeof(bufs));
		pipe = {};
		pipe.buffers = 4;
		pipe.bufs = bufs;
		iov_test_pages_live = 0;
		iov_test_page_alloc_left = 1 << 30;
		iov_test_releases = 0;
		iov_test_log[0] = '\0';
		page_mem = static_cast<unsigned char *>(aligned_alloc(4096, 2 * 4096));
		for (int b = 0; b < 2 * 4096; b++)
			page_mem[b] = (unsigned char)(b * 5 + 1);
	}
	void TearDown() override
	{
		/* the pipe's reader releases what is left */
		while (pipe.nrbufs) {
			pipe_buf_release(&pipe, &bufs[pipe.curbuf]);
			pipe.curbuf = (pipe.curbuf + 1) & 3;
			pipe.nrbufs--;
		}
		EXPECT_EQ(iov_test_pages_live, 0);
		EXPECT_EQ(iov_test_page_refs, 0);
		free(page_mem);
		IovIterTest::TearDown();
	}
	std::string ring() const
	{
		std::string out;
		for (unsigned n = 0; n < pipe.nrbufs; n++) {
			unsigned slot = (pipe.curbuf + n) & 3;
			const pipe_buffer &b = bufs[slot];
			out += std::to_string(slot) + ":" +
			       (b.ops == &default_pipe_buf_ops ? "a" : b.ops == &page_cache_pipe_buf_ops ? "c" : "?") +
			       " " + std::to_string(b.offset) + "+" + std::to_string(b.len) + " ";
		}
		return out;
	}
	/* Occupy n slots with page-cache buffers of someone else's. */
	void fill_foreign(unsigned n)
	{
		for (unsigned k = 0; k < n; k++) {
			unsigned slot = (pipe.curbuf + pipe.nrbufs) & 3;
			bufs[slot] = { virt_to_page(page_mem), 0, 10, &page_cache_pipe_buf_ops, 0, 0 };
			iov_test_page_refs++;
			pipe.nrbufs++;
		}
	}
	std::string data(unsigned slot) const
	{
		const pipe_buffer &b = bufs[slot];
		return std::string(static_cast<char *>(page_address(b.page)) + b.offset, b.len);
	}
	pipe_buffer bufs[4];
	pipe_inode_info pipe;
	unsigned char *page_mem;
};

std::string pattern(size_t n, char base)
{
	std::string s(n, 0);
	for (size_t k = 0; k < n; k++)
		s[k] = (char)(base + k % 23);
	return s;
}

TEST_F(PipeTest, CopiesAppendBuffersAndFillTheLastOne)
{
	iov_iter i;
	iov_iter_pipe(&i, ITER_PIPE, &pipe, 1 << 20);
	std::string a = pattern(5000, 'a'), b = pattern(100, 'A');
	EXPECT_EQ(copy_to_iter(a.data(), a.size(), &i), 5000u);
	EXPECT_EQ(ring(), "0:a 0+4096 1:a 0+904 ");
	EXPECT_EQ(i.idx, 1);
	EXPECT_EQ(i.iov_offset, 904u);
	EXPECT_EQ(i.count, (1u << 20) - 5000);
	/* the partly filled buffer of ours takes the next bytes */
	EXPECT_EQ(copy_to_iter(b.data(), b.size(), &i), 100u);
	EXPECT_EQ(ring(), "0:a 0+4096 1:a 0+1004 ");
	EXPECT_EQ(data(0) + data(1), a + b);
	EXPECT_EQ(iov_iter_zero(3200, &i), 3200u);
	EXPECT_EQ(ring(), "0:a 0+4096 1:a 0+4096 2:a 0+108 ");
	EXPECT_EQ(data(1).substr(1004), std::string(3092, '\0'));
	EXPECT_EQ(data(2), std::string(108, '\0'));
	EXPECT_EQ(iov_iter_alignment(&i), i.count | 108);
	/* the partly filled buffer and the one free slot */
	EXPECT_EQ(iov_iter_npages(&i, 10), 2);
	EXPECT_EQ(iov_iter_npages(&i, 1), 1);
}

TEST_F(PipeTest, RoomIsTheFreeSlotsAndTheRestOfOurLastBuffer)
{
	const struct {
		unsigned foreign;  /* slots taken before the iterator starts */
		size_t first;      /* bytes written first (0: none) */
		size_t count, ask, got;
		int alloc_ok;      /* pages the allocator gives */
	} cases[] = {
		{ 3, 0, 1 << 20, 10000, 4096, 99 },
		{ 2, 100, 1 << 20, 10000, 8092, 99 },
		{ 0, 0, 1 << 20, 1 << 20, 4 * 4096, 99 },
		{ 0, 0, 5000, 10000, 5000, 99 },
		{ 0, 0, 1 << 20, 10000, 4096, 1 },
		{ 0, 0, 1 << 20, 10000, 0, 0 },
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		fill_foreign(c.foreign);
		iov_iter i;
		iov_iter_pipe(&i, ITER_PIPE, &pipe, c.count);
		std::string src = pattern(c.ask + c.first, 'x');
		if (c.first)
			ASSERT_EQ(copy_to_iter(src.data(), c.first, &i), c.first);
		iov_test_page_alloc_left = c.alloc_ok;
		EXPECT_EQ(copy_to_iter(src.data() + c.first, c.ask, &i), c.got)
			<< c.foreign << " " << c.first << " " << c.ask;
		EXPECT_EQ(i.count, c.count - c.first - c.got);
	}
}

TEST_F(PipeTest, PageCopiesMoveReferences)
{
	iov_iter i;
	iov_iter_pipe(&i, ITER_PIPE, &pipe, 1 << 20);
	struct page *p0 = virt_to_page(page_mem), *p1 = virt_to_page(page_mem + 4096);
	EXPECT_EQ(copy_page_to_iter(p0, 100, 50, &i), 50u);
	/* adjacent data of the same page extends the buffer */
	EXPECT_EQ(copy_page_to_iter(p0, 150, 30, &i), 30u);
	EXPECT_EQ(ring(), "0:c 100+80 ");
	EXPECT_EQ(iov_test_page_refs, 1);
	/* not adjacent, or another page: a new buffer */
	EXPECT_EQ(copy_page_to_iter(p0, 300, 10, &i), 10u);
	EXPECT_EQ(copy_page_to_iter(p1, 0, 4096, &i), 4096u);
	EXPECT_EQ(ring(), "0:c 100+80 1:c 300+10 2:c 0+4096 ");
	EXPECT_EQ(data(0), std::string((char *)page_mem + 100, 80));
	/* a page-cache buffer is never appended to: copies start a buffer of ours */
	EXPECT_EQ(copy_to_iter("xyz", 3, &i), 3u);
	EXPECT_EQ(ring(), "0:c 100+80 1:c 300+10 2:c 0+4096 3:a 0+3 ");
	/* full ring */
	EXPECT_EQ(copy_page_to_iter(p1, 10, 10, &i), 0u);
	EXPECT_EQ(iov_test_page_refs, 3);
}

TEST_F(PipeTest, AdvanceAndRevertGiveBackWhatIsLeftBehind)
{
	const struct {
		size_t written;
		long step; /* >0 advance from the start, <0 revert after writing */
		std::string ring;
		size_t count_left;
		int released;
	} cases[] = {
		{ 5000, -1000, "0:a 0+4000 ", (1 << 20) - 4000, 1 },
		{ 5000, -904, "0:a 0+4096 ", (1 << 20) - 4096, 1 },
		{ 5000, -5000, "", 1 << 20, 2 },
		{ 5000, -100, "0:a 0+4096 1:a 0+804 ", (1 << 20) - 4900, 0 },
		{ 9000, -6000, "0:a 0+3000 ", (1 << 20) - 3000, 2 },
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		iov_iter i;
		iov_iter_pipe(&i, ITER_PIPE, &pipe, 1 << 20);
		std::string src = pattern(c.written, 'q');
		ASSERT_EQ(copy_to_iter(src.data(), c.written, &i), c.written);
		iov_iter_revert(&i, -c.step);
		EXPECT_EQ(ring(), c.ring) << c.written << " " << c.step;
		EXPECT_EQ(i.count, c.count_left);
		EXPECT_EQ(iov_test_releases, c.released);
		/* still consistent: more data continues where the revert stopped */
		EXPECT_EQ(copy_to_iter("Z", 1, &i), 1u);
		EXPECT_EQ(iov_test_log[0], '\0') << iov_test_log;
	}
}

TEST_F(PipeTest, PinnedPagesAreReservedAndAdvanceKeepsOnlyWhatWasUsed)
{
	iov_iter i;
	iov_iter_pipe(&i, ITER_PIPE, &pipe, 1 << 20);
	EXPECT_EQ(iov_iter_npages(&i, 10), 4);
	struct page *pages[4];
	size_t start = 99;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 2, &start), 8192);
	EXPECT_EQ(start, 0u);
	EXPECT_EQ(ring(), "0:a 0+4096 1:a 0+4096 ");
	EXPECT_EQ(pages[1], bufs[1].page);
	EXPECT_EQ(iov_test_page_refs, 2);
	iov_test_page_refs = 0; /* the caller's references: dropped by it */
	/* the caller filled 5000 bytes: the rest of the reservation goes */
	iov_iter_advance(&i, 5000);
	EXPECT_EQ(ring(), "0:a 0+4096 1:a 0+904 ");
	EXPECT_EQ(i.iov_offset, 904u);

	struct page **arr;
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 4000, &start), 4000);
	EXPECT_EQ(start, 904u);
	EXPECT_EQ(arr[0], bufs[1].page);
	EXPECT_EQ(arr[1], bufs[2].page);
	iov_test_page_refs = 0;
	kvfree(arr);
	iov_iter_advance(&i, 0);
	EXPECT_EQ(ring(), "0:a 0+4096 1:a 0+904 ");
}

/* A ring with no slot left for the next data: no pages to count or pin, however the last buffer ends. */
TEST_F(PipeTest, FullRingHasNoPagesForTheNextData)
{
	const struct {
		unsigned foreign; /* slots of someone else's before the iterator starts */
		size_t written;   /* bytes the iterator wrote before the ring filled */
		int npages;
	} cases[] = {
		{ 0, 4 * 4096, 0 },     /* our last buffer is full */
		{ 3, 4096, 0 },         /* the same after foreign buffers */
		{ 3, 100, 1 },          /* our last buffer still takes data */
		{ 0, 3 * 4096 + 1, 1 },
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		fill_foreign(c.foreign);
		iov_iter i;
		iov_iter_pipe(&i, ITER_PIPE, &pipe, 1 << 20);
		std::string src = pattern(c.written, 'f');
		ASSERT_EQ(copy_to_iter(src.data(), c.written, &i), c.written);
		EXPECT_EQ(iov_iter_npages(&i, 16), c.npages) << c.foreign << " " << c.written;
		struct page *pages[4];
		size_t start;
		ssize_t got = iov_iter_get_pages(&i, pages, 1 << 20, 4, &start);
		if (c.npages) {
			EXPECT_EQ(got, (ssize_t)(4096 - i.iov_offset));
			iov_test_page_refs--;
			iov_iter_advance(&i, 0);
		} else {
			EXPECT_EQ(got, -EFAULT);
		}
		struct page **arr = nullptr;
		got = iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start);
		if (c.npages) {
			EXPECT_EQ(got, (ssize_t)(4096 - i.iov_offset));
			iov_test_page_refs--;
			kvfree(arr);
			iov_iter_advance(&i, 0);
		} else {
			EXPECT_EQ(got, -EFAULT);
			EXPECT_EQ(arr, nullptr);
		}
		EXPECT_EQ(iov_test_log[0], '\0') << iov_test_log;
	}
}

TEST_F(PipeTest, MisuseIsReportedAndRefused)
{
	iov_iter i;
	iov_iter_pipe(&i, ITER_PIPE, &pipe, 100);
	char buf[8];
	EXPECT_EQ(copy_from_iter(buf, 8, &i), 0u);
	EXPECT_EQ(iov_iter_gap_alignment(&i), 0xffffffffUL);
	iov_iter copy;
	EXPECT_EQ(dup_iter(&copy, &i, GFP_KERNEL), nullptr);
	__wsum sum = 1;
	EXPECT_EQ(csum_and_copy_to_iter("abc", 3, &sum, &i), 0u);
	EXPECT_EQ(csum_and_copy_from_iter(buf, 8, &sum, &i), 0u);
	EXPECT_EQ(sum, 1u);
	EXPECT_EQ(i.count, 100u);
	EXPECT_EQ(iov_iter_warnings_and_reset(), 5);

	/* an inconsistent position: reported with the ring, nothing handled */
	ASSERT_EQ(copy_to_iter("abc", 3, &i), 3u);
	i.iov_offset = 7;
	EXPECT_EQ(copy_to_iter("abc", 3, &i), 0u);
	EXPECT_EQ(iov_iter_npages(&i, 4), 0);
	EXPECT_EQ(iov_iter_warnings_and_reset(), 2);
	std::string log = iov_test_log;
	EXPECT_NE(log.find("idx = 0, offset = 7\n"), std::string::npos) << log;
	EXPECT_NE(log.find("curbuf = 0, nrbufs = 1, buffers = 4\n"), std::string::npos) << log;
	i.iov_offset = 3;

	/* a full pipe at construction is reported */
	fill_foreign(3);
	iov_iter full;
	iov_iter_pipe(&full, ITER_PIPE, &pipe, 100);
	EXPECT_EQ(iov_iter_warnings_and_reset(), 1);
}

} // namespace
