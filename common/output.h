#ifndef OUTPUT_H
#define OUTPUT_H

// Standard error keeps each line until its end, so that err(3) and
// warn(3), which print a line in three pieces, write it in one go: whole
// even into a pipe that other processes write too. Call it first thing,
// before anything is written there.
void whole_error_lines();

// printf and puts on standard output, remembering why the first failed
// write failed: with line buffering the failure comes at a line's write,
// and errno is long gone by the end.
int output_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int output_puts(const char *line);

// The exit status to return once all output is done: `status` if standard
// output was written, else 1 after a one-line message on standard error.
// Closes standard output, so call it last.
int output_status(int status);

#endif
