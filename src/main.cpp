// relaydeck: installs, configures, runs and supervises frpc on macOS arm64.
#include <cstdio>
#include <iostream>

#include "menu/command_line.h"

int main(int argc, char** argv) {
  // Every line reaches the terminal when it is written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  return relaydeck::menu::RunCommandLine(argc, argv);
}
