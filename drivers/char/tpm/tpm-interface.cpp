/*
 * The TPM command transport and the TPM 1.2 commands the system needs.
 * Every command of the stack goes through tpm_transmit: one buffer out to
 * the chip driver, the response back into the same buffer, with a wait
 * limit chosen from the command's ordinal. The operations by chip number
 * (PCR read and extend for the integrity code, random bytes, raw commands)
 * dispatch to the TPM 2.0 commands for a 2.0 chip.
 */
#define MODULE_PARAM_PREFIX "tpm."
#include "tpm.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/thread_info.h>

namespace {

/* A PCR extended with a zero digest before every suspend; 0 for none. */
constinit unsigned int suspend_pcr = 0;

constexpr u16 TPM_ST_CLEAR = 1;
constexpr size_t TPM_GETCAP_RESP_SIZE = 200;
constexpr size_t TPM_MAX_RANDOM = 128;
constexpr int TPM_RANDOM_TRIES = 6;

bool chip_is_tpm2(const struct tpm_chip *chip) { return chip->flags & TPM_CHIP_FLAG_TPM2; }

unsigned long usecs_to_ticks_up(unsigned long us)
{
	constexpr unsigned long US_PER_TICK = 1000000UL / HZ;
	return (us + US_PER_TICK - 1) / US_PER_TICK;
}

unsigned long ticks_to_usecs(unsigned long ticks) { return ticks * (1000000UL / HZ); }

u8 chip_status(struct tpm_chip *chip) { return chip->ops->status(chip); }

bool wait_for_tpm_stat_cond(struct tpm_chip *chip, u8 mask, bool check_cancel, bool *canceled)
{
	const u8 status = chip_status(chip);
	*canceled = false;
	if ((status & mask) == mask)
		return true;
	if (check_cancel && chip->ops->req_canceled(chip, status)) {
		*canceled = true;
		return true;
	}
	return false;
}

ssize_t tpm_startup(struct tpm_chip *chip, u16 startup_type)
{
	u8 buf[TPM_GETCAP_RESP_SIZE] = {};

	tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 12, TPM_ORD_STARTUP);
	tpm_put_be16(buf + 10, startup_type);
	return tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "attempting to start the TPM");
}

int tpm1_pcr_extend(struct tpm_chip *chip, int pcr_idx, const u8 *hash, const char *desc)
{
	u8 buf[34] = {};

	tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 34, TPM_ORD_PCR_EXTEND);
	tpm_put_be32(buf + 10, (u32)pcr_idx);
	memcpy(buf + 14, hash, TPM_DIGEST_SIZE);
	return (int)tpm_transmit_cmd(chip, buf, sizeof(buf), 0, desc);
}

/* The self test's budget of 100 ms attempts: the long duration, at least one attempt. */
unsigned int selftest_attempts(struct tpm_chip *chip)
{
	unsigned long d = chip->duration[TPM_LONG];
	if ((int)d <= 0)
		d = TPM_DEFAULT_DURATION_TICKS;
	const unsigned int n = jiffies_to_msecs(d) / TPM_TIMEOUT_RETRY;
	return n ? n : 1;
}

/*
 * The bytes of capability data an answer must hold to be one: the version
 * structures, the flag structures' tag up to the last flag read here
 * (`deactivated`; revisions of the TPM differ in how many flags follow),
 * a BOOL for the owner and one 32-bit word for any other property.
 */
u32 getcap_data_length(u32 subcap_id)
{
	switch (subcap_id) {
	case TPM_CAP_VERSION_1_1:
		return 4;
	case TPM_CAP_VERSION_1_2:
		return 6;
	case TPM_CAP_FLAG_PERM:
		return 5;
	case TPM_CAP_FLAG_VOL:
		return 3;
	case TPM_CAP_PROP_OWNER:
		return 1;
	default:
		return 4;
	}
}

} // namespace

module_param_named(suspend_pcr, suspend_pcr, uint, 0644);

extern "C" {

ssize_t tpm_transmit(struct tpm_chip *chip, u8 *buf, size_t bufsiz, unsigned int flags)
{
	if (bufsiz < TPM_HEADER_SIZE)
		return -EINVAL;
	if (bufsiz > TPM_BUFSIZE)
		bufsiz = TPM_BUFSIZE;

	const u32 count = tpm_hdr_length(buf);
	const u32 ordinal = tpm_hdr_code(buf);
	if (count == 0)
		return -ENODATA;
	if (count > bufsiz) {
		dev_err(&chip->dev, "invalid count value %x %zx\n", count, bufsiz);
		return -E2BIG;
	}

	if (!(flags & TPM_TRANSMIT_UNLOCKED))
		mutex_lock(&chip->tpm_mutex);

	ssize_t rc = chip->ops->send(chip, buf, count);
	if (rc < 0) {
		dev_err(&chip->dev, "tpm_transmit: tpm_send: error %zd\n", rc);
		goto out;
	}

	if (!(chip->flags & TPM_CHIP_FLAG_IRQ)) {
		const unsigned long stop = jiffies + (chip_is_tpm2(chip) ? tpm2_calc_ordinal_duration(chip, ordinal)
									 : tpm_calc_ordinal_duration(chip, ordinal));
		for (;;) {
			const u8 status = chip_status(chip);
			if ((status & chip->ops->req_complete_mask) == chip->ops->req_complete_val)
				break;
			if (chip->ops->req_canceled(chip, status)) {
				dev_err(&chip->dev, "Operation Canceled\n");
				rc = -ECANCELED;
				goto out;
			}
			msleep(TPM_TIMEOUT);
			if (time_after(jiffies, stop)) {
				chip->ops->cancel(chip);
				dev_err(&chip->dev, "Operation Timed out\n");
				rc = -ETIME;
				goto out;
			}
		}
	}

	rc = chip->ops->recv(chip, buf, bufsiz);
	if (rc < 0)
		dev_err(&chip->dev, "tpm_transmit: tpm_recv: error %zd\n", rc);
out:
	if (!(flags & TPM_TRANSMIT_UNLOCKED))
		mutex_unlock(&chip->tpm_mutex);
	return rc;
}

ssize_t tpm_transmit_cmd(struct tpm_chip *chip, void *cmd, size_t len, unsigned int flags, const char *desc)
{
	const ssize_t len_out = tpm_transmit(chip, static_cast<u8 *>(cmd), len, flags);
	if (len_out < 0)
		return len_out;
	if ((size_t)len_out < TPM_HEADER_SIZE)
		return -EFAULT;

	const u32 err = tpm_hdr_code(static_cast<u8 *>(cmd));
	if (err != 0 && desc)
		dev_err(&chip->dev, "A TPM error (%d) occurred %s\n", (int)err, desc);
	return err;
}

int wait_for_tpm_stat(struct tpm_chip *chip, u8 mask, unsigned long timeout, wait_queue_head_t *queue,
		      bool check_cancel)
{
	if ((chip_status(chip) & mask) == mask)
		return 0;

	const unsigned long stop = jiffies + timeout;

	if (chip->flags & TPM_CHIP_FLAG_IRQ) {
		for (;;) {
			const long left = (long)(stop - jiffies);
			if (left <= 0)
				return -ETIME;
			bool canceled = false;
			const long rc = wait_event_interruptible_timeout(
				*queue, wait_for_tpm_stat_cond(chip, mask, check_cancel, &canceled), left);
			if (rc > 0)
				return canceled ? -ECANCELED : 0;
			if (rc == -ERESTARTSYS && freezing(current)) {
				/* Freezing for suspend is no reason to give up the command. */
				clear_thread_flag(TIF_SIGPENDING);
				continue;
			}
			return -ETIME;
		}
	}

	do {
		msleep(TPM_TIMEOUT);
		if ((chip_status(chip) & mask) == mask)
			return 0;
	} while (time_before(jiffies, stop));
	return -ETIME;
}
EXPORT_SYMBOL_GPL(wait_for_tpm_stat);

unsigned long tpm_calc_ordinal_duration(struct tpm_chip *chip, u32 ordinal)
{
	return tpm::duration_ticks(tpm::tpm1_ordinal_class(ordinal), chip->duration);
}
EXPORT_SYMBOL_GPL(tpm_calc_ordinal_duration);

ssize_t tpm_getcap(struct tpm_chip *chip, u32 subcap_id, cap_t *cap, const char *desc)
{
	u8 buf[TPM_GETCAP_RESP_SIZE] = {};
	u32 len;

	tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 22, TPM_ORD_GET_CAP);
	if (subcap_id == TPM_CAP_VERSION_1_1 || subcap_id == TPM_CAP_VERSION_1_2) {
		tpm_put_be32(buf + 10, subcap_id);
		tpm_put_be32(buf + 14, 0);
		len = 18;
	} else {
		tpm_put_be32(buf + 10, (subcap_id == TPM_CAP_FLAG_PERM || subcap_id == TPM_CAP_FLAG_VOL)
					       ? TPM_CAP_FLAG
					       : TPM_CAP_PROP);
		tpm_put_be32(buf + 14, 4);
		tpm_put_be32(buf + 18, subcap_id);
		len = 22;
	}
	tpm_put_be32(buf + 2, len);

	const ssize_t rc = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, desc);
	if (rc != 0)
		return rc;
	/*
	 * A success without the capability's data holds none: past the answer
	 * the buffer still has the query's own words, which read as a value.
	 */
	const u32 answered = tpm_hdr_length(buf);
	if (answered < TPM_HEADER_SIZE + 4 + getcap_data_length(subcap_id))
		return -EFAULT;
	if (answered < 14 + TPM_CAP_DATA_SIZE)
		memset(buf + answered, 0, 14 + TPM_CAP_DATA_SIZE - answered);
	memcpy(cap->raw, buf + 14, TPM_CAP_DATA_SIZE);
	return 0;
}
EXPORT_SYMBOL_GPL(tpm_getcap);

int tpm_get_timeouts(struct tpm_chip *chip)
{
	if (chip_is_tpm2(chip)) {
		/* TPM 2.0 fixes these; nothing to ask. */
		chip->timeout_a = msecs_to_jiffies(750);
		chip->timeout_b = msecs_to_jiffies(2000);
		chip->timeout_c = msecs_to_jiffies(200);
		chip->timeout_d = msecs_to_jiffies(30);
		chip->duration[TPM_SHORT] = msecs_to_jiffies(20);
		chip->duration[TPM_MEDIUM] = msecs_to_jiffies(750);
		chip->duration[TPM_LONG] = msecs_to_jiffies(2000);
		return 0;
	}

	/* The full response is needed for its length: ask with a buffer of our own. */
	u8 buf[TPM_GETCAP_RESP_SIZE] = {};
	auto query = [&](u32 subcap, const char *desc) -> ssize_t {
		tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 22, TPM_ORD_GET_CAP);
		tpm_put_be32(buf + 10, TPM_CAP_PROP);
		tpm_put_be32(buf + 14, 4);
		tpm_put_be32(buf + 18, subcap);
		return tpm_transmit_cmd(chip, buf, sizeof(buf), 0, desc);
	};

	ssize_t rc = query(TPM_CAP_PROP_TIS_TIMEOUT, nullptr);
	if (rc == TPM_ERR_INVALID_POSTINIT) {
		dev_info(&chip->dev, "Issuing TPM_STARTUP");
		if (tpm_startup(chip, TPM_ST_CLEAR))
			return (int)rc;
		rc = query(TPM_CAP_PROP_TIS_TIMEOUT, nullptr);
	}

	if (rc) {
		dev_err(&chip->dev, "A TPM error (%zd) occurred attempting to determine the timeouts\n", rc);
	} else {
		if (tpm_hdr_code(buf) != 0 || tpm_hdr_length(buf) != 30)
			return -EINVAL;

		const unsigned long old[4] = {ticks_to_usecs(chip->timeout_a), ticks_to_usecs(chip->timeout_b),
					      ticks_to_usecs(chip->timeout_c), ticks_to_usecs(chip->timeout_d)};
		unsigned long reported[4], fin[4];
		for (int i = 0; i < 4; i++)
			reported[i] = fin[i] = tpm_get_be32(buf + 14 + 4 * i);

		if (chip->ops->update_timeouts)
			chip->timeout_adjusted = chip->ops->update_timeouts(chip, fin);
		chip->timeout_adjusted = tpm::adjust_timeouts(fin, old, chip->timeout_adjusted);

		if (chip->timeout_adjusted)
			dev_info(&chip->dev,
				 "[Hardware Error]: Adjusting reported timeouts: A %lu->%luus B %lu->%luus C "
				 "%lu->%luus D %lu->%luus\n",
				 reported[0], fin[0], reported[1], fin[1], reported[2], fin[2], reported[3], fin[3]);

		chip->timeout_a = usecs_to_ticks_up(fin[0]);
		chip->timeout_b = usecs_to_ticks_up(fin[1]);
		chip->timeout_c = usecs_to_ticks_up(fin[2]);
		chip->timeout_d = usecs_to_ticks_up(fin[3]);
	}

	rc = query(TPM_CAP_PROP_TIS_DURATION, "attempting to determine the durations");
	if (rc)
		return (int)rc;
	if (tpm_hdr_code(buf) != 0 || tpm_hdr_length(buf) != 26)
		return -EINVAL;

	chip->duration[TPM_SHORT] = usecs_to_ticks_up(tpm_get_be32(buf + 14));
	chip->duration[TPM_MEDIUM] = usecs_to_ticks_up(tpm_get_be32(buf + 18));
	chip->duration[TPM_LONG] = usecs_to_ticks_up(tpm_get_be32(buf + 22));

	/* Below 2 ticks: the TPM counted in milliseconds. */
	if (chip->duration[TPM_SHORT] < 2) {
		chip->duration[TPM_SHORT] = HZ;
		chip->duration[TPM_MEDIUM] *= 1000;
		chip->duration[TPM_LONG] *= 1000;
		chip->duration_adjusted = true;
		dev_info(&chip->dev, "Adjusting TPM timeout parameters.");
	}
	return 0;
}
EXPORT_SYMBOL_GPL(tpm_get_timeouts);

int tpm_pcr_read_dev(struct tpm_chip *chip, int pcr_idx, u8 *res_buf)
{
	u8 buf[30] = {};

	tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 14, TPM_ORD_PCRREAD);
	tpm_put_be32(buf + 10, (u32)pcr_idx);
	const ssize_t rc = tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "attempting to read a pcr value");
	if (rc != 0)
		return (int)rc;
	/* Without its digest the answer holds no value: what the buffer held is no PCR. */
	if (tpm_hdr_length(buf) < TPM_HEADER_SIZE + TPM_DIGEST_SIZE)
		return -EFAULT;
	memcpy(res_buf, buf + 10, TPM_DIGEST_SIZE);
	return 0;
}

int tpm_do_selftest(struct tpm_chip *chip)
{
	u8 buf[TPM_HEADER_SIZE] = {};
	u8 digest[TPM_DIGEST_SIZE];

	tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 10, TPM_ORD_CONTINUE_SELFTEST);
	int rc = (int)tpm_transmit_cmd(chip, buf, sizeof(buf), 0, "continue selftest");
	if (rc)
		return rc;

	const unsigned int loops = selftest_attempts(chip);
	for (unsigned int i = 0; i < loops; i++) {
		/* A PCR read fails while the self test still runs. */
		rc = tpm_pcr_read_dev(chip, 0, digest);
		if (rc == -ETIME) {
			dev_info(&chip->dev, "[Hardware Error]: TPM command timed out during continue self test");
			msleep(TPM_TIMEOUT_RETRY);
			continue;
		}
		if (rc == (int)TPM_ERR_DISABLED || rc == (int)TPM_ERR_DEACTIVATED) {
			dev_info(&chip->dev, "TPM is disabled/deactivated (0x%X)\n", rc);
			return 0;
		}
		if (rc != (int)TPM_WARN_DOING_SELFTEST)
			return rc;
		msleep(TPM_TIMEOUT_RETRY);
	}
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_do_selftest);

int tpm1_auto_startup(struct tpm_chip *chip)
{
	int rc = tpm_get_timeouts(chip);
	if (rc == 0) {
		rc = tpm_do_selftest(chip);
		if (rc)
			dev_err(&chip->dev, "TPM self test failed\n");
	}
	if (rc > 0)
		rc = -ENODEV;
	return rc;
}

int tpm_is_tpm2(u32 chip_num)
{
	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;
	const int rc = chip_is_tpm2(chip) ? 1 : 0;
	tpm_put_ops(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_is_tpm2);

int tpm_pcr_read(u32 chip_num, int pcr_idx, u8 *res_buf)
{
	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;
	const int rc = chip_is_tpm2(chip) ? tpm2_pcr_read(chip, pcr_idx, res_buf)
					  : tpm_pcr_read_dev(chip, pcr_idx, res_buf);
	tpm_put_ops(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_pcr_read);

int tpm_pcr_extend(u32 chip_num, int pcr_idx, const u8 *hash)
{
	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;
	const int rc = chip_is_tpm2(chip) ? tpm2_pcr_extend(chip, pcr_idx, hash)
					  : tpm1_pcr_extend(chip, pcr_idx, hash, "attempting extend a PCR value");
	tpm_put_ops(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_pcr_extend);

int tpm_send(u32 chip_num, void *cmd, size_t buflen)
{
	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;
	const int rc = (int)tpm_transmit_cmd(chip, cmd, buflen, 0, "attempting tpm_cmd");
	tpm_put_ops(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_send);

int tpm_get_random(u32 chip_num, u8 *out, size_t max)
{
	if (!out || max == 0 || max > TPM_MAX_RANDOM)
		return -EINVAL;

	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;

	if (chip_is_tpm2(chip)) {
		const int rc = tpm2_get_random(chip, out, max);
		tpm_put_ops(chip);
		return rc;
	}

	u8 buf[TPM_MAX_RANDOM + 18] = {};
	size_t total = 0;
	for (int tries = 0; tries < TPM_RANDOM_TRIES && total < max; tries++) {
		const size_t want = max - total;
		tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 14, TPM_ORD_GET_RANDOM);
		tpm_put_be32(buf + 10, (u32)want);
		if (tpm_transmit_cmd(chip, buf, want + 18, 0, "attempting get random"))
			break;
		/* Never more than asked for, nor more than the response holds. */
		size_t got = tpm_get_be32(buf + 10);
		const u32 rsp_len = tpm_hdr_length(buf);
		if (got > want)
			got = want;
		if (rsp_len < 14 + got)
			got = rsp_len > 14 ? rsp_len - 14 : 0;
		memcpy(out + total, buf + 14, got);
		total += got;
	}
	tpm_put_ops(chip);
	return total ? (int)total : -EIO;
}
EXPORT_SYMBOL_GPL(tpm_get_random);

int tpm_seal_trusted(u32 chip_num, struct trusted_key_payload *payload, struct trusted_key_options *options)
{
	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;
	const int rc = chip_is_tpm2(chip) ? tpm2_seal_trusted(chip, payload, options) : -ENODEV;
	tpm_put_ops(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_seal_trusted);

int tpm_unseal_trusted(u32 chip_num, struct trusted_key_payload *payload, struct trusted_key_options *options)
{
	struct tpm_chip *chip = tpm_chip_find_get((int)chip_num);
	if (chip == nullptr)
		return -ENODEV;
	const int rc = chip_is_tpm2(chip) ? tpm2_unseal_trusted(chip, payload, options) : -ENODEV;
	tpm_put_ops(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_unseal_trusted);

int tpm_pm_suspend(struct device *dev)
{
	auto *chip = static_cast<struct tpm_chip *>(dev_get_drvdata(dev));
	if (chip == nullptr)
		return -ENODEV;

	if (chip_is_tpm2(chip)) {
		tpm2_shutdown(chip, TPM2_SU_STATE);
		return 0;
	}

	if (suspend_pcr) {
		const u8 dummy[TPM_DIGEST_SIZE] = {};
		(void)tpm1_pcr_extend(chip, (int)suspend_pcr, dummy, "extending dummy pcr before suspend");
	}

	u8 buf[TPM_HEADER_SIZE] = {};
	int rc = 0;
	int try_n;
	for (try_n = 0; try_n < TPM_RETRY; try_n++) {
		tpm_hdr_init(buf, TPM_TAG_RQU_COMMAND, 10, TPM_ORD_SAVESTATE);
		rc = (int)tpm_transmit_cmd(chip, buf, sizeof(buf), 0, nullptr);
		/* A TPM busy with an earlier command's side work answers "retry". */
		if (rc != (int)TPM_WARN_RETRY)
			break;
		msleep(TPM_TIMEOUT_RETRY);
	}

	if (rc)
		dev_err(&chip->dev, "Error (%d) sending savestate before suspend\n", rc);
	else if (try_n > 0)
		dev_warn(&chip->dev, "TPM savestate took %dms\n", try_n * TPM_TIMEOUT_RETRY);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_pm_suspend);

int tpm_pm_resume(struct device *dev)
{
	return dev_get_drvdata(dev) ? 0 : -ENODEV;
}
EXPORT_SYMBOL_GPL(tpm_pm_resume);

} // extern "C"
