/* Importing user I/O vectors into iterators, and the checksumming copies. */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/uio.h>
#include <varno/uaccess.h>
#include <varno/mm.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "segments.h"

extern "C" {
extern unsigned long iov_test_fault_start, iov_test_fault_end;
extern mm_segment_t iov_test_fs;
extern int iov_test_warnings;
}

namespace {

constexpr unsigned long BIG = 1UL << 40;
constexpr unsigned long KADDR = 0xffff880000000000UL;

class ImportTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		iov_test_fault_start = iov_test_fault_end = 0;
		iov_test_fs = USER_DS;
		iov_test_warnings = 0;
		live = slab_host_live_objects();
	}
	void TearDown() override
	{
		iov_test_fs = USER_DS;
		EXPECT_EQ(slab_host_live_objects(), live) << "leaked vector arrays";
		EXPECT_EQ(iov_test_warnings, 0);
	}
	long live;
};

/* A user vector: each entry (base, length); bases default to a real buffer. */
struct Vec {
	std::vector<char> mem = std::vector<char>(64);
	std::vector<iovec> v;

	Vec(std::vector<unsigned long> lens, std::vector<unsigned long> bases = {})
	{
		for (size_t k = 0; k < lens.size(); k++) {
			void *base = k < bases.size() && bases[k] ? (void *)bases[k] : mem.data();
			v.push_back({ base, lens[k] });
		}
	}
};

std::vector<unsigned long> ones(size_t n) { return std::vector<unsigned long>(n, 1); }

TEST_F(ImportTest, ImportIovec)
{
	const struct {
		const char *name;
		std::vector<unsigned long> lens, bases;
		unsigned nr_segs; /* 0: all of lens */
		long fail_after;  /* allocator failure injection; -1 none */
		int type;
		int expect;
		bool allocated;
		size_t count;
		std::vector<unsigned long> out_lens; /* prefix of the checked array */
	} cases[] = {
		{ "fast", { 10, 20, 30 }, {}, 0, -1, READ, 0, false, 60, { 10, 20, 30 } },
		{ "exactly fast", ones(8), {}, 0, -1, WRITE, 0, false, 8, {} },
		{ "allocated", ones(9), {}, 0, -1, READ, 0, true, 9, {} },
		{ "maximum", ones(UIO_MAXIOV), {}, 0, -1, WRITE, 0, true, UIO_MAXIOV, {} },
		{ "empty", {}, {}, 0, -1, READ, 0, false, 0, {} },
		{ "above maximum", ones(UIO_MAXIOV + 1), {}, 0, -1, READ, -EINVAL, false, 0, {} },
		{ "negative length", { 10, (unsigned long)-1, 5 }, {}, 0, -1, READ, -EINVAL, false, 0, {} },
		{ "negative length, allocated", { 1, 1, 1, 1, 1, 1, 1, 1, 1UL << 63 }, {}, 0, -1, READ,
		  -EINVAL, false, 0, {} },
		{ "kernel address", { 10, 10 }, { 0, KADDR }, 0, -1, READ, -EFAULT, false, 0, {} },
		{ "past the user limit", { 16 }, { TASK_SIZE_MAX - 8 }, 0, -1, WRITE, -EFAULT, false, 0, {} },
		{ "bad address, allocated", ones(10), { 0, 0, 0, 0, 0, 0, 0, 0, 0, KADDR }, 0, -1, WRITE,
		  -EFAULT, false, 0, {} },
		/* the total stops at 2 GiB less a page: later entries shrink, to 0 */
		{ "total clipped", { MAX_RW_COUNT - 10, 100, 50 }, { 0x10000, 0x10000, 0x10000 }, 0, -1,
		  READ, 0, false, MAX_RW_COUNT, { MAX_RW_COUNT - 10, 10, 0 } },
		{ "one huge entry", { BIG, 7 }, { 0x10000, 0x10000 }, 0, -1, WRITE, 0, false, MAX_RW_COUNT,
		  { MAX_RW_COUNT, 0 } },
		{ "no memory for the array", ones(9), {}, 0, 0, READ, -ENOMEM, false, 0, {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Vec uv(c.lens, c.bases);
		unsigned nr = c.nr_segs ? c.nr_segs : (unsigned)c.lens.size();
		iovec fast[UIO_FASTIOV];
		iovec *iov = fast;
		iov_iter i;
		memset(&i, 0x5a, sizeof(i));
		int ret;
		{
			SlabHostFailAfter fail(c.fail_after);
			ret = import_iovec(c.type, uv.v.data(), nr, UIO_FASTIOV, &iov, &i);
		}
		EXPECT_EQ(ret, c.expect);
		if (ret < 0) {
			EXPECT_EQ(iov, nullptr);
			continue;
		}
		const iovec *used = c.allocated ? iov : fast;
		if (c.allocated)
			EXPECT_TRUE(iov != nullptr && iov != fast);
		else
			EXPECT_EQ(iov, nullptr);
		EXPECT_EQ(i.iov, used);
		EXPECT_EQ(i.count, c.count);
		EXPECT_EQ(i.nr_segs, nr);
		EXPECT_EQ(i.iov_offset, 0u);
		EXPECT_EQ(i.type, c.type);
		for (size_t k = 0; k < c.out_lens.size(); k++)
			EXPECT_EQ(used[k].iov_len, c.out_lens[k]) << "entry " << k;
		for (unsigned k = 0; k < nr; k++)
			EXPECT_EQ(used[k].iov_base, uv.v[k].iov_base) << "entry " << k;
		kfree(iov);
	}
}

TEST_F(ImportTest, UnreadableVectorIsAFault)
{
	for (unsigned nr : { 3u, 12u }) {
		Vec uv(ones(nr));
		/* the last entry's length cannot be read */
		iov_test_fault_start = (unsigned long)&uv.v[nr - 1].iov_len;
		iov_test_fault_end = iov_test_fault_start + 8;
		iovec fast[UIO_FASTIOV], *iov = fast;
		iov_iter i;
		EXPECT_EQ(import_iovec(READ, uv.v.data(), nr, UIO_FASTIOV, &iov, &i), -EFAULT) << nr;
		EXPECT_EQ(iov, nullptr);

		/* a vector that is not user memory at all */
		iov = fast;
		iov_test_fault_start = iov_test_fault_end = 0;
		EXPECT_EQ(import_iovec(READ, (const iovec *)KADDR, nr, UIO_FASTIOV, &iov, &i), -EFAULT);
		EXPECT_EQ(iov, nullptr);
	}
}

TEST_F(ImportTest, KernelAddressLimitGivesKernelSegments)
{
	iov_test_fs = KERNEL_DS;
	Vec uv({ 10, 20 }, { KADDR, KADDR + 4096 });
	iovec fast[UIO_FASTIOV], *iov = fast;
	iov_iter i;
	ASSERT_EQ(import_iovec(WRITE, uv.v.data(), 2, UIO_FASTIOV, &iov, &i), 0);
	EXPECT_EQ(i.type, WRITE | ITER_KVEC);
	EXPECT_EQ(i.count, 30u);
}

TEST_F(ImportTest, CheckReportsTheArrayUsedOnEveryPath)
{
	const struct {
		const char *name;
		std::vector<unsigned long> lens, bases;
		int type;
		long expect;
		bool allocated;
	} cases[] = {
		{ "empty", {}, {}, READ, 0, false },
		{ "too many", ones(UIO_MAXIOV + 1), {}, READ, -EINVAL, false },
		{ "fast", { 3, 4 }, {}, READ, 7, false },
		{ "allocated", ones(5), {}, READ, 5, true },
		{ "allocated, then a bad address", { 1, 1, 1, 1, 1 }, { 0, 0, KADDR }, READ, -EFAULT, true },
		/* the check-only direction looks at lengths, not addresses */
		{ "check only", { 1, 2 }, { KADDR, KADDR }, CHECK_IOVEC_ONLY, 3, false },
		{ "check only, negative", { 1, (unsigned long)-5 }, { KADDR, KADDR }, CHECK_IOVEC_ONLY,
		  -EINVAL, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Vec uv(c.lens, c.bases);
		iovec fast[4], *used = nullptr;
		EXPECT_EQ(rw_copy_check_uvector(c.type, uv.v.data(), c.lens.size(), 4, fast, &used),
			  c.expect);
		if (c.allocated)
			EXPECT_TRUE(used != nullptr && used != fast);
		else
			EXPECT_EQ(used, fast);
		if (used != fast)
			kfree(used);
	}
}

/* A 32-bit caller's vector. */
std::vector<compat_iovec> compat_vec(std::vector<uint32_t> lens, uint32_t base = 0x10000)
{
	std::vector<compat_iovec> v;
	for (uint32_t l : lens)
		v.push_back({ base, l });
	return v;
}

TEST_F(ImportTest, CompatImportIovec)
{
	const struct {
		const char *name;
		std::vector<uint32_t> lens;
		int expect;
		bool allocated;
		size_t count;
		std::vector<unsigned long> out_lens;
	} cases[] = {
		{ "fast", { 1, 2, 3 }, 0, false, 6, { 1, 2, 3 } },
		{ "allocated", std::vector<uint32_t>(9, 4), 0, true, 36, {} },
		{ "empty", {}, 0, false, 0, {} },
		{ "above maximum", std::vector<uint32_t>(UIO_MAXIOV + 1, 1), -EINVAL, false, 0, {} },
		/* 32-bit lengths count as negative from 2^31 */
		{ "negative length", { 5, 0x80000000u }, -EINVAL, false, 0, {} },
		{ "negative length, allocated", { 1, 1, 1, 1, 1, 1, 1, 1, 1, 0xffffffffu }, -EINVAL, false,
		  0, {} },
		{ "total clipped", { 0x7fffffffu, 0x10 }, 0, false, MAX_RW_COUNT, { MAX_RW_COUNT, 0 } },
		{ "clipped in the second", { 0x7ffff000u - 8, 0x20, 3 }, 0, false, MAX_RW_COUNT,
		  { 0x7ffff000u - 8, 8, 0 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<compat_iovec> uv = compat_vec(c.lens);
		iovec fast[UIO_FASTIOV], *iov = fast;
		iov_iter i;
		int ret = compat_import_iovec(READ, uv.data(), (unsigned)uv.size(), UIO_FASTIOV, &iov, &i);
		EXPECT_EQ(ret, c.expect);
		if (ret < 0) {
			EXPECT_EQ(iov, nullptr);
			continue;
		}
		const iovec *used = c.allocated ? iov : fast;
		if (c.allocated)
			EXPECT_TRUE(iov != nullptr && iov != fast);
		else
			EXPECT_EQ(iov, nullptr);
		EXPECT_EQ(i.count, c.count);
		EXPECT_EQ(i.nr_segs, uv.size());
		for (size_t k = 0; k < c.out_lens.size(); k++) {
			EXPECT_EQ(used[k].iov_len, c.out_lens[k]) << "entry " << k;
			EXPECT_EQ(used[k].iov_base, (void *)0x10000UL) << "entry " << k;
		}
		kfree(iov);
	}
}

TEST_F(ImportTest, CompatUnreadableVectorIsAFault)
{
	for (unsigned nr : { 2u, 10u }) {
		std::vector<compat_iovec> uv = compat_vec(std::vector<uint32_t>(nr, 1));
		iov_test_fault_start = (unsigned long)&uv[nr - 1];
		iov_test_fault_end = iov_test_fault_start + 8;
		iovec fast[UIO_FASTIOV], *iov = fast;
		iov_iter i;
		EXPECT_EQ(compat_import_iovec(WRITE, uv.data(), nr, UIO_FASTIOV, &iov, &i), -EFAULT) << nr;
		EXPECT_EQ(iov, nullptr);
		iov = fast;
		EXPECT_EQ(compat_import_iovec(WRITE, (const compat_iovec *)(TASK_SIZE_MAX - 4), nr,
					      UIO_FASTIOV, &iov, &i),
			  -EFAULT);
		EXPECT_EQ(iov, nullptr);
	}
}

/*
 * Reference Internet checksum of a byte stream: 16-bit little-endian words
 * from the stream's start, folded with end-around carry.
 */
uint16_t ref_fold(const uint8_t *p, size_t n, uint32_t start)
{
	uint64_t acc = start;
	for (size_t k = 0; k < n; k++)
		acc += (k & 1) ? (uint64_t)p[k] << 8 : p[k];
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (uint16_t)acc;
}

uint16_t fold(uint32_t sum)
{
	uint64_t acc = sum;
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (uint16_t)acc;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
	std::vector<uint8_t> v(n);
	for (size_t k = 0; k < n; k++) {
		seed = seed * 1103515245 + 12345;
		v[k] = (uint8_t)(seed >> 16);
	}
	return v;
}

TEST_F(ImportTest, ChecksummingCopiesMatchTheReferenceSum)
{
	/* Pieces at odd offsets into the copy must be turned to line up. */
	const struct {
		std::vector<size_t> lens;
		size_t first; /* offset of the first segment in its page */
		size_t bytes; /* requested */
		size_t done;
	} cases[] = {
		{ { 3, 5, 8 }, 0, 16, 16 },
		{ { 1, 1, 1, 1, 7 }, 1, 11, 11 },
		{ { 0, 9, 4 }, 3, 13, 13 },
		{ { 4096 + 3, 10, 1 }, 4000, 4110, 4110 },
		{ { 7, 7, 7 }, 0, 15, 15 },
		{ { 6, 6 }, 0, 40, 12 },
		{ { 5 }, 0, 0, 0 },
	};
	const Kind kinds[] = { USER, KERN, PAGES };
	const uint32_t start = 0x1234;
	for (Kind k : kinds)
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(kind_name(k)) + " " + std::to_string(c.bytes));
			std::vector<uint8_t> src = random_bytes(c.bytes + 8, (unsigned)c.bytes + k);

			/* into the iterator */
			Segments to(k, c.lens, c.first);
			iov_iter i = to.iter(READ);
			__wsum sum = start;
			EXPECT_EQ(csum_and_copy_to_iter(src.data(), c.bytes, &sum, &i), c.done);
			EXPECT_EQ(fold(sum), ref_fold(src.data(), c.done, start));
			EXPECT_EQ(i.count, to.total - c.done);
			std::vector<uint8_t> got = to.gather();
			EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + c.done),
				  std::vector<uint8_t>(src.begin(), src.begin() + c.done));

			/* out of the iterator */
			Segments from(k, c.lens, c.first);
			from.scatter(src);
			iov_iter j = from.iter(WRITE);
			std::vector<uint8_t> dst(c.bytes + 8, 0xee);
			sum = start;
			EXPECT_EQ(csum_and_copy_from_iter(dst.data(), c.bytes, &sum, &j), c.done);
			EXPECT_EQ(fold(sum), ref_fold(src.data(), c.done, start));
			EXPECT_EQ(memcmp(dst.data(), src.data(), c.done), 0);
			EXPECT_EQ(dst[c.done], 0xee) << "copied past the end";
		}
}

TEST_F(ImportTest, ChecksummingCopyStopsAtAFaultingPieceAndAddsNothingOfIt)
{
	/* 5, 10, 20: a fault 4 bytes into the second piece; that whole piece
	 * counts nothing, so the sum covers exactly the bytes reported. */
	for (int dir : { READ, WRITE }) {
		Segments s(USER, { 5, 10, 20 }, 0);
		std::vector<uint8_t> src = random_bytes(35, 7);
		s.scatter(src);
		iov_test_fault_start = (unsigned long)(s.seg(1) + 4);
		iov_test_fault_end = iov_test_fault_start + 1;
		iov_iter i = s.iter(dir);
		__wsum sum = 0;
		std::vector<uint8_t> buf(35, 0);
		size_t got = dir == READ ? csum_and_copy_to_iter(src.data(), 35, &sum, &i)
					 : csum_and_copy_from_iter(buf.data(), 35, &sum, &i);
		EXPECT_EQ(got, 5u) << dir;
		EXPECT_EQ(fold(sum), ref_fold(src.data(), 5, 0)) << dir;
		EXPECT_EQ(i.iov, s.iov.data() + 1) << dir;
		EXPECT_EQ(i.iov_offset, 0u) << dir;
		EXPECT_EQ(i.count, 30u) << dir;
	}
}

} // namespace
