/*
 * STAND-IN for the crypto subsystem: no algorithm is registered, so every
 * transform allocation fails with -ENOENT and callers use their generic
 * code. crc_t10dif_generic is the real table-driven routine; it moves to the
 * crypto subsystem's CRC-T10DIF algorithm when that lands.
 */
#include <varno/crypto/hash.h>
#include <varno/crc-t10dif.h>
#include <varno/err.h>
#include <varno/errno.h>

namespace {

struct T10Table {
	u16 t[256];
};

constexpr T10Table make_t10_table()
{
	T10Table tab{};
	for (unsigned i = 0; i < 256; i++) {
		u16 c = (u16)(i << 8);
		for (int bit = 0; bit < 8; bit++)
			c = (u16)((c << 1) ^ ((c & 0x8000) ? 0x8bb7 : 0));
		tab.t[i] = c;
	}
	return tab;
}

constinit const T10Table t10dif_table = make_t10_table();

} // namespace

extern "C" {

u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len)
{
	for (size_t i = 0; i < len; i++)
		crc = (u16)((crc << 8) ^ t10dif_table.t[((crc >> 8) ^ buffer[i]) & 0xff]);
	return crc;
}

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_shash *>(ERR_PTR(-ENOENT));
}

/* Unreachable while no transform can be allocated. */
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return -ENOENT;
}

void crypto_destroy_tfm(void *mem, struct crypto_shash *tfm) {}

unsigned int crypto_shash_descsize(struct crypto_shash *tfm)
{
	return 0;
}

} // extern "C"
