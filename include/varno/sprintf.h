/* The format engine's entry points. */
#pragma once
#include <varno/types.h>

/* A nested format for "%pV": formatted in place with its own argument list. */
struct va_format {
	const char *fmt;
	va_list *va;
};

#ifdef __cplusplus
extern "C" {
#endif
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);

/*
 * Binary records: vbin_printf stores the arguments fmt consumes into an
 * array of size 32-bit words and returns the number of words the complete
 * record needs (a result above size means the record is incomplete and
 * must be discarded); bstr_printf renders such a record with the same fmt.
 */
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
__printf(3, 0) int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

/* Decimal digits of num, no sign and no NUL; 0 when they need more than size. */
int num_to_str(char *buf, int size, unsigned long long num);

extern const char hex_asc[];       /* "0123456789abcdef" */
extern const char hex_asc_upper[]; /* "0123456789ABCDEF" */
#ifdef __cplusplus
}
#endif
