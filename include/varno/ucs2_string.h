/* Strings of 16-bit UCS-2 characters, as firmware variables store them. */
#pragma once
#include <varno/types.h>

typedef u16 ucs2_char_t;

#ifdef __cplusplus
extern "C" {
#endif
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
unsigned long ucs2_utf8size(const ucs2_char_t *src);
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
#ifdef __cplusplus
}
#endif
