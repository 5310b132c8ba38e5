/* UUIDs: the 36-character text form and its two binary byte orders. */
#pragma once
#include <varno/types.h>

#define UUID_STRING_LEN 36

typedef struct {
	u8 b[16];
} uuid_le;

typedef struct {
	u8 b[16];
} uuid_be;

#ifdef __cplusplus
extern "C" {
#endif
/* Binary byte that the i-th hex pair of the text goes to. */
extern const u8 uuid_le_index[16];
extern const u8 uuid_be_index[16];

bool uuid_is_valid(const char *uuid);
int uuid_le_to_bin(const char *uuid, uuid_le *u);
int uuid_be_to_bin(const char *uuid, uuid_be *u);

/* Version-4 UUIDs: from the strong random source, or the fast pseudo-random one. */
void generate_random_uuid(unsigned char uuid[16]);
void uuid_le_gen(uuid_le *u);
void uuid_be_gen(uuid_be *u);
#ifdef __cplusplus
}
#endif
