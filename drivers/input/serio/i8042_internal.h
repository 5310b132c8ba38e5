/*
 * Shared between the i8042 controller driver and its platform detection
 * (PnP devices and machine quirk lists), and the in-kernel suite.
 */
#pragma once
#include <varno/i8042.h>
#include <varno/serio.h>
#include <varno/types.h>

/* Status register. */
#define I8042_STR_PARITY 0x80
#define I8042_STR_TIMEOUT 0x40
#define I8042_STR_AUXDATA 0x20
#define I8042_STR_KEYLOCK 0x10
#define I8042_STR_CMDDAT 0x08
#define I8042_STR_MUXERR 0x04
#define I8042_STR_IBF 0x02
#define I8042_STR_OBF 0x01

#define I8042_DATA_REG 0x60
#define I8042_COMMAND_REG 0x64
#define I8042_STATUS_REG 0x64
#define I8042_KBD_IRQ_DEFAULT 1
#define I8042_AUX_IRQ_DEFAULT 12

/* Port indexes. */
#define I8042_KBD_PORT_NO 0
#define I8042_AUX_PORT_NO 1
#define I8042_MUX_PORT_NO 2
#define I8042_NUM_MUX_PORTS 4
#define I8042_NUM_PORTS (I8042_NUM_MUX_PORTS + 2)

enum i8042_controller_reset_mode {
	I8042_RESET_NEVER = 0,
	I8042_RESET_ALWAYS = 1,
	I8042_RESET_ON_S2RAM = 2,
};

struct i8042_port {
	struct serio *serio;
	int irq;
	bool exists;
	bool driver_bound;
	signed char mux;
};

extern "C" {

/* Options (boot parameters "i8042.<name>", some set by machine quirks). */
extern bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_direct, i8042_dumbkbd;
extern bool i8042_noloop, i8042_notimeout, i8042_kbdreset, i8042_dritek, i8042_nopnp;
extern enum i8042_controller_reset_mode i8042_reset;

/* Results of platform detection. */
extern int i8042_data_reg, i8042_command_reg;
extern int i8042_kbd_irq, i8042_aux_irq;
extern char i8042_kbd_firmware_id[128], i8042_aux_firmware_id[128];
extern bool i8042_bypass_aux_irq_test;

/* Decides registers, interrupts and options; -19 when the platform has no controller. */
int i8042_platform_init(void);
void i8042_pnp_exit(void);

/*
 * PnP's registers and interrupts with the options that bear on them;
 * i8042_pnp_correct replaces implausible values by the defaults (and may
 * set noaux) and answers whether anything had to be corrected.
 */
struct i8042_pnp_result {
	int data_reg, command_reg;
	int kbd_irq, aux_irq;
	bool nokbd, noaux;
};
bool i8042_pnp_correct(struct i8042_pnp_result *r);

extern struct i8042_port i8042_ports[I8042_NUM_PORTS];

/*
 * What the interrupt handler makes of one status and data byte pair: the
 * port index, the byte handed on and its serio flags. MUX bytes with the
 * error bit depend on the previous MUX byte (its status and time), which
 * the state carries.
 */
struct i8042_mux_state {
	unsigned long last_transmit;
	unsigned char last_str;
};
struct i8042_rx {
	int port_no;
	unsigned char data;
	unsigned int dfl;
};
struct i8042_rx i8042_decode(unsigned char str, unsigned char data, bool mux_present, bool notimeout,
			     unsigned long now, struct i8042_mux_state *mux);
}
