/*
 * Warnings kept as a plain list, for host areas that record their own log
 * (warn_list_host.cpp): a formatted warning is kept as its text without a
 * level prefix, a text-less one as "WARN_ON". Not with printk_host.cpp,
 * which defines the same entry points.
 */
#pragma once
#include <cstdarg>
#include <string>
#include <vector>

std::vector<std::string> &host_warn_list();

/* Formats with the kernel's own vsnprintf, which knows the kernel's conversions. */
std::string host_vformat(const char *fmt, va_list ap);

/*
 * The same without a leading level prefix; its character goes to *level
 * ('\0' without one) when level is given.
 */
std::string host_vformat_unleveled(const char *fmt, va_list ap, char *level = nullptr);
