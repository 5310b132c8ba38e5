/*
 * The TIS FIFO protocol, for TPM 1.2 and 2.0 alike: localities, the status
 * register, burst counts, the data FIFO, interrupts and their probing, and
 * the iTPM quirk. The driver keeps locality 0 only while a command is in
 * flight: the send takes it and the receive (or a failed send) gives it up.
 */
#include "tpm_tis_core.h"
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/interrupt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/thread_info.h>

namespace {

// Four replacement timeouts in microseconds for one chip, matched on the whole 32-bit DID_VID
// register. The TIS constants are milliseconds, hence the factor of 1000.
struct tis_vendor_timeout_override {
	u32 did_vid;
	unsigned long timeout_us[4];
};

constexpr tis_vendor_timeout_override VENDOR_TIMEOUT_OVERRIDE[] = {
	/* Atmel 3204 */
	{0x32041114, {TIS_SHORT_TIMEOUT * 1000, TIS_LONG_TIMEOUT * 1000, TIS_SHORT_TIMEOUT * 1000,
		      TIS_SHORT_TIMEOUT * 1000}},
};

// The interrupt sources switched on at init and at resume. The global enable bit is left out
// because it is set separately, once a line is to be used.
constexpr u32 TIS_INT_MASK_DEFAULT =
	TPM_INTF_CMD_READY_INT | TPM_INTF_LOCALITY_CHANGE_INT | TPM_INTF_DATA_AVAIL_INT | TPM_INTF_STS_VALID_INT;

// The private data hangs on the chip's own device, where tpm_tis_core_init() puts it; the bus
// device's driver data is the chip instead.
struct tpm_tis_data *chip_priv(struct tpm_chip *chip)
{
	return static_cast<struct tpm_tis_data *>(dev_get_drvdata(&chip->dev));
}

// Polls until the access register marks its contents as valid. A read error ends the wait at once
// and counts as no TPM.
bool wait_startup(struct tpm_chip *chip, int l)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	const unsigned long stop = jiffies + chip->timeout_a;

	do {
		u8 access;
		if (tpm_tis_read8(priv, TPM_ACCESS(l), &access) < 0)
			return false;
		if (access & TPM_ACCESS_VALID)
			return true;
		msleep(TPM_TIMEOUT);
	} while (time_before(jiffies, stop));
	return false;
}

// Returns l when that locality is active, otherwise -1 or the read error, so callers test for >=
// 0. It is more than a test: success also makes l the locality whose registers the rest of the
// driver uses.
int check_locality(struct tpm_chip *chip, int l)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u8 access;

	const int rc = tpm_tis_read8(priv, TPM_ACCESS(l), &access);
	if (rc < 0)
		return rc;
	if ((access & (TPM_ACCESS_ACTIVE_LOCALITY | TPM_ACCESS_VALID)) ==
	    (TPM_ACCESS_ACTIVE_LOCALITY | TPM_ACCESS_VALID)) {
		priv->locality = l;
		return l;
	}
	return -1;
}

// Unless forced, this gives the locality up only when another one has a request pending. Otherwise
// it stays active, and the next request_locality() can succeed on its first check. Writing the
// active bit is what releases it. priv->locality keeps its value, so register addresses built from
// it stay usable.
void release_locality(struct tpm_chip *chip, int l, bool force)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u8 access;

	if (tpm_tis_read8(priv, TPM_ACCESS(l), &access) < 0)
		return;
	if (force || (access & (TPM_ACCESS_REQUEST_PENDING | TPM_ACCESS_VALID)) ==
			     (TPM_ACCESS_REQUEST_PENDING | TPM_ACCESS_VALID))
		tpm_tis_write8(priv, TPM_ACCESS(l), TPM_ACCESS_ACTIVE_LOCALITY);
}

int request_locality(struct tpm_chip *chip, int l)
{
	struct tpm_tis_data *priv = chip_priv(chip);

	if (check_locality(chip, l) >= 0)
		return l;
	if (tpm_tis_write8(priv, TPM_ACCESS(l), TPM_ACCESS_REQUEST_USE) < 0)
		return -1;

	const unsigned long stop = jiffies + chip->timeout_a;
	if (chip->flags & TPM_CHIP_FLAG_IRQ) {
		// The freezer wakes sleepers through the signal flag. It is cleared here, or the next wait
		// would return at once, and the remaining time is worked out anew from the fixed stop, so
		// freezing does not extend the limit. A real signal or a timeout gives -1.
		for (;;) {
			const long left = (long)(stop - jiffies);
			if (left <= 0)
				return -1;
			const long rc = wait_event_interruptible_timeout(priv->int_queue, check_locality(chip, l) >= 0,
									 left);
			if (rc > 0)
				return l;
			if (rc == -ERESTARTSYS && freezing(current)) {
				clear_thread_flag(TIF_SIGPENDING);
				continue;
			}
			return -1;
		}
	}
	do {
		if (check_locality(chip, l) >= 0)
			return l;
		msleep(TPM_TIMEOUT);
	} while (time_before(jiffies, stop));
	return -1;
}

u8 tpm_tis_status(struct tpm_chip *chip)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u8 status;

	// A failed read looks like a status with no bits set, so callers see a TPM that is not ready
	// and has no data.
	if (tpm_tis_read8(priv, TPM_STS(priv->locality), &status) < 0)
		return 0;
	return status;
}

void tpm_tis_ready(struct tpm_chip *chip)
{
	struct tpm_tis_data *priv = chip_priv(chip);

	/* Also aborts a command the TPM is still working on. */
	tpm_tis_write8(priv, TPM_STS(priv->locality), TPM_STS_COMMAND_READY);
}

// The burst count, the number of bytes the FIFO can take or give now, is in bits 8 to 23 of the
// status register: 0x00000890 gives 8. Zero means not yet, so it is polled until the timeout,
// which is timeout_a for TPM 2.0 and timeout_d for 1.2.
int get_burstcount(struct tpm_chip *chip)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	const unsigned long stop =
		jiffies + ((chip->flags & TPM_CHIP_FLAG_TPM2) ? chip->timeout_a : chip->timeout_d);

	do {
		u32 value;
		const int rc = tpm_tis_read32(priv, TPM_STS(priv->locality), &value);
		if (rc < 0)
			return rc;
		const int burstcnt = (int)((value >> 8) & 0xFFFF);
		if (burstcnt)
			return burstcnt;
		msleep(TPM_TIMEOUT);
	} while (time_before(jiffies, stop));
	return -EBUSY;
}

// Returns the bytes read, which are fewer than count when the wait for data fails, so callers must
// compare. Only a failed burst count or FIFO read gives a negative value. With 14 bytes wanted and
// a burst count of 8, it reads 8 and then 6.
int recv_data(struct tpm_chip *chip, u8 *buf, size_t count)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	size_t size = 0;

	while (size < count && wait_for_tpm_stat(chip, TPM_STS_DATA_AVAIL | TPM_STS_VALID, chip->timeout_c,
						 &priv->read_queue, true) == 0) {
		const int burstcnt = get_burstcount(chip);
		if (burstcnt < 0) {
			dev_err(&chip->dev, "Unable to read burstcount\n");
			return burstcnt;
		}
		size_t n = count - size;
		if ((size_t)burstcnt < n)
			n = (size_t)burstcnt;
		const int rc = priv->phy_ops->read_bytes(priv, TPM_DATA_FIFO(priv->locality), (u16)n, buf + size);
		if (rc < 0)
			return rc;
		size += n;
	}
	return (int)size;
}

int tpm_tis_recv(struct tpm_chip *chip, u8 *buf, size_t count)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	int size = 0;
	u32 expected;

	if (count < TPM_HEADER_SIZE) {
		size = -EIO;
		goto out;
	}

	// The header is read on its own because it holds the total length, which must be known before
	// the rest can be asked for.
	size = recv_data(chip, buf, TPM_HEADER_SIZE);
	if (size < (int)TPM_HEADER_SIZE) {
		dev_err(&chip->dev, "Unable to read header\n");
		goto out;
	}

	expected = tpm_hdr_length(buf);
	/* Shorter than its own header, or longer than the buffer: no response to trust. */
	if (expected > count || expected < TPM_HEADER_SIZE) {
		size = -EIO;
		goto out;
	}

	{
		/* A failed read of the rest is a short response, not a count to add. */
		const int rest = recv_data(chip, buf + TPM_HEADER_SIZE, expected - TPM_HEADER_SIZE);
		size = rest < 0 ? rest : size + rest;
	}
	// The sign is tested first: cast to u32, a negative size would look like a very long response.
	if (size < 0 || (u32)size < expected) {
		dev_err(&chip->dev, "Unable to read remainder of result\n");
		size = -ETIME;
		goto out;
	}

	(void)wait_for_tpm_stat(chip, TPM_STS_VALID, chip->timeout_c, &priv->int_queue, false);
	// Data still waiting after the announced length means that the header and the FIFO disagree,
	// so the whole response is refused.
	if (tpm_tis_status(chip) & TPM_STS_DATA_AVAIL) {
		dev_err(&chip->dev, "Error left over data\n");
		size = -EIO;
		goto out;
	}

out:
	// All paths end here, good or bad. Going back to ready drops what is left of the response, and
	// it comes before the release because it needs the locality.
	tpm_tis_ready(chip);
	release_locality(chip, priv->locality, false);
	return size;
}

/*
 * Writes the command into the FIFO, all but the last byte in bursts, each
 * followed by a check that the TPM still expects data, then the last byte,
 * after which it must not.
 */
int tpm_tis_send_data(struct tpm_chip *chip, const u8 *buf, size_t len)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	int rc;
	size_t count = 0;
	const bool itpm = priv->flags & TPM_TIS_ITPM_POSSIBLE;

	if (request_locality(chip, 0) < 0)
		return -EBUSY;

	// A TPM that is not ready may still hold an earlier command or response; asking for ready
	// clears that before the first byte is written.
	if (!(tpm_tis_status(chip) & TPM_STS_COMMAND_READY)) {
		tpm_tis_ready(chip);
		if (wait_for_tpm_stat(chip, TPM_STS_COMMAND_READY, chip->timeout_b, &priv->int_queue, false) < 0) {
			rc = -ETIME;
			goto out_err;
		}
	}

	// len must be at least 1, since len - 1 is unsigned. A 10-byte command with a burst count of 8
	// goes out as 8 bytes, then 1, and the tenth is written after the loop.
	while (count < len - 1) {
		const int burstcnt = get_burstcount(chip);
		if (burstcnt < 0) {
			dev_err(&chip->dev, "Unable to read burstcount\n");
			rc = burstcnt;
			goto out_err;
		}
		size_t n = len - count - 1;
		if ((size_t)burstcnt < n)
			n = (size_t)burstcnt;
		rc = priv->phy_ops->write_bytes(priv, TPM_DATA_FIFO(priv->locality), (u16)n, buf + count);
		if (rc < 0)
			goto out_err;
		count += n;

		(void)wait_for_tpm_stat(chip, TPM_STS_VALID, chip->timeout_c, &priv->int_queue, false);
		// If the TPM expects no more data here, it takes the command for complete although at
		// least one byte is still to come.
		if (!itpm && !(tpm_tis_status(chip) & TPM_STS_DATA_EXPECT)) {
			rc = -EIO;
			goto out_err;
		}
	}

	rc = tpm_tis_write8(priv, TPM_DATA_FIFO(priv->locality), buf[count]);
	if (rc < 0)
		goto out_err;
	(void)wait_for_tpm_stat(chip, TPM_STS_VALID, chip->timeout_c, &priv->int_queue, false);
	if (!itpm && (tpm_tis_status(chip) & TPM_STS_DATA_EXPECT)) {
		rc = -EIO;
		goto out_err;
	}
	// On success the locality is kept, because the go bit and the response still need it.
	return 0;

out_err:
	tpm_tis_ready(chip);
	release_locality(chip, priv->locality, false);
	return rc;
}

// Masks interrupts in the TPM before the line loses its handler. priv->irq must hold the requested
// line when this is called. Clearing the chip flag puts later commands on the polling path.
void disable_interrupts(struct tpm_chip *chip)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u32 intmask;

	if (tpm_tis_read32(priv, TPM_INT_ENABLE(priv->locality), &intmask) < 0)
		intmask = 0;
	intmask &= ~TPM_GLOBAL_INT_ENABLE;
	tpm_tis_write32(priv, TPM_INT_ENABLE(priv->locality), intmask);

	devm_free_irq(chip->dev.parent, (unsigned int)priv->irq, chip);
	priv->irq = 0;
	chip->flags &= ~TPM_CHIP_FLAG_IRQ;
}

int tpm_tis_send_main(struct tpm_chip *chip, u8 *buf, size_t len)
{
	struct tpm_tis_data *priv = chip_priv(chip);

	int rc = tpm_tis_send_data(chip, buf, len);
	if (rc < 0)
		return rc;

	rc = tpm_tis_write8(priv, TPM_STS(priv->locality), TPM_STS_GO);
	if (rc < 0)
		goto out_err;

	// With interrupts the wait for the response happens here, limited by the duration of this
	// command's ordinal. Without them the function returns as soon as the command has been
	// started, and waiting is left to the caller.
	if (chip->flags & TPM_CHIP_FLAG_IRQ) {
		const u32 ordinal = tpm_hdr_code(buf);
		const unsigned long dur = (chip->flags & TPM_CHIP_FLAG_TPM2) ? tpm2_calc_ordinal_duration(chip, ordinal)
									     : tpm_calc_ordinal_duration(chip, ordinal);
		if (wait_for_tpm_stat(chip, TPM_STS_DATA_AVAIL | TPM_STS_VALID, dur, &priv->read_queue, false) < 0) {
			rc = -ETIME;
			goto out_err;
		}
	}
	return (int)len;

out_err:
	tpm_tis_ready(chip);
	release_locality(chip, priv->locality, false);
	return rc;
}

int tpm_tis_send(struct tpm_chip *chip, u8 *buf, size_t len)
{
	struct tpm_tis_data *priv = chip_priv(chip);

	if (!(chip->flags & TPM_CHIP_FLAG_IRQ) || priv->irq_tested)
		return tpm_tis_send_main(chip, buf, len);

	/* The first command tests the line: it runs polled, and an interrupt must turn up meanwhile. */
	const int irq = priv->irq;
	// With the flag cleared the command does not depend on the line under test, so a dead line
	// cannot make it time out.
	priv->irq = 0;
	chip->flags &= ~TPM_CHIP_FLAG_IRQ;
	const int rc = tpm_tis_send_main(chip, buf, len);
	// Restored before the outcome is judged, because disable_interrupts() frees the line stored in
	// priv->irq.
	priv->irq = irq;
	chip->flags |= TPM_CHIP_FLAG_IRQ;
	// Gives a handler thread that has not run yet a last chance to set irq_tested.
	if (!priv->irq_tested)
		msleep(1);
	if (!priv->irq_tested)
		disable_interrupts(chip);
	priv->irq_tested = true;
	return rc;
}

// Returns true only when the table has replaced all four values. For an unknown chip or a failed
// read timeout_cap stays untouched.
bool tpm_tis_update_timeouts(struct tpm_chip *chip, unsigned long *timeout_cap)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u32 did_vid;

	if (tpm_tis_read32(priv, TPM_DID_VID(0), &did_vid) < 0)
		return false;
	for (const tis_vendor_timeout_override &o : VENDOR_TIMEOUT_OVERRIDE) {
		if (o.did_vid != did_vid)
			continue;
		for (int i = 0; i < 4; i++)
			timeout_cap[i] = o.timeout_us[i];
		return true;
	}
	return false;
}

/* An iTPM keeps asking for data after the last byte: it needs the data-expect checks off. */
int probe_itpm(struct tpm_chip *chip)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	static const u8 cmd_getticks[] = {0x00, 0xc1, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0xf1};
	u16 vendor;

	if (priv->phy_ops->read16(priv, TPM_DID_VID(0), &vendor) < 0)
		return -ENODEV;
	if (vendor != 0x8086)
		return 0;

	// The command is only written, never started, so this tests the handshake alone. The first try
	// runs with the data-expect checks on. If it fails, the flag turns them off for a second try,
	// and stays set when that one passes.
	int rc = tpm_tis_send_data(chip, cmd_getticks, sizeof(cmd_getticks));
	if (rc == 0)
		goto out;

	tpm_tis_ready(chip);
	release_locality(chip, priv->locality, false);

	priv->flags |= TPM_TIS_ITPM_POSSIBLE;
	rc = tpm_tis_send_data(chip, cmd_getticks, sizeof(cmd_getticks));
	if (rc == 0)
		dev_info(&chip->dev, "Detected an iTPM.\n");
	else
		rc = -ENODEV;
out:
	tpm_tis_ready(chip);
	release_locality(chip, priv->locality, false);
	return rc;
}

// What the status register shows after a cancel depends on the manufacturer. Whole values are
// compared, not single bits: valid together with command-ready counts for 0x1050 and 0x104a, but
// not for the default, which wants command-ready alone.
bool tpm_tis_req_canceled(struct tpm_chip *chip, u8 status)
{
	switch (chip_priv(chip)->manufacturer_id) {
	case 0x1050:
		return status == TPM_STS_VALID || status == (TPM_STS_VALID | TPM_STS_COMMAND_READY);
	case 0x104a:
		return status == (TPM_STS_VALID | TPM_STS_COMMAND_READY);
	default:
		return status == TPM_STS_COMMAND_READY;
	}
}

// Requested without a primary handler, so it runs in a thread, and as a one-shot interrupt, so the
// line stays masked until it returns. A zero status means that another device on the line raised
// the interrupt.
irqreturn_t tis_int_handler(int dummy, void *dev_id)
{
	auto *chip = static_cast<struct tpm_chip *>(dev_id);
	struct tpm_tis_data *priv = chip_priv(chip);
	u32 interrupt;

	if (tpm_tis_read32(priv, TPM_INT_STATUS(priv->locality), &interrupt) < 0)
		return IRQ_NONE;
	if (interrupt == 0)
		return IRQ_NONE;

	// The sign tpm_tis_send() looks for when it decides whether the line works.
	priv->irq_tested = true;
	if (interrupt & TPM_INTF_DATA_AVAIL_INT)
		wake_up_interruptible(&priv->read_queue);
	// check_locality() records the first active locality from 0 to 4 in priv->locality, so the
	// register accesses below already use it.
	if (interrupt & TPM_INTF_LOCALITY_CHANGE_INT)
		for (int i = 0; i < 5; i++)
			if (check_locality(chip, i) >= 0)
				break;
	if (interrupt & (TPM_INTF_LOCALITY_CHANGE_INT | TPM_INTF_STS_VALID_INT | TPM_INTF_CMD_READY_INT))
		wake_up_interruptible(&priv->int_queue);

	/* Clear them, and read back so that the posted write is done before we return. */
	if (tpm_tis_write32(priv, TPM_INT_STATUS(priv->locality), interrupt) < 0)
		return IRQ_NONE;
	tpm_tis_read32(priv, TPM_INT_STATUS(priv->locality), &interrupt);
	return IRQ_HANDLED;
}

/* 0: the line works; 1: it does not (the vector is restored); negative: a register failed. */
int tpm_tis_probe_irq_single(struct tpm_chip *chip, u32 intmask, unsigned long flags, int irq)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u8 original_int_vec;
	u32 int_status;
	int rc;

	if (devm_request_threaded_irq(chip->dev.parent, (unsigned int)irq, nullptr, tis_int_handler,
				      flags | IRQ_REQ_ONESHOT, dev_name(&chip->dev), chip) != 0) {
		dev_info(&chip->dev, "Unable to request irq: %d for probe\n", irq);
		return -1;
	}
	priv->irq = irq;

	rc = tpm_tis_read8(priv, TPM_INT_VECTOR(priv->locality), &original_int_vec);
	if (rc < 0)
		return rc;
	rc = tpm_tis_write8(priv, TPM_INT_VECTOR(priv->locality), (u8)irq);
	if (rc < 0)
		return rc;
	// Writing the set bits back clears them, so that an event from before the test is not taken
	// for proof that the line works.
	rc = tpm_tis_read32(priv, TPM_INT_STATUS(priv->locality), &int_status);
	if (rc < 0)
		return rc;
	rc = tpm_tis_write32(priv, TPM_INT_STATUS(priv->locality), int_status);
	if (rc < 0)
		return rc;
	rc = tpm_tis_write32(priv, TPM_INT_ENABLE(priv->locality), intmask | TPM_GLOBAL_INT_ENABLE);
	if (rc < 0)
		return rc;

	// The two settings together steer the next command onto the testing path of tpm_tis_send().
	priv->irq_tested = false;
	chip->flags |= TPM_CHIP_FLAG_IRQ;

	/* The send path finds the line untested and tests it with this command. */
	if (chip->flags & TPM_CHIP_FLAG_TPM2) {
		u32 value;
		rc = (int)tpm2_get_tpm_pt(chip, 0x100, &value, "attempting to generate an interrupt");
	} else {
		cap_t cap;
		rc = (int)tpm_getcap(chip, TPM_CAP_PROP_TIS_TIMEOUT, &cap, "attempting to generate an interrupt");
	}
	// Only negative values stop here. A positive error code from the TPM still means that the
	// command was sent, which is all the test needs.
	if (rc < 0)
		return rc;

	// The flag is gone if no interrupt arrived, since the send path then called
	// disable_interrupts(), which also freed the line.
	if (!(chip->flags & TPM_CHIP_FLAG_IRQ)) {
		rc = tpm_tis_write8(priv, TPM_INT_VECTOR(priv->locality), original_int_vec);
		if (rc < 0)
			return rc;
		return 1;
	}
	return 0;
}

void tpm_tis_probe_irq(struct tpm_chip *chip, u32 intmask)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	u8 original_int_vec;

	if (tpm_tis_read8(priv, TPM_INT_VECTOR(priv->locality), &original_int_vec) < 0)
		return;

	if (!original_int_vec) {
		for (int i = 3; i <= 15; i++)
			if (!tpm_tis_probe_irq_single(chip, intmask, 0, i))
				return;
	} else {
		tpm_tis_probe_irq_single(chip, intmask, 0, original_int_vec);
	}
}

constinit const struct tpm_class_ops tpm_tis = {
	.flags = TPM_OPS_AUTO_STARTUP,
	.req_complete_mask = TPM_STS_DATA_AVAIL | TPM_STS_VALID,
	.req_complete_val = TPM_STS_DATA_AVAIL | TPM_STS_VALID,
	.req_canceled = tpm_tis_req_canceled,
	.recv = tpm_tis_recv,
	.send = tpm_tis_send,
	.cancel = tpm_tis_ready,
	.status = tpm_tis_status,
	.update_timeouts = tpm_tis_update_timeouts,
};

struct cap_line {
	u32 bit;
	const char *text;
};

constexpr cap_line CAP_LINES[] = {
	{TPM_INTF_BURST_COUNT_STATIC, "\tBurst Count Static\n"},
	{TPM_INTF_CMD_READY_INT, "\tCommand Ready Int Support\n"},
	{TPM_INTF_INT_EDGE_FALLING, "\tInterrupt Edge Falling\n"},
	{TPM_INTF_INT_EDGE_RISING, "\tInterrupt Edge Rising\n"},
	{TPM_INTF_INT_LEVEL_LOW, "\tInterrupt Level Low\n"},
	{TPM_INTF_INT_LEVEL_HIGH, "\tInterrupt Level High\n"},
	{TPM_INTF_LOCALITY_CHANGE_INT, "\tLocality Change Int Support\n"},
	{TPM_INTF_STS_VALID_INT, "\tSts Valid Int Support\n"},
	{TPM_INTF_DATA_AVAIL_INT, "\tData Avail Int Support\n"},
};

} // namespace

extern "C" {

void tpm_tis_remove(struct tpm_chip *chip)
{
	struct tpm_tis_data *priv = chip_priv(chip);
	const u32 reg = TPM_INT_ENABLE(priv->locality);
	u32 interrupt;

	// If the register cannot be read, 0 is written below, which masks all sources and not just the
	// global bit.
	if (tpm_tis_read32(priv, reg, &interrupt) < 0)
		interrupt = 0;
	tpm_tis_write32(priv, reg, ~TPM_GLOBAL_INT_ENABLE & interrupt);
	// Forced, because the driver is done with the TPM and must let go even when no other locality
	// is asking.
	release_locality(chip, priv->locality, true);
}
EXPORT_SYMBOL_GPL(tpm_tis_remove);

int tpm_tis_core_init(struct device *dev, struct tpm_tis_data *priv, int irq, const struct tpm_tis_phy_ops *phy_ops,
		      void *acpi_dev_handle)
{
	u32 vendor, intfcaps, intmask;
	u8 rid;
	int rc;

	struct tpm_chip *chip = tpmm_chip_alloc(dev, &tpm_tis);
	if (IS_ERR(chip))
		return (int)PTR_ERR(chip);

	chip->acpi_dev_handle = acpi_dev_handle;
	chip->timeout_a = msecs_to_jiffies(TIS_SHORT_TIMEOUT);
	chip->timeout_b = msecs_to_jiffies(TIS_LONG_TIMEOUT);
	chip->timeout_c = msecs_to_jiffies(TIS_SHORT_TIMEOUT);
	chip->timeout_d = msecs_to_jiffies(TIS_SHORT_TIMEOUT);
	priv->phy_ops = phy_ops;
	// chip_priv() works only from here on, and the register helpers need phy_ops, so both are set
	// before the first access. The timeouts above serve the waits that come before
	// tpm_get_timeouts().
	dev_set_drvdata(&chip->dev, priv);

	if (!wait_startup(chip, 0)) {
		rc = -ENODEV;
		goto out_err;
	}

	/* Interrupts stay off until a line has been found that works. */
	rc = tpm_tis_read32(priv, TPM_INT_ENABLE(priv->locality), &intmask);
	if (rc < 0)
		goto out_err;
	intmask |= TIS_INT_MASK_DEFAULT;
	intmask &= ~TPM_GLOBAL_INT_ENABLE;
	tpm_tis_write32(priv, TPM_INT_ENABLE(priv->locality), intmask);

	if (request_locality(chip, 0) != 0) {
		rc = -ENODEV;
		goto out_err;
	}

	rc = tpm2_probe(chip);
	if (rc)
		goto out_err;

	rc = tpm_tis_read32(priv, TPM_DID_VID(0), &vendor);
	if (rc < 0)
		goto out_err;
	// The low half of DID_VID is kept for tpm_tis_req_canceled(); the high half is the device id
	// printed below.
	priv->manufacturer_id = (u16)vendor;

	rc = tpm_tis_read8(priv, TPM_RID(0), &rid);
	if (rc < 0)
		goto out_err;

	dev_info(dev, "%s TPM (device-id 0x%X, rev-id %d)\n", (chip->flags & TPM_CHIP_FLAG_TPM2) ? "2.0" : "1.2",
		 vendor >> 16, rid);

	// When the bus glue has already set the flag, the checks are off and there is nothing left to
	// find out.
	if (!(priv->flags & TPM_TIS_ITPM_POSSIBLE)) {
		rc = probe_itpm(chip);
		if (rc < 0)
			goto out_err;
	}

	rc = tpm_tis_read32(priv, TPM_INTF_CAPS(priv->locality), &intfcaps);
	if (rc < 0)
		goto out_err;
	dev_dbg(dev, "TPM interface capabilities (0x%x):\n", intfcaps);
	for (const cap_line &c : CAP_LINES)
		if (intfcaps & c.bit)
			dev_dbg(dev, "%s", c.text);

	if (tpm_get_timeouts(chip)) {
		dev_err(dev, "Could not get TPM timeouts and durations\n");
		rc = -ENODEV;
		goto out_err;
	}

	// Both queues must be ready before a line is requested, because the handler wakes them. Until
	// then the chip has no IRQ flag, and request_locality() polls.
	init_waitqueue_head(&priv->read_queue);
	init_waitqueue_head(&priv->int_queue);
	if (irq != -1) {
		if (irq) {
			// The return value is not needed, as the IRQ flag tells whether the line works. A line
			// given by the bus may be shared, while the probed ones are requested without that.
			tpm_tis_probe_irq_single(chip, intmask, IRQ_REQ_SHARED, irq);
			if (!(chip->flags & TPM_CHIP_FLAG_IRQ))
				dev_err(&chip->dev, "[Firmware Bug]: TPM interrupt not working, polling instead\n");
		} else {
			tpm_tis_probe_irq(chip, intmask);
		}
	}

	return tpm_chip_register(chip);

out_err:
	tpm_tis_remove(chip);
	return rc;
}
EXPORT_SYMBOL_GPL(tpm_tis_core_init);

int tpm_tis_resume(struct device *dev)
{
	auto *chip = static_cast<struct tpm_chip *>(dev_get_drvdata(dev));

	if (chip->flags & TPM_CHIP_FLAG_IRQ) {
		struct tpm_tis_data *priv = chip_priv(chip);
		u32 intmask;
		// The vector and the enable bits are written again before tpm_pm_resume() and the self
		// test, because commands wait for interrupts as long as the IRQ flag is set.
		if (tpm_tis_write8(priv, TPM_INT_VECTOR(priv->locality), (u8)priv->irq) == 0 &&
		    tpm_tis_read32(priv, TPM_INT_ENABLE(priv->locality), &intmask) == 0) {
			intmask |= TIS_INT_MASK_DEFAULT | TPM_GLOBAL_INT_ENABLE;
			tpm_tis_write32(priv, TPM_INT_ENABLE(priv->locality), intmask);
		}
	}

	const int ret = tpm_pm_resume(dev);
	if (ret)
		return ret;
	// Only a TPM 1.2 is told to test itself here, and a failed test does not fail the resume.
	if (!(chip->flags & TPM_CHIP_FLAG_TPM2))
		(void)tpm_do_selftest(chip);
	return 0;
}
EXPORT_SYMBOL_GPL(tpm_tis_resume);

} // extern "C"
