/*
 * Checks the checksum routines against a slow reference and the MSR bit helpers against a map of
 * registers. The checksum tests run the same bytes through the fast routine and through ref_fold,
 * with to_be turning the fast result into the reference's byte order. The MSR helpers reach the
 * read and write functions at the end of the file, which serve g_msrs and count calls. That state
 * is global, so it must be set back before each case that relies on starting values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <asm/checksum_64.h>
#include <asm/msr.h>

#include "common/percpu_host.h"
#include "common/printk_host.h"

namespace {

/* RFC 1071 over big-endian 16-bit words, the plain way. */
uint16_t ref_fold(const uint8_t *p, size_t len, uint32_t init_be)
{
	// 64 bits hold all the carries until the folding at the end, so nothing is lost on the way.
	uint64_t sum = init_be;
	// Written as i + 1 < len because len - 1 would wrap round for an empty buffer.
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	// An odd last byte is the high half of a word padded with zero: 0xab counts as 0xab00.
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	// One fold can carry again: 0x1ffff becomes 0x10000, and only the second round gives 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// The routines return the sum in the order it would be stored, which on this little-endian host is
// the swap of the reference's number.
uint16_t to_be(uint16_t memory_order) { return __builtin_bswap16(memory_order); }

TEST(Checksum, MatchesReferenceForEveryAlignmentAndLength)
{
	// A fixed seed makes a failure repeatable.
	std::mt19937 rng(7);
	std::vector<uint8_t> buf(1200);
	for (auto &b : buf)
		b = (uint8_t)rng();
	const size_t lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 63, 64, 65, 127, 128, 200, 1024, 1100};
	for (size_t off = 0; off < 16; off++)
		for (size_t len : lens) {
			// The furthest read ends at 15 + 1100 = 1115, inside the 1200 bytes.
			const uint8_t *p = buf.data() + off;
			EXPECT_EQ(to_be(ip_compute_csum(p, (int)len)), ref_fold(p, len, 0))
				<< "off " << off << " len " << len;
		}
}

TEST(Checksum, AllOnesWordsCarryAround)
{
	// Even lengths sum to 0xffff and give 0. Length 4095 ends in a padded 0xff00 and gives 0x00ff.
	std::vector<uint8_t> ones(4096, 0xff);
	for (size_t len : {2u, 64u, 4096u, 4095u})
		EXPECT_EQ(to_be(ip_compute_csum(ones.data(), (int)len)), ref_fold(ones.data(), len, 0)) << len;
}

TEST(Checksum, SameDataOddAndEvenAddress)
{
	// The alignment makes buf even for certain and buf + 1 odd. The two ranges overlap, hence
	// memmove below.
	alignas(8) uint8_t buf[80];
	const char text[] = "the quick brown fox jumps over the lazy dog 0123456789";
	memcpy(buf, text, sizeof(text));
	__sum16 even = ip_compute_csum(buf, sizeof(text));
	memmove(buf + 1, buf, sizeof(text));
	EXPECT_EQ(ip_compute_csum(buf + 1, sizeof(text)), even);
}

TEST(Checksum, ValidIpv4HeaderSumsToZero)
{
	/* 20-byte header with its correct checksum 0xb861 in place. */
	const uint8_t hdr[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
			       0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	// Summed with its own checksum in place, a valid header folds to 0xffff, whose complement is
	// 0.
	EXPECT_EQ(ip_compute_csum(hdr, sizeof(hdr)), 0);
	uint8_t bad[sizeof(hdr)];
	memcpy(bad, hdr, sizeof(hdr));
	bad[11] ^= 1;
	EXPECT_NE(ip_compute_csum(bad, sizeof(bad)), 0);
}

/* The fold and the five-word header sum carry around where the plain sums overflow 16 or 32 bits. */
TEST(Checksum, FoldAndFiveWordSumCarryAround)
{
	std::mt19937 rng(11);
	std::vector<uint32_t> sums = {0,	  1,	      0xffff,	  0x10000,    0x1ffff,	  0xffff0000,
				      0xffffffff, 0xfffe0001, 0x80008000, 0x7fff8001, 0x0000fffe, 0xffff0001};
	for (int i = 0; i < 1000; i++)
		sums.push_back((uint32_t)rng());
	for (uint32_t sum : sums) {
		uint64_t plain = sum;
		while (plain >> 16)
			plain = (plain & 0xffff) + (plain >> 16);
		// No to_be here: both sides work on the same number, not on bytes in memory.
		EXPECT_EQ(csum_fold(sum), (uint16_t)~plain) << std::hex << sum;
	}

	// The three spare bytes leave room for the header at offsets 0 to 3.
	alignas(4) uint8_t buf[20 + 3];
	for (size_t off = 0; off < 4; off++)
		for (int round = 0; round < 200; round++) {
			uint8_t *h = buf + off;
			/* The first rounds all ones and nearly so, the rest random. */
			for (size_t i = 0; i < 20; i++)
				h[i] = round == 0 ? 0xff : round < 20 ? (uint8_t)(0xff - (i == (size_t)round)) : (uint8_t)rng();
			// Round 0 is all 0xff; rounds 1 to 19 lower the byte at that index to 0xfe.
			EXPECT_EQ(to_be(csum_fold(csum_five_words(h))), ref_fold(h, 20, 0))
				<< "off " << off << " round " << round;
		}
}

TEST(Checksum, PartialSumAddsCallerSumWithCarry)
{
	const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
	__wsum plain = csum_partial(data, 4, 0);
	/* 0xffffffff is minus zero: adding it with end-around carry changes nothing. */
	EXPECT_EQ(csum_partial(data, 4, 0xffffffffu), plain);
	// Compared after folding, because two 32-bit partial sums may differ and still stand for the
	// same checksum.
	EXPECT_EQ(csum_fold(csum_partial(data, 4, 0x1234)), csum_fold(plain + 0x1234));
}

TEST(Checksum, Ipv6PseudoHeader)
{
	uint8_t saddr[16], daddr[16];
	for (int i = 0; i < 16; i++) {
		saddr[i] = (uint8_t)(0x20 + i * 7);
		daddr[i] = (uint8_t)(0xfe - i * 3);
	}
	const struct {
		uint32_t len;
		uint8_t proto;
		uint32_t sum_be; /* extra sum as a host number in network order */
	} cases[] = {{0, 6, 0}, {1500, 17, 0}, {0x12345, 58, 0xabcd}, {0xffffffff, 255, 0xffff}};
	for (auto &c : cases) {
		// Layout: two addresses of 16 bytes, a big-endian length of 4, three zero bytes and the
		// protocol, 40 in all.
		uint8_t pseudo[40];
		memcpy(pseudo, saddr, 16);
		memcpy(pseudo + 16, daddr, 16);
		const uint32_t len_be = __builtin_bswap32(c.len);
		memcpy(pseudo + 32, &len_be, 4);
		const uint8_t tail[4] = {0, 0, 0, c.proto};
		memcpy(pseudo + 36, tail, 4);
		/* The extra sum is given in memory order like any partial checksum. */
		const __wsum extra = __builtin_bswap16((uint16_t)c.sum_be);
		EXPECT_EQ(to_be(csum_ipv6_magic(saddr, daddr, c.len, c.proto, extra)),
			  ref_fold(pseudo, sizeof(pseudo), c.sum_be))
			<< c.len << " " << (int)c.proto;
	}
}

/* A register file in place of the processor's MSRs. */
std::map<uint32_t, uint64_t> g_msrs;
// Calls to the read and write functions below, failed ones included.
int g_reads, g_writes;
bool g_write_faults;

class MsrBits : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_msrs = {{0x10, 0x0}, {0x20, 0x8000000000000001ull}};
		g_reads = g_writes = 0;
		g_write_faults = false;
		host_log_reset();
	}
};

TEST_F(MsrBits, SetAndClear)
{
	const struct {
		bool set;
		uint32_t msr;
		unsigned int bit;
		int result;
		uint64_t after;
		int writes;
	} cases[] = {
		{true, 0x10, 0, 1, 0x1, 1},
		{true, 0x10, 63, 1, 0x8000000000000000ull, 1},
		{true, 0x20, 63, 0, 0x8000000000000001ull, 0}, /* already set: no write */
		{false, 0x20, 0, 1, 0x8000000000000000ull, 1},
		{false, 0x10, 5, 0, 0x0, 0},                   /* already clear */
		{true, 0x10, 64, -EINVAL, 0x0, 0},
		{false, 0x20, 64, -EINVAL, 0x8000000000000001ull, 0},
		/* Numbers past a byte are refused too, not taken modulo 256. */
		{true, 0x10, 256, -EINVAL, 0x0, 0},
		{false, 0x20, 256, -EINVAL, 0x8000000000000001ull, 0},
		{true, 0x10, 0x10003, -EINVAL, 0x0, 0},
		{true, 0x99, 3, -EIO, 0, 0},                   /* unimplemented register */
	};
	for (auto &c : cases) {
		// Set back for every row: the second row expects bit 63 alone, without the bit 0 that the
		// first row set.
		SetUp();
		// A bit number above 63 is refused before the register is even read.
		int reads_expected = c.bit > 63 ? 0 : 1;
		EXPECT_EQ(c.set ? msr_set_bit(c.msr, c.bit) : msr_clear_bit(c.msr, c.bit), c.result)
			<< c.msr << " bit " << (int)c.bit;
		EXPECT_EQ(g_writes, c.writes) << c.msr << " bit " << (int)c.bit;
		EXPECT_EQ(g_reads, reads_expected) << c.msr << " bit " << (int)c.bit;
		// Looked up first because operator[] would add the unimplemented register to the map.
		if (g_msrs.count(c.msr))
			EXPECT_EQ(g_msrs[c.msr], c.after) << c.msr << " bit " << (int)c.bit;
	}
}

TEST_F(MsrBits, WriteFaultIsReported)
{
	g_write_faults = true;
	EXPECT_EQ(msr_set_bit(0x10, 4), -EIO);
	EXPECT_EQ(g_msrs[0x10], 0u);
}

TEST(MsrAlloc, PerCpuArrayAndFailureWarning)
{
	host_cpus_reset(4);
	// Cleared so that the warning found below can only come from this test.
	host_log_reset();
	struct msr *m = msrs_alloc();
	ASSERT_NE(m, nullptr);
	msrs_free(m);

	host_percpu_fail_next(1);
	EXPECT_EQ(msrs_alloc(), nullptr);
	bool warned = false;
	for (auto &line : host_log_texts())
		warned |= line.find("msrs_alloc: error allocating msrs") != std::string::npos;
	EXPECT_TRUE(warned);
}

} // namespace

// Defined outside the unnamed namespace and with C linkage so that the helpers under test link to
// it. A register missing from the map fails like one the processor does not have.
extern "C" u64 native_read_msr_safe(u32 msr, int *err)
{
	g_reads++;
	auto it = g_msrs.find(msr);
	if (it == g_msrs.end()) {
		*err = -EIO;
		return 0;
	}
	*err = 0;
	return it->second;
}

extern "C" int native_write_msr_safe(u32 msr, u32 lo, u32 hi)
{
	g_writes++;
	if (g_write_faults || !g_msrs.count(msr))
		return -EIO;
	// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
	g_msrs[msr] = (u64)hi << 32 | lo;
	return 0;
}
