#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>

#include "ktext.h"

#include "host_prefix.h"
#include <varno/sched.h>
#include <varno/cred.h>
#include "host_unprefix.h"

extern "C" int kptr_restrict;
extern "C" struct task_struct *current_task;

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	int n = varno_vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	EXPECT_EQ((size_t)n, strlen(buf)) << f;
	return buf;
}

TEST(PointerFormat, PlainAndNull)
{
	void *p = (void *)0xffff880012345678UL;
	EXPECT_EQ(fmt("%p", p), "ffff880012345678");
	EXPECT_EQ(fmt("%p", (void *)nullptr), "          (null)");
	EXPECT_EQ(fmt("%20p|", (void *)0x1234), "                1234|");
	EXPECT_EQ(fmt("%pZ", p), "ffff880012345678"); /* unknown letter: plain, letter consumed */
	EXPECT_EQ(fmt("%pMxyz!", (void *)nullptr), "          (null)!");
	EXPECT_EQ(fmt("%pI7", p), "ffff880012345678");
}

TEST(PointerFormat, Kptr)
{
	void *p = (void *)0xffff880012345678UL;
	const struct {
		int restrict_level;
		void *ptr;
		const char *want;
	} cases[] = {
		{0, nullptr, "0000000000000000"},
		{0, p, "ffff880012345678"},
		{1, p, "0000000000000000"}, /* the caller lacks CAP_SYSLOG */
		{2, p, "0000000000000000"},
		{7, p, "0000000000000000"},
	};
	static struct cred unprivileged;
	static struct task_struct caller;
	caller.cred = &unprivileged;
	current_task = &caller;
	for (const auto &c : cases) {
		kptr_restrict = c.restrict_level;
		EXPECT_EQ(fmt("%pK", c.ptr), c.want) << c.restrict_level;
	}
	kptr_restrict = 0;
	current_task = nullptr;
}

TEST(PointerFormat, HexBytes)
{
	u8 bytes[100];
	for (int i = 0; i < 100; i++)
		bytes[i] = (u8)(0xa0 + i);
	const u8 two[] = {0x01, 0xab};
	EXPECT_EQ(fmt("[%*ph]", 0, bytes), "[]");
	std::string all = fmt("%*ph", 100, bytes);
	EXPECT_EQ(all.size(), 191u); /* capped at 64 bytes */
	EXPECT_EQ(all.substr(all.size() - 2), "df");
	EXPECT_EQ(fmt("%*phN", 2, two), "01ab");
	EXPECT_EQ(fmt("%*phC", 2, two), "01:ab");
	EXPECT_EQ(fmt("%*phD", 2, two), "01-ab");
	EXPECT_EQ(fmt("%*ph", 2, two), "01 ab");
	EXPECT_EQ(fmt("%ph", two), "01");
	EXPECT_EQ(fmt("%*ph", 2, (void *)16), "(null)");
	EXPECT_EQ(fmt("%*ph", 2, (void *)nullptr), "(null)");
}

TEST(PointerFormat, Mac)
{
	const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	EXPECT_EQ(fmt("%pM", mac), "00:11:22:33:44:55");
	EXPECT_EQ(fmt("%pMR", mac), "55:44:33:22:11:00");
	EXPECT_EQ(fmt("%pMF", mac), "00-11-22-33-44-55");
	EXPECT_EQ(fmt("%pm", mac), "001122334455");
	EXPECT_EQ(fmt("%pmR", mac), "554433221100");
	EXPECT_EQ(fmt("%-20pM|", mac), "00:11:22:33:44:55   |");
}

TEST(PointerFormat, Ipv4)
{
	const u8 a[4] = {192, 168, 1, 1};
	const u8 z[4] = {0, 0, 0, 10};
	EXPECT_EQ(fmt("%pI4", a), "192.168.1.1");
	EXPECT_EQ(fmt("%pi4", a), "192.168.001.001");
	EXPECT_EQ(fmt("%pI4h", a), "1.1.168.192");
	EXPECT_EQ(fmt("%pI4l", a), "1.1.168.192");
	EXPECT_EQ(fmt("%pI4n", a), "192.168.1.1");
	EXPECT_EQ(fmt("%pi4", z), "000.000.000.010");
	EXPECT_EQ(fmt("%pI4", z), "0.0.0.10");
	EXPECT_EQ(fmt("%16pI4|", a), "     192.168.1.1|");
}

struct V6 {
	const char *fmt;
	u16 groups[8];
	const char *want;
};

TEST(PointerFormat, Ipv6)
{
	const V6 cases[] = {
		{"%pI6c", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
		{"%pI6c", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
		{"%pI6c", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
		{"%pI6c", {1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
		{"%pI6c", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
		{"%pI6c", {0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"}, /* longer run later */
		{"%pI6c", {0x2001, 0xdb8, 0, 1, 2, 3, 4, 5}, "2001:db8:0:1:2:3:4:5"},
		{"%pI6c", {0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, "::ffff:10.0.0.1"},
		{"%pI6c", {0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201}, "fe80::5efe:192.0.2.1"},
		{"%pI6c", {0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc000, 0x0201},
		 "fe80::200:5efe:192.0.2.1"},
		{"%pI6c", {0xabcd, 0x0f, 0x100, 0x1000, 0xa, 0xbc, 0xdef, 0}, "abcd:f:100:1000:a:bc:def:0"},
		{"%pI6", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80:0000:0000:0000:0000:0000:0000:0001"},
		{"%pi6", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe800000000000000000000000000001"},
		{"%pi6c", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe800000000000000000000000000001"},
	};
	for (const auto &c : cases) {
		u8 addr[16];
		for (int i = 0; i < 8; i++) {
			addr[2 * i] = (u8)(c.groups[i] >> 8);
			addr[2 * i + 1] = (u8)c.groups[i];
		}
		char buf[128];
		varno_snprintf(buf, sizeof(buf), c.fmt, addr);
		EXPECT_STREQ(buf, c.want) << c.fmt;
	}
}

/* Socket addresses laid out as the user ABI has them. */
struct SockIn {
	u16 family;
	u8 port[2];
	u8 addr[4];
	u8 zero[8];
};
struct SockIn6 {
	u16 family;
	u8 port[2];
	u8 flowinfo[4];
	u8 addr[16];
	u32 scope_id;
};

TEST(PointerFormat, SocketAddresses)
{
	SockIn in4 = {2, {0, 80}, {1, 2, 3, 4}, {}};
	EXPECT_EQ(fmt("%pISp", &in4), "1.2.3.4:80");
	EXPECT_EQ(fmt("%pIS", &in4), "1.2.3.4");
	EXPECT_EQ(fmt("%piSp", &in4), "001.002.003.004:80");
	EXPECT_EQ(fmt("%pISph", &in4), "4.3.2.1:80");

	SockIn6 in6 = {10, {0x01, 0xbb}, {0xf1, 0x23, 0x45, 0x67}, {}, 2};
	in6.addr[0] = 0x20;
	in6.addr[1] = 0x01;
	in6.addr[2] = 0x0d;
	in6.addr[3] = 0xb8;
	in6.addr[15] = 1;
	EXPECT_EQ(fmt("%pISpc", &in6), "[2001:db8::1]:443");
	EXPECT_EQ(fmt("%pISc", &in6), "2001:db8::1");
	EXPECT_EQ(fmt("%pISpcs", &in6), "[2001:db8::1]:443%2");
	EXPECT_EQ(fmt("%pISfc", &in6), "[2001:db8::1]/19088743"); /* low 28 bits of 0xf1234567 */
	EXPECT_EQ(fmt("%pISp", &in6), "[2001:0db8:0000:0000:0000:0000:0000:0001]:443");

	SockIn other = {1, {}, {}, {}};
	EXPECT_EQ(fmt("%pISp", &other), "(invalid address)");
}

TEST(PointerFormat, Escaped)
{
	const char text[] = "a\tb\x01\\";
	/* By default printable bytes, the backslash included, stay as they are. */
	EXPECT_EQ(fmt("%*pE", 5, text), "a\\tb\\001\\");
	/* Without "p" every byte falls to some class, octal the last. */
	EXPECT_EQ(fmt("%*pEa", 5, text), "\\141\\t\\142\\001\\\\");
	EXPECT_EQ(fmt("%*pEh", 3, text), "\\x61\\x09\\x62");
	EXPECT_EQ(fmt("%*pEs", 5, text), "a\\tb\x01\\");
	EXPECT_EQ(fmt("%*pEhp", 4, text), "a\\x09b\\x01");
	EXPECT_EQ(fmt("%pE", text), "a");
	EXPECT_EQ(fmt("[%*pE]", 0, text), "[]");
	EXPECT_EQ(fmt("%*pE", 3, (void *)8), "(null)");

	/* Output is cut at the buffer, the length is the full escaped text. */
	char small[6];
	EXPECT_EQ(varno_snprintf(small, sizeof(small), "%*pEa", 5, text), 16);
	EXPECT_STREQ(small, "\\141\\");
}

TEST(PointerFormat, Uuid)
{
	u8 u[16];
	for (int i = 0; i < 16; i++)
		u[i] = (u8)(i * 0x11);
	EXPECT_EQ(fmt("%pUb", u), "00112233-4455-6677-8899-aabbccddeeff");
	EXPECT_EQ(fmt("%pU", u), "00112233-4455-6677-8899-aabbccddeeff");
	EXPECT_EQ(fmt("%pUB", u), "00112233-4455-6677-8899-AABBCCDDEEFF");
	EXPECT_EQ(fmt("%pUl", u), "33221100-5544-7766-8899-aabbccddeeff");
	EXPECT_EQ(fmt("%pUL", u), "33221100-5544-7766-8899-AABBCCDDEEFF");
}

std::string nested(char *buf, size_t size, int *ret, const char *inner, ...)
{
	va_list ap;
	va_start(ap, inner);
	struct va_format vaf = {inner, &ap};
	*ret = varno_snprintf(buf, size, "<%pV>", &vaf);
	va_end(ap);
	return buf;
}

TEST(PointerFormat, NestedFormat)
{
	char buf[64];
	int ret;
	EXPECT_EQ(nested(buf, sizeof(buf), &ret, "%s=%d", "x", 42), "<x=42>");
	EXPECT_EQ(ret, 6);
	EXPECT_EQ(nested(buf, 5, &ret, "%s=%d", "abc", 42), "<abc");
	EXPECT_EQ(ret, 8); /* the full nested length counts */
	EXPECT_EQ(nested(buf, 1, &ret, "%s", "abc"), "");
	EXPECT_EQ(ret, 5);
}

TEST(PointerFormat, NumbersAtPointer)
{
	u64 v = 0x12345678abcdULL;
	EXPECT_EQ(fmt("%pa", &v), "0x000012345678abcd");
	EXPECT_EQ(fmt("%pad", &v), "0x000012345678abcd");
	EXPECT_EQ(fmt("%20pap|", &v), "0x000012345678abcd|"); /* width does not apply */
	EXPECT_EQ(fmt("%pNF", &v), "0x000012345678abcd");
}

TEST(PointerFormat, Bitmaps)
{
	const struct {
		unsigned long bits[2];
		int nbits;
		const char *hex, *list;
	} cases[] = {
		{{1UL, 1UL}, 96, "00000001,00000000,00000001", "0,64"},
		{{1UL | (1UL << 32), 0}, 40, "01,00000001", "0,32"},
		{{0xd0fUL, 0}, 12, "d0f", "0-3,8,10-11"},
		{{0, 0}, 12, "000", ""},
		{{~0UL, 0}, 0, "", ""},
		{{~0UL, ~0UL}, 64, "ffffffff,ffffffff", "0-63"},
		{{~0UL, 3UL}, 66, "3,ffffffff,ffffffff", "0-65"},
		{{0x5UL, 0}, 3, "5", "0,2"},
		{{0x80000000UL, 0}, 32, "80000000", "31"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(fmt("%*pb", c.nbits, c.bits), c.hex) << c.nbits;
		EXPECT_EQ(fmt("%*pbl", c.nbits, c.bits), c.list) << c.nbits;
	}
}

TEST(PointerFormat, TruncatedOutputCountsFully)
{
	const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	u8 addr[16] = {};
	char small[4];
	EXPECT_EQ(varno_snprintf(small, sizeof(small), "%pM", mac), 17);
	EXPECT_STREQ(small, "00:");
	EXPECT_EQ(varno_snprintf(small, sizeof(small), "%pI6", addr), 39);
	unsigned long bits = 0xfff;
	EXPECT_EQ(varno_snprintf(small, sizeof(small), "%*pbl", 12, &bits), 4);
	EXPECT_STREQ(small, "0-1");
	EXPECT_EQ(varno_snprintf(nullptr, 0, "%*ph", 3, mac), 8);
}

} /* namespace */

namespace {

TEST(PointerFormat, Resources)
{
	const struct {
		const char *fmt;
		struct resource res;
		const char *want;
	} cases[] = {
		{"%pR", {0x3f8, 0x3ff, nullptr, IORESOURCE_IO}, "[io  0x03f8-0x03ff]"},
		{"%pr", {0x3f8, 0x3ff, nullptr, IORESOURCE_IO}, "[io  0x03f8-0x03ff flags 0x100]"},
		{"%pR", {9, 9, nullptr, IORESOURCE_IRQ}, "[irq 9]"},
		{"%pR", {2, 3, nullptr, IORESOURCE_DMA}, "[dma 2-3]"},
		{"%pR", {0, 0xff, nullptr, IORESOURCE_BUS}, "[bus 00-ff]"},
		{"%pR",
		 {0xe0000000, 0xefffffff, nullptr,
		  IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW},
		 "[mem 0xe0000000-0xefffffff 64bit pref window]"},
		{"%pR", {0, 0xfff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET}, "[mem size 0x00001000]"},
		{"%pr", {0, 0xfff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET},
		 "[mem 0x00000000-0x00000fff flags 0x20000200]"},
		{"%pR", {0x1000, 0x1fff, nullptr, IORESOURCE_MEM | IORESOURCE_DISABLED},
		 "[mem 0x00001000-0x00001fff disabled]"},
		{"%pR", {0x10, 0x20, nullptr, 0x4}, "[??? 0x00000010-0x00000020 flags 0x4]"},
		{"%pR",
		 {0xfffffffffffff000, 0xffffffffffffffff, nullptr,
		  IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
			  IORESOURCE_DISABLED},
		 "[mem 0xfffffffffffff000-0xffffffffffffffff 64bit pref window disabled]"},
		{"%-24pR|", {9, 9, nullptr, IORESOURCE_IRQ}, "[irq 9]                 |"},
	};
	for (const auto &c : cases) {
		char buf[128];
		varno_snprintf(buf, sizeof(buf), c.fmt, &c.res);
		EXPECT_STREQ(buf, c.want) << c.fmt;
	}
}

} /* namespace */

namespace {

TEST(PointerFormat, NamedFlags)
{
	const struct {
		const char *fmt;
		unsigned long flags;
		const char *want;
	} cases[] = {
		{"%pGp", 0, ""},
		{"%pGp", 1UL << 0, "locked"},
		{"%pGp", (1UL << 0) | (1UL << 4), "locked|dirty"},
		{"%pGp", (1UL << 4) | (1UL << 5), "dirty|0x20"},    /* unnamed bits follow in hex */
		{"%pGp", (1UL << 3) | (1UL << 23), "uptodate"},     /* above the page-flag bits */
		{"%pGp", 1UL << 40, ""},
		{"%pGv", 0x3UL, "rw"},                              /* the combined name wins */
		{"%pGv", 0x2UL | (1UL << 40), "write|high"},
		{"%pGv", 1UL << 63, "0x8000000000000000"},
		{"%pGg", 0xd0UL, "GFP_IOFS|__GFP_RECLAIMABLE"},
		{"%pGg", 0x50UL | (1UL << 40), "__GFP_IO|__GFP_RECLAIMABLE"}, /* only 32 bits read */
		{"%pGg", 0x1UL, "0x1"},
	};
	for (const auto &c : cases) {
		char buf[64];
		varno_snprintf(buf, sizeof(buf), c.fmt, &c.flags);
		EXPECT_STREQ(buf, c.want) << c.fmt << " " << std::hex << c.flags;
	}
}

TEST(PointerFormat, UnsupportedFlagsModifierWarnsOnce)
{
	unsigned long flags = 1;
	size_t before = captured_warnings().size();
	char buf[16];
	EXPECT_EQ(varno_snprintf(buf, sizeof(buf), "[%pGx]", &flags), 2);
	EXPECT_STREQ(buf, "[]");
	varno_snprintf(buf, sizeof(buf), "%pGq", &flags);
	ASSERT_EQ(captured_warnings().size(), before + 1);
	EXPECT_EQ(captured_warnings().back(), "Unsupported flags modifier: x\n");
}

} /* namespace */

namespace {

/* The port, flow and scope take the directive's width; a wide one must not overrun anything. */
TEST(PointerFormat, SocketAddressWithHugeWidth)
{
	SockIn6 in6 = {10, {0x01, 0xbb}, {0, 0, 0, 5}, {}, 2};
	in6.addr[15] = 1;
	std::string out = fmt("%100pISpfsc", &in6);
	EXPECT_NE(out.find("[::1]:"), std::string::npos) << out;
	EXPECT_EQ(out.size(), 100u); /* the cut text, padded to the width */
	SockIn in4 = {2, {0, 80}, {1, 2, 3, 4}, {}};
	out = fmt("%-60pISp|", &in4);
	EXPECT_EQ(out.substr(0, 11), "1.2.3.4:80 ");
	EXPECT_EQ(out.size(), 61u);
	EXPECT_EQ(fmt("%5pISp", &in4), "1.2.3.4:   80");
}

} /* namespace */
