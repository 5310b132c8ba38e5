/*
 * The C library's allocator as the compression libraries see it in the
 * kernel. Every caller hands the libraries an allocator of its own (zlib's
 * zalloc/zfree, liblzma's lzma_allocator), so these are reached only by a
 * library path that falls back to the default allocator; the kernel serves
 * them all the same (lib/decompress_libs.cpp).
 */
#ifndef VARNO_DEPS_STDLIB_H
#define VARNO_DEPS_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *ptr);
#ifdef __cplusplus
}
#endif
#endif
