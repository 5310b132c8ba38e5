/*
 * Inside the DesignWare APB UART glue: its record and the hooks it installs
 * in a port, for the driver and its tests.
 */
#pragma once
#include <varno/types.h>
#include <varno/serial_8250_dma.h>

struct clk;
struct reset_control;
struct platform_device;
struct uart_port;
struct uart_8250_port;
struct ktermios;

#define DW_UART_USR 0x1f /* UART status register */
#define DW_UART_CPR 0xf4 /* component parameter register */
#define DW_UART_UCV 0xf8 /* UART component version */

struct dw8250_data {
	u8 usr_reg;
	int line;
	int msr_mask_on;
	int msr_mask_off;
	struct clk *clk;
	struct clk *pclk;
	struct reset_control *rst; /* no reset controllers here: always an error value */
	struct uart_8250_dma dma;
	unsigned int skip_autocfg : 1;
	unsigned int uart_16550_compatible : 1;
};

extern struct platform_driver dw8250_platform_driver;

int dw8250_probe(struct platform_device *pdev);
int dw8250_remove(struct platform_device *pdev);
int dw8250_handle_irq(struct uart_port *p);
void dw8250_setup_port(struct uart_port *p);
void dw8250_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old);
unsigned int dw8250_serial_in(struct uart_port *p, int offset);
void dw8250_serial_out(struct uart_port *p, int offset, int value);
int dw8250_runtime_suspend(struct device *dev);
int dw8250_runtime_resume(struct device *dev);
