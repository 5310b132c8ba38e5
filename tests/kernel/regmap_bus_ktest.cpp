/*
 * Register maps on I2C and SPI devices, over fake adapters and a fake SPI
 * controller: the I2C bus table chosen by the adapter's abilities, SMBus
 * byte order and limits, the linear fallback without no-start transfers,
 * the SPI read flag, and asynchronous SPI writes completed later.
 */
#include <varno/ktest.h>
#include <varno/regmap.h>
#include <varno/i2c.h>
#include <varno/spi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>

namespace {

/* An I2C device behind a registered fake adapter: a register file with an auto-incrementing pointer. */
struct FakeI2c {
	struct i2c_adapter adap;
	struct i2c_client client;
	u32 func;
	u8 regs[256];
	int sends;        /* plain transfers */
	int smbus;        /* SMBus transfers */
	u8 last[64];      /* bytes of the last plain write */
	size_t last_len;
	u16 last_word;    /* word of the last SMBus word write, as the adapter got it */
};

FakeI2c *fake_of(struct i2c_adapter *adap)
{
	return container_of(adap, FakeI2c, adap);
}

int fake_master_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	FakeI2c *f = fake_of(adap);
	f->sends++;
	u8 ptr = 0;
	bool have_ptr = false;
	f->last_len = 0;
	for (int i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];
		if (m->flags & I2C_M_RD) {
			for (unsigned int j = 0; j < m->len; j++)
				m->buf[j] = f->regs[(u8)(ptr + j)];
			continue;
		}
		for (unsigned int j = 0; j < m->len; j++) {
			if (f->last_len < sizeof(f->last))
				f->last[f->last_len++] = m->buf[j];
			if (!have_ptr) {
				ptr = m->buf[j];
				have_ptr = true;
			} else {
				f->regs[ptr++] = m->buf[j];
			}
		}
	}
	return num;
}

int fake_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char rw, u8 cmd,
		    int size, union i2c_smbus_data *data)
{
	FakeI2c *f = fake_of(adap);
	f->smbus++;
	switch (size) {
	case I2C_SMBUS_BYTE_DATA:
		if (rw == I2C_SMBUS_READ)
			data->byte = f->regs[cmd];
		else
			f->regs[cmd] = data->byte;
		return 0;
	case I2C_SMBUS_WORD_DATA:
		/* SMBus words go low byte first. */
		if (rw == I2C_SMBUS_READ) {
			data->word = (u16)(f->regs[cmd] | (f->regs[(u8)(cmd + 1)] << 8));
		} else {
			f->last_word = data->word;
			f->regs[cmd] = (u8)data->word;
			f->regs[(u8)(cmd + 1)] = (u8)(data->word >> 8);
		}
		return 0;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		for (unsigned int i = 0; i < data->block[0]; i++) {
			if (rw == I2C_SMBUS_READ)
				data->block[1 + i] = f->regs[(u8)(cmd + i)];
			else
				f->regs[(u8)(cmd + i)] = data->block[1 + i];
		}
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

u32 fake_func(struct i2c_adapter *adap)
{
	return fake_of(adap)->func;
}

const struct i2c_algorithm FAKE_ALGO = { fake_master_xfer, fake_smbus_xfer, fake_func };

FakeI2c *fake_i2c(u32 func)
{
	FakeI2c *f = static_cast<FakeI2c *>(kzalloc(sizeof(FakeI2c), GFP_KERNEL));
	if (!f)
		return nullptr;
	f->adap.algo = &FAKE_ALGO;
	strscpy(f->adap.name, "regmap fake", sizeof(f->adap.name));
	f->func = func;
	if (i2c_add_adapter(&f->adap)) {
		kfree(f);
		return nullptr;
	}
	f->client.adapter = &f->adap;
	f->client.addr = 0x50;
	device_initialize(&f->client.dev);
	f->client.dev.init_name = "i2c-fake";
	return f;
}

void free_i2c(FakeI2c *f)
{
	devres_release_all(&f->client.dev);
	i2c_del_adapter(&f->adap);
	kfree(f);
}

struct regmap_config cfg_of(int reg_bits, int val_bits, enum regmap_endian val_e = REGMAP_ENDIAN_DEFAULT)
{
	struct regmap_config c = {};
	c.reg_bits = reg_bits;
	c.val_bits = val_bits;
	c.val_format_endian = val_e;
	return c;
}

constexpr u32 SMBUS_ALL = I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA;

/* Which adapters and layouts get a map at all. */
void i2c_table_choice(struct ktest *t)
{
	static const struct {
		u32 func;
		int reg_bits, val_bits;
		enum regmap_endian val_e;
		int err;
	} CASES[] = {
		{ I2C_FUNC_I2C | SMBUS_ALL, 8, 8, REGMAP_ENDIAN_DEFAULT, 0 },
		{ I2C_FUNC_SMBUS_I2C_BLOCK, 8, 8, REGMAP_ENDIAN_DEFAULT, 0 },
		{ SMBUS_ALL, 8, 16, REGMAP_ENDIAN_DEFAULT, 0 },
		{ SMBUS_ALL, 8, 16, REGMAP_ENDIAN_LITTLE, 0 },
		{ SMBUS_ALL, 8, 16, REGMAP_ENDIAN_NATIVE, -ENOTSUPP },
		{ SMBUS_ALL, 16, 8, REGMAP_ENDIAN_DEFAULT, -ENOTSUPP },
		{ I2C_FUNC_SMBUS_BYTE_DATA, 8, 8, REGMAP_ENDIAN_DEFAULT, 0 },
		{ I2C_FUNC_SMBUS_READ_BYTE_DATA, 8, 8, REGMAP_ENDIAN_DEFAULT, -ENOTSUPP },
	};
	for (const auto &c : CASES) {
		FakeI2c *f = fake_i2c(c.func);
		KTEST_ASSERT(t, f);
		struct regmap_config cfg = cfg_of(c.reg_bits, c.val_bits, c.val_e);
		struct regmap *m = regmap_init_i2c(&f->client, &cfg);
		if ((IS_ERR(m) ? PTR_ERR(m) : 0) != c.err)
			ktest_fail(t, __FILE__, __LINE__, "func %#x %d/%d: %ld", c.func, c.reg_bits,
				   c.val_bits, IS_ERR(m) ? PTR_ERR(m) : 0L);
		if (!IS_ERR(m))
			regmap_exit(m);
		free_i2c(f);
	}
}

/* Plain I2C wins over SMBus; two-part writes fall back to one send without no-start. */
void i2c_plain_transfers(struct ktest *t)
{
	FakeI2c *f = fake_i2c(I2C_FUNC_I2C | SMBUS_ALL);
	KTEST_ASSERT(t, f);
	struct regmap_config cfg = cfg_of(8, 8);
	struct regmap *m = regmap_init_i2c(&f->client, &cfg);
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x10, 0xab), 0);
	KTEST_EXPECT_EQ(t, f->smbus, 0);
	KTEST_EXPECT_EQ(t, f->regs[0x10], 0xab);
	unsigned int v;
	f->regs[0x20] = 0x42;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x20, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x42u);

	u8 blk[3] = { 1, 2, 3 };
	f->sends = 0;
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0x30, blk, 3), 0);
	KTEST_EXPECT_EQ(t, f->sends, 1);
	static const u8 LINEAR[] = { 0x30, 1, 2, 3 };
	KTEST_EXPECT(t, f->last_len == 4 && !memcmp(f->last, LINEAR, 4));
	KTEST_EXPECT_EQ(t, f->regs[0x32], 3);

	/* With no-start support the same block goes as two messages. */
	f->func |= I2C_FUNC_NOSTART;
	f->sends = 0;
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0x40, blk, 3), 0);
	KTEST_EXPECT_EQ(t, f->sends, 1);
	KTEST_EXPECT_EQ(t, f->regs[0x42], 3);
	regmap_exit(m);

	/*
	 * A part longer than one I2C message can carry is refused before the
	 * adapter, not cut short and reported whole: reads, two-message
	 * writes, and linear writes once no-start is gone again.
	 */
	constexpr size_t BIG = 0x10001;
	u8 *big = static_cast<u8 *>(kzalloc(BIG, GFP_KERNEL));
	KTEST_ASSERT(t, big);
	struct regmap_config wide = cfg_of(16, 8);
	m = regmap_init_i2c(&f->client, &wide);
	KTEST_ASSERT(t, !IS_ERR(m));
	f->sends = 0;
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0, big, BIG), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0, big, BIG), -EINVAL);
	f->func &= ~I2C_FUNC_NOSTART;
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0, big, BIG), -EINVAL);
	KTEST_EXPECT_EQ(t, f->sends, 0);
	/* The largest message still goes. */
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0, big, 0xffff), 0);
	KTEST_EXPECT_EQ(t, f->sends, 1);
	regmap_exit(m);
	kfree(big);
	free_i2c(f);
}

/* SMBus word order: big-endian values are swapped so the device gets the high byte first. */
void smbus_words_and_bytes(struct ktest *t)
{
	FakeI2c *f = fake_i2c(SMBUS_ALL);
	KTEST_ASSERT(t, f);
	struct regmap_config big = cfg_of(8, 16);
	struct regmap *m = regmap_init_i2c(&f->client, &big);
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x04, 0x1234), 0);
	KTEST_EXPECT_EQ(t, f->regs[0x04], 0x12);
	KTEST_EXPECT_EQ(t, f->regs[0x05], 0x34);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x04, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x1234u);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x100, 1), -EINVAL);
	regmap_exit(m);

	struct regmap_config little = cfg_of(8, 16, REGMAP_ENDIAN_LITTLE);
	m = regmap_init_i2c(&f->client, &little);
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x08, 0x1234), 0);
	KTEST_EXPECT_EQ(t, f->regs[0x08], 0x34);
	KTEST_EXPECT_EQ(t, f->last_word, 0x1234);
	regmap_exit(m);

	/* Byte data: values above a byte are refused before the adapter. */
	FakeI2c *b = fake_i2c(I2C_FUNC_SMBUS_BYTE_DATA);
	KTEST_ASSERT(t, b);
	struct regmap_config bytes = cfg_of(8, 8);
	m = regmap_init_i2c(&b->client, &bytes);
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x01, 0x100), -EINVAL);
	KTEST_EXPECT_EQ(t, b->smbus, 0);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x01, 0x7f), 0);
	KTEST_EXPECT_EQ(t, b->regs[0x01], 0x7f);
	regmap_exit(m);
	free_i2c(b);
	free_i2c(f);
}

/* I2C-block transfers: bulk transfers are cut into blocks the adapter takes. */
void smbus_i2c_blocks(struct ktest *t)
{
	FakeI2c *f = fake_i2c(I2C_FUNC_SMBUS_I2C_BLOCK);
	KTEST_ASSERT(t, f);
	struct regmap_config cfg = cfg_of(8, 8);
	struct regmap *m = regmap_init_i2c(&f->client, &cfg);
	KTEST_ASSERT(t, !IS_ERR(m));
	u8 vals[70], back[70] = {};
	for (unsigned int i = 0; i < sizeof(vals); i++)
		vals[i] = (u8)(i * 3);
	KTEST_EXPECT_EQ(t, regmap_bulk_write(m, 0x10, vals, sizeof(vals)), 0);
	KTEST_EXPECT_EQ(t, f->smbus, 3); /* 32 + 32 + 6 */
	KTEST_EXPECT_EQ(t, regmap_bulk_read(m, 0x10, back, sizeof(back)), 0);
	KTEST_EXPECT_EQ(t, memcmp(vals, back, sizeof(vals)), 0);
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0x10, back, 33), -E2BIG);
	regmap_exit(m);
	free_i2c(f);
}

/* A fake SPI controller's state (its private area): completes at once, or keeps messages for the test. */
struct FakeSpi {
	u8 regs[256];
	bool defer;
	struct spi_message *held[8];
	int nheld;
	u8 last_tx[16];
	size_t last_tx_len;
};

FakeSpi *spi_fake_of(struct spi_device *spi)
{
	return static_cast<FakeSpi *>(spi_master_get_devdata(spi->master));
}

void spi_run(FakeSpi *f, struct spi_message *m)
{
	struct spi_transfer *x;
	u8 ptr = 0;
	bool have_ptr = false, reading = false;
	f->last_tx_len = 0;
	list_for_each_entry(x, &m->transfers, transfer_list) {
		if (x->tx_buf) {
			const u8 *b = static_cast<const u8 *>(x->tx_buf);
			for (unsigned int i = 0; i < x->len; i++) {
				if (f->last_tx_len < sizeof(f->last_tx))
					f->last_tx[f->last_tx_len++] = b[i];
				if (!have_ptr) {
					reading = b[i] & 0x80;
					ptr = b[i] & 0x7f;
					have_ptr = true;
				} else {
					f->regs[ptr++] = b[i];
				}
			}
		}
		if (x->rx_buf && reading)
			for (unsigned int i = 0; i < x->len; i++)
				static_cast<u8 *>(x->rx_buf)[i] = f->regs[ptr++];
	}
}

int fake_spi_transfer(struct spi_device *spi, struct spi_message *m)
{
	FakeSpi *f = spi_fake_of(spi);
	spi_run(f, m);
	if (f->defer) {
		if (f->nheld >= 8)
			return -EBUSY;
		f->held[f->nheld++] = m;
		return 0;
	}
	m->status = 0;
	m->complete(m->context);
	return 0;
}

/* SPI: read flag on the address, block writes, asynchronous completion. */
void spi_maps(struct ktest *t)
{
	struct device *parent = root_device_register("regmap-spi-parent");
	KTEST_ASSERT(t, !IS_ERR(parent));
	struct spi_master *master = spi_alloc_master(parent, sizeof(FakeSpi));
	KTEST_ASSERT(t, master);
	master->transfer = fake_spi_transfer;
	KTEST_ASSERT(t, spi_register_master(master) == 0);
	struct spi_board_info bi = {};
	strscpy(bi.modalias, "regmap-fake", sizeof(bi.modalias));
	bi.bus_num = (u16)master->bus_num;
	struct spi_device *spi = spi_new_device(master, &bi);
	KTEST_ASSERT(t, spi);
	FakeSpi *f = spi_fake_of(spi);
	struct regmap_config cfg = cfg_of(8, 8);
	cfg.cache_type = REGCACHE_RBTREE;
	struct regmap *m = regmap_init_spi(spi, &cfg);
	KTEST_ASSERT(t, !IS_ERR(m));

	unsigned int v;
	f->regs[0x05] = 0x99;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x05, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x99u);
	KTEST_EXPECT(t, f->last_tx_len == 1 && f->last_tx[0] == 0x85);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x06, 0x42), 0);
	KTEST_EXPECT(t, f->last_tx_len == 2 && f->last_tx[0] == 0x06 && f->last_tx[1] == 0x42);

	/* Asynchronous: queued until the controller completes; a sync waits for them. */
	f->defer = true;
	regcache_cache_only(m, true);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x10, 1), 0);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x30, 3), 0);
	regcache_cache_only(m, false);
	KTEST_EXPECT_EQ(t, regmap_write_async(m, 0x20, 2), 0);
	KTEST_EXPECT_EQ(t, f->nheld, 1);
	KTEST_EXPECT_EQ(t, f->regs[0x20], 2);
	f->held[0]->status = -EIO;
	f->held[0]->complete(f->held[0]->context);
	f->nheld = 0;
	KTEST_EXPECT_EQ(t, regmap_async_complete(m), -EIO);
	f->defer = false;
	KTEST_EXPECT_EQ(t, regcache_sync(m), 0);
	KTEST_EXPECT_EQ(t, f->regs[0x10], 1);
	KTEST_EXPECT_EQ(t, f->regs[0x30], 3);
	regmap_exit(m);
	spi_unregister_master(master);
	root_device_unregister(parent);
}

} // namespace

KTEST_SUITE(regmap_bus,
	    KTEST_CASE(i2c_table_choice),
	    KTEST_CASE(i2c_plain_transfers),
	    KTEST_CASE(smbus_words_and_bytes),
	    KTEST_CASE(smbus_i2c_blocks),
	    KTEST_CASE(spi_maps));
