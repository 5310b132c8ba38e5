/* The parts of KAGAMI's lexical layer the tests call, as plain C. */
#pragma once
#include <cstdint>

extern "C" {

/* Passed by pointer to C code, so field order and types must match its side. const_len counts the
   characters before the first wildcard, 5 for "/tmp/\*". */
struct kagami_path_info {
	const char *name;
	uint32_t hash;
	uint16_t const_len;
	bool is_dir;
	bool is_patterned;
};

/* data is the read position, which the parsers move forward through writable text. */
struct kagami_acl_param {
	char *data;
	void *list;
	void *ns;
	bool is_delete;
};

/* values holds minimum and maximum, equal for a single number. A group reference sets group
   instead. */
struct kagami_number_union {
	unsigned long values[2];
	void *group;
	uint8_t value_type[2];
};

struct kagami_time {
	uint16_t year;
	uint8_t month, day, hour, min, sec;
};

bool kagami_correct_word(const char *string);
bool kagami_correct_path(const char *filename);
bool kagami_domain_def(const unsigned char *buffer);
bool kagami_correct_domain(const unsigned char *domainname);
bool kagami_path_matches_pattern(const kagami_path_info *filename, const kagami_path_info *pattern);
void kagami_fill_path_info(kagami_path_info *ptr);
/* Returns the radix and advances *str, or returns 0 and leaves *str alone. */
uint8_t kagami_parse_ulong(unsigned long *result, char **str);
void kagami_print_ulong(char *buffer, int buffer_len, unsigned long value, uint8_t type);
bool kagami_parse_number_union(kagami_acl_param *param, kagami_number_union *ptr);
char *kagami_read_token(kagami_acl_param *param);
const kagami_path_info *kagami_get_domainname(kagami_acl_param *param);
void kagami_normalize_line(unsigned char *buffer);
bool kagami_permstr(const char *string, const char *keyword);
void kagami_convert_time(int64_t time, kagami_time *stamp);
}
