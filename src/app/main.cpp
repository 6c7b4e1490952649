/*
 * Passes the command line to app_main and exits with its result.
 */
#include "app/app_main.h"

int main(int argc, char** argv) { return glimmerframe::app_main(argc, argv); }
