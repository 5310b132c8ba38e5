/*
 * The pressure level of a window of reclaim: the share of scanned pages
 * reclaim could not free, in percent, and the level it falls in.
 */
#pragma once

enum vmpressure_levels {
	VMPRESSURE_LOW = 0,
	VMPRESSURE_MEDIUM,
	VMPRESSURE_CRITICAL,
	VMPRESSURE_NUM_LEVELS,
};

/* Pages scanned before a window is judged. */
#define VMPRESSURE_WIN 512UL
#define VMPRESSURE_LEVEL_MED 60UL
#define VMPRESSURE_LEVEL_CRITICAL 95UL
/* Reclaim at this priority or deeper counts as critical at once. */
#define VMPRESSURE_LEVEL_CRITICAL_PRIO 3

/* Integer steps in this order: the levels of a window are defined by them. */
static inline unsigned long vmpressure_pressure(unsigned long scanned, unsigned long reclaimed)
{
	if (reclaimed >= scanned)
		return 0;
	unsigned long scale = scanned + reclaimed;
	unsigned long pressure = scale - (reclaimed * scale / scanned);

	return pressure * 100 / scale;
}

static inline enum vmpressure_levels vmpressure_level(unsigned long pressure)
{
	if (pressure >= VMPRESSURE_LEVEL_CRITICAL)
		return VMPRESSURE_CRITICAL;
	if (pressure >= VMPRESSURE_LEVEL_MED)
		return VMPRESSURE_MEDIUM;
	return VMPRESSURE_LOW;
}
