/*
 * The TPM 2.0 commands of the stack: detection, start-up and self test,
 * shutdown, property queries, SHA-1 PCR read and extend, random bytes, and
 * sealing and unsealing a key blob under a parent key. Responses are parsed
 * in place in the command's own buffer.
 */
#include "tpm.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

struct tpm2_hash {
	unsigned int crypto_id;
	unsigned int tpm_id;
};

/* The system's hash-algorithm numbers and the TPM's identifiers for them. */
constexpr tpm2_hash TPM2_HASH_MAP[] = {
	{2, TPM2_ALG_SHA1}, {4, TPM2_ALG_SHA256}, {5, TPM2_ALG_SHA384}, {6, TPM2_ALG_SHA512}, {17, TPM2_ALG_SM3_256},
};

constexpr size_t TPM2_MAX_RANDOM = 128;
constexpr int TPM2_RANDOM_TRIES = 6;
/* Private part, public part: each a 16-bit size and its bytes. */
constexpr size_t TPM2_BLOB_SIZE_FIELDS = 4;

/* The password authorisation area the seal, load and unseal commands carry. */
void tpm2_buf_append_auth(struct tpm_buf *buf, u32 session_handle, const u8 *nonce, u16 nonce_len,
			  u8 attributes, const u8 *hmac, u16 hmac_len)
{
	tpm_buf_append_u32(buf, 9 + nonce_len + hmac_len);
	tpm_buf_append_u32(buf, session_handle);
	tpm_buf_append_u16(buf, nonce_len);
	if (nonce && nonce_len)
		tpm_buf_append(buf, nonce, nonce_len);
	tpm_buf_append_u8(buf, attributes);
	tpm_buf_append_u16(buf, hmac_len);
	if (hmac && hmac_len)
		tpm_buf_append(buf, hmac, hmac_len);
}

int tpm2_start_selftest(struct tpm_chip *chip, bool full)
{
	u8 buf[11] = {};

	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 11, TPM2_CC_SELF_TEST);
	buf[10] = full;
	int rc = (int)tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "continue selftest");
	if (rc == TPM2_RC_TESTING) {
		dev_warn(&chip->dev, "Got RC_TESTING, ignoring\n");
		rc = 0;
	}
	return rc;
}

/* Builds the PCR read of one SHA-1 PCR into buf (20 bytes). */
void tpm2_pcr_read_cmd(u8 *buf, int pcr_idx)
{
	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 20, TPM2_CC_PCR_READ);
	tpm_put_be32(buf + 10, 1);
	tpm_put_be16(buf + 14, TPM2_ALG_SHA1);
	buf[16] = TPM2_PCR_SELECT_MIN;
	buf[17] = buf[18] = buf[19] = 0;
	buf[17 + pcr_idx / 8] = (u8)(1 << (pcr_idx % 8));
}

int tpm2_do_selftest(struct tpm_chip *chip)
{
	unsigned long d = chip->duration[TPM_LONG];
	if ((int)d <= 0)
		d = TPM_DEFAULT_DURATION_TICKS;
	unsigned int loops = jiffies_to_msecs(d) / TPM_TIMEOUT_RETRY;
	if (loops == 0)
		loops = 1;

	int rc = tpm2_start_selftest(chip, true);
	if (rc)
		return rc;

	for (unsigned int i = 0; i < loops; i++) {
		/* Sized for the response: header, update counter, selection, digest list. */
		u8 buf[64] = {};
		tpm2_pcr_read_cmd(buf, 0);
		const ssize_t r = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, nullptr);
		if (r < 0) {
			rc = (int)r;
			break;
		}
		rc = (int)tpm_hdr_code(buf);
		if (rc != TPM2_RC_TESTING)
			break;
		msleep(TPM_TIMEOUT_RETRY);
	}
	return rc;
}

int tpm2_startup(struct tpm_chip *chip, u16 startup_type)
{
	u8 buf[TPM_HEADER_SIZE + 2] = {};

	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_STARTUP);
	tpm_put_be16(buf + 10, startup_type);
	return (int)tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "attempting to start the TPM");
}

void tpm2_flush_context_cmd(struct tpm_chip *chip, u32 handle, unsigned int flags)
{
	struct tpm_buf buf;

	if (tpm_buf_init(&buf, TPM2_ST_NO_SESSIONS, TPM2_CC_FLUSH_CONTEXT)) {
		dev_warn(&chip->dev, "0x%08x was not flushed, out of memory\n", handle);
		return;
	}
	tpm_buf_append_u32(&buf, handle);
	const int rc = (int)tpm_transmit_cmd(chip, buf.data, PAGE_SIZE, flags, "flushing context");
	if (rc)
		dev_warn(&chip->dev, "0x%08x was not flushed, rc=%d\n", handle, rc);
	tpm_buf_destroy(&buf);
}

int tpm2_load_cmd(struct tpm_chip *chip, struct trusted_key_payload *payload, struct trusted_key_options *options,
		  u32 *blob_handle, unsigned int flags)
{
	if (payload->blob_len < TPM2_BLOB_SIZE_FIELDS)
		return -E2BIG;
	const unsigned int private_len = tpm_get_be16(payload->blob);
	/*
	 * The public part's size field must lie within the blob too: a
	 * private part that leaves no room for it is refused before the
	 * field past the blob's end is read.
	 */
	if (private_len > payload->blob_len - TPM2_BLOB_SIZE_FIELDS)
		return -E2BIG;
	const unsigned int public_len = tpm_get_be16(payload->blob + 2 + private_len);
	const unsigned int blob_len = private_len + public_len + TPM2_BLOB_SIZE_FIELDS;
	if (blob_len > payload->blob_len)
		return -E2BIG;

	struct tpm_buf buf;
	int rc = tpm_buf_init(&buf, TPM2_ST_SESSIONS, TPM2_CC_LOAD);
	if (rc)
		return rc;
	tpm_buf_append_u32(&buf, options->keyhandle);
	tpm2_buf_append_auth(&buf, TPM2_RS_PW, nullptr, 0, 0, options->keyauth, TPM_DIGEST_SIZE);
	tpm_buf_append(&buf, payload->blob, blob_len);

	if (buf.flags & TPM_BUF_OVERFLOW) {
		rc = -E2BIG;
	} else {
		rc = (int)tpm_transmit_cmd(chip, buf.data, PAGE_SIZE, flags, "loading blob");
		if (rc == 0)
			*blob_handle = tpm_get_be32(buf.data + TPM_HEADER_SIZE);
	}
	tpm_buf_destroy(&buf);
	if (rc > 0)
		rc = -EPERM;
	return rc;
}

int tpm2_unseal_cmd(struct tpm_chip *chip, struct trusted_key_payload *payload, struct trusted_key_options *options,
		    u32 blob_handle, unsigned int flags)
{
	struct tpm_buf buf;
	int rc = tpm_buf_init(&buf, TPM2_ST_SESSIONS, TPM2_CC_UNSEAL);
	if (rc)
		return rc;
	tpm_buf_append_u32(&buf, blob_handle);
	tpm2_buf_append_auth(&buf, options->policyhandle ? options->policyhandle : TPM2_RS_PW, nullptr, 0,
			     TPM2_SA_CONTINUE_SESSION, options->blobauth, TPM_DIGEST_SIZE);

	rc = (int)tpm_transmit_cmd(chip, buf.data, PAGE_SIZE, flags, "unsealing");
	if (rc > 0)
		rc = -EPERM;
	if (rc == 0) {
		const unsigned int data_len = tpm_get_be16(buf.data + 14);
		/* The key and its migratable byte: never past the payload's room. */
		if (data_len < 1 || data_len > MAX_KEY_SIZE + 1 || 16 + data_len > tpm_hdr_length(buf.data)) {
			rc = -EFAULT;
		} else {
			const u8 *data = buf.data + 16;
			memcpy(payload->key, data, data_len - 1);
			payload->key_len = data_len - 1;
			payload->migratable = data[data_len - 1];
		}
	}
	tpm_buf_destroy(&buf);
	return rc;
}

} // namespace

extern "C" {

int tpm_buf_init(struct tpm_buf *buf, u16 tag, u32 ordinal)
{
	buf->data_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!buf->data_page)
		return -ENOMEM;
	buf->flags = 0;
	buf->data = static_cast<u8 *>(page_address(buf->data_page));
	tpm_hdr_init(buf->data, tag, TPM_HEADER_SIZE, ordinal);
	return 0;
}

void tpm_buf_destroy(struct tpm_buf *buf) { __free_page(buf->data_page); }

u32 tpm_buf_length(const struct tpm_buf *buf) { return tpm_hdr_length(buf->data); }

void tpm_buf_append(struct tpm_buf *buf, const u8 *data, unsigned int len)
{
	const u32 length = tpm_buf_length(buf);

	if (buf->flags & TPM_BUF_OVERFLOW)
		return;
	if (length + len > TPM_BUFSIZE) {
		WARN(1, "tpm_buf: overflow\n");
		buf->flags |= TPM_BUF_OVERFLOW;
		return;
	}
	memcpy(buf->data + length, data, len);
	tpm_put_be32(buf->data + 2, length + len);
}

void tpm_buf_append_u8(struct tpm_buf *buf, u8 value) { tpm_buf_append(buf, &value, 1); }

void tpm_buf_append_u16(struct tpm_buf *buf, u16 value)
{
	u8 v[2];
	tpm_put_be16(v, value);
	tpm_buf_append(buf, v, 2);
}

void tpm_buf_append_u32(struct tpm_buf *buf, u32 value)
{
	u8 v[4];
	tpm_put_be32(v, value);
	tpm_buf_append(buf, v, 4);
}

unsigned long tpm2_calc_ordinal_duration(struct tpm_chip *chip, u32 ordinal)
{
	return tpm::duration_ticks(tpm::tpm2_ordinal_class(ordinal), chip->duration);
}
EXPORT_SYMBOL_GPL(tpm2_calc_ordinal_duration);

ssize_t tpm2_get_tpm_pt(struct tpm_chip *chip, u32 property_id, u32 *value, const char *desc)
{
	u8 buf[64] = {};

	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 22, TPM2_CC_GET_CAPABILITY);
	tpm_put_be32(buf + 10, TPM2_CAP_TPM_PROPERTIES);
	tpm_put_be32(buf + 14, property_id);
	tpm_put_be32(buf + 18, 1);
	const ssize_t rc = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, desc);
	if (rc == 0)
		*value = tpm_get_be32(buf + 23);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm2_get_tpm_pt);

int tpm2_probe(struct tpm_chip *chip)
{
	u8 buf[64] = {};

	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 22, TPM2_CC_GET_CAPABILITY);
	tpm_put_be32(buf + 10, TPM2_CAP_TPM_PROPERTIES);
	tpm_put_be32(buf + 14, 0x100);
	tpm_put_be32(buf + 18, 1);
	const ssize_t rc = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, nullptr);
	if (rc < 0)
		return (int)rc;
	/* A TPM 1.2 answers with a tag of its own. */
	if (tpm_hdr_tag(buf) == TPM2_ST_NO_SESSIONS)
		chip->flags |= TPM_CHIP_FLAG_TPM2;
	return 0;
}
EXPORT_SYMBOL_GPL(tpm2_probe);

int tpm2_auto_startup(struct tpm_chip *chip)
{
	int rc = tpm_get_timeouts(chip);
	if (rc)
		goto out;

	rc = tpm2_do_selftest(chip);
	if (rc && rc != TPM2_RC_INITIALIZE) {
		dev_err(&chip->dev, "TPM self test failed\n");
		goto out;
	}
	if (rc == TPM2_RC_INITIALIZE) {
		rc = tpm2_startup(chip, TPM2_SU_CLEAR);
		if (rc)
			goto out;
		rc = tpm2_do_selftest(chip);
		if (rc)
			dev_err(&chip->dev, "TPM self test failed\n");
	}
out:
	if (rc > 0)
		rc = -ENODEV;
	return rc;
}

void tpm2_shutdown(struct tpm_chip *chip, u16 shutdown_type)
{
	u8 buf[TPM_HEADER_SIZE + 2] = {};

	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_SHUTDOWN);
	tpm_put_be16(buf + 10, shutdown_type);
	const ssize_t rc = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "stopping the TPM");
	if (rc < 0)
		dev_warn(&chip->dev, "transmit returned %d while stopping the TPM", (int)rc);
}

int tpm2_pcr_read(struct tpm_chip *chip, int pcr_idx, u8 *res_buf)
{
	if (pcr_idx < 0 || pcr_idx >= TPM2_PLATFORM_PCR)
		return -EINVAL;

	u8 buf[64] = {};
	tpm2_pcr_read_cmd(buf, pcr_idx);
	const ssize_t rc = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "attempting to read a pcr value");
	if (rc != 0)
		return (int)rc;
	/*
	 * A TPM without a SHA-1 bank answers with success and no digest; what
	 * the buffer holds past its answer is no PCR value. The answer: update
	 * counter, the selection (one, 6 bytes), the digest count and the
	 * digest's size, then the digest.
	 */
	if (tpm_hdr_length(buf) < 30 + TPM_DIGEST_SIZE || tpm_get_be32(buf + 24) == 0 ||
	    tpm_get_be16(buf + 28) != TPM_DIGEST_SIZE)
		return -EFAULT;
	memcpy(res_buf, buf + 30, TPM_DIGEST_SIZE);
	return 0;
}

int tpm2_pcr_extend(struct tpm_chip *chip, int pcr_idx, const u8 *hash)
{
	u8 buf[53] = {};

	tpm_hdr_init(buf, TPM2_ST_SESSIONS, 53, TPM2_CC_PCR_EXTEND);
	tpm_put_be32(buf + 10, (u32)pcr_idx);
	/* The empty password session of the platform. */
	tpm_put_be32(buf + 14, 9);
	tpm_put_be32(buf + 18, TPM2_RS_PW);
	tpm_put_be16(buf + 22, 0);
	buf[24] = 0;
	tpm_put_be16(buf + 25, 0);
	tpm_put_be32(buf + 27, 1);
	tpm_put_be16(buf + 31, TPM2_ALG_SHA1);
	memcpy(buf + 33, hash, TPM_DIGEST_SIZE);
	return (int)tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "attempting extend a PCR value");
}

int tpm2_get_random(struct tpm_chip *chip, u8 *out, size_t max)
{
	if (!out || max == 0 || max > TPM2_MAX_RANDOM)
		return -EINVAL;

	u8 buf[TPM2_MAX_RANDOM + 12] = {};
	size_t total = 0;
	for (int tries = 0; tries < TPM2_RANDOM_TRIES && total < max; tries++) {
		const size_t want = max - total;
		tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_GET_RANDOM);
		tpm_put_be16(buf + 10, (u16)want);
		if (tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "attempting get random"))
			break;
		/* Never more than asked for, nor more than the response holds. */
		size_t got = tpm_get_be16(buf + 10);
		const u32 rsp_len = tpm_hdr_length(buf);
		if (got > want)
			got = want;
		if (rsp_len < 12 + got)
			got = rsp_len > 12 ? rsp_len - 12 : 0;
		memcpy(out + total, buf + 12, got);
		total += got;
	}
	return total ? (int)total : -EIO;
}

int tpm2_seal_trusted(struct tpm_chip *chip, struct trusted_key_payload *payload,
		      struct trusted_key_options *options)
{
	unsigned int hash = 0;
	for (const tpm2_hash &h : TPM2_HASH_MAP)
		if (options->hash == h.crypto_id)
			hash = h.tpm_id;
	if (!hash)
		return -EINVAL;

	struct tpm_buf buf;
	int rc = tpm_buf_init(&buf, TPM2_ST_SESSIONS, TPM2_CC_CREATE);
	if (rc)
		return rc;

	tpm_buf_append_u32(&buf, options->keyhandle);
	tpm2_buf_append_auth(&buf, TPM2_RS_PW, nullptr, 0, 0, options->keyauth, TPM_DIGEST_SIZE);

	/* sensitive */
	tpm_buf_append_u16(&buf, (u16)(4 + TPM_DIGEST_SIZE + payload->key_len + 1));
	tpm_buf_append_u16(&buf, TPM_DIGEST_SIZE);
	tpm_buf_append(&buf, options->blobauth, TPM_DIGEST_SIZE);
	tpm_buf_append_u16(&buf, (u16)(payload->key_len + 1));
	tpm_buf_append(&buf, payload->key, payload->key_len);
	tpm_buf_append_u8(&buf, payload->migratable);

	/* public */
	tpm_buf_append_u16(&buf, (u16)(14 + options->policydigest_len));
	tpm_buf_append_u16(&buf, TPM2_ALG_KEYEDHASH);
	tpm_buf_append_u16(&buf, (u16)hash);
	if (options->policydigest_len) {
		tpm_buf_append_u32(&buf, 0);
		tpm_buf_append_u16(&buf, (u16)options->policydigest_len);
		tpm_buf_append(&buf, options->policydigest, options->policydigest_len);
	} else {
		tpm_buf_append_u32(&buf, TPM2_OA_USER_WITH_AUTH);
		tpm_buf_append_u16(&buf, 0);
	}
	tpm_buf_append_u16(&buf, TPM2_ALG_NULL);
	tpm_buf_append_u16(&buf, 0);

	/* outside info */
	tpm_buf_append_u16(&buf, 0);
	/* creation PCR */
	tpm_buf_append_u32(&buf, 0);

	if (buf.flags & TPM_BUF_OVERFLOW) {
		rc = -E2BIG;
		goto out;
	}

	rc = (int)tpm_transmit_cmd(chip, buf.data, TPM_BUFSIZE, 0, "sealing data");
	if (rc)
		goto out;
	{
		const u32 blob_len = tpm_get_be32(buf.data + TPM_HEADER_SIZE);
		/* A blob past the response's end would be made of whatever the page held. */
		if (blob_len > MAX_BLOB_SIZE || TPM_HEADER_SIZE + 4 + blob_len > tpm_hdr_length(buf.data)) {
			rc = -E2BIG;
			goto out;
		}
		memcpy(payload->blob, buf.data + TPM_HEADER_SIZE + 4, blob_len);
		payload->blob_len = blob_len;
	}
out:
	tpm_buf_destroy(&buf);
	if (rc > 0)
		rc = tpm::tpm2_rc_value((u32)rc) == TPM2_RC_HASH ? -EINVAL : -EPERM;
	return rc;
}

int tpm2_unseal_trusted(struct tpm_chip *chip, struct trusted_key_payload *payload,
			struct trusted_key_options *options)
{
	u32 blob_handle;

	/* No other command may run while the object is loaded. */
	MutexGuard guard(chip->tpm_mutex);
	int rc = tpm2_load_cmd(chip, payload, options, &blob_handle, TPM_TRANSMIT_UNLOCKED);
	if (rc)
		return rc;
	rc = tpm2_unseal_cmd(chip, payload, options, blob_handle, TPM_TRANSMIT_UNLOCKED);
	tpm2_flush_context_cmd(chip, blob_handle, TPM_TRANSMIT_UNLOCKED);
	return rc;
}

} // extern "C"
