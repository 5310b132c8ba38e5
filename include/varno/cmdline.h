/* Boot-option values: integers, integer lists, sizes with suffixes, flag lists. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
#ifdef __cplusplus
}
#endif
