/*
 * The TPM 1.2 status attributes of /sys/class/tpm/tpmN. Each read sends
 * its TPM command under the chip's operations lock; a failed command
 * leaves the file empty.
 */
#include "tpm.h"
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

constexpr size_t READ_PUBEK_RESULT_SIZE = 314;
/* The parameters up to the modulus's end (the checksum after it is not shown). */
constexpr size_t READ_PUBEK_KEY_END = 28 + 256;

/* The chip behind an attribute, with its operations held for the whole read. */
class ChipOps {
public:
	explicit ChipOps(struct device *dev) : chip_(to_tpm_chip(dev)), held_(tpm_try_get_ops(chip_) == 0) {}
	~ChipOps()
	{
		if (held_)
			tpm_put_ops(chip_);
	}
	ChipOps(const ChipOps &) = delete;
	ChipOps &operator=(const ChipOps &) = delete;
	bool held() const { return held_; }
	struct tpm_chip *chip() const { return chip_; }

private:
	struct tpm_chip *chip_;
	bool held_;
};

/* Appends to a page-sized sysfs buffer. */
__printf(3, 4) void emit(char *buf, size_t *len, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (*len < PAGE_SIZE)
		*len += (size_t)vscnprintf(buf + *len, PAGE_SIZE - *len, fmt, args);
	va_end(args);
}

ssize_t pubek_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ChipOps ops(dev);
	if (!ops.held())
		return 0;

	u8 tpm_cmd[READ_PUBEK_RESULT_SIZE] = {};
	tpm_hdr_init(tpm_cmd, TPM_TAG_RQU_COMMAND, 30, TPM_ORD_READPUBEK);
	if (tpm_transmit_cmd(ops.chip(), tpm_cmd, READ_PUBEK_RESULT_SIZE, 0, "attempting to read the PUBEK"))
		return 0;
	/* An answer that stops before the modulus's end has no key to show. */
	if (tpm_hdr_length(tpm_cmd) < TPM_HEADER_SIZE + READ_PUBEK_KEY_END)
		return 0;

	const u8 *out = tpm_cmd + TPM_HEADER_SIZE;
	const u8 *params = out + 12;
	const u8 *modulus = out + 28;
	size_t len = 0;
	emit(buf, &len,
	     "Algorithm: %02X %02X %02X %02X\nEncscheme: %02X %02X\nSigscheme: %02X %02X\n"
	     "Parameters: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n"
	     "Modulus length: %d\nModulus:\n",
	     out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], params[0], params[1], params[2],
	     params[3], params[4], params[5], params[6], params[7], params[8], params[9], params[10], params[11],
	     (int)tpm_get_be32(out + 24));
	for (int i = 0; i < 256; i++) {
		emit(buf, &len, "%02X ", modulus[i]);
		if ((i + 1) % 16 == 0)
			emit(buf, &len, "\n");
	}
	return (ssize_t)len;
}
DEVICE_ATTR_RO(pubek);

ssize_t pcrs_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ChipOps ops(dev);
	if (!ops.held())
		return 0;

	cap_t cap;
	if (tpm_getcap(ops.chip(), TPM_CAP_PROP_PCR, &cap, "attempting to determine the number of PCRS"))
		return 0;
	const u32 num_pcrs = tpm_get_be32(cap.raw);

	size_t len = 0;
	for (u32 i = 0; i < num_pcrs; i++) {
		u8 digest[TPM_DIGEST_SIZE];
		if (tpm_pcr_read_dev(ops.chip(), (int)i, digest))
			break;
		emit(buf, &len, "PCR-%02d: ", (int)i);
		for (int j = 0; j < TPM_DIGEST_SIZE; j++)
			emit(buf, &len, "%02X ", digest[j]);
		emit(buf, &len, "\n");
	}
	return (ssize_t)len;
}
DEVICE_ATTR_RO(pcrs);

/* One byte of a flags capability, at its offset after the structure's 16-bit tag. */
ssize_t show_flag(struct device *dev, char *buf, u32 subcap, const char *desc, int index, bool negate)
{
	ChipOps ops(dev);
	if (!ops.held())
		return 0;
	cap_t cap;
	if (tpm_getcap(ops.chip(), subcap, &cap, desc))
		return 0;
	const int v = cap.raw[2 + index] ? 1 : 0;
	return sprintf(buf, "%d\n", negate ? !v : v);
}

ssize_t enabled_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_flag(dev, buf, TPM_CAP_FLAG_PERM, "attempting to determine the permanent enabled state", 0, true);
}
DEVICE_ATTR_RO(enabled);

ssize_t active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_flag(dev, buf, TPM_CAP_FLAG_PERM, "attempting to determine the permanent active state", 2, true);
}
DEVICE_ATTR_RO(active);

ssize_t owned_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ChipOps ops(dev);
	if (!ops.held())
		return 0;
	cap_t cap;
	if (tpm_getcap(ops.chip(), TPM_CAP_PROP_OWNER, &cap, "attempting to determine the owner state"))
		return 0;
	return sprintf(buf, "%d\n", cap.raw[0]);
}
DEVICE_ATTR_RO(owned);

ssize_t temp_deactivated_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_flag(dev, buf, TPM_CAP_FLAG_VOL, "attempting to determine the temporary state", 0, false);
}
DEVICE_ATTR_RO(temp_deactivated);

ssize_t caps_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ChipOps ops(dev);
	if (!ops.held())
		return 0;
	cap_t cap;
	if (tpm_getcap(ops.chip(), TPM_CAP_PROP_MANUFACTURER, &cap, "attempting to determine the manufacturer"))
		return 0;
	size_t len = 0;
	emit(buf, &len, "Manufacturer: 0x%x\n", tpm_get_be32(cap.raw));

	/* The 1.2 structure has a tag before the four version bytes; the 1.1 one has not. */
	const u8 *v;
	if (tpm_getcap(ops.chip(), TPM_CAP_VERSION_1_2, &cap, "attempting to determine the 1.2 version") == 0) {
		v = cap.raw + 2;
	} else if (tpm_getcap(ops.chip(), TPM_CAP_VERSION_1_1, &cap, "attempting to determine the 1.1 version") ==
		   0) {
		v = cap.raw;
	} else {
		return 0;
	}
	emit(buf, &len, "TCG version: %d.%d\nFirmware version: %d.%d\n", v[0], v[1], v[2], v[3]);
	return (ssize_t)len;
}
DEVICE_ATTR_RO(caps);

ssize_t cancel_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	ChipOps ops(dev);
	if (!ops.held())
		return 0;
	ops.chip()->ops->cancel(ops.chip());
	return (ssize_t)count;
}
DEVICE_ATTR_WO(cancel);

ssize_t durations_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tpm_chip *chip = to_tpm_chip(dev);

	if (chip->duration[TPM_LONG] == 0)
		return 0;
	return sprintf(buf, "%d %d %d [%s]\n", jiffies_to_usecs(chip->duration[TPM_SHORT]),
		       jiffies_to_usecs(chip->duration[TPM_MEDIUM]), jiffies_to_usecs(chip->duration[TPM_LONG]),
		       chip->duration_adjusted ? "adjusted" : "original");
}
DEVICE_ATTR_RO(durations);

ssize_t timeouts_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tpm_chip *chip = to_tpm_chip(dev);

	return sprintf(buf, "%d %d %d %d [%s]\n", jiffies_to_usecs(chip->timeout_a), jiffies_to_usecs(chip->timeout_b),
		       jiffies_to_usecs(chip->timeout_c), jiffies_to_usecs(chip->timeout_d),
		       chip->timeout_adjusted ? "adjusted" : "original");
}
DEVICE_ATTR_RO(timeouts);

struct attribute *tpm_dev_attrs[] = {
	&dev_attr_pubek.attr,	 &dev_attr_pcrs.attr,	     &dev_attr_enabled.attr,   &dev_attr_active.attr,
	&dev_attr_owned.attr,	 &dev_attr_temp_deactivated.attr, &dev_attr_caps.attr, &dev_attr_cancel.attr,
	&dev_attr_durations.attr, &dev_attr_timeouts.attr,  nullptr,
};

const struct attribute_group tpm_dev_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = tpm_dev_attrs,
	.bin_attrs = nullptr,
};

} // namespace

extern "C" void tpm_sysfs_add_device(struct tpm_chip *chip)
{
	if (chip->flags & TPM_CHIP_FLAG_TPM2)
		return;
	/* The legacy links of the registry take this group as the chip's first. */
	WARN_ON(chip->groups_cnt != 0);
	chip->groups[chip->groups_cnt++] = &tpm_dev_group;
}
