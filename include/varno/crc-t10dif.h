/* The T10 data-integrity CRC-16 (polynomial 0x8bb7, no reflection, no inversion). */
#pragma once
#include <varno/types.h>

#define CRC_T10DIF_DIGEST_SIZE 2
#define CRC_T10DIF_BLOCK_SIZE  1

#ifdef __cplusplus
extern "C" {
#endif

u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len);
u16 crc_t10dif_update(u16 crc, const unsigned char *buffer, size_t len);
u16 crc_t10dif(const unsigned char *buffer, size_t len);

#ifdef __cplusplus
}
#endif
