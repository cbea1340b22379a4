#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int first_error = 0; // errno of the first write that failed, or 0

}

int output_printf(const char *format, ...)
{
	std::va_list args;
	va_start(args, format);
	int n = std::vprintf(format, args);
	va_end(args);
	if (n < 0 && first_error == 0)
		first_error = errno;
	return n;
}

int output_status(int status)
{
	// Buffered output is only written at the close, so a full disk or a
	// closed descriptor may show up only there.
	int error = first_error;
	bool failed = error != 0 || std::ferror(stdout) != 0;
	if (failed && error == 0)
		error = EIO; // a write not made through output_printf: no reason kept
	if (std::fclose(stdout) != 0 && !failed) {
		failed = true;
		error = errno;
	}
	if (!failed)
		return status;
	std::fprintf(stderr, "%s: cannot write standard output: %s\n",
	    program_invocation_short_name, std::strerror(error));
	return 1;
}
