/*
 * Duplicators, kfree_const/kvfree, the safe accessors and the user-copy
 * hardening check.
 */
#include "slab_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "host_prefix.h"
#include <varno/err.h>
#include <varno/vmalloc.h>
#include "host_unprefix.h"

namespace {

// These tests call the small memory helpers on a slab allocator booted afresh in SetUp and compare
// results, error codes and the cache or free routine involved. Page failures are forced by a
// scoped PagesHostFailAfter, and faults by the address limit or low addresses. The address limit
// is shared state, so a test that raises it must put it back before checking user-limit behaviour.
// Rejected object checks end the process, so they run as death tests.
class MemHelpersTest : public ::testing::Test {
protected:
	void SetUp() override { slab_env_boot(); }
};

/* User pointers reach kernel memory only under the kernel address limit here. */
class KernelDs {
public:
	// The previous limit is saved before the raise, and the destructor restores it even when a
	// failed ASSERT returns early.
	KernelDs() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old_); }

private:
	mm_segment_t old_;
};

TEST_F(MemHelpersTest, Duplicators)
{
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(kstrndup(nullptr, 3, GFP_KERNEL), nullptr);

	char *d = kstrdup("hello", GFP_KERNEL);
	EXPECT_STREQ(d, "hello");
	// Five letters and the NUL make 6 bytes, which the 8-byte class holds.
	EXPECT_STREQ(cache_of(d)->name, "kmalloc-8");
	kfree(d);

	// The maximum counts characters without the terminator: 3 of "sixsix" gives "six", and 0 gives
	// an empty string that still has to be freed.
	const struct {
		const char *s;
		size_t max;
		const char *want;
	} nd[] = { { "sixsix", 3, "six" }, { "ab", 10, "ab" }, { "abc", 0, "" } };
	for (const auto &c : nd) {
		char *p = kstrndup(c.s, c.max, GFP_KERNEL);
		EXPECT_STREQ(p, c.want);
		kfree(p);
	}

	// The zero in the middle shows that the copy goes by length; a string copy would stop after
	// two bytes.
	const unsigned char bytes[5] = { 1, 2, 0, 4, 5 };
	void *m = kmemdup(bytes, 5, GFP_KERNEL);
	EXPECT_EQ(memcmp(m, bytes, 5), 0);
	kfree(m);
	{
		PagesHostFailAfter fail(0);
		// 9001 bytes with the NUL exceed the largest class of 8192, so the request must go to the
		// page allocator, where the forced failure applies.
		EXPECT_EQ(kstrdup(std::string(9000, 'x').c_str(), GFP_KERNEL | __GFP_NOWARN), nullptr);
	}
}

TEST_F(MemHelpersTest, ConstStrings)
{
	EXPECT_EQ(kstrdup_const(slab_env_ro_string, GFP_KERNEL), slab_env_ro_string);
	kfree_const(slab_env_ro_string); /* must not reach kfree */

	char heap[] = "heap";
	const char *c = kstrdup_const(heap, GFP_KERNEL);
	EXPECT_NE(c, heap);
	EXPECT_STREQ(c, "heap");
	kfree_const(c);
}

TEST_F(MemHelpersTest, Kvfree)
{
	void *v = (void *)(vmalloc_base + 0x3000);
	slab_env_last_vfree = nullptr;
	kvfree(v);
	EXPECT_EQ(slab_env_last_vfree, v);

	void *k = kmalloc(32, GFP_KERNEL);
	// Cleared again, or the pointer recorded above would hide which routine ran.
	slab_env_last_vfree = nullptr;
	kvfree(k);
	EXPECT_EQ(slab_env_last_vfree, nullptr);
	kvfree(nullptr);
	EXPECT_EQ(slab_env_last_vfree, nullptr);
}

TEST_F(MemHelpersTest, KvmallocFallsBackOnlyForSleepingCallers)
{
	void *k = kvmalloc(20000, GFP_KERNEL);
	EXPECT_FALSE(is_vmalloc_addr(k));
	kvfree(k);
	PagesHostFailAfter fail(0);
	EXPECT_EQ(kvmalloc(20000, GFP_KERNEL), (void *)(vmalloc_base + 0x10000));
	EXPECT_EQ(kvmalloc(20000, GFP_KERNEL | __GFP_ZERO), (void *)(vmalloc_base + 0x20000));
	// An atomic caller may not sleep, which vmalloc can do, so failed pages mean null here.
	EXPECT_EQ(kvmalloc(20000, GFP_ATOMIC), nullptr);
}

TEST_F(MemHelpersTest, UserDuplicators)
{
	const char src[] = "user!";
	{
		// The inner block bounds the raised limit; the calls after it run under the user limit
		// again.
		KernelDs ds;
		char *p = (char *)memdup_user(src, 6);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_STREQ(p, "user!");
		kfree(p);

		char *q = (char *)memdup_user_nul(src, 4);
		ASSERT_FALSE(IS_ERR(q));
		EXPECT_STREQ(q, "user");
		kfree(q);
		/* The length with its NUL would wrap to a zero-byte block. */
		void *big = memdup_user_nul(src, (size_t)-1);
		ASSERT_TRUE(IS_ERR(big));
		EXPECT_EQ(PTR_ERR(big), -ENOMEM);

		// The limit includes the NUL: "user!" needs 6, so 5 is an error rather than a shortened
		// copy, and 100 is merely an upper bound.
		const struct {
			long n;
			long err; /* 0: success */
		} cases[] = { { 6, 0 }, { 5, -EINVAL }, { 100, 0 } };
		for (const auto &c : cases) {
			SCOPED_TRACE(c.n);
			char *r = strndup_user(src, c.n);
			if (c.err) {
				ASSERT_TRUE(IS_ERR(r));
				EXPECT_EQ(PTR_ERR(r), c.err);
			} else {
				ASSERT_FALSE(IS_ERR(r));
				EXPECT_STREQ(r, "user!");
				kfree(r);
			}
		}
	}
	/* Under the user limit nothing of the kernel is readable: a bad address. */
	void *f = memdup_user(src, 6);
	ASSERT_TRUE(IS_ERR(f));
	EXPECT_EQ(PTR_ERR(f), -EFAULT);
	char *g = strndup_user(src, 10);
	ASSERT_TRUE(IS_ERR(g));
	EXPECT_EQ(PTR_ERR(g), -EFAULT);
}

TEST_F(MemHelpersTest, SafeAccessors)
{
	char buf[8] = "xxxxxxx";
	const char text[] = "abcdef";

	EXPECT_EQ(probe_kernel_read(buf, text, 4), 0);
	EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
	EXPECT_EQ(probe_kernel_read(buf, nullptr, 4), -EFAULT);
	EXPECT_EQ(probe_kernel_write((void *)0x100, text, 2), -EFAULT);
	EXPECT_EQ(probe_kernel_write(buf, text, 7), 0);
	EXPECT_STREQ(buf, "abcdef");
	EXPECT_EQ(get_fs().seg, USER_DS.seg); /* the address limit comes back */
	/* Code patching's copy without the object check: the same answers both ways. */
	char insn[8] = "xxxxxxx";
	EXPECT_EQ(probe_kernel_copy(insn, text, 5), 0);
	// The sixth byte is still the filler, so exactly five bytes were copied.
	EXPECT_EQ(memcmp(insn, "abcdex", 6), 0);
	EXPECT_EQ(probe_kernel_copy(insn, nullptr, 4), -EFAULT);
	EXPECT_EQ(probe_kernel_copy((void *)0x100, text, 2), -EFAULT);
	EXPECT_EQ(get_fs().seg, USER_DS.seg);

	// The result counts the NUL: a count of 4 stores three letters and the NUL, while 20 stops
	// after 7. A fault leaves an empty string.
	const struct {
		const void *src;
		long count;
		long ret;
		const char *want;
	} cases[] = {
		{ text, 4, 4, "abc" }, { text, 7, 7, "abcdef" }, { text, 20, 7, "abcdef" },
		{ (const void *)0x200, 5, -EFAULT, "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.count);
		char out[32];
		memset(out, 'z', sizeof(out));
		EXPECT_EQ(strncpy_from_unsafe(out, c.src, c.count), c.ret);
		EXPECT_STREQ(out, c.want);
	}
	char untouched = 'q';
	EXPECT_EQ(strncpy_from_unsafe(&untouched, text, 0), 0);
	EXPECT_EQ(untouched, 'q');
}

TEST_F(MemHelpersTest, CheckStackObject)
{
	// 2 means wholly inside the 16384-byte stack, -1 partly inside, 0 outside. Offset -64 with
	// length 64 ends exactly at the stack's start, so it does not overlap.
	const struct {
		long offset;
		unsigned long len;
		int want;
	} cases[] = {
		{ 0, 16, 2 }, { 16384 - 8, 8, 2 }, { -8, 16, -1 }, { 16384 - 8, 16, -1 },
		{ -64, 64, 0 }, { 16384, 8, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		EXPECT_EQ(check_stack_object(slab_env_stack + c.offset, c.len), c.want);
	}
}

using CheckObjectSizeDeathTest = MemHelpersTest;

TEST_F(CheckObjectSizeDeathTest, AcceptsPlausibleObjects)
{
	__check_object_size(nullptr, 0, true);
	__check_object_size(slab_env_stack + 100, 200, true);
	char *p = (char *)kmalloc(64, GFP_KERNEL);
	__check_object_size(p, 64, false);
	// 8 + 56 = 64 reaches the object's end without passing it.
	__check_object_size(p + 8, 56, true);
	kfree(p);
	/* A plain static object is none of heap, stack or text. */
	static char other[32];
	__check_object_size(other, sizeof(other), true);
}

TEST_F(CheckObjectSizeDeathTest, RejectsAndStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	char *p = (char *)kmalloc(64, GFP_KERNEL);
	// The direction selects "exposure" or "overwrite". The ranges fail by wrapping past the top
	// address, starting at null, ending at byte 68 of a 64-byte object, straddling the stack's
	// start, or touching kernel text.
	const struct {
		const void *ptr;
		unsigned long n;
		bool to_user;
		const char *pattern;
	} cases[] = {
		{ (void *)~0UL, 2, true, "exposure attempt detected from .* \\(<wrapped address>\\) \\(2 bytes\\)" },
		{ nullptr, 4, false, "overwrite attempt detected to .* \\(<null>\\) \\(4 bytes\\)" },
		{ p + 60, 8, true, "\\(kmalloc-64\\) \\(8 bytes\\)" },
		{ slab_env_stack - 8, 16, true, "\\(<process stack>\\)" },
		{ _stext + 8, 4, true, "\\(<kernel text>\\)" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pattern);
		// The statement runs in a child process, so p stays valid here for the later kfree. The
		// log is echoed because the pattern is matched against the child's error output.
		EXPECT_DEATH(
			{
				/* BUG must stop the run here, not count as a warning. */
				signal(SIGILL, SIG_DFL);
				slab_env_echo_log = true;
				__check_object_size(c.ptr, c.n, c.to_user);
			},
			c.pattern);
	}
	kfree(p);
}

} // namespace
