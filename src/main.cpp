/*
 * Ends the program at once with exit status 0, success.
 */
#include "console.h"

int main() { return 0; }
