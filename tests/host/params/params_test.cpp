/*
 * The argument tokenizer, the table lookup with its error reports, and the
 * standard parameter types.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake_api.h"
#include "params_api.h"

namespace {

/* A writable copy of a command line that outlives the parse (values point into it). */
struct Line {
	std::vector<char> buf;
	// The iterator range leaves out the string's terminator, so it is added here; an empty line
	// becomes a single zero byte that the parser can still read.
	explicit Line(const std::string &s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
	char *data() { return buf.data(); }
};

// One option as the parser handed it over. has_val keeps "a=" (an empty value) apart from a bare
// "a"; the text alone would be equal.
struct Arg {
	std::string name;
	bool has_val;
	std::string val;
	bool operator==(const Arg &o) const
	{
		return name == o.name && has_val == o.has_val && val == o.val;
	}
};

// Lets a failed comparison print readable options: "a=" shows as a=[] and a bare "a" as a (bare).
std::ostream &operator<<(std::ostream &os, const Arg &a)
{
	return os << a.name << (a.has_val ? "=[" + a.val + "]" : std::string(" (bare)"));
}

Arg bare(const char *n) { return { n, false, "" }; }
Arg kv(const char *n, const char *v) { return { n, true, v }; }

// Stands in for the handler of unknown options. arg must point to a std::vector<Arg>. The strings
// are copied because param and val point into the parsed line, and returning 0 tells the parser
// that the option was accepted, so it goes on without an error.
int record_unknown(char *param, char *val, const char *doing, void *arg)
{
	auto *seen = static_cast<std::vector<Arg> *>(arg);
	seen->push_back(val ? kv(param, val) : bare(param));
	return 0;
}

class ParamsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_reset();
		// The flag is not part of fake_reset, and one test below switches it off, so it is set
		// again here to keep tests independent of their order.
		fake_set_irqs(1);
	}
	std::string log() const { return fake_log(); }
};

// The table and its records are built in this file but read by separately compiled kernel code. If
// the two layouts differed, every later test would hand over records that are misread, so a
// failure here explains failures elsewhere.
TEST(ParamsLayout, TestCopiesMatchTheKernelRecords)
{
	EXPECT_EQ(fake_layout(LAYOUT_KERNEL_PARAM_SIZE), sizeof(struct kernel_param));
	EXPECT_EQ(fake_layout(LAYOUT_KERNEL_PARAM_PERM), offsetof(struct kernel_param, perm));
	EXPECT_EQ(fake_layout(LAYOUT_KERNEL_PARAM_ARG), offsetof(struct kernel_param, arg));
	EXPECT_EQ(fake_layout(LAYOUT_PARAM_OPS_SIZE), sizeof(struct kernel_param_ops));
	EXPECT_EQ(fake_layout(LAYOUT_KPARAM_ARRAY_SIZE), sizeof(struct kparam_array));
	EXPECT_EQ(fake_layout(LAYOUT_KPARAM_ARRAY_ELEM), offsetof(struct kparam_array, elem));
	EXPECT_EQ(fake_layout(LAYOUT_KPARAM_STRING_SIZE), sizeof(struct kparam_string));
}

/* --- tokenizer --- */

struct TokenCase {
	const char *line;
	std::vector<Arg> args;
	const char *rest; /* text handed back after "--"; nullptr: the call returns NULL */
};

std::ostream &operator<<(std::ostream &os, const TokenCase &c) { return os << '"' << c.line << '"'; }

class TokenizerTest : public ParamsTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenizerTest, SplitsIntoNamesAndValues)
{
	const TokenCase &c = GetParam();
	Line line(c.line);
	std::vector<Arg> seen;

	// With no table and a count of 0, every option is unknown and reaches record_unknown, so seen
	// becomes the full token list in order.
	char *ret = parse_args("test", line.data(), nullptr, 0, -1, -1, &seen, record_unknown);

	EXPECT_EQ(seen, c.args);
	if (c.rest) {
		// Must be an ASSERT: the next line reads ret as a string, which a null or error pointer is
		// not.
		ASSERT_FALSE(IS_ERR_OR_NULL(ret));
		EXPECT_STREQ(ret, c.rest);
	} else {
		EXPECT_EQ(ret, nullptr);
	}
}

// Quotes group text and are removed: in foo="bar baz" x the space inside them does not split,
// giving foo with "bar baz" and then a bare x. A quote before the name covers the value as well,
// so "a=b c" gives a with "b c". Only the first "=" after the first character separates name from
// value.
INSTANTIATE_TEST_SUITE_P(
	Lines, TokenizerTest,
	::testing::Values(
		TokenCase{ "foo=bar,bar2 baz=fuz wiz",
			   { kv("foo", "bar,bar2"), kv("baz", "fuz"), bare("wiz") }, nullptr },
		TokenCase{ "", {}, nullptr },
		TokenCase{ "   \t ", {}, nullptr },
		TokenCase{ "  lead   gap\ttab\nnl  ", { bare("lead"), bare("gap"), bare("tab"), bare("nl") },
			   nullptr },
		TokenCase{ "foo=\"bar baz\" x", { kv("foo", "bar baz"), bare("x") }, nullptr },
		TokenCase{ "\"quoted word\" y", { bare("quoted word"), bare("y") }, nullptr },
		TokenCase{ "\"a=b c\"", { kv("a", "b c") }, nullptr },
		TokenCase{ "a=b=c", { kv("a", "b=c") }, nullptr },
		TokenCase{ "a=", { kv("a", "") }, nullptr },
		/* An "=" in first position is part of the name. */
		TokenCase{ "=x", { bare("=x") }, nullptr },
		TokenCase{ "=x=y", { kv("=x", "y") }, nullptr },
		TokenCase{ "a -- b c=d", { bare("a") }, "b c=d" },
		TokenCase{ "a --", { bare("a") }, "" },
		TokenCase{ "-- ", {}, "" },
		/* "--" with a value is an ordinary option, not the separator. */
		TokenCase{ "--=x y", { kv("--", "x"), bare("y") }, nullptr },
		/* An unterminated quote runs to the end of the line. */
		TokenCase{ "a=\"b c", { kv("a", "b c") }, nullptr },
		TokenCase{ "\"", { bare("") }, nullptr }));

/* --- lookup, levels and error reports --- */

int int_a = 0, int_b = 0, int_level = 0;
bool flag = false;
char *text = nullptr;

// The columns are name, module, operations, permissions, level, flags and variable. A row takes
// effect only when its level lies in the range passed to the parser, so "lvl" at 3 is skipped by
// the default range of -1 to -1. "danger" shares int_b with "b".
const struct kernel_param table[] = {
	{ "a_b", nullptr, &param_ops_int, 0644, -1, 0, { &int_a } },
	{ "b", nullptr, &param_ops_int, 0644, -1, 0, { &int_b } },
	{ "flag", nullptr, &param_ops_bool, 0644, -1, 0, { &flag } },
	{ "text", nullptr, &param_ops_charp, 0644, -1, 0, { &text } },
	{ "lvl", nullptr, &param_ops_int, 0644, 3, 0, { &int_level } },
	{ "danger", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, { &int_b } },
};

class LookupTest : public ParamsTest {
protected:
	void SetUp() override
	{
		// The base reset has to run too, or log and taint from an earlier test would leak into
		// this one. The variables below are globals and also survive between tests.
		ParamsTest::SetUp();
		int_a = int_b = int_level = 0;
		flag = false;
		text = nullptr;
	}
	// Takes the Line by reference because the parser cuts it up in place and results can point
	// into it. Without an unknown handler, a name missing from the table is an error (-ENOENT).
	char *parse(Line &line, int16_t min_level = -1, int16_t max_level = -1,
		    parse_unknown_fn unknown = nullptr, void *arg = nullptr)
	{
		return parse_args("Booting kernel", line.data(), table, ARRAY_SIZE(table), min_level,
				  max_level, arg, unknown);
	}
};

TEST_F(LookupTest, DashAndUnderscoreMatchButOnlyTheWholeName)
{
	Line line("a-b=5 a-bc=6");
	std::vector<Arg> unknown;

	EXPECT_EQ(parse(line, -1, -1, record_unknown, &unknown), nullptr);
	EXPECT_EQ(int_a, 5);
	// The handler sees the name as typed, with its dash, although the lookup treats dash and
	// underscore as equal.
	EXPECT_EQ(unknown, std::vector<Arg>{ kv("a-bc", "6") });
}

TEST_F(LookupTest, ParameqComparesTerminatorsToo)
{
	EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
	EXPECT_FALSE(parameq("ab", "abc"));
	EXPECT_FALSE(parameq("abc", "ab"));
	// Only the first 8 characters count, the length of "rootwait", so the "=1" after them is not
	// compared.
	EXPECT_TRUE(parameqn("rootwait=1", "rootwait", 8));
	// "ro" ends at its third character, where "rootwait" has an "o"; the terminator counts as a
	// difference even below the length limit.
	EXPECT_FALSE(parameqn("ro", "rootwait", 8));
}

TEST_F(LookupTest, OtherLevelsAreAcceptedSilentlyAndLeftAlone)
{
	Line line("lvl=7");
	EXPECT_EQ(parse(line, -1, -1), nullptr);
	EXPECT_EQ(int_level, 0);

	// A fresh copy is needed because the first parse has already cut the other line at its "=".
	Line again("lvl=7");
	EXPECT_EQ(parse(again, 3, 3), nullptr);
	EXPECT_EQ(int_level, 7);
	EXPECT_EQ(log(), "");
}

TEST_F(LookupTest, ErrorsAreReportedAndParsingGoesOn)
{
	// One character over the 1024 that a string parameter may hold, see CharpLengthLimit.
	std::string long_value(1025, 'x');
	// In order: "nosuch" gives -ENOENT, bare "b" and "b=12z" give -EINVAL, the long text gives
	// -ENOSPC. "a_b=3" and "flag" come after all the errors, so their values show that parsing did
	// not stop.
	Line line("nosuch b b=12z text=" + long_value + " a_b=3 flag");

	char *ret = parse(line);

	/* The last error is the one returned; everything parseable was applied. */
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -ENOSPC);
	EXPECT_EQ(int_a, 3);
	EXPECT_TRUE(flag);
	EXPECT_EQ(int_b, 0);
	EXPECT_EQ(text, nullptr);
	EXPECT_EQ(log(), "<3>Booting kernel: Unknown parameter `nosuch'\n"
			 "<3>Booting kernel: `' invalid for parameter `b'\n"
			 "<3>Booting kernel: `12z' invalid for parameter `b'\n"
			 "<3>text: string parameter too long\n"
			 "<3>Booting kernel: `" + long_value + "' too large for parameter `text'\n");
}

TEST_F(LookupTest, ErrorBeforeSeparatorWinsOverTheRest)
{
	Line line("nosuch -- init args");
	char *ret = parse(line);

	// Without the error, ret would point at "init args"; a caller therefore has to test for an
	// error before using the result as text.
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -ENOENT);
}

TEST_F(LookupTest, UnknownHandlerResultIsReported)
{
	Line line("odd=1");
	// Captures nothing, which is what allows the lambda to convert to the plain function pointer
	// the parser takes.
	auto refuse = [](char *, char *, const char *, void *) { return -EINVAL; };

	char *ret = parse(line, -1, -1, refuse);

	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -EINVAL);
	EXPECT_EQ(log(), "<3>Booting kernel: `1' invalid for parameter `odd'\n");
}

TEST_F(LookupTest, UnsafeParameterTaints)
{
	Line line("danger=1");

	EXPECT_EQ(parse(line), nullptr);
	EXPECT_EQ(int_b, 1);
	// The option is still applied; the flag only adds the taint bit and the warning.
	EXPECT_EQ(fake_taint_mask(), 1UL << TAINT_USER);
	EXPECT_EQ(log(), "<4>Setting dangerous option danger - tainting kernel\n");
}

TEST_F(LookupTest, HandlerThatEnablesInterruptsIsReported)
{
	Line line("sneaky");
	auto enable = [](char *, char *, const char *, void *) {
		fake_set_irqs(1);
		return 0;
	};

	// Interrupts must be off before the parse, since the report is about a handler changing them
	// from off to on. The parse still returns NULL: the report is a warning, not an error.
	fake_set_irqs(0);
	EXPECT_EQ(parse(line, -1, -1, enable), nullptr);
	EXPECT_EQ(log(), "<4>Booting kernel: option 'sneaky' enabled irq's!\n");
}

/* --- standard types --- */

struct TypeCase {
	const char *name;
	const struct kernel_param_ops *ops;
	const char *val; /* nullptr: given without a value */
	int rc;
	const char *shown; /* get's output after the set; nullptr: not checked */
};

std::ostream &operator<<(std::ostream &os, const TypeCase &c)
{
	return os << c.name << "(" << (c.val ? c.val : "<none>") << ")";
}

class TypeTest : public ParamsTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeTest, SetsAndShows)
{
	const TypeCase &c = GetParam();
	// Zeroed storage, large and aligned enough for each type listed below, up to 64 bits. Because
	// it starts at zero, a shown "0" after a failed set proves that the variable was not written.
	alignas(8) unsigned char var[8] = {};
	struct kernel_param kp = { "p", nullptr, c.ops, 0644, -1, 0, { var } };
	char out[4096];

	// Calls the operation directly, without the parser, so a null val reaches set as the case
	// gives it.
	EXPECT_EQ(c.ops->set(c.val, &kp), c.rc);
	if (c.shown) {
		int n = c.ops->get(out, &kp);
		// A negative n would turn into a huge length in the string constructor below.
		ASSERT_GE(n, 0);
		EXPECT_EQ(std::string(out, n), c.shown);
	}
}

// Numbers take their base from the prefix: "0x10" is 16 and "010" is 8. One trailing newline is
// accepted, two are not. A minus sign on an unsigned type is -EINVAL, not -ERANGE. invbool stores
// the opposite and inverts again when shown, so its zeroed variable reads "Y" after the rejected
// "what".
INSTANTIATE_TEST_SUITE_P(
	Values, TypeTest,
	::testing::Values(
		TypeCase{ "byte", &param_ops_byte, "255", 0, "255" },
		TypeCase{ "byte", &param_ops_byte, "256", -ERANGE, "0" },
		TypeCase{ "byte", &param_ops_byte, "0x10", 0, "16" },
		TypeCase{ "byte", &param_ops_byte, "-1", -EINVAL, nullptr },
		TypeCase{ "short", &param_ops_short, "-32768", 0, "-32768" },
		TypeCase{ "short", &param_ops_short, "32768", -ERANGE, nullptr },
		TypeCase{ "ushort", &param_ops_ushort, "65535", 0, "65535" },
		TypeCase{ "ushort", &param_ops_ushort, "65536", -ERANGE, nullptr },
		TypeCase{ "int", &param_ops_int, "0x10", 0, "16" },
		TypeCase{ "int", &param_ops_int, "010", 0, "8" },
		TypeCase{ "int", &param_ops_int, "-2147483648", 0, "-2147483648" },
		TypeCase{ "int", &param_ops_int, "2147483648", -ERANGE, "0" },
		TypeCase{ "int", &param_ops_int, "+7\n", 0, "7" },
		TypeCase{ "int", &param_ops_int, "7\n\n", -EINVAL, nullptr },
		TypeCase{ "int", &param_ops_int, " 7", -EINVAL, nullptr },
		TypeCase{ "int", &param_ops_int, "12abc", -EINVAL, "0" },
		TypeCase{ "int", &param_ops_int, "", -EINVAL, nullptr },
		TypeCase{ "uint", &param_ops_uint, "4294967295", 0, "4294967295" },
		TypeCase{ "uint", &param_ops_uint, "4294967296", -ERANGE, nullptr },
		TypeCase{ "uint", &param_ops_uint, "-1", -EINVAL, nullptr },
		TypeCase{ "long", &param_ops_long, "-9223372036854775808", 0, "-9223372036854775808" },
		TypeCase{ "long", &param_ops_long, "9223372036854775808", -ERANGE, nullptr },
		TypeCase{ "ulong", &param_ops_ulong, "18446744073709551615", 0, "18446744073709551615" },
		TypeCase{ "ullong", &param_ops_ullong, "18446744073709551616", -ERANGE, nullptr },
		TypeCase{ "ullong", &param_ops_ullong, "0xffffffffffffffff", 0, "18446744073709551615" },
		TypeCase{ "bool", &param_ops_bool, nullptr, 0, "Y" },
		TypeCase{ "bool", &param_ops_bool, "n", 0, "N" },
		TypeCase{ "bool", &param_ops_bool, "Yes", 0, "Y" },
		TypeCase{ "bool", &param_ops_bool, "on", 0, "Y" },
		TypeCase{ "bool", &param_ops_bool, "off", 0, "N" },
		TypeCase{ "bool", &param_ops_bool, "ox", -EINVAL, "N" },
		TypeCase{ "bool", &param_ops_bool, "2", -EINVAL, "N" },
		TypeCase{ "bool", &param_ops_bool, "", -EINVAL, "N" },
		TypeCase{ "invbool", &param_ops_invbool, "1", 0, "Y" },
		TypeCase{ "invbool", &param_ops_invbool, "0", 0, "N" },
		TypeCase{ "invbool", &param_ops_invbool, "what", -EINVAL, "Y" },
		TypeCase{ "bint", &param_ops_bint, nullptr, 0, "1" },
		TypeCase{ "bint", &param_ops_bint, "N", 0, "0" },
		TypeCase{ "bint", &param_ops_bint, "7", -EINVAL, "0" }));

TEST_F(ParamsTest, NoArgumentFlagOnlyOnTheBooleanTypes)
{
	const struct kernel_param_ops *noarg[] = { &param_ops_bool, &param_ops_bool_enable_only,
						   &param_ops_bint };
	const struct kernel_param_ops *needarg[] = { &param_ops_int, &param_ops_charp,
						     &param_ops_invbool, &param_ops_string,
						     &param_array_ops };
	for (auto *ops : noarg)
		EXPECT_TRUE(ops->flags & KERNEL_PARAM_OPS_FL_NOARG);
	for (auto *ops : needarg)
		EXPECT_FALSE(ops->flags & KERNEL_PARAM_OPS_FL_NOARG);

	/* Through the table, a bare int fails while a bare bool turns on. */
	int n = 5;
	bool b = false;
	const struct kernel_param t[] = {
		{ "n", nullptr, &param_ops_int, 0, -1, 0, { &n } },
		{ "b", nullptr, &param_ops_bool, 0, -1, 0, { &b } },
	};
	Line line("n b");
	// The literal 2 is the number of rows in t and has to follow it.
	char *ret = parse_args("t", line.data(), t, 2, -1, -1, nullptr, nullptr);
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -EINVAL);
	EXPECT_EQ(n, 5);
	EXPECT_TRUE(b);
}

TEST_F(ParamsTest, EnableOnlyBoolNeverTurnsOff)
{
	struct Case {
		bool before;
		const char *val;
		int rc;
		bool after;
	} cases[] = {
		{ false, "1", 0, true },
		{ true, "1", 0, true },
		{ true, "0", -EROFS, true },
		{ false, "0", 0, false },
		{ false, "bad", -EINVAL, false },
		{ true, nullptr, 0, true },
	};
	for (const Case &c : cases) {
		bool var = c.before;
		struct kernel_param kp = { "eo", nullptr, &param_ops_bool_enable_only, 0, -1, 0, { &var } };
		EXPECT_EQ(param_set_bool_enable_only(c.val, &kp), c.rc) << c.before << " " << (c.val ? c.val : "");
		EXPECT_EQ(var, c.after);
	}
}

/* --- strings --- */

TEST_F(ParamsTest, CharpPointsIntoTheTextBeforeTheSlabAllocator)
{
	char *var = nullptr;
	struct kernel_param kp = { "s", nullptr, &param_ops_charp, 0, -1, 0, { &var } };
	char value[] = "hello";

	ASSERT_EQ(param_set_charp(value, &kp), 0);
	// Both sides are char pointers, so this compares addresses: no copy was made, and value has to
	// outlive the use of var.
	EXPECT_EQ(var, value);
	EXPECT_EQ(fake_live_allocations(), 0);
	/* Freeing leaves text that is not a copy alone. */
	param_free_charp(&var);
	EXPECT_EQ(fake_live_allocations(), 0);
}

TEST_F(ParamsTest, CharpCopiesAreFreedWhenReplacedOrDestroyed)
{
	char *var = nullptr;
	const struct kernel_param kp = { "s", nullptr, &param_ops_charp, 0, -1, 0, { &var } };
	char out[4096];

	// Must come before the first set, which otherwise stores the bare pointer and allocates
	// nothing.
	fake_set_slab_available(1);
	ASSERT_EQ(param_set_charp("first", &kp), 0);
	EXPECT_EQ(fake_live_allocations(), 1);
	ASSERT_EQ(param_set_charp("second", &kp), 0);
	// Still 1, because storing "second" released the copy of "first"; 2 would mean a leak.
	EXPECT_EQ(fake_live_allocations(), 1);
	EXPECT_STREQ(var, "second");
	EXPECT_EQ(param_get_charp(out, &kp), 6);
	EXPECT_STREQ(out, "second");

	destroy_params(&kp, 1);
	EXPECT_EQ(fake_live_allocations(), 0);
}

TEST_F(ParamsTest, CharpLengthLimit)
{
	char *var = nullptr;
	struct kernel_param kp = { "s", nullptr, &param_ops_charp, 0, -1, 0, { &var } };
	std::string ok(1024, 'a'), too_long(1025, 'a');

	EXPECT_EQ(param_set_charp(ok.c_str(), &kp), 0);
	EXPECT_EQ(param_set_charp(too_long.c_str(), &kp), -ENOSPC);
	// An address comparison again: the refused string left the earlier pointer in place.
	EXPECT_EQ(var, ok.c_str());
	EXPECT_EQ(log(), "<3>s: string parameter too long\n");
}

TEST_F(ParamsTest, CopyStringMustFitWithItsTerminator)
{
	char buf[4] = "old";
	const struct kparam_string kps = { sizeof(buf), buf };
	struct kernel_param kp = { "str", nullptr, &param_ops_string, 0, -1, 0, {} };
	char out[4096];
	// Set by name because arg, str and arr share storage and the braces above can only fill the
	// first of them.
	kp.str = &kps;

	// "abcd" needs 5 bytes with its terminator and buf has 4, so buf keeps "old"; "xyz" needs
	// exactly 4. The message gives the usable length, 3.
	EXPECT_EQ(param_set_copystring("abcd", &kp), -ENOSPC);
	EXPECT_STREQ(buf, "old");
	EXPECT_EQ(log(), "<3>str: string doesn't fit in 3 chars.\n");
	EXPECT_EQ(param_set_copystring("xyz", &kp), 0);
	EXPECT_EQ(param_get_string(out, &kp), 3);
	EXPECT_STREQ(out, "xyz");
}

/* --- arrays --- */

struct ArrayCase {
	const char *val;
	int rc;
	// Elements stored, counted on failure as well: "1,x" fails at its second element and leaves 1.
	unsigned int num;
	const char *shown;
};

std::ostream &operator<<(std::ostream &os, const ArrayCase &c) { return os << '"' << c.val << '"'; }

class ArrayTest : public ParamsTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(ArrayTest, CommaSeparatedElements)
{
	const ArrayCase &c = GetParam();
	int elems[2] = {};
	// A start value that no case expects, so the set has to write the count even when it stores
	// nothing.
	unsigned int num = 99;
	const struct kparam_array arr = { 2, sizeof(int), &num, &param_ops_int, elems };
	struct kernel_param kp = { "arr", nullptr, &param_array_ops, 0, -1, 0, {} };
	Line val(c.val);
	char out[4096];
	kp.arr = &arr;

	EXPECT_EQ(param_array_set(val.data(), &kp), c.rc);
	EXPECT_EQ(num, c.num);
	if (c.shown) {
		int n = param_array_get(out, &kp);
		EXPECT_EQ(std::string(out, n), c.shown);
	}
}

// In "1,2,3" the two slots are filled before the third element is refused, so num is 2. In "1,"
// the empty text after the comma is an element of its own, which the int setter rejects.
INSTANTIATE_TEST_SUITE_P(
	Lists, ArrayTest,
	::testing::Values(ArrayCase{ "7", 0, 1, "7" },
			  ArrayCase{ "1,0x10", 0, 2, "1,16" },
			  ArrayCase{ "1,2,3", -EINVAL, 2, nullptr },
			  ArrayCase{ "1,x", -EINVAL, 1, nullptr },
			  /* At least one element is always required. */
			  ArrayCase{ "", -EINVAL, 0, nullptr },
			  ArrayCase{ "1,", -EINVAL, 1, nullptr }));

TEST_F(ParamsTest, ArrayCapacityMessage)
{
	int elems[2];
	// The count pointer may be null for an array whose fill level nobody needs.
	const struct kparam_array arr = { 2, sizeof(int), nullptr, &param_ops_int, elems };
	struct kernel_param kp = { "arr", nullptr, &param_array_ops, 0, -1, 0, {} };
	Line val("1,2,3");
	kp.arr = &arr;

	EXPECT_EQ(param_array_set(val.data(), &kp), -EINVAL);
	EXPECT_EQ(log(), "<3>arr: can only take 2 arguments\n");
}

TEST_F(ParamsTest, ArrayOutputStaysInsideThePage)
{
	/* 300 elements of 20 characters cannot all fit into 4096 bytes. */
	static char *elems[300];
	static std::string value;
	const struct kparam_array arr = { 300, sizeof(char *), nullptr, &param_ops_charp, elems };
	struct kernel_param kp = { "many", nullptr, &param_array_ops, 0, -1, 0, {} };
	kp.arr = &arr;
	// value is static, so a second run in the same process would otherwise append to the old text.
	value.clear();
	for (int i = 0; i < 300; i++)
		value += (i ? "," : "") + std::string(20, 'a' + i % 26);
	Line val(value);
	ASSERT_EQ(param_array_set(val.data(), &kp), 0);

	std::vector<char> out(4096);
	int n = param_array_get(out.data(), &kp);

	// The full text would be 300 * 20 + 299 = 6299 characters. The output is cut at 4095, leaving
	// the last byte of the page for the terminator.
	EXPECT_EQ(n, 4095);
	EXPECT_EQ(out[4095], '\0');
	EXPECT_EQ(std::string(out.data(), 41), std::string(20, 'a') + "," + std::string(20, 'b'));
}

TEST_F(ParamsTest, ArrayFreeReleasesEachElementCopy)
{
	char *elems[3] = {};
	unsigned int num = 0;
	const struct kparam_array arr = { 3, sizeof(char *), &num, &param_ops_charp, elems };
	struct kernel_param kp = { "names", nullptr, &param_array_ops, 0, -1, 0, {} };
	Line val("x,y");
	kp.arr = &arr;

	fake_set_slab_available(1);
	ASSERT_EQ(param_array_set(val.data(), &kp), 0);
	// One copy for each of "x" and "y"; the third slot is unused and stays null.
	EXPECT_EQ(fake_live_allocations(), 2);
	destroy_params(&kp, 1);
	EXPECT_EQ(fake_live_allocations(), 0);
}

} // namespace
