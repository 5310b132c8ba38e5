/*
 * The key record of the "authenc" AEAD template: an attribute of type
 * CRYPTO_AUTHENC_KEYA_PARAM (length and type in host order) holding the
 * encryption key's length in network order, then the authentication key,
 * then the encryption key.
 */
#pragma once
#include <varno/types.h>

enum {
	CRYPTO_AUTHENC_KEYA_UNSPEC,
	CRYPTO_AUTHENC_KEYA_PARAM,
};

struct crypto_authenc_key_param {
	__be32 enckeylen;
};

struct crypto_authenc_keys {
	const u8 *authkey;
	const u8 *enckey;
	unsigned int authkeylen;
	unsigned int enckeylen;
};

extern "C" int crypto_authenc_extractkeys(struct crypto_authenc_keys *keys, const u8 *key, unsigned int keylen);
