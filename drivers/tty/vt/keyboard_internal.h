/*
 * The console keyboard's own state, shared by keyboard.cpp and the
 * suites that drive it. Everything here is guarded by kbd_event_lock
 * unless stated.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>
#include <uapi/varno/input-event-codes.h>
#include <uapi/varno/keyboard.h>

struct input_handler;

extern "C" struct input_handler kbd_handler;

namespace kbd_internal {

constexpr unsigned int LEDSTATE_UNKNOWN = ~0u;

extern unsigned long key_down[];		/* KEY_CNT bits */
extern unsigned char shift_down[NR_SHIFT];
extern int shift_state;
extern u32 diacr;
extern bool dead_key_next;
extern int npadch;
extern unsigned int ledstate;			/* under led_lock */
extern spinlock_t kbd_event_lock;
extern unsigned int brl_timeout;		/* milliseconds */
extern unsigned int brl_nbchords;

/* The keyboard tasklet's work: bring the LED triggers up to date. */
void kbd_bh(unsigned long);

} // namespace kbd_internal

