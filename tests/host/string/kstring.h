/*
 * The string library as the host test sees it: names the host C library
 * also has carry the varno_ prefix (host_prefix.h), the others keep their
 * own. The character tests are inline in the kernel, so a small shim
 * compiled with the kernel sources reports their results.
 */
#pragma once
#include <cstddef>

extern "C" {
void *varno_memcpy(void *dest, const void *src, size_t n);
void *varno_memmove(void *dest, const void *src, size_t n);
void *varno_memset(void *s, int c, size_t n);
int varno_memcmp(const void *s1, const void *s2, size_t n);
void *varno_memchr(const void *s, int c, size_t n);
void *varno_memscan(void *addr, int c, size_t n);
void *memchr_inv(const void *start, int c, size_t bytes);
void memzero_explicit(void *s, size_t count);

size_t varno_strlen(const char *s);
size_t varno_strnlen(const char *s, size_t count);
char *varno_strcpy(char *dest, const char *src);
char *varno_strncpy(char *dest, const char *src, size_t count);
size_t varno_strlcpy(char *dest, const char *src, size_t size);
long varno_strscpy(char *dest, const char *src, size_t count);
char *varno_strcat(char *dest, const char *src);
char *varno_strncat(char *dest, const char *src, size_t count);
size_t varno_strlcat(char *dest, const char *src, size_t count);

int varno_strcmp(const char *s1, const char *s2);
int varno_strncmp(const char *s1, const char *s2, size_t count);
int varno_strcasecmp(const char *s1, const char *s2);
int varno_strncasecmp(const char *s1, const char *s2, size_t len);

char *varno_strchr(const char *s, int c);
char *varno_strchrnul(const char *s, int c);
char *varno_strrchr(const char *s, int c);
char *varno_strnchr(const char *s, size_t count, int c);
char *varno_strstr(const char *s1, const char *s2);
char *varno_strnstr(const char *s1, const char *s2, size_t len);
char *varno_strpbrk(const char *cs, const char *ct);
size_t varno_strspn(const char *s, const char *accept);
size_t varno_strcspn(const char *s, const char *reject);
char *varno_strsep(char **s, const char *ct);

char *varno_skip_spaces(const char *str);
char *varno_strim(char *s);
char *varno_strreplace(char *s, char old, char new_);
bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);

extern const unsigned char varno_ctype[256];

/* Bit i set when character test i (enum CtypeTest) holds for c. */
unsigned int ctype_test_classes(int c);
int ctype_test_tolower(int c);
int ctype_test_toupper(int c);
}

enum CtypeTest : unsigned int {
	T_ALNUM = 1 << 0,
	T_ALPHA = 1 << 1,
	T_CNTRL = 1 << 2,
	T_DIGIT = 1 << 3,
	T_GRAPH = 1 << 4,
	T_LOWER = 1 << 5,
	T_PRINT = 1 << 6,
	T_PUNCT = 1 << 7,
	T_SPACE = 1 << 8,
	T_UPPER = 1 << 9,
	T_XDIGIT = 1 << 10,
};
