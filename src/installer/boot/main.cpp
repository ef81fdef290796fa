#include "installer/boot/initialize.h"

int main(int argc, char** argv) { return boot::Main(argc, argv); }
