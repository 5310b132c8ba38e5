/*
 * Inside the Fintek SuperIO support: the record kept per port and the
 * configuration-port accessors, which a test may point at a fake chip.
 */
#pragma once
#include <varno/types.h>

struct uart_8250_port;
struct uart_port;
struct serial_rs485;

struct fintek_8250 {
	u16 base_port; /* configuration port: 0x4E or 0x2E */
	u8 index;      /* logical device number of this UART */
	u8 key;        /* entry key that unlocked the chip */
};

/* Byte access to the configuration ports. */
struct fintek_sio_ops {
	u8 (*inb)(u16 port);
	void (*outb)(u8 val, u16 port);
};

extern const struct fintek_sio_ops *fintek_sio;
extern const struct fintek_sio_ops fintek_sio_hw;

int fintek_8250_rs485_config(struct uart_port *port, struct serial_rs485 *rs485);
