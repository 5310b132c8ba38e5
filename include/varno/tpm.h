/*
 * The Trusted Platform Module as the rest of the system sees it: the
 * operations a chip driver hands the TPM core, and the operations offered
 * by chip number (TPM_ANY_NUM: the registered chip with the lowest number).
 */
#pragma once
#include <varno/types.h>

#define TPM_DIGEST_SIZE 20 /* SHA-1 */
#define TPM_ANY_NUM	0xFFFF

struct tpm_chip;

/* Asks the core to start the chip (timeouts, self test) at registration. */
#define TPM_OPS_AUTO_STARTUP 1

struct tpm_class_ops {
	u32 flags;
	/* The command is complete when (status & req_complete_mask) == req_complete_val. */
	u8 req_complete_mask;
	u8 req_complete_val;
	bool (*req_canceled)(struct tpm_chip *chip, u8 status);
	int (*recv)(struct tpm_chip *chip, u8 *buf, size_t len);
	int (*send)(struct tpm_chip *chip, u8 *buf, size_t len);
	void (*cancel)(struct tpm_chip *chip);
	u8 (*status)(struct tpm_chip *chip);
	/* Optional: replaces the four reported timeouts (microseconds); whether it did. */
	bool (*update_timeouts)(struct tpm_chip *chip, unsigned long *timeout_cap);
};

#define MAX_KEY_SIZE	  128
#define MAX_BLOB_SIZE	  512
#define MAX_DIGEST_SIZE	  64

/* A key sealed to the TPM: the clear key and the blob the TPM made of it. */
struct trusted_key_payload {
	unsigned int key_len;
	unsigned int blob_len;
	u8 migratable;
	u8 key[MAX_KEY_SIZE + 1];
	u8 blob[MAX_BLOB_SIZE];
};

struct trusted_key_options {
	u32 keyhandle;
	u8 keyauth[TPM_DIGEST_SIZE];
	u8 blobauth[TPM_DIGEST_SIZE];
	u32 hash; /* the system's hash-algorithm number: 2 SHA-1, 4 SHA-256, 5 SHA-384, 6 SHA-512, 17 SM3-256 */
	u32 policydigest_len;
	u8 policydigest[MAX_DIGEST_SIZE];
	u32 policyhandle;
};

extern "C" {
int tpm_is_tpm2(u32 chip_num);
int tpm_pcr_read(u32 chip_num, int pcr_idx, u8 *res_buf);
int tpm_pcr_extend(u32 chip_num, int pcr_idx, const u8 *hash);
int tpm_send(u32 chip_num, void *cmd, size_t buflen);
int tpm_get_random(u32 chip_num, u8 *data, size_t max);
int tpm_seal_trusted(u32 chip_num, struct trusted_key_payload *payload, struct trusted_key_options *options);
int tpm_unseal_trusted(u32 chip_num, struct trusted_key_payload *payload, struct trusted_key_options *options);
}
