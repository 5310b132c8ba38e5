/*
 * Character classes and case conversion over ISO 8859-1, driven by the
 * 256-entry table _ctype (lib/ctype.cpp). Every test takes the byte value
 * of its argument, so a plain (signed) char above 0x7F classifies as the
 * Latin-1 character it encodes rather than indexing before the table.
 */
#pragma once
#include <varno/types.h>

#define _U  0x01 /* upper case */
#define _L  0x02 /* lower case */
#define _D  0x04 /* digit */
#define _C  0x08 /* control */
#define _P  0x10 /* punctuation */
#define _S  0x20 /* white space */
#define _X  0x40 /* hexadecimal letter */
#define _SP 0x80 /* hard space */

#ifdef __cplusplus
extern "C" {
#endif
extern const unsigned char _ctype[256];
#ifdef __cplusplus
}
#endif

static __always_inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static __always_inline bool isalnum(int c)  { return __ismask(c) & (_U | _L | _D); }
static __always_inline bool isalpha(int c)  { return __ismask(c) & (_U | _L); }
static __always_inline bool iscntrl(int c)  { return __ismask(c) & _C; }
static __always_inline bool isdigit(int c)  { return __ismask(c) & _D; }
static __always_inline bool isgraph(int c)  { return __ismask(c) & (_P | _U | _L | _D); }
static __always_inline bool islower(int c)  { return __ismask(c) & _L; }
static __always_inline bool isprint(int c)  { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static __always_inline bool ispunct(int c)  { return __ismask(c) & _P; }
static __always_inline bool isspace(int c)  { return __ismask(c) & _S; }
static __always_inline bool isupper(int c)  { return __ismask(c) & _U; }
static __always_inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }

static __always_inline unsigned char tolower(int c)
{
	unsigned char ch = (unsigned char)c;
	return isupper(ch) ? (unsigned char)(ch + 0x20) : ch;
}

/*
 * Latin-1 has lower-case letters without an upper-case form in the set
 * (0xDF, 0xFF): they stay as they are rather than turning into whatever
 * sits 0x20 below them.
 */
static __always_inline unsigned char toupper(int c)
{
	unsigned char ch = (unsigned char)c;
	return islower(ch) && isupper(ch - 0x20) ? (unsigned char)(ch - 0x20) : ch;
}
