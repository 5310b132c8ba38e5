/* The console/syslog text and the extended (/dev/kmsg) text of a record. */
#include <cstring>
#include "printk_host.h"

namespace {

/* A record built by hand, as it would sit in the ring. */
struct RecordBuf {
	// Aligned for the cast to printk_log. The constructor does not check sizes, so text and
	// dictionary together must fit in the 496 bytes behind the 16-byte header.
	alignas(8) char bytes[512] = {};

	RecordBuf(const std::string &text, uint8_t flags, int level = 6, int facility = 0,
		  uint64_t ts = 1500000000, const std::string &dict = "")
	{
		auto *msg = reinterpret_cast<printk_log *>(bytes);
		msg->ts_nsec = ts;
		msg->text_len = (uint16_t)text.size();
		msg->dict_len = (uint16_t)dict.size();
		msg->facility = (uint8_t)facility;
		// The masks keep the flags to five bits and the level to three.
		msg->flags = flags & 0x1f;
		msg->level = level & 7;
		// Rounds the whole record up to a multiple of 4: "hello" gives 16 + 5 = 21, stored as 24.
		msg->len = (uint16_t)((16 + text.size() + dict.size() + 3) & ~3u);
		std::memcpy(bytes + 16, text.data(), text.size());
		// The dictionary follows the text with no separator; only text_len tells where it starts.
		std::memcpy(bytes + 16 + text.size(), dict.data(), dict.size());
	}
	const printk_log *msg() const { return reinterpret_cast<const printk_log *>(bytes); }
};

struct TextCase {
	const char *name;
	std::string text;
	uint8_t flags;
	// Flags of the record printed just before; they decide whether this one continues a line.
	uint8_t prev;
	bool syslog;
	bool time;
	int facility;
	std::string want;
};

class TextTest : public LogTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextTest, Renders)
{
	const TextCase &c = GetParam();
	printk_time = c.time;
	RecordBuf rec(c.text, c.flags, 6, c.facility);
	char buf[256];
	// The fill makes a length that is too large show up as stray bytes in the comparison below.
	std::memset(buf, 0x55, sizeof(buf));

	size_t n = msg_print_text(rec.msg(), c.prev, c.syslog, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n), c.want);
	/* Counting without a buffer gives the same length. */
	EXPECT_EQ(msg_print_text(rec.msg(), c.prev, c.syslog, nullptr, 0), c.want.size());
}

// The syslog number is facility * 8 + level, so facility 3 at level 6 gives 30. The prefix is left
// out when the previous record has LOG_CONT and this one lacks LOG_PREFIX. The final newline is
// left out only for LOG_CONT without LOG_NEWLINE.
const TextCase text_cases[] = {
	{"plain", "hello", LOG_NEWLINE, 0, false, true, 0, "[    1.500000] hello\n"},
	{"syslog_prefix", "hello", LOG_NEWLINE, 0, true, true, 0, "<6>[    1.500000] hello\n"},
	{"syslog_facility", "hello", LOG_NEWLINE, 0, true, false, 3, "<30>hello\n"},
	{"no_time", "hello", LOG_NEWLINE, 0, false, false, 0, "hello\n"},
	{"multi_line_each_prefixed", "a\nb", LOG_NEWLINE, 0, false, true, 0,
	 "[    1.500000] a\n[    1.500000] b\n"},
	{"record_without_newline_flag_still_ends_line", "x", 0, 0, false, false, 0, "x\n"},
	{"cont_after_open_cont", "b", LOG_CONT, LOG_CONT, false, true, 0, "b"},
	{"cont_ending_line", "b", LOG_CONT | LOG_NEWLINE, LOG_CONT, false, true, 0, "b\n"},
	/* Whatever ended the previous line, a record without a prefix after a fragment has none. */
	{"cont_after_ended_line", "b", LOG_CONT | LOG_NEWLINE, LOG_CONT | LOG_NEWLINE, false, true,
	 0, "b\n"},
	{"prefix_after_cont", "b", LOG_PREFIX | LOG_NEWLINE, LOG_CONT, false, true, 0,
	 "[    1.500000] b\n"},
	{"plain_after_cont_no_prefix", "b", LOG_NEWLINE, LOG_CONT, false, true, 0, "b\n"},
	{"cont_first_fragment", "a", LOG_CONT, 0, false, true, 0, "[    1.500000] a"},
	{"empty_text", "", LOG_NEWLINE, 0, false, true, 0, "[    1.500000] \n"},
	{"trailing_newline_in_text", "a\n", LOG_NEWLINE, 0, false, false, 0, "a\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Text, TextTest, ::testing::ValuesIn(text_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Microseconds are cut, not rounded: 999999999 ns stays at 0.999999. Seconds are padded to five
// places, and a six-digit value widens the prefix instead of losing a digit.
TEST_F(LogTest, TimePrefixSplitsSecondsAndMicroseconds)
{
	struct {
		uint64_t ts;
		const char *want;
	} cases[] = {
		{0, "[    0.000000] "},
		{999999999, "[    0.999999] "},
		{123456789012345ULL, "[123456.789012] "},
	};
	for (auto &c : cases) {
		char buf[64] = {};
		size_t n = print_time(c.ts, buf);
		EXPECT_EQ(std::string(buf, n), c.want);
	}
}

TEST_F(LogTest, TextStopsAtPieceThatDoesNotFit)
{
	// Without the time prefix the sizes below count only text and newlines.
	printk_time = false;
	RecordBuf rec("first\nsecond", LOG_NEWLINE);
	char buf[64];

	/* "first\n" needs 6 bytes plus one spare; "second\n" does not fit behind it. */
	struct {
		size_t size;
		std::string want;
	} cases[] = {{0, ""}, {6, ""}, {7, "first\n"}, {13, "first\n"}, {14, "first\nsecond\n"}};
	// At size 13 the first line leaves 7 bytes, but "second\n" needs 7 and a spare one, so 14 is
	// the smallest size that holds both. Size 0 with a real buffer gives 0, unlike the null
	// buffer, which counts.
	for (auto &c : cases) {
		size_t n = msg_print_text(rec.msg(), 0, false, buf, c.size);
		EXPECT_EQ(std::string(buf, n), c.want) << "size " << c.size;
	}
}

struct ExtHeaderCase {
	const char *name;
	uint8_t flags;
	uint8_t prev;
	int facility;
	int level;
	uint64_t seq;
	uint64_t ts;
	std::string want;
};

class ExtHeaderTest : public LogTest, public ::testing::WithParamInterface<ExtHeaderCase> {};

TEST_P(ExtHeaderTest, Renders)
{
	const ExtHeaderCase &c = GetParam();
	RecordBuf rec("x", c.flags, c.level, c.facility, c.ts);
	char buf[128];
	size_t n = msg_print_ext_header(buf, sizeof(buf), rec.msg(), c.seq, c.prev);
	EXPECT_EQ(std::string(buf, n), c.want);
}

// The fields are facility * 8 + level, sequence number, microseconds and a continuation mark.
// Facility 23 at level 7 gives 191, and 999 ns becomes 0. The mark is "c" for a fragment that
// starts a line, "+" for one that follows another fragment and "-" otherwise. The largest 64-bit
// values must print unsigned.
const ExtHeaderCase ext_header_cases[] = {
	{"normal", LOG_NEWLINE, 0, 0, 6, 42, 1500000000, "6,42,1500000,-;"},
	{"facility", LOG_NEWLINE, 0, 3, 6, 0, 999, "30,0,0,-;"},
	{"cont_start", LOG_CONT, 0, 0, 4, 7, 0, "4,7,0,c;"},
	{"cont_follows_cont", LOG_CONT, LOG_CONT, 0, 4, 8, 0, "4,8,0,+;"},
	{"cont_after_plain", LOG_CONT | LOG_NEWLINE, LOG_NEWLINE, 0, 4, 9, 0, "4,9,0,c;"},
	{"big_seq", 0, 0, 23, 7, 18446744073709551615ULL, 18446744073709551615ULL,
	 "191,18446744073709551615,18446744073709551,-;"},
};

INSTANTIATE_TEST_SUITE_P(Ext, ExtHeaderTest, ::testing::ValuesIn(ext_header_cases),
			 [](const auto &info) { return std::string(info.param.name); });

struct ExtBodyCase {
	const char *name;
	std::string text;
	std::string dict;
	size_t size;
	std::string want;
};

class ExtBodyTest : public LogTest, public ::testing::WithParamInterface<ExtBodyCase> {};

TEST_P(ExtBodyTest, Renders)
{
	const ExtBodyCase &c = GetParam();
	// The spare bytes keep the guard byte at buf[c.size] inside the vector even when the output
	// fills the given size.
	std::vector<char> buf(c.size + 8, '#');
	// Lengths are passed explicitly because the dictionary holds NUL bytes between its entries.
	size_t n = msg_print_ext_body(buf.data(), c.size, c.dict.data(), c.dict.size(), c.text.data(),
				      c.text.size());
	EXPECT_EQ(std::string(buf.data(), n), c.want);
	EXPECT_LE(n, c.size);
	/* Nothing is written past the given size. */
	EXPECT_EQ(buf[c.size], '#');
}

// Strings with a NUL inside need the explicit length, or they would end at the first one.
// Backslash, control bytes and bytes from 0x7f up become \x and two hex digits, while space and
// tilde, the ends of the printable range, stay. In the dictionary cut, "t\n A=1\n" fills exactly 7
// bytes, so nothing of B=2 appears.
const ExtBodyCase ext_body_cases[] = {
	{"plain", "hello", "", 100, "hello\n"},
	{"escapes", std::string("a\tb\\c\x7f\xff", 7), "", 100, "a\\x09b\\x5cc\\x7f\\xff\n"},
	{"tilde_and_space_kept", "~ ~", "", 100, "~ ~\n"},
	{"dictionary", "t", std::string("A=1\0B=2", 7), 100, "t\n A=1\n B=2\n"},
	{"dictionary_final_nul", "t", std::string("A=1\0", 4), 100, "t\n A=1\n"},
	{"dictionary_escaped", "t", std::string("K=\x01", 3), 100, "t\n K=\\x01\n"},
	{"cut_silently", "hello", "", 3, "hel"},
	{"cut_inside_dictionary", "t", std::string("A=1\0B=2", 7), 7, "t\n A=1\n"},
	{"empty", "", "", 100, "\n"},
};

// The prefix is the same as for the header cases; the different fixture class keeps the full test
// names apart.
INSTANTIATE_TEST_SUITE_P(Ext, ExtBodyTest, ::testing::ValuesIn(ext_body_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
