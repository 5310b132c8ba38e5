/*
 * Runs a table of hints through ffh_check() and compares the verdict and the type it reports. The
 * type is the hint's high nibble plus one and picks a 4-bit field of EDX: hint 0x20 gives type 3,
 * bits 12 to 15, which hold 1 in 0x1220. Both low bits of ECX must be set.
 */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include "cstate_internal.h"
#include "host_unprefix.h"

namespace {

using cstate_detail::ffh_check;
using cstate_detail::ffh_verdict;

TEST(FfhCstate, HintAgainstCpuidLeaf5)
{
	/* EDX of a processor with 2 C1, 2 C2 (C3 type), 1 C3 (C6 type) sub-states. */
	constexpr uint32_t EDX = 0x00001220, ECX_OK = 0x3;
	struct Case {
		const char *name;
		uint32_t hint, ecx, edx;
		ffh_verdict verdict;
		unsigned int type;
	} cases[] = {
		{ "C1 (type 1)", 0x00, ECX_OK, EDX, ffh_verdict::ok, 1 },
		{ "C1 sub-state 1", 0x01, ECX_OK, EDX, ffh_verdict::ok, 1 },
		{ "type 2", 0x10, ECX_OK, EDX, ffh_verdict::ok, 2 },
		{ "type 3", 0x20, ECX_OK, EDX, ffh_verdict::ok, 3 },
		{ "type 4: none", 0x30, ECX_OK, EDX, ffh_verdict::no_substates, 4 },
		{ "no sub-states at all", 0x10, ECX_OK, 0, ffh_verdict::no_substates, 2 },
		{ "type 8: past the fields", 0x70, ECX_OK, 0xffffffff, ffh_verdict::no_substates, 8 },
		{ "type 16", 0xf0, ECX_OK, 0xffffffff, ffh_verdict::no_substates, 16 },
		{ "type 7: the last field", 0x60, ECX_OK, 0x10000000, ffh_verdict::ok, 7 },
		{ "no extensions", 0x10, 0x2, EDX, ffh_verdict::no_extensions, 2 },
		{ "no interrupt break", 0x10, 0x1, EDX, ffh_verdict::no_extensions, 2 },
		{ "sub-state bits ignored", 0x2f, ECX_OK, EDX, ffh_verdict::ok, 3 },
	};
	for (const Case &c : cases) {
		auto r = ffh_check(c.hint, c.ecx, c.edx);
		EXPECT_EQ(r.verdict, c.verdict) << c.name;
		// The type is expected on refusals as well: 0x70 gives type 8, beyond the last field (type
		// 7, bits 28 to 31).
		EXPECT_EQ(r.type, c.type) << c.name;
	}
}

} // namespace
