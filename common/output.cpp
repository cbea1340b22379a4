#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int output_status(int status)
{
	// Buffered output is only written at the close, so a full disk or a
	// closed descriptor may show up only there.
	bool failed = std::ferror(stdout) != 0;
	int error = errno;
	if (std::fclose(stdout) != 0) {
		failed = true;
		error = errno;
	}
	if (!failed)
		return status;
	std::fprintf(stderr, "%s: cannot write standard output: %s\n",
	    program_invocation_short_name, std::strerror(error));
	return 1;
}
