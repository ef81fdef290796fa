/*
 * Hands the process's arguments to the installer's run and returns its exit code.
 */
#include "installer/boot/initialize.h"

int main(int argc, char** argv) { return installer::boot::Main(argc, argv); }
