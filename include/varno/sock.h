/*
 * Protocol-side sockets: so far only what the socket buffers read -- whether
 * any socket may draw on the emergency memory reserves.
 */
#pragma once
#include <varno/types.h>
#include <varno/jump_label.h>

/* Counts the sockets allowed to use the emergency reserves (swap over network). */
extern "C" struct static_key memalloc_socks;

static inline bool sk_memalloc_socks(void)
{
	return static_key_enabled(&memalloc_socks);
}
