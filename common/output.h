#ifndef OUTPUT_H
#define OUTPUT_H

// printf on standard output, remembering why the first failed write
// failed: with line buffering the failure comes at a line's write, and
// errno is long gone by the end.
int output_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The exit status to return once all output is done: `status` if standard
// output was written, else 1 after a one-line message on standard error.
// Closes standard output, so call it last.
int output_status(int status);

#endif
