/*
 * The C library's string functions as the compression libraries (zlib,
 * liblzma, lzo2, lz4) see them when built for the kernel: the kernel's own
 * definitions (lib/string.cpp).
 */
#ifndef VARNO_DEPS_STRING_H
#define VARNO_DEPS_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
#ifdef __cplusplus
}
#endif
#endif
