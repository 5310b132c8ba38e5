/*
 * Registers of the 8250/16450/16550 family of UARTs and the vendor extensions
 * the serial drivers use. Register numbers are indices: a driver shifts them by
 * the port's register spacing before adding them to the port's base address.
 * Negative indices name registers below the UART (the RSA board's block).
 */
#ifndef _UAPI_VARNO_SERIAL_REG_H
#define _UAPI_VARNO_SERIAL_REG_H

/* --- The eight standard registers --- */

#define UART_RX		0	/* in:  receive buffer (RBR) */
#define UART_TX		0	/* out: transmit holding (THR) */

#define UART_IER	1	/* interrupt enable */
#define UART_IER_MSI	0x08	/* modem status */
#define UART_IER_RLSI	0x04	/* receiver line status */
#define UART_IER_THRI	0x02	/* transmit holding register empty */
#define UART_IER_RDI	0x01	/* receive data available */
#define UART_IERX_SLEEP	0x10	/* sleep mode (16650/16750/16C950) */
#define UART_IER_RTOIE	0x10	/* receiver time-out enable (XScale, Tegra) */
#define UART_IER_UUE	0x40	/* unit enable (XScale) */

#define UART_IIR	2	/* in:  interrupt identification */
#define UART_IIR_NO_INT	0x01	/* no interrupt pending */
#define UART_IIR_ID	0x0e	/* interrupt identification bits */
#define UART_IIR_MSI	0x00	/* modem status */
#define UART_IIR_THRI	0x02	/* transmitter holding register empty */
#define UART_IIR_RDI	0x04	/* receiver data */
#define UART_IIR_RLSI	0x06	/* receiver line status */
#define UART_IIR_BUSY	0x07	/* DesignWare: busy detect */
#define UART_IIR_RX_TIMEOUT 0x0c /* receiver character time-out */
#define UART_IIR_XOFF	0x10	/* received XOFF (16650) */
#define UART_IIR_CTS_RTS_DSR 0x20 /* modem line change (16650) */
#define UART_IIR_64BYTE_FIFO 0x20 /* 64-byte FIFO in use (16750) */
#define UART_IIR_FIFO_MASK 0xc0	/* FIFO state: 0 none, 2 broken (16550), 3 working */

#define UART_FCR	2	/* out: FIFO control */
#define UART_FCR_ENABLE_FIFO	0x01
#define UART_FCR_CLEAR_RCVR	0x02
#define UART_FCR_CLEAR_XMIT	0x04
#define UART_FCR_DMA_SELECT	0x08
#define UART_FCR7_64BYTE	0x20	/* 64-byte FIFO (16750) */
#define UART_FCR_R_TRIG_MASK	0xc0	/* receive trigger code, bits 7..6 */
#define UART_FCR_R_TRIG_SHIFT	6
#define UART_FCR_R_TRIG_00	0x00
#define UART_FCR_R_TRIG_01	0x40
#define UART_FCR_R_TRIG_10	0x80
#define UART_FCR_R_TRIG_11	0xc0
#define UART_FCR_TRIGGER_1	0x00	/* 16550A: 1 byte */
#define UART_FCR_TRIGGER_4	0x40
#define UART_FCR_TRIGGER_8	0x80
#define UART_FCR_TRIGGER_14	0xc0

#define UART_LCR	3	/* line control */
#define UART_LCR_DLAB	0x80	/* divisor latch access */
#define UART_LCR_SBC	0x40	/* set break */
#define UART_LCR_SPAR	0x20	/* stick parity */
#define UART_LCR_EPAR	0x10	/* even parity */
#define UART_LCR_PARITY	0x08	/* parity enable */
#define UART_LCR_STOP	0x04	/* two stop bits (1.5 with 5-bit words) */
#define UART_LCR_WLEN5	0x00
#define UART_LCR_WLEN6	0x01
#define UART_LCR_WLEN7	0x02
#define UART_LCR_WLEN8	0x03
#define UART_LCR_CONF_MODE_A	UART_LCR_DLAB	/* bank of the NatSemi/EFR probe */
#define UART_LCR_CONF_MODE_B	0xbf		/* enhanced registers (EFR) */

#define UART_MCR	4	/* modem control */
#define UART_MCR_CLKSEL	0x80	/* clock divide-by-4 (TI16C752, EFR[4]) */
#define UART_MCR_TCRTLR	0x40	/* TCR/TLR access (TI16C752, EFR[4]) */
#define UART_MCR_XONANY	0x20	/* XON on any character (EFR[4]) */
#define UART_MCR_AFE	0x20	/* automatic flow control (16750) */
#define UART_MCR_LOOP	0x10	/* loop-back test */
#define UART_MCR_OUT2	0x08	/* OUT2: gates the interrupt line on PCs */
#define UART_MCR_OUT1	0x04
#define UART_MCR_RTS	0x02
#define UART_MCR_DTR	0x01

#define UART_LSR	5	/* line status */
#define UART_LSR_FIFOE	0x80	/* error in the receive FIFO */
#define UART_LSR_TEMT	0x40	/* transmitter (shift register and FIFO) empty */
#define UART_LSR_THRE	0x20	/* transmit holding register empty */
#define UART_LSR_BI	0x10	/* break */
#define UART_LSR_FE	0x08	/* framing error */
#define UART_LSR_PE	0x04	/* parity error */
#define UART_LSR_OE	0x02	/* overrun */
#define UART_LSR_DR	0x01	/* data ready */
#define UART_LSR_BRK_ERROR_BITS	0x1e	/* BI, FE, PE, OE */

#define UART_MSR	6	/* modem status */
#define UART_MSR_DCD	0x80	/* data carrier detect */
#define UART_MSR_RI	0x40	/* ring indicator */
#define UART_MSR_DSR	0x20	/* data set ready */
#define UART_MSR_CTS	0x10	/* clear to send */
#define UART_MSR_DDCD	0x08	/* delta DCD */
#define UART_MSR_TERI	0x04	/* trailing edge of RI */
#define UART_MSR_DDSR	0x02	/* delta DSR */
#define UART_MSR_DCTS	0x01	/* delta CTS */
#define UART_MSR_ANY_DELTA	0x0f

#define UART_SCR	7	/* scratch */

/* --- With DLAB set --- */

#define UART_DLL	0	/* divisor latch, low byte */
#define UART_DLM	1	/* divisor latch, high byte */
#define UART_DIV_MAX	0xffff

/* --- With LCR = 0xBF (enhanced feature bank) --- */

#define UART_EFR	2	/* enhanced feature register */
#define UART_EFR_CTS	0x80	/* automatic CTS flow control */
#define UART_EFR_RTS	0x40	/* automatic RTS flow control */
#define UART_EFR_SCD	0x20	/* special character detect */
#define UART_EFR_ECB	0x10	/* enhanced control bit: unlocks IER[7:4], FCR[5:4], MCR[7:5] */

/* XR16850: FIFO control and trigger registers (in the EFR bank). */
#define UART_FCTR	1
#define UART_FCTR_RTS_NODELAY	0x00
#define UART_FCTR_TRGA	0x00
#define UART_FCTR_TRGB	0x10
#define UART_FCTR_TRGC	0x20
#define UART_FCTR_TRGD	0x30	/* programmable trigger table */
#define UART_FCTR_SCR_SWAP	0x08
#define UART_FCTR_RX	0x00	/* TRG programs the receive level */
#define UART_FCTR_TX	0x80	/* TRG programs the transmit level */
#define UART_TRG	0
#define UART_TRG_96	0x60

/* --- NS16550A (National Semiconductor) register banks --- */

#define UART_LCR_BANK2	0xe0	/* LCR value selecting bank 2 */
#define UART_EXCR1	2	/* extended control 1 (bank 2) */
#define UART_EXCR1_LOOP	0x10	/* mirrors MCR's loop-back bit */
#define UART_EXCR2	4	/* extended control 2 (bank 2) */
#define UART_EXCR2_PRESL0	0x10	/* prescaler bits 5..4: 01 = no prescaling */
#define UART_EXCR2_PRESL1	0x20
#define UART_EXCR2_PRESL_MASK	0x30

/* --- 16C950/954 --- */

/* Indexed registers: write the index to SCR, then the value to ICR (at LSR's index). */
#define UART_ICR	5
#define UART_ACR	0x00	/* additional control */
#define UART_ACR_RXDIS	0x01	/* receiver disable */
#define UART_ACR_TXDIS	0x02	/* transmitter disable */
#define UART_ACR_DSRFC	0x04	/* DSR flow control */
#define UART_ACR_TLENB	0x20	/* trigger levels enabled */
#define UART_ACR_ICRRD	0x40	/* ICR read enable */
#define UART_ACR_ASREN	0x80	/* additional status enable */
#define UART_CPR	0x01	/* clock prescaler */
#define UART_TCR	0x02	/* times-clock register */
#define UART_CKS	0x03	/* clock select */
#define UART_TTL	0x04	/* transmitter trigger level */
#define UART_RTL	0x05	/* receiver trigger level */
#define UART_FCL	0x06	/* flow control level, lower */
#define UART_FCH	0x07	/* flow control level, higher */
#define UART_ID1	0x08
#define UART_ID2	0x09
#define UART_ID3	0x0a
#define UART_REV	0x0b
#define UART_CSR	0x0c	/* channel software reset */
#define UART_NMR	0x0d	/* nine-bit mode */
#define UART_CTR	0xff

/* --- RSA boards: registers below the UART --- */

#define UART_RSA_BASE	(-8)
#define UART_RSA_MSR	(UART_RSA_BASE + 0)	/* mode select */
#define UART_RSA_MSR_SWAP	0x01
#define UART_RSA_MSR_FIFO	0x04	/* FIFO mode (RSA register view) */
#define UART_RSA_MSR_FLOW	0x08
#define UART_RSA_MSR_ITYP	0x10
#define UART_RSA_IER	(UART_RSA_BASE + 1)
#define UART_RSA_SRR	(UART_RSA_BASE + 2)	/* status read */
#define UART_RSA_FRR	(UART_RSA_BASE + 2)	/* FIFO reset (write) */
#define UART_RSA_TIVSR	(UART_RSA_BASE + 3)
#define UART_RSA_TCR	(UART_RSA_BASE + 4)
#define UART_RSA_BASE_CLOCK	14745600

/* --- Exar XR17D15x / XR17V35x --- */

#define UART_EXAR_INT0	0x80	/* interrupt registers 0..3 */
#define UART_EXAR_INT1	0x81
#define UART_EXAR_INT2	0x82
#define UART_EXAR_INT3	0x83
#define UART_EXAR_SLEEP	0x8b	/* sleep mode */
#define UART_EXAR_DVID	0x8d	/* device ID */
#define UART_EXAR_EFR	0x09	/* enhanced features at an Exar-specific index */
#define UART_EXAR_DLD	0x02	/* fractional divisor (XR17V35x), low 4 bits */

/* --- Altera 16550 with a transmit FIFO low watermark --- */

#define UART_ALTR_AFR	0x40	/* additional features */
#define UART_ALTR_EN_TXFIFO_LW	0x01
#define UART_ALTR_TX_LOW	0x41	/* transmit FIFO low watermark */

/* --- XScale (PXA) --- */

#define UART_IER_DMAE	0x80	/* DMA requests enable */

#endif /* _UAPI_VARNO_SERIAL_REG_H */
