/*
 * The "lzo" compressor: lzo2's LZO1X-1(11) encoder and its bounds-checking
 * LZO1X decoder. The encoder's dictionary, 2048 pointers, is the 16 KiB
 * work area each transform owns.
 */
#include <varno/crypto/algapi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/lzo.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>

namespace {

constexpr size_t LZO_WORK_AREA = 16384;
static_assert(LZO1X_1_11_MEM_COMPRESS <= LZO_WORK_AREA);

struct lzo_ctx {
	void *lzo_comp_mem;
};

int lzo_init(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct lzo_ctx *>(crypto_tfm_ctx(tfm));

	ctx->lzo_comp_mem = kvmalloc(LZO_WORK_AREA, GFP_KERNEL | __GFP_NOWARN);
	if (!ctx->lzo_comp_mem)
		return -ENOMEM;
	return 0;
}

void lzo_exit(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct lzo_ctx *>(crypto_tfm_ctx(tfm));
	kvfree(ctx->lzo_comp_mem);
}

int lzo_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	auto *ctx = static_cast<struct lzo_ctx *>(crypto_tfm_ctx(tfm));
	unsigned long tmp_len = *dlen;

	/*
	 * The encoder trusts its output room: anything short of the worst case
	 * could be overrun, so such a call is refused rather than attempted.
	 */
	if (tmp_len < lzo1x_worst_compress((unsigned long)slen))
		return -EINVAL;

	int err = lzo1x_1_11_compress(src, slen, dst, &tmp_len, ctx->lzo_comp_mem);
	if (err != LZO_E_OK)
		return -EINVAL;

	*dlen = (unsigned int)tmp_len;
	return 0;
}

int lzo_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	unsigned long dst_len = *dlen;

	int err = lzo1x_decompress_safe(src, slen, dst, &dst_len, nullptr);
	if (err != LZO_E_OK)
		return -EINVAL;

	*dlen = (unsigned int)dst_len;
	return 0;
}

constinit struct crypto_alg alg = {
	.cra_flags = CRA_TYPE_COMPRESS,
	.cra_ctxsize = sizeof(struct lzo_ctx),
	.cra_name = "lzo",
	.cra_u = { .compress = {
		.coa_compress = lzo_compress,
		.coa_decompress = lzo_decompress,
	} },
	.cra_init = lzo_init,
	.cra_exit = lzo_exit,
};


} // namespace

extern "C" int lzo_mod_init(void);
int __init lzo_mod_init(void) { return crypto_register_alg(&alg); }
device_initcall(lzo_mod_init);
