/*
 * Character sets: tables that translate names between a byte encoding and
 * 16-bit Unicode, their registry, and the UTF-8 / UTF-32 / UTF-16
 * conversions.
 */
#pragma once
#include <varno/types.h>

struct module;

typedef u32 unicode_t;

/* Largest code point accepted. */
#define MAX_UNICODE 0x10ffff

struct nls_table {
	const char *charset;
	const char *alias;
	int (*uni2char)(u16 uni, unsigned char *out, int boundlen);
	int (*char2uni)(const unsigned char *rawstring, int boundlen, u16 *uni);
	const unsigned char *charset2lower;
	const unsigned char *charset2upper;
	struct module *owner;
	struct nls_table *next;
};

enum utf16_endian {
	UTF16_HOST_ENDIAN = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

#ifdef __cplusplus
extern "C" {
#endif
int __register_nls(struct nls_table *nls, struct module *owner);
int unregister_nls(struct nls_table *nls);
struct nls_table *load_nls(const char *charset);
void unload_nls(struct nls_table *nls);
struct nls_table *load_nls_default(void);

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu);
int utf32_to_utf8(unicode_t u, u8 *s, int maxout);
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, u16 *pwcs, int maxout);
int utf16s_to_utf8s(const u16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout);
#ifdef __cplusplus
}
#endif

#define register_nls(nls) __register_nls((nls), THIS_MODULE)
