/*
 * The report records of the crypto configuration interface's wire format:
 * one netlink attribute per algorithm kind, numbers in host byte order,
 * strings zero-padded to their full width.
 */
#pragma once
#include <varno/types.h>

enum crypto_attr_type_t {
	CRYPTOCFGA_UNSPEC,
	CRYPTOCFGA_PRIORITY_VAL,
	CRYPTOCFGA_REPORT_LARVAL,
	CRYPTOCFGA_REPORT_HASH,
	CRYPTOCFGA_REPORT_BLKCIPHER,
	CRYPTOCFGA_REPORT_AEAD,
	CRYPTOCFGA_REPORT_COMPRESS,
	CRYPTOCFGA_REPORT_RNG,
	CRYPTOCFGA_REPORT_CIPHER,
	CRYPTOCFGA_REPORT_AKCIPHER,
	CRYPTOCFGA_REPORT_KPP,
	__CRYPTOCFGA_MAX
};

#define CRYPTO_MAX_NAME 64

struct crypto_report_hash {
	char type[CRYPTO_MAX_NAME];
	u32 blocksize;
	u32 digestsize;
};

struct crypto_report_blkcipher {
	char type[CRYPTO_MAX_NAME];
	char geniv[CRYPTO_MAX_NAME];
	u32 blocksize;
	u32 min_keysize;
	u32 max_keysize;
	u32 ivsize;
};

struct crypto_report_aead {
	char type[CRYPTO_MAX_NAME];
	char geniv[CRYPTO_MAX_NAME];
	u32 blocksize;
	u32 maxauthsize;
	u32 ivsize;
};

struct crypto_report_rng {
	char type[CRYPTO_MAX_NAME];
	u32 seedsize;
};

struct crypto_report_akcipher {
	char type[CRYPTO_MAX_NAME];
};

struct crypto_report_kpp {
	char type[CRYPTO_MAX_NAME];
};

static_assert(sizeof(struct crypto_report_hash) == 72);
static_assert(sizeof(struct crypto_report_blkcipher) == 144);
static_assert(sizeof(struct crypto_report_aead) == 140);
static_assert(sizeof(struct crypto_report_rng) == 68);
static_assert(sizeof(struct crypto_report_akcipher) == 64);
static_assert(sizeof(struct crypto_report_kpp) == 64);
