/*
 * Checks the text conversion helpers: hex digits and dumps, UUIDs, UCS-2 strings, MAC addresses,
 * BCD and signature comparison. Most tests walk a table of inputs and expected results, and
 * prefill the output with a marker byte, so that both missing and excess writes show. Hex dump
 * lines go through hexline, which adds guard bytes behind the buffer; printed rows are read back
 * from captured_log, which has to be cleared before each use. The UUID generation test relies on
 * counting random sources with fixed output.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "ktext.h"

namespace {

// Formats one line into a buffer of exactly linebuflen bytes and returns the text; the function's
// own return value goes to ret when that is given.
std::string hexline(const std::vector<u8> &bytes, int rowsize, int groupsize, bool ascii,
		    size_t linebuflen = 200, int *ret = nullptr)
{
	// Eight guard bytes follow the part that the function is told about. With linebuflen 0 the
	// check below starts at index 0, so it proves that nothing at all was written.
	std::vector<char> line(linebuflen + 8, '#');
	int r = hex_dump_to_buffer(bytes.data(), bytes.size(), rowsize, groupsize, line.data(),
				   linebuflen, ascii);
	if (ret)
		*ret = r;
	/* Nothing may be written past the line buffer. */
	for (size_t i = linebuflen; i < line.size(); i++)
		EXPECT_EQ(line[i], '#') << "overrun at " << i;
	if (!linebuflen)
		return std::string();
	// The bounded length keeps the read inside the buffer even if no terminator was written.
	return std::string(line.data(), strnlen(line.data(), linebuflen));
}

TEST(HexToBin, Digits)
{
	// The rejected characters are mostly the neighbours of the valid ranges: '/' and ':' around
	// the digits, '@' before 'A', 'g' and 'G' after the letters. 0xe1 is 'a' with the top bit set
	// and must not pass for it.
	const struct {
		char c;
		int v;
	} cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
		     {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\0', -1},
		     {(char)0xe1, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(hex_to_bin(c.c), c.v) << (int)(unsigned char)c.c;
}

TEST(HexToBin, BufferForms)
{
	u8 out[4] = {0xee, 0xee, 0xee, 0xee};
	// The count is in output bytes, so 3 consumes six digits, and out[3] must keep its filler.
	EXPECT_EQ(hex2bin(out, "01aBfF", 3), 0);
	EXPECT_EQ(out[0], 0x01);
	EXPECT_EQ(out[1], 0xab);
	EXPECT_EQ(out[2], 0xff);
	EXPECT_EQ(out[3], 0xee);
	memset(out, 0xee, sizeof(out));
	EXPECT_EQ(hex2bin(out, "12x4", 2), -1);
	EXPECT_EQ(out[0], 0x12); /* bytes before the bad digit stay */
	EXPECT_EQ(hex2bin(out, "1", 1), -1); /* the terminator is not a digit */

	char text[8];
	memset(text, '#', sizeof(text));
	const u8 in[] = {0x00, 0xa5, 0xff};
	// The return value points just past the last digit. No terminator is added, which is why the
	// seventh character is still '#'.
	EXPECT_EQ(bin2hex(text, in, 3), text + 6);
	EXPECT_EQ(std::string(text, 7), "00a5ff#");
}

TEST(HexDump, Lines)
{
	// Groups of 2, 4 or 8 bytes print as one number in the host's little-endian order, so 1, 2
	// comes out as 0201. The text column depends on the row size, not on the data: 16 single bytes
	// take 16 * 3 + 1 = 49 columns, 32 bytes in fours take 8 * 9 + 1 = 73. Bytes outside printable
	// ASCII show as dots.
	const struct {
		std::vector<u8> bytes;
		int rowsize, groupsize;
		bool ascii;
		std::string want;
	} cases[] = {
		{{0x41, 0x42, 0x00}, 16, 1, true,
		 "41 42 00                                         AB."},
		{{1, 2, 3, 4}, 16, 2, false, "0201 0403"},
		{{1, 2, 3, 4}, 16, 4, false, "04030201"},
		{{1, 2, 3, 4, 5, 6, 7, 8}, 16, 8, false, "0807060504030201"},
		{{1, 2, 3}, 16, 3, false, "01 02 03"},       /* not a power of two */
		{{1, 2, 3}, 16, 2, false, "01 02 03"},       /* does not divide len */
		{{1, 2}, 16, 0, false, "01 02"},
		{{1, 2}, 16, 16, false, "01 02"},
		{{}, 16, 1, true, ""},
		{{0x7f, 0x80, 0xe9, 0x20, 0x7e}, 16, 1, true,
		 "7f 80 e9 20 7e                                   ... ~"},
		{std::vector<u8>(20, 0x61), 16, 1, false,
		 "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61"}, /* cut to one row */
		{std::vector<u8>(2, 0x61), 7, 1, true,
		 "61 61                                            aa"}, /* odd rowsize is 16 */
		{{1, 2, 3, 4}, 32, 4, true,
		 "04030201" + std::string(73 - 8, ' ') + "...."},
	};
	for (const auto &c : cases) {
		int ret;
		std::string got = hexline(c.bytes, c.rowsize, c.groupsize, c.ascii, 200, &ret);
		EXPECT_EQ(got, c.want) << "groupsize " << c.groupsize;
		// With room for the whole line the return value equals its length; ShortLineBuffer covers
		// the other case.
		EXPECT_EQ(ret, (int)got.size());
	}
}

TEST(HexDump, ShortLineBuffer)
{
	const std::vector<u8> ab = {0x41, 0x42};
	const std::vector<u8> four = {1, 2, 3, 4};
	// ret is the length that the full line needs, whatever was written, as with snprintf. The
	// terminator takes one byte of linebuflen: 4 leaves "41 ", 6 fits "41 42". With the text
	// column the line needs 49 + 2 = 51 characters, so 51 bytes lose the final B and 52 hold it
	// all.
	const struct {
		const std::vector<u8> &bytes;
		int groupsize;
		bool ascii;
		size_t linebuflen;
		std::string written;
		int ret;
	} cases[] = {
		{ab, 1, false, 4, "41 ", 5},
		{ab, 1, false, 5, "41 4", 5},
		{ab, 1, false, 6, "41 42", 5},
		{ab, 1, true, 6, "41 42", 51},
		{ab, 1, true, 51, "41 42" + std::string(44, ' ') + "A", 51},
		{ab, 1, true, 52, "41 42" + std::string(44, ' ') + "AB", 51},
		{ab, 1, false, 0, "", 5},
		{four, 2, false, 5, "0201", 9},
		{four, 2, false, 10, "0201 0403", 9},
	};
	for (const auto &c : cases) {
		int ret;
		EXPECT_EQ(hexline(c.bytes, 16, c.groupsize, c.ascii, c.linebuflen, &ret), c.written)
			<< "linebuflen " << c.linebuflen;
		EXPECT_EQ(ret, c.ret) << "linebuflen " << c.linebuflen;
	}
}

TEST(HexDump, PrintRows)
{
	// 40 bytes make rows of 16, 16 and 8, the last at offset 0x20; with 32 to a row they make two.
	u8 buf[40];
	for (unsigned int i = 0; i < sizeof(buf); i++)
		buf[i] = (u8)i;
	const struct {
		int prefix_type;
		std::string first_prefix, last_prefix;
	} cases[] = {
		{DUMP_PREFIX_OFFSET, "00000000: ", "00000020: "},
		{DUMP_PREFIX_NONE, "", ""},
	};
	for (const auto &c : cases) {
		captured_log().clear();
		print_hex_dump("<7>", "pfx ", c.prefix_type, 16, 1, buf, sizeof(buf), false);
		ASSERT_EQ(captured_log().size(), 3u);
		EXPECT_EQ(captured_log()[0], "<7>pfx " + c.first_prefix +
				"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n");
		EXPECT_EQ(captured_log()[2], "<7>pfx " + c.last_prefix + "20 21 22 23 24 25 26 27\n");
	}
	captured_log().clear();
	print_hex_dump("", "", DUMP_PREFIX_ADDRESS, 32, 1, buf, sizeof(buf), true);
	ASSERT_EQ(captured_log().size(), 2u);
	char addr[32];
	snprintf(addr, sizeof(addr), "%016lx: ", (unsigned long)(buf + 32));
	// Sixteen hex digits, a colon and a space make 18 characters, the address of the second row.
	EXPECT_EQ(captured_log()[1].substr(0, 18), addr);
	captured_log().clear();
	print_hex_dump("", "", DUMP_PREFIX_NONE, 16, 1, buf, 0, false);
	EXPECT_TRUE(captured_log().empty());
}

TEST(Uuid, TextToBinary)
{
	const char *text = "00112233-4455-6677-8899-aabbccddeeff";
	uuid_be be;
	uuid_le le;
	ASSERT_EQ(uuid_be_to_bin(text, &be), 0);
	ASSERT_EQ(uuid_le_to_bin(text, &le), 0);
	const u8 want_be[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	// The little-endian form reverses the bytes within the first three fields, of 4, 2 and 2
	// bytes; the last eight bytes stay in text order.
	const u8 want_le[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
				0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(memcmp(be.b, want_be, 16), 0);
	EXPECT_EQ(memcmp(le.b, want_le, 16), 0);
	ASSERT_EQ(uuid_be_to_bin("00112233-4455-6677-8899-AABBCCDDEEFF", &be), 0);
	EXPECT_EQ(memcmp(be.b, want_be, 16), 0);
}

TEST(Uuid, Validity)
{
	const struct {
		const char *text;
		bool valid;
	} cases[] = {
		{"00112233-4455-6677-8899-aabbccddeeff", true},
		{"00112233-4455-6677-8899-aabbccddeeffXYZ", true}, /* only 36 are examined */
		{"00112233-44556-677-8899-aabbccddeeff", false},   /* "-" missing at 13 */
		{"00112233-4455-6677-8899-aabbccddeef", false},    /* short */
		{"0011223g-4455-6677-8899-aabbccddeeff", false},
		{"00112233 4455-6677-8899-aabbccddeeff", false},
		{"", false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(uuid_is_valid(c.text), c.valid) << c.text;
		uuid_be be;
		// Filled beforehand to show that refused text leaves the first output byte alone. The -22
		// expected below is -EINVAL.
		memset(&be, 0xee, sizeof(be));
		EXPECT_EQ(uuid_be_to_bin(c.text, &be), c.valid ? 0 : -22) << c.text;
		uuid_le le;
		EXPECT_EQ(uuid_le_to_bin(c.text, &le), c.valid ? 0 : -22) << c.text;
		if (!c.valid)
			EXPECT_EQ(be.b[0], 0xee);
	}
}

TEST(Ucs2, LengthsAndCompare)
{
	const ucs2_char_t s[] = {'a', 0xe9, 0x20ac, 'z', 0};
	EXPECT_EQ(ucs2_strlen(s), 4u);
	EXPECT_EQ(ucs2_strnlen(s, 2), 2u);
	EXPECT_EQ(ucs2_strnlen(s, 10), 4u);
	EXPECT_EQ(ucs2_strsize(s, 100), 8u);
	EXPECT_EQ(ucs2_strsize(s, 5), 4u); /* 5 bytes hold two whole characters */
	// In UTF-8 'a' takes one byte, 0xe9 two, 0x20ac three and 'z' one.
	EXPECT_EQ(ucs2_utf8size(s), 1u + 2 + 3 + 1);

	const ucs2_char_t t[] = {'a', 0xe9, 0x20ad, 0};
	const ucs2_char_t hi[] = {0x8000, 0};
	const ucs2_char_t lo[] = {0x0001, 0};
	const ucs2_char_t empty[] = {0};
	EXPECT_EQ(ucs2_strncmp(s, t, 2), 0);
	// The strings first differ at the third character, 0x20ac against 0x20ad, so a limit of 2
	// finds them equal and a limit of 3 does not.
	EXPECT_EQ(ucs2_strncmp(s, t, 3), -1);
	EXPECT_EQ(ucs2_strncmp(t, s, 3), 1);
	// As signed 16-bit values 0x8000 would be negative and sort below 1.
	EXPECT_EQ(ucs2_strncmp(hi, lo, 5), 1); /* compared unsigned */
	EXPECT_EQ(ucs2_strncmp(empty, empty, 5), 0);
	EXPECT_EQ(ucs2_strncmp(s, empty, 0), 0);
	EXPECT_EQ(ucs2_strncmp(empty, lo, 5), -1);
}

TEST(Ucs2, AsUtf8)
{
	const ucs2_char_t s[] = {0xe9, 0x20ac, 0};
	const ucs2_char_t ascii[] = {'h', 'i', 0};
	const ucs2_char_t surrogate[] = {0xd83d, 0};
	// A character is written whole or not at all, and the terminator only if a byte is left. With
	// 4 bytes, 0xe9 takes two, the three for 0x20ac no longer fit, and a terminator follows; with
	// 5 the text fills the space and none is written. ret leaves the terminator out. A lone
	// surrogate is encoded like any other three-byte character.
	const struct {
		const ucs2_char_t *src;
		unsigned long maxlength;
		std::vector<u8> written; /* including a terminator when one is written */
		unsigned long ret;
	} cases[] = {
		{s, 5, {0xc3, 0xa9, 0xe2, 0x82, 0xac}, 5},
		{s, 4, {0xc3, 0xa9, 0x00}, 2},
		{s, 6, {0xc3, 0xa9, 0xe2, 0x82, 0xac, 0x00}, 5},
		{s, 1, {0x00}, 0},
		{s, 0, {}, 0},
		{ascii, 2, {'h', 'i'}, 2},
		{ascii, 3, {'h', 'i', 0}, 2},
		{surrogate, 4, {0xed, 0xa0, 0xbd, 0x00}, 3},
	};
	for (const auto &c : cases) {
		u8 out[16];
		memset(out, 0xee, sizeof(out));
		EXPECT_EQ(ucs2_as_utf8(out, c.src, c.maxlength), c.ret) << c.maxlength;
		for (size_t i = 0; i < c.written.size(); i++)
			EXPECT_EQ(out[i], c.written[i]) << "byte " << i << " maxlength " << c.maxlength;
		// The first byte after the expected output must still be filler, so a terminator beyond
		// maxlength would be caught.
		EXPECT_EQ(out[c.written.size()], 0xee) << "maxlength " << c.maxlength;
	}
}

TEST(MacPton, Table)
{
	const struct {
		const char *text;
		bool ok;
	} cases[] = {
		{"00:11:22:33:44:55", true},
		{"aA:bB:cC:dD:eE:fF", true},
		{"00:11:22:33:44:55:66", true}, /* after the 17th character nothing is read */
		{"00-11-22-33-44-55", false},
		{"0:11:22:33:44:55", false},
		{"00:11:22:33:44:5", false},
		{"00:11:22:33:44:5g", false},
		{"", false},
	};
	for (const auto &c : cases) {
		u8 mac[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
		EXPECT_EQ(mac_pton(c.text, mac), c.ok) << c.text;
		// "00:11:22:33:44:5g" goes wrong only at its last digit, yet mac[0] must be untouched: the
		// whole text is checked before anything is stored.
		if (!c.ok)
			EXPECT_EQ(mac[0], 0xee) << c.text;
	}
	u8 mac[6];
	ASSERT_TRUE(mac_pton("00:11:22:33:44:5f", mac));
	const u8 want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x5f};
	EXPECT_EQ(memcmp(mac, want, 6), 0);
}

TEST(Bcd, RoundTrip)
{
	// The high nibble holds the tens: 0x59 is 5 * 10 + 9.
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bin2bcd(59), 0x59);
	for (unsigned int v = 0; v < 100; v++)
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
	EXPECT_EQ(_bcd2bin(0x99), 99u);
	EXPECT_EQ(_bin2bcd(0), 0);
}

} /* namespace */

namespace {

TEST(Uuid, Generation)
{
	unsigned char r[16];
	// The counters run on across tests, so only the increase is compared.
	int strong = strong_random_calls;
	generate_random_uuid(r);
	EXPECT_EQ(strong_random_calls, strong + 1);
	for (int i = 0; i < 16; i++) {
		// The bytes come out as 0xff except where fixed bits are forced in: the high nibble of
		// byte 6 becomes version 4, giving 0x4f, and the top two bits of byte 8 become 10, giving
		// 0xbf.
		u8 want = i == 6 ? 0x4f : i == 8 ? 0xbf : 0xff;
		EXPECT_EQ(r[i], want) << "byte " << i;
	}

	int pseudo = pseudo_random_calls;
	uuid_be be;
	uuid_le le;
	uuid_be_gen(&be);
	uuid_le_gen(&le);
	EXPECT_EQ(pseudo_random_calls, pseudo + 2);
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(be.b[i], i == 6 ? 0x40 : i == 8 ? 0x80 : 0) << "be byte " << i;
		// The version sits in byte 7 here, not 6, because the little-endian form swaps the two
		// bytes of that field. The other bytes are zero, so only the forced bits show.
		EXPECT_EQ(le.b[i], i == 7 ? 0x40 : i == 8 ? 0x80 : 0) << "le byte " << i;
	}
	/* The text form of a generated UUID reads back as version 4. */
	char text[40];
	varno_snprintf(text, sizeof(text), "%pUl", le.b);
	// Index 14 follows eight digits, a hyphen, four digits and another hyphen: the first digit of
	// the third field, which holds the version.
	EXPECT_EQ(text[14], '4');
}

TEST(CheckSignature, Bytes)
{
	const unsigned char rom[] = {0x55, 0xaa, 'P', 'C', 'I', 'R'};
	// The length is given separately and bounds the comparison: two bytes match although rom goes
	// on, while six reach the differing last letter.
	const struct {
		const unsigned char *sig;
		int length;
		bool match;
	} cases[] = {
		{(const unsigned char *)"\x55\xaa", 2, true},
		{(const unsigned char *)"\x55\xab", 2, false},
		{(const unsigned char *)"\x55\xaaPCIR", 6, true},
		{(const unsigned char *)"\x55\xaaPCIX", 6, false},
		{(const unsigned char *)"", 0, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(check_signature(rom, c.sig, c.length), c.match) << c.length;
}

} /* namespace */
