/*
 * The C library allocator of the compression libraries built into the
 * kernel (lib/decompress_libs/libc/stdlib.h). The decompressors always pass
 * the libraries an allocator of their own; these serve a library path that
 * falls back to the default one.
 */
#include <varno/init.h>
#include <varno/slab.h>

extern "C" {
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *ptr);
}

extern "C" __init void *malloc(size_t size)
{
	return kvmalloc(size, GFP_KERNEL);
}

extern "C" __init void *calloc(size_t count, size_t size)
{
	if (size && count > (size_t)-1 / size)
		return nullptr;
	return kvmalloc(count * size, GFP_KERNEL | __GFP_ZERO);
}

extern "C" __init void free(void *ptr)
{
	kvfree(ptr);
}
