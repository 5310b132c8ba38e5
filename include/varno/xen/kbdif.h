/*
 * The shared page of a virtual keyboard and pointer: the back end puts key,
 * motion and position events on the in ring; the out ring is unused.
 */
#pragma once
#include <varno/types.h>

constexpr u8 XENKBD_TYPE_MOTION = 1;
constexpr u8 XENKBD_TYPE_KEY = 3;
constexpr u8 XENKBD_TYPE_POS = 4;

struct xenkbd_motion {
	u8 type;
	s32 rel_x;
	s32 rel_y;
	s32 rel_z;
};

struct xenkbd_key {
	u8 type;
	u8 pressed;
	u32 keycode;
};

struct xenkbd_position {
	u8 type;
	s32 abs_x;
	s32 abs_y;
	s32 rel_z;
};

constexpr unsigned int XENKBD_IN_EVENT_SIZE = 40;

union xenkbd_in_event {
	u8 type;
	struct xenkbd_motion motion;
	struct xenkbd_key key;
	struct xenkbd_position pos;
	char pad[XENKBD_IN_EVENT_SIZE];
};
static_assert(sizeof(union xenkbd_in_event) == 40);

constexpr unsigned int XENKBD_IN_RING_SIZE = 2048;
constexpr unsigned int XENKBD_IN_RING_LEN = XENKBD_IN_RING_SIZE / XENKBD_IN_EVENT_SIZE;
constexpr unsigned int XENKBD_IN_RING_OFFS = 1024;
constexpr unsigned int XENKBD_OUT_RING_SIZE = 1024;
constexpr unsigned int XENKBD_OUT_RING_OFFS = XENKBD_IN_RING_OFFS + XENKBD_IN_RING_SIZE;

struct xenkbd_page {
	u32 in_cons, in_prod;
	u32 out_cons, out_prod;
};

static inline union xenkbd_in_event *XENKBD_IN_RING_REF(struct xenkbd_page *page, u32 idx)
{
	return reinterpret_cast<union xenkbd_in_event *>(reinterpret_cast<char *>(page) +
							   XENKBD_IN_RING_OFFS) +
	       idx % XENKBD_IN_RING_LEN;
}
