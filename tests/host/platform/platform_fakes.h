/* Records and controls of the platform-pieces host fakes (platform_fakes.cpp). */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
struct platform_fake_claim {
	const char *name;
	uint64_t start, end;
};
extern struct platform_fake_claim platform_fake_claims[16];
extern int platform_fake_nr_claims;
extern uint64_t platform_fake_reserved_base, platform_fake_reserved_size;
extern int platform_fake_nr_reserves;
extern unsigned char platform_fake_cmos[128];
extern int platform_fake_cmos_writes;
extern int platform_fake_legacy_hook_calls;
/* Mappings made and not yet unmapped. */
extern int platform_fake_nr_maps;
void platform_fake_reset(void);
void platform_fake_legacy_hook(void);
#ifdef __cplusplus
}
#endif
