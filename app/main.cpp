#include <string>
#include <utility>
#include <vector>

#include "app/ConsoleHelper.h"
#include "app/Program.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tessra::ConsoleHelper::HideSecrets(argc - 1, argv + 1);
    return tessra::Program::Main(std::move(args)).get();
}
