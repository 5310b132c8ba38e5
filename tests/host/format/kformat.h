/*
 * The format engine as the host test sees it: the kernel's names that the
 * host C library also has carry the varno_ prefix (host_prefix.h); the rest
 * keep their own. No format attributes, so deliberately bad formats compile
 * without warnings.
 */
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
int varno_sprintf(char *buf, const char *fmt, ...);
int varno_vsprintf(char *buf, const char *fmt, va_list args);
int varno_snprintf(char *buf, size_t size, const char *fmt, ...);
int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int varno_scnprintf(char *buf, size_t size, const char *fmt, ...);
int varno_vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int vbin_printf(uint32_t *bin_buf, size_t size, const char *fmt, va_list args);
int bprintf(uint32_t *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const uint32_t *bin_buf);
int num_to_str(char *buf, int size, unsigned long long num);
}

/* Everything the kernel's warning slow path was asked to report, in order. */
struct CapturedWarning {
	std::string file;
	int line;
	std::string text; /* empty for a warning without message */
};
const std::vector<CapturedWarning> &captured_warnings();
/* How many captured warnings carry exactly this text. */
size_t count_warnings(const std::string &text);
