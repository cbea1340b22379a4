#include <cstdio>

#include "output.h"

constexpr int reponse = 1168;

int main()
{
	output_printf("%d\n", reponse);
	return output_status(0);
}
