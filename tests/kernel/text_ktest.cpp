/*
 * The text library in the kernel build: parsers and pointer formats run the
 * same tables as on the host, and user-copy paths go through the kernel's
 * own user-memory primitives and address limit.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/cmdline.h>
#include <varno/seq_buf.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>

namespace {

/* Under the kernel address limit, kernel text may stand in for user text. */
class KernelDs {
public:
	// The old limit is saved before the new one is set, and the destructor puts it back on every
	// way out of the scope. Copying is deleted because a second object would restore the limit
	// again at its own end.
	KernelDs() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old_); }
	KernelDs(const KernelDs &) = delete;
	KernelDs &operator=(const KernelDs &) = delete;

private:
	mm_segment_t old_;
};

void strict_table(struct ktest *t)
{
	static const struct {
		const char *s;
		unsigned int base;
		int rc;
		unsigned long long v;
	} cases[] = {
		{"42\n", 10, 0, 42},
		{"42\n\n", 10, -EINVAL, 0},
		{"0x1f", 0, 0, 31},
		{"0x", 0, -EINVAL, 0},
		{"18446744073709551615", 10, 0, ~0ULL},
		{"18446744073709551616", 10, -ERANGE, 0},
		{" 1", 10, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		// The 7 is a marker: on a refused string the second check expects it back, so a parser
		// that stores a partial value before failing is caught.
		unsigned long long v = 7;
		KTEST_EXPECT_EQ(t, kstrtoull(c.s, c.base, &v), c.rc);
		KTEST_EXPECT_EQ(t, v, c.rc ? 7ULL : c.v);
	}
	int i = 0;
	KTEST_EXPECT_EQ(t, kstrtoint("-2147483649", 10, &i), -ERANGE);
	KTEST_EXPECT_EQ(t, kstrtoint("-2147483648", 10, &i), 0);
	KTEST_EXPECT_EQ(t, i, INT_MIN);
}

void scan_and_options(struct ktest *t)
{
	int a = 0, b = 0;
	char s1[4], s2[4], s3[4];
	KTEST_EXPECT_EQ(t, sscanf("1234", "%2d%2d", &a, &b), 2);
	// One comparison covers both fields: the width of 2 splits the digits into 12 and 34, and 12 *
	// 100 + 34 gives 1234.
	KTEST_EXPECT_EQ(t, a * 100 + b, 1234);
	KTEST_EXPECT_EQ(t, sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", s1, s2, s3), 3);
	KTEST_EXPECT_STREQ(t, s3, "95");
	int ints[8];
	// Slot 0 receives the count and the values follow it. The range expands to 3, 4, 5, 6, so the
	// list is 1, 3, 4, 5, 6, 9: six values, with the 9 in slot 6.
	get_options("1,3-6,9", 8, ints);
	KTEST_EXPECT_EQ(t, ints[0], 6);
	KTEST_EXPECT_EQ(t, ints[6], 9);
	char *end;
	// 0x100 is 256 and the suffix multiplies by 2^20, which gives 0x10000000. The end pointer must
	// lie past the suffix.
	KTEST_EXPECT_EQ(t, memparse("0x100m", &end), 0x10000000ULL);
	KTEST_EXPECT_EQ(t, *end, '\0');
}

void pointer_formats(struct ktest *t)
{
	// Two zero runs of equal length; only the first may be shortened to "::".
	static const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
	static const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
	static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	static const u8 uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	static const unsigned long bits = 0xd0f;
	char buf[64];

	static const struct {
		const char *fmt;
		const void *ptr;
		const char *want;
	} cases[] = {
		{"%pI6c", v6, "2001:db8::1:0:0:1"},
		{"%pI6c", mapped, "::ffff:10.0.0.1"},
		{"%pMR", mac, "55:44:33:22:11:00"},
		{"%pUl", uuid, "33221100-5544-7766-8899-aabbccddeeff"},
		{"%pi4", mapped + 12, "010.000.000.001"},
	};
	/* The formats come from the table, so the compiler cannot check them here. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	for (const auto &c : cases) {
		snprintf(buf, sizeof(buf), c.fmt, c.ptr);
		KTEST_EXPECT_STREQ(t, buf, c.want);
	}
#pragma GCC diagnostic pop
	// The field width is the number of bits to print, not a padding. 0xd0f has bits 0 to 3, 8, 10
	// and 11 set.
	snprintf(buf, sizeof(buf), "%*pbl", 12, &bits);
	KTEST_EXPECT_STREQ(t, buf, "0-3,8,10-11");
	snprintf(buf, sizeof(buf), "%*pE", 3, "a\tb");
	KTEST_EXPECT_STREQ(t, buf, "a\\tb");
}

void user_copies(struct ktest *t)
{
	unsigned int v = 0;
	char out[8];
	char storage[8];
	struct seq_buf s = {storage, sizeof(storage), 0, 0};

	/* No user memory exists yet, so a user pointer always faults. */
	KTEST_EXPECT_EQ(t, kstrtouint_from_user("42", 2, 10, &v), -EFAULT);
	KTEST_EXPECT_EQ(t, seq_buf_puts(&s, "abc"), 0);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, out, 3), -EFAULT);

	// Declared only after the faulting checks, since from here to the end of the function the same
	// kernel pointers are accepted as user pointers.
	KernelDs kds;
	KTEST_EXPECT_EQ(t, kstrtouint_from_user("42\n", 3, 10, &v), 0);
	KTEST_EXPECT_EQ(t, v, 42);
	static const char padded[] = "42                                                 ";
	KTEST_EXPECT_EQ(t, kstrtouint_from_user(padded, sizeof(padded) - 1, 10, &v), -EINVAL);
	bool b = false;
	KTEST_EXPECT_EQ(t, kstrtobool_from_user("on", 2, &b), 0);
	KTEST_EXPECT(t, b);
	// Eight bytes are asked for but three are held. All three are still unread because the
	// faulting copy above must not advance the read position; the next call finds nothing left.
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, out, 8), 3);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, out, 8), -EBUSY);
}

// The result may be the caller's own constant or a fresh allocation, so it must be released with
// kfree_const(), not kfree().
const char *vconst(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return s;
}

/* Sharing depends on where the image's read-only data lies: only the kernel build has one. */
void constant_strings(struct ktest *t)
{
	static const char literal[] = "events";
	char stack[] = "stack";

	const char *shared = vconst(literal);
	KTEST_EXPECT(t, shared == literal);
	const char *arg = vconst("%s", literal);
	KTEST_EXPECT(t, arg == literal);
	// An array on the stack may go away before the string does, so this one has to be duplicated.
	const char *copy = vconst("%s", stack);
	KTEST_ASSERT(t, copy != nullptr);
	KTEST_EXPECT(t, copy != stack);
	KTEST_EXPECT_STREQ(t, copy, "stack");
	kfree_const(shared);
	kfree_const(arg);
	kfree_const(copy);
}

} /* namespace */

KTEST_SUITE(text, KTEST_CASE(strict_table), KTEST_CASE(scan_and_options),
	    KTEST_CASE(pointer_formats), KTEST_CASE(user_copies),
	    KTEST_CASE(constant_strings));
