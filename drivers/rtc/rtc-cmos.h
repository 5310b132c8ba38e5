/*
 * The CMOS clock driver's core, shared by the code that binds it to its
 * device: what the firmware tells about the chip, probing and removal.
 */
#pragma once
#include <varno/types.h>

struct device;
struct resource;
struct pnp_driver;

/* The periodic rate is left as the firmware set it. */
#define CMOS_RTC_FLAGS_NOFREQ (1 << 0)

struct cmos_rtc_board_info {
	void (*wake_on)(struct device *dev);
	void (*wake_off)(struct device *dev);
	u32 flags;
	int address_space;	/* bytes of RAM behind the ports, 0: from the port range */
	u8 rtc_day_alarm;	/* register indexes, 0: none */
	u8 rtc_mon_alarm;
	u8 rtc_century;
};

int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq);
void cmos_do_remove(struct device *dev);
void cmos_do_shutdown(struct device *dev, int rtc_irq);
int cmos_aie_poweroff(struct device *dev);

/* The driver of the clock the firmware describes ("PNP0b00".."PNP0b02"). */
extern struct pnp_driver cmos_pnp_driver;
