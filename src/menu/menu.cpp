// Placeholder until the interactive menu lands.
#include "menu/menu.h"

#include <iostream>

namespace relaydeck::menu {

void Run(std::stop_token, util::Environment) { std::cout << "交互式菜单尚未完成。\n"; }

}  // namespace relaydeck::menu
