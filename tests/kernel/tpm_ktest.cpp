/*
 * The TPM core against model TPMs of both versions behind a driver of our
 * own (no TIS registers): the transport's refusals, chip numbers and device
 * numbers, the operations by chip number (PCR extend and read as the
 * integrity code uses them, random bytes), start-up of a TPM that is not
 * started yet, timeouts reported in milliseconds, withdrawn chips, the
 * sealing refusals that send nothing, the TPM 1.2 status files and the
 * names of the firmware log's records.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/cryptohash.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kdev_t.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include "ktest_user_page.h"
#include <varno/platform_device.h>
#include "../../drivers/char/tpm/tpm_tis_core.h"

namespace {

constexpr bool BOTH_VERSIONS[] = {false, true}; /* TPM 1.2, TPM 2.0 */

struct model_tpm {
	bool tpm2;
	bool needs_startup;	/* 1.2: GetCapability answers 38; 2.0: the self test answers INITIALIZE */
	bool testing_once;	/* 2.0: the first self test answers TESTING */
	bool timeouts_in_ms;	/* 1.2: reports its timeouts and durations in milliseconds */
	bool refuse_unseal;
	bool pcr_without_digest; /* PCR read succeeds with no digest (2.0: no SHA-1 bank; 1.2: a bare header) */
	bool bare_answers;	/* 1.2: GetCapability succeeds with no capability data, ReadPubek with a bare header */
	unsigned int savestate_busy; /* 1.2: save-state answers "retry" this many times */
	unsigned int savestates;
	unsigned int random_per_request;
	unsigned int send_delay_ms; /* each command takes this long */
	unsigned int sends;
	unsigned int startups;
	u32 last_code;
	u32 last_length;
	u32 flushed_handle;
	u8 last_cmd[64];
	u8 pcr[24][TPM_DIGEST_SIZE];
	u8 rsp[TPM_BUFSIZE];
	size_t rsp_len;
};

model_tpm *model_of(struct tpm_chip *chip) { return static_cast<model_tpm *>(dev_get_drvdata(&chip->dev)); }

void sha1_40(const u8 *msg, u8 *out)
{
	char block[SHA_MESSAGE_BYTES] = {};
	u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];

	memcpy(block, msg, 40);
	block[40] = (char)0x80;
	block[62] = 0x01; /* 320 bits */
	block[63] = 0x40;
	sha_init(digest);
	sha_transform(digest, block, ws);
	for (int i = 0; i < SHA_DIGEST_WORDS; i++)
		tpm_put_be32(out + 4 * i, digest[i]);
}

void extend(model_tpm *m, u32 idx, const u8 *digest)
{
	u8 chain[40];
	memcpy(chain, m->pcr[idx], 20);
	memcpy(chain + 20, digest, 20);
	sha1_40(chain, m->pcr[idx]);
}

void answer(model_tpm *m, u16 tag, u32 rc, size_t len)
{
	tpm_hdr_init(m->rsp, tag, (u32)len, rc);
	m->rsp_len = len;
}

void model_tpm1(model_tpm *m, const u8 *cmd)
{
	constexpr u16 RSP = 0x00C4;
	const u32 ord = tpm_hdr_code(cmd);
	const u32 scale = m->timeouts_in_ms ? 1 : 1000;
	/* 20 ms short; in milliseconds 1 ms, which looks like a microsecond count. */
	const u32 short_duration = m->timeouts_in_ms ? 1 : 20000;

	switch (ord) {
	case TPM_ORD_GET_CAP: {
		const u32 subcap = tpm_get_be32(cmd + 18);
		if (m->needs_startup)
			return answer(m, RSP, TPM_ERR_INVALID_POSTINIT, 10);
		if (m->bare_answers) {
			tpm_put_be32(m->rsp + 10, 0);
			return answer(m, RSP, 0, 14);
		}
		if (subcap == TPM_CAP_PROP_TIS_TIMEOUT) {
			/* A 750, B 0 (the driver's default stays), C 200, D 30 */
			tpm_put_be32(m->rsp + 10, 16);
			tpm_put_be32(m->rsp + 14, 750 * scale);
			tpm_put_be32(m->rsp + 18, 0);
			tpm_put_be32(m->rsp + 22, 200 * scale);
			tpm_put_be32(m->rsp + 26, 30 * scale);
			return answer(m, RSP, 0, 30);
		}
		if (subcap == TPM_CAP_PROP_TIS_DURATION) {
			tpm_put_be32(m->rsp + 10, 12);
			tpm_put_be32(m->rsp + 14, short_duration);
			tpm_put_be32(m->rsp + 18, 300 * scale);
			tpm_put_be32(m->rsp + 22, 900 * scale);
			return answer(m, RSP, 0, 26);
		}
		memset(m->rsp + 10, 0, 28);
		tpm_put_be32(m->rsp + 10, 4);
		if (subcap == TPM_CAP_PROP_PCR)
			tpm_put_be32(m->rsp + 14, 24);
		return answer(m, RSP, 0, 38);
	}
	case TPM_ORD_READPUBEK:
		if (m->bare_answers)
			return answer(m, RSP, 0, 10);
		/* Parameters, a 256-byte modulus 00 01 02 ... and the checksum. */
		memset(m->rsp + 10, 0, 304);
		tpm_put_be32(m->rsp + 10 + 24, 256);
		for (int i = 0; i < 256; i++)
			m->rsp[10 + 28 + i] = (u8)i;
		return answer(m, RSP, 0, 314);
	case TPM_ORD_STARTUP:
		m->needs_startup = false;
		m->startups++;
		return answer(m, RSP, 0, 10);
	case TPM_ORD_CONTINUE_SELFTEST:
		return answer(m, RSP, 0, 10);
	case TPM_ORD_SAVESTATE:
		m->savestates++;
		if (m->savestate_busy) {
			m->savestate_busy--;
			return answer(m, RSP, TPM_WARN_RETRY, 10);
		}
		return answer(m, RSP, 0, 10);
	case TPM_ORD_PCRREAD:
		if (m->pcr_without_digest)
			return answer(m, RSP, 0, 10);
		memcpy(m->rsp + 10, m->pcr[tpm_get_be32(cmd + 10)], 20);
		return answer(m, RSP, 0, 30);
	case TPM_ORD_PCR_EXTEND:
		extend(m, tpm_get_be32(cmd + 10), cmd + 14);
		memcpy(m->rsp + 10, m->pcr[tpm_get_be32(cmd + 10)], 20);
		return answer(m, RSP, 0, 30);
	case TPM_ORD_GET_RANDOM: {
		u32 n = tpm_get_be32(cmd + 10);
		if (n > m->random_per_request)
			n = m->random_per_request;
		tpm_put_be32(m->rsp + 10, n);
		memset(m->rsp + 14, 0xA5, n);
		return answer(m, RSP, 0, 14 + n);
	}
	default:
		return answer(m, RSP, 10 /* bad ordinal */, 10);
	}
}

void model_tpm2(model_tpm *m, const u8 *cmd)
{
	constexpr u16 RSP = TPM2_ST_NO_SESSIONS;
	const u32 code = tpm_hdr_code(cmd);

	switch (code) {
	case TPM2_CC_GET_CAPABILITY:
		memset(m->rsp + 10, 0, 17);
		tpm_put_be32(m->rsp + 23, 0x322E3000);
		return answer(m, RSP, 0, 27);
	case TPM2_CC_SELF_TEST:
		if (m->needs_startup)
			return answer(m, RSP, TPM2_RC_INITIALIZE, 10);
		if (m->testing_once) {
			m->testing_once = false;
			return answer(m, RSP, TPM2_RC_TESTING, 10);
		}
		return answer(m, RSP, 0, 10);
	case TPM2_CC_STARTUP:
		m->needs_startup = false;
		m->startups++;
		return answer(m, RSP, 0, 10);
	case TPM2_CC_PCR_READ: {
		if (m->needs_startup)
			return answer(m, RSP, TPM2_RC_INITIALIZE, 10);
		int idx = -1;
		for (int i = 0; i < 24; i++)
			if (cmd[17 + i / 8] & (1 << (i % 8)))
				idx = i;
		if (m->pcr_without_digest) {
			tpm_put_be32(m->rsp + 14, 0); /* nothing selected */
			tpm_put_be32(m->rsp + 18, 0); /* no digests */
			return answer(m, RSP, 0, 22);
		}
		memcpy(m->rsp + 14, cmd + 10, 10); /* the selection, echoed */
		tpm_put_be32(m->rsp + 24, 1);
		tpm_put_be16(m->rsp + 28, 20);
		memcpy(m->rsp + 30, m->pcr[idx < 0 ? 0 : idx], 20);
		return answer(m, RSP, 0, 50);
	}
	case TPM2_CC_PCR_EXTEND:
		extend(m, tpm_get_be32(cmd + 10), cmd + 33);
		return answer(m, TPM2_ST_SESSIONS, 0, 19);
	case TPM2_CC_GET_RANDOM: {
		u32 n = tpm_get_be16(cmd + 10);
		if (n > m->random_per_request)
			n = m->random_per_request;
		tpm_put_be16(m->rsp + 10, (u16)n);
		memset(m->rsp + 12, 0x5A, n);
		return answer(m, RSP, 0, 12 + n);
	}
	case TPM2_CC_LOAD:
		tpm_put_be32(m->rsp + 10, 0x80000001);
		return answer(m, TPM2_ST_SESSIONS, 0, 14);
	case TPM2_CC_UNSEAL:
		if (m->refuse_unseal)
			return answer(m, TPM2_ST_SESSIONS, 0x98E /* auth failure */, 10);
		return answer(m, TPM2_ST_SESSIONS, 0, 10);
	case TPM2_CC_SHUTDOWN:
		return answer(m, RSP, 0, 10);
	case TPM2_CC_FLUSH_CONTEXT:
		m->flushed_handle = tpm_get_be32(cmd + 10);
		return answer(m, RSP, 0, 10);
	default:
		return answer(m, RSP, 0x143 /* command code */, 10);
	}
}

int model_send(struct tpm_chip *chip, u8 *buf, size_t len)
{
	model_tpm *m = model_of(chip);
	m->sends++;
	m->last_code = tpm_hdr_code(buf);
	m->last_length = (u32)len;
	memcpy(m->last_cmd, buf, len < sizeof(m->last_cmd) ? len : sizeof(m->last_cmd));
	if (m->send_delay_ms)
		msleep(m->send_delay_ms);
	if (m->tpm2)
		model_tpm2(m, buf);
	else
		model_tpm1(m, buf);
	return 0;
}

int model_recv(struct tpm_chip *chip, u8 *buf, size_t count)
{
	model_tpm *m = model_of(chip);
	if (count < m->rsp_len)
		return -EIO;
	memcpy(buf, m->rsp, m->rsp_len);
	return (int)m->rsp_len;
}

u8 model_status(struct tpm_chip *chip) { return 0x90; }
bool model_canceled(struct tpm_chip *chip, u8 status) { return false; }
void model_cancel(struct tpm_chip *chip) {}

constinit const struct tpm_class_ops model_ops = {
	.flags = TPM_OPS_AUTO_STARTUP,
	.req_complete_mask = 0x90,
	.req_complete_val = 0x90,
	.req_canceled = model_canceled,
	.recv = model_recv,
	.send = model_send,
	.cancel = model_cancel,
	.status = model_status,
	.update_timeouts = nullptr,
};

/* A registered model chip; gone (unregistered and released) at the end of the scope. */
class ModelChip {
public:
	explicit ModelChip(bool tpm2, bool needs_startup = false, bool register_it = true)
	{
		model_ = static_cast<model_tpm *>(kzalloc(sizeof(model_tpm), GFP_KERNEL));
		if (!model_)
			return;
		model_->tpm2 = tpm2;
		model_->needs_startup = needs_startup;
		model_->random_per_request = 16;
		chip_ = tpm_chip_alloc(nullptr, &model_ops);
		if (IS_ERR(chip_)) {
			chip_ = nullptr;
			return;
		}
		dev_set_drvdata(&chip_->dev, model_);
		chip_->timeout_a = chip_->timeout_b = chip_->timeout_c = chip_->timeout_d = msecs_to_jiffies(750);
		if (tpm2)
			chip_->flags |= TPM_CHIP_FLAG_TPM2;
		if (register_it)
			rc_ = tpm_chip_register(chip_);
	}
	~ModelChip()
	{
		if (chip_) {
			tpm_chip_unregister(chip_);
			put_device(&chip_->dev);
		}
		kfree(model_);
	}
	ModelChip(const ModelChip &) = delete;
	ModelChip &operator=(const ModelChip &) = delete;

	bool ok() const { return model_ && chip_ && rc_ == 0; }
	int rc() const { return rc_; }
	struct tpm_chip *chip() const { return chip_; }
	model_tpm *model() const { return model_; }

private:
	model_tpm *model_ = nullptr;
	struct tpm_chip *chip_ = nullptr;
	int rc_ = 0;
};

void transmit_refusals(struct ktest *t)
{
	ModelChip c(false);
	KTEST_ASSERT(t, c.ok());
	static u8 buf[TPM_BUFSIZE + 16];
	const unsigned int sends = c.model()->sends;

	struct {
		const char *name;
		u32 length;
		size_t bufsiz;
		ssize_t expect;
	} cases[] = {
		{"shorter than a header", 10, 9, -EINVAL},
		{"length 0", 0, TPM_BUFSIZE, -ENODATA},
		{"longer than the buffer", 4097, TPM_BUFSIZE, -E2BIG},
		{"longer than any command", 4097, sizeof(buf), -E2BIG},
	};
	for (auto &k : cases) {
		tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, k.length, TPM_ORD_GET_RANDOM);
		KTEST_CASE_EQ(t, k.name, tpm_transmit(c.chip(), buf, k.bufsiz, 0), k.expect);
	}
	KTEST_EXPECT_EQ(t, c.model()->sends, sends);

	/* A TPM error comes back as a positive code; a response shorter than a header as -EFAULT. */
	tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 10, 0xF00);
	KTEST_EXPECT_EQ(t, tpm_transmit_cmd(c.chip(), buf, 64, 0, nullptr), 10);
}

void chip_numbers(struct ktest *t)
{
	ModelChip a(false), b(true);
	KTEST_ASSERT(t, a.ok() && b.ok());

	struct tpm_chip *chips[] = {a.chip(), b.chip()};
	for (struct tpm_chip *chip : chips) {
		char name[16];
		snprintf(name, sizeof(name), "tpm%d", chip->dev_num);
		KTEST_EXPECT_STREQ(t, dev_name(&chip->dev), name);
		if (chip->dev_num == 0)
			KTEST_EXPECT_EQ(t, chip->dev.devt, MKDEV(MISC_MAJOR, TPM_MINOR));
		else
			KTEST_EXPECT_EQ(t, chip->dev.devt, MKDEV(MAJOR(tpm_devt), chip->dev_num));
		KTEST_EXPECT(t, chip->flags & TPM_CHIP_FLAG_REGISTERED);
		KTEST_EXPECT(t, chip->flags & TPM_CHIP_FLAG_VIRTUAL);
	}
	/* The lowest free number. */
	KTEST_EXPECT_EQ(t, b.chip()->dev_num, a.chip()->dev_num + 1);
	KTEST_EXPECT_EQ(t, tpm_is_tpm2(a.chip()->dev_num), 0);
	KTEST_EXPECT_EQ(t, tpm_is_tpm2(b.chip()->dev_num), 1);
}

/* The integrity code's path: extend and read by the any-chip number, on either TPM version. */
void pcr_extend_read(struct ktest *t)
{
	for (bool tpm2 : BOTH_VERSIONS) {
		ModelChip c(tpm2);
		KTEST_ASSERT(t, c.ok());
		const char *name = tpm2 ? "2.0" : "1.2";
		struct tpm_chip *first = tpm_chip_find_get(TPM_ANY_NUM);
		if (first)
			tpm_put_ops(first);
		/* The any-chip number reaches the registered chip with the lowest number. */
		if (first != c.chip())
			KTEST_SKIP(t, "another TPM has a lower number");

		u8 d1[TPM_DIGEST_SIZE], d2[TPM_DIGEST_SIZE], expect[TPM_DIGEST_SIZE], chain[40], got[TPM_DIGEST_SIZE];
		for (int i = 0; i < TPM_DIGEST_SIZE; i++) {
			d1[i] = (u8)i;
			d2[i] = (u8)(0xF0 ^ i);
		}
		memset(chain, 0, 20);
		memcpy(chain + 20, d1, 20);
		sha1_40(chain, expect);
		memcpy(chain, expect, 20);
		memcpy(chain + 20, d2, 20);
		sha1_40(chain, expect);

		KTEST_CASE_EQ(t, name, tpm_pcr_extend(TPM_ANY_NUM, 10, d1), 0);
		KTEST_CASE_EQ(t, name, c.model()->last_length, tpm2 ? 53 : 34);
		KTEST_CASE_EQ(t, name, tpm_pcr_extend(TPM_ANY_NUM, 10, d2), 0);
		KTEST_CASE_EQ(t, name, tpm_pcr_read(TPM_ANY_NUM, 10, got), 0);
		KTEST_CASE_EQ(t, name, memcmp(got, expect, TPM_DIGEST_SIZE), 0);
		/* A success that carries no digest is no PCR value: the caller's buffer is left alone. */
		c.model()->pcr_without_digest = true;
		memset(got, 0xEE, sizeof(got));
		KTEST_CASE_EQ(t, name, tpm_pcr_read(TPM_ANY_NUM, 10, got), -EFAULT);
		KTEST_CASE_EQ(t, name, got[0], 0xEE);
		c.model()->pcr_without_digest = false;

		if (tpm2) {
			/* PCR 9 is bit 1 of the second bitmap byte. */
			KTEST_EXPECT_EQ(t, tpm_pcr_read(TPM_ANY_NUM, 9, got), 0);
			KTEST_EXPECT(t, c.model()->last_cmd[17] == 0 && c.model()->last_cmd[18] == 2 &&
						c.model()->last_cmd[19] == 0);
			const unsigned int sends = c.model()->sends;
			KTEST_EXPECT_EQ(t, tpm_pcr_read(TPM_ANY_NUM, 24, got), -EINVAL);
			KTEST_EXPECT_EQ(t, c.model()->sends, sends);
		}
	}
}

void get_random(struct ktest *t)
{
	for (bool tpm2 : BOTH_VERSIONS) {
		ModelChip c(tpm2);
		KTEST_ASSERT(t, c.ok());
		const char *name = tpm2 ? "2.0" : "1.2";
		static u8 out[130];
		const u32 num = (u32)c.chip()->dev_num;

		KTEST_CASE_EQ(t, name, tpm_get_random(num, out, 129), -EINVAL);
		KTEST_CASE_EQ(t, name, tpm_get_random(num, out, 0), -EINVAL);
		KTEST_CASE_EQ(t, name, tpm_get_random(num, nullptr, 16), -EINVAL);

		/* Sixteen bytes a request, six requests at most. */
		const unsigned int sends = c.model()->sends;
		KTEST_CASE_EQ(t, name, tpm_get_random(num, out, 128), 96);
		KTEST_CASE_EQ(t, name, c.model()->sends - sends, 6);
		KTEST_CASE_EQ(t, name, out[95], tpm2 ? 0x5A : 0xA5);

		c.model()->random_per_request = 0;
		KTEST_CASE_EQ(t, name, tpm_get_random(num, out, 8), -EIO);
	}
}

void startup(struct ktest *t)
{
	for (bool tpm2 : BOTH_VERSIONS) {
		ModelChip c(tpm2, true);
		const char *name = tpm2 ? "2.0" : "1.2";
		KTEST_CASE_EQ(t, name, c.rc(), 0);
		KTEST_ASSERT(t, c.model() && c.chip());
		KTEST_CASE_EQ(t, name, c.model()->startups, 1);
	}
	/* A self test still running at start is no failure. */
	ModelChip c(true, false, false);
	KTEST_ASSERT(t, c.model() && c.chip());
	c.model()->testing_once = true;
	KTEST_EXPECT_EQ(t, tpm_chip_register(c.chip()), 0);
	KTEST_EXPECT_EQ(t, c.model()->startups, 0);
}

void timeouts(struct ktest *t)
{
	struct {
		const char *name;
		bool in_ms;
	} cases[] = {{"microseconds", false}, {"milliseconds", true}};
	for (auto &k : cases) {
		ModelChip c(false, false, false);
		KTEST_ASSERT(t, c.model() && c.chip());
		c.model()->timeouts_in_ms = k.in_ms;
		KTEST_CASE_EQ(t, k.name, tpm_chip_register(c.chip()), 0);
		struct tpm_chip *chip = c.chip();
		/*
		 * B was reported 0: the driver's 750 ms stay, and that counts as
		 * adjusted; in milliseconds the default is not scaled with the rest.
		 */
		KTEST_CASE_EQ(t, k.name, chip->timeout_a, msecs_to_jiffies(750));
		KTEST_CASE_EQ(t, k.name, chip->timeout_b, msecs_to_jiffies(750));
		KTEST_CASE_EQ(t, k.name, chip->timeout_c, msecs_to_jiffies(200));
		KTEST_CASE_EQ(t, k.name, chip->timeout_d, msecs_to_jiffies(30));
		KTEST_CASE_EQ(t, k.name, chip->timeout_adjusted, true);
		if (k.in_ms) {
			/* A short duration under two ticks: milliseconds, so 1 s, and the others times 1000. */
			KTEST_CASE_EQ(t, k.name, chip->duration[TPM_SHORT], HZ);
			/* 300 reported, read as microseconds, is one tick. */
			KTEST_CASE_EQ(t, k.name, chip->duration[TPM_MEDIUM], 1000);
			KTEST_CASE_EQ(t, k.name, chip->duration_adjusted, true);
		} else {
			KTEST_CASE_EQ(t, k.name, chip->duration[TPM_SHORT], msecs_to_jiffies(20));
			KTEST_CASE_EQ(t, k.name, chip->duration[TPM_MEDIUM], msecs_to_jiffies(300));
			KTEST_CASE_EQ(t, k.name, chip->duration_adjusted, false);
		}
		KTEST_CASE_EQ(t, k.name, tpm_calc_ordinal_duration(chip, TPM_ORD_PCRREAD), chip->duration[TPM_SHORT]);
		KTEST_CASE_EQ(t, k.name, tpm_calc_ordinal_duration(chip, 38), 120 * HZ); /* a gap in the table */
		KTEST_CASE_EQ(t, k.name, tpm_calc_ordinal_duration(chip, 243), 120 * HZ);
	}
}

void withdrawn_chip(struct ktest *t)
{
	ModelChip c(true);
	KTEST_ASSERT(t, c.ok());
	const int num = c.chip()->dev_num;
	u8 digest[TPM_DIGEST_SIZE];

	tpm_chip_unregister(c.chip());
	KTEST_EXPECT(t, !(c.chip()->flags & TPM_CHIP_FLAG_REGISTERED));
	/* A TPM 2.0 is told to shut down before its operations go. */
	KTEST_EXPECT_EQ(t, c.model()->last_code, TPM2_CC_SHUTDOWN);
	KTEST_EXPECT_EQ(t, tpm_try_get_ops(c.chip()), -EIO);
	KTEST_EXPECT(t, tpm_chip_find_get(num) == nullptr);
	KTEST_EXPECT_EQ(t, tpm_pcr_read((u32)num, 0, digest), -ENODEV);
	KTEST_EXPECT_EQ(t, tpm_is_tpm2((u32)num), -ENODEV);
}

void seal_refusals(struct ktest *t)
{
	ModelChip c(true);
	KTEST_ASSERT(t, c.ok());
	const u32 num = (u32)c.chip()->dev_num;
	auto *payload = static_cast<struct trusted_key_payload *>(kzalloc(sizeof(struct trusted_key_payload), GFP_KERNEL));
	struct trusted_key_options options = {};
	KTEST_ASSERT(t, payload);

	const unsigned int sends = c.model()->sends;
	options.hash = 3; /* not a hash the TPM knows */
	KTEST_EXPECT_EQ(t, tpm_seal_trusted(num, payload, &options), -EINVAL);

	/* A private part longer than the blob. */
	payload->blob_len = 16;
	tpm_put_be16(payload->blob, 15);
	KTEST_EXPECT_EQ(t, tpm_unseal_trusted(num, payload, &options), -E2BIG);
	KTEST_EXPECT_EQ(t, c.model()->sends, sends);

	/*
	 * A full blob whose private part leaves no room for the public part's
	 * size: refused without reading that field, which would lie past the
	 * blob. The payload ends at a guard page here, so such a read faults.
	 */
	{
		u8 *page = static_cast<u8 *>(vmalloc(PAGE_SIZE));
		KTEST_ASSERT(t, page);
		/* The blob's last byte is the page's last; the structure's padding is never touched. */
		constexpr size_t used = offsetof(struct trusted_key_payload, blob) + MAX_BLOB_SIZE;
		auto *edge = reinterpret_cast<struct trusted_key_payload *>(page + PAGE_SIZE - used);
		memset(edge, 0, used);
		edge->blob_len = MAX_BLOB_SIZE;
		static constexpr u16 PRIVATE_LENS[] = {MAX_BLOB_SIZE - 2, MAX_BLOB_SIZE - 3};
		for (const u16 private_len : PRIVATE_LENS) {
			tpm_put_be16(edge->blob, private_len);
			KTEST_CASE_EQ(t, "private part at the blob's end", tpm_unseal_trusted(num, edge, &options),
				      -E2BIG);
		}
		KTEST_EXPECT_EQ(t, c.model()->sends, sends);
		vfree(page);
	}

	/* Refused by the TPM: -EPERM, and the loaded object is flushed all the same. */
	tpm_put_be16(payload->blob, 4);
	tpm_put_be16(payload->blob + 6, 4);
	c.model()->refuse_unseal = true;
	KTEST_EXPECT_EQ(t, tpm_unseal_trusted(num, payload, &options), -EPERM);
	KTEST_EXPECT_EQ(t, c.model()->flushed_handle, 0x80000001);

	ModelChip v1(false);
	KTEST_ASSERT(t, v1.ok());
	KTEST_EXPECT_EQ(t, tpm_seal_trusted((u32)v1.chip()->dev_num, payload, &options), -ENODEV);
	kfree(payload);
}

using ktest_user::KernelAccess;

u32 user_dev(dev_t dev) { return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12); }

struct first_writer {
	struct file *f;
	const u8 *cmd;
	size_t len;
	ssize_t rc;
	struct completion done;
};

int first_writer_fn(void *arg)
{
	auto *w = static_cast<first_writer *>(arg);
	loff_t pos = 0;
	{
		KernelAccess ka;
		w->rc = w->f->f_op->write(w->f, (const char __user *)w->cmd, w->len, &pos);
	}
	complete(&w->done);
	return 0;
}

/*
 * Two writers of one open file at once, neither with a response pending
 * when it starts: a thread's command is in the TPM when the second write
 * comes. The second write's result; the first response must survive it.
 */
ssize_t racing_writes(model_tpm *m, struct file *f, const u8 *cmd, size_t len)
{
	first_writer w = {f, cmd, len, 0, {}};
	init_completion(&w.done);
	const unsigned int sends = m->sends;
	m->send_delay_ms = 200;
	struct task_struct *tsk = kthread_run(first_writer_fn, &w, "tpm_writer");
	if (IS_ERR(tsk)) {
		m->send_delay_ms = 0;
		return PTR_ERR(tsk);
	}
	/* Until the first command has reached the TPM. */
	while (m->sends == sends && !completion_done(&w.done))
		msleep(5);
	loff_t pos = 0;
	ssize_t rc;
	{
		KernelAccess ka;
		rc = f->f_op->write(f, (const char __user *)cmd, len, &pos);
	}
	wait_for_completion(&w.done);
	m->send_delay_ms = 0;
	u8 rsp[64];
	ssize_t got;
	{
		KernelAccess ka;
		got = f->f_op->read(f, (char __user *)rsp, sizeof(rsp), &pos);
	}
	/* The first writer's response, read once, and the TPM saw one command. */
	if (w.rc != (ssize_t)len || got != (ssize_t)m->rsp_len || m->sends != sends + 1)
		return -EINVAL;
	return rc;
}

/* The character device of a chip whose driver goes away while the file is open. */
void device_file(struct ktest *t)
{
	ModelChip c(true);
	KTEST_ASSERT(t, c.ok());
	const char *path = "/ktest_tpm";
	{
		KernelAccess ka;
		KTEST_ASSERT(t, do_mknodat(AT_FDCWD, path, S_IFCHR | 0600, user_dev(c.chip()->dev.devt)) == 0);
	}
	struct file *f = filp_open(path, O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct file *g = filp_open(path, O_RDWR, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(g) ? PTR_ERR(g) : 0, -EBUSY);
	if (!IS_ERR(g))
		filp_close(g, nullptr);

	{
		KernelAccess ka;
		static u8 cmd[TPM_BUFSIZE + 1];
		u8 rsp[64];
		loff_t pos = 0;
		tpm_hdr_init(cmd, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_GET_RANDOM);
		tpm_put_be16(cmd + 10, 16);

		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, 12, &pos), 12);
		/* The response (28 bytes) is not read yet. */
		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, 12, &pos), -EBUSY);
		KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)rsp, 5, &pos), 5);
		KTEST_EXPECT_EQ(t, tpm_hdr_tag(rsp), TPM2_ST_NO_SESSIONS);
		/* What the short read left is gone. */
		KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)rsp, sizeof(rsp), &pos), 0);
		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, TPM_BUFSIZE + 1, &pos), -E2BIG);

		KTEST_EXPECT_EQ(t, racing_writes(c.model(), f, cmd, 12), -EBUSY);

		tpm_chip_unregister(c.chip());
		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, 12, &pos), -EPIPE);
	}
	filp_close(f, nullptr);
	flush_delayed_fput();
	/* Closed, the chip is free to open again. */
	KTEST_EXPECT_EQ(t, c.chip()->is_open, 0);
	KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, path);
}


/*
 * The TIS register protocol of locality 0 in front of the model TPMs: the
 * access register grants the locality, the FIFO takes the command while
 * the status shows data-expect, "go" runs it, and the response is read back
 * from the FIFO with data-available.
 */
struct tis_model {
	struct tpm_tis_data priv; /* the core's data, first */
	model_tpm tpm;
	bool never_valid;
	bool burst_fails; /* the burst count cannot be read once the response's header is out */
	bool active;
	u32 did_vid;
	u32 int_enable;
	enum { READY, RECEPTION, DONE } state;
	u8 cmd[TPM_BUFSIZE];
	size_t cmd_len;
	size_t rsp_pos;
	unsigned int ready_writes;
};

tis_model *to_tis_model(struct tpm_tis_data *d) { return container_of(d, tis_model, priv); }

u8 tis_status(tis_model *m)
{
	u8 sts = TPM_STS_VALID;
	if (m->state == tis_model::READY)
		sts |= TPM_STS_COMMAND_READY;
	if (m->state == tis_model::RECEPTION && (m->cmd_len < TPM_HEADER_SIZE || m->cmd_len < tpm_hdr_length(m->cmd)))
		sts |= TPM_STS_DATA_EXPECT;
	if (m->state == tis_model::DONE && m->rsp_pos < m->tpm.rsp_len)
		sts |= TPM_STS_DATA_AVAIL;
	return sts;
}

int tis_read_bytes(struct tpm_tis_data *d, u32 addr, u16 len, u8 *result)
{
	tis_model *m = to_tis_model(d);
	for (u16 i = 0; i < len; i++) {
		u8 v = 0;
		if (addr == TPM_ACCESS(0))
			v = m->never_valid ? 0 : (u8)(TPM_ACCESS_VALID | (m->active ? TPM_ACCESS_ACTIVE_LOCALITY : 0));
		else if (addr == TPM_STS(0))
			v = tis_status(m);
		else if (addr == TPM_DATA_FIFO(0) && m->state == tis_model::DONE && m->rsp_pos < m->tpm.rsp_len)
			v = m->tpm.rsp[m->rsp_pos++];
		else if (addr == TPM_RID(0))
			v = 1;
		result[i] = v;
	}
	return 0;
}

int tis_write_bytes(struct tpm_tis_data *d, u32 addr, u16 len, const u8 *value)
{
	tis_model *m = to_tis_model(d);
	for (u16 i = 0; i < len; i++) {
		const u8 v = value[i];
		if (addr == TPM_ACCESS(0)) {
			if (v & TPM_ACCESS_REQUEST_USE)
				m->active = true;
			if (v & TPM_ACCESS_ACTIVE_LOCALITY)
				m->active = false;
		} else if (addr == TPM_STS(0)) {
			if (v & TPM_STS_COMMAND_READY) {
				m->state = tis_model::READY;
				m->cmd_len = 0;
				m->ready_writes++;
			} else if ((v & TPM_STS_GO) && m->state == tis_model::RECEPTION) {
				m->tpm.last_code = tpm_hdr_code(m->cmd);
				memcpy(m->tpm.last_cmd, m->cmd, sizeof(m->tpm.last_cmd));
				if (m->tpm.tpm2)
					model_tpm2(&m->tpm, m->cmd);
				else
					model_tpm1(&m->tpm, m->cmd);
				m->tpm.sends++;
				m->state = tis_model::DONE;
				m->rsp_pos = 0;
			}
		} else if (addr == TPM_DATA_FIFO(0) && m->state != tis_model::DONE && m->cmd_len < sizeof(m->cmd)) {
			m->state = tis_model::RECEPTION;
			m->cmd[m->cmd_len++] = v;
		}
	}
	return 0;
}

int tis_read16(struct tpm_tis_data *d, u32 addr, u16 *result)
{
	*result = addr == TPM_DID_VID(0) ? (u16)to_tis_model(d)->did_vid : 0;
	return 0;
}

int tis_read32(struct tpm_tis_data *d, u32 addr, u32 *result)
{
	tis_model *m = to_tis_model(d);
	if (addr == TPM_DID_VID(0))
		*result = m->did_vid;
	else if (addr == TPM_INT_ENABLE(0))
		*result = m->int_enable;
	else if (addr == TPM_INTF_CAPS(0))
		*result = TPM_INTF_BURST_COUNT_STATIC;
	else if (addr == TPM_STS(0) && m->burst_fails && m->state == tis_model::DONE && m->rsp_pos >= TPM_HEADER_SIZE)
		return -ENODEV;
	else if (addr == TPM_STS(0))
		*result = tis_status(m) | (8u << 8); /* eight bytes a burst */
	else
		*result = 0;
	return 0;
}

int tis_write32(struct tpm_tis_data *d, u32 addr, u32 value)
{
	if (addr == TPM_INT_ENABLE(0))
		to_tis_model(d)->int_enable = value;
	return 0;
}

constinit const struct tpm_tis_phy_ops tis_model_ops = {
	.read_bytes = tis_read_bytes,
	.write_bytes = tis_write_bytes,
	.read16 = tis_read16,
	.read32 = tis_read32,
	.write32 = tis_write32,
};

/* A TIS chip on a platform device of its own, brought up by the TIS core. */
class TisChip {
public:
	TisChip(bool tpm2, u32 did_vid, bool never_valid = false)
	{
		m_ = static_cast<tis_model *>(kzalloc(sizeof(tis_model), GFP_KERNEL));
		if (!m_)
			return;
		m_->tpm.tpm2 = tpm2;
		m_->tpm.random_per_request = 16;
		m_->did_vid = did_vid;
		m_->never_valid = never_valid;
		m_->int_enable = TPM_GLOBAL_INT_ENABLE;
		pdev_ = platform_device_register_simple("tpm_tis_model", -1, nullptr, 0);
		if (IS_ERR(pdev_)) {
			pdev_ = nullptr;
			return;
		}
		rc_ = tpm_tis_core_init(&pdev_->dev, &m_->priv, -1, &tis_model_ops, nullptr);
	}
	~TisChip()
	{
		if (pdev_) {
			auto *chip = static_cast<struct tpm_chip *>(dev_get_drvdata(&pdev_->dev));
			if (rc_ == 0 && chip) {
				tpm_chip_unregister(chip);
				tpm_tis_remove(chip);
			}
			/* The device's release drops the chip (a managed reference). */
			platform_device_unregister(pdev_);
		}
		kfree(m_);
	}
	TisChip(const TisChip &) = delete;
	TisChip &operator=(const TisChip &) = delete;

	bool ok() const { return m_ && pdev_ && rc_ == 0; }
	int rc() const { return rc_; }
	tis_model *model() const { return m_; }
	struct device *dev() const { return &pdev_->dev; }
	struct tpm_chip *chip() const { return static_cast<struct tpm_chip *>(dev_get_drvdata(&pdev_->dev)); }

private:
	tis_model *m_ = nullptr;
	struct platform_device *pdev_ = nullptr;
	int rc_ = -ENODEV;
};

void tis_commands(struct ktest *t)
{
	for (bool tpm2 : BOTH_VERSIONS) {
		TisChip c(tpm2, 0x00011014);
		const char *name = tpm2 ? "2.0" : "1.2";
		KTEST_CASE_EQ(t, name, c.rc(), 0);
		KTEST_ASSERT(t, c.ok());
		struct tpm_chip *chip = c.chip();
		KTEST_CASE_EQ(t, name, !!(chip->flags & TPM_CHIP_FLAG_TPM2), tpm2);
		KTEST_CASE_EQ(t, name, c.model()->priv.manufacturer_id, 0x1014);
		/* Polled: no line was given. */
		KTEST_CASE_EQ(t, name, !!(chip->flags & TPM_CHIP_FLAG_IRQ), 0);
		/* The interrupt enable keeps the global switch off while polling. */
		KTEST_CASE_EQ(t, name, c.model()->int_enable & TPM_GLOBAL_INT_ENABLE, 0);

		const u32 num = (u32)chip->dev_num;
		u8 d[TPM_DIGEST_SIZE], got[TPM_DIGEST_SIZE], chain[40], expect[TPM_DIGEST_SIZE];
		for (int i = 0; i < TPM_DIGEST_SIZE; i++)
			d[i] = (u8)(3 * i);
		memset(chain, 0, 20);
		memcpy(chain + 20, d, 20);
		sha1_40(chain, expect);
		KTEST_CASE_EQ(t, name, tpm_pcr_extend(num, 7, d), 0);
		KTEST_CASE_EQ(t, name, tpm_pcr_read(num, 7, got), 0);
		KTEST_CASE_EQ(t, name, memcmp(got, expect, TPM_DIGEST_SIZE), 0);
		u8 out[40];
		KTEST_CASE_EQ(t, name, tpm_get_random(num, out, 40), 40);
	}
}

void tis_refusals(struct ktest *t)
{
	{
		/* The access register never valid: no TPM, and interrupts left off. */
		TisChip c(true, 0x00011014, true);
		KTEST_ASSERT(t, c.model());
		KTEST_EXPECT_EQ(t, c.rc(), -ENODEV);
		KTEST_EXPECT_EQ(t, c.model()->int_enable & TPM_GLOBAL_INT_ENABLE, 0);
	}

	TisChip c(true, 0x00011014);
	KTEST_ASSERT(t, c.ok());
	/* A response longer than the caller's buffer: -EIO, and the TPM is made ready again. */
	u8 buf[64] = {};
	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_GET_RANDOM);
	tpm_put_be16(buf + 10, 16); /* a 28-byte response */
	const unsigned int readies = c.model()->ready_writes;
	KTEST_EXPECT_EQ(t, tpm_transmit(c.chip(), buf, 20, 0), -EIO);
	KTEST_EXPECT(t, c.model()->ready_writes > readies);
	KTEST_EXPECT_EQ(t, c.model()->state, tis_model::READY);
	/* The rest of a response that cannot be read: -ETIME, and the TPM made ready. */
	c.model()->burst_fails = true;
	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_GET_RANDOM);
	tpm_put_be16(buf + 10, 16);
	KTEST_EXPECT_EQ(t, tpm_transmit(c.chip(), buf, sizeof(buf), 0), -ETIME);
	KTEST_EXPECT_EQ(t, c.model()->state, tis_model::READY);
	c.model()->burst_fails = false;
	/* And the next command goes through. */
	tpm_hdr_init(buf, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_GET_RANDOM);
	tpm_put_be16(buf + 10, 16);
	KTEST_EXPECT_EQ(t, tpm_transmit(c.chip(), buf, sizeof(buf), 0), 28);
}

/* The vendor whose reported timeouts are replaced by the driver's own. */
void tis_timeout_override(struct ktest *t)
{
	/* The model reports A 750, B 0, C 200, D 30 ms; a zero keeps the driver's default (B 2000 ms). */
	struct {
		const char *name;
		u32 did_vid;
		unsigned int c_ms, d_ms;
	} cases[] = {{"override", 0x32041114, 750, 750}, {"reported", 0x00011014, 200, 30}};
	for (auto &k : cases) {
		TisChip c(false, k.did_vid);
		KTEST_ASSERT(t, c.ok());
		struct tpm_chip *chip = c.chip();
		KTEST_CASE_EQ(t, k.name, chip->timeout_adjusted, true);
		KTEST_CASE_EQ(t, k.name, chip->timeout_a, msecs_to_jiffies(750));
		KTEST_CASE_EQ(t, k.name, chip->timeout_b, msecs_to_jiffies(2000));
		KTEST_CASE_EQ(t, k.name, chip->timeout_c, msecs_to_jiffies(k.c_ms));
		KTEST_CASE_EQ(t, k.name, chip->timeout_d, msecs_to_jiffies(k.d_ms));
	}
}

/* Suspend saves the TPM's state (a busy 1.2 is asked again), resume gives the chip back. */
void suspend_resume(struct ktest *t)
{
	{
		TisChip c(false, 0x00011014);
		KTEST_ASSERT(t, c.ok());
		c.model()->tpm.savestate_busy = 2;
		KTEST_EXPECT_EQ(t, tpm_pm_suspend(c.dev()), 0);
		KTEST_EXPECT_EQ(t, c.model()->tpm.savestates, 3);
		KTEST_EXPECT_EQ(t, tpm_tis_resume(c.dev()), 0);
		/* The self test after resume reads PCR 0. */
		KTEST_EXPECT_EQ(t, c.model()->tpm.last_code, TPM_ORD_PCRREAD);
	}
	TisChip c(true, 0x00011014);
	KTEST_ASSERT(t, c.ok());
	KTEST_EXPECT_EQ(t, tpm_pm_suspend(c.dev()), 0);
	KTEST_EXPECT_EQ(t, c.model()->tpm.last_code, TPM2_CC_SHUTDOWN);
	KTEST_EXPECT_EQ(t, tpm_get_be16(c.model()->tpm.last_cmd + 10), TPM2_SU_STATE);
	KTEST_EXPECT_EQ(t, tpm_tis_resume(c.dev()), 0);
}

/* A response nobody reads for a minute is thrown away; one read sooner is not. */
void unread_response_discarded(struct ktest *t)
{
	/* Two minutes of sleeping: only the counted-instruction boot, where idle time costs nothing, runs it. */
	if (!ktest_named("tpm_read_timeout"))
		KTEST_SKIP(t, "runs only in its counted-instruction boot");
	ModelChip c(true);
	KTEST_ASSERT(t, c.ok());
	const char *path = "/ktest_tpm_timeout";
	{
		KernelAccess ka;
		KTEST_ASSERT(t, do_mknodat(AT_FDCWD, path, S_IFCHR | 0600, user_dev(c.chip()->dev.devt)) == 0);
	}
	struct file *f = filp_open(path, O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	{
		KernelAccess ka;
		u8 cmd[12], rsp[64];
		loff_t pos = 0;
		tpm_hdr_init(cmd, TPM2_ST_NO_SESSIONS, 12, TPM2_CC_GET_RANDOM);
		tpm_put_be16(cmd + 10, 16);

		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, 12, &pos), 12);
		msleep(45 * 1000); /* long sleeps end late by the timer wheel's granularity */
		KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)rsp, sizeof(rsp), &pos), 28);

		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, 12, &pos), 12);
		msleep(75 * 1000);
		KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)rsp, sizeof(rsp), &pos), 0);
		/* Gone, it no longer blocks the next command. */
		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)cmd, 12, &pos), 12);
	}
	filp_close(f, nullptr);
	flush_delayed_fput();
	KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, path);
}

struct device_attribute *status_file(const struct attribute_group *grp, const char *name)
{
	for (struct attribute **a = grp->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

/*
 * The TPM 1.2 status files show what the TPM answered: a success whose
 * answer stops before the value (a capability without data, a ReadPubek of
 * a bare header) leaves the file empty as a failed command does, instead of
 * formatting what the buffer still held of the query (its sub-capability
 * size read as 4 PCRs or manufacturer 4, and flags read as enabled).
 */
void status_files_need_the_answer(struct ktest *t)
{
	ModelChip c(false);
	KTEST_ASSERT(t, c.ok());
	KTEST_ASSERT(t, c.chip()->groups_cnt > 0 && c.chip()->groups[0]->attrs);
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	static constexpr bool BOTH_ANSWERS[] = {false, true}; /* full, bare */
	static const char *const files[] = {"pubek", "pcrs", "enabled", "active", "owned", "temp_deactivated", "caps"};
	for (bool bare : BOTH_ANSWERS) {
		c.model()->bare_answers = bare;
		for (const char *name : files) {
			struct device_attribute *da = status_file(c.chip()->groups[0], name);
			KTEST_CASE_EQ(t, name, da != nullptr, true);
			if (!da)
				continue;
			const ssize_t n = da->show(&c.chip()->dev, da, buf);
			if (bare)
				KTEST_CASE_EQ(t, name, n, 0);
			else
				KTEST_CASE_EQ(t, name, n > 0, true);
		}
	}
	c.model()->bare_answers = false;
	/* The full answers' formats: 24 PCRs, the modulus 16 bytes a line. */
	struct device_attribute *da = status_file(c.chip()->groups[0], "pcrs");
	KTEST_EXPECT(t, da && da->show(&c.chip()->dev, da, buf) > 0 && strstr(buf, "PCR-23: ") != nullptr);
	da = status_file(c.chip()->groups[0], "pubek");
	KTEST_EXPECT(t, da && da->show(&c.chip()->dev, da, buf) > 0 &&
				strstr(buf, "Modulus length: 256\nModulus:\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n10 ") !=
					nullptr);
	/* The interrupt probe's query passes with a full answer; a bare one is no answer. */
	cap_t cap;
	KTEST_EXPECT_EQ(t, tpm_getcap(c.chip(), TPM_CAP_PROP_TIS_TIMEOUT, &cap, nullptr), 0);
	c.model()->bare_answers = true;
	KTEST_EXPECT_EQ(t, tpm_getcap(c.chip(), TPM_CAP_PROP_OWNER, &cap, nullptr), -EFAULT);
	c.model()->bare_answers = false;
	kfree(buf);
}

/*
 * The text log's names of firmware records: a text event below 1000 bytes
 * whole and in brackets (999 bytes needs more than 1000 bytes of room),
 * one of 1000 bytes as an empty pair; tagged events by id, with their first
 * 20 data bytes in hex for the ids that carry a digest.
 */
void event_log_names(struct ktest *t)
{
	constexpr size_t HEADER = 32;
	u8 *rec = static_cast<u8 *>(kzalloc(HEADER + 1000, GFP_KERNEL));
	char *name = static_cast<char *>(kmalloc(TPM_BIOS_EVENT_NAME_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, rec && name);
	auto put_le32 = [](u8 *p, u32 v) {
		for (int i = 0; i < 4; i++)
			p[i] = (u8)(v >> (8 * i));
	};

	const struct {
		const char *name;
		u32 type, size, tag; /* tag: the tagged event's id (type 6) */
		size_t expect_len;
		const char *expect_start, *expect_end;
	} cases[] = {
		{"action text of 999 bytes", 5, 999, 0, 1001, "[aaa", "aaa]"},
		{"action text of 1000 bytes", 5, 1000, 0, 2, "[]", "[]"},
		{"separator", 4, 4, 0, 6, "[aaaa]", "[aaaa]"},
		{"post code", 1, 0, 0, 11, "[POST CODE]", "[POST CODE]"},
		{"type past the table", 18, 8, 0, 2, "[]", "[]"},
		{"tagged event with a digest", 6, 28, 3, 52, "[POST BIOS 0102", "1314]"},
		{"tagged event without its digest", 6, 27, 3, 12, "[POST BIOS ]", "[POST BIOS ]"},
		{"tagged event by name", 6, 8, 1, 8, "[SMBIOS]", "[SMBIOS]"},
	};
	for (const auto &c : cases) {
		memset(rec, 0, HEADER + 1000);
		put_le32(rec + 4, c.type);
		put_le32(rec + 28, c.size);
		if (c.type == 6) {
			put_le32(rec + HEADER, c.tag);
			for (u32 i = 8; i < c.size; i++)
				rec[HEADER + i] = (u8)(i - 7);
		} else {
			memset(rec + HEADER, 'a', c.size);
		}
		tpm_bios_event_name(name, rec);
		const size_t len = strlen(name);
		KTEST_CASE_EQ(t, c.name, len, c.expect_len);
		KTEST_CASE_EQ(t, c.name, strncmp(name, c.expect_start, strlen(c.expect_start)), 0);
		const size_t end_len = strlen(c.expect_end);
		KTEST_CASE_EQ(t, c.name, len >= end_len && !strcmp(name + len - end_len, c.expect_end), true);
	}
	kfree(name);
	kfree(rec);
}

} // namespace

KTEST_SUITE(tpm_read_timeout, KTEST_CASE(unread_response_discarded));

KTEST_SUITE(tpm, KTEST_CASE(transmit_refusals), KTEST_CASE(chip_numbers), KTEST_CASE(pcr_extend_read),
	    KTEST_CASE(get_random), KTEST_CASE(startup), KTEST_CASE(timeouts), KTEST_CASE(withdrawn_chip),
	    KTEST_CASE(seal_refusals), KTEST_CASE(device_file), KTEST_CASE(tis_commands), KTEST_CASE(tis_refusals),
	    KTEST_CASE(tis_timeout_override), KTEST_CASE(suspend_resume),
	    KTEST_CASE(status_files_need_the_answer), KTEST_CASE(event_log_names));
