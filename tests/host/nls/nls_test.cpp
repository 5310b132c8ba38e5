/*
 * Character sets: UTF-8 sequences decoded and encoded one at a time, with
 * overlong forms, surrogates and values past U+10FFFF refused; whole strings
 * converted between UTF-8 and UTF-16 (surrogate pairs, byte orders, short
 * output buffers, unpaired surrogates); the built-in "default" table and
 * the registry of tables.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "host_prefix.h"
#include <varno/nls.h>
#include <varno/errno.h>
#include "host_unprefix.h"

extern std::string nls_requested_module;

namespace {

struct decode_case {
	std::vector<u8> bytes;
	int len;          /* bytes used, or -1 */
	unicode_t value;
};

TEST(Utf8ToUtf32, DecodesAndRefuses)
{
	const decode_case cases[] = {
		{ { 0x41 }, 1, 0x41 },
		{ { 0xC3, 0xA9 }, 2, 0xE9 },
		{ { 0xE2, 0x82, 0xAC }, 3, 0x20AC },
		{ { 0xF0, 0x9F, 0x98, 0x80 }, 4, 0x1F600 },
		{ { 0xF4, 0x8F, 0xBF, 0xBF }, 4, 0x10FFFF },
		{ { 0xC0, 0x80 }, -1, 0 },             /* overlong U+0000 */
		{ { 0xE0, 0x80, 0xAF }, -1, 0 },       /* overlong '/' */
		{ { 0xED, 0xA0, 0x80 }, -1, 0 },       /* surrogate U+D800 */
		{ { 0xED, 0xBF, 0xBF }, -1, 0 },       /* surrogate U+DFFF */
		{ { 0xF4, 0x90, 0x80, 0x80 }, -1, 0 }, /* above U+10FFFF */
		{ { 0x80 }, -1, 0 },                   /* a continuation byte first */
		{ { 0xC3, 0x28 }, -1, 0 },             /* second byte not a continuation */
		{ { 0xE2, 0x82 }, -1, 0 },             /* input ends inside the sequence */
		{ { 0xFF }, -1, 0 },
	};
	for (const auto &c : cases) {
		unicode_t u = 0xDEADBEEF;
		int n = utf8_to_utf32(c.bytes.data(), (int)c.bytes.size(), &u);
		EXPECT_EQ(n, c.len) << "first byte " << std::hex << (int)c.bytes[0];
		if (c.len > 0)
			EXPECT_EQ(u, c.value);
	}
}

TEST(Utf32ToUtf8, EncodesAndRefuses)
{
	const struct {
		unicode_t u;
		int maxout;
		std::vector<u8> bytes; /* empty: refused (-1) */
	} cases[] = {
		{ 0x41, 6, { 0x41 } },
		{ 0x7FF, 6, { 0xDF, 0xBF } },
		{ 0x800, 6, { 0xE0, 0xA0, 0x80 } },
		{ 0x1F600, 6, { 0xF0, 0x9F, 0x98, 0x80 } },
		{ 0x10FFFF, 4, { 0xF4, 0x8F, 0xBF, 0xBF } },
		{ 0x110000, 6, {} },
		{ 0xD800, 6, {} },
		{ 0xDFFF, 6, {} },
		{ 0x20AC, 2, {} }, /* needs three bytes */
	};
	for (const auto &c : cases) {
		u8 out[8] = {};
		int n = utf32_to_utf8(c.u, out, c.maxout);
		if (c.bytes.empty()) {
			EXPECT_EQ(n, -1) << std::hex << c.u;
		} else {
			ASSERT_EQ(n, (int)c.bytes.size()) << std::hex << c.u;
			EXPECT_EQ(0, std::memcmp(out, c.bytes.data(), c.bytes.size()));
		}
	}
	EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 6), 0);
}

TEST(Utf8sToUtf16s, SurrogatePairsAndByteOrders)
{
	const u8 in[] = "A\xC3\xA9\xF0\x9F\x98\x80";
	u16 out[8] = {};

	ASSERT_EQ(utf8s_to_utf16s(in, (int)sizeof(in) - 1, UTF16_HOST_ENDIAN, out, 8), 4);
	EXPECT_EQ(out[0], 0x41);
	EXPECT_EQ(out[1], 0xE9);
	EXPECT_EQ(out[2], 0xD83D);
	EXPECT_EQ(out[3], 0xDE00);

	const struct {
		utf16_endian endian;
		u8 hi, lo; /* the first unit's bytes in memory */
	} orders[] = {
		{ UTF16_LITTLE_ENDIAN, 0x3D, 0xD8 },
		{ UTF16_BIG_ENDIAN, 0xD8, 0x3D },
	};
	for (const auto &o : orders) {
		u16 units[2] = {};
		ASSERT_EQ(utf8s_to_utf16s(in + 3, 4, o.endian, units, 2), 2);
		const u8 *b = (const u8 *)units;
		EXPECT_EQ(b[0], o.hi);
		EXPECT_EQ(b[1], o.lo);
	}

	/* A pair does not fit in one unit: the conversion stops before it. */
	EXPECT_EQ(utf8s_to_utf16s(in, (int)sizeof(in) - 1, UTF16_HOST_ENDIAN, out, 3), 2);
	/* A NUL byte and the input length both end the string. */
	const u8 nul[] = { 'a', 0, 'b' };
	EXPECT_EQ(utf8s_to_utf16s(nul, 3, UTF16_HOST_ENDIAN, out, 8), 1);
	EXPECT_EQ(utf8s_to_utf16s(in, 1, UTF16_HOST_ENDIAN, out, 8), 1);
	/* An invalid sequence fails the whole conversion. */
	const u8 bad[] = { 'a', 0xC0, 0x80 };
	EXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ENDIAN, out, 8), -EINVAL);
}

TEST(Utf16sToUtf8s, PairsUnpairedSurrogatesAndShortOutput)
{
	const struct {
		std::vector<u16> units;
		int maxout;
		std::string bytes;
	} cases[] = {
		{ { 0xD83D, 0xDE00 }, 8, "\xF0\x9F\x98\x80" },
		{ { 0x41, 0xE9, 0x20AC }, 8, "A\xC3\xA9\xE2\x82\xAC" },
		{ { 0xDE00, 0x41 }, 8, "A" },         /* a lone low surrogate is dropped */
		{ { 0xD83D, 0x41 }, 8, "A" },         /* a high one without its pair too */
		{ { 0x41, 0xD83D }, 8, "A" },         /* the input ends after a high surrogate */
		{ { 0x41, 0, 0x42 }, 8, "A" },        /* a zero unit ends the string */
		{ { 0x41, 0x20AC, 0x42 }, 3, "AB" },  /* what does not fit is skipped */
	};
	for (const auto &c : cases) {
		u8 out[16] = {};
		int n = utf16s_to_utf8s(c.units.data(), (int)c.units.size(), UTF16_HOST_ENDIAN, out,
					c.maxout);
		EXPECT_EQ(std::string((const char *)out, n > 0 ? n : 0), c.bytes);
	}

	/* Big-endian input: the units' bytes are swapped in memory. */
	const u8 be[] = { 0xD8, 0x3D, 0xDE, 0x00 };
	u16 units[2];
	std::memcpy(units, be, sizeof(be));
	u8 out[8] = {};
	ASSERT_EQ(utf16s_to_utf8s(units, 2, UTF16_BIG_ENDIAN, out, 8), 4);
	EXPECT_EQ(0, std::memcmp(out, "\xF0\x9F\x98\x80", 4));
}

TEST(NlsTables, DefaultTableAndRegistry)
{
	/* No "utf8" module exists: the built-in table stands in. */
	struct nls_table *def = load_nls_default();
	ASSERT_NE(def, nullptr);
	EXPECT_STREQ(def->charset, "default");
	EXPECT_EQ(nls_requested_module, "nls_utf8");
	EXPECT_EQ(load_nls("no-such-charset"), nullptr);
	EXPECT_EQ(nls_requested_module, "nls_no-such-charset");

	unsigned char out[2];
	u16 uni;
	const unsigned char byte = 0xE9;
	EXPECT_EQ(def->uni2char(0xE9, out, 2), 1);
	EXPECT_EQ(out[0], 0xE9);
	EXPECT_EQ(def->uni2char(0x20AC, out, 2), -EINVAL);
	EXPECT_EQ(def->uni2char(0, out, 2), -EINVAL);
	EXPECT_EQ(def->uni2char(0x41, out, 0), -ENAMETOOLONG);
	EXPECT_EQ(def->char2uni(&byte, 1, &uni), 1);
	EXPECT_EQ(uni, 0xE9);
	const unsigned char zero = 0;
	EXPECT_EQ(def->char2uni(&zero, 1, &uni), -EINVAL);
	EXPECT_EQ(def->charset2upper['a'], 'A');
	EXPECT_EQ(def->charset2lower['Z'], 'z');
	EXPECT_EQ(def->charset2upper[0xE9], 0xE9);
	unload_nls(def);

	static struct nls_table mine = { "koi8-test", "koi8t", nullptr, nullptr, nullptr, nullptr,
					 nullptr, nullptr };
	ASSERT_EQ(__register_nls(&mine, nullptr), 0);
	EXPECT_EQ(__register_nls(&mine, nullptr), -EBUSY);
	EXPECT_EQ(load_nls("koi8-test"), &mine);
	EXPECT_EQ(load_nls("koi8t"), &mine);
	EXPECT_EQ(unregister_nls(&mine), 0);
	EXPECT_EQ(unregister_nls(&mine), -EINVAL);
	EXPECT_EQ(load_nls("koi8-test"), nullptr);

	/*
	 * The built-in table is registered already (it ends the list, so its
	 * link is empty): a second registration is refused and leaves its
	 * owner as it was.
	 */
	static int other_module;
	EXPECT_EQ(__register_nls(def, reinterpret_cast<struct module *>(&other_module)), -EBUSY);
	EXPECT_EQ(def->owner, nullptr);
	EXPECT_EQ(load_nls("default"), def);
	unload_nls(def);
	/* Once removed it may be registered again. */
	EXPECT_EQ(__register_nls(&mine, nullptr), 0);
	EXPECT_EQ(unregister_nls(&mine), 0);
}

} // namespace
