/*
 * Passes the process arguments to cli_main and returns its exit status.
 */
#include "receiver/startup.h"

int main(int argc, char** argv) { return glimmerframe::cli::cli_main(argc, argv); }
