// The cubesift program.
#include "cubesift.h"

int main(int argc, char** argv) {
  return cubesiftMain(argc, argv);
}
