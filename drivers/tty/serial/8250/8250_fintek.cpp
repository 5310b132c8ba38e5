/*
 * Fintek SuperIO chips that hold 16550A UARTs: found by the port driver's
 * type detection for a port-I/O UART, they get their interrupt mode set and
 * an RS-485 routine that programs the chip.
 *
 * The configuration ports (0x4E/0x2E) are shared with other SuperIO users:
 * every access sequence holds a shared claim on them and ends with the chip
 * locked again.
 */
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <asm/io.h>
#include <varno/ioport.h>
#include <varno/irq.h>
#include <varno/string.h>
#include "8250_fintek_internal.h"

#define LDN 0x07
#define CHIP_ID1 0x20
#define CHIP_ID2 0x21
#define CHIP_ID_0 0x1602
#define CHIP_ID_1 0x0501
#define VENDOR_ID1 0x23
#define VENDOR_ID1_VAL 0x19
#define VENDOR_ID2 0x24
#define VENDOR_ID2_VAL 0x34
#define IO_ADDR1 0x61
#define IO_ADDR2 0x60
#define LDN_NUM 4
#define FINTEK_IRQ_MODE 0x70
#define IRQ_SHARE (1 << 4)
#define IRQ_MODE_MASK (3 << 5)
#define IRQ_LEVEL_LOW 0
#define IRQ_EDGE_HIGH (1 << 5)
#define RS485 0xF0
#define RTS_INVERT (1 << 5)
#define RS485_URA (1 << 4)
#define RXW4C_IRA (1 << 3)
#define TXW4C_IRA (1 << 2)
#define LOCK_KEY 0xAA

static u8 hw_inb(u16 port)
{
	return inb(port);
}

static void hw_outb(u8 val, u16 port)
{
	outb(val, port);
}

const struct fintek_sio_ops fintek_sio_hw = {hw_inb, hw_outb};
const struct fintek_sio_ops *fintek_sio = &fintek_sio_hw;

static const u16 base_ports[] = {0x4e, 0x2e};
static const u8 keys[] = {0x77, 0xa0, 0x87, 0x67};

static u8 sio_read_reg(u16 base_port, u8 reg)
{
	fintek_sio->outb(reg, base_port);
	return fintek_sio->inb(base_port + 1);
}

static void sio_write_reg(u16 base_port, u8 reg, u8 data)
{
	fintek_sio->outb(reg, base_port);
	fintek_sio->outb(data, base_port + 1);
}

/* Claims the configuration ports and unlocks whatever chip answers to key. */
static int fintek_8250_enter_key(u16 base_port, u8 key)
{
	if (!__request_region(&ioport_resource, base_port, 2, "8250_fintek", IORES_F_MUXED))
		return -EBUSY;
	fintek_sio->outb(LOCK_KEY, base_port); /* lock any chip first */
	fintek_sio->outb(key, base_port);
	fintek_sio->outb(key, base_port);
	return 0;
}

static void fintek_8250_exit_key(u16 base_port)
{
	fintek_sio->outb(LOCK_KEY, base_port);
	__release_region(&ioport_resource, base_port, 2);
}

static bool fintek_8250_check_id(u16 base_port)
{
	if (sio_read_reg(base_port, VENDOR_ID1) != VENDOR_ID1_VAL)
		return false;
	if (sio_read_reg(base_port, VENDOR_ID2) != VENDOR_ID2_VAL)
		return false;
	u16 chip = sio_read_reg(base_port, CHIP_ID1);
	chip |= sio_read_reg(base_port, CHIP_ID2) << 8;
	return chip == CHIP_ID_0 || chip == CHIP_ID_1;
}

/* Looks for the chip and logical device behind port's I/O address; leaves the chip locked. */
static int probe_setup_port(struct fintek_8250 *pdata, u16 io_address)
{
	for (u16 base : base_ports) {
		for (u8 key : keys) {
			if (fintek_8250_enter_key(base, key))
				continue;
			if (!fintek_8250_check_id(base)) {
				fintek_8250_exit_key(base);
				continue;
			}
			for (u8 i = 0; i < LDN_NUM; i++) {
				sio_write_reg(base, LDN, i);
				u16 aux = sio_read_reg(base, IO_ADDR1);
				aux |= sio_read_reg(base, IO_ADDR2) << 8;
				if (aux != io_address)
					continue;
				fintek_8250_exit_key(base);
				pdata->key = key;
				pdata->base_port = base;
				pdata->index = i;
				return 0;
			}
			fintek_8250_exit_key(base);
		}
	}
	return -ENODEV;
}

static int fintek_8250_set_irq_mode(struct fintek_8250 *pdata, bool level_mode)
{
	if (fintek_8250_enter_key(pdata->base_port, pdata->key))
		return -EBUSY;
	sio_write_reg(pdata->base_port, LDN, pdata->index);
	u8 tmp = sio_read_reg(pdata->base_port, FINTEK_IRQ_MODE);
	tmp &= ~IRQ_MODE_MASK;
	tmp |= IRQ_SHARE;
	if (!level_mode)
		tmp |= IRQ_EDGE_HIGH;
	sio_write_reg(pdata->base_port, FINTEK_IRQ_MODE, tmp);
	fintek_8250_exit_key(pdata->base_port);
	return 0;
}

int fintek_8250_rs485_config(struct uart_port *port, struct serial_rs485 *rs485)
{
	auto *pdata = static_cast<struct fintek_8250 *>(port->private_data);
	u8 config = 0;

	if (!pdata)
		return -EINVAL;

	if (rs485->flags & SER_RS485_ENABLED)
		memset(rs485->padding, 0, sizeof(rs485->padding));
	else
		memset(rs485, 0, sizeof(*rs485));
	rs485->flags &= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;

	if (rs485->delay_rts_before_send) {
		rs485->delay_rts_before_send = 1;
		config |= TXW4C_IRA;
	}
	if (rs485->delay_rts_after_send) {
		rs485->delay_rts_after_send = 1;
		config |= RXW4C_IRA;
	}
	/* RTS must differ between sending and not sending. */
	if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND))
		rs485->flags &= ~SER_RS485_ENABLED;
	else
		config |= RS485_URA;
	if (rs485->flags & SER_RS485_RTS_ON_SEND)
		config |= RTS_INVERT;

	if (fintek_8250_enter_key(pdata->base_port, pdata->key))
		return -EBUSY;
	sio_write_reg(pdata->base_port, LDN, pdata->index);
	sio_write_reg(pdata->base_port, RS485, config);
	fintek_8250_exit_key(pdata->base_port);

	port->rs485 = *rs485;
	return 0;
}

int fintek_8250_probe(struct uart_8250_port *uart)
{
	struct fintek_8250 probe_data;
	struct irq_data *irq_data = irq_get_irq_data(uart->port.irq);
	bool level_mode = irq_data && irqd_is_level_type(irq_data);

	if (probe_setup_port(&probe_data, uart->port.iobase))
		return -ENODEV;
	/* The record belongs to the port's parent device; without one there is no owner. */
	if (!uart->port.dev)
		return -ENOMEM;

	auto *pdata = static_cast<struct fintek_8250 *>(
		devm_kzalloc(uart->port.dev, sizeof(struct fintek_8250), GFP_KERNEL));
	if (!pdata)
		return -ENOMEM;
	*pdata = probe_data;
	uart->port.rs485_config = fintek_8250_rs485_config;
	uart->port.private_data = pdata;

	return fintek_8250_set_irq_mode(pdata, level_mode);
}
