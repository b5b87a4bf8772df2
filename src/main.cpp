// relaydeck: installs, configures, runs and supervises frpc on macOS arm64.
#include "menu/command_line.h"

int main(int argc, char** argv) { return relaydeck::menu::RunCommandLine(argc, argv); }
