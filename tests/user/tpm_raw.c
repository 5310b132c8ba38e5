/*
 * Raw TPM commands through /dev/tpm0, as a user-space TPM stack sends
 * them: GetRandom, a PCR read, a PCR extend checked against the hash chain
 * computed here, a TPM error passed back in the response, and the inputs
 * the device refuses (an oversized write, a header of length 0 or longer
 * than the buffer, a second command before the response was read, a second
 * open). "tpm_raw 2 DEVICE" speaks TPM 2.0, "tpm_raw 1.2 DEVICE" TPM 1.2.
 * "tpm_raw log FILE DEVICE" replays a TPM 1.2 firmware event log (the
 * binary_bios_measurements file) and checks that PCRs 0 to 7 hold the hash
 * chains of its records.
 *
 * Prints "tpm_raw: <check> ok" per check and "tpm_raw: FAIL ..." otherwise;
 * exits 0 when every check passed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures;
static int tpm2;
static const char *device = "/dev/tpm0";

/* Each group of checks says "ok" only when none of its checks failed. */
static void done(const char *name, int failures_before)
{
	if (failures == failures_before)
		printf("tpm_raw: %s ok\n", name);
}

#define CHECK(cond, ...)                                          \
	do {                                                      \
		if (!(cond)) {                                    \
			printf("tpm_raw: FAIL %s:%d: ", __func__, __LINE__); \
			printf(__VA_ARGS__);                      \
			printf("\n");                             \
			failures++;                               \
		}                                                 \
	} while (0)

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static void put16(uint8_t *p, uint16_t v) { p[0] = v >> 8; p[1] = (uint8_t)v; }
static void put32(uint8_t *p, uint32_t v) { p[0] = v >> 24; p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v; }

/* SHA-1 of a short message (the extend chain: 40 bytes). */
static uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }
static void sha1(const uint8_t *msg, size_t len, uint8_t out[20])
{
	uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
	uint8_t block[128] = {0};
	size_t blocks = (len + 9 + 63) / 64;
	memcpy(block, msg, len);
	block[len] = 0x80;
	uint64_t bits = (uint64_t)len * 8;
	for (int i = 0; i < 8; i++)
		block[blocks * 64 - 1 - i] = (uint8_t)(bits >> (8 * i));
	for (size_t b = 0; b < blocks; b++) {
		uint32_t w[80];
		for (int i = 0; i < 16; i++)
			w[i] = be32(block + b * 64 + 4 * i);
		for (int i = 16; i < 80; i++)
			w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
		uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
		for (int i = 0; i < 80; i++) {
			uint32_t f, k;
			if (i < 20) { f = (bb & c) | (~bb & d); k = 0x5A827999; }
			else if (i < 40) { f = bb ^ c ^ d; k = 0x6ED9EBA1; }
			else if (i < 60) { f = (bb & c) | (bb & d) | (c & d); k = 0x8F1BBCDC; }
			else { f = bb ^ c ^ d; k = 0xCA62C1D6; }
			uint32_t t = rol(a, 5) + f + e + k + w[i];
			e = d; d = c; c = rol(bb, 30); bb = a; a = t;
		}
		h[0] += a; h[1] += bb; h[2] += c; h[3] += d; h[4] += e;
	}
	for (int i = 0; i < 5; i++)
		put32(out + 4 * i, h[i]);
}

/* One exchange: the write's result, then the response read into rsp (its length, or -errno). */
static int exchange(int fd, const uint8_t *cmd, size_t len, uint8_t *rsp, size_t rsp_size)
{
	ssize_t w = write(fd, cmd, len);
	if (w < 0)
		return -errno;
	if ((size_t)w != len)
		return -EIO;
	ssize_t r = read(fd, rsp, rsp_size);
	return r < 0 ? -errno : (int)r;
}

static size_t hdr(uint8_t *buf, uint16_t tag, uint32_t len, uint32_t code)
{
	put16(buf, tag);
	put32(buf + 2, len);
	put32(buf + 6, code);
	return len;
}

static void check_get_random(int fd)
{
	uint8_t cmd[14], rsp[4096];
	const unsigned want = 16;
	const int before = failures;
	int n;

	if (tpm2) {
		hdr(cmd, 0x8001, 12, 0x17B);
		put16(cmd + 10, want);
		n = exchange(fd, cmd, 12, rsp, sizeof(rsp));
		CHECK(n == 12 + (int)want, "GetRandom response length %d", n);
		if (n >= 12) {
			CHECK(be32(rsp + 6) == 0, "GetRandom rc 0x%x", be32(rsp + 6));
			CHECK(be32(rsp + 2) == (uint32_t)n, "header length %u, read %d", be32(rsp + 2), n);
			CHECK(be16(rsp + 10) == want, "GetRandom size %u", be16(rsp + 10));
		}
	} else {
		hdr(cmd, 0x00C1, 14, 0x46);
		put32(cmd + 10, want);
		n = exchange(fd, cmd, 14, rsp, sizeof(rsp));
		CHECK(n == 14 + (int)want, "GetRandom response length %d", n);
		if (n >= 14) {
			CHECK(be16(rsp) == 0x00C4, "GetRandom tag 0x%x", be16(rsp));
			CHECK(be32(rsp + 6) == 0, "GetRandom rc 0x%x", be32(rsp + 6));
			CHECK(be32(rsp + 10) == want, "GetRandom size %u", be32(rsp + 10));
		}
	}
	/* Sixteen random bytes are not all zero (a chance of 2^-128). */
	int zero = 1;
	for (unsigned i = 0; i < want && n > 0; i++)
		zero &= rsp[(tpm2 ? 12 : 14) + i] == 0;
	CHECK(!zero, "GetRandom gave only zeros");
	done("get_random", before);
}

/* Reads a SHA-1 PCR; 0 or the TPM's return code, or -1 on a transport failure. */
static long pcr_read(int fd, unsigned pcr, uint8_t digest[20])
{
	uint8_t cmd[20], rsp[4096];
	int n;

	if (tpm2) {
		hdr(cmd, 0x8001, 20, 0x17E);
		put32(cmd + 10, 1);
		put16(cmd + 14, 0x0004);
		cmd[16] = 3;
		cmd[17] = cmd[18] = cmd[19] = 0;
		cmd[17 + pcr / 8] = (uint8_t)(1 << (pcr % 8));
		n = exchange(fd, cmd, 20, rsp, sizeof(rsp));
		if (n < 10)
			return -1;
		if (be32(rsp + 6))
			return be32(rsp + 6);
		/* update counter, selection (count, hash, size, bitmap), digest count, size, digest */
		CHECK(n == 50, "PCR_Read response length %d", n);
		CHECK(be32(rsp + 24) == 1 && be16(rsp + 28) == 20, "PCR_Read digest list %u size %u", be32(rsp + 24),
		      be16(rsp + 28));
		memcpy(digest, rsp + 30, 20);
	} else {
		hdr(cmd, 0x00C1, 14, 0x15);
		put32(cmd + 10, pcr);
		n = exchange(fd, cmd, 14, rsp, sizeof(rsp));
		if (n < 10)
			return -1;
		if (be32(rsp + 6))
			return be32(rsp + 6);
		CHECK(n == 30, "PCRRead response length %d", n);
		memcpy(digest, rsp + 10, 20);
	}
	return 0;
}

static void check_pcr(int fd)
{
	const unsigned pcr = 16; /* the debug PCR: free for tests */
	uint8_t old[20], after[20], chain[40], expect[20];
	uint8_t cmd[64], rsp[4096];
	const int before = failures;
	int n;

	long rc = pcr_read(fd, pcr, old);
	CHECK(rc == 0, "PCR read rc %ld", rc);
	if (rc)
		return;

	memcpy(chain, old, 20);
	for (int i = 0; i < 20; i++)
		chain[20 + i] = (uint8_t)(0xA0 + i);
	sha1(chain, 40, expect);

	if (tpm2) {
		hdr(cmd, 0x8002, 53, 0x182);
		put32(cmd + 10, pcr);
		put32(cmd + 14, 9);
		put32(cmd + 18, 0x40000009);
		put16(cmd + 22, 0);
		cmd[24] = 0;
		put16(cmd + 25, 0);
		put32(cmd + 27, 1);
		put16(cmd + 31, 0x0004);
		memcpy(cmd + 33, chain + 20, 20);
		n = exchange(fd, cmd, 53, rsp, sizeof(rsp));
		CHECK(n >= 10 && be32(rsp + 6) == 0, "PCR_Extend length %d rc 0x%x", n, n >= 10 ? be32(rsp + 6) : 0);
	} else {
		hdr(cmd, 0x00C1, 34, 0x14);
		put32(cmd + 10, pcr);
		memcpy(cmd + 14, chain + 20, 20);
		n = exchange(fd, cmd, 34, rsp, sizeof(rsp));
		CHECK(n == 30 && be32(rsp + 6) == 0, "Extend length %d rc 0x%x", n, n >= 10 ? be32(rsp + 6) : 0);
		CHECK(n < 30 || !memcmp(rsp + 10, expect, 20), "Extend's new value is not the hash chain");
	}

	rc = pcr_read(fd, pcr, after);
	CHECK(rc == 0, "PCR read after extend rc %ld", rc);
	CHECK(!memcmp(after, expect, 20), "PCR %u after extend is not SHA-1(old || digest)", pcr);
	done("pcr", before);
}

/* A command the TPM refuses: the write succeeds and the response carries the TPM's error. */
static void check_tpm_error(int fd)
{
	uint8_t cmd[10], rsp[64];
	const int before = failures;

	hdr(cmd, 0x1234, 10, tpm2 ? 0x17B : 0x46);
	int n = exchange(fd, cmd, 10, rsp, sizeof(rsp));
	CHECK(n == 10, "bad-tag response length %d", n);
	CHECK(n < 10 || be32(rsp + 6) != 0, "a command with a bad tag answered success");
	done("tpm_error", before);
}

static void check_refusals(int fd)
{
	static uint8_t big[4097];
	uint8_t cmd[14], rsp[64];
	const int before = failures;

	/* Longer than the largest command. */
	hdr(big, tpm2 ? 0x8001 : 0x00C1, sizeof(big), 0x17B);
	errno = 0;
	CHECK(write(fd, big, sizeof(big)) == -1 && errno == E2BIG, "4097-byte write: errno %d", errno);

	/* A header that claims no bytes at all. */
	hdr(cmd, tpm2 ? 0x8001 : 0x00C1, 0, 0x17B);
	errno = 0;
	CHECK(write(fd, cmd, 10) == -1 && errno == ENODATA, "length-0 header: errno %d", errno);

	/* A header longer than any buffer. */
	hdr(cmd, tpm2 ? 0x8001 : 0x00C1, 4097, 0x17B);
	errno = 0;
	CHECK(write(fd, cmd, 10) == -1 && errno == E2BIG, "length-4097 header: errno %d", errno);

	/* A second command before the first one's response was read. */
	if (tpm2) {
		hdr(cmd, 0x8001, 12, 0x17B);
		put16(cmd + 10, 8);
	} else {
		hdr(cmd, 0x00C1, 14, 0x46);
		put32(cmd + 10, 8);
	}
	const size_t len = tpm2 ? 12 : 14;
	CHECK(write(fd, cmd, len) == (ssize_t)len, "first command: errno %d", errno);
	errno = 0;
	CHECK(write(fd, cmd, len) == -1 && errno == EBUSY, "second command unread: errno %d", errno);

	/* A short read takes the head of the response; the rest is gone. */
	ssize_t r = read(fd, rsp, 5);
	CHECK(r == 5, "5-byte read gave %zd", r);
	r = read(fd, rsp, sizeof(rsp));
	CHECK(r == 0, "read after the partial read gave %zd", r);

	/* Seeking is refused. */
	errno = 0;
	CHECK(lseek(fd, 0, SEEK_SET) == -1 && errno == ESPIPE, "lseek: errno %d", errno);

	/* One process at a time. */
	errno = 0;
	int fd2 = open(device, O_RDWR);
	CHECK(fd2 == -1 && errno == EBUSY, "second open: fd %d errno %d", fd2, errno);
	if (fd2 >= 0)
		close(fd2);
	done("refusals", before);
}

static uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

static int replay_log(const char *path)
{
	static uint8_t log[1 << 20];
	uint8_t pcrs[8][20] = {{0}};
	const int before = failures;
	int records = 0;

	int lfd = open(path, O_RDONLY);
	if (lfd < 0) {
		printf("tpm_raw: FAIL open %s: errno %d\n", path, errno);
		return 1;
	}
	size_t len = 0;
	for (;;) {
		ssize_t r = read(lfd, log + len, sizeof(log) - len);
		if (r <= 0)
			break;
		len += (size_t)r;
	}
	close(lfd);

	/* Records: PCR index, type, digest, data size, data; type 3 (no action) extends nothing. */
	for (size_t off = 0; off + 32 <= len; records++) {
		const uint32_t pcr = le32(log + off), type = le32(log + off + 4), size = le32(log + off + 28);
		CHECK(off + 32 + size <= len, "record %d runs past the file", records);
		if (off + 32 + size > len)
			break;
		if (type != 3 && pcr < 8) {
			uint8_t chain[40];
			memcpy(chain, pcrs[pcr], 20);
			memcpy(chain + 20, log + off + 8, 20);
			sha1(chain, 40, pcrs[pcr]);
		}
		off += 32 + size;
	}
	CHECK(records > 0, "the log has no records");

	int fd = open(device, O_RDWR);
	if (fd < 0) {
		printf("tpm_raw: FAIL open %s: errno %d\n", device, errno);
		return 1;
	}
	for (unsigned i = 0; i < 8; i++) {
		uint8_t value[20];
		long rc = pcr_read(fd, i, value);
		CHECK(rc == 0, "PCR %u read rc %ld", i, rc);
		CHECK(rc != 0 || !memcmp(value, pcrs[i], 20), "PCR %u is not the hash chain of the log", i);
	}
	close(fd);
	printf("tpm_raw: %d records\n", records);
	done("log", before);
	return failures ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc > 3 && !strcmp(argv[1], "log")) {
		device = argv[3];
		return replay_log(argv[2]);
	}
	tpm2 = argc > 1 && !strcmp(argv[1], "2");
	if (argc > 2)
		device = argv[2];

	int fd = open(device, O_RDWR);
	if (fd < 0) {
		printf("tpm_raw: FAIL open %s: errno %d\n", device, errno);
		return 1;
	}
	check_get_random(fd);
	check_pcr(fd);
	check_tpm_error(fd);
	check_refusals(fd);
	close(fd);

	/* Closed, the device opens again. */
	const int before = failures;
	fd = open(device, O_RDWR);
	CHECK(fd >= 0, "open after close: errno %d", errno);
	if (fd >= 0)
		close(fd);
	done("reopen", before);

	printf("tpm_raw: %s\n", failures ? "FAILED" : "all ok");
	return failures ? 1 : 0;
}
