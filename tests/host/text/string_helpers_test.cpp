#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "ktext.h"
#include "common/slab_host.h"

namespace {

std::string escape(const std::string &in, unsigned int flags, const char *only, size_t osz,
		   int *ret)
{
	std::string out(osz + 4, '#');
	*ret = string_escape_mem(in.data(), in.size(), osz ? out.data() : nullptr, osz, flags, only);
	for (size_t i = osz; i < out.size(); i++)
		EXPECT_EQ(out[i], '#') << "wrote past osz " << osz;
	return out.substr(0, std::min(osz, (size_t)std::max(*ret, 0)));
}

TEST(StringEscape, Classes)
{
	const std::string atab("a\t\x01", 3);
	const struct {
		std::string in;
		unsigned int flags;
		const char *only;
		std::string want;
	} cases[] = {
		{atab, 0x1f, nullptr, "a\\t\\001"},
		{atab, 0x20, nullptr, "\\x61\\x09\\x01"},
		{atab, 0x1f, "\t", "a\\t\x01"},
		{atab, 0x1f, "", "a\\t\\001"},           /* an empty set is no set */
		{std::string("\\\a\x1b", 3), ESC_CLASS_SPECIAL, nullptr, "\\\\\\a\\e"},
		{std::string("\0x", 2), ESC_CLASS_NUL, nullptr, std::string("\\0x")},
		{std::string("\0", 1), ESC_CLASS_OCTAL, "q", "\\000"}, /* NUL is always in the set */
		{"\n\r\v\f", ESC_CLASS_SPACE, nullptr, "\\n\\r\\v\\f"},
		{"\n", ESC_CLASS_OCTAL, nullptr, "\\012"},
		{"\n", ESC_CLASS_SPACE | ESC_CLASS_OCTAL, nullptr, "\\n"},   /* space wins */
		{"\xff", ESC_CLASS_OCTAL, nullptr, "\\377"},
		{"\xff", ESC_CLASS_HEX | ESC_CLASS_OCTAL, nullptr, "\\377"}, /* octal before hex */
		{"\x01", ESC_CLASS_SPACE, nullptr, "\x01"},  /* no class applies: copied */
		{"ab", ESC_CLASS_HEX | ESC_CLASS_NONPRINT, nullptr, "ab"},
		{"", 0x1f, nullptr, ""},
	};
	for (const auto &c : cases) {
		int ret;
		std::string got = escape(c.in, c.flags, c.only, 64, &ret);
		EXPECT_EQ(got, c.want) << "flags " << c.flags;
		EXPECT_EQ(ret, (int)c.want.size());
		/* Measuring alone gives the same length. */
		escape(c.in, c.flags, c.only, 0, &ret);
		EXPECT_EQ(ret, (int)c.want.size());
	}
}

TEST(StringEscape, ShortOutput)
{
	int ret;
	/* Cut mid-escape: only the first osz bytes are written, the length is still full. */
	EXPECT_EQ(escape("\x01z", 0x1f, nullptr, 3, &ret), "\\00");
	EXPECT_EQ(ret, 5);
	EXPECT_EQ(escape("\x01z", 0x1f, nullptr, 5, &ret), "\\001z");
}

TEST(StringUnescape, Table)
{
	const struct {
		const char *in;
		unsigned int flags;
		size_t size;
		std::string want;
	} cases[] = {
		{"a\\nb\\x41\\101", UNESC_CLASS_ANY, 0, "a\nbAA"},
		{"a\\nb\\x41\\101", UNESC_CLASS_ANY, 4, "a\n"},
		{"a\\nb", UNESC_CLASS_ANY, 3, "a\\"},    /* no room to decode: the backslash is text */
		{"abc", UNESC_CLASS_ANY, 1, ""},
		{"\\777", UNESC_CLASS_OCTAL, 0, "\077" "7"},
		{"\\0", UNESC_CLASS_OCTAL, 0, std::string("\0", 1)},
		{"\\12x", UNESC_CLASS_OCTAL, 0, "\nx"},
		{"\\x4", UNESC_CLASS_HEX, 0, "\x04"},
		{"\\x4g", UNESC_CLASS_HEX, 0, "\x04g"},
		{"\\xg", UNESC_CLASS_HEX, 0, "\\xg"},   /* not an escape: both copied */
		{"\\\"\\\\\\a\\e", UNESC_CLASS_SPECIAL, 0, "\"\\\a\x1b"},
		{"\\n", UNESC_CLASS_OCTAL, 0, "\\n"},   /* class not enabled */
		{"\\8", UNESC_CLASS_ANY, 0, "\\8"},
		{"end\\", UNESC_CLASS_ANY, 0, "end\\"}, /* a trailing backslash is text */
		{"\\t\\v\\f\\r", UNESC_CLASS_SPACE, 0, "\t\v\f\r"},
	};
	for (const auto &c : cases) {
		char buf[64];
		memset(buf, '#', sizeof(buf));
		std::string src(c.in);
		int n = string_unescape(src.data(), buf, c.size, c.flags);
		EXPECT_EQ(n, (int)c.want.size()) << c.in << " size " << c.size;
		EXPECT_EQ(std::string(buf, n), c.want) << c.in << " size " << c.size;
		EXPECT_EQ(buf[n], '\0');
		if (c.size)
			EXPECT_LT((size_t)n, c.size);
	}
	/* In place. */
	char inplace[] = "x\\ty";
	EXPECT_EQ(string_unescape(inplace, inplace, 0, UNESC_CLASS_ANY), 3);
	EXPECT_STREQ(inplace, "x\ty");
}

TEST(StringGetSize, Table)
{
	const struct {
		u64 size, blk;
		enum string_size_units units;
		const char *want;
	} cases[] = {
		{1, 512, STRING_UNITS_2, "512 B"},
		{2048, 512, STRING_UNITS_2, "1.00 MiB"},
		{1000, 1, STRING_UNITS_10, "1.00 kB"},
		{999999, 1, STRING_UNITS_10, "1000 kB"},
		{0, 512, STRING_UNITS_10, "0 B"},
		{5, 0, STRING_UNITS_10, "0 B"},
		{1536, 1, STRING_UNITS_2, "1.50 KiB"},
		{12345, 1, STRING_UNITS_10, "12.3 kB"},
		{123456, 1, STRING_UNITS_10, "123 kB"},
		{1ULL << 40, 1ULL << 40, STRING_UNITS_2, "1.00 YiB"},
		{~0ULL, ~0ULL, STRING_UNITS_2, "UNK"}, /* checked below by suffix only */
		{~0ULL, 1, STRING_UNITS_10, "18.4 EB"},
	};
	for (const auto &c : cases) {
		char buf[32];
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		std::string got(buf);
		if (!strcmp(c.want, "UNK"))
			EXPECT_EQ(got.substr(got.size() - 3), "UNK") << got;
		else
			EXPECT_EQ(got, c.want) << c.size << " x " << c.blk;
	}
	char small[4];
	string_get_size(2048, 512, STRING_UNITS_2, small, sizeof(small));
	EXPECT_STREQ(small, "1.0");
}

TEST(KstrdupQuotable, EscapesQuotingOnly)
{
	const struct {
		const char *in;
		const char *want;
	} cases[] = {
		{"a\"b", "a\\x22b"},
		{"a\x01z", "a\x01z"},
		{"tab\there\\", "tab\\x09here\\x5c"},
		{"\a\x1b\n\r\v\f", "\\x07\\x1b\\x0a\\x0d\\x0b\\x0c"},
		{"", ""},
	};
	for (const auto &c : cases) {
		char *p = kstrdup_quotable(c.in, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(p, c.want);
		kfree(p);
	}
	EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
	EXPECT_TRUE(captured_warnings().empty());
}

TEST(Kasprintf, ExactSize)
{
	char *p = kasprintf(GFP_KERNEL, "%s-%d-%05x", "abc", -42, 0x1f);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "abc--42-0001f");
	kfree(p);
	p = kasprintf(GFP_KERNEL, "%s", "");
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "");
	kfree(p);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(kasprintf(GFP_KERNEL, "x%d", 1), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
	EXPECT_TRUE(captured_warnings().empty());
}

TEST(ArgvSplit, Words)
{
	const struct {
		const char *in;
		std::vector<std::string> words;
	} cases[] = {
		{"  ls \t -l  ", {"ls", "-l"}},
		{"", {}},
		{"   ", {}},
		{"one", {"one"}},
		{"\"a b\"", {"\"a", "b\""}}, /* no quoting */
		{"a\nb\vc", {"a", "b", "c"}},
	};
	for (const auto &c : cases) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.in, &argc);
		ASSERT_NE(argv, nullptr);
		ASSERT_EQ(argc, (int)c.words.size()) << c.in;
		for (int i = 0; i < argc; i++)
			EXPECT_STREQ(argv[i], c.words[i].c_str());
		EXPECT_EQ(argv[argc], nullptr);
		argv_free(argv);
	}
	char **argv = argv_split(GFP_KERNEL, "a b", nullptr);
	ASSERT_NE(argv, nullptr);
	argv_free(argv);
	for (long n : {0L, 1L}) {
		SlabHostFailAfter fail(n);
		EXPECT_EQ(argv_split(GFP_KERNEL, "a b", nullptr), nullptr) << n;
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(GlobMatch, Table)
{
	const struct {
		const char *pat;
		const char *str;
		bool match;
	} cases[] = {
		{"*.c", "a/b.c", true},
		{"*.c", "a/b.h", false},
		{"a?c", "ac", false},
		{"a?c", "abc", true},
		{"[!a-c]x", "dx", true},
		{"[!a-c]x", "bx", false},
		{"[a-c]x", "bx", true},
		{"[]]", "]", true},
		{"[]a]", "a", true},
		{"[a-]", "-", true},
		{"[a-]", "b", false},
		{"[a", "[a", true},
		{"[a-", "[a-", true},
		{"\\*", "*", true},
		{"\\*", "a", false},
		{"*", "", true},
		{"", "", true},
		{"", "a", false},
		{"a*b*c", "axxbxxbxc", true},
		{"a*bc", "abcbd", false},
		{"*ab", "aab", true},
		{"?", "", false},
		{"**a", "ba", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}

} /* namespace */

#include "const_env.h"

namespace {

const char *vconst(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return s;
}

TEST(KvasprintfConst, SharesConstantsCopiesTheRest)
{
	const char *hello = const_area;
	const char *world = const_area + 6;
	std::string heap = "heap";

	const char *a = vconst(hello);
	EXPECT_EQ(a, hello); /* no "%": the format itself, shared */
	const char *b = vconst("%s", world);
	EXPECT_EQ(b, world); /* exactly "%s": its argument, shared */
	const char *c = vconst("%s", heap.c_str());
	EXPECT_NE(c, heap.c_str());
	EXPECT_STREQ(c, "heap");
	const char *d = vconst("%s!", world);
	EXPECT_STREQ(d, "world!");
	const char *e = vconst("%d%%", 5);
	EXPECT_STREQ(e, "5%");
	EXPECT_EQ(slab_host_live_objects(), 3);
	for (const char *p : {a, b, c, d, e})
		kfree_const(p);
	EXPECT_EQ(slab_host_live_objects(), 0);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(vconst("%s", heap.c_str()), nullptr);
		EXPECT_EQ(vconst("%d", 1), nullptr);
		EXPECT_EQ(vconst(hello), hello); /* sharing needs no memory */
	}
}

} /* namespace */
