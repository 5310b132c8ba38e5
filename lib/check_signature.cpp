/* Signatures in I/O memory are read a byte at a time: wider reads may not be allowed there. */
#include <varno/check_signature.h>

extern "C" bool check_signature(const volatile void __iomem *io_addr,
				const unsigned char *signature, int length)
{
	const volatile u8 __iomem *p = (const volatile u8 __iomem *)io_addr;

	for (int i = 0; i < length; i++) {
		if (p[i] != signature[i])
			return false;
	}
	return true;
}
