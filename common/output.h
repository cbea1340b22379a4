#ifndef OUTPUT_H
#define OUTPUT_H

// The exit status to return once all output is done: `status` if standard
// output was written, else 1 after a one-line message on standard error.
// Closes standard output, so call it last.
int output_status(int status);

#endif
