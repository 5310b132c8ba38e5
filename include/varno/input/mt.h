/*
 * Multi-touch slots: a device reports each contact in a numbered slot
 * (ABS_MT_SLOT selects it, ABS_MT_* carry its axes); a contact is alive
 * while its tracking identifier is non-negative. The input core keeps the
 * per-slot values and filters unchanged ones; these helpers allocate the
 * state, hand out tracking identifiers, assign contacts to slots and report
 * the single-pointer emulation.
 */
#pragma once
#include <varno/input.h>

#define ABS_MT_FIRST	ABS_MT_TOUCH_MAJOR
#define ABS_MT_LAST	ABS_MT_TOOL_Y
#define ABS_MT_CNT	(ABS_MT_LAST - ABS_MT_FIRST + 1)

#define TRKID_MAX	0xffff
#define TRKID_SIGN_BIT	0x8000

/* Flags of input_mt_init_slots. */
#define INPUT_MT_POINTER	0x0001	/* touchpad */
#define INPUT_MT_DIRECT		0x0002	/* touchscreen */
#define INPUT_MT_DROP_UNUSED	0x0004	/* release slots not reported in a frame */
#define INPUT_MT_TRACK		0x0008	/* keep a distance matrix for slot assignment */
#define INPUT_MT_SEMI_MT	0x0010	/* the device reports a bounding box */

/* Tool types of ABS_MT_TOOL_TYPE. */
#define MT_TOOL_FINGER	0
#define MT_TOOL_PEN	1
#define MT_TOOL_PALM	2

struct input_mt_slot {
	int abs[ABS_MT_CNT];
	unsigned int frame;
	unsigned int key;
};

struct input_mt {
	int trkid;
	int num_slots;
	int slot;
	unsigned int flags;
	unsigned int frame;
	int *red;
	struct input_mt_slot slots[];
};

struct input_mt_pos {
	s16 x, y;
};

static inline bool input_is_mt_value(int axis)
{
	return axis >= ABS_MT_FIRST && axis <= ABS_MT_LAST;
}

static inline int input_mt_get_value(const struct input_mt_slot *slot, unsigned int code)
{
	return slot->abs[code - ABS_MT_FIRST];
}

static inline void input_mt_set_value(struct input_mt_slot *slot, unsigned int code, int value)
{
	slot->abs[code - ABS_MT_FIRST] = value;
}

static inline bool input_mt_is_active(const struct input_mt_slot *slot)
{
	return input_mt_get_value(slot, ABS_MT_TRACKING_ID) >= 0;
}

static inline bool input_mt_is_used(const struct input_mt *mt, const struct input_mt_slot *slot)
{
	return slot->frame == mt->frame;
}

static inline void input_mt_slot(struct input_dev *dev, int slot)
{
	input_event(dev, EV_ABS, ABS_MT_SLOT, slot);
}

extern "C" {
int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(struct input_dev *dev);
void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(struct input_dev *dev, int count);
void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count);
void input_mt_drop_unused(struct input_dev *dev);
void input_mt_sync_frame(struct input_dev *dev);
int input_mt_get_slot_by_key(struct input_dev *dev, int key);
int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos,
			  int num_pos, int dmax);
}
