/* Plain calls over the crypto API for the host tests (crypto_env.cpp). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Sets up the registry and registers the generic algorithms in the image's order. */
int crypto_host_init(void);

/*
 * Digest of data (keyed when key is not none, also with length 0) with the hash found by name; with
 * pieces, fed piece by piece (the rest with the final step), the state
 * exported and imported half-way. *outlen receives the digest size, driver
 * (64 bytes, or none) the implementation's name.
 */
int crypto_host_hash(const char *name, const unsigned char *key, unsigned int klen, const unsigned char *data,
		     unsigned int len, const unsigned int *pieces, int npieces, unsigned char *out,
		     unsigned int *outlen, char *driver);

/*
 * The SHA block buffering over a block function that reads nothing and only
 * counts: one update of `first` bytes of data, then one of `second` bytes
 * after them. *blocks receives the blocks handed to the block function,
 * *count the state's byte count.
 */
int crypto_host_sha_buffering(const unsigned char *data, unsigned int first, unsigned int second,
			      unsigned long long *blocks, unsigned long long *count);

/*
 * Sets a key of klen bytes on "hmac(counthash)", whose inner hash reads
 * nothing and only notes the longest input one call gave it (*longest).
 */
int crypto_host_hmac_counted_setkey(const unsigned char *key, unsigned int klen, unsigned long long *longest);

/* Every whole block of in through the single-block cipher found by name. */
int crypto_host_cipher(const char *name, const unsigned char *key, unsigned int klen, int enc,
		       const unsigned char *in, unsigned char *out, unsigned int len, char *driver);

/* The registrations of AES and of the HMAC template, taken back and made again. */
int aes_init(void);
void aes_fini(void);
int hmac_module_init(void);
void hmac_module_exit(void);

#ifdef __cplusplus
}
#endif
