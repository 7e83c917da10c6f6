// ostrel-desktop: the desktop companion of the Ostrel addons. See program.h.
#include "cmd/ostrel-desktop/program.h"

int main(int argc, char** argv) { return ostrel::cmd::Main(argc, argv); }
