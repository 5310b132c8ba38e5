/* The ChaCha20 block function. */
#pragma once
#include <varno/types.h>

#define CHACHA20_KEY_SIZE   32
#define CHACHA20_BLOCK_SIZE 64

#ifdef __cplusplus
extern "C" {
#endif

/*
 * state: constants, key, block counter (word 12), nonce. Writes one block of
 * key stream and steps the counter; the counter wraps without touching word 13.
 */
void chacha20_block(u32 *state, void *stream);

#ifdef __cplusplus
}
#endif
