/*
 * The format engine and string library as the kernel itself is built: the
 * same code as the host tests exercise, but under the kernel's code model,
 * calling convention flags and block-copy routines.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/ctype.h>

static void integer_and_string_conversions(struct ktest *t)
{
	char buf[64];

	KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%d|%u|%lld", INT_MIN, -1, LLONG_MIN), 43);
	KTEST_EXPECT_STREQ(t, buf, "-2147483648|4294967295|-9223372036854775808");
	KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%llu %zx %td", ULLONG_MAX, (size_t)0xabc, (ptrdiff_t)-3), 27);
	KTEST_EXPECT_STREQ(t, buf, "18446744073709551615 abc -3");
	snprintf(buf, sizeof(buf), "%#08x|%-5d|%5c|%05d|%hhd", 255, 42, 'x', -42, 255);
	KTEST_EXPECT_STREQ(t, buf, "0x0000ff|42   |    x|-0042|-1");
	/* Hidden from the compiler, which would otherwise flag the NULL "%s" argument. */
	const char *none = nullptr;
	asm("" : "+r"(none));
	snprintf(buf, sizeof(buf), "%s|%.3s|%8s|%*d|", none, "abcdef", "ab", -4, 7);
	KTEST_EXPECT_STREQ(t, buf, "(null)|abc|      ab|7   |");
	snprintf(buf, sizeof(buf), "%p|%p", (void *)0xffff880012345678UL, nullptr);
	KTEST_EXPECT_STREQ(t, buf, "ffff880012345678|          (null)");
}

static void truncation_and_return_values(struct ktest *t)
{
	char buf[8] = "#######";

	KTEST_EXPECT_EQ(t, snprintf(buf, 4, "%s", "hello"), 5);
	KTEST_EXPECT_STREQ(t, buf, "hel");
	KTEST_EXPECT_EQ(t, buf[4], '#');
	KTEST_EXPECT_EQ(t, scnprintf(buf, 4, "%s", "hello"), 3);
	KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%d", 12345), 5);
	KTEST_EXPECT_EQ(t, scnprintf(buf, 0, "%d", 12345), 0);
}

static void binary_record_round_trip(struct ktest *t)
{
	u32 bin[16];
	char direct[64], rendered[64];

	KTEST_EXPECT_EQ(t, bprintf(bin, ARRAY_SIZE(bin), "%d %s %llx", -2, "ab", 0x1122334455667788ULL), 4);
	KTEST_EXPECT_EQ(t, bin[2], 0x55667788u);
	int n = snprintf(direct, sizeof(direct), "%d %s %llx", -2, "ab", 0x1122334455667788ULL);
	KTEST_EXPECT_EQ(t, bstr_printf(rendered, sizeof(rendered), "%d %s %llx", bin), n);
	KTEST_EXPECT_STREQ(t, rendered, direct);
}

static void bounded_copies(struct ktest *t)
{
	char dest[16];

	KTEST_EXPECT_EQ(t, strscpy(dest, "hello world", 8), -E2BIG);
	KTEST_EXPECT_STREQ(t, dest, "hello w");
	KTEST_EXPECT_EQ(t, strscpy(dest + 1, "unaligned source", 16 - 1), -E2BIG);
	KTEST_EXPECT_EQ(t, strscpy(dest, "hello", sizeof(dest)), 5);
	KTEST_EXPECT_EQ(t, strlcpy(dest, "hello", 3), 5u);
	KTEST_EXPECT_STREQ(t, dest, "he");

	char area[24];
	for (int i = 0; i < 24; i++)
		area[i] = (char)('a' + i);
	memmove(area + 3, area, 8);
	KTEST_EXPECT_EQ(t, memcmp(area, "abcabcdefghl", 12), 0);
}

static void byte_scans(struct ktest *t)
{
	u8 zeros[100] = {};

	KTEST_EXPECT(t, memchr_inv(zeros, 0, sizeof(zeros)) == nullptr);
	KTEST_EXPECT(t, memchr_inv(zeros, 0xff, sizeof(zeros)) == zeros);
	zeros[77] = 1;
	KTEST_EXPECT(t, memchr_inv(zeros + 1, 0, sizeof(zeros) - 1) == zeros + 77);
	KTEST_EXPECT(t, strcasecmp("\xc4\x42", "\xe4\x62") == 0);
	KTEST_EXPECT(t, sysfs_streq("on\n", "on"));
}

KTEST_SUITE(format,
	    KTEST_CASE(integer_and_string_conversions),
	    KTEST_CASE(truncation_and_return_values),
	    KTEST_CASE(binary_record_round_trip),
	    KTEST_CASE(bounded_copies),
	    KTEST_CASE(byte_scans));
