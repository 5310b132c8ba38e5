/*
 * Aegis profile digests: SHA-1 over the interface version and the
 * profile's bytes in the policy stream, so user space can tell whether the
 * kernel's copy is the policy it compiled.
 */
#include "include/aegis.h"
#include "include/audit.h"
#include "include/policy.h"
#include "include/policy_unpack.h"
#include <varno/crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

constinit struct crypto_shash *aegis_tfm;
constinit unsigned int aegis_hash_size;

} // namespace

extern "C" {

unsigned int aa_hash_size(void)
{
	return aegis_hash_size;
}

int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len)
{
	int error = -ENOMEM;
	u8 le32_version[4] = { (u8)version, (u8)(version >> 8), (u8)(version >> 16), (u8)(version >> 24) };

	if (!aa_g_hash_policy || !aegis_tfm)
		return 0;

	SHASH_DESC_ON_STACK(desc, aegis_tfm);
	profile->hash = static_cast<unsigned char *>(kzalloc(aegis_hash_size, GFP_KERNEL));
	if (!profile->hash)
		goto fail;
	desc->tfm = aegis_tfm;
	desc->flags = 0;
	error = crypto_shash_init(desc);
	if (error)
		goto fail;
	error = crypto_shash_update(desc, le32_version, 4);
	if (error)
		goto fail;
	error = crypto_shash_update(desc, static_cast<const u8 *>(start), (unsigned int)len);
	if (error)
		goto fail;
	error = crypto_shash_final(desc, profile->hash);
	if (error)
		goto fail;
	return 0;

fail:
	kfree(profile->hash);
	profile->hash = nullptr;
	return error;
}

} // extern "C"

static int __init init_profile_hash(void)
{
	struct crypto_shash *tfm;

	if (!aegis_initialized)
		return 0;
	/* CRYPTO_ALG_ASYNC (0x80) in the mask: synchronous implementations only */
	tfm = crypto_alloc_shash("sha1", 0, 0x80);
	if (IS_ERR(tfm)) {
		int error = (int)PTR_ERR(tfm);
		AA_ERROR("failed to setup profile sha1 hashing: %d\n", error);
		return error;
	}
	aegis_tfm = tfm;
	aegis_hash_size = crypto_shash_digestsize(tfm);
	aa_info_message("Aegis sha1 policy hashing enabled");
	return 0;
}
late_initcall(init_profile_hash);
