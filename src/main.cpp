#include <cstdio>

#include "version.hpp"

int main() {
    std::printf("vantrel %.*s\n", static_cast<int>(vantrel::version().size()), vantrel::version().data());
    return 0;
}
