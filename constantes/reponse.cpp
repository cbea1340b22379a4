#include <cstdio>

#include "output.h"

constexpr int reponse = 1168;

int main()
{
	std::printf("%d\n", reponse);
	return output_status(0);
}
