// kelm: the command line. Starts the interactive dialog on a terminal.
#include <cstdio>

int main() {
    std::puts("kelm: the dialog is being built");
    return 0;
}
