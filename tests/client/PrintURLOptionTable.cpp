// Prints the README's table of URL options from the option table, for pasting into README.md
// after a change to korvan/adapters/KRURLOptions.h:
//   cmake --build build --target korvan_url_option_table &&
//   build/tests/client/korvan_url_option_table

#include <iostream>

#include "tests/client/URLOptionTable.h"

int main() {
  for (const std::string& line : korvan::URLOptionTableLines()) std::cout << line << '\n';
}
