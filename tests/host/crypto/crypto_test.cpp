/*
 * The generic digests, HMAC and AES of the crypto API against OpenSSL on
 * random inputs: every length around the block boundaries, data fed in
 * random pieces with the state carried across descriptors, keys shorter,
 * equal to and longer than a block, buffers at odd addresses.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_host.h"

namespace {

using Bytes = std::vector<unsigned char>;

class CryptoEnv : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_EQ(crypto_host_init(), 0); }
};
const ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &c : b)
		c = (unsigned char)rng();
	return b;
}

struct Digest {
	const char *name;
	const char *driver;
	const EVP_MD *(*md)();
};

const Digest DIGESTS[] = {
	{ "md5", "md5-generic", EVP_md5 },
	{ "sha1", "sha1-generic", EVP_sha1 },
	{ "sha224", "sha224-generic", EVP_sha224 },
	{ "sha256", "sha256-generic", EVP_sha256 },
	{ "sha384", "sha384-generic", EVP_sha384 },
	{ "sha512", "sha512-generic", EVP_sha512 },
};

Bytes openssl_digest(const Digest &d, const Bytes &m)
{
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_Digest(m.data(), m.size(), out, &n, d.md(), nullptr);
	return Bytes(out, out + n);
}

Bytes openssl_hmac(const Digest &d, const Bytes &key, const Bytes &m)
{
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	HMAC(d.md(), key.data(), (int)key.size(), m.data(), m.size(), out, &n);
	return Bytes(out, out + n);
}

/* Our digest of m, in one call or in the given pieces, read from `offset` bytes into a buffer. */
Bytes ours(const char *name, const Bytes *key, const Bytes &m, const std::vector<unsigned> &pieces,
	   size_t offset = 0, std::string *driver = nullptr)
{
	Bytes buf(m.size() + offset + 1);
	std::memcpy(buf.data() + offset, m.data(), m.size());
	unsigned char out[64 + 1];
	unsigned int outlen = 0;
	char drv[64] = "";
	static const unsigned char empty_key[1] = {};
	const unsigned char *k = key ? (key->empty() ? empty_key : key->data()) : nullptr;
	int err = crypto_host_hash(name, k, key ? (unsigned)key->size() : 0,
				   buf.data() + offset, (unsigned)m.size(), pieces.data(), (int)pieces.size(), out + 1,
				   &outlen, drv);
	EXPECT_EQ(err, 0) << name;
	if (driver)
		*driver = drv;
	return Bytes(out + 1, out + 1 + outlen);
}

std::vector<unsigned> random_pieces(std::mt19937 &rng, size_t len)
{
	std::vector<unsigned> p;
	size_t left = len;
	while (left > 0 && p.size() < 8) {
		unsigned n = (unsigned)(rng() % (left + 1));
		p.push_back(n);
		left -= n;
	}
	return p;
}

TEST(CryptoDigest, MatchesOpenSSLAroundEveryBlockBoundary)
{
	std::mt19937 rng(1);
	for (const Digest &d : DIGESTS) {
		std::string driver;
		for (size_t len = 0; len <= 280; len++) {
			Bytes m = random_bytes(rng, len);
			ASSERT_EQ(ours(d.name, nullptr, m, {}, 0, &driver), openssl_digest(d, m)) << d.name << " len " << len;
			ASSERT_EQ(driver, d.driver);
		}
	}
}

TEST(CryptoDigest, PiecesStateTransferAndOddAddressesAgree)
{
	std::mt19937 rng(2);
	for (const Digest &d : DIGESTS) {
		for (int round = 0; round < 200; round++) {
			Bytes m = random_bytes(rng, rng() % 5000);
			Bytes want = openssl_digest(d, m);
			ASSERT_EQ(ours(d.name, nullptr, m, random_pieces(rng, m.size()), rng() % 8), want)
				<< d.name << " len " << m.size();
		}
		/* The pieces the standards' padding cares about, for 64- and 128-byte blocks. */
		Bytes m = random_bytes(rng, 1 + 63 + 64 + 65);
		EXPECT_EQ(ours(d.name, nullptr, m, { 1, 63, 64, 65 }), openssl_digest(d, m)) << d.name;
		m = random_bytes(rng, 111 + 17 + 128 + 129);
		EXPECT_EQ(ours(d.name, nullptr, m, { 111, 17, 128, 129 }), openssl_digest(d, m)) << d.name;
	}
}

TEST(CryptoHmac, MatchesOpenSSLForKeysAroundTheBlockSize)
{
	std::mt19937 rng(3);
	for (const Digest &d : DIGESTS) {
		std::string hname = std::string("hmac(") + d.name + ")";
		std::string driver;
		for (size_t klen : { 0, 1, 20, 63, 64, 65, 127, 128, 129, 131, 200 }) {
			for (int round = 0; round < 20; round++) {
				Bytes key = random_bytes(rng, klen);
				Bytes m = random_bytes(rng, rng() % 3000);
				Bytes want = openssl_hmac(d, key, m);
				ASSERT_EQ(ours(hname.c_str(), &key, m, {}, rng() % 4, &driver), want) << hname << " key " << klen;
				ASSERT_EQ(ours(hname.c_str(), &key, m, random_pieces(rng, m.size())), want) << hname;
			}
		}
		EXPECT_EQ(driver, std::string("hmac(") + d.driver + ")");
	}
}

/* A read-only zero-filled mapping of `len` bytes that costs no memory until written (it never is). */
class ZeroMapping {
public:
	explicit ZeroMapping(size_t len)
		: len_(len), p_(mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
	{
	}
	~ZeroMapping()
	{
		if (p_ != MAP_FAILED)
			munmap(p_, len_);
	}
	const unsigned char *data() const { return p_ == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p_); }

private:
	size_t len_;
	void *p_;
};

/*
 * An update whose length added to the pending bytes passes 2^32 still takes
 * the block path: the sum must not wrap into "fits in the pending block" and
 * copy gigabytes into 64 bytes. 63 bytes pending, then 2^32 - 1 more.
 */
TEST(CryptoDigest, UpdatePastFourGigabytesWithPendingBytes)
{
	const unsigned int first = 63, second = 0xffffffffu;
	ZeroMapping zeros((size_t)first + second);
	ASSERT_NE(zeros.data(), nullptr);
	unsigned long long blocks = 0, count = 0;
	ASSERT_EQ(crypto_host_sha_buffering(zeros.data(), first, second, &blocks, &count), 0);
	EXPECT_EQ(count, (unsigned long long)first + second);
	EXPECT_EQ(blocks, count / 64);
}

/*
 * A key of 2^31 bytes or more is longer than the block: it is hashed, not
 * copied into the pad area (taken as a signed length it looked short).
 */
TEST(CryptoHmac, KeyOfTwoGigabytesIsHashedFirst)
{
	const unsigned int klen = 1u << 31;
	ZeroMapping zeros(klen);
	ASSERT_NE(zeros.data(), nullptr);
	unsigned long long longest = 0;
	ASSERT_EQ(crypto_host_hmac_counted_setkey(zeros.data(), klen, &longest), 0);
	EXPECT_EQ(longest, klen);
	/* A key within the block goes to the pads as it is: the inner hash sees only the 64-byte pad blocks. */
	ASSERT_EQ(crypto_host_hmac_counted_setkey(zeros.data(), 64, &longest), 0);
	EXPECT_EQ(longest, 64u);
}

TEST(CryptoHmac, KeyedInnerHashIsRefused)
{
	unsigned char out[64];
	unsigned int outlen;
	unsigned char key[4] = { 1, 2, 3, 4 };
	EXPECT_EQ(crypto_host_hash("hmac(hmac(sha256))", key, 4, key, 4, nullptr, 0, out, &outlen, nullptr), -2);
	EXPECT_EQ(crypto_host_hash("hmac(nosuch)", key, 4, key, 4, nullptr, 0, out, &outlen, nullptr), -2);
	/* An unkeyed hash refuses a key. */
	EXPECT_EQ(crypto_host_hash("sha256", key, 4, key, 4, nullptr, 0, out, &outlen, nullptr), -38);
}

unsigned t10dif_bitwise(const Bytes &m)
{
	unsigned crc = 0;
	for (unsigned char b : m) {
		crc ^= (unsigned)b << 8;
		for (int i = 0; i < 8; i++)
			crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8bb7) & 0xffff : (crc << 1) & 0xffff;
	}
	return crc;
}

TEST(CryptoCrcT10dif, MatchesBitwiseDefinition)
{
	std::mt19937 rng(4);
	Bytes check = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };
	Bytes got = ours("crct10dif", nullptr, check, {});
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0] | got[1] << 8, 0xd0db);
	for (int round = 0; round < 200; round++) {
		Bytes m = random_bytes(rng, rng() % 600);
		Bytes g = ours("crct10dif", nullptr, m, random_pieces(rng, m.size()));
		ASSERT_EQ((unsigned)(g[0] | g[1] << 8), t10dif_bitwise(m));
	}
}

Bytes openssl_aes_ecb(const Bytes &key, const Bytes &in, bool enc)
{
	const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	Bytes out(in.size() + 16);
	int n = 0, m = 0;
	EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, enc);
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
	EVP_CipherFinal_ex(ctx, out.data() + n, &m);
	EVP_CIPHER_CTX_free(ctx);
	out.resize(n + m);
	return out;
}

TEST(CryptoAes, MatchesOpenSSLBothWaysAtOddAddresses)
{
	std::mt19937 rng(5);
	for (size_t klen : { 16, 24, 32 }) {
		for (int round = 0; round < 100; round++) {
			Bytes key = random_bytes(rng, klen);
			Bytes in = random_bytes(rng, 16 * (1 + rng() % 8));
			size_t off = rng() % 4;
			/* Key, input and output all at the same odd offset (the cipher's alignment mask is 3). */
			Bytes kbuf(klen + off), ibuf(in.size() + off), obuf(in.size() + off), back(in.size() + off);
			std::memcpy(kbuf.data() + off, key.data(), klen);
			std::memcpy(ibuf.data() + off, in.data(), in.size());
			char driver[64];
			ASSERT_EQ(crypto_host_cipher("aes", kbuf.data() + off, (unsigned)klen, 1, ibuf.data() + off,
						     obuf.data() + off, (unsigned)in.size(), driver),
				  0);
			EXPECT_STREQ(driver, "aes-generic");
			Bytes enc(obuf.begin() + off, obuf.end());
			ASSERT_EQ(enc, openssl_aes_ecb(key, in, true)) << "key " << klen;
			ASSERT_EQ(crypto_host_cipher("aes", kbuf.data() + off, (unsigned)klen, 0, obuf.data() + off,
						     back.data() + off, (unsigned)in.size(), nullptr),
				  0);
			ASSERT_EQ(Bytes(back.begin() + off, back.end()), in);
		}
	}
}

TEST(CryptoAes, KeyLengthsOutsideTheStandardAreRefused)
{
	unsigned char key[40] = {}, block[16] = {}, out[16];
	for (unsigned klen : { 0u, 8u, 15u, 17u, 20u, 31u, 33u, 40u })
		EXPECT_EQ(crypto_host_cipher("aes", key, klen, 1, block, out, 16, nullptr), -22) << klen;
}

/* Unregistering takes the algorithm (and a template's instances) out of every lookup; registering again restores it. */
TEST(CryptoRegistry, ExitTakesAwayAndInitRestores)
{
	unsigned char key[16] = {}, block[16] = {}, out[64];
	unsigned int outlen;
	char driver[64];
	ASSERT_EQ(crypto_host_hash("hmac(sha256)", key, 16, block, 16, nullptr, 0, out, &outlen, driver), 0);
	ASSERT_EQ(crypto_host_cipher("aes", key, 16, 1, block, out, 16, nullptr), 0);

	aes_fini();
	hmac_module_exit();
	EXPECT_EQ(crypto_host_cipher("aes", key, 16, 1, block, out, 16, nullptr), -2);
	EXPECT_EQ(crypto_host_hash("hmac(sha256)", key, 16, block, 16, nullptr, 0, out, &outlen, driver), -2);
	/* The digest under the template stays. */
	EXPECT_EQ(crypto_host_hash("sha256", nullptr, 0, block, 16, nullptr, 0, out, &outlen, driver), 0);

	ASSERT_EQ(aes_init(), 0);
	ASSERT_EQ(hmac_module_init(), 0);
	EXPECT_EQ(crypto_host_cipher("aes", key, 16, 1, block, out, 16, driver), 0);
	EXPECT_STREQ(driver, "aes-generic");
	EXPECT_EQ(crypto_host_hash("hmac(sha256)", key, 16, block, 16, nullptr, 0, out, &outlen, driver), 0);
	EXPECT_STREQ(driver, "hmac(sha256-generic)");
}

} // namespace
