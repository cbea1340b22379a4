/* The leading 0 selects one file, whose brackets balance despite the angle brackets. */
0#include <stdio.h>

int main(void)
{
	int a[2] = {1, 2};
	return a[0] < a[1] && (a[1] > 0);
}
