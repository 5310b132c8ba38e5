/*
 * Host versions of the block copy, move and fill. The kernel's are the
 * architecture's string-instruction routines in arch/x86/lib, which
 * the host does not build; kernel sources compiled for host tests call these
 * under their renamed names (host_prefix.h) and get the host library's.
 * Like the kernel's, they touch nothing for a zero length, where a null
 * pointer is allowed.
 */
#include <varno/string.h>

extern "C" {

void *memcpy(void *dest, const void *src, size_t n)
{
	return n ? __builtin_memcpy(dest, src, n) : dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
	return n ? __builtin_memmove(dest, src, n) : dest;
}

void *memset(void *s, int c, size_t n)
{
	return n ? __builtin_memset(s, c, n) : s;
}

} // extern "C"
