/*
 * Matching one option against a table of patterns with embedded
 * conversions ("size=%u", "name=%s"); the matched pieces come back as
 * unterminated substrings of the option.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct match_token {
	int token;
	const char *pattern;
};

typedef struct match_token match_table_t[];

#define MAX_OPT_ARGS 3

typedef struct {
	char *from;
	char *to;
} substring_t;

#ifdef __cplusplus
extern "C" {
#endif
int match_token(char *s, const match_table_t table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
int match_number(substring_t *s, int *result, int base);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
bool match_wildcard(const char *pattern, const char *str);
#ifdef __cplusplus
}
#endif
