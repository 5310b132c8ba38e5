/* SHA-256 for the kernel: the entry points around the shared core. */
#include <varno/sha256_core.h>

extern "C" void sha256_init(struct sha256_state *sctx)
{
	sha256_core::init(sctx);
}

extern "C" void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned long len)
{
	sha256_core::update(sctx, data, len);
}

extern "C" void sha256_final(struct sha256_state *sctx, u8 *out)
{
	sha256_core::final(sctx, out);
}
