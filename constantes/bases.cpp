/*
 * Prints 72 on three lines; exits with 1 if a write failed.
 */
#include "output.h"

constexpr int bases = 72;

int main()
{
	whole_error_lines();
	for (int i = 0; i < 3; i++)
		output_printf("%d\n", bases);
	return output_status(0);
}
