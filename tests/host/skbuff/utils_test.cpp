/*
 * Address text to binary for IPv4 and IPv6 with delimiters and lengths;
 * incremental checksum updates against a full recomputation in every
 * checksum state; the network message limit.
 */
#include <gtest/gtest.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/net_utils.h>
#include <varno/skbuff.h>
#include <varno/ratelimit.h>
#include "host_unprefix.h"

extern "C" volatile unsigned long jiffies;

namespace {

struct V4Case {
	const char *text;
	int len;   /* -1: to the zero byte */
	int delim;
	bool ok;
	std::array<uint8_t, 4> addr;
	int end; /* where parsing stopped */
};

TEST(AddressText, Ipv4)
{
	const V4Case cases[] = {
		{ "1.2.3.4", -1, -1, true, { 1, 2, 3, 4 }, 7 },
		{ "01.2.3.4", -1, -1, true, { 1, 2, 3, 4 }, 8 },
		{ "0.0.0.0", -1, -1, true, { 0, 0, 0, 0 }, 7 },
		{ "255.255.255.255", -1, -1, true, { 255, 255, 255, 255 }, 15 },
		{ "10.0.0.1:80", -1, -1, true, { 10, 0, 0, 1 }, 8 },   /* a colon ends it */
		{ "10.0.0.1/24", -1, '/', true, { 10, 0, 0, 1 }, 8 },
		{ "10.0.0.1 rest", -1, -1, true, { 10, 0, 0, 1 }, 8 },  /* any non-address character */
		{ "1.2.3.45", 7, -1, true, { 1, 2, 3, 4 }, 7 },         /* the length ends it */
		{ "1.2.3", -1, -1, false, {}, 5 },
		{ "1.2.3.256", -1, -1, false, {}, 8 },
		{ "1..2.3", -1, -1, false, {}, 2 },
		{ "1.2.3.4.5", -1, -1, false, {}, 7 },
		{ ".1.2.3", -1, -1, false, {}, 0 },
		{ "1.2.3.", -1, -1, false, {}, 6 },
		{ "a.2.3.4", -1, -1, false, {}, 0 },                    /* hexadecimal letters are not digits */
		{ "1.2.3.4x", -1, ' ', false, {}, 7 },                  /* not the caller's delimiter */
		{ "", -1, -1, false, {}, 0 },
		{ "1.2.3.4", 0, -1, false, {}, 0 },
	};
	for (const V4Case &c : cases) {
		SCOPED_TRACE(c.text);
		uint8_t out[4] = { 0xAA, 0xAA, 0xAA, 0xAA };
		const char *end = nullptr;
		EXPECT_EQ(in4_pton(c.text, c.len, out, c.delim, &end), c.ok ? 1 : 0);
		EXPECT_EQ(end - c.text, c.end);
		if (c.ok)
			EXPECT_EQ(0, memcmp(out, c.addr.data(), 4));
		else
			EXPECT_EQ(out[0], 0xAA) << "a failed parse wrote the output";
	}
	EXPECT_EQ(in4_pton("1.2.3.4", -1, std::array<uint8_t, 4>{}.data(), -1, nullptr), 1);
}

struct V6Case {
	const char *text;
	int delim;
	bool ok;
	std::vector<uint16_t> words; /* the eight 16-bit words when ok */
};

TEST(AddressText, Ipv6)
{
	const V6Case cases[] = {
		{ "::1", -1, true, { 0, 0, 0, 0, 0, 0, 0, 1 } },
		{ "::", -1, true, { 0, 0, 0, 0, 0, 0, 0, 0 } },
		{ "fe80::1:2", -1, true, { 0xfe80, 0, 0, 0, 0, 0, 1, 2 } },
		{ "1::", -1, true, { 1, 0, 0, 0, 0, 0, 0, 0 } },
		{ "1:2:3:4:5:6:7:8", -1, true, { 1, 2, 3, 4, 5, 6, 7, 8 } },
		{ "1:2:3:4:5:6:7::", -1, true, { 1, 2, 3, 4, 5, 6, 7, 0 } },
		{ "::ffff:1.2.3.4", -1, true, { 0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304 } },
		{ "1:2:3:4:5:6:1.2.3.4", -1, true, { 1, 2, 3, 4, 5, 6, 0x0102, 0x0304 } },
		{ "ABCD:ef01::", -1, true, { 0xabcd, 0xef01, 0, 0, 0, 0, 0, 0 } },
		{ "01234::", -1, true, { 0x1234, 0, 0, 0, 0, 0, 0, 0 } }, /* five digits after a leading zero */
		{ "::1]:80", ']', true, { 0, 0, 0, 0, 0, 0, 0, 1 } },
		/* A dotted tail fills the last four bytes, no more. */
		{ "::1.2.3.4", -1, true, { 0, 0, 0, 0, 0, 0, 0x0102, 0x0304 } },
		{ "1:2:3:4:5::1.2.3.4", -1, true, { 1, 2, 3, 4, 5, 0, 0x0102, 0x0304 } },
		{ "1:2:3:4:5:6:7:1.2.3.4", -1, false, {} }, /* would end two bytes past the address */
		{ "1:2:3:4:5:6::1.2.3.4", -1, false, {} },  /* a gap that stands for no word */
		{ "::ffff:1.2.3.4.", -1, false, {} },       /* a trailing dot */
		{ "::ffff:1.2.3", -1, false, {} },
		{ "1:2:3:4:5:6:7:8::", -1, false, {} },
		{ "1::2:3:4:5:6:7:8", -1, false, {} },
		{ "1:::2", -1, false, {} },
		{ "12345::", -1, false, {} },
		{ "1:2:3:4:5:6:7:8:9", -1, false, {} },
		{ "1:2:3:4:5:6:7", -1, false, {} },
		{ "1::2::3", -1, false, {} },
		{ ":1", -1, false, {} },
		{ "1:2", -1, false, {} },
		{ "g::", -1, false, {} },
		{ "1.2.3.4", -1, false, {} },
		{ "::1x", ']', false, {} },
		{ "", -1, false, {} },
	};
	for (const V6Case &c : cases) {
		SCOPED_TRACE(c.text);
		uint8_t out[16];
		memset(out, 0xAA, sizeof(out));
		const char *end = nullptr;
		ASSERT_EQ(in6_pton(c.text, -1, out, c.delim, &end), c.ok ? 1 : 0);
		if (!c.ok) {
			EXPECT_EQ(out[0], 0xAA) << "a failed parse wrote the output";
			continue;
		}
		for (int i = 0; i < 8; i++)
			EXPECT_EQ((out[2 * i] << 8) | out[2 * i + 1], c.words[i]) << "word " << i;
		const char *stop = c.delim == -1 ? c.text + strlen(c.text) : strchr(c.text, c.delim);
		EXPECT_EQ(end, stop);
	}
	/* A length ends the text as a zero byte would. */
	uint8_t out[16];
	ASSERT_EQ(in6_pton("fe80::1:2garbage", 9, out, -1, nullptr), 1);
	EXPECT_EQ(out[15], 2);
	/* Also inside a dotted tail, whose parse starts at its own token. */
	const char *tail = "::ffff:1.2.3.45";
	const char *end = nullptr;
	ASSERT_EQ(in6_pton(tail, 14, out, -1, &end), 1);
	EXPECT_EQ(out[15], 4);
	EXPECT_EQ(end, tail + 14);
	EXPECT_EQ(in6_pton(tail, 12, out, -1, nullptr), 0); /* "::ffff:1.2.3" */
}

TEST(AddressText, TrustedDottedText)
{
	struct {
		const char *text;
		std::array<uint8_t, 4> addr;
	} cases[] = {
		{ "192.168.1.2", { 192, 168, 1, 2 } },
		{ "10.1", { 10, 1, 0, 0 } },
		{ "1.2.3.4\n", { 1, 2, 3, 4 } },
		{ "", { 0, 0, 0, 0 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		__be32 a = in_aton(c.text);
		EXPECT_EQ(0, memcmp(&a, c.addr.data(), 4));
	}
}

/* A transport segment of 32 bytes with its checksum field at 16, summed with a pseudo-header. */
struct Segment {
	uint8_t pseudo[32]; /* addresses: replace4 uses the first 4 bytes, replace16 the first 16 */
	uint8_t seg[32];

	__wsum sum_of(const uint8_t *p, int n) const { return csum_partial(p, n, 0); }
	/* The checksum field value for the whole, computed from scratch. */
	__sum16 full(bool with_pseudo) const
	{
		Segment z = *this;
		memset(z.seg + 16, 0, 2);
		__wsum s = z.sum_of(z.seg, 32);
		if (with_pseudo)
			s = csum_add(s, z.sum_of(z.pseudo, 32));
		return csum_fold(s);
	}
	__sum16 *field() { return reinterpret_cast<__sum16 *>(seg + 16); }
};

/* Ones'-complement equality: 0 and 0xffff are the same number. */
bool same16(uint16_t a, uint16_t b) { return a == b || (a == 0xffff && b == 0) || (a == 0 && b == 0xffff); }

TEST(ChecksumAdjust, MatchesRecomputation)
{
	std::mt19937 rng(5);
	enum Kind { FOUR, SIXTEEN, DIFF };
	for (int state : { CHECKSUM_NONE, CHECKSUM_UNNECESSARY, CHECKSUM_COMPLETE, CHECKSUM_PARTIAL }) {
		for (bool pseudo : { true, false }) {
			for (Kind kind : { FOUR, SIXTEEN, DIFF }) {
				for (int round = 0; round < 20; round++) {
					SCOPED_TRACE(testing::Message() << "state " << state << " pseudo " << pseudo
									<< " kind " << kind << " round " << round);
					Segment s;
					for (auto &b : s.pseudo)
						b = (uint8_t)rng();
					for (auto &b : s.seg)
						b = (uint8_t)rng();
					sk_buff skb{};
					skb.ip_summed = state;
					/* Partial: the field holds the pseudo-header sum the device completes. */
					if (state == CHECKSUM_PARTIAL)
						*s.field() = (__sum16)~csum_fold(s.sum_of(s.pseudo, 32));
					else
						*s.field() = s.full(pseudo);
					skb.csum = s.sum_of(s.seg, 32);
					const __sum16 before = *s.field();

					/* Rewrite the addressed bytes: in the pseudo-header or in the segment itself. */
					uint8_t *where = pseudo ? s.pseudo : s.seg;
					const int n = kind == FOUR ? 4 : 16;
					uint8_t old[16], neu[16];
					memcpy(old, where, n);
					for (int i = 0; i < n; i++)
						neu[i] = (uint8_t)rng();
					memcpy(where, neu, n);
					__be32 o[4], w[4];
					memcpy(o, old, n);
					memcpy(w, neu, n);
					if (kind == FOUR)
						inet_proto_csum_replace4(s.field(), &skb, o[0], w[0], pseudo);
					else if (kind == SIXTEEN)
						inet_proto_csum_replace16(s.field(), &skb, o, w, pseudo);
					else
						inet_proto_csum_replace_by_diff(
							s.field(), &skb,
							csum_add(csum_partial(neu, n, 0), ~csum_partial(old, n, 0)), pseudo);

					if (state == CHECKSUM_PARTIAL) {
						if (pseudo)
							EXPECT_TRUE(same16(*s.field(), (__sum16)~csum_fold(s.sum_of(s.pseudo, 32))));
						else
							EXPECT_EQ(*s.field(), before) << "a partial checksum changed";
						continue;
					}
					EXPECT_TRUE(same16(*s.field(), s.full(pseudo))) << std::hex << *s.field() << " vs " << s.full(pseudo);
					/* A complete checksum keeps covering the segment as it now is. */
					if (state == CHECKSUM_COMPLETE && pseudo)
						EXPECT_TRUE(same16(csum_fold(skb.csum), csum_fold(s.sum_of(s.seg, 32))));
				}
			}
		}
	}
}

TEST(NetRatelimit, TenPerFiveSeconds)
{
	net_ratelimit_state.begin = 0;
	net_ratelimit_state.printed = 0;
	net_ratelimit_state.missed = 0;
	EXPECT_EQ(net_ratelimit_state.interval, 1250);
	EXPECT_EQ(net_ratelimit_state.burst, 10);
	for (int i = 0; i < 10; i++)
		EXPECT_TRUE(net_ratelimit()) << i;
	EXPECT_FALSE(net_ratelimit());
	jiffies += 1249;
	EXPECT_FALSE(net_ratelimit());
	jiffies += 2;
	EXPECT_TRUE(net_ratelimit());
}

} // namespace
