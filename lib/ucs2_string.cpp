/* UCS-2 strings and their UTF-8 form. */
#include <varno/ucs2_string.h>

// Measures, compares and encodes zero-terminated UCS-2 strings. The length functions share one
// bounded scan; sizing and encoding share utf8_len(), so a buffer of ucs2_utf8size() + 1 bytes
// takes the whole text and its NUL.
extern "C" unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
	unsigned long length = 0;

	while (length < maxlength && s[length])
		length++;
	return length;
}

extern "C" unsigned long ucs2_strlen(const ucs2_char_t *s)
{
	return ucs2_strnlen(s, ~0UL);
}

extern "C" unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
	// maxlength is in bytes here; the division drops an odd trailing byte, and the result excludes
	// the terminator.
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

extern "C" int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
	for (; len; a++, b++, len--) {
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (*a == 0)
			return 0;
	}
	return 0;
}

namespace {

unsigned int utf8_len(ucs2_char_t c)
{
	return c >= 0x800 ? 3 : c >= 0x80 ? 2 : 1;
}

} /* namespace */

extern "C" unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
	unsigned long j = 0;

	for (unsigned long i = 0; src[i]; i++)
		j += utf8_len(src[i]);
	return j;
}

/* Surrogates are encoded one unit at a time: UCS-2 has no pairs to combine. */
extern "C" unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
	// Bytes serve as a unit bound because each unit encodes to at least one byte.
	unsigned long limit = ucs2_strnlen(src, maxlength);
	unsigned long j = 0;

	for (unsigned long i = 0; maxlength && i < limit; i++) {
		ucs2_char_t c = src[i];
		unsigned int n = utf8_len(c);

		// A character is written whole or not at all.
		if (maxlength < n)
			break;
		maxlength -= n;
		switch (n) {
		case 3:
			// 0x20ac becomes e2 82 ac.
			dest[j++] = (u8)(0xe0 | (c >> 12));
			dest[j++] = (u8)(0x80 | ((c >> 6) & 0x3f));
			dest[j++] = (u8)(0x80 | (c & 0x3f));
			break;
		case 2:
			dest[j++] = (u8)(0xc0 | (c >> 6));
			dest[j++] = (u8)(0x80 | (c & 0x3f));
			break;
		default:
			dest[j++] = (u8)c;
			break;
		}
	}
	// An exactly filled buffer gets no NUL, so callers must rely on the returned length.
	if (maxlength)
		dest[j] = 0;
	return j;
}
