/*
 * A test-only SPI controller that loops what it sends back to what it
 * receives (a receive-only transfer reads a register file whose byte i is
 * 3 * (i % 64) + 1), with one "spidev" slave at chip select 0: the bus of
 * e2e.i2c's spidev checks (tests/user/spidev.c). 8-, 16- and 32-bit words,
 * the clock modes, an active-high select, dual lines, 500 kHz at most.
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/spi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>

namespace {

struct device *parent;
struct spi_master *master;

void loop_set_cs(struct spi_device *, bool) {}

int loop_transfer_one(struct spi_master *, struct spi_device *, struct spi_transfer *x)
{
	const u8 *tx = static_cast<const u8 *>(x->tx_buf);
	u8 *rx = static_cast<u8 *>(x->rx_buf);
	if (rx)
		for (unsigned int i = 0; i < x->len; i++)
			rx[i] = tx ? tx[i] : (u8)(3 * (i % 64) + 1);
	return 0; /* done: the core goes on at once */
}

int __init spi_loopback_test_init(void)
{
	parent = root_device_register("spi_loopback_test");
	if (IS_ERR(parent))
		return (int)PTR_ERR(parent);
	master = spi_alloc_master(parent, 0);
	if (!master) {
		root_device_unregister(parent);
		return -ENOMEM;
	}
	master->num_chipselect = 1;
	master->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_TX_DUAL | SPI_RX_DUAL;
	master->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16) | SPI_BPW_MASK(32);
	master->max_speed_hz = 500000;
	master->set_cs = loop_set_cs;
	master->transfer_one = loop_transfer_one;
	int ret = spi_register_master(master);
	if (ret) {
		spi_master_put(master);
		root_device_unregister(parent);
		return ret;
	}
	struct spi_board_info bi = {};
	strscpy(bi.modalias, "spidev", sizeof(bi.modalias));
	bi.bus_num = (u16)master->bus_num;
	bi.chip_select = 0;
	if (!spi_new_device(master, &bi)) {
		spi_unregister_master(master);
		root_device_unregister(parent);
		return -ENODEV;
	}
	return 0;
}

void __exit spi_loopback_test_exit(void)
{
	spi_unregister_master(master);
	root_device_unregister(parent);
}

} // namespace

module_init(spi_loopback_test_init);
module_exit(spi_loopback_test_exit);
MODULE_LICENSE("GPL");
