/*
 * Checks the integrity measurement list against itself and the TPM:
 * "ima_list FILE DEVICE" reads the binary measurement list FILE, recomputes
 * every entry's template digest from its fields (SHA-1 over each field's
 * length and data), replays the register extensions (a violation extends
 * twenty 0xff bytes), and compares the result with PCR 10 read from the TPM
 * 2.0 at DEVICE by a raw PCR_Read. The first entry must be the boot
 * aggregate: SHA-1 over PCRs 0 to 7 as the TPM reports them.
 * "ima_list FILE -" checks the list without a TPM (the boot aggregate is
 * then twenty zero bytes, and no register is compared). A third argument
 * names the template every entry must carry (default "ima-ng"): "ima", or
 * one whose first two fields are d-ng and n-ng.
 *
 * "ima_list map PROT FILE" opens FILE as user 1000 and maps it with PROT
 * ("exec" or "read"), for the executable-mapping rule. "ima_list mknod
 * FILE" makes a regular file with mknod.
 *
 * Prints "ima_list: <n> entries, <v> violations" and "ima_list: all ok",
 * or "ima_list: FAIL ..." lines; exits 0 when every check passed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int failures;

#define CHECK(cond, ...)                                                      \
	do {                                                                  \
		if (!(cond)) {                                                \
			printf("ima_list: FAIL %s:%d: ", __func__, __LINE__); \
			printf(__VA_ARGS__);                                  \
			printf("\n");                                         \
			failures++;                                           \
		}                                                             \
	} while (0)

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t le32(const uint8_t *p) { return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }
static void put16(uint8_t *p, uint16_t v) { p[0] = v >> 8; p[1] = (uint8_t)v; }
static void put32(uint8_t *p, uint32_t v) { p[0] = v >> 24; p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v; }

/* ---- streaming SHA-1 ---- */

struct sha1 {
	uint32_t h[5];
	uint8_t block[64];
	size_t used;
	uint64_t total;
};

static uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }

static void sha1_block(struct sha1 *s, const uint8_t *p)
{
	uint32_t w[80];
	for (int i = 0; i < 16; i++)
		w[i] = be32(p + 4 * i);
	for (int i = 16; i < 80; i++)
		w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
	uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4];
	for (int i = 0; i < 80; i++) {
		uint32_t f, k;
		if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
		else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
		else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
		else { f = b ^ c ^ d; k = 0xCA62C1D6; }
		uint32_t t = rol(a, 5) + f + e + k + w[i];
		e = d; d = c; c = rol(b, 30); b = a; a = t;
	}
	s->h[0] += a; s->h[1] += b; s->h[2] += c; s->h[3] += d; s->h[4] += e;
}

static void sha1_init(struct sha1 *s)
{
	static const uint32_t iv[5] = { 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0 };
	memcpy(s->h, iv, sizeof(iv));
	s->used = 0;
	s->total = 0;
}

static void sha1_update(struct sha1 *s, const void *data, size_t len)
{
	const uint8_t *p = data;
	s->total += len;
	while (len) {
		size_t n = 64 - s->used < len ? 64 - s->used : len;
		memcpy(s->block + s->used, p, n);
		s->used += n;
		p += n;
		len -= n;
		if (s->used == 64) {
			sha1_block(s, s->block);
			s->used = 0;
		}
	}
}

static void sha1_final(struct sha1 *s, uint8_t out[20])
{
	uint64_t bits = s->total * 8;
	uint8_t pad = 0x80, zero = 0, len[8];
	sha1_update(s, &pad, 1);
	while (s->used != 56)
		sha1_update(s, &zero, 1);
	for (int i = 0; i < 8; i++)
		len[i] = (uint8_t)(bits >> (56 - 8 * i));
	sha1_update(s, len, 8);
	for (int i = 0; i < 5; i++)
		put32(out + 4 * i, s->h[i]);
}

/* ---- the TPM ---- */

static int tpm_fd = -1;

static int pcr_read(unsigned pcr, uint8_t digest[20])
{
	uint8_t cmd[20], rsp[4096];

	put16(cmd, 0x8001);
	put32(cmd + 2, 20);
	put32(cmd + 6, 0x17E);
	put32(cmd + 10, 1);
	put16(cmd + 14, 0x0004); /* the SHA-1 bank */
	cmd[16] = 3;
	cmd[17] = cmd[18] = cmd[19] = 0;
	cmd[17 + pcr / 8] = (uint8_t)(1 << (pcr % 8));
	if (write(tpm_fd, cmd, sizeof(cmd)) != (ssize_t)sizeof(cmd))
		return -errno;
	ssize_t n = read(tpm_fd, rsp, sizeof(rsp));
	if (n < 10)
		return -EIO;
	if (be32(rsp + 6))
		return (int)be32(rsp + 6);
	if (n != 50 || be32(rsp + 24) != 1 || be16(rsp + 28) != 20)
		return -EPROTO;
	memcpy(digest, rsp + 30, 20);
	return 0;
}

static void hex(char *out, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		sprintf(out + 2 * i, "%02x", p[i]);
}

static int map_as_user(const char *prot, const char *path)
{
	CHECK(setgid(1000) == 0 && setuid(1000) == 0, "dropping to user 1000: %s", strerror(errno));
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0, "open %s: %s", path, strerror(errno));
	if (fd < 0)
		return 1;
	int p = PROT_READ | (strcmp(prot, "exec") ? 0 : PROT_EXEC);
	void *m = mmap(NULL, 4096, p, MAP_PRIVATE, fd, 0);
	CHECK(m != MAP_FAILED, "mmap %s %s: %s", prot, path, strerror(errno));
	close(fd);
	if (!failures)
		printf("ima_list: all ok\n");
	return failures ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "map"))
		return map_as_user(argv[2], argv[3]);
	if (argc == 3 && !strcmp(argv[1], "mknod")) {
		CHECK(mknod(argv[2], S_IFREG | 0644, 0) == 0, "mknod %s: %s", argv[2], strerror(errno));
		if (!failures)
			printf("ima_list: all ok\n");
		return failures ? 1 : 0;
	}
	if (argc != 3 && argc != 4) {
		fprintf(stderr, "usage: ima_list BINARY_LIST DEVICE|- [TEMPLATE]\n");
		return 2;
	}
	const char *expect_template = argc == 4 ? argv[3] : "ima-ng";
	int with_tpm = strcmp(argv[2], "-") != 0;
	if (with_tpm) {
		tpm_fd = open(argv[2], O_RDWR);
		CHECK(tpm_fd >= 0, "open %s: %s", argv[2], strerror(errno));
		if (tpm_fd < 0)
			return 1;
	}

	/* The whole list: it only grows, so what one read returns is a consistent prefix. */
	int fd = open(argv[1], O_RDONLY);
	CHECK(fd >= 0, "open %s: %s", argv[1], strerror(errno));
	if (fd < 0)
		return 1;
	size_t cap = 1 << 16, len = 0;
	uint8_t *list = malloc(cap);
	for (;;) {
		if (len == cap)
			list = realloc(list, cap *= 2);
		ssize_t n = read(fd, list + len, cap - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	close(fd);

	uint8_t pcr10[20] = { 0 };
	long entries = 0, violations = 0;
	size_t off = 0;
	while (off < len) {
		const uint8_t *e = list + off;
		CHECK(len - off >= 28, "entry %ld truncated at its header", entries);
		if (len - off < 28)
			break;
		uint32_t pcr = le32(e);
		const uint8_t *digest = e + 4;
		uint32_t namelen = le32(e + 24);
		CHECK(namelen < 256 && off + 28 + namelen + 4 <= len, "entry %ld: template name length %u", entries, namelen);
		if (namelen >= 256 || off + 28 + namelen + 4 > len)
			break;
		char name[256];
		memcpy(name, e + 28, namelen);
		name[namelen] = 0;
		CHECK(!strcmp(name, expect_template), "entry %ld: template %s", entries, name);

		/*
		 * What every template shows: the file digest field (d_field, with its
		 * "sha1:" NUL prefix in d-ng), the name without its NUL, the template
		 * digest recomputed, and the entry's size.
		 */
		const uint8_t *d_field, *n;
		uint32_t d_len, n_len;
		size_t size;
		uint8_t want[20];
		int ima_template = !strcmp(name, "ima");
		if (ima_template) {
			/* "ima": the bare 20-byte digest, then the name's length and the name, no data length. */
			const uint8_t *p = e + 28 + namelen;
			CHECK(off + 28 + namelen + 24 <= len, "entry %ld truncated", entries);
			if (off + 28 + namelen + 24 > len)
				break;
			d_field = p;
			d_len = 20;
			n_len = le32(p + 20);
			n = p + 24;
			size = 28 + namelen + 24 + n_len;
			CHECK(n_len <= 255 && off + size <= len, "entry %ld: name length %u", entries, n_len);
			if (n_len > 255 || off + size > len)
				break;
			/* Hashed as the digest and a zero-padded 256-byte name area. */
			uint8_t area[256] = { 0 };
			memcpy(area, n, n_len);
			struct sha1 s;
			sha1_init(&s);
			sha1_update(&s, d_field, 20);
			sha1_update(&s, area, sizeof(area));
			sha1_final(&s, want);
		} else {
			/* Templates led by d-ng|n-ng: ima-ng, ima-sig, or a format string. */
			uint32_t data_len = le32(e + 28 + namelen);
			const uint8_t *data = e + 32 + namelen;
			CHECK(off + 32 + namelen + data_len <= len, "entry %ld: data length %u", entries, data_len);
			if (off + 32 + namelen + data_len > len)
				break;
			/* The fields, each a length and its data, filling the data exactly. */
			const uint8_t *fd[16];
			uint32_t fl[16];
			int nf = 0;
			uint32_t used = 0;
			while (used + 4 <= data_len && nf < 16) {
				fl[nf] = le32(data + used);
				fd[nf] = data + used + 4;
				if (used + 4 + fl[nf] > data_len)
					break;
				used += 4 + fl[nf];
				nf++;
			}
			CHECK(used == data_len && nf >= 2 && fl[1] >= 1, "entry %ld: fields do not fill %u bytes", entries, data_len);
			if (used != data_len || nf < 2 || fl[1] < 1)
				break;
			d_field = fd[0];
			d_len = fl[0];
			n = fd[1];
			n_len = fl[1] - 1;
			size = 32 + namelen + data_len;
			struct sha1 s;
			uint8_t l[4];
			sha1_init(&s);
			for (int i = 0; i < nf; i++) {
				l[0] = (uint8_t)fl[i]; l[1] = (uint8_t)(fl[i] >> 8); l[2] = (uint8_t)(fl[i] >> 16); l[3] = (uint8_t)(fl[i] >> 24);
				sha1_update(&s, l, 4);
				sha1_update(&s, fd[i], fl[i]);
			}
			sha1_final(&s, want);
		}
		/* The file digest of a violation or the boot aggregate: SHA-1, with its prefix in d-ng. */
		int sha1_field = ima_template ? 1 : d_len == 26 && !memcmp(d_field, "sha1:\0", 6);
		const uint8_t *sha1_digest = ima_template ? d_field : d_field + 6;

		static const uint8_t zero[20];
		int violation = !memcmp(digest, zero, 20);
		if (violation) {
			violations++;
			CHECK(sha1_field && !memcmp(sha1_digest, zero, 20),
			      "entry %ld: a violation's file digest is not sha1 and zeros", entries);
		} else {
			CHECK(!memcmp(want, digest, 20), "entry %ld (%.*s): template digest does not match its fields",
			      entries, (int)n_len, (const char *)n);
		}

		if (entries == 0) {
			CHECK(pcr == 10 && n_len == 14 && !memcmp(n, "boot_aggregate", 14), "the first entry is not the boot aggregate");
			uint8_t agg[20] = { 0 };
			if (with_tpm) {
				struct sha1 s;
				sha1_init(&s);
				for (unsigned i = 0; i < 8; i++) {
					uint8_t v[20];
					int rc = pcr_read(i, v);
					CHECK(rc == 0, "PCR %u read: %d", i, rc);
					sha1_update(&s, v, 20);
				}
				sha1_final(&s, agg);
			}
			CHECK(sha1_field && !memcmp(sha1_digest, agg, 20), "the boot aggregate is not SHA-1 over PCRs 0-7");
		}

		if (pcr == 10) {
			uint8_t chain[40];
			memcpy(chain, pcr10, 20);
			if (violation)
				memset(chain + 20, 0xff, 20);
			else
				memcpy(chain + 20, digest, 20);
			struct sha1 s;
			sha1_init(&s);
			sha1_update(&s, chain, 40);
			sha1_final(&s, pcr10);
		}
		entries++;
		off += size;
	}

	if (with_tpm) {
		uint8_t got[20];
		int rc = pcr_read(10, got);
		CHECK(rc == 0, "PCR 10 read: %d", rc);
		char a[41], b[41];
		hex(a, got, 20);
		hex(b, pcr10, 20);
		CHECK(!memcmp(got, pcr10, 20), "PCR 10 is %s, the list gives %s", a, b);
		printf("ima_list: pcr10 %s\n", a);
	}
	printf("ima_list: %ld entries, %ld violations\n", entries, violations);
	if (!failures)
		printf("ima_list: all ok\n");
	return failures ? 1 : 0;
}
