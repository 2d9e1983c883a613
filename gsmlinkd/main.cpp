/*
 * Hands the command line to run, whose result becomes the exit status.
 */
#include "gsmlinkd.h"

int main(int argc, char** argv) { return gsmlinkd::run(argc, argv); }
