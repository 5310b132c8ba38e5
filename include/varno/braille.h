/*
 * The braille console: a 40-cell braille display on a serial console port
 * (drivers/accessibility/braille). The kernel log registers it for a
 * console set up with a "brl," option (console.h).
 */
#pragma once
#include <varno/types.h>

constexpr int BRAILLE_WIDTH = 40;
/* STX, ">", 40 characters and the checksum each perhaps escaped, STX. */
constexpr unsigned BRAILLE_FRAME_MAX = 2 + 2 * (BRAILLE_WIDTH + 1) + 1;

extern "C" {
/* Builds the display frame of 40 characters into data; returns its length. */
unsigned int braille_frame(const u16 *buf, unsigned char *data);
}
