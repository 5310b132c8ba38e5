/* FIFO ring buffers against a simple model, records, user faults, scatterlists. */
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/kfifo.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "kfifo_fakes.h"

namespace {

// Both counters run freely and are never reduced to the ring size, so the unsigned difference
// stays right after in passes 2^32: in = 3 and out = 0xfffffffd give 6.
unsigned int fill(const __kfifo &f) { return f.in - f.out; }

TEST(KfifoSetup, AllocRoundsUpAndRefusesTiny)
{
	// The size is counted in elements and rounded up to a power of two, with mask one below it:
	// 100 becomes 128 and mask 127, 3 becomes 4 and mask 3. Fewer than two elements is -EINVAL,
	// while 0x80000001, which has no 32-bit power of two above it, is reported as -ENOMEM.
	struct Case {
		unsigned int size;
		size_t esize;
		int rc;
		unsigned int mask;
	} cases[] = {
		{ 100, 1, 0, 127 }, { 128, 4, 0, 127 }, { 2, 8, 0, 1 }, { 3, 2, 0, 3 },
		{ 1, 1, -EINVAL, 0 }, { 0, 1, -EINVAL, 0 }, { 0x80000001u, 1, -ENOMEM, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		__kfifo f;
		EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.rc);
		EXPECT_EQ(f.mask, c.mask);
		EXPECT_EQ(f.in, 0u);
		EXPECT_EQ(f.out, 0u);
		EXPECT_EQ(f.esize, c.esize);
		EXPECT_EQ(f.data != nullptr, c.rc == 0);
		// Runs for the refused sizes too, so freeing has to accept a FIFO whose data is null.
		__kfifo_free(&f);
		EXPECT_EQ(f.data, nullptr);
		EXPECT_EQ(f.mask, 0u);
		EXPECT_EQ(f.esize, 0u);
	}
	__kfifo f;
	// 16 is a valid size, so this -ENOMEM comes from the failing allocation, and mask has to end
	// up 0 rather than the 15 that would claim room.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(f.mask, 0u);
}

TEST(KfifoSetup, InitUsesTheCallersBufferRoundedDown)
{
	// Here the size is in bytes and the capacity is rounded down so that it stays inside the
	// buffer: 100 bytes of 4-byte elements hold 25, cut to 16, mask 15. Three bytes of 2-byte
	// elements hold just one, which is below the minimum of two, and an element size of 0 is
	// refused.
	struct Case {
		unsigned int bytes;
		size_t esize;
		int rc;
		unsigned int mask;
	} cases[] = {
		{ 100, 1, 0, 63 }, { 100, 4, 0, 15 }, { 64, 8, 0, 7 }, { 3, 2, -EINVAL, 0 },
		{ 1, 1, -EINVAL, 0 }, { 16, 0, -EINVAL, 0 },
	};
	for (const Case &c : cases) {
		std::vector<unsigned char> buf(c.bytes + 8, 0xee);
		__kfifo f;
		EXPECT_EQ(__kfifo_init(&f, buf.data(), c.bytes, c.esize), c.rc) << c.bytes;
		EXPECT_EQ(f.mask, c.mask) << c.bytes;
	}

	/* 100 bytes: capacity 64, bytes 64.. never touched even when wrapping. */
	std::vector<unsigned char> buf(100, 0xee);
	__kfifo f;
	ASSERT_EQ(__kfifo_init(&f, buf.data(), 100, 1), 0);
	std::vector<unsigned char> chunk(50, 1), out(50);
	// Ten rounds pass 500 bytes through the 64-byte ring, so the copy wraps several times. Each
	// round empties the ring again, which is why all 50 bytes fit every time.
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(__kfifo_in(&f, chunk.data(), 50), 50u);
		EXPECT_EQ(__kfifo_out(&f, out.data(), 50), 50u);
	}
	for (int i = 64; i < 100; i++)
		ASSERT_EQ(buf[i], 0xee) << i;
}

TEST(KfifoElements, RandomTransfersMatchAQueue)
{
	// 3 is included because it is no power of two: byte offsets must come from multiplying the
	// masked index by the element size.
	for (size_t esize : { 1, 3, 4, 8 }) {
		SCOPED_TRACE(esize);
		__kfifo f;
		ASSERT_EQ(__kfifo_alloc(&f, 16, esize, GFP_KERNEL), 0);
		std::deque<unsigned char> model;
		// The seed is the element size, so a failing step comes back on the next run.
		std::mt19937 rng((unsigned)esize);
		unsigned char next = 0;
		for (int step = 0; step < 2000; step++) {
			// 0 to 19 elements against a capacity of 16 covers empty transfers, and requests
			// larger than the ring that must be cut short.
			unsigned int n = rng() % 20;
			std::vector<unsigned char> buf(n * esize);
			if (rng() % 2) {
				for (auto &b : buf)
					b = next++;
				// A write stores what fits and returns that count. The FIFO counts elements but
				// the model holds bytes, hence the factor esize below.
				unsigned int want = std::min<unsigned int>(n, 16 - fill(f));
				ASSERT_EQ(__kfifo_in(&f, buf.data(), n), want);
				model.insert(model.end(), buf.begin(), buf.begin() + want * esize);
			} else {
				unsigned int want = std::min<unsigned int>(n, fill(f));
				// About a quarter of the reads only peek. They must return the same data but leave
				// out alone, so the model keeps its bytes as well.
				if (rng() % 4 == 0) {
					unsigned int before = f.out;
					ASSERT_EQ(__kfifo_out_peek(&f, buf.data(), n), want);
					ASSERT_EQ(f.out, before);
					for (unsigned int i = 0; i < want * esize; i++)
						ASSERT_EQ(buf[i], model[i]);
					continue;
				}
				ASSERT_EQ(__kfifo_out(&f, buf.data(), n), want);
				for (unsigned int i = 0; i < want * esize; i++) {
					ASSERT_EQ(buf[i], model.front());
					model.pop_front();
				}
			}
			ASSERT_EQ(fill(f) * esize, model.size());
		}
		__kfifo_free(&f);
	}
}

TEST(KfifoElements, CountersWrapAt2To32)
{
	__kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 8, 1, GFP_KERNEL), 0);
	// Three below 2^32, so the six bytes carry in round to 3. The masked start is 5 in a ring of
	// 8, so the data wraps round the ring end in the same copy.
	f.in = f.out = 0xfffffffd;
	const char in[6] = { 'a', 'b', 'c', 'd', 'e', 'f' };
	EXPECT_EQ(__kfifo_in(&f, in, 6), 6u);
	EXPECT_LT(f.in, f.out); /* wrapped */
	EXPECT_EQ(fill(f), 6u);
	EXPECT_EQ(__kfifo_in(&f, in, 6), 2u); /* 2 free */
	char out[8];
	EXPECT_EQ(__kfifo_out(&f, out, 8), 8u);
	EXPECT_EQ(std::memcmp(out, "abcdefab", 8), 0);
	__kfifo_free(&f);
}

TEST(KfifoUser, FaultsAccountOnlyCompleteElements)
{
	// Copied is in bytes, cut down to whole 4-byte elements, and moved is the counter's advance: a
	// fault at byte 13 gives 12 and 3. From start 12 only four elements (16 bytes) fit before the
	// ring end, so a fault at byte 20 falls in the second part and keeps 16 + 4 bytes, while one
	// at byte 6 stops the first part and keeps 4.
	struct Case {
		const char *name;
		unsigned int start;      /* in = out = start, so the copy may wrap */
		unsigned int fault_byte; /* of the user buffer; 32: none */
		int rc;
		unsigned int copied, moved;
	} cases[] = {
		{ "no fault", 0, 32, 0, 32, 8 },
		{ "fault after 3 of 8", 0, 12, -EFAULT, 12, 3 },
		{ "fault inside an element", 0, 13, -EFAULT, 12, 3 },
		{ "fault at once", 0, 0, -EFAULT, 0, 0 },
		{ "wrapped, fault in the second part", 12, 20, -EFAULT, 20, 5 },
		{ "wrapped, fault in the first part", 12, 6, -EFAULT, 4, 1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<int> user(8);
		for (int i = 0; i < 8; i++)
			user[i] = 100 + i;
		const char *ub = (const char *)user.data();

		/* from user */
		__kfifo f;
		ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
		f.in = f.out = c.start;
		kfifo_fault_from = ub + c.fault_byte;
		// The copy double checks the ring address as well as the user address, so the range has to
		// end with the user buffer or a ring lying above it would fault too. With fault_byte 32
		// the range is empty.
		kfifo_fault_limit = ub + 32;
		// A value no case expects, so a call that leaves copied unset is noticed.
		unsigned int copied = 99;
		EXPECT_EQ(__kfifo_from_user(&f, user.data(), 32, &copied), c.rc);
		EXPECT_EQ(copied, c.copied);
		EXPECT_EQ(f.in - c.start, c.moved);
		int got[8];
		kfifo_fault_from = nullptr;
		ASSERT_EQ(__kfifo_out(&f, got, 8), c.moved);
		for (unsigned int i = 0; i < c.moved; i++)
			EXPECT_EQ(got[i], 100 + (int)i);

		/* to user */
		f.in = f.out = c.start;
		ASSERT_EQ(__kfifo_in(&f, user.data(), 8), 8u);
		std::vector<int> dest(8, -1);
		const char *db = (const char *)dest.data();
		kfifo_fault_from = db + c.fault_byte;
		kfifo_fault_limit = db + 32;
		copied = 99;
		EXPECT_EQ(__kfifo_to_user(&f, dest.data(), 32, &copied), c.rc);
		EXPECT_EQ(copied, c.copied);
		EXPECT_EQ(f.out - c.start, c.moved);
		for (unsigned int i = 0; i < c.moved; i++)
			EXPECT_EQ(dest[i], 100 + (int)i);
		// The range points into dest, which dies with this iteration; left set, it could make a
		// later buffer at the same address fault.
		kfifo_fault_from = nullptr;
		__kfifo_free(&f);
	}
}

TEST(KfifoRecords, LengthsAreCutAndLongRecordsDropTheirRest)
{
	__kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	std::vector<unsigned char> rec(300);
	for (size_t i = 0; i < rec.size(); i++)
		rec[i] = (unsigned char)i;

	// The length prefix of 1 or 2 bytes limits a record to 255 or 65535 bytes; shorter lengths
	// pass unchanged.
	EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
	EXPECT_EQ(__kfifo_max_r(10, 1), 10u);

	// Cut to 255 bytes of payload, which take 256 in the ring with the prefix. The 3-byte record
	// after it adds 4, making 260.
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 1), 255u);
	EXPECT_EQ(fill(f), 256u);
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 3, 1), 3u);
	EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);

	unsigned char small[10];
	EXPECT_EQ(__kfifo_out_peek_r(&f, small, 10, 1), 10u);
	EXPECT_EQ(fill(f), 260u);
	// Reading moves out past the whole record whatever the buffer holds: 260 - 256 leaves 4.
	EXPECT_EQ(__kfifo_out_r(&f, small, 10, 1), 10u);
	EXPECT_EQ(std::memcmp(small, rec.data(), 10), 0);
	EXPECT_EQ(fill(f), 4u); /* the other 245 bytes went with it */
	EXPECT_EQ(__kfifo_out_r(&f, small, 10, 1), 3u);
	EXPECT_EQ(__kfifo_out_r(&f, small, 10, 1), 0u); /* empty */
	EXPECT_EQ(__kfifo_out_peek_r(&f, small, 10, 1), 0u);

	/* A record that does not fit stores nothing. */
	f.in = f.out = 0;
	std::vector<unsigned char> big(1100);
	// 1022 bytes and the 2-byte prefix fill the ring of 1024 exactly, so not even a one-byte
	// record fits after it.
	EXPECT_EQ(__kfifo_in_r(&f, big.data(), 1022, 2), 1022u);
	EXPECT_EQ(__kfifo_in_r(&f, big.data(), 1, 2), 0u);
	__kfifo_skip_r(&f, 2);
	EXPECT_EQ(fill(f), 0u);
	__kfifo_free(&f);
}

TEST(KfifoRecords, PrefixStraddlingTheRingEnd)
{
	for (size_t recsize : { 1, 2 }) {
		__kfifo f;
		ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
		/* The prefix starts on the last byte of the ring. */
		f.in = f.out = 63;
		// With a 2-byte prefix the second byte lands at ring offset 0 and the payload starts at 1;
		// with a 1-byte prefix the payload starts at 0. The differing first and last bytes expose
		// a payload shifted by one, which a uniform fill would hide.
		std::vector<unsigned char> rec(40, 0x5a), out(64);
		rec[0] = 1;
		rec[39] = 2;
		ASSERT_EQ(__kfifo_in_r(&f, rec.data(), 40, recsize), 40u);
		EXPECT_EQ(__kfifo_len_r(&f, recsize), 40u);
		EXPECT_EQ(__kfifo_out_r(&f, out.data(), 64, recsize), 40u);
		EXPECT_EQ(std::memcmp(out.data(), rec.data(), 40), 0);
		__kfifo_free(&f);
	}
}

TEST(KfifoRecords, UserCopiesAreAllOrNothing)
{
	__kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
	char user[20] = "0123456789abcdefghi";
	unsigned int copied = 99;

	// Five bytes could be copied, but a partial record must not become visible: in stays put and
	// copied is 0, unlike the element copies, which keep whole elements.
	kfifo_fault_from = user + 5;
	kfifo_fault_limit = user + 20;
	EXPECT_EQ(__kfifo_from_user_r(&f, user, 20, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(fill(f), 0u);
	kfifo_fault_from = nullptr;

	EXPECT_EQ(__kfifo_from_user_r(&f, user, 20, &copied, 1), 0);
	EXPECT_EQ(copied, 20u);
	EXPECT_EQ(fill(f), 21u);
	// 61 bytes are needed and 43 are free. The refusal is not an error, it shows only in copied,
	// and it must come before any copying because user holds just 20 bytes.
	EXPECT_EQ(__kfifo_from_user_r(&f, user, 60, &copied, 1), 0); /* no room */
	EXPECT_EQ(copied, 0u);

	char dest[20] = {};
	kfifo_fault_from = dest + 3;
	kfifo_fault_limit = dest + 20;
	EXPECT_EQ(__kfifo_to_user_r(&f, dest, 20, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(fill(f), 21u); /* the record stays */
	kfifo_fault_from = nullptr;
	// A short buffer is no fault: 8 bytes are delivered and the other 12 are dropped with the
	// record.
	EXPECT_EQ(__kfifo_to_user_r(&f, dest, 8, &copied, 1), 0);
	EXPECT_EQ(copied, 8u);
	EXPECT_EQ(std::memcmp(dest, user, 8), 0);
	EXPECT_EQ(fill(f), 0u);
	EXPECT_EQ(__kfifo_to_user_r(&f, dest, 8, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
	__kfifo_free(&f);
}

/* Scatterlists: every entry's address and length. */
std::vector<std::pair<char *, unsigned int>> entries(scatterlist *sg, unsigned int n)
{
	std::vector<std::pair<char *, unsigned int>> out;
	for (unsigned int i = 0; i < n; i++)
		out.push_back({ (char *)sg_virt(&sg[i]), sg[i].length });
	return out;
}

TEST(KfifoDma, TheFreeAndFilledPartsAsEntries)
{
	/* One page-aligned ring of two pages: virtually and physically contiguous here. */
	alignas(4096) static char ring[8192];
	__kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
	scatterlist sg[4];

	// The in entries describe the free part and the out entries the filled part, each split in two
	// where it meets the ring end. With start 6000 and fill 1000, free space begins at 7000: 1192
	// bytes to the end, then 6000 from offset 0. With start 8000 and fill 500, in is 8500, which
	// masks to 308. A length of 9000 is cut to the 8192 free bytes, and a single entry covers only
	// the piece before the wrap.
	struct Case {
		const char *name;
		unsigned int start, fill, nents, len;
		std::vector<std::pair<unsigned int, unsigned int>> in, out; /* (ring offset, length) */
	} cases[] = {
		{ "empty ring, all free", 0, 0, 4, 9000, { { 0, 8192 } }, {} },
		{ "free part wraps", 6000, 1000, 4, 8192, { { 7000, 1192 }, { 0, 6000 } }, { { 6000, 1000 } } },
		{ "filled part wraps", 8000, 500, 4, 8192, { { 308, 7692 } }, { { 8000, 192 }, { 0, 308 } } },
		{ "one entry only", 8000, 500, 1, 8192, { { 308, 7692 } }, { { 8000, 192 } } },
		{ "zero length", 100, 10, 4, 0, {}, {} },
		{ "no entries", 100, 10, 0, 100, {}, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		f.in = c.start + c.fill;
		f.out = c.start;
		// Cleared before each prepare, so entries left by the previous call cannot pass for new
		// ones.
		sg_init_table(sg, 4);
		unsigned int n = __kfifo_dma_in_prepare(&f, sg, (int)c.nents, c.len);
		std::vector<std::pair<char *, unsigned int>> want;
		for (auto &[off, len] : c.in)
			want.push_back({ ring + off, len });
		EXPECT_EQ(entries(sg, n), want);

		sg_init_table(sg, 4);
		n = __kfifo_dma_out_prepare(&f, sg, (int)c.nents, c.len);
		want.clear();
		for (auto &[off, len] : c.out)
			want.push_back({ ring + off, len });
		EXPECT_EQ(entries(sg, n), want);
	}
}

TEST(KfifoDma, RecordsDescribeThePayloadAndCommitTheCutLength)
{
	alignas(4096) static char ring[4096];
	__kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
	scatterlist sg[2];
	sg_init_table(sg, 2);

	// The 1-byte prefix takes offset 4000, so the payload starts at 4001: 95 bytes to the ring end
	// and 160 from offset 0, 255 in all.
	f.in = f.out = 4000;
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 300, 1), 2u); /* cut to 255, wraps */
	EXPECT_EQ(entries(sg, 2), (std::vector<std::pair<char *, unsigned int>>{
					 { ring + 4001, 95 }, { ring, 160 } }));
	// Finish gets the uncut length and has to apply the same limit as prepare, or in would move by
	// 301 instead of 256.
	__kfifo_dma_in_finish_r(&f, 300, 1);
	EXPECT_EQ(f.in - f.out, 256u);
	EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);

	sg_init_table(sg, 2);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 255, 1), 2u);
	// With a 2-byte prefix the request needs 258 bytes, and 256 are filled.
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 256, 2), 0u); /* more than is filled */
	// No length is passed: the record's own prefix tells how far out moves.
	__kfifo_dma_out_finish_r(&f, 1);
	EXPECT_EQ(f.in, f.out);

	f.in = f.out = 0;
	f.in = 4000; /* 96 free */
	// 95 bytes and the 2-byte prefix need 97, one more than is free, so no entries are made.
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 95, 2), 0u);
}

} // namespace
