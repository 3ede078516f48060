// The detector's entry point. It takes no arguments; everything a run needs is fixed.
#include <exception>
#include <iostream>

#include "deploy.h"

int main() {
  try {
    DeployGraphExecutor();
  } catch (const std::exception& e) {
    // What was printed stays printed; the error ends the run with a failure status.
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "detector: unknown error" << std::endl;
    return 1;
  }
  return 0;
}
