#include "common/warn_list_host.h"

extern "C" int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

std::vector<std::string> &host_warn_list()
{
	static std::vector<std::string> list;
	return list;
}

std::string host_vformat(const char *fmt, va_list ap)
{
	char buf[1024];
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	return buf;
}

std::string host_vformat_unleveled(const char *fmt, va_list ap, char *level)
{
	std::string s = host_vformat(fmt, ap);
	bool prefixed = s.size() >= 2 && s[0] == '\001';
	if (level)
		*level = prefixed ? s[1] : '\0';
	return prefixed ? s.substr(2) : s;
}

extern "C" {

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = host_vformat_unleveled(fmt, ap);
	va_end(ap);
	host_warn_list().push_back(s);
}

void warn_slowpath_null(const char *file, const int line) { host_warn_list().push_back("WARN_ON"); }

} // extern "C"
