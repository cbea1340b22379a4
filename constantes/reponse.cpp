/*
 * Prints 1168 on one line; exits with 1 if the write failed.
 */
#include "output.h"

constexpr int reponse = 1168;

int main()
{
	whole_error_lines();
	output_printf("%d\n", reponse);
	return output_status(0);
}
