/*
 * The TIS (FIFO) interface core: the register protocol shared by every
 * transport, which reaches the registers through tpm_tis_phy_ops.
 */
#pragma once
#include "tpm.h"
#include <varno/wait.h>

enum tis_access {
	TPM_ACCESS_VALID = 0x80,
	TPM_ACCESS_ACTIVE_LOCALITY = 0x20,
	TPM_ACCESS_REQUEST_PENDING = 0x04,
	TPM_ACCESS_REQUEST_USE = 0x02,
};

enum tis_status {
	TPM_STS_VALID = 0x80,
	TPM_STS_COMMAND_READY = 0x40,
	TPM_STS_GO = 0x20,
	TPM_STS_DATA_AVAIL = 0x10,
	TPM_STS_DATA_EXPECT = 0x08,
};

enum tis_int_flags {
	TPM_GLOBAL_INT_ENABLE = 0x80000000,
	TPM_INTF_BURST_COUNT_STATIC = 0x100,
	TPM_INTF_CMD_READY_INT = 0x080,
	TPM_INTF_INT_EDGE_FALLING = 0x040,
	TPM_INTF_INT_EDGE_RISING = 0x020,
	TPM_INTF_INT_LEVEL_LOW = 0x010,
	TPM_INTF_INT_LEVEL_HIGH = 0x008,
	TPM_INTF_LOCALITY_CHANGE_INT = 0x004,
	TPM_INTF_STS_VALID_INT = 0x002,
	TPM_INTF_DATA_AVAIL_INT = 0x001,
};

enum tis_defaults {
	TIS_MEM_LEN = 0x5000,
	TIS_SHORT_TIMEOUT = 750, /* ms */
	TIS_LONG_TIMEOUT = 2000, /* ms */
};

/* Register offsets within the 4 KiB page of locality l. */
constexpr u32 TPM_ACCESS(int l) { return 0x0000 | ((u32)l << 12); }
constexpr u32 TPM_INT_ENABLE(int l) { return 0x0008 | ((u32)l << 12); }
constexpr u32 TPM_INT_VECTOR(int l) { return 0x000C | ((u32)l << 12); }
constexpr u32 TPM_INT_STATUS(int l) { return 0x0010 | ((u32)l << 12); }
constexpr u32 TPM_INTF_CAPS(int l) { return 0x0014 | ((u32)l << 12); }
constexpr u32 TPM_STS(int l) { return 0x0018 | ((u32)l << 12); }
constexpr u32 TPM_DATA_FIFO(int l) { return 0x0024 | ((u32)l << 12); }
constexpr u32 TPM_DID_VID(int l) { return 0x0F00 | ((u32)l << 12); }
constexpr u32 TPM_RID(int l) { return 0x0F04 | ((u32)l << 12); }

enum tpm_tis_flags {
	TPM_TIS_ITPM_POSSIBLE = 1 << 0, /* skip the data-expect checks */
};

struct tpm_tis_phy_ops;

struct tpm_tis_data {
	u16 manufacturer_id;
	int locality;
	int irq;
	bool irq_tested;
	unsigned int flags;
	wait_queue_head_t int_queue;
	wait_queue_head_t read_queue;
	const struct tpm_tis_phy_ops *phy_ops;
};

struct tpm_tis_phy_ops {
	int (*read_bytes)(struct tpm_tis_data *data, u32 addr, u16 len, u8 *result);
	int (*write_bytes)(struct tpm_tis_data *data, u32 addr, u16 len, const u8 *value);
	int (*read16)(struct tpm_tis_data *data, u32 addr, u16 *result);
	int (*read32)(struct tpm_tis_data *data, u32 addr, u32 *result);
	int (*write32)(struct tpm_tis_data *data, u32 addr, u32 value);
};

static inline int tpm_tis_read8(struct tpm_tis_data *data, u32 addr, u8 *result)
{
	return data->phy_ops->read_bytes(data, addr, 1, result);
}
static inline int tpm_tis_write8(struct tpm_tis_data *data, u32 addr, u8 value)
{
	return data->phy_ops->write_bytes(data, addr, 1, &value);
}
static inline int tpm_tis_read32(struct tpm_tis_data *data, u32 addr, u32 *result)
{
	return data->phy_ops->read32(data, addr, result);
}
static inline int tpm_tis_write32(struct tpm_tis_data *data, u32 addr, u32 value)
{
	return data->phy_ops->write32(data, addr, value);
}

struct dev_pm_ops;

extern "C" {
int tpm_tis_core_init(struct device *dev, struct tpm_tis_data *priv, int irq, const struct tpm_tis_phy_ops *phy_ops,
		      void *acpi_dev_handle);
void tpm_tis_remove(struct tpm_chip *chip);
int tpm_tis_resume(struct device *dev);
}
