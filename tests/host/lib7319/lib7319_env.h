/* What the kernel-side environment of the 7319 tests records (lib7319_kenv.cpp). */
#pragma once

struct lib7319_env {
	int irq_disabled;  /* disables minus enables of the interrupt line */
	int ether_setups;
	int consumed, dropped; /* buffers freed as sent or as dropped */
	int wakes;             /* transmit-queue wake-ups */
	bool skb_alloc_fail;
};
extern struct lib7319_env lib7319_env;

extern "C" void lib7319_env_received(const unsigned char *frame, unsigned int len, unsigned short proto);
