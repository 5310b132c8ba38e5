/*
 * The PC's 8042 keyboard controller: its command interface and interrupt
 * filter hook for platform drivers.
 *
 * A command word holds the command byte in bits 0-7, the number of result
 * bytes in bits 8-11 and the number of parameter bytes in bits 12-15.
 */
#pragma once
#include <varno/types.h>

struct serio;

/* Controller configuration byte (CTR). */
#define I8042_CTR_KBDINT 0x01
#define I8042_CTR_AUXINT 0x02
#define I8042_CTR_IGNKEYLOCK 0x08
#define I8042_CTR_KBDDIS 0x10
#define I8042_CTR_AUXDIS 0x20
#define I8042_CTR_XLATE 0x40

/* Controller commands. */
#define I8042_CMD_CTL_RCTR 0x0120
#define I8042_CMD_CTL_WCTR 0x1060
#define I8042_CMD_CTL_TEST 0x01aa
#define I8042_CMD_KBD_DISABLE 0x00ad
#define I8042_CMD_KBD_ENABLE 0x00ae
#define I8042_CMD_KBD_TEST 0x01ab
#define I8042_CMD_KBD_LOOP 0x11d2
#define I8042_CMD_AUX_DISABLE 0x00a7
#define I8042_CMD_AUX_ENABLE 0x00a8
#define I8042_CMD_AUX_TEST 0x01a9
#define I8042_CMD_AUX_SEND 0x10d4
#define I8042_CMD_AUX_LOOP 0x11d3
#define I8042_CMD_MUX_PFX 0x0090
#define I8042_CMD_MUX_SEND 0x1090
#define I8042_CMD_OUTPUT_PORT 0x10d1
#define I8042_CMD_NOP 0x00ff
#define I8042_CMD_DRITEK 0x1059

/* Called for every received byte under the controller lock; true swallows it. */
typedef bool (*i8042_filter_t)(unsigned char data, unsigned char str, struct serio *serio);

#ifdef __cplusplus
extern "C" {
#endif

void i8042_lock_chip(void);
void i8042_unlock_chip(void);
int i8042_command(unsigned char *param, int command);
int i8042_install_filter(i8042_filter_t filter);
int i8042_remove_filter(i8042_filter_t filter);

#ifdef __cplusplus
}
#endif
