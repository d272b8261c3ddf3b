#pragma once

namespace damvex {

// The program: start-up, then the minute loop. The platform is installed by the caller.
int damvex_main(int argc, char** argv);

}  // namespace damvex
