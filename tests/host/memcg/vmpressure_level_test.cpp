/* The pressure of a reclaim window and the level it gives. */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/vmpressure_level.h>
#include "host_unprefix.h"

namespace {

struct Window {
	unsigned long scanned, reclaimed, pressure;
	enum vmpressure_levels level;
};

TEST(VmpressureLevel, WindowsGiveTheirPressureAndLevel)
{
	const Window cases[] = {
		{ 512, 0, 100, VMPRESSURE_CRITICAL }, /* nothing freed */
		{ 512, 512, 0, VMPRESSURE_LOW },      /* all freed */
		{ 512, 600, 0, VMPRESSURE_LOW },      /* more freed than scanned (other lists' pages) */
		{ 400, 100, 75, VMPRESSURE_MEDIUM },  /* scale 500: 500 - 125 = 375, 375 * 100 / 500 */
		/* The integer steps, not the exact ratio: 5 * 12 / 7 = 8, (12 - 8) * 100 / 12 = 33. */
		{ 7, 5, 33, VMPRESSURE_LOW },
		{ 7, 3, 60, VMPRESSURE_MEDIUM },  /* the medium boundary is reached */
		{ 19, 8, 59, VMPRESSURE_LOW },    /* just below it */
		{ 16, 1, 94, VMPRESSURE_MEDIUM }, /* just below critical */
		{ 19, 1, 95, VMPRESSURE_CRITICAL }, /* the critical boundary is reached */
	};

	for (const auto &c : cases) {
		unsigned long p = vmpressure_pressure(c.scanned, c.reclaimed);

		EXPECT_EQ(p, c.pressure) << c.scanned << " scanned, " << c.reclaimed << " reclaimed";
		EXPECT_EQ(vmpressure_level(p), c.level) << c.scanned << " scanned, " << c.reclaimed << " reclaimed";
	}
}

} // namespace
