/* The T10 DIF CRC (polynomial 0x8BB7, not reflected, no final XOR) as a hash. */
#include <varno/crc-t10dif.h>
#include <varno/crypto/hash.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/string.h>

namespace {

// Computes a 16-bit CRC one byte at a time from a table built at compile time, and offers it as a
// plain function and as a hash algorithm. In the hash, the running value sits in the descriptor
// context from init through the updates to final. The finup path reads that value without storing
// the new one, and digest starts from 0 and needs no context at all.
struct T10Table {
	u16 t[256];
};

/* Entry x: the byte x shifted through the CRC register from the top, eight steps. */
constexpr T10Table make_t10_table()
{
	T10Table tab{};
	for (unsigned i = 0; i < 256; i++) {
		// For i = 1 the bit reaches the top after seven shifts (0x8000); the eighth drops it and
		// XORs in the polynomial, so entry 1 is 0x8bb7.
		u16 c = (u16)(i << 8);
		for (int bit = 0; bit < 8; bit++)
			c = (u16)((c << 1) ^ ((c & 0x8000) ? 0x8bb7 : 0));
		tab.t[i] = c;
	}
	return tab;
}

constinit const T10Table t10_dif_crc_table = make_t10_table();

struct chksum_desc_ctx {
	u16 crc;
};

chksum_desc_ctx *ctx_of(struct shash_desc *desc) { return static_cast<chksum_desc_ctx *>(shash_desc_ctx(desc)); }

} // namespace

extern "C" {

u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len)
{
	// The register's top byte and the data byte select the entry. From crc 0, a byte of 0x01 gives
	// 0x8bb7. With len 0 the crc comes back unchanged, and passing a result back in continues over
	// split data.
	for (size_t i = 0; i < len; i++)
		crc = (u16)((crc << 8) ^ t10_dif_crc_table.t[((crc >> 8) ^ buffer[i]) & 0xff]);
	return crc;
}
EXPORT_SYMBOL(crc_t10dif_generic);

} // extern "C"

namespace {

int chksum_init(struct shash_desc *desc)
{
	ctx_of(desc)->crc = 0;
	return 0;
}

int chksum_update(struct shash_desc *desc, const u8 *data, unsigned int length)
{
	ctx_of(desc)->crc = crc_t10dif_generic(ctx_of(desc)->crc, data, length);
	return 0;
}

int chksum_final(struct shash_desc *desc, u8 *out)
{
	u16 crc = ctx_of(desc)->crc;
	// The two bytes go out in the machine's own byte order; memcpy lets out have any alignment.
	memcpy(out, &crc, sizeof(crc));
	return 0;
}

int chksum_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	u16 crc = crc_t10dif_generic(ctx_of(desc)->crc, data, len);
	memcpy(out, &crc, sizeof(crc));
	return 0;
}

int chksum_digest(struct shash_desc *desc, const u8 *data, unsigned int length, u8 *out)
{
	u16 crc = crc_t10dif_generic(0, data, length);
	memcpy(out, &crc, sizeof(crc));
	return 0;
}

constinit struct shash_alg alg = {
	.init = chksum_init,
	.update = chksum_update,
	.final = chksum_final,
	.finup = chksum_finup,
	.digest = chksum_digest,
	.descsize = sizeof(struct chksum_desc_ctx),
	.digestsize = CRC_T10DIF_DIGEST_SIZE,
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = 1,
		.cra_priority = 100,
		.cra_name = "crct10dif",
		.cra_driver_name = "crct10dif-generic",
	},
};


} // namespace

extern "C" int crct10dif_mod_init(void);
int __init crct10dif_mod_init(void) { return crypto_register_shash(&alg); }
device_initcall(crct10dif_mod_init);
