/*
 * Checks the parsers for option text: integers and ranges, sizes with a suffix, items in a comma
 * list, token patterns with arguments, and wildcards. Most tests walk a table and compare the
 * result with the point where parsing stopped. Buffers and results are preset to marker values so
 * that stray or missing writes show. Where a routine allocates memory, the slab host's live-object
 * count must return to zero, and a scoped SlabHostFailAfter makes the allocation fail.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ktext.h"
#include "common/slab_host.h"

namespace {

TEST(GetOption, Results)
{
	// The code tells what follows the number: 0 for no number, 1 for nothing special, 2 for a
	// comma, which is consumed, and 3 for a hyphen, which is left in place so the caller can read
	// a range.
	struct {
		const char *s;
		int rc;
		int v;
		const char *rest;
	} const cases[] = {
		{"12,x", 2, 12, "x"},
		{"12", 1, 12, ""},
		{"12-14", 3, 12, "-14"},
		{"-3,", 2, -3, ""},
		{"0x10 y", 1, 16, " y"},
		{"x", 0, 0, "x"},          /* the (empty) reading is stored */
		{"", 0, -99, ""},
	};
	for (const auto &c : cases) {
		char buf[32];
		strcpy(buf, c.s);
		char *p = buf;
		// -99 separates "x", where 0 is stored, from "", where nothing is.
		int v = -99;
		EXPECT_EQ(get_option(&p, &v), c.rc) << c.s;
		EXPECT_EQ(v, c.v) << c.s;
		EXPECT_STREQ(p, c.rest) << c.s;
	}
	char *null = nullptr;
	int v;
	EXPECT_EQ(get_option(&null, &v), 0);
}

// ints[0] receives the count and the values follow, so nints of 4 leaves room for three values.
// "1,3-6,9" expands to six.
TEST(GetOptions, ListsAndRanges)
{
	struct {
		const char *s;
		int nints;
		std::vector<int> want; /* ints[1..ints[0]] */
		const char *rest;
	} const cases[] = {
		{"1,3-6,9", 10, {1, 3, 4, 5, 6, 9}, ""},
		{"", 10, {}, ""},
		{"4-2", 10, {}, "2"},                  /* a backwards range stops the list */
		{"1,4-2", 10, {1}, "2"},
		{"5-5", 10, {5}, ""},
		{"1,2,3,4,5", 4, {1, 2, 3}, "4,5"},    /* cut at nints - 1 values */
		{"1,2", 1, {}, "1,2"},
		{"0-1000000", 5, {0, 1, 2, 3}, "1000000"}, /* a range never writes past the array */
		{"7,x", 10, {7}, "x"},
	};
	for (const auto &c : cases) {
		// Four extra slots hold -77 beyond the size the parser is told, to reveal a write past the
		// end.
		std::vector<int> ints(c.nints + 4, -77);
		char *rest = get_options(c.s, c.nints, ints.data());
		ASSERT_EQ(ints[0], (int)c.want.size()) << c.s;
		for (size_t i = 0; i < c.want.size(); i++)
			EXPECT_EQ(ints[i + 1], c.want[i]) << c.s << " slot " << i + 1;
		for (size_t i = c.nints; i < ints.size(); i++)
			EXPECT_EQ(ints[i], -77) << c.s << " wrote past the array at " << i;
		EXPECT_STREQ(rest, c.rest) << c.s;
	}
	// The count is written even for size 0, so the caller must supply at least one slot.
	int one = -77;
	get_options("1", 0, &one);
	EXPECT_EQ(one, 0);
}

TEST(Memparse, Suffixes)
{
	// Each suffix step multiplies by 1024, after the number is read with its own radix: "0x100m"
	// is 256 << 20, and "010K" is octal 8 << 10. An unknown suffix such as Q is left unread.
	struct {
		const char *s;
		unsigned long long v;
		size_t end;
	} const cases[] = {
		{"64K", 65536, 3},
		{"64k", 65536, 3},
		{"1g", 1ULL << 30, 2},
		{"0x100m", 0x10000000, 6},
		{"2T", 2ULL << 40, 2},
		{"1P", 1ULL << 50, 2},
		{"3E", 3ULL << 60, 2},
		{"16E", 0, 3},            /* the multiplication wraps */
		{"5Q", 5, 1},
		{"4096", 4096, 4},
		{"x", 0, 0},
		{"k", 0, 0},              /* a suffix without digits is no size */
		{"Mfoo", 0, 0},
		{"garbage", 0, 0},
		{"", 0, 0},
		{"010K", 8 << 10, 4},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(memparse(c.s, &end), c.v) << c.s;
		EXPECT_EQ((size_t)(end - c.s), c.end) << c.s;
	}
	EXPECT_EQ(memparse("1M", nullptr), 1u << 20);
}

TEST(ParseOptionStr, Items)
{
	// Only whole items match, though the option may itself span a comma. An empty option matches
	// an empty item that has a comma after it, as in "a,,b", but not one at the end, as in "a,".
	struct {
		const char *s;
		const char *opt;
		bool found;
	} const cases[] = {
		{"on,quiet,debug", "quiet", true},
		{"on,quiet,debug", "debug", true},
		{"on,quiet,debug", "on", true},
		{"on,quiet,debug", "qui", false},
		{"on,quiet,debug", "deb", false},
		{"on,quiet,debug", "quiet,debug", true},
		{"", "", false},
		{"a,", "", false},
		{",a", "", true},
		{"a,,b", "", true},
		{"a", "ab", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_option_str(c.s, c.opt), c.found) << c.s << " / " << c.opt;
}

// The entry with the null pattern ends the table, and its token 0 is what a text matching no
// pattern returns.
const struct match_token tokens[] = {
	{1, "size=%u"},
	{2, "name=%s"},
	{3, "ro"},
	{4, "mode=%o"},
	{5, "id=%d,%x"},
	{6, "pct=%%%d"},
	{7, "short=%2s"},
	{8, "a%db%dc%dd%d"},
	{9, "bad=%q"},
	{0, nullptr},
};

TEST(MatchToken, Table)
{
	struct {
		const char *s;
		int token;
		std::vector<std::string> args;
	} const cases[] = {
		{"size=10", 1, {"10"}},
		{"size=0x10", 1, {"0x10"}},
		{"size=", 0, {}},
		{"size=x", 0, {}},
		{"name=", 0, {}},
		{"name=a b,c", 2, {"a b,c"}},
		{"ro", 3, {}},
		{"rox", 0, {}},
		{"r", 0, {}},
		{"mode=0755", 4, {"0755"}},
		{"mode=9", 0, {}},
		{"id=-3,ff", 5, {"-3", "ff"}},
		{"pct=%5", 6, {"5"}},
		{"pct=5", 0, {}},
		{"short=ab", 7, {"ab"}},
		{"short=abcd", 0, {}},          /* "cd" is left over at the pattern's end */
		{"a1b2c3d4", 0, {}},            /* a fourth argument does not fit */
		{"bad=1", 0, {}},
	};
	for (const auto &c : cases) {
		char buf[64];
		strcpy(buf, c.s);
		substring_t args[MAX_OPT_ARGS] = {};
		int tok = match_token(buf, tokens, args);
		EXPECT_EQ(tok, c.token) << c.s;
		// The arguments mean nothing if another pattern matched, so they are not compared.
		if (tok != c.token)
			continue;
		for (size_t i = 0; i < c.args.size(); i++)
			EXPECT_EQ(std::string(args[i].from, args[i].to), c.args[i]) << c.s;
	}
}

TEST(MatchNumber, Conversions)
{
	struct {
		const char *s;
		int (*fn)(substring_t *, int *);
		int rc;
		int v;
	} const cases[] = {
		{"0x10", match_int, 0, 16},
		{"010", match_int, 0, 8},
		{"12abc", match_int, 0, 12},
		{"-2147483648", match_int, 0, INT32_MIN},
		{"2147483647", match_int, 0, INT32_MAX},
		{"2147483648", match_int, -34, 0},
		{"-2147483649", match_int, -34, 0},
		{"18446744073709551617", match_int, -34, 0}, /* would wrap to 1 */
		{"abc", match_int, -22, 0},
		{"-", match_int, -22, 0},
		{"", match_int, -22, 0},
		{"777", match_octal, 0, 0777},
		{"8", match_octal, -22, 0},
		{"ff", match_hex, 0, 255},
		{"0xff", match_hex, 0, 255},
	};
	for (const auto &c : cases) {
		/* Not terminated: the converter must stop at the substring's end. */
		std::string text = std::string(c.s) + "999";
		// The end pointer is exclusive. Reading on would turn "0x10" into 0x10999.
		substring_t sub = {text.data(), text.data() + strlen(c.s)};
		int v = 0x5a5a;
		EXPECT_EQ(c.fn(&sub, &v), c.rc) << c.s;
		EXPECT_EQ(v, c.rc == 0 ? c.v : 0x5a5a) << c.s;
	}
	// Zero live objects shows that no conversion, successful or failed, left an allocation behind.
	EXPECT_EQ(slab_host_live_objects(), 0);

	char num[] = "12";
	substring_t sub = {num, num + 2};
	int v = 0;
	{
		// The braces limit the forced failure to this one call, which returns -12 and leaves v
		// alone.
		SlabHostFailAfter fail(0);
		EXPECT_EQ(match_int(&sub, &v), -12);
	}
	EXPECT_EQ(v, 0);
}

TEST(MatchStrings, CopyAndDup)
{
	char text[] = "abcdef";
	substring_t sub = {text, text + 4};
	struct {
		size_t size;
		const char *want;
	} const cases[] = {{3, "ab"}, {4, "abc"}, {5, "abcd"}, {8, "abcd"}};
	for (const auto &c : cases) {
		char dst[8];
		memset(dst, 'x', sizeof(dst));
		// The return is the full source length, 4, whatever the size, so a result not below the
		// size means the copy was cut: size 3 keeps "ab" and the NUL.
		EXPECT_EQ(match_strlcpy(dst, &sub, c.size), 4u);
		EXPECT_STREQ(dst, c.want);
		if (c.size < sizeof(dst))
			EXPECT_EQ(dst[c.size], c.size > 5 ? dst[c.size] : 'x') << "wrote past size " << c.size;
	}
	char dst = 'x';
	// Size 0 leaves no room even for a NUL, so nothing may be written.
	EXPECT_EQ(match_strlcpy(&dst, &sub, 0), 4u);
	EXPECT_EQ(dst, 'x');

	char *d = match_strdup(&sub);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "abcd");
	// The caller owns the duplicate; without this the live-object check below would fail.
	kfree(d);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(match_strdup(&sub), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(MatchWildcard, Table)
{
	// The pattern must cover the whole string. "*ab" on "aab" needs a retry: the star first takes
	// nothing, "b" fails against the second "a", and the star then grows by one.
	struct {
		const char *pat;
		const char *str;
		bool match;
	} const cases[] = {
		{"eth*", "eth0", true},
		{"eth*", "eth", true},
		{"e?h0", "eth0", true},
		{"*0", "eth0", true},
		{"eth", "eth0", false},
		{"eth0", "eth", false},
		{"?", "", false},
		{"*", "", true},
		{"", "", true},
		{"a*b*c", "aXbYbZc", true},
		{"a*b", "abba", false},
		{"*ab", "aab", true},
		{"*.c", "a/b.c", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}

} /* namespace */
