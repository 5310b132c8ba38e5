/*
 * The T10 DIF CRC through the crypto API, so that an accelerated
 * implementation is used when one is registered; the table-driven routine
 * otherwise.
 */
#include <varno/crc-t10dif.h>
#include <varno/crypto/hash.h>
#include <varno/jump_label.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/init.h>

extern "C" {

constinit struct crypto_shash *crct10dif_tfm = nullptr;
constinit DEFINE_STATIC_KEY_FALSE(crct10dif_fallback);

u16 crc_t10dif_update(u16 crc, const unsigned char *buffer, size_t len)
{
	if (static_branch_unlikely(&crct10dif_fallback))
		return crc_t10dif_generic(crc, buffer, len);

	alignas(struct shash_desc) u8 buf[sizeof(struct shash_desc) + CRC_T10DIF_DIGEST_SIZE];
	auto *desc = reinterpret_cast<struct shash_desc *>(buf);
	desc->tfm = crct10dif_tfm;
	desc->flags = 0;
	__builtin_memcpy(shash_desc_ctx(desc), &crc, sizeof(crc));

	int err = crypto_shash_update(desc, buffer, (unsigned int)len);
	BUG_ON(err);

	u16 out;
	__builtin_memcpy(&out, shash_desc_ctx(desc), sizeof(out));
	return out;
}

u16 crc_t10dif(const unsigned char *buffer, size_t len)
{
	return crc_t10dif_update(0, buffer, len);
}

int crc_t10dif_mod_init(void);
void crc_t10dif_mod_fini(void);

int __init crc_t10dif_mod_init(void)
{
	crct10dif_tfm = crypto_alloc_shash("crct10dif", 0, 0);
	if (IS_ERR(crct10dif_tfm)) {
		static_branch_inc(&crct10dif_fallback);
		crct10dif_tfm = nullptr;
	}
	return 0;
}
device_initcall(crc_t10dif_mod_init);

/* Built into the image, this never runs; kept for a modular build. */
void crc_t10dif_mod_fini(void)
{
	if (crct10dif_tfm)
		crypto_free_shash(crct10dif_tfm);
}

} // extern "C"
