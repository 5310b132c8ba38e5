/* Netlink attributes: walking, policies, parsing, lookup, copy and compare. */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/netlink.h>
#include <varno/jiffies.h>
#include "host_unprefix.h"

extern "C" {
// Builds attribute streams byte by byte, runs the nla_* functions over them, and compares return
// codes, table pointers, copied bytes and warning text with tables of cases. Most tests build a
// Stream, pass its head() and len() to the function, and name the failing case in the message. The
// warning log and its counter are shared by the whole program, so the fixture empties them before
// each test. Negative results are errno values: -34 is ERANGE, -22 is EINVAL.
extern char netlink_test_log[8192];
extern int netlink_test_log_count;
}

namespace {

/* An attribute stream under construction, laid out as a sender would. */
struct Stream {
	std::vector<uint8_t> bytes;

	/* nla_len is header + payload unless `len_override` says otherwise. */
	Stream &attr(uint16_t type, const std::string &payload, int len_override = -1)
	{
		// The length leaves out the padding: a payload of "abcde" gives 4 + 5 = 9 while the stream
		// grows by 12 bytes. An override changes only the stored number, never the bytes, which is
		// how a header can claim more than follows it.
		uint16_t len = len_override >= 0 ? len_override : 4 + payload.size();
		// An offset rather than a pointer, because the resize may move the buffer.
		size_t at = bytes.size();
		bytes.resize(at + 4);
		memcpy(&bytes[at], &len, 2);
		memcpy(&bytes[at + 2], &type, 2);
		bytes.insert(bytes.end(), payload.begin(), payload.end());
		// The next header must start on a multiple of four, or the walk would read it from the
		// wrong place.
		while (bytes.size() % 4)
			bytes.push_back(0);
		return *this;
	}
	Stream &raw(const std::string &b)
	{
		// No header and no padding, so a stream can end in the middle of a header.
		bytes.insert(bytes.end(), b.begin(), b.end());
		return *this;
	}
	// Points into the vector: a later append may move the bytes and leave this pointer dangling,
	// so build the whole stream first.
	const nlattr *head() const { return reinterpret_cast<const nlattr *>(bytes.data()); }
	int len() const { return (int)bytes.size(); }
};

// The explicit length keeps embedded and trailing NULs, which a plain literal converted to
// std::string would lose at the first one.
std::string S(const char *s, size_t n) { return std::string(s, n); }

class NetlinkTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		netlink_test_log[0] = '\0';
		netlink_test_log_count = 0;
		/* Each test starts a fresh limiter interval. */
		jiffies += 100 * HZ;
	}
};

struct ValidateCase {
	const char *name;
	// These two go into the policy, not into the attribute, whose own type is fixed at 1 by the
	// test.
	uint16_t type, len;
	std::string payload;
	int expect;
};

TEST_F(NetlinkTest, ValidatesOneAttributeAgainstItsPolicy)
{
	// Near neighbours differ by rule. For a NUL string with len 2 the NUL must lie in the first 2
	// + 1 bytes: "abcd\0" has none there and gives -22, while "a\0cd" has one but is 4 bytes long
	// and gives -34. For the compat type a 6-byte struct is padded to 8 and a 4-byte header must
	// follow, so 11 bytes fail; in the 16-byte payloads a nested length of 8 just fits (8 + 8) and
	// 12 does not (8 + 12 = 20).
	const ValidateCase cases[] = {
		{ "flag empty", NLA_FLAG, 0, "", 0 },
		{ "flag with payload", NLA_FLAG, 0, "x", -34 },
		{ "string 4 chars len 4", NLA_STRING, 4, "abcd", 0 },
		{ "string 4 chars + NUL len 4", NLA_STRING, 4, S("abcd\0", 5), 0 },
		{ "string 5 chars len 4", NLA_STRING, 4, "abcde", -34 },
		{ "string empty", NLA_STRING, 4, "", -34 },
		{ "string no len no limit", NLA_STRING, 0, std::string(300, 'a'), 0 },
		{ "nul string 3 + NUL len 4", NLA_NUL_STRING, 4, S("abc\0", 4), 0 },
		{ "nul string 5 no NUL len 4", NLA_NUL_STRING, 4, "abcde", -22 },
		{ "nul string NUL beyond len+1", NLA_NUL_STRING, 2, S("abcd\0", 5), -22 },
		{ "nul string 4 + NUL len 4", NLA_NUL_STRING, 4, S("abcd\0", 5), 0 },
		{ "nul string empty", NLA_NUL_STRING, 0, "", -22 },
		{ "nul string only NUL", NLA_NUL_STRING, 0, S("\0", 1), 0 },
		{ "nul string early NUL too long", NLA_NUL_STRING, 2, S("a\0cd", 4), -34 },
		{ "binary within len", NLA_BINARY, 4, "abcd", 0 },
		{ "binary over len", NLA_BINARY, 4, "abcde", -34 },
		{ "binary no len", NLA_BINARY, 0, std::string(100, 'b'), 0 },
		{ "nested empty", NLA_NESTED, 0, "", 0 },
		{ "nested 2 bytes", NLA_NESTED, 0, "ab", -34 },
		{ "nested header", NLA_NESTED, 0, "abcd", 0 },
		{ "u32 short", NLA_U32, 0, "ab", -34 },
		{ "u32 longer is fine", NLA_U32, 0, "abcdefgh", 0 },
		{ "u8 empty", NLA_U8, 0, "", -34 },
		{ "u64 7 bytes", NLA_U64, 0, "abcdefg", -34 },
		{ "msecs 8 bytes", NLA_MSECS, 0, "abcdefgh", 0 },
		{ "s16 1 byte", NLA_S16, 0, "a", -34 },
		{ "u16 policy len raises minimum", NLA_U16, 6, "abcd", -34 },
		{ "unspec empty", NLA_UNSPEC, 0, "", 0 },
		{ "unspec with len", NLA_UNSPEC, 3, "ab", -34 },
		{ "compat shorter than struct", NLA_NESTED_COMPAT, 6, "abcd", -34 },
		{ "compat struct only", NLA_NESTED_COMPAT, 6, "abcdef", 0 },
		{ "compat struct, no room for header", NLA_NESTED_COMPAT, 6, "abcdefghijk", -34 },
		{ "compat struct + nested attr", NLA_NESTED_COMPAT, 6,
		  S("abcdef\0\0\x08\0\x01\0wxyz", 16), 0 },
		{ "compat nested attr overruns", NLA_NESTED_COMPAT, 6,
		  S("abcdef\0\0\x0c\0\x01\0wxyz", 16), -34 },
	};
	for (const auto &c : cases) {
		// The policy is indexed by attribute type, so entry 0 is a filler and entry 1 applies to
		// the attribute built below.
		nla_policy policy[2] = { {}, { c.type, c.len } };
		Stream s;
		s.attr(1, c.payload);
		EXPECT_EQ(nla_validate(s.head(), s.len(), 1, policy), c.expect) << c.name;
		/* parse validates the same way */
		nlattr *tb[2];
		EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len(), policy), c.expect) << c.name;
	}
}

TEST_F(NetlinkTest, ValidateSkipsUnknownTypesAndStopsAtBadHeaders)
{
	// The highest type is 2, so a one-byte attribute of type 3 passes although it would be too
	// short for a u32.
	nla_policy policy[3] = { {}, { NLA_U32, 0 }, { NLA_FLAG, 0 } };
	struct {
		const char *name;
		Stream s;
		int expect;
	} cases[] = {
		{ "type 0 not checked", Stream().attr(0, "a"), 0 },
		{ "type above max not checked", Stream().attr(3, "a"), 0 },
		{ "flag bits masked", Stream().attr(1 | NLA_F_NESTED, "ab"), -34 },
		{ "first error wins", Stream().attr(1, "abcd").attr(2, "x").attr(1, "a"), -34 },
		{ "len 3 ends walk", Stream().attr(1, "abcd").raw(S("\x03\0\x01\0ab", 6)), 0 },
		{ "len beyond rest ends walk", Stream().attr(2, "", 40).attr(2, "x"), 0 },
		{ "trailing bytes ignored", Stream().attr(1, "abcd").raw("ab"), 0 },
	};
	for (auto &c : cases)
		EXPECT_EQ(nla_validate(c.s.head(), c.s.len(), 2, policy), c.expect) << c.name;
	// Three cases leave bytes unread, yet validation logs nothing; the leftover warning belongs to
	// parsing.
	EXPECT_EQ(netlink_test_log_count, 0) << netlink_test_log;
}

TEST_F(NetlinkTest, ParseFillsTableByTypeAndKeepsTheLastOfAType)
{
	nla_policy policy[4] = { {}, { NLA_U32, 0 }, { NLA_STRING, 0 }, { NLA_U8, 0 } };
	Stream s;
	s.attr(1, "1111").attr(0, "zero").attr(2, "first").attr(9, "nine").attr(2, "second")
		.attr(3 | NLA_F_NET_BYTEORDER, "x");
	nlattr *tb[4];
	// Garbage in the table proves that a null entry was written by the parser and was not there by
	// luck.
	memset(tb, 0xaa, sizeof(tb));
	ASSERT_EQ(nla_parse(tb, 3, s.head(), s.len(), policy), 0);
	EXPECT_EQ(tb[0], nullptr);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(nla_memcmp(tb[1], "1111", 4), 0);
	ASSERT_NE(tb[2], nullptr);
	EXPECT_EQ(nla_strcmp(tb[2], "second"), 0);
	ASSERT_NE(tb[3], nullptr);
	// The stored header still carries the byte-order flag in its type field; nla_type masks it,
	// and the table index was masked too.
	EXPECT_EQ(nla_type(tb[3]), 3);

	/* nla_find gives the first of a type, and also finds types parse skips */
	nlattr *first = nla_find(s.head(), s.len(), 2);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(nla_strcmp(first, "first"), 0);
	EXPECT_NE(nla_find(s.head(), s.len(), 9), nullptr);
	EXPECT_EQ(nla_find(s.head(), s.len(), 5), nullptr);
	// Three bytes cannot hold a 4-byte header, so the walk ends before it looks at the first
	// attribute.
	EXPECT_EQ(nla_find(s.head(), 3, 1), nullptr);
	EXPECT_EQ(netlink_test_log_count, 0) << netlink_test_log;
}

TEST_F(NetlinkTest, ParseWithoutPolicyStoresUncheckedAndErrorKeepsEarlierEntries)
{
	Stream s;
	s.attr(1, "a").attr(2, "");
	nlattr *tb[3];
	// Without a policy only the type range matters, so the empty payload of type 2 is stored here
	// and refused below.
	ASSERT_EQ(nla_parse(tb, 2, s.head(), s.len(), nullptr), 0);
	EXPECT_NE(tb[1], nullptr);
	EXPECT_NE(tb[2], nullptr);

	nla_policy policy[3] = { {}, { NLA_U8, 0 }, { NLA_U32, 0 } };
	ASSERT_EQ(nla_parse(tb, 2, s.head(), s.len(), policy), -34);
	EXPECT_NE(tb[1], nullptr);
	// The first parse had set this entry, so null here shows that the table is cleared before the
	// walk. Entry 1 was stored before the error and stays.
	EXPECT_EQ(tb[2], nullptr);
}

TEST_F(NetlinkTest, ParseReportsLeftoverBytes)
{
	struct {
		const char *name;
		Stream s;
		int leftover; /* 0: no warning */
	} cases[] = {
		{ "clean", Stream().attr(1, "abcd"), 0 },
		{ "len 3 header", Stream().attr(1, "abcd").raw(S("\x03\0\x01\0ab\0\0", 8)), 8 },
		{ "two stray bytes", Stream().attr(1, "abcd").raw("xy"), 2 },
		{ "oversized header", Stream().attr(1, "", 64).attr(1, "abcd"), 12 },
	};
	for (auto &c : cases) {
		// SetUp runs once for the whole test, so each case has to clear the log itself.
		netlink_test_log[0] = '\0';
		netlink_test_log_count = 0;
		nlattr *tb[2];
		EXPECT_EQ(nla_parse(tb, 1, c.s.head(), c.s.len(), nullptr), 0) << c.name;
		if (!c.leftover) {
			EXPECT_EQ(netlink_test_log_count, 0) << c.name;
			continue;
		}
		// An octal escape takes at most three digits, so this begins with byte 1 followed by the
		// character '4', the kernel's warning level prefix. For the oversized header the count is
		// 12: a bare 4-byte header claiming 64, plus the 8 bytes after it.
		std::string want = "\0014netlink: " + std::to_string(c.leftover) +
				   " bytes leftover after parsing attributes in process `swapper'.\n";
		EXPECT_EQ(std::string(netlink_test_log), want) << c.name;
	}
}

TEST_F(NetlinkTest, LeftoverWarningIsRateLimited)
{
	Stream s;
	s.attr(1, "abcd").raw("xy");
	nlattr *tb[2];
	// More calls than the burst of 10 allows, all within one interval because jiffies stands
	// still.
	for (int i = 0; i < 15; i++)
		ASSERT_EQ(nla_parse(tb, 1, s.head(), s.len(), nullptr), 0);
	int first_burst = netlink_test_log_count;
	// One tick past the five-second interval opens a new one, so the next warning gets through.
	jiffies += 5 * HZ + 1;
	ASSERT_EQ(nla_parse(tb, 1, s.head(), s.len(), nullptr), 0);
	EXPECT_EQ(first_burst, 10);
	/* the limiter may add its own "callbacks suppressed" line */
	EXPECT_GE(netlink_test_log_count, 11);
	EXPECT_NE(std::string(netlink_test_log).rfind("bytes leftover"), std::string::npos);
}

TEST_F(NetlinkTest, PolicyLength)
{
	const struct {
		nla_policy p[3];
		// n is the number of policy entries summed, which may be fewer than the array holds.
		int n, expect;
	} cases[] = {
		{ { { NLA_U32, 0 }, { NLA_U8, 0 }, { NLA_STRING, 0 } }, 3, 8 + 8 },
		{ { { NLA_STRING, 5 }, { NLA_U64, 0 }, { NLA_FLAG, 0 } }, 3, 12 + 12 },
		{ { { NLA_U16, 0 }, { NLA_NESTED, 0 }, { NLA_UNSPEC, 0 } }, 2, 8 + 8 },
		{ { { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 } }, 0, 0 },
	};
	// Each entry adds its len, or the minimum size of its type, plus the header and rounded up to
	// four: a string of 5 needs 4 + 5 = 9, so 12. Entries with neither, such as a flag, add
	// nothing.
	for (const auto &c : cases)
		EXPECT_EQ(nla_policy_len(c.p, c.n), c.expect);
}

TEST_F(NetlinkTest, StrlcpyTerminatesAndReportsSourceLength)
{
	const struct {
		std::string payload;
		size_t dstsize;
		// The source length without a trailing NUL, however little was copied: a result of dstsize
		// or more means truncation.
		size_t expect_ret;
		std::string expect;
	} cases[] = {
		{ S("hello\0", 6), 4, 5, "hel" },
		{ "hello", 4, 5, "hel" },
		{ "hello", 6, 5, "hello" },
		{ S("hi\0", 3), 10, 2, "hi" },
		{ "", 4, 0, "" },
		{ "hello", 1, 5, "" },
	};
	for (const auto &c : cases) {
		Stream s;
		s.attr(1, c.payload);
		char dst[16];
		memset(dst, 'Z', sizeof(dst));
		EXPECT_EQ(nla_strlcpy(dst, s.head(), c.dstsize), c.expect_ret) << c.payload;
		EXPECT_EQ(std::string(dst), c.expect) << c.payload;
		// The whole rest of the buffer must be zero, not just one terminator: "hi" into 10 bytes
		// leaves bytes 2 to 9 zero.
		for (size_t i = c.expect.size(); i < c.dstsize; i++)
			EXPECT_EQ(dst[i], 0) << "byte " << i << " of " << c.payload;
		EXPECT_EQ(dst[c.dstsize], 'Z') << "wrote past dstsize";
	}
	/* dstsize 0 writes nothing */
	Stream s;
	s.attr(1, "abc");
	char untouched = 'Z';
	EXPECT_EQ(nla_strlcpy(&untouched, s.head(), 0), 3u);
	EXPECT_EQ(untouched, 'Z');
}

TEST_F(NetlinkTest, MemcpyZeroFillsAndNeverOverruns)
{
	const struct {
		std::string payload;
		int count, expect;
	} cases[] = {
		{ "abcdef", 4, 4 },
		{ "ab", 6, 2 },
		{ "", 3, 0 },
		{ "abc", 0, 0 },
		{ "abc", -5, 0 },
	};
	for (const auto &c : cases) {
		Stream s;
		s.attr(1, c.payload);
		unsigned char dst[8];
		memset(dst, 0xee, sizeof(dst));
		EXPECT_EQ(nla_memcpy(dst, s.head(), c.count), c.expect) << c.payload << " " << c.count;
		for (int i = 0; i < 8; i++) {
			// Three zones: payload, zero fill up to count, then the untouched pattern. For "ab"
			// with count 6 these are bytes 0-1, 2-5 and 6-7. A negative count leaves all eight
			// bytes as they were.
			int want = i < c.expect ? (unsigned char)c.payload[i] : i < c.count ? 0 : 0xee;
			EXPECT_EQ(dst[i], want) << "byte " << i << " of " << c.payload << " " << c.count;
		}
	}
}

TEST_F(NetlinkTest, CompareWithMemoryAndStrings)
{
	const struct {
		std::string payload;
		const char *other;
		// The two differ for "abc" with its NUL: the memory compare sees 4 bytes against 3 and is
		// positive, while the string compare drops the trailing NUL and finds them equal.
		int memsign, strsign; /* sign of nla_memcmp over strlen(other), of nla_strcmp */
	} cases[] = {
		{ "abc", "abc", 0, 0 },
		{ S("abc\0", 4), "abc", 1, 0 },
		{ "abd", "abc", 1, 1 },
		{ "ab", "abc", -1, -1 },
		{ "abcd", "abc", 1, 1 },
		{ "", "", 0, 0 },
		{ "", "a", -1, -1 },
	};
	// Only the sign is compared, since the size of a nonzero result may be a length difference or
	// whatever memcmp returns.
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (const auto &c : cases) {
		Stream s;
		s.attr(1, c.payload);
		EXPECT_EQ(sign(nla_memcmp(s.head(), c.other, strlen(c.other))), c.memsign) << c.payload;
		EXPECT_EQ(sign(nla_strcmp(s.head(), c.other)), c.strsign) << c.payload;
	}
}

TEST(NetlinkSizes, TotalSpaceRoundsUpToFour)
{
	// Payload size and expected total: 5 bytes plus the 4-byte header make 9, rounded up to 12.
	const int cases[][2] = { { 0, 4 }, { 1, 8 }, { 4, 8 }, { 5, 12 }, { 8, 12 } };
	for (const auto &c : cases)
		EXPECT_EQ(nla_total_size(c[0]), c[1]) << c[0];
}

} // namespace
