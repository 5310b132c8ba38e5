/* Network address text. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
bool mac_pton(const char *s, u8 *mac);
#ifdef __cplusplus
}
#endif
