/* The compressor front end: the algorithm's two operations, unchanged. */
#include "internal.h"

extern "C" {

// Passes each call on to the transform's own algorithm, so one pair of functions serves every
// compressor once crypto_init_compress_ops has installed it.
int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}

int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
	struct compress_tfm *ops = &tfm->crt_compress;
	// The algorithm is looked up at call time, so nothing specific to it is stored here.
	ops->cot_compress = crypto_compress;
	ops->cot_decompress = crypto_decompress;
	return 0;
}

void crypto_exit_compress_ops(struct crypto_tfm *tfm) {}

} // extern "C"
