#include "output.h"

#include <err.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

int first_error = 0; // errno of the first write that failed, or 0

int noted(int result)
{
	if (result < 0 && first_error == 0)
		first_error = errno;
	return result;
}

}

void whole_error_lines()
{
	// The kernel passes arguments of up to 128 KiB: a line that names one,
	// after the program's name, still fits.
	static char line[1 << 18];
	std::setvbuf(stderr, line, _IOLBF, sizeof line);
}

int output_printf(const char *format, ...)
{
	std::va_list args;
	va_start(args, format);
	int n = std::vprintf(format, args);
	va_end(args);
	return noted(n);
}

int output_puts(const char *line)
{
	return noted(std::puts(line));
}

int output_status(int status)
{
	// Buffered output is only written at the close, so a full disk or a
	// closed descriptor may show up only there.
	int error = first_error;
	bool failed = error != 0 || std::ferror(stdout) != 0;
	if (failed && error == 0)
		error = EIO; // a write not made through this file: no reason kept
	if (std::fclose(stdout) != 0 && !failed) {
		failed = true;
		error = errno;
	}
	if (!failed)
		return status;
	errno = error;
	warn("cannot write standard output");
	return 1;
}
