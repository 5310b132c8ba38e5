/*
 * KAGAMI's lexical layer: which strings are words, paths and domain names,
 * how wildcard patterns match names, how numbers keep their radix, and the
 * tokenisers that cut policy lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kagami_api.h"

namespace {

// The radix codes returned by kagami_parse_ulong. 0 is left for text that is not a number.
constexpr uint8_t DECIMAL = 1, OCTAL = 2, HEX = 3;

kagami_path_info info(const std::string &s)
{
	// Owns the characters that the returned name points to, so the result stays usable after the
	// call.
	static std::vector<std::string> keep;
	// Reserving keeps push_back from moving the strings. A short std::string stores its characters
	// inside itself, so moving one would leave an earlier name pointer dangling. The capacity
	// covers 256 names per process; raise it when adding many cases.
	keep.reserve(256);
	keep.push_back(s);
	kagami_path_info p{};
	p.name = keep.back().c_str();
	// The other fields are worked out from name, so name must be set first.
	kagami_fill_path_info(&p);
	return p;
}

bool matches(const std::string &name, const std::string &pattern)
{
	auto n = info(name);
	auto p = info(pattern);
	return kagami_path_matches_pattern(&n, &p);
}

TEST(KagamiWords, WellFormedWords)
{
	// In the real text each pair of backslashes is one. "\040" is a space and has to be escaped,
	// "\101" is the letter A and must not be, "\400" is 256 and does not fit a byte, and "\08" is
	// not octal. A repetition must start after a slash, stay within one component and be followed
	// by a slash.
	const struct {
		const char *word;
		bool ok;
	} cases[] = {
		{ "", false },
		{ "/", true },
		{ "/bin/sh", true },
		{ "a b", false },
		{ "\\101", false },	/* a printable byte must be written as itself */
		{ "\\040", true },
		{ "\\000", true },
		{ "\\377", true },
		{ "\\400", false },
		{ "\\08", false },
		{ "\\\\", true },
		{ "\\", false },
		{ "\\*\\@\\?\\$\\+\\X\\x\\A\\a\\-", true },
		{ "\\q", false },
		{ "/\\{dir\\}/", true },
		{ "\\{x\\}/", false },
		{ "/\\{a/b\\}/", false },
		{ "/\\{a", false },
		{ "/a\\}/", false },
		{ "/\\{a\\}", false },
		{ "\x7f", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(kagami_correct_word(c.word), c.ok) << "word '" << c.word << "'";
	EXPECT_TRUE(kagami_correct_path("/"));
	EXPECT_FALSE(kagami_correct_path("bin"));
}

TEST(KagamiWords, DomainNames)
{
	// def looks just at the leading <...> part, while domain checks the whole name. "<kernel>
	// sbin" passes the first and fails the second because a later part has to start with a slash;
	// a doubled or trailing space fails as an empty part.
	const struct {
		const char *name;
		bool def, domain;
	} cases[] = {
		{ "<kernel>", true, true },
		{ "<>", false, false },
		{ "<kernel> /sbin/init", true, true },
		{ "<kernel> /sbin/init /bin/sh", true, true },
		{ "<kernel> sbin", true, false },
		{ "<kernel>  /a", true, false },
		{ "<kernel> /a ", true, false },
		{ "kernel", false, false },
		{ "<ker nel>", false, false },
		{ "<kernel", false, false },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(kagami_domain_def(reinterpret_cast<const unsigned char *>(c.name)), c.def) << c.name;
		EXPECT_EQ(kagami_correct_domain(reinterpret_cast<const unsigned char *>(c.name)), c.domain) << c.name;
	}
	EXPECT_FALSE(kagami_correct_domain(nullptr));
}

TEST(KagamiWords, PatternPreparation)
{
	auto plain = info("/etc/passwd");
	EXPECT_FALSE(plain.is_patterned);
	EXPECT_FALSE(plain.is_dir);
	// Without a wildcard the constant part is the whole name, 11 characters here.
	EXPECT_EQ(plain.const_len, 11);
	auto escaped = info("/a\\040b\\\\c/");
	// An escaped byte and an escaped backslash stand for themselves, so they do not make a
	// pattern.
	EXPECT_FALSE(escaped.is_patterned);
	EXPECT_TRUE(escaped.is_dir);
	auto pattern = info("/tmp/\\*");
	EXPECT_TRUE(pattern.is_patterned);
	EXPECT_EQ(pattern.const_len, 5);
}

TEST(KagamiWords, PatternMatching)
{
	// "\*" may match nothing but never crosses a slash, while "\@" also stops at a dot. "\$" needs
	// one or more digits and "\+" exactly one. "\?" takes one character, and an escape such as
	// "\040" counts as one. "\{\*\}" needs at least one whole component. "\-" takes away names
	// that match what follows it, so "/lib.so" is excluded and "/bin" is not.
	const struct {
		const char *name, *pattern;
		bool match;
	} cases[] = {
		{ "/tmp/a", "/tmp/\\*", true },
		{ "/tmp/a/b", "/tmp/\\*", false },
		{ "/tmp/a/", "/tmp/\\*", false },
		{ "/tmp/a/", "/tmp/\\*/", true },
		{ "/tmp/", "/tmp/\\*/", false },
		{ "/bin", "/\\*\\-\\*.so", true },
		{ "/lib.so", "/\\*\\-\\*.so", false },
		{ "/a.b", "/\\@", false },
		{ "/ab", "/\\@", true },
		{ "/123", "/\\$", true },
		{ "/", "/\\$", false },
		{ "/12a", "/\\$", false },
		{ "/12a", "/\\$a", true },
		{ "/usr/a/bin", "/usr/\\{\\*\\}/bin", true },
		{ "/usr/a/b/bin", "/usr/\\{\\*\\}/bin", true },
		{ "/usr/bin", "/usr/\\{\\*\\}/bin", false },
		{ "/usr/a/b/sbin", "/usr/\\{\\*\\}/bin", false },
		{ "/a\\040b", "/a\\?b", true },
		{ "/a\\\\b", "/a\\?b", true },
		{ "/axb", "/a\\?b", true },
		{ "/ab", "/a\\?b", false },
		{ "/a\\040b", "/a\\040b", true },
		{ "/f7", "/f\\x", true },
		{ "/fg", "/f\\x", false },
		{ "/dead", "/\\X", true },
		{ "/q", "/\\a", true },
		{ "/1", "/\\a", false },
		{ "/abc1", "/\\A\\+", true },
		{ "/tty5", "/tty\\+", true },
		{ "/tty55", "/tty\\+", false },
		{ "/a.txt", "/\\*.txt\\-secret\\*", true },
		{ "/secret.txt", "/\\*.txt\\-secret\\*", false },
		{ "/x", "/\\*\\*", true },
		{ "/etc/passwd", "/etc/passwd", true },
		{ "/etc/passwd", "/etc/shadow", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(matches(c.name, c.pattern), c.match) << c.name << " against " << c.pattern;
}

/* Several wildcards in one pattern: a failed search is not repeated, and matches are still found. */
TEST(KagamiWords, ManyWildcardsMatchAsBefore)
{
	// These need the matcher to try several splits. For "/12ab34" the parts are 12, ab and 34, and
	// a trailing x leaves a character that nothing takes. "/x/b/c/y" fails because the first
	// repetition finds no component before "/x".
	const struct {
		const char *name, *pattern;
		bool match;
	} cases[] = {
		{ "/xaybz", "/\\*a\\*b", false },
		{ "/xaybzb", "/\\*a\\*b", true },
		{ "/a.b.c", "/\\@.\\@.\\@", true },
		{ "/a.b.c", "/\\@.\\@", false },
		{ "/a.b.c", "/\\@\\*.c", true },
		{ "/ab.c", "/\\@b\\@.\\@", true },
		{ "/12ab34", "/\\$\\A\\$", true },
		{ "/12ab34x", "/\\$\\A\\$", false },
		{ "/1a2b3", "/\\*\\$\\*\\$\\*3", true },
		{ "/a\\040b\\040c", "/\\*\\040\\*\\040\\*", true },
		{ "/a\\040b\\040c", "/\\*\\040\\*\\040\\*\\040\\*", false },
		{ "/a/x/b/x/c/y", "/\\{\\*\\}/x/\\{\\*\\}/y", true },
		{ "/a/x/b/c/y", "/\\{\\*\\}/x/\\{\\*\\}/y", true },
		{ "/x/b/c/y", "/\\{\\*\\}/x/\\{\\*\\}/y", false },
		{ "/a/x/b/x/c/z", "/\\{\\*\\}/x/\\{\\*\\}/y", false },
		{ "/a/b/x/c/y/", "/\\{\\a\\}/x/\\{\\*\\}/y/", true },
		{ "/a/1/x/c/y/", "/\\{\\a\\}/x/\\{\\*\\}/y/", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(matches(c.name, c.pattern), c.match) << c.name << " against " << c.pattern;
}

/*
 * Patterns whose backtracking would be exponential in their wildcard count:
 * a component of 200 letters against ten "\\*a" and a final "b" that never
 * comes, and a path of 300 components against six repetitions. Each must be
 * decided at once, not after years of trying every split.
 */
TEST(KagamiWords, ManyWildcardsTakeBoundedTime)
{
	std::string stars = "/";
	std::string dollars = "/";
	for (int i = 0; i < 10; i++) {
		stars += "\\*a";
		// "\$" also matches the literal 1 after it, so in a name made of ones nearly every split
		// looks possible until the final x is missing.
		dollars += "\\$1";
	}
	stars += "b";
	dollars += "x";
	std::string reps;
	for (int i = 0; i < 6; i++)
		reps += "/\\{\\*\\}";
	reps += "/y";
	std::string path;
	for (int i = 0; i < 300; i++)
		path += "/a";
	path += "/z";
	// A steady clock, so that a change of the system time cannot alter the measured span.
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(matches("/" + std::string(200, 'a'), stars));
	// The matching twin of the case above: a quick answer must not come from giving up on long
	// names. The path with a final "y" does the same for repetitions.
	EXPECT_TRUE(matches("/" + std::string(200, 'a') + "b", stars));
	EXPECT_FALSE(matches("/" + std::string(200, '1'), dollars));
	EXPECT_FALSE(matches(path, reps));
	EXPECT_TRUE(matches(path.substr(0, path.size() - 1) + "y", reps));
	const auto took = std::chrono::steady_clock::now() - start;
	// One limit for all five matches together.
	EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(KagamiWords, NumbersKeepTheirRadix)
{
	// "08" is read as decimal because 8 is not an octal digit, and it prints as "8" without its
	// zero. A lone "0" counts as decimal too.
	const struct {
		const char *text;
		uint8_t type;
		unsigned long value;
		const char *printed;
	} cases[] = {
		{ "0x1F", HEX, 31, "0x1F" },
		{ "010", OCTAL, 8, "010" },
		{ "0", DECIMAL, 0, "0" },
		{ "08", DECIMAL, 8, "8" },
		{ "42", DECIMAL, 42, "42" },
	};
	for (const auto &c : cases) {
		std::string s = c.text;
		// The parser moves this pointer, so a copy is used and s keeps its start.
		char *p = s.data();
		unsigned long v = 0;
		EXPECT_EQ(kagami_parse_ulong(&v, &p), c.type) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		EXPECT_EQ(*p, '\0') << c.text;
		char out[32];
		kagami_print_ulong(out, sizeof(out), v, c.type);
		EXPECT_STREQ(out, c.printed);
	}
	std::string bad = "x1";
	char *p = bad.data();
	unsigned long v;
	EXPECT_EQ(kagami_parse_ulong(&v, &p), 0);
	// On failure the position stays put, so a caller can try to read the same text as something
	// else.
	EXPECT_EQ(p, bad.data());
	char out[32];
	// 9 is not a known radix, and the printed text names the type instead of the value.
	kagami_print_ulong(out, sizeof(out), 7, 9);
	EXPECT_STREQ(out, "type(9)");
}

TEST(KagamiWords, NumberUnions)
{
	// A single number fills both ends, and "5-5" is allowed because the ends may be equal.
	// "@group" succeeds without any numbers, so its min and max are placeholders.
	const struct {
		const char *text;
		bool ok;
		unsigned long min, max;
	} cases[] = {
		{ "5", true, 5, 5 },   { "0x10-0x20", true, 16, 32 }, { "10-5", false, 0, 0 },
		{ "5-", false, 0, 0 }, { "1-2-3", false, 0, 0 },      { "5-5", true, 5, 5 },
		{ "a", false, 0, 0 },  { "@group", true, 0, 0 },      { "@", false, 0, 0 },
	};
	for (const auto &c : cases) {
		std::string s = c.text;
		kagami_acl_param param{};
		param.data = s.data();
		// Zeroed so that a non-null group can have come from the parser alone.
		kagami_number_union u{};
		EXPECT_EQ(kagami_parse_number_union(&param, &u), c.ok) << c.text;
		if (c.ok && !u.group) {
			EXPECT_EQ(u.values[0], c.min) << c.text;
			EXPECT_EQ(u.values[1], c.max) << c.text;
		}
	}
}

TEST(KagamiWords, Tokens)
{
	// Each space ends a token, so the double space yields an empty one. Lines must be normalized
	// before they are cut up. At the end the result stays an empty string.
	std::string line = "read /etc/passwd  rest";
	kagami_acl_param param{};
	param.data = line.data();
	EXPECT_STREQ(kagami_read_token(&param), "read");
	EXPECT_STREQ(kagami_read_token(&param), "/etc/passwd");
	EXPECT_STREQ(kagami_read_token(&param), "");
	EXPECT_STREQ(kagami_read_token(&param), "rest");
	EXPECT_STREQ(kagami_read_token(&param), "");

	std::string dom = "<kernel> /sbin/init /bin/sh task.uid=0";
	param.data = dom.data();
	const kagami_path_info *name = kagami_get_domainname(&param);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name->name, "<kernel> /sbin/init /bin/sh");
	// The name takes in parts as long as they start with a slash, and the read position is left
	// after the space that ended it.
	EXPECT_STREQ(param.data, "task.uid=0");
	/* A space not followed by "/" ends the name. */
	std::string shorter = "<kernel> sbin";
	param.data = shorter.data();
	name = kagami_get_domainname(&param);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name->name, "<kernel>");
	EXPECT_STREQ(param.data, "sbin");
	std::string bad = "<> /a";
	param.data = bad.data();
	EXPECT_EQ(kagami_get_domainname(&param), nullptr);

	const struct {
		const char *in, *out;
	} lines[] = {
		{ "  file   read\t/a \n", "file read /a" },
		{ "", "" },
		{ " \t ", "" },
		{ "a\x7f\x80" "b", "a b" },
	};
	for (const auto &c : lines) {
		std::string s = c.in;
		// The text is rewritten in place: a run of blanks, control bytes or bytes from 0x7f up
		// becomes one space, and none is left at either end.
		kagami_normalize_line(reinterpret_cast<unsigned char *>(s.data()));
		EXPECT_STREQ(s.c_str(), c.out);
	}

	EXPECT_TRUE(kagami_permstr("read/write", "write"));
	EXPECT_TRUE(kagami_permstr("read/write", "read"));
	// A keyword has to fill a whole item between slashes; finding it inside a longer word is not
	// enough.
	EXPECT_FALSE(kagami_permstr("unread", "read"));
	EXPECT_FALSE(kagami_permstr("execute", "read"));
}

TEST(KagamiWords, TimeStamps)
{
	// Two years of 365 days, 31 for January and 28 more make 789, which lands on the leap day of
	// 1972. One day later is 1 March, and 3723 seconds are 1 hour, 2 minutes and 3 seconds. The
	// last row is the final second of 1970.
	const struct {
		int64_t t;
		kagami_time want;
	} cases[] = {
		{ 0, { 1970, 1, 1, 0, 0, 0 } },
		{ 789LL * 86400, { 1972, 2, 29, 0, 0, 0 } },
		{ 790LL * 86400 + 3723, { 1972, 3, 1, 1, 2, 3 } },
		{ 365LL * 86400 - 1, { 1970, 12, 31, 23, 59, 59 } },
	};
	for (const auto &c : cases) {
		kagami_time got{};
		kagami_convert_time(c.t, &got);
		EXPECT_EQ(got.year, c.want.year) << c.t;
		EXPECT_EQ(got.month, c.want.month) << c.t;
		EXPECT_EQ(got.day, c.want.day) << c.t;
		EXPECT_EQ(got.hour, c.want.hour) << c.t;
		EXPECT_EQ(got.min, c.want.min) << c.t;
		EXPECT_EQ(got.sec, c.want.sec) << c.t;
	}
}

} // namespace
