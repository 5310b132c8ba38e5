/* The single-block cipher front end: key checks and the aligned copies. */
#include "internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Validates keys and gives an algorithm aligned key and block addresses even when the caller's are
// not. crypto_init_cipher_ops picks the functions once per transform: the algorithm's own when it
// has no alignment demand, otherwise wrappers that test the addresses on each call. The wrappers
// fall back to cipher_crypt_unaligned, whose stack buffer depends on the limits checked at that
// same point.
int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask, GFP_ATOMIC,
				     [=](const u8 *k) { return cia->cia_setkey(tfm, k, keylen); });
}

int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	// Result bits of an earlier attempt must not survive, as cbc_setkey passes them on to its own
	// transform.
	tfm->crt_flags &= ~CRT_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRT_RES_BAD_KEY_LEN;
		return -EINVAL;
	}

	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cia->cia_setkey(tfm, key, keylen);
}

void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *), struct crypto_tfm *tfm, u8 *dst,
			    const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	// Aligning skips at most alignmask bytes: with mask 7, an address ending in 3 moves up 5 to 8.
	// One block plus the largest mask therefore fits.
	u8 buffer[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
	u8 *tmp = reinterpret_cast<u8 *>(ALIGN((unsigned long)buffer, alignmask + 1));

	memcpy(tmp, src, size);
	// Runs in place, so the algorithm must accept the same address for input and output.
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

	// ORing the addresses tests both at once, as a low bit set in either survives.
	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
		return;
	}
	cipher->cia_encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
		return;
	}
	cipher->cia_decrypt(tfm, dst, src);
}

} // namespace

extern "C" {

int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
	struct cipher_tfm *ops = &tfm->crt_cipher;
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

	/* The aligned copy of one block lives on the stack, sized for these limits. */
	if (crypto_tfm_alg_blocksize(tfm) > MAX_CIPHER_BLOCKSIZE || crypto_tfm_alg_alignmask(tfm) > MAX_CIPHER_ALIGNMASK)
		return -EINVAL;

	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
	return 0;
}

void crypto_exit_cipher_ops(struct crypto_tfm *tfm) {}

} // extern "C"
