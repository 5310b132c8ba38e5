/*
 * The shared page of a virtual frame buffer: the display's geometry, the
 * directory of the frame buffer's page frames, and the event rings (the out
 * ring carries updates and mode changes to the back end).
 */
#pragma once
#include <varno/types.h>

constexpr u8 XENFB_TYPE_UPDATE = 2;
constexpr u8 XENFB_TYPE_RESIZE = 3;

struct xenfb_update {
	u8 type;
	s32 x;
	s32 y;
	s32 width;
	s32 height;
};

struct xenfb_resize {
	u8 type;
	s32 width;
	s32 height;
	s32 stride;
	s32 depth;
	s32 offset;
};

constexpr unsigned int XENFB_OUT_EVENT_SIZE = 40;

union xenfb_out_event {
	u8 type;
	struct xenfb_update update;
	struct xenfb_resize resize;
	char pad[XENFB_OUT_EVENT_SIZE];
};
static_assert(sizeof(union xenfb_out_event) == 40);

constexpr unsigned int XENFB_IN_RING_SIZE = 1024;
constexpr unsigned int XENFB_IN_RING_OFFS = 1024;
constexpr unsigned int XENFB_OUT_RING_SIZE = 2048;
constexpr unsigned int XENFB_OUT_RING_LEN = XENFB_OUT_RING_SIZE / XENFB_OUT_EVENT_SIZE;
constexpr unsigned int XENFB_OUT_RING_OFFS = XENFB_IN_RING_OFFS + XENFB_IN_RING_SIZE;

struct xenfb_page {
	u32 in_cons, in_prod;
	u32 out_cons, out_prod;
	s32 width;
	s32 height;
	u32 line_length;
	u32 mem_length;
	u8 depth;
	/* Frames of the directory pages (on 64 bits this runs on over the unused in ring). */
	unsigned long pd[256];
};

static inline union xenfb_out_event *XENFB_OUT_RING_REF(struct xenfb_page *page, u32 idx)
{
	return reinterpret_cast<union xenfb_out_event *>(reinterpret_cast<char *>(page) +
							   XENFB_OUT_RING_OFFS) +
	       idx % XENFB_OUT_RING_LEN;
}
