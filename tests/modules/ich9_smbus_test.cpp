/*
 * A test-only SMBus adapter for the ICH9 controller of QEMU's q35 machine
 * (PCI 8086:2930): the host registers in I/O BAR 4, one transaction at a
 * time, polled. Quick, byte, byte-data and word-data reads and writes, and
 * block reads and writes through the 32-byte block buffer. The end-to-end
 * boot e2e.i2c loads it and reads the machine's EEPROMs with i2c-tools.
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/i2c.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <asm/io.h>

namespace {

/* Host registers, from the I/O base. */
constexpr unsigned int HST_STS = 0x0;
constexpr unsigned int HST_CNT = 0x2;
constexpr unsigned int HST_CMD = 0x3;
constexpr unsigned int XMIT_SLVA = 0x4;
constexpr unsigned int HST_D0 = 0x5;
constexpr unsigned int HST_D1 = 0x6;
constexpr unsigned int HOST_BLOCK_DB = 0x7;
constexpr unsigned int AUX_CTL = 0xd;

/* Status bits; the low five are cleared by writing them. */
constexpr u8 STS_HOST_BUSY = 0x01;
constexpr u8 STS_INTR = 0x02;
constexpr u8 STS_DEV_ERR = 0x04;
constexpr u8 STS_BUS_ERR = 0x08;
constexpr u8 STS_FAILED = 0x10;
constexpr u8 STS_CLEAR = 0x1f | 0x80;

constexpr u8 CNT_START = 0x40;
constexpr u8 AUX_E32B = 0x02; /* block data through the 32-byte buffer */

/* Command codes in HST_CNT bits 4:2. */
constexpr u8 CMD_QUICK = 0 << 2;
constexpr u8 CMD_BYTE = 1 << 2;
constexpr u8 CMD_BYTE_DATA = 2 << 2;
constexpr u8 CMD_WORD_DATA = 3 << 2;
constexpr u8 CMD_BLOCK = 5 << 2;

/* Configuration space: the host enable. */
constexpr int PCI_HOSTC = 0x40;
constexpr u8 HOSTC_HST_EN = 0x01;

unsigned long base;
struct i2c_adapter adapter;

u8 rd(unsigned int r)
{
	return inb((u16)(base + r));
}

void wr(u8 v, unsigned int r)
{
	outb(v, (u16)(base + r));
}

int run(u8 cmd)
{
	wr(STS_CLEAR, HST_STS);
	wr((u8)(cmd | CNT_START), HST_CNT);
	u8 sts = 0;
	/* QEMU finishes a transaction within the write that starts it; the bound keeps a stuck one from hanging. */
	for (int i = 0; i < 100000; i++) {
		sts = rd(HST_STS);
		if (!(sts & STS_HOST_BUSY) && (sts & (STS_INTR | STS_DEV_ERR | STS_BUS_ERR | STS_FAILED)))
			break;
		udelay(1);
	}
	wr(STS_CLEAR, HST_STS);
	if (sts & STS_DEV_ERR)
		return -ENXIO;
	if (sts & (STS_BUS_ERR | STS_FAILED))
		return -EIO;
	if (!(sts & STS_INTR))
		return -ETIMEDOUT;
	return 0;
}

s32 ich9_xfer(struct i2c_adapter *, u16 addr, unsigned short, char read_write, u8 command, int size,
	      union i2c_smbus_data *data)
{
	wr((u8)((addr & 0x7f) << 1 | (read_write == I2C_SMBUS_READ ? 1 : 0)), XMIT_SLVA);
	u8 cmd;
	switch (size) {
	case I2C_SMBUS_QUICK:
		cmd = CMD_QUICK;
		break;
	case I2C_SMBUS_BYTE:
		cmd = CMD_BYTE;
		if (read_write == I2C_SMBUS_WRITE)
			wr(command, HST_CMD);
		break;
	case I2C_SMBUS_BYTE_DATA:
		cmd = CMD_BYTE_DATA;
		wr(command, HST_CMD);
		if (read_write == I2C_SMBUS_WRITE)
			wr(data->byte, HST_D0);
		break;
	case I2C_SMBUS_WORD_DATA:
		cmd = CMD_WORD_DATA;
		wr(command, HST_CMD);
		if (read_write == I2C_SMBUS_WRITE) {
			wr((u8)data->word, HST_D0);
			wr((u8)(data->word >> 8), HST_D1);
		}
		break;
	case I2C_SMBUS_BLOCK_DATA:
		cmd = CMD_BLOCK;
		wr(command, HST_CMD);
		wr(AUX_E32B, AUX_CTL);
		(void)rd(HST_CNT); /* resets the block buffer's index */
		if (read_write == I2C_SMBUS_WRITE) {
			u8 n = data->block[0];
			if (n < 1 || n > I2C_SMBUS_BLOCK_MAX)
				return -EINVAL;
			wr(n, HST_D0);
			for (u8 i = 1; i <= n; i++)
				wr(data->block[i], HOST_BLOCK_DB);
		}
		break;
	default:
		return -EOPNOTSUPP;
	}
	int r = run(cmd);
	if (!r && read_write == I2C_SMBUS_READ) {
		switch (size) {
		case I2C_SMBUS_BYTE:
		case I2C_SMBUS_BYTE_DATA:
			data->byte = rd(HST_D0);
			break;
		case I2C_SMBUS_WORD_DATA:
			data->word = (u16)(rd(HST_D0) | rd(HST_D1) << 8);
			break;
		case I2C_SMBUS_BLOCK_DATA: {
			u8 n = rd(HST_D0);
			if (n < 1 || n > I2C_SMBUS_BLOCK_MAX) {
				r = -EPROTO;
				break;
			}
			(void)rd(HST_CNT);
			data->block[0] = n;
			for (u8 i = 1; i <= n; i++)
				data->block[i] = rd(HOST_BLOCK_DB);
			break;
		}
		}
	}
	if (size == I2C_SMBUS_BLOCK_DATA)
		wr(0, AUX_CTL);
	return r;
}

u32 ich9_func(struct i2c_adapter *)
{
	return I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
	       I2C_FUNC_SMBUS_BLOCK_DATA;
}

const struct i2c_algorithm ich9_algo = { nullptr, ich9_xfer, ich9_func };

int ich9_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	int ret = pci_enable_device(dev);
	if (ret)
		return ret;
	if (!(pci_resource_flags(dev, 4) & IORESOURCE_IO)) {
		pci_disable_device(dev);
		return -ENODEV;
	}
	base = (unsigned long)pci_resource_start(dev, 4);
	u8 hostc;
	pci_read_config_byte(dev, PCI_HOSTC, &hostc);
	pci_write_config_byte(dev, PCI_HOSTC, (u8)(hostc | HOSTC_HST_EN));
	adapter.owner = THIS_MODULE;
	adapter.class_ = I2C_CLASS_HWMON;
	adapter.algo = &ich9_algo;
	adapter.dev.parent = &dev->dev;
	adapter.nr = -1;
	snprintf(adapter.name, sizeof(adapter.name), "SMBus ICH9 test adapter at %04lx", base);
	ret = i2c_add_adapter(&adapter);
	if (ret)
		pci_disable_device(dev);
	return ret;
}

void ich9_remove(struct pci_dev *dev)
{
	i2c_del_adapter(&adapter);
	pci_disable_device(dev);
}

const struct pci_device_id ich9_ids[] = {
	{ PCI_DEVICE(0x8086, 0x2930) },
	{},
};

struct pci_driver ich9_driver = {
	.name = "ich9_smbus_test",
	.id_table = ich9_ids,
	.probe = ich9_probe,
	.remove = ich9_remove,
};

int __init ich9_smbus_test_init(void)
{
	return pci_register_driver(&ich9_driver);
}

void __exit ich9_smbus_test_exit(void)
{
	pci_unregister_driver(&ich9_driver);
}

} // namespace

module_init(ich9_smbus_test_init);
module_exit(ich9_smbus_test_exit);
MODULE_LICENSE("GPL");
