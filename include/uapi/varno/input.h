/*
 * Input devices as user programs see them: the event record, a device's
 * identity, absolute-axis ranges, keymap entries and force-feedback
 * effects. The type and code numbers are in input-event-codes.h.
 */
#ifndef _UAPI_VARNO_INPUT_H
#define _UAPI_VARNO_INPUT_H

#include <stdint.h>
#include "input-event-codes.h"

/* One event as read from an event interface (24 bytes). */
struct input_event {
	int64_t tv_sec;
	int64_t tv_usec;
	uint16_t type;
	uint16_t code;
	int32_t value;
};

struct input_id {
	uint16_t bustype;
	uint16_t vendor;
	uint16_t product;
	uint16_t version;
};

/* Bus types of input_id. */
#define BUS_PCI			0x01
#define BUS_ISAPNP		0x02
#define BUS_USB			0x03
#define BUS_HIL			0x04
#define BUS_BLUETOOTH		0x05
#define BUS_VIRTUAL		0x06
#define BUS_ISA			0x10
#define BUS_I8042		0x11
#define BUS_XTKBD		0x12
#define BUS_RS232		0x13
#define BUS_GAMEPORT		0x14
#define BUS_PARPORT		0x15
#define BUS_AMIGA		0x16
#define BUS_ADB			0x17
#define BUS_I2C			0x18
#define BUS_HOST		0x19

/* The range and filtering of one absolute axis. */
struct input_absinfo {
	int32_t value;
	int32_t minimum;
	int32_t maximum;
	int32_t fuzz;		/* changes within this are smoothed away */
	int32_t flat;		/* dead zone around the centre */
	int32_t resolution;
};

/* One scancode-to-keycode mapping, looked up by scancode or by index. */
#define INPUT_KEYMAP_BY_INDEX	(1 << 0)
struct input_keymap_entry {
	uint8_t flags;
	uint8_t len;		/* meaningful bytes of scancode */
	uint16_t index;
	uint32_t keycode;
	uint8_t scancode[32];
};

/* Force feedback: effect types, waveforms and device controls (codes of EV_FF). */
#define FF_RUMBLE		0x50
#define FF_PERIODIC		0x51
#define FF_CONSTANT		0x52
#define FF_SPRING		0x53
#define FF_FRICTION		0x54
#define FF_DAMPER		0x55
#define FF_INERTIA		0x56
#define FF_RAMP			0x57
#define FF_EFFECT_MIN		FF_RUMBLE
#define FF_EFFECT_MAX		FF_RAMP
#define FF_SQUARE		0x58
#define FF_TRIANGLE		0x59
#define FF_SINE			0x5a
#define FF_SAW_UP		0x5b
#define FF_SAW_DOWN		0x5c
#define FF_CUSTOM		0x5d
#define FF_WAVEFORM_MIN		FF_SQUARE
#define FF_WAVEFORM_MAX		FF_CUSTOM
#define FF_GAIN			0x60
#define FF_AUTOCENTER		0x61
#define FF_MAX_EFFECTS		FF_GAIN	/* effect ids are below the first control code */
#define FF_MAX			0x7f
#define FF_CNT			(FF_MAX + 1)

struct ff_replay {
	uint16_t length;	/* milliseconds */
	uint16_t delay;
};

struct ff_trigger {
	uint16_t button;
	uint16_t interval;
};

struct ff_envelope {
	uint16_t attack_length;
	uint16_t attack_level;
	uint16_t fade_length;
	uint16_t fade_level;
};

struct ff_constant_effect {
	int16_t level;
	struct ff_envelope envelope;
};

struct ff_ramp_effect {
	int16_t start_level;
	int16_t end_level;
	struct ff_envelope envelope;
};

struct ff_condition_effect {
	uint16_t right_saturation;
	uint16_t left_saturation;
	int16_t right_coeff;
	int16_t left_coeff;
	uint16_t deadband;
	int16_t center;
};

struct ff_periodic_effect {
	uint16_t waveform;
	uint16_t period;
	int16_t magnitude;
	int16_t offset;
	uint16_t phase;
	struct ff_envelope envelope;
	uint32_t custom_len;
	int16_t *custom_data;
};

struct ff_rumble_effect {
	uint16_t strong_magnitude;
	uint16_t weak_magnitude;
};

/* An effect as uploaded by a program (48 bytes on a 64-bit system). */
struct ff_effect {
	uint16_t type;
	int16_t id;		/* -1 asks for a new slot */
	uint16_t direction;
	struct ff_trigger trigger;
	struct ff_replay replay;
	union {
		struct ff_constant_effect constant;
		struct ff_ramp_effect ramp;
		struct ff_periodic_effect periodic;
		struct ff_condition_effect condition[2];
		struct ff_rumble_effect rumble;
	} u;
};

#endif
