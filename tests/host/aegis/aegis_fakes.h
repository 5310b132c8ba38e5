/* Records of the host fakes of the Aegis policy tests (aegis_fakes.cpp). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
struct aegis_fake_record {
	char info[64];
	char name[64];
	int error;
	long pos;
	int has_target;
};
extern struct aegis_fake_record aegis_fake_records[16];
extern int aegis_fake_nr_records;
/* Profiles allocated and not yet freed. */
extern long aegis_fake_live_profiles;
void aegis_fake_reset(void);
void aegis_fake_set_paranoid(int on);
#ifdef __cplusplus
}
#endif
