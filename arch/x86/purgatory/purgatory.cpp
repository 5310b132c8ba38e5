/*
 * The purgatory: a small freestanding program the kexec file loader places
 * beside the new kernel. It runs between the two kernels, on the identity
 * mapping of the relocation code: it checks the SHA-256 digest of the new
 * kernel's segments (stopping for ever on a mismatch rather than entering a
 * corrupted kernel), copies the crash backup region, and returns to
 * entry64, which enters the new kernel.
 *
 * Built as one relocatable object (cmake/purgatory.cmake) whose only
 * relocations are absolute 64-bit and PC-relative 32-bit ones: every
 * function here has internal linkage so calls need none.
 */
#include <varno/sha256_core.h>

struct kexec_sha_region {
	unsigned long start;
	unsigned long len;
};

#define DATA __attribute__((section(".data"), used))

extern "C" {
/* Written by the kernel's loader before the jump. */
DATA struct kexec_sha_region sha_regions[16];
DATA u8 sha256_digest[SHA256_DIGEST_SIZE];
DATA unsigned long backup_src;
DATA unsigned long backup_dest;
DATA unsigned long backup_sz;
void purgatory(void);
}

namespace {

int verify_sha256_digest(void)
{
	struct sha256_state sctx;
	u8 digest[SHA256_DIGEST_SIZE];

	sha256_core::init(&sctx);
	for (int i = 0; i < 16; i++) {
		/* Lengths are taken as 32 bits; empty entries add nothing. */
		u32 len = (u32)sha_regions[i].len;
		if (len)
			sha256_core::update(&sctx, (const u8 *)sha_regions[i].start, len);
	}
	sha256_core::final(&sctx, digest);

	int differ = 0;
	for (int i = 0; i < SHA256_DIGEST_SIZE; i++)
		differ |= digest[i] ^ sha256_digest[i];
	return differ;
}

void copy_backup_region(void)
{
	if (!backup_dest)
		return;
	volatile u8 *dst = (volatile u8 *)backup_dest;
	const volatile u8 *src = (const volatile u8 *)backup_src;
	for (unsigned long i = 0; i < backup_sz; i++)
		dst[i] = src[i];
}

} // namespace

extern "C" void purgatory(void)
{
	if (verify_sha256_digest()) {
		/* A corrupted image is never entered. */
		for (;;)
			asm volatile("hlt");
	}
	copy_backup_region();
}
