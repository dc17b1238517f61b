// Symbol visibility for the exported classes of the library.
#pragma once

#if defined(__GNUC__)
#define NVS_API __attribute__((visibility("default")))
#else
#define NVS_API
#endif

// printf-style format checking for functions that take a format argument.
#if defined(__GNUC__)
#define NVS_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define NVS_PRINTF(fmt_index, first_arg)
#endif
