/*
 * PS/2 commands over a serio port: the command byte and its parameters,
 * each acknowledged by the device, then the device's answer. The sender
 * sleeps while the driver's receive callback hands each byte to
 * ps2_handle_ack and ps2_handle_response first.
 *
 * A command word holds the command byte in bits 0-7, the number of answer
 * bytes in bits 8-11 and the number of parameter bytes in bits 12-15.
 */
#pragma once
#include <varno/types.h>
#include <varno/mutex.h>
#include <varno/wait.h>
#include <varno/serio.h>

#define PS2_CMD_GETID 0x02f2
#define PS2_CMD_RESET_BAT 0x02ff

#define PS2_RET_BAT 0xaa
#define PS2_RET_ID 0x00
#define PS2_RET_ACK 0xfa
#define PS2_RET_NAK 0xfe
#define PS2_RET_ERR 0xfc

#define PS2_FLAG_ACK 0x01    /* an acknowledgement is awaited */
#define PS2_FLAG_CMD 0x02    /* answer bytes are awaited */
#define PS2_FLAG_CMD1 0x04   /* the first answer byte is awaited */
#define PS2_FLAG_WAITID 0x08 /* get ID: a mouse's first byte may stand in for the acknowledgement */
#define PS2_FLAG_NAK 0x10    /* the last byte was refused */

struct ps2dev {
	struct serio *serio;

	/* Serialises commands unless the port shares one (serio->ps2_cmd_mutex). */
	struct mutex cmd_mutex;

	wait_queue_head_t wait;

	/* These four change only under the port's lock. */
	unsigned long flags;
	u8 cmdbuf[8]; /* filled from the top: the next answer byte lands at --cmdcnt */
	u8 cmdcnt;
	u8 nak; /* last byte sent: 0 acknowledged, 1 no answer, 0xfe refused, 0xfc error */
};

#ifdef __cplusplus
extern "C" {
#endif

void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
int ps2_sendbyte(struct ps2dev *ps2dev, u8 byte, unsigned int timeout);
void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout);
void ps2_begin_command(struct ps2dev *ps2dev);
void ps2_end_command(struct ps2dev *ps2dev);
int __ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command);
int ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command);
bool ps2_is_keyboard_id(u8 id_byte);
int ps2_handle_ack(struct ps2dev *ps2dev, u8 data);
int ps2_handle_response(struct ps2dev *ps2dev, u8 data);
void ps2_cmd_aborted(struct ps2dev *ps2dev);

#ifdef __cplusplus
}
#endif
