/*
 * Importing user I/O vectors and the checksumming iterator copies through the
 * real user-access routines and their fault fix-ups. As in the uaccess
 * suite, a vmalloc page stands in for user memory: its successor is an
 * unmapped guard page and the address limit ends past that, so a range
 * running off the page faults for real. Kernel-image buffers lie above the
 * limit and so are kernel memory.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <asm/checksum_64.h>
#include "ktest_user_page.h"

namespace {

u8 g_src[512];
u8 g_dst[512];

using ktest_user::UserPage;

void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(i * 13 + seed);
}

/* A vector in the user page at vec_off, its entries (offset in the page, length). */
struct iovec *place_vector(const UserPage &up, size_t vec_off, const unsigned (*ents)[2], size_t n)
{
	struct iovec *v = reinterpret_cast<struct iovec *>(up.at(vec_off));

	for (size_t k = 0; k < n; k++)
		v[k] = { up.at(ents[k][0]), ents[k][1] };
	return v;
}

void import_from_user_memory(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	/* Three segments, read into: the data lands where the vector says. */
	static const unsigned three[][2] = { { 2048, 5 }, { 2100, 0 }, { 2200, 11 } };
	struct iovec *uv = place_vector(up, 0, three, 3);
	struct iovec fast[UIO_FASTIOV], *iov = fast;
	struct iov_iter i;
	KTEST_EXPECT_EQ(t, import_iovec(READ, uv, 3, UIO_FASTIOV, &iov, &i), 0);
	KTEST_EXPECT(t, iov == nullptr);
	KTEST_EXPECT_EQ(t, i.count, 16);
	KTEST_EXPECT_EQ(t, copy_to_iter("abcdefghijklmnop", 16, &i), 16);
	KTEST_EXPECT(t, !memcmp(up.at(2048), "abcde", 5));
	KTEST_EXPECT(t, !memcmp(up.at(2200), "fghijklmnop", 11));

	/* Twelve entries do not fit the fast array: an allocated one comes back. */
	unsigned many[12][2];
	for (unsigned k = 0; k < 12; k++) {
		many[k][0] = 3000 + k * 10;
		many[k][1] = 10;
	}
	uv = place_vector(up, 0, many, 12);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(WRITE, uv, 12, UIO_FASTIOV, &iov, &i), 0);
	KTEST_EXPECT(t, iov != nullptr && iov != fast);
	KTEST_EXPECT(t, i.iov == iov);
	KTEST_EXPECT_EQ(t, i.count, 120);
	kfree(iov);
}

void import_refuses_bad_vectors(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	static const unsigned two[][2] = { { 100, 8 }, { 200, 8 } };
	struct iovec fast[UIO_FASTIOV], *iov;
	struct iov_iter i;

	/* The vector runs into the guard page: its copy faults. */
	struct iovec *uv = place_vector(up, 4096 - sizeof(struct iovec), two, 1);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(READ, uv, 2, UIO_FASTIOV, &iov, &i), -EFAULT);
	KTEST_EXPECT(t, iov == nullptr);

	/* An entry pointing at kernel memory (above the limit). */
	uv = place_vector(up, 0, two, 2);
	uv[1].iov_base = g_dst;
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(READ, uv, 2, UIO_FASTIOV, &iov, &i), -EFAULT);
	KTEST_EXPECT(t, iov == nullptr);

	/* An entry whose range ends past the limit. */
	uv = place_vector(up, 0, two, 2);
	uv[0].iov_len = 8192;
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(WRITE, uv, 2, UIO_FASTIOV, &iov, &i), -EFAULT);

	/* A length negative as a signed value, and too many entries. */
	uv = place_vector(up, 0, two, 2);
	uv[1].iov_len = (unsigned long)-8;
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(WRITE, uv, 2, UIO_FASTIOV, &iov, &i), -EINVAL);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(WRITE, uv, UIO_MAXIOV + 1, UIO_FASTIOV, &iov, &i), -EINVAL);
	KTEST_EXPECT(t, iov == nullptr);

	/* A 32-bit caller's vector running into the guard page. */
	struct compat_iovec *cv = reinterpret_cast<struct compat_iovec *>(up.end() - 12);
	cv[0] = { 0x10000, 4 };
	iov = fast;
	KTEST_EXPECT_EQ(t, compat_import_iovec(READ, cv, 2, UIO_FASTIOV, &iov, &i), -EFAULT);
	KTEST_EXPECT(t, iov == nullptr);
	cv = reinterpret_cast<struct compat_iovec *>(up.at(0));
	cv[0] = { 0x10000, 4 };
	cv[1] = { 0x20000, 0x7fffffff };
	iov = fast;
	KTEST_EXPECT_EQ(t, compat_import_iovec(READ, cv, 2, UIO_FASTIOV, &iov, &i), 0);
	KTEST_EXPECT_EQ(t, i.count, MAX_RW_COUNT);
	KTEST_EXPECT_EQ(t, fast[1].iov_len, MAX_RW_COUNT - 4);
}

u16 folded(__wsum sum)
{
	return (u16)~csum_fold(sum);
}

/* Segments at odd places in the user page; sums must match one sum over the data. */
void csum_copies_through_user_memory(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	static const unsigned segs[][2] = { { 1, 3 }, { 101, 8 }, { 200, 0 }, { 301, 77 }, { 999, 1 } };
	struct iovec iov[5];
	for (unsigned k = 0; k < 5; k++)
		iov[k] = { up.at(segs[k][0]), segs[k][1] };
	const size_t total = 3 + 8 + 0 + 77 + 1;
	const __wsum start = 0xabcd;

	fill_pattern(g_src, sizeof(g_src), 9);
	struct iov_iter i;
	iov_iter_init(&i, READ, iov, 5, total);
	__wsum sum = start;
	KTEST_EXPECT_EQ(t, csum_and_copy_to_iter(g_src, total, &sum, &i), total);
	KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(g_src, (int)total, start)));
	size_t off = 0;
	for (unsigned k = 0; k < 5; k++) {
		KTEST_EXPECT(t, !memcmp(up.at(segs[k][0]), g_src + off, segs[k][1]));
		off += segs[k][1];
	}

	memset(g_dst, 0, sizeof(g_dst));
	iov_iter_init(&i, WRITE, iov, 5, total);
	sum = start;
	KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(g_dst, total, &sum, &i), total);
	KTEST_EXPECT(t, !memcmp(g_dst, g_src, total));
	KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(g_dst, (int)total, start)));
}

/* A piece that runs into the guard page counts nothing and ends the copy. */
void csum_copy_stops_at_a_fault(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	struct iovec iov[2] = { { up.at(10), 7 }, { up.end() - 20, 40 } };

	fill_pattern(g_src, sizeof(g_src), 3);
	static const int dirs[] = { READ, WRITE };
	for (int dir : dirs) {
		struct iov_iter i;
		__wsum sum = 0;

		iov_iter_init(&i, dir, iov, 2, 47);
		size_t got = dir == READ ? csum_and_copy_to_iter(g_src, 47, &sum, &i)
					 : csum_and_copy_from_iter(g_dst, 47, &sum, &i);
		KTEST_EXPECT_EQ(t, got, 7);
		KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(dir == READ ? g_src : up.at(10), 7, 0)));
		KTEST_EXPECT(t, i.iov == &iov[1]);
		KTEST_EXPECT_EQ(t, i.iov_offset, 0);
		KTEST_EXPECT_EQ(t, i.count, 40);
	}
}

/*
 * The copies check a user segment against the address limit themselves, so
 * an iterator built without the import's check (iov_iter_init) over kernel
 * memory moves nothing in either direction: not through the one-segment
 * copies of a plain read or write, nor those from and to a page.
 */
void copies_check_the_address_limit(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	u8 *kpage = static_cast<u8 *>(page_address(page));

	enum Op { TO_ITER, PAGE_TO_ITER, FROM_ITER, PAGE_FROM_ITER };
	static const struct {
		Op op;
		bool user; /* the segment is in the user page, else a kernel-image buffer */
	} cases[] = {
		{ TO_ITER, true },    { TO_ITER, false },    { PAGE_TO_ITER, true },    { PAGE_TO_ITER, false },
		{ FROM_ITER, true },  { FROM_ITER, false },  { PAGE_FROM_ITER, true },  { PAGE_FROM_ITER, false },
	};
	constexpr size_t LEN = 64, PAGE_OFF = 8;
	for (const auto &c : cases) {
		const bool out = c.op == TO_ITER || c.op == PAGE_TO_ITER;
		/* The kernel-side buffer of the copy, and the memory the segment names. */
		u8 *kside = (c.op == TO_ITER) ? g_src : (c.op == FROM_ITER) ? g_dst : kpage + PAGE_OFF;
		u8 *seg = c.user ? up.at(100) : (out ? g_dst : g_src);

		fill_pattern(kside, LEN, 1);
		fill_pattern(seg, LEN, 2);
		u8 before[LEN];
		memcpy(before, out ? seg : kside, LEN);

		struct iovec iov = { seg, LEN };
		struct iov_iter i;
		iov_iter_init(&i, out ? READ : WRITE, &iov, 1, LEN);
		size_t got = c.op == TO_ITER	    ? copy_to_iter(g_src, LEN, &i)
			     : c.op == PAGE_TO_ITER ? copy_page_to_iter(page, PAGE_OFF, LEN, &i)
			     : c.op == FROM_ITER    ? copy_from_iter(g_dst, LEN, &i)
						    : copy_page_from_iter(page, PAGE_OFF, LEN, &i);
		const size_t want = c.user ? LEN : 0;
		KTEST_EXPECT_EQ(t, got, want);
		KTEST_EXPECT_EQ(t, i.count, LEN - want);
		if (c.user)
			KTEST_EXPECT(t, !memcmp(seg, kside, LEN));
		else /* the destination keeps what it held */
			KTEST_EXPECT(t, !memcmp(out ? seg : kside, before, LEN));
	}
	__free_page(page);
}

} // namespace

KTEST_SUITE(iov_import, KTEST_CASE(import_from_user_memory), KTEST_CASE(import_refuses_bad_vectors),
	    KTEST_CASE(csum_copies_through_user_memory), KTEST_CASE(csum_copy_stops_at_a_fault),
	    KTEST_CASE(copies_check_the_address_limit));
